"""The 3 s limits seen from a client: a silent or idle connection is closed, a head still arriving 3 s after
the request began is cut without an answer, and a body that outlasts the limit is answered with a close.
Durations are checked within a tolerance window, never as a speed."""

import time
import unittest

from harness import ServerTest, kLimitHigh, kLimitLow, request


class Timeouts(ServerTest):
    def assertWithinLimit(self, began, ended, what):
        self.assertIsNotNone(ended, f"{what}: nothing happened within the wait")
        elapsed = ended - began
        self.assertTrue(kLimitLow <= elapsed <= kLimitHigh, f"{what} after {elapsed:.2f} s, not about 3 s")

    def test_silent_client_closed_without_answer(self):
        began = time.monotonic()
        conn = self.connect()
        closed, extra = conn.waitClosed(kLimitHigh + 2)
        self.assertWithinLimit(began, time.monotonic() if closed else None, "silent connection closed")
        self.assertEqual(extra, b"")

    def test_idle_keep_alive_closed_after_last_answer(self):
        conn = self.connect()
        conn.send(request("GET", "/"))
        self.assertOk(conn.readResponse())
        answered = time.monotonic()
        closed, extra = conn.waitClosed(kLimitHigh + 2)
        self.assertWithinLimit(answered, time.monotonic() if closed else None, "idle connection closed")
        self.assertEqual(extra, b"")

    def test_slow_head_cut_three_seconds_after_request_began(self):
        # Bytes keep coming, so only a clock started at the request's beginning ends it. On a kept-alive
        # connection that beginning is the first byte of the second request, not the previous answer.
        for earlierRequest in (False, True):
            with self.subTest(earlierRequest=earlierRequest):
                conn = self.connect()
                if earlierRequest:
                    conn.send(request("GET", "/"))
                    self.assertOk(conn.readResponse())
                    time.sleep(1.5)
                began = time.monotonic()
                conn.send(b"GET / HTTP/1.1\r\nHost: a\r\nX-Slow: ")
                ended = conn.trickleUntilReadable(b"s", interval=0.3, timeout=kLimitHigh + 2)
                self.assertWithinLimit(began, ended, "slow head cut")
                closed, extra = conn.waitClosed()
                self.assertEqual(extra, b"", "a head that never finished was answered")
                self.assertTrue(closed)

    def test_body_outlasting_limit_answered_with_close(self):
        conn = self.connect()
        began = time.monotonic()
        conn.send(request("POST", "/", "Content-Length: 1000", body=b"bb"))
        answered = conn.trickleUntilReadable(b"b", interval=0.3, timeout=kLimitHigh + 2)
        self.assertWithinLimit(began, answered, "slow body answered")
        self.assertOk(conn.readResponse(), connection="close")
        self.assertClosed(conn)

    def test_body_within_limit_answered_after_it(self):
        conn = self.connect()
        conn.send(request("POST", "/", "Content-Length: 10", body=b"01234"))
        self.assertFalse(conn.readableWithin(1.0), "answered before the body was complete")
        conn.send(b"56789" + request("GET", "/"))
        self.assertOk(conn.readResponse())
        self.assertOk(conn.readResponse())


if __name__ == "__main__":
    unittest.main()
