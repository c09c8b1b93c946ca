"""The engines under the loops when things go wrong: answers a crowd never takes stay within the memory cap
on either engine, and the kernel refusing io_uring's submissions, the enabling of a ring or the epoll
fallback leaves a server that either serves every connection or ends through its fatal path. Never a spin,
a leaked descriptor, or a stop that waits out its deadline. The refusals are forced from outside with the
seccomp-deny tool; the server runs unpinned, one loop per CPU."""

import os
import select
import signal
import socket
import sys
import time
import unittest

from harness import (Conn, Server, ServerTest, binaryPath, kPromptly, kReadTimeout, kStartTimeout,
                     kStopTimeout, launcher, request, seccompDeny, statusField)
from test_engine import kernelOffersIoUring, ringDescriptors
from test_faults import cpuSeconds, descriptorCount

# What the process may hold beyond its idle resident memory under a crowd: the held-memory cap (64 MiB
# unless a cgroup lowers it; the tests run without one) plus 8 MiB for the loops' own buffers.
kHeldCap = 64 << 20
kRssSlack = 8 << 20
# Descriptors a server may hold beyond its count before the clients, once they have all closed.
kDescriptorSlack = 2
# CPU time an idle server may use while the test watches it; a loop that spins uses the whole window.
kIdleCpuShare = 0.25


def onIoUring():
    """Whether the server under test gets io_uring: the launcher does not refuse it and the kernel offers it."""
    return not launcher() and kernelOffersIoUring()


def report(test, text):
    """A measured figure, printed beside the test's verdict whether it passes or fails."""
    print(f"\n  {test.id().rsplit('.', 2)[-2]}: {text}", file=sys.stderr, end="")


def idleCpuShare(server, seconds):
    """The share of one CPU the server used over `seconds` with nothing to do, or None if it exited."""
    pid = server.proc.pid
    try:
        began, before = time.monotonic(), cpuSeconds(pid)
        deadline = began + seconds
        while time.monotonic() < deadline and server.running():
            time.sleep(0.1)
        used = cpuSeconds(pid) - before
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return None
    return None if not server.running() else used / (time.monotonic() - began)


def descriptorsAfter(pid, baseline, within=kPromptly):
    """The server's descriptor count once it is back within the slack of `baseline`, or `within` on."""
    deadline = time.monotonic() + within
    while descriptorCount(pid) > baseline + kDescriptorSlack and time.monotonic() < deadline:
        time.sleep(0.05)
    return descriptorCount(pid)


def stopTimed(server):
    """SIGTERM, then (exit status or None if still running, seconds until the exit)."""
    sent = server.sendSignal(signal.SIGTERM)
    try:
        status = server.waitExit(kStopTimeout)
    except AssertionError:
        return None, kStopTimeout
    return status, server.exitTime - sent


def plainGet():
    """One GET on a new connection: its status, or what went wrong instead."""
    conn = Conn()
    try:
        conn.send(request("GET", "/"))
        return conn.readResponse().status
    except (AssertionError, OSError) as e:
        return f"no answer ({e})"
    finally:
        conn.close()


def assertStoppedPromptly(test, server, status, took):
    """Exit 0 after SIGTERM with no client left, well inside the stop's 3 s deadline (a loop that lost the
    stop's sweep makes the server wait the deadline out), with the start and stop lines only."""
    test.assertEqual(status, 0, server.stderrText())
    test.assertEqual(server.messages(), ["Starting Server", "Shutting down"])
    test.assertLess(took, kPromptly, f"stop with no client left took {took:.2f} s: it waited for its deadline")


# ---- Memory held for answers nobody takes ----

# Each head is a little under the 1 MiB head limit: a target of double quotes and one "//", so it needs a
# redirect, and every quote comes back as %22 in the Location and again in the body that names it: about
# 6 MB of answer per request.
kQuotes = 1_040_000
kAnswerBytes = 6 * kQuotes
kWaves = 4
kWaveSize = 20
kWaveGap = 0.3
kSampleEvery = 0.05
kPieceSize = 256 * 1024


class AnswersNobodyTakes(ServerTest):
    """Waves of clients each send a long head that needs a ~6 MB redirect and then read nothing. The answers
    wait on the server's side until the write limit ends them; what they hold counts against the cap on
    either engine, whether it waits as an unsent tail (epoll) or in a send still in flight (io_uring)."""

    @unittest.skipIf(os.environ.get("TARNWELL_SANITIZED"), "a sanitizer's allocator keeps freed memory on purpose")
    def test_resident_memory_stays_within_the_cap(self):
        pid = self.server.proc.pid
        probe = self.connect()
        probe.send(request("GET", "/"))
        self.assertOk(probe.readResponse())
        idle = statusField(pid, "VmRSS") << 10
        threads = statusField(pid, "Threads")  # the loops, the serving task and the main thread
        cpus = len(os.sched_getaffinity(pid))

        head = request("GET", "/" + '"' * kQuotes + "//b")
        clients = []  # [socket, bytes sent]
        peak = idle
        began = time.monotonic()
        # Waves start on time; heads go out as the server takes them. Sampling goes on for 2 s after the
        # last head went out (the write limit then ends the first answers), bounded by 15 s in all.
        doneAt = None
        nextSample = began
        try:
            while time.monotonic() < began + 15 and (doneAt is None or time.monotonic() < doneAt + 2):
                now = time.monotonic()
                while len(clients) < kWaves * kWaveSize and now >= began + (len(clients) // kWaveSize) * kWaveGap:
                    sock = socket.create_connection(("127.0.0.1", 8080), timeout=kReadTimeout)
                    sock.setblocking(False)
                    clients.append([sock, 0])
                sending = [c for c in clients if c[1] < len(head)]
                if sending:
                    _, writable, _ = select.select([], [c[0] for c in sending], [], kSampleEvery / 5)
                    for client in sending:
                        if client[0] in writable:
                            try:
                                client[1] += client[0].send(head[client[1]:client[1] + kPieceSize])
                            except BlockingIOError:
                                pass
                            except OSError:  # cut by the server: nothing more to send
                                client[1] = len(head)
                else:
                    if doneAt is None and len(clients) == kWaves * kWaveSize:
                        doneAt = now
                    time.sleep(kSampleEvery / 5)
                if now >= nextSample:
                    peak = max(peak, statusField(pid, "VmRSS") << 10)
                    nextSample = now + kSampleEvery
            highWater = statusField(pid, "VmHWM") << 10
        finally:
            for sock, _ in clients:
                sock.close()
        above = max(peak, highWater) - idle
        report(self, f"{threads - 2} loops on {cpus} CPUs, {len(clients)} clients, idle RSS {idle >> 20} MiB, "
                     f"peak sampled {(peak - idle) / 2**20:.1f} MiB and VmHWM {(highWater - idle) / 2**20:.1f} MiB "
                     f"above idle")
        self.assertLessEqual(above, kHeldCap + kRssSlack,
                             f"resident memory rose {above / 2**20:.1f} MiB above idle under {len(clients)} "
                             f"unread {kAnswerBytes / 1e6:.1f} MB answers; the cap is {kHeldCap >> 20} MiB")

        after = self.connect()
        after.send(request("GET", "/"))
        self.assertOk(after.readResponse())


# ---- Refused submissions and a refused enable, under a burst of connections ----

kBurst = 300
kPipelined = 4


class RefusedRingCalls(unittest.TestCase):
    """A burst of connections, each with pipelined requests, reaches a server whose ring calls the kernel
    refuses in part. The server is stopped (SIGSTOP) while the burst connects and sends, so its loops find
    the whole backlog at once when it goes on: one iteration accepts hundreds and queues their receives
    together, as after any stall. Every connection gets all its answers, keeps alive, and gives its
    descriptor back; the idle server uses no CPU and stops at once."""

    # name, seccomp-deny arguments, needs io_uring (on epoll the refused calls are never made)
    cases = [
        ("nothing refused", [], False),
        # A failed submission is not retried at once: the loop waits a little and submits again.
        ("submissions of 64 entries or more fail with ENOMEM", ["--errno", "ENOMEM", "io_uring_enter:ARG1>=64"], True),
        # The ring cannot be enabled on its thread: the loop serves on some engine all the same.
        ("enabling the ring refused", ["io_uring_register:ARG1=12"], True),
    ]

    def test_every_connection_is_answered(self):
        deny = seccompDeny()
        binary = binaryPath("TARNWELL_BIN", "tarnwell")
        uring = onIoUring()
        for name, rules, needsRing in self.cases:
            with self.subTest(name):
                if needsRing and not uring:
                    self.skipTest("io_uring is refused here: the server never makes the refused call")
                server = Server(deny, [*rules, "--", binary]) if rules else Server(binary)
                socks = []
                try:
                    server.start()
                    self.burst(name, server, socks)
                finally:
                    for sock in socks:
                        sock.close()
                    server.kill()  # the next case needs the port

    def burst(self, name, server, socks):
        pid = server.proc.pid
        baseline = descriptorCount(pid)
        os.kill(pid, signal.SIGSTOP)
        try:
            for _ in range(kBurst):
                sock = socket.create_connection(("127.0.0.1", 8080), timeout=kReadTimeout)
                sock.sendall(request("GET", "/") * kPipelined)
                socks.append(sock)
        finally:
            os.kill(pid, signal.SIGCONT)
        answered, closed, stalled = self.readAnswers(socks, kPipelined)
        during = descriptorCount(pid)
        rings = ringDescriptors(pid)

        # Keep-alive: one more request on every connection that was answered.
        kept = [s for s in socks if s in answered]
        for sock in kept:
            try:
                sock.sendall(request("GET", "/"))
            except OSError:  # closed after its answers: it shows as not answered again
                pass
        keptAnswered, _, _ = self.readAnswers(kept, 1)
        for sock in socks:
            sock.close()
        after = descriptorsAfter(pid, baseline)
        share = idleCpuShare(server, 1.5)
        fresh = plainGet()
        status, took = stopTimed(server)
        report(self, f"{name}: {len(answered)}/{kBurst} answered in full, {len(closed)} closed short, "
                     f"{len(stalled)} stalled, {len(keptAnswered)} answered again; descriptors {baseline} before, "
                     f"{during} during, {after} after; {rings} rings; idle CPU share "
                     f"{'exited' if share is None else f'{share:.2f}'}; a new GET got {fresh}; "
                     f"SIGTERM: status {status} after {took:.2f} s")
        self.assertEqual((len(answered), len(closed), len(stalled)), (kBurst, 0, 0),
                         "connections answered in full, closed short, stalled")
        self.assertEqual(len(keptAnswered), kBurst, "connections that answered a request after the burst")
        self.assertLessEqual(after, baseline + kDescriptorSlack,
                             f"server holds {after} descriptors after every client closed, {baseline} before them")
        self.assertIsNotNone(share, f"server exited: {server.stderrText()!r}")
        self.assertLess(share, kIdleCpuShare, f"idle server used {share:.0%} of a CPU")
        self.assertEqual(fresh, 200)
        assertStoppedPromptly(self, server, status, took)

    @staticmethod
    def readAnswers(socks, count, timeout=2 * kReadTimeout):
        """Reads until each socket has `count` whole 200 answers, or closed, or the time is up. Returns the
        sockets answered in full, closed short, and still waiting."""
        wanted = b"HTTP/1.1 200 OK\r\n"
        received = {s.fileno(): b"" for s in socks}
        bySocket = {s.fileno(): s for s in socks}
        closed = set()
        poller = select.poll()
        for sock in socks:
            poller.register(sock, select.POLLIN)
        deadline = time.monotonic() + timeout

        def finished(fd):
            return fd in closed or received[fd].count(wanted) >= count

        waiting = {fd for fd in received if not finished(fd)}
        while waiting and time.monotonic() < deadline:
            for fd, _ in poller.poll(100):
                try:
                    chunk = bySocket[fd].recv(65536)
                except ConnectionResetError:
                    chunk = b""
                if chunk:
                    received[fd] += chunk
                else:
                    closed.add(fd)
                    poller.unregister(fd)
                if finished(fd):
                    waiting.discard(fd)
        full = [bySocket[fd] for fd in received if received[fd].count(wanted) >= count]
        short = [bySocket[fd] for fd in closed if received[fd].count(wanted) < count]
        return full, short, [bySocket[fd] for fd in waiting]


# ---- A fallback that fails ----


class FailedFallback(unittest.TestCase):
    """epoll refused, alone or together with the enabling of a ring (the fallback then has nothing to fall
    back to). On the epoll run the launcher refuses io_uring as well. Whatever is left, the server either
    serves or ends through its fatal path (the error's text on standard error, a non-zero status); it never
    spins and never hangs."""

    cases = [
        ("epoll refused", ["epoll_create1"]),
        ("enabling the ring and epoll refused", ["io_uring_register:ARG1=12", "epoll_create1"]),
    ]

    def test_serves_or_exits_and_never_spins(self):
        deny = seccompDeny()
        binary = binaryPath("TARNWELL_BIN", "tarnwell")
        for name, rules in self.cases:
            with self.subTest(name):
                server = Server(deny, [*rules, "--", binary])
                try:
                    server.start(waitReady=False)
                    self.serveOrExit(name, server)
                finally:
                    server.kill()  # the next case needs the port

    def serveOrExit(self, name, server):
        deadline = time.monotonic() + kStartTimeout
        while server.running() and "Starting Server" not in server.messages() and time.monotonic() < deadline:
            time.sleep(0.02)
        time.sleep(0.2)  # a loop that fails at its start has done so by now
        share = idleCpuShare(server, 2.0)
        if share is None:
            status = server.waitExit(kStopTimeout)
            report(self, f"{name}: exited with {status}: {server.messages()}")
            self.assertNotEqual(status, 0, "the server ended without serving, yet exited 0")
            messages = server.messages()
            self.assertEqual(messages[0], "Starting Server")
            self.assertEqual(len(messages), 2, messages)
            self.assertIn("Operation not permitted", messages[1], "the fatal line does not give the error")
            return
        rings = ringDescriptors(server.proc.pid)
        fresh = plainGet()
        status, took = stopTimed(server)
        report(self, f"{name}: running, idle CPU share {share:.2f}, {rings} rings; "
                     f"a GET got {fresh}; SIGTERM: status {status} after {took:.2f} s")
        self.assertLess(share, kIdleCpuShare, f"the server spins: {share:.0%} of a CPU while idle")
        self.assertEqual(fresh, 200)
        assertStoppedPromptly(self, server, status, took)


if __name__ == "__main__":
    unittest.main()
