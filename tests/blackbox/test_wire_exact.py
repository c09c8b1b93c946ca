"""Exactness at the edges of the wire format: which Host values are refused, Content-Length values too long
for a counter, and trailer lines after the last chunk that are not field lines."""

import unittest

from harness import FOLLOW_UP, ServerTest, request

MALFORMED_HOST = ("HTTP/1.1 400 Bad Request: malformed Host header", b"400 Bad Request: malformed Host header")


class HostValues(ServerTest):
    def test_host_must_be_host_and_optional_port(self):
        cases = [
            # (Host value, accepted)
            ("x", True),
            ("x:", True),  # the port may be empty
            ("10.0.0.1:8080", True),
            ("[::1]:8080", True),
            ("[::ffff:10.0.0.1]", True),
            ("a%2Db.example", True),
            ("x:8a", False),
            ("x:80:80", False),
            ("::1", False),  # an IPv6 address needs its brackets
            ("[::1", False),
            ("[::1]80", False),
            ("[not-an-address]", False),
            ("a%zz", False),
            ("user@x", False),
        ]
        for host, accepted in cases:
            with self.subTest(host):
                conn = self.connect()
                conn.send(request("GET", "/", host=host))
                if accepted:
                    self.assertOk(conn.readResponse())
                    self.assertOpen(conn)
                else:
                    self.assertError(conn.readResponse(), *MALFORMED_HOST)
                    self.assertClosed(conn)


class LongLengths(ServerTest):
    def test_length_too_long_to_count_is_answered_and_closed_unread(self):
        # A valid length far above what is skipped: answered at once, then the connection closes with the
        # rest unread; the request behind the first bytes of its body is never answered.
        for length in ("1000000000000000000", "9223372036854775807", "18446744073709551616", "9" * 40):
            with self.subTest(length):
                conn = self.connect()
                conn.send(request("POST", "/", f"Content-Length: {length}", body=b"abc") + FOLLOW_UP)
                self.assertOk(conn.readResponse(), connection="close")
                self.assertClosed(conn)

    def test_long_lengths_still_refused_when_not_a_plain_number_or_differing(self):
        for name, headers in [
            ("sign", ["Content-Length: +10000000000000000000"]),
            ("differ", ["Content-Length: 10000000000000000000", "Content-Length: 10000000000000000001"]),
        ]:
            with self.subTest(name):
                conn = self.connect()
                conn.send(request("POST", "/", *headers))
                self.assertError(conn.readResponse(), "HTTP/1.1 400 Bad Request", b"400 Bad Request")
                self.assertClosed(conn)


class Trailers(ServerTest):
    def test_trailer_that_is_no_field_line_closes_the_connection(self):
        cases = [
            ("no_colon", b"1\r\nx\r\n0\r\nno colon here\r\n\r\n"),
            # The empty line after the last chunk is missing: the next request is no trailer.
            ("request_after_last_chunk", b"1\r\nx\r\n0\r\n"),
            ("space_before_colon", b"0\r\nX-A : 1\r\n\r\n"),
        ]
        for name, body in cases:
            with self.subTest(name):
                conn = self.connect()
                conn.send(request("POST", "/", "Transfer-Encoding: chunked", body=body) + FOLLOW_UP)
                self.assertOk(conn.readResponse(), connection="close")
                self.assertClosed(conn)

    def test_field_line_trailers_keep_the_connection(self):
        conn = self.connect()
        conn.send(request("POST", "/", "Transfer-Encoding: chunked", body=b"1\r\nx\r\n0\r\nX-A: 1\r\nX-B:\r\n\r\n")
                  + FOLLOW_UP)
        self.assertOk(conn.readResponse())
        self.assertFollowUp(conn.readResponse())


if __name__ == "__main__":
    unittest.main()
