"""Faults around the server: running out of descriptors (accept backs off, logs each retry, does not spin,
and serves again once descriptors are free), and clients that reset, half-close or go silent at awkward
moments (nothing is logged, every descriptor comes back, and the server keeps serving)."""

import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time
import unittest

from harness import (Conn, Server, ServerTest, binaryPath, kHost, kLimitHigh, kLimitLow, kPort, kPromptly,
                     kReadTimeout, request)

# The hard open-files limit for the exhausted-descriptors test: room for the server's own descriptors (a few
# per event loop, one loop per CPU it may use) and about two dozen connections.
kFewDescriptors = 24 + 4 * len(os.sched_getaffinity(0))
ACCEPT_ERROR = re.compile(r"^http: Accept error: accept tcp \[::\]:8080: accept4: Too many open files; "
                          r"retrying in (\d+)(ms|s)$")


def descriptorCount(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def cpuSeconds(pid):
    """utime + stime of the process, from /proc/PID/stat (fields 14 and 15)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def resetClose(conn):
    """Closes with SO_LINGER 0: the kernel sends a reset instead of a FIN."""
    conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.sock.close()


def fillUntilBlocked(conn, data, settle=0.3, rounds=3):
    """Sends `data` over and over until the socket takes nothing more, several times with a pause between, so
    the server has stopped reading: its answers to what it read wait behind a client that does not read."""
    conn.sock.setblocking(False)
    for _ in range(rounds):
        try:
            while True:
                conn.sock.send(data)
        except BlockingIOError:
            pass
        time.sleep(settle)


def startWrapped(test, wrapper):
    """ServerTest.setUp with the binary started through `wrapper` (tools that exec it, so the PID is the
    server's)."""
    for tool in wrapper[:1] + (["taskset"] if "taskset" in wrapper else []):
        if shutil.which(tool) is None:
            raise unittest.SkipTest(f"{tool} not installed")
    binary = binaryPath(test.binaryEnv, test.programName)
    if not os.access(binary, os.X_OK):
        raise unittest.SkipTest(f"no server binary at {binary}")
    test.conns = []
    test.server = Server(shutil.which(wrapper[0]), [*wrapper[1:], binary])
    test.addCleanup(test.server.kill)
    test.server.start()


class ExhaustedDescriptors(ServerTest):
    """The server runs under a hard open-files limit of a few dozen, unpinned: every loop accepts, and the
    back-off is still one sequence of delays for the whole server."""

    def setUp(self):
        startWrapped(self, ["prlimit", f"--nofile={kFewDescriptors}:{kFewDescriptors}"])

    def tearDown(self):
        for conn in self.conns:
            conn.close()
        if self.server.running():
            self.assertEqual(self.server.stop(signal.SIGTERM), 0, self.server.stderrText())
        messages = self.server.messages()
        self.assertEqual(messages[0], "Starting Server")
        self.assertEqual(messages[-1], "Shutting down")
        for line in messages[1:-1]:
            self.assertRegex(line, ACCEPT_ERROR)

    def acceptErrors(self):
        return [m for m in self.server.messages() if m.startswith("http: Accept error")]

    def keepAlive(self, conns):
        """One request on each held connection, so its idle limit does not free a descriptor for us."""
        for conn in conns:
            conn.send(request("GET", "/"))
        for conn in conns:
            self.assertOk(conn.readResponse())

    def test_accept_backs_off_without_spinning_and_resumes(self):
        held = []
        waiting = None
        deadline = time.monotonic() + 10
        while waiting is None and time.monotonic() < deadline:
            conn = self.connect()
            conn.send(request("GET", "/"))
            # Either the answer comes, or accept failed for this one and said so.
            while not conn.readableWithin(0.05):
                if self.acceptErrors():
                    waiting = conn
                    break
            if waiting is None:
                self.assertOk(conn.readResponse())
                held.append(conn)
        self.assertIsNotNone(waiting, "accept never failed under a limit of a few dozen descriptors")
        self.assertGreater(len(held), 10, "too few connections before accept failed")

        # Wait through the back-off until it reaches its cap, keeping the held connections busy enough that
        # none is closed by its idle limit; measure the server's CPU use meanwhile.
        began, cpuBefore = time.monotonic(), cpuSeconds(self.server.proc.pid)
        while time.monotonic() - began < 2.6:
            time.sleep(0.8)
            self.keepAlive(held)
        cpuShare = (cpuSeconds(self.server.proc.pid) - cpuBefore) / (time.monotonic() - began)
        self.assertLess(cpuShare, 0.5, "the server kept a CPU busy while accept was failing")
        self.assertFalse(waiting.readableWithin(0), "a connection was served although accept kept failing")

        delays = []
        for line in self.acceptErrors():
            value, unit = ACCEPT_ERROR.match(line).groups()
            delays.append(int(value) * (1000 if unit == "s" else 1))
        doubling = [5, 10, 20, 40, 80, 160, 320, 640, 1000]
        self.assertGreaterEqual(len(delays), len(doubling), f"back-off did not reach its cap: {delays}")
        self.assertEqual(delays[:len(doubling)], doubling, f"delays do not double from 5ms: {delays}")
        self.assertEqual(set(delays[len(doubling):]), {1000} if len(delays) > len(doubling) else set(),
                         f"delays do not stay at the 1s cap: {delays}")
        # A loop that retried at once would have logged thousands of lines by now.
        self.assertLess(len(delays), 20, f"far more retries than a doubling back-off allows: {len(delays)}")

        # Free a few descriptors: the waiting connection is accepted at the next retry and answered, and a new
        # one is served too.
        for conn in held[:3]:
            conn.close()
        self.assertOk(waiting.readResponse(timeout=kReadTimeout))
        fresh = self.connect()
        fresh.send(request("GET", "/"))
        self.assertOk(fresh.readResponse())


class ClientFaults(ServerTest):
    """Clients that reset, half-close or vanish: after each kind the server's descriptor count returns to what
    it was, nothing is logged (tearDown checks the log), and a new connection is served. The server runs on
    one CPU, so one loop holds every connection and what one client does to the loop shows on the others."""

    def setUp(self):
        startWrapped(self, ["taskset", "-c", "0"])
        self.pid = self.server.proc.pid
        self.baseline = descriptorCount(self.pid)

    def assertDescriptorsReturn(self, within):
        deadline = time.monotonic() + within
        while time.monotonic() < deadline:
            if descriptorCount(self.pid) == self.baseline:
                return
            time.sleep(0.02)
        self.fail(f"server holds {descriptorCount(self.pid)} descriptors, {self.baseline} before the clients")

    def assertStillServes(self):
        conn = self.connect()
        conn.send(request("GET", "/"))
        self.assertOk(conn.readResponse())
        conn.close()

    def test_resets_mid_request_and_mid_answer(self):
        # Each case brings a connection to a state, then resets it. The long target spans reads, so it holds
        # memory of its own; the flood leaves answers queued that the client never takes; the error answer is
        # followed by the server's drain before its close.
        def partialHead(conn):
            conn.send(b"GET / HTTP/1.1\r\nHost: a\r\nX-Part: abc")

        def partialBody(conn):
            conn.send(request("POST", "/", "Content-Length: 1000", body=b"0123456789"))

        def longTarget(conn):
            conn.send(b"GET /" + b"t" * 200_000)

        def afterAnswer(conn):
            conn.send(request("GET", "/"))
            self.assertOk(conn.readResponse())

        def pipelinedFlood(conn):
            fillUntilBlocked(conn, request("GET", "/") * 2000)

        def drainingAfterError(conn):
            conn.send(request("GET", "/", host=None) + b"x" * 1000)
            self.assertEqual(conn.readResponse().status, 400)

        cases = [partialHead, partialBody, longTarget, afterAnswer, pipelinedFlood, drainingAfterError]
        for case in cases:
            with self.subTest(case.__name__):
                conn = Conn()
                case(conn)
                time.sleep(0.1)  # the server has read what was sent
                resetClose(conn)
                self.assertDescriptorsReturn(kPromptly)
                self.assertStillServes()
                self.assertDescriptorsReturn(kPromptly)

    def test_half_close_after_request_still_gets_answers(self):
        # The client sends, shuts its sending side, and reads: every complete request is answered, then the
        # server closes its side too.
        cases = [
            ("one request", request("GET", "/"), 1),
            ("three pipelined", request("GET", "/") * 3, 3),
            ("request with body", request("POST", "/", "Content-Length: 5", body=b"hello"), 1),
            ("chunked body", request("POST", "/", "Transfer-Encoding: chunked", body=b"5\r\nhello\r\n0\r\n\r\n"), 1),
            ("HTTP/1.0 keep-alive", request("GET", "/", "Connection: keep-alive", version="HTTP/1.0"), 1),
        ]
        for name, wire, answers in cases:
            with self.subTest(name):
                conn = self.connect()
                conn.send(wire)
                conn.sock.shutdown(socket.SHUT_WR)
                for _ in range(answers):
                    self.assertEqual(conn.readResponse().status, 200)
                self.assertClosed(conn)
                conn.close()
                self.assertDescriptorsReturn(kPromptly)
        self.assertStillServes()

    def test_vanished_clients_are_cut_by_their_limits(self):
        # Clients that stop mid-request, after an answer, or while answers wait for them, and never send or
        # read again: each is ended by its 3 s limit. A connection that reset while the server drained it
        # after an error answer comes first, so a loop that loses track of its deadlines then shows here.
        bad = Conn()
        bad.send(request("GET", "/", host=None) + b"x" * 1000)
        self.assertEqual(bad.readResponse().status, 400)
        resetClose(bad)
        began = time.monotonic()
        silentHead = self.connect()
        silentHead.send(b"GET / HTTP/1.1\r\nHost: a\r\n")
        silentIdle = self.connect()
        silentIdle.send(request("GET", "/"))
        self.assertOk(silentIdle.readResponse())
        notReading = self.connect()
        fillUntilBlocked(notReading, request("GET", "/") * 2000, settle=0.1, rounds=2)
        for name, conn in (("mid-head", silentHead), ("idle", silentIdle)):
            with self.subTest(name):
                closed, extra = conn.waitClosed(began + kLimitHigh + 1 - time.monotonic())
                self.assertTrue(closed, f"{name} connection still open {time.monotonic() - began:.1f} s on")
                self.assertGreaterEqual(time.monotonic() - began, kLimitLow, f"{name} connection closed early")
                self.assertEqual(extra, b"")
        self.assertDescriptorsReturn(max(0.0, began + kLimitHigh + 1 - time.monotonic()) + 0.5)
        self.assertStillServes()

    def test_killed_client_process(self):
        # A client process that dies with connections in every state: the kernel ends them (a FIN, or a reset
        # where answers lay unread) and the server lets them all go.
        child = subprocess.Popen([sys.executable, "-c", _KILLED_CLIENT, kHost, str(kPort)], stdout=subprocess.PIPE,
                                 stdin=subprocess.DEVNULL)
        self.addCleanup(child.kill)
        self.assertEqual(child.stdout.readline().strip(), b"ready")
        self.assertGreater(descriptorCount(self.pid), self.baseline + 3)
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=kReadTimeout)
        child.stdout.close()
        self.assertDescriptorsReturn(kPromptly)
        self.assertStillServes()


# The client that is killed: a partial head, an idle kept-alive connection, a partial body, and a pipelined
# flood it never reads, then it says "ready" and waits to be killed (at most 30 s).
_KILLED_CLIENT = r"""
import socket, sys, time
host, port = sys.argv[1], int(sys.argv[2])
conns = [socket.create_connection((host, port)) for _ in range(4)]
conns[0].sendall(b"GET / HTTP/1.1\r\nHost: a\r\nX-Part: a")
conns[1].sendall(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
conns[1].settimeout(5)
conns[1].recv(1000)
conns[2].sendall(b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n0123")
conns[3].setblocking(False)
flood = b"GET / HTTP/1.1\r\nHost: a\r\n\r\n" * 2000
for _ in range(3):
    try:
        while True:
            conns[3].send(flood)
    except BlockingIOError:
        time.sleep(0.2)
print("ready", flush=True)
time.sleep(30)
"""


if __name__ == "__main__":
    unittest.main()
