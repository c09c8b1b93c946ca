"""Request bodies the handler never reads: the server discards small ones so the connection carries on from
the exact byte after the body, and closes after answering when a body is too large or badly framed."""

import unittest

from harness import FOLLOW_UP, ServerTest, kBodyLimit, kPromptly, request


def chunked(*pieces, trailer=b""):
    """A chunked body made of the given data pieces; `trailer` holds trailer lines."""
    return b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces) + b"0\r\n" + trailer + b"\r\n"


class DeclaredLength(ServerTest):
    def test_body_just_under_limit_is_discarded_and_connection_continues(self):
        conn = self.connect()
        body = b"b" * (kBodyLimit - 1)
        conn.sendInBackground(request("POST", "/", f"Content-Length: {len(body)}", body=body) + FOLLOW_UP)
        self.assertOk(conn.readResponse())
        self.assertFollowUp(conn.readResponse())
        self.assertOpen(conn)

    def test_body_at_limit_answered_with_close(self):
        conn = self.connect()
        body = b"b" * kBodyLimit
        conn.sendInBackground(request("POST", "/", f"Content-Length: {len(body)}", body=body) + FOLLOW_UP)
        self.assertOk(conn.readResponse(), connection="close")
        self.assertClosed(conn)


class Chunked(ServerTest):
    def test_chunked_bodies_discarded_and_connection_continues(self):
        cases = [
            ("one_chunk", chunked(b"hello")),
            ("empty", chunked()),
            ("uppercase_size_with_extension", b"A;name=value\r\n0123456789\r\n0\r\n\r\n"),
            ("trailer", chunked(b"abc", trailer=b"X-Trailer: 1\r\n")),
            ("exactly_limit", chunked(*[b"c" * 65536] * (kBodyLimit // 65536))),
        ]
        for name, body in cases:
            with self.subTest(name):
                conn = self.connect()
                conn.sendInBackground(request("POST", "/", "Transfer-Encoding: chunked", body=body) + FOLLOW_UP)
                self.assertOk(conn.readResponse())
                self.assertFollowUp(conn.readResponse())

    def test_bodies_that_end_the_connection(self):
        cases = [
            ("chunked_over_limit", ["Transfer-Encoding: chunked"], chunked(b"c" * 65536, b"c" * 65536, b"c" * 65536,
                                                                          b"c" * 65536, b"c")),
            ("bad_chunk_size", ["Transfer-Encoding: chunked"], b"zz\r\nhello\r\n0\r\n\r\n"),
            ("chunk_size_overflow", ["Transfer-Encoding: chunked"], b"1" + b"0" * 20 + b"\r\nhello\r\n0\r\n\r\n"),
            ("chunk_data_longer_than_size", ["Transfer-Encoding: chunked"], b"5\r\nhelloXX\r\n0\r\n\r\n"),
            ("chunked_and_content_length", ["Transfer-Encoding: chunked", "Content-Length: 5"], chunked()),
        ]
        for name, headers, body in cases:
            with self.subTest(name):
                conn = self.connect()
                conn.sendInBackground(request("POST", "/", *headers, body=body) + FOLLOW_UP)
                self.assertOk(conn.readResponse(), connection="close")
                self.assertClosed(conn)

    def test_http10_chunked_body_answered_then_closed(self):
        conn = self.connect()
        conn.send(request("POST", "/", "Connection: keep-alive", "Transfer-Encoding: chunked", version="HTTP/1.0",
                          body=chunked(b"hello")) + FOLLOW_UP)
        self.assertEqual(conn.readResponse().statusLine, "HTTP/1.1 200 OK")
        self.assertClosed(conn)


class ExpectContinue(ServerTest):
    def test_body_behind_continue_is_never_asked_for(self):
        # The handler does not read the body, so the server must not invite it: no "100 Continue", and the
        # answer comes at once, without waiting for the body.
        for sendsBody in (False, True):
            with self.subTest(sendsBody=sendsBody):
                conn = self.connect()
                conn.send(request("POST", "/", "Expect: 100-continue", "Content-Length: 5",
                                  body=b"hello" if sendsBody else b""))
                response = conn.readResponse(timeout=kPromptly)
                self.assertOk(response, connection="close")
                self.assertClosed(conn)

    def test_continue_without_body_keeps_connection(self):
        conn = self.connect()
        conn.send(request("GET", "/", "Expect: 100-continue"))
        self.assertOk(conn.readResponse())
        self.assertOpen(conn)


if __name__ == "__main__":
    unittest.main()
