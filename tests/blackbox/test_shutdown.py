"""Stopping on SIGINT or SIGTERM: the listener goes at once, idle connections are closed at once, a request in
progress may finish (and is answered with a close), and the process exits 0 after logging "Shutting down",
at the latest 3 s after the signal. Times are checked against the 3 s deadline with a tolerance."""

import signal
import time
import unittest

from harness import ServerTest, kLimitHigh, kLimitLow, kPromptly, refusesConnections, request


class Shutdown(ServerTest):
    def assertStopped(self):
        status = self.server.waitExit()
        self.assertEqual(status, 0, self.server.stderrText())
        self.assertEqual(self.server.messages(), ["Starting Server", "Shutting down"])

    def waitRefused(self, timeout=kPromptly):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if refusesConnections():
                return True
            time.sleep(0.02)
        return False

    def test_sigterm_without_connections_exits_at_once(self):
        sent = self.server.sendSignal(signal.SIGTERM)
        self.assertStopped()
        self.assertLess(self.server.exitTime - sent, kPromptly, "waited although nothing was open")

    def test_sigint_closes_idle_keep_alive_connection_at_once(self):
        conn = self.connect()
        conn.send(request("GET", "/"))
        self.assertOk(conn.readResponse())
        sent = self.server.sendSignal(signal.SIGINT)
        closed, extra = conn.waitClosed(kPromptly)
        self.assertTrue(closed, "idle connection left open after the signal")
        self.assertEqual(extra, b"")
        self.assertStopped()
        self.assertLess(self.server.exitTime - sent, kPromptly, "waited for an idle connection")

    def test_sigint_lets_request_in_progress_finish(self):
        conn = self.connect()
        conn.send(b"GET / HTTP/1.1\r\nHost: a\r\n")
        time.sleep(0.2)
        self.server.sendSignal(signal.SIGINT)
        self.assertTrue(self.waitRefused(), "still accepting connections after the signal")
        conn.send(b"\r\n")
        self.assertOk(conn.readResponse(), connection="close")
        closed, extra = conn.waitClosed(kPromptly)
        gone = time.monotonic()
        self.assertTrue(closed, "connection kept open after its answer during the stop")
        self.assertEqual(extra, b"")
        self.assertStopped()
        # The exit follows the next 500 ms check after the last connection ended, not the 3 s deadline.
        self.assertLess(self.server.exitTime - gone, 1.5, "waited for the deadline after the last connection ended")

    def test_connection_draining_after_an_error_answer_does_not_hold_the_stop(self):
        conn = self.connect()
        conn.send(b"GET / HTTP/1.1\r\n\r\n")  # no Host: 400, then the server drains for up to 500 ms
        self.assertEqual(conn.readResponse().statusLine, "HTTP/1.1 400 Bad Request: missing required Host header")
        sent = self.server.sendSignal(signal.SIGTERM)  # the client keeps its side open meanwhile
        self.assertStopped()
        # The first check finds nothing busy: the exit does not wait for the next 500 ms tick.
        self.assertLess(self.server.exitTime - sent, 0.4, "the stop waited for a connection that only drained")

    def test_busy_connection_holds_stop_until_deadline(self):
        conn = self.connect()
        conn.send(b"GET / HTTP/1.1\r\nHost: a\r\nX-Slow: ")
        sent = self.server.sendSignal(signal.SIGTERM)
        cut = conn.trickleUntilReadable(b"s", interval=0.3, timeout=kLimitHigh + 2)
        self.assertIsNotNone(cut, "connection never ended")
        closed, extra = conn.waitClosed()
        self.assertEqual(extra, b"", "a head that never finished was answered")
        self.assertStopped()
        elapsed = self.server.exitTime - sent
        self.assertTrue(kLimitLow <= elapsed <= kLimitHigh, f"exited {elapsed:.2f} s after the signal, not about 3 s")

    def test_second_signal_changes_nothing(self):
        conn = self.connect()
        conn.send(b"GET / HTTP/1.1\r\nHost: a\r\n")
        self.server.sendSignal(signal.SIGTERM)
        time.sleep(0.2)
        self.server.sendSignal(signal.SIGTERM)
        time.sleep(0.2)
        self.server.sendSignal(signal.SIGINT)
        time.sleep(0.2)
        self.assertTrue(self.server.running(), "a further signal ended the stop early")
        conn.send(b"\r\n")
        self.assertOk(conn.readResponse(), connection="close")
        self.assertStopped()


if __name__ == "__main__":
    unittest.main()
