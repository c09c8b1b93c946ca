"""The limit on the request line plus header: a head just inside it is served, one past it gets 431 and a
close whether or not it ever ends, and a near-limit head that arrives in many pieces is served too."""

import os
import unittest

from harness import ServerTest, kHeaderLimit, request, statusField

kFillLine = 4000  # bytes per filler header line, so a head near the limit has a few hundred lines


def headOfSize(size, terminated=True):
    """A GET head of exactly `size` bytes counting the blank line that ends it (if `terminated`)."""
    start = b"GET / HTTP/1.1\r\nHost: a\r\n"
    end = b"\r\n" if terminated else b""
    lines = []
    left = size - len(start) - len(end)
    index = 0
    while left > 0:
        prefix = b"X-Fill-%05d: " % index
        room = min(kFillLine, left) - len(prefix) - 2
        if room < 1:  # too little left for another line: widen the previous one
            lines[-1] = lines[-1][:-2] + b"f" * left + b"\r\n"
            break
        lines.append(prefix + b"f" * room + b"\r\n")
        left -= len(lines[-1])
        index += 1
    head = start + b"".join(lines) + end
    assert len(head) == size, (len(head), size)
    return head


class HeaderLimit(ServerTest):
    def test_head_just_inside_limit_is_served(self):
        conn = self.connect()
        conn.sendInBackground(headOfSize(kHeaderLimit - 512))
        self.assertOk(conn.readResponse())
        self.assertOpen(conn)

    def test_head_past_limit_gets_431_and_close(self):
        # An unterminated head must be refused once it passes the limit, not after the read limit runs out.
        for terminated in (True, False):
            with self.subTest(terminated=terminated):
                conn = self.connect()
                conn.sendInBackground(headOfSize(kHeaderLimit + 512, terminated))
                self.assertError(conn.readResponse(), "HTTP/1.1 431 Request Header Fields Too Large",
                                 b"431 Request Header Fields Too Large")
                self.assertClosed(conn)

    def test_one_mebibyte_head_in_pieces(self):
        # Pieces of an odd size split lines, line ends and the closing blank line at every kind of place.
        conn = self.connect()
        conn.sendInPieces(headOfSize(1_048_576), pieceSize=4093, pause=0.001)
        self.assertOk(conn.readResponse())
        conn.send(request("GET", "/"))
        self.assertOk(conn.readResponse())


def residentKiB(pid):
    return statusField(pid, "VmRSS")


class MemoryAfterLongRequests(ServerTest):
    @unittest.skipIf(os.environ.get("TARNWELL_SANITIZED"), "a sanitizer's allocator keeps freed memory on purpose")
    def test_long_redirects_leave_no_memory_behind(self):
        # Each loop builds such an answer in buffers of its own; after the answers have left, what they grew
        # goes back, so clients long gone cost nothing. Two connections, so both loops build one.
        pid = self.server.proc.pid
        before = residentKiB(pid)
        target = "/" + "a" * 1_000_000 + "//b"
        conns = [self.connect() for _ in range(2)]
        for conn in conns:
            conn.sendInBackground(request("GET", target))
        for conn in conns:
            self.assertEqual(conn.readResponse(timeout=10).status, 301)
        after = residentKiB(pid)
        self.assertLess(after - before, 2048, f"RSS {before} KiB before, {after} KiB after two long redirects")


if __name__ == "__main__":
    unittest.main()
