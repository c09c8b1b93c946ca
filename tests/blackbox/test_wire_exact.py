"""Exactness at the edges of the wire format: which Host values are refused, Content-Length values too long
for a counter, trailer lines after the last chunk that are not field lines, and the segment that ends a
connection. And a server whose standard error nobody reads any more: its log lines are lost, the server is
not."""

import os
import select
import signal
import socket
import struct
import time
import unittest

from harness import (FOLLOW_UP, Conn, Server, ServerTest, binaryPath, kPort, kPromptly, kReadTimeout,
                     kSignalSettle, kStartTimeout, kStopTimeout, launcher, launcherModule, request)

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


class Segments:
    """The TCP segments on loopback, as (source port, destination port, flags, payload bytes), each once: the
    test runs in a network namespace of its own, so they are the test's and the server's."""

    kFin = 0x01

    def __init__(self):
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0800))  # IPv4
        self.sock.bind(("lo", 0))

    def take(self, quiet=0.2):
        segments = []
        while select.select([self.sock], [], [], quiet)[0]:
            packet, address = self.sock.recvfrom(65535)
            if address[2] == socket.PACKET_OUTGOING or packet[9] != socket.IPPROTO_TCP:
                continue
            ipLength = (packet[0] & 0x0F) * 4
            total = struct.unpack("!H", packet[2:4])[0]
            tcp = packet[ipLength:]
            source, destination = struct.unpack("!HH", tcp[:4])
            segments.append((source, destination, tcp[13], total - ipLength - (tcp[12] >> 4) * 4))
        return segments

    def close(self):
        self.sock.close()


class EndOfStream(ServerTest):
    def test_end_of_stream_rides_with_the_last_answer(self):
        # An answer after which the server closes, or shuts its side for a lingering close, carries the end of
        # the stream in its last segment: the client gets no segment of the server's for it alone.
        try:
            segments = Segments()
        except PermissionError:
            self.skipTest("capturing segments needs CAP_NET_RAW")
        self.addCleanup(segments.close)
        cases = [
            # (request, status line)
            (request("GET", "/", "Connection: close"), "HTTP/1.1 200 OK"),
            # an answer to HTTP/1.0 is 1.1 and closes
            (request("GET", "/", version="HTTP/1.0"), "HTTP/1.1 200 OK"),
            (b"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request: missing required Host header"),
        ]
        for data, statusLine in cases:
            with self.subTest(statusLine):
                segments.take(quiet=0)
                conn = self.connect()
                port = conn.sock.getsockname()[1]
                conn.send(data)
                self.assertEqual(conn.readResponse().statusLine, statusLine)
                closed, extra = conn.waitClosed()
                self.assertTrue(closed and extra == b"")
                conn.close()
                fromServer = [(flags, size) for source, destination, flags, size in segments.take()
                              if source == kPort and destination == port]
                ends = [(flags, size) for flags, size in fromServer if flags & Segments.kFin]
                self.assertEqual(len(ends), 1, fromServer)
                self.assertGreater(ends[0][1], 0, f"the end of the stream came alone: {fromServer}")

    def test_last_answer_that_waits_for_room_arrives_whole(self):
        # A last answer larger than the sockets between the two hold, to a client that reads nothing at first:
        # held back for the end of the stream while it waits for room, it still arrives whole before the close.
        # A query of ampersands, escaped five times over in the link, makes an answer of about 6 MB.
        conn = self.connect()
        conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 256 * 1024)
        query = "&" * 1_000_000
        conn.sendInBackground(request("GET", "/a//b?" + query, "Connection: close"))
        time.sleep(0.5)
        response = conn.readResponse(timeout=4 * kReadTimeout)
        self.assertEqual((response.status, response.get("Connection")), (301, "close"))
        self.assertEqual(response.get("Location"), "/a/b?" + query)
        self.assertTrue(response.body.endswith(b"&amp;" * 1000 + b'">Moved Permanently</a>.\n\n'))
        self.assertEqual(conn.waitClosed(), (True, b""))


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


class StderrReaderGone(unittest.TestCase):
    """The server's standard error is a pipe whose reading end the test closes while the server runs."""

    def start(self, *prefix):
        path = binaryPath("TARNWELL_BIN", "tarnwell")
        if not os.access(path, os.X_OK):
            raise unittest.SkipTest(f"no server binary at {path}")
        # The test reads standard error itself, so the launcher leaves the pipe to it.
        self.server = launcherModule.Server([path], prefix=[*prefix, *launcher()], readLog=False, probe=None)
        self.server.start(waitReady=False)
        self.proc = self.server.proc
        self.addCleanup(self.server.kill)
        self.stderr = b""
        self.readUntil(b"Starting Server", kStartTimeout)
        deadline = time.monotonic() + kStartTimeout
        while not Server._probe():
            self.assertLess(time.monotonic(), deadline, "server does not take connections")
            time.sleep(0.02)

    def readUntil(self, text, timeout):
        """Reads standard error until `text` has arrived; fails after `timeout` seconds."""
        deadline = time.monotonic() + timeout
        fd = self.proc.stderr.fileno()
        while text not in self.stderr:
            remaining = deadline - time.monotonic()
            self.assertGreater(remaining, 0, f"no {text!r} on standard error; got {self.stderr!r}")
            readable, _, _ = select.select([fd], [], [], remaining)
            if readable:
                chunk = os.read(fd, 4096)
                self.assertTrue(chunk, f"standard error closed before {text!r}; got {self.stderr!r}")
                self.stderr += chunk

    def assertStopsWithZero(self):
        self.assertIsNone(self.proc.poll(), f"server ended with {self.proc.returncode}")
        time.sleep(kSignalSettle)  # well after the signal subscription
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(timeout=kStopTimeout), 0, "a SIGTERM stop must end with status 0")

    def test_stop_line_lost_and_exit_status_zero(self):
        self.start()
        self.proc.stderr.close()
        conn = Conn()
        self.addCleanup(conn.close)
        conn.send(request("GET", "/"))
        self.assertEqual(conn.readResponse().status, 200)
        self.assertStopsWithZero()

    def test_accept_error_lines_lost_while_descriptors_run_out(self):
        # With few descriptors, a crowd of connections makes accepting fail with EMFILE, and the server logs
        # each retry. Once the first such line has been seen, nobody reads: the later lines are lost, and the
        # server must go on serving once descriptors are free again.
        self.start("prlimit", "--nofile=64:64")  # a loop on each CPU holds a few of them itself
        crowd = []
        self.addCleanup(lambda: [c.close() for c in crowd])
        deadline = time.monotonic() + kReadTimeout
        while b"Accept error" not in self.stderr:
            self.assertLess(time.monotonic(), deadline, f"no accept error logged; got {self.stderr!r}")
            crowd.append(Conn())
            try:
                self.readUntil(b"Accept error", 0.05)
            except AssertionError:
                pass
        self.assertIn(b"too many open files", self.stderr.lower())
        self.proc.stderr.close()
        time.sleep(1.5)  # retries at 5, 10, 20 ms ... each logs a line into the broken pipe
        self.assertIsNone(self.proc.poll(), f"server ended with {self.proc.returncode}")
        for conn in crowd:
            conn.close()
        crowd.clear()
        conn = Conn()
        self.addCleanup(conn.close)
        conn.send(request("GET", "/"))
        self.assertEqual(conn.readResponse(timeout=kPromptly + 1.0).status, 200)
        self.assertStopsWithZero()


if __name__ == "__main__":
    unittest.main()
