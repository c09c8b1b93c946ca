"""What the server sends for single and pipelined requests: the handler's 200, persistence, path-cleaning
redirects, CONNECT and OPTIONS targets, and the error answers after which it closes the connection."""

import html
import time
import unittest

from harness import FOLLOW_UP, REDIRECT_BODY, ServerTest, kLimitHigh, kLimitLow, kPromptly, request


class PlainAnswers(ServerTest):
    def test_get_root_keeps_connection_for_next_request(self):
        conn = self.connect()
        conn.send(request("GET", "/"))
        self.assertOk(conn.readResponse())
        conn.send(request("GET", "/"))
        self.assertOk(conn.readResponse())

    def test_put_with_body_keeps_connection(self):
        conn = self.connect()
        conn.send(request("PUT", "/any/depth?x=1", "Content-Length: 5", body=b"hello"))
        self.assertOk(conn.readResponse())
        self.assertOpen(conn)

    def test_head_has_date_and_no_length_or_body(self):
        conn = self.connect()
        conn.send(request("HEAD", "/x"))
        self.assertOk(conn.readResponse(head=True), head=True)
        # Any body bytes after a HEAD answer would spoil the next answer's framing.
        self.assertOpen(conn)

    def test_persistence_rules(self):
        cases = [
            # (name, request, Connection header in the answer, connection stays open)
            ("http11_default", request("GET", "/"), None, True),
            ("http11_close", request("GET", "/", "Connection: close"), "close", False),
            ("http11_close_any_case", request("GET", "/", "Connection: Close"), "close", False),
            ("http10_default", request("GET", "/", version="HTTP/1.0", host=None), None, False),
            ("http10_keep_alive", request("GET", "/", "Connection: keep-alive", version="HTTP/1.0"),
             "keep-alive", True),
            ("http12_acts_as_http11", request("GET", "/", version="HTTP/1.2"), None, True),
        ]
        for name, wire, connection, staysOpen in cases:
            with self.subTest(name):
                conn = self.connect()
                conn.send(wire)
                self.assertOk(conn.readResponse(), connection=connection)
                if staysOpen:
                    self.assertOpen(conn)
                else:
                    self.assertClosed(conn)

    def test_pipelined_requests_answered_in_order(self):
        conn = self.connect()
        conn.send(request("GET", "/1") + request("HEAD", "/2") + FOLLOW_UP + request("PUT", "/3", "Content-Length: 3",
                                                                                      body=b"abc")
                  + request("GET", "/4", "Connection: close"))
        self.assertOk(conn.readResponse())
        self.assertOk(conn.readResponse(head=True), head=True)
        self.assertFollowUp(conn.readResponse())
        self.assertOk(conn.readResponse())
        self.assertOk(conn.readResponse(), connection="close")
        self.assertClosed(conn)


class Redirects(ServerTest):
    def test_path_cleaning(self):
        cases = [
            # (method, target, Location, or None when the path is already clean and the handler answers)
            ("GET", "/a//b/./c/../d?q=1", "/a/b/d?q=1"),
            ("GET", "/a/b/", None),
            ("GET", "/a/./", "/a/"),
            ("GET", "/a/b/..", "/a"),
            ("GET", "/..", "/"),
            ("GET", "/../../x", "/x"),
            ("GET", "/%2E%2E/x", "/x"),
            ("GET", "/a?b//c/../d", None),
            ("GET", "/a%20b//c", "/a%20b/c"),
            ("GET", "//\\other.example", "/%5Cother.example"),
            ("GET", "//%5Cother.example", "/%5Cother.example"),
            ("GET", "http://h/a//b", "http://h/a/b"),
            ("HEAD", "/a//b", "/a/b"),
            ("POST", "/a//b?x", "/a/b?x"),
        ]
        for method, target, location in cases:
            with self.subTest(f"{method} {target}"):
                conn = self.connect()
                conn.send(request(method, target))
                response = conn.readResponse(head=method == "HEAD")
                if location is None:
                    self.assertOk(response)
                else:
                    self.assertRedirect(response, method, location)
                    # A Location starting with // or /\ would send browsers to another host.
                    self.assertFalse(location.startswith(("//", "/\\")))
                self.assertOpen(conn)

    def test_redirect_body_escapes_markup_from_query(self):
        conn = self.connect()
        conn.send(request("GET", "/x//y?q=<script>\"'&"))
        response = conn.readResponse()
        self.assertEqual(response.statusLine, "HTTP/1.1 301 Moved Permanently", response)
        # The link holds no raw quote or angle bracket, and unescaped it is the Location exactly.
        match = REDIRECT_BODY.match(response.body.decode("utf-8", "replace"))
        self.assertIsNotNone(match, response)
        self.assertEqual(html.unescape(match.group(1)), response.get("Location"), response)
        self.assertNotIn(b"<script>", response.body)
        self.assertEqual(response.get("Location"), "/x/y?q=<script>\"'&", "query not carried over as sent")


class SpecialTargets(ServerTest):
    def test_connect_to_authority_is_not_found(self):
        conn = self.connect()
        conn.send(request("CONNECT", "h:443", host=None))
        response = conn.readResponse()
        self.assertEqual(response.statusLine, "HTTP/1.1 404 Not Found", response)
        self.assertEqual(response.get("Content-Type"), "text/plain; charset=utf-8", response)
        self.assertEqual(response.get("X-Content-Type-Options"), "nosniff", response)
        self.assertEqual(response.get("Content-Length"), "19", response)
        self.assertDate(response.get("Date"))
        self.assertEqual(response.body, b"404 page not found\n")
        self.assertOpen(conn)

    def test_targets_answered_by_handler(self):
        cases = [
            request("CONNECT", "/x", host=None),
            request("CONNECT", "/a//b", host=None),  # CONNECT paths are not cleaned
            request("OPTIONS", "*"),
            request("GET", "http://h:8080/a", host="h:8080"),  # absolute form: its authority names the host
        ]
        for wire in cases:
            with self.subTest(wire):
                conn = self.connect()
                conn.send(wire)
                self.assertOk(conn.readResponse())
                self.assertOpen(conn)


BAD_REQUEST = ("HTTP/1.1 400 Bad Request", b"400 Bad Request")
MALFORMED_HOST = ("HTTP/1.1 400 Bad Request: malformed Host header", b"400 Bad Request: malformed Host header")


class ErrorAnswers(ServerTest):
    def test_errors_answered_then_closed(self):
        cases = [
            ("missing_host", request("GET", "/", host=None),
             "HTTP/1.1 400 Bad Request: missing required Host header", b"400 Bad Request: missing required Host header"),
            ("two_hosts", request("GET", "/", "Host: b"),
             "HTTP/1.1 400 Bad Request: too many Host headers", b"400 Bad Request: too many Host headers"),
            ("malformed_host", request("GET", "/", host="a b"), *MALFORMED_HOST),
            # An absolute-form target's authority stands in for Host and is refused in the same words.
            ("target_port_not_digits", request("GET", "http://h:8x/", host="x"), *MALFORMED_HOST),
            ("target_two_ports", request("GET", "http://h:80:80/", host="x"), *MALFORMED_HOST),
            ("target_literal_unclosed", request("GET", "http://[::1/", host="x"), *MALFORMED_HOST),
            ("target_bytes_after_literal", request("GET", "http://[::1]x/", host="x"), *MALFORMED_HOST),
            ("target_empty_host", request("GET", "http://:80/", host="x"), *MALFORMED_HOST),
            ("target_userinfo", request("GET", "http://u@h/", host="h"), *MALFORMED_HOST),
            ("no_version", b"GET /\r\nHost: a\r\n\r\n", *BAD_REQUEST),
            ("bad_version", request("GET", "/", version="HTTP/1.x"), *BAD_REQUEST),
            ("lowercase_version", request("GET", "/", version="http/1.1"), *BAD_REQUEST),
            ("relative_target", request("GET", "a"), *BAD_REQUEST),
            ("star_with_get", request("GET", "*"), *BAD_REQUEST),
            ("bad_percent_escape", request("GET", "/a%zz"), *BAD_REQUEST),
            ("header_without_colon", request("GET", "/", "NoColon"), *BAD_REQUEST),
            ("space_before_colon", request("GET", "/", "X-A : b"), *BAD_REQUEST),
            ("obs_fold", request("GET", "/", "X-A: b\r\n c"), *BAD_REQUEST),
            ("control_byte_in_value", request("GET", "/", "X-A: b\x01c"), *BAD_REQUEST),
            ("bad_content_length", request("POST", "/", "Content-Length: abc"), *BAD_REQUEST),
            ("negative_content_length", request("POST", "/", "Content-Length: -1"), *BAD_REQUEST),
            ("differing_content_lengths", request("POST", "/", "Content-Length: 5", "Content-Length: 6"), *BAD_REQUEST),
            ("unsupported_transfer_encoding", request("POST", "/", "Transfer-Encoding: gzip"),
             "HTTP/1.1 501 Not Implemented", b"Unsupported transfer encoding"),
            ("transfer_encoding_list", request("POST", "/", "Transfer-Encoding: gzip, chunked"),
             "HTTP/1.1 501 Not Implemented", b"Unsupported transfer encoding"),
            ("unknown_expectation", request("GET", "/", "Expect: foo"),
             "HTTP/1.1 417 Expectation Failed", b"417 Expectation Failed"),
            ("http2", request("GET", "/", version="HTTP/2.0"),
             "HTTP/1.1 505 HTTP Version Not Supported", b"505 HTTP Version Not Supported"),
        ]
        for name, wire, statusLine, body in cases:
            with self.subTest(name):
                conn = self.connect()
                conn.send(wire)
                self.assertError(conn.readResponse(), statusLine, body)
                self.assertClosed(conn)

    def test_error_closes_leave_other_connections_served_and_timed(self):
        # An error answer ends its connection through a drain of its own. When such a connection goes,
        # the idle connections around it must still be closed by their idle limit, and new ones served.
        idle = []
        for _ in range(4):
            conn = self.connect()
            conn.send(request("GET", "/"))
            self.assertOk(conn.readResponse())
            idle.append(conn)
        answered = time.monotonic()
        for _ in range(4):
            bad = self.connect()
            bad.send(request("POST", "/", "Transfer-Encoding: gzip"))
            self.assertEqual(bad.readResponse().status, 501)
            self.assertClosed(bad)
            bad.close()
        for index, conn in enumerate(idle):
            with self.subTest(idle=index):
                closed, extra = conn.waitClosed(answered + kLimitHigh - time.monotonic())
                self.assertTrue(closed, "idle connection not closed by its idle limit")
                self.assertGreaterEqual(time.monotonic() - answered, kLimitLow, "idle connection closed early")
                self.assertEqual(extra, b"")
        for index in range(4):
            with self.subTest(fresh=index):
                conn = self.connect()
                conn.send(request("GET", "/"))
                self.assertOk(conn.readResponse(timeout=kPromptly))

    def test_error_answer_survives_bytes_the_server_never_reads(self):
        # The client has sent far more than the bad request and reads only after the server is done with the
        # connection: closing with those bytes unread would reset the connection and lose the answer.
        conn = self.connect()
        conn.send(request("GET", "/", host=None) + FOLLOW_UP + b"x" * 65536)
        time.sleep(1.0)
        self.assertError(conn.readResponse(), "HTTP/1.1 400 Bad Request: missing required Host header",
                         b"400 Bad Request: missing required Host header")
        closed, extra = conn.waitClosed(kPromptly)
        self.assertTrue(closed)
        self.assertEqual(extra, b"", "the request after the bad one was answered")


if __name__ == "__main__":
    unittest.main()
