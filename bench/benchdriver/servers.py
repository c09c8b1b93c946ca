"""The targets measured and one server's life: start through the shared launcher, probe, stop."""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from .common import BUILD, HERE, PORT, BenchError, launcher, procfs

# The peers and calibration servers a run may name in --targets, beside the --bin names.
PEERS = ("nginx", "haproxy", "limit", "uring_limit", "calibrate")


def wait_port_free(timeout=10.0):
    deadline = time.monotonic() + timeout
    while procfs.socketsOnPort("0A", PORT):
        if time.monotonic() > deadline:
            raise BenchError("port 8080 still has a listener")
        time.sleep(0.01)


def engines(pids):
    """{"rings": io_uring instances, "epolls": epoll instances} the server's processes hold: which
    engine served, and how many loops it made."""
    fds = procfs.fdTargets(pids)
    return {"rings": fds.get("anon_inode:[io_uring]", 0), "epolls": fds.get("anon_inode:[eventpoll]", 0)}


class Target:
    """A server to measure. kind: one of PEERS or project; a project binary may run behind a prefix
    command (e.g. a seccomp filter), which gets the binary's argv and execs it."""

    def __init__(self, name, kind, path=None, prefix=()):
        self.name, self.kind, self.path, self.prefix = name, kind, path, list(prefix)

    def argv(self, scratch, closing, under_valgrind, workers=1):
        """(prefix, argv): valgrind, when used, goes between the two, so it watches the server itself."""
        if self.kind == "nginx":
            conf = os.path.join(scratch, "nginx.conf")
            with open(os.path.join(HERE, "nginx.conf")) as f:
                text = f.read()
            text = text.replace("@DIR@", scratch).replace("@MASTER@", "off" if under_valgrind else "on")
            text = text.replace("@WORKERS@", str(workers))
            if in_user_namespace():
                text = "user root;  # the only user of this namespace\n" + text
            with open(conf, "w") as f:
                f.write(text)
            return [], ["nginx", "-c", conf, "-p", scratch + "/", "-e", os.path.join(scratch, "error.log")]
        if self.kind == "haproxy":
            conf = os.path.join(scratch, "haproxy.cfg")
            with open(os.path.join(HERE, "haproxy.cfg")) as f:
                text = f.read().replace("@THREADS@", str(workers))
            with open(conf, "w") as f:
                f.write(text)
            return [], ["haproxy", "-db", "-f", conf]
        if self.kind == "calibrate":
            return [], [os.path.join(BUILD, "calibrate")] + (["-c"] if closing else [])
        if self.kind == "limit":
            return [], [os.path.join(BUILD, "limit")]  # answers HTTP/1.0 and Connection: close with a close
        if self.kind == "uring_limit":
            # Under callgrind: bounded waits, or valgrind would never deliver the SIGTERM.
            return [], [os.path.join(BUILD, "uring_limit")] + (["-T"] if under_valgrind else [])
        return self.prefix, [self.path]


def in_user_namespace():
    try:
        with open("/proc/self/uid_map") as f:
            return f.read().split() != ["0", "0", "4294967295"]
    except OSError:
        return False


class Server:
    """One server process tree, started fresh for one run and probed before it is used."""

    def __init__(self, target, opts, closing=False, callgrind_out=None, cpus=None):
        self.target, self.opts, self.closing, self.callgrind_out = target, opts, closing, callgrind_out
        self.cpus = cpus or opts.server_cpus
        self.scratch = tempfile.mkdtemp(prefix=f"bench-{target.name}-")
        self.proc = None
        self.known = {}  # pid -> starttime, so a recycled pid is never signalled
        self.listen_ms = self.answer_ms = None
        self.engines = {}

    def start(self):
        if procfs.socketsOnPort("0A", PORT):
            raise BenchError("something else listens on port 8080")
        prefix, argv = self.target.argv(self.scratch, self.closing, self.callgrind_out is not None,
                                        workers=len(procfs.parseCpus(self.cpus)))
        if self.callgrind_out:
            argv = ["valgrind", "--tool=callgrind", "--quiet",
                    f"--callgrind-out-file={self.callgrind_out}"] + argv
        argv = ["taskset", "-c", self.cpus] + prefix + argv
        # Started by the shared launcher in its own process group, which keeps a Ctrl-C of the driver
        # away from it (no new session, so it stays in the driver's scheduler autogroup and under
        # --nice); no log line is awaited, since not every target logs one.
        self.launched = launcher.Server(argv, readyLine=None, probe=None, mergeStdout=True,
                                        logPath=os.path.join(self.scratch, "server.log"), ownProcessGroup=True)
        t0 = time.perf_counter()
        self.proc = self.launched.start(waitReady=False).proc
        timeout = 60.0 if self.callgrind_out else 10.0
        sock = self._connect_when_listening(t0, timeout)
        try:
            probe(sock, self.closing, t0, self)
        finally:
            sock.close()
        self.remember()
        self.engines = engines(self.pids())

    def _connect_when_listening(self, t0, timeout):
        try:
            sock = self.launched.connectWhenListening(timeout, pause=0.002 if self.callgrind_out else 0.0002,
                                                      readTimeout=5.0 if not self.callgrind_out else 30.0)
        except AssertionError as e:
            raise BenchError(str(e)) from None
        self.listen_ms = (time.perf_counter() - t0) * 1e3
        return sock

    def remember(self):
        for pid in self.pids():
            st = procfs.stat(pid)
            if st:
                self.known.setdefault(pid, st[2])

    def pids(self):
        return procfs.tree(self.proc.pid) if self.proc and self.proc.poll() is None else []

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def log_tail(self):
        try:
            with open(os.path.join(self.scratch, "server.log")) as f:
                return f.read()[-400:].strip()
        except OSError:
            return ""

    def stop(self, grace=None):
        """SIGTERM, a bounded wait (grace seconds), then SIGKILL to each remaining process we started, by pid."""
        if self.proc is None:
            return
        self.remember()
        grace = grace or (60.0 if self.callgrind_out else 8.0)
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(grace)
        except subprocess.TimeoutExpired:
            pass
        deadline = time.monotonic() + 2.0
        for pid, started in self.known.items():
            while (st := procfs.stat(pid)) and st[2] == started:
                if time.monotonic() > deadline:
                    os.kill(pid, signal.SIGKILL)
                time.sleep(0.01)
                self.proc.poll()  # reaps the main process once it is gone
        self.proc.wait()
        self.launched.kill()  # closes its files; the process is gone by now
        wait_port_free()
        if not self.opts.keep_tmp:
            shutil.rmtree(self.scratch, ignore_errors=True)


def read_answer(sock, buf):
    """Reads one answer head; returns (status, headers, bytes after the head)."""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(4096)
        if not chunk:
            raise BenchError("probe: connection closed before the answer")
        buf += chunk
    head, rest = buf.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    m = re.match(r"HTTP/1\.[01] (\d{3})", lines[0])
    if not m:
        raise BenchError(f"probe: bad status line {lines[0]!r}")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return int(m.group(1)), headers, rest


def expect_end_of_stream(sock, rest):
    while True:
        chunk = sock.recv(4096)
        if not chunk:
            break
        rest += chunk
    if rest:
        raise BenchError(f"probe: unexpected bytes after the answer: {rest[:60]!r}")


def probe(sock, closing, t0, server):
    """Checks the answers before a run: 200, Content-Length 0, empty body, and keep-alive (two
    requests on the first connection) or, for a closing server, HTTP/1.0 and Connection: close."""
    if not closing:
        for i in range(2):
            sock.sendall(b"GET /probe HTTP/1.1\r\nHost: bench\r\n\r\n")
            status, headers, rest = read_answer(sock, b"")
            if i == 0:
                server.answer_ms = (time.perf_counter() - t0) * 1e3
            if status != 200 or headers.get("content-length") != "0" or rest:
                raise BenchError(f"probe: keep-alive answer {status} {headers} {rest[:40]!r}")
            if "close" in headers.get("connection", "").lower():
                raise BenchError("probe: server closes a keep-alive connection")
        sock.settimeout(0.05)
        try:
            if sock.recv(1) == b"":
                raise BenchError("probe: server closed the keep-alive connection")
            raise BenchError("probe: bytes after the second answer")
        except socket.timeout:
            return
    sock.sendall(b"GET / HTTP/1.0\r\n\r\n")
    status, headers, rest = read_answer(sock, b"")
    server.answer_ms = (time.perf_counter() - t0) * 1e3
    if status != 200 or headers.get("content-length", "0") != "0":
        raise BenchError(f"probe: HTTP/1.0 answer {status} {headers}")
    expect_end_of_stream(sock, rest)
    with socket.create_connection(("127.0.0.1", PORT), timeout=5) as s2:
        s2.sendall(b"GET / HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n")
        status, headers, rest = read_answer(s2, b"")
        if status != 200 or "close" not in headers.get("connection", "").lower():
            raise BenchError(f"probe: Connection: close answer {status} {headers}")
        expect_end_of_stream(s2, rest)
