"""Long heads from many clients at once: answered in turn whatever they hold, within the memory cap, and a
last answer that is still leaving when the client sends more arrives whole before the end of the stream."""

import os
import selectors
import socket
import time
import unittest

from harness import Conn, ServerTest, kReadTimeout, request, statusField

kLongTarget = 1_040_000  # a target that, with its head, fits the 1 MiB header limit
kHeldCap = 64 << 20      # what connections together may hold, on a machine whose cgroup sets no lower limit
kCapSlack = 8 << 20      # what the process may hold beyond it: its own buffers, the allocator, one answer


def blast(conns, payload, seconds):
    """Writes `payload` to every connection at once, round robin as fast as each socket takes it, and reads
    what comes back; a connection is done once it has the head of an answer or the server ended it. Stops
    when every one is done or after `seconds`. Returns, per connection, the bytes it received, whether the
    server ended it, and when it was done (seconds from the start)."""
    sel = selectors.DefaultSelector()
    state = {}
    for conn in conns:
        conn.sock.setblocking(False)
        state[conn] = {"sent": 0, "got": bytearray(), "ended": False, "doneAt": None}
        sel.register(conn.sock, selectors.EVENT_READ | selectors.EVENT_WRITE, conn)
    start = time.monotonic()
    deadline = start + seconds
    while sel.get_map() and time.monotonic() < deadline:
        for key, events in sel.select(timeout=0.1):
            conn, s = key.data, state[key.data]
            if events & selectors.EVENT_READ:
                try:
                    chunk = conn.sock.recv(1 << 20)
                except (BlockingIOError, InterruptedError):
                    chunk = None
                except OSError:
                    chunk = b""
                if chunk:
                    s["got"] += chunk
                if chunk == b"" or b"\r\n\r\n" in s["got"]:
                    s["ended"] = chunk == b""
                    s["doneAt"] = time.monotonic() - start
                    sel.unregister(conn.sock)
                    continue
            if events & selectors.EVENT_WRITE:
                if s["sent"] < len(payload):
                    try:
                        s["sent"] += conn.sock.send(payload[s["sent"]:s["sent"] + 262144])
                    except (BlockingIOError, InterruptedError):
                        pass
                    except OSError:
                        s["sent"] = len(payload)
                if s["sent"] >= len(payload):
                    sel.modify(conn.sock, selectors.EVENT_READ, conn)
    sel.close()
    return [state[conn] for conn in conns]


class WholeLongHeads(ServerTest):
    def test_clean_long_targets_arriving_whole_are_all_answered(self):
        # Together these heads hold most of the cap; each is owed a short 200, which needs no room to build,
        # so none waits for another and none is left to the read limit.
        conns = [self.connect() for _ in range(54)]
        results = blast(conns, request("GET", "/" + "a" * kLongTarget), 2 * kReadTimeout)
        answered = [r["doneAt"] for r in results if r["got"].startswith(b"HTTP/1.1 200 OK\r\n")]
        self.assertEqual(len(answered), len(conns), f"{len(answered)} of {len(conns)} answered")
        self.assertLess(max(answered), kReadTimeout, "the last answers came only as the read limit ran out")
        self.assertFalse(any(r["ended"] for r in results), "a connection was closed")


@unittest.skipIf(os.environ.get("TARNWELL_SANITIZED"), "a sanitizer's allocator keeps freed memory on purpose")
class CrowdOfLongRedirects(ServerTest):
    def test_resident_memory_stays_within_the_cap(self):
        # Far more than the cap in long targets that each need a redirect as long: some are answered, the
        # others wait or are cut, and the process never holds more than the cap and its slack. A short request
        # on its own connection is answered meanwhile, and once the crowd is gone the memory goes back.
        pid = self.server.proc.pid
        idle = statusField(pid, "VmRSS")
        crowd = [self.connect() for _ in range(300)]
        payload = request("GET", "/" + "a" * kLongTarget + "//b")
        results = blast(crowd, payload, 2.0)
        probe = self.connect()
        probe.send(request("GET", "/"))
        self.assertOk(probe.readResponse(timeout=2.0))
        for conn in crowd:
            conn.close()
        self.conns = [probe]
        peakKiB = statusField(pid, "VmHWM")
        self.assertLess(peakKiB * 1024, kHeldCap + kCapSlack,
                        f"peak RSS {peakKiB} KiB; {sum(1 for r in results if r['got'])} of the crowd answered")
        for _ in range(50):
            after = statusField(pid, "VmRSS")
            if after - idle < 4096:
                break
            time.sleep(0.1)
        self.assertLess(after - idle, 4096, f"RSS {idle} KiB idle, {after} KiB after the crowd")


class LastAnswerStillLeaving(ServerTest):
    def test_bytes_sent_while_it_leaves_do_not_reset_it(self):
        # A last answer of about 6 MB (a query of ampersands, escaped five times over in the link), more than
        # the sockets hold, so it is still leaving when the client sends more: a pipelined request, or a byte.
        query = "&" * 1_000_000
        for name, more in (("pipelined_request", request("GET", "/")), ("one_byte", b"x")):
            with self.subTest(name):
                conn = self.connect()
                conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 256 * 1024)
                conn.send(request("GET", "/a//b?" + query, "Connection: close"))
                time.sleep(0.05)
                conn.send(more)
                response = conn.readResponse(timeout=2 * kReadTimeout)
                self.assertEqual((response.status, response.get("Connection")), (301, "close"))
                self.assertTrue(response.body.endswith(b"&amp;" * 1000 + b'">Moved Permanently</a>.\n\n'))
                self.assertEqual(conn.waitClosed(), (True, b""))
                self.assertFalse(conn.reset, "the answer was cut by a reset")


if __name__ == "__main__":
    unittest.main()
