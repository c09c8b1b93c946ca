"""Shared pieces of the black-box tests: start and stop the built server, talk raw HTTP/1.x to it over
loopback with every wait bounded, and check what it wrote to standard error. The tests themselves live in
the test_*.py files beside this one; each file runs in its own network namespace, so port 8080 is ours."""

import calendar
import html
import os
import re
import select
import signal
import socket
import sys
import threading
import time
import unittest

kPort = 8080
kHost = "127.0.0.1"

# How long the server may take to log its first line and accept a connection.
kStartTimeout = 5.0
# Upper bound for any single wait on an answer; generous so a loaded machine does not fail a test.
kReadTimeout = 5.0
# For closes and answers the server makes at once: well inside its 3 s limits, so a server that waits for a
# limit instead shows up, while a slow machine still passes.
kPromptly = 2.0
# The server's read, write and idle limits are 3 s; measured durations must fall in this window.
kLimitLow = 2.5
kLimitHigh = 4.5
# How long a stop may take: the shutdown deadline is 3 s, plus room for a loaded machine.
kStopTimeout = 8.0
# Signals sent sooner than this after start-up could beat the server's signal subscription, which ends the
# process by the signal; that is correct behaviour, but not what the tests want to look at.
kSignalSettle = 0.2

# Request line and header may take up to 1 MiB plus 4 KiB of slack.
kHeaderLimit = 1_048_576 + 4_096
# Unread body bytes the server discards to keep a connection open; more than this and it closes instead.
kBodyLimit = 262_144

LOG_LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$")
IMF_FIXDATE = re.compile(
    r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} "
    r"\d{2}:\d{2}:\d{2} GMT$")
REDIRECT_BODY = re.compile(r'^<a href="([^"<>]*)">Moved Permanently</a>\.\n\n$')

_REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(_REPO, "tests", "support"))
import launcher as launcherModule  # noqa: E402  (the shared way to start a server)

# Run by hand (CTest names the binary in TARNWELL_BIN and provides the namespace), a test file enters a
# private network namespace by itself, or ends with one line saying what that needs.
if "TARNWELL_BIN" not in os.environ:
    launcherModule.enterPrivateNetns()


_announced = set()


def binaryPath(envName, programName):
    """The binary named by the environment (CTest sets it), else the most recently built one in the
    checkout's usual build folders (build-test/, build/, ...). The first time a binary is picked, one line on
    standard error names it and says why, so a run by hand shows what it tested."""
    path = launcherModule.findProgram(envName, programName) or os.path.join(_REPO, "build-test", programName)
    if (envName, path) not in _announced:
        _announced.add((envName, path))
        print(f"testing {launcherModule.describeProgram(envName, programName, path if os.access(path, os.X_OK) else None)}",
              file=sys.stderr, flush=True)
    return path


def launcher():
    """The command the server is started through, from TARNWELL_LAUNCHER (CTest sets it to run the suite
    on the epoll engine: a filter that refuses io_uring_setup); it execs the server, so the PID stays the
    server's. Empty by default."""
    return launcherModule.prefixFromEnv()


def seccompDeny():
    """The seccomp-deny tool CTest builds (SECCOMP_DENY_BIN), which runs a program with chosen system calls
    refused; the test is skipped without it."""
    path = os.environ.get("SECCOMP_DENY_BIN")
    if not path or not os.access(path, os.X_OK):
        raise unittest.SkipTest("no seccomp-deny tool (SECCOMP_DENY_BIN)")
    return path


def statusField(pid, key):
    """The number on one "Key: N [kB]" line of /proc/PID/status."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {key} in /proc/{pid}/status")


def request(method="GET", target="/", *headers, version="HTTP/1.1", host="a", body=b""):
    """One request as wire bytes; `host=None` leaves the Host header out."""
    lines = [f"{method} {target} {version}"]
    if host is not None:
        lines.append(f"Host: {host}")
    lines.extend(headers)
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


# A request whose answer cannot be mistaken for any other: if it comes back as this redirect, the server
# parsed it from exactly the byte where it starts.
FOLLOW_UP = request("GET", "/next//one")
FOLLOW_UP_LOCATION = "/next/one"


class ExchangeError(AssertionError):
    """The server's bytes did not form the expected exchange; carries what did arrive."""

    def __init__(self, what, received):
        super().__init__(f"{what}; received {bytes(received)!r}")
        self.received = bytes(received)


class Response:
    def __init__(self, statusLine, headers, body, raw):
        self.statusLine = statusLine
        self.headers = headers  # [(name, value)] in wire order
        self.body = body
        self.raw = raw
        parts = statusLine.split(" ", 2)
        self.status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else -1

    def get(self, name):
        """The value of a header, or None; a header sent twice is an error of its own."""
        values = [v for n, v in self.headers if n.lower() == name.lower()]
        if len(values) > 1:
            raise ExchangeError(f"header {name} sent {len(values)} times", self.raw)
        return values[0] if values else None

    def names(self):
        return sorted(n.lower() for n, _ in self.headers)

    def __repr__(self):
        return f"<Response {self.raw!r}>"


class Conn:
    """One client connection to the server. Reads go through `buf` so pipelined answers can be taken one by one."""

    def __init__(self, host=kHost, port=kPort, family=socket.AF_INET):
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.settimeout(10.0)  # bounds every blocking send; reads wait through select
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.connect((host, port))
        self.buf = bytearray()
        self.eof = False
        self.reset = False
        self._senders = []

    def send(self, data):
        self.sock.sendall(data)

    def sendInBackground(self, data):
        """Sends a large request without blocking the reader; the server may close before taking it all."""
        def run():
            try:
                self.sock.sendall(data)
            except OSError:
                pass
        sender = threading.Thread(target=run, daemon=True)
        sender.start()
        self._senders.append(sender)

    def sendInPieces(self, data, pieceSize, pause):
        for start in range(0, len(data), pieceSize):
            self.sock.sendall(data[start:start + pieceSize])
            time.sleep(pause)

    def _fill(self, deadline):
        """Waits for bytes until `deadline`; False if none came. Sets `eof` on close or reset."""
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return False
        readable, _, _ = select.select([self.sock], [], [], remaining)
        if not readable:
            return False
        try:
            chunk = self.sock.recv(65536)
        except ConnectionResetError:
            self.eof = self.reset = True
            return True
        if chunk:
            self.buf += chunk
        else:
            self.eof = True
        return True

    def readResponse(self, head=False, timeout=kReadTimeout):
        """Takes exactly one answer off the connection: status line, headers, and a body by Content-Length
        (none for HEAD), or up to the close when the answer has no length."""
        deadline = time.monotonic() + timeout
        while b"\r\n\r\n" not in self.buf:
            if self.eof:
                why = "connection reset" if self.reset else "connection closed"
                raise ExchangeError(f"{why} before a full answer head", self.buf)
            if not self._fill(deadline):
                raise ExchangeError(f"no full answer head within {timeout} s", self.buf)
        end = self.buf.index(b"\r\n\r\n") + 4
        lines = self.buf[:end - 4].decode("latin-1").split("\r\n")
        headers = []
        for line in lines[1:]:
            name, colon, value = line.partition(":")
            if not colon:
                raise ExchangeError(f"header line without colon: {line!r}", self.buf)
            headers.append((name, value.strip(" \t")))
        response = Response(lines[0], headers, b"", bytes(self.buf[:end]))
        length = response.get("Content-Length")
        if head or response.status in (204, 304) or 100 <= response.status < 200:
            bodyEnd = end
        elif length is not None:
            bodyEnd = end + int(length)
            while len(self.buf) < bodyEnd:
                if self.eof or not self._fill(deadline):
                    raise ExchangeError(f"body shorter than Content-Length {length}", self.buf)
        else:
            while not self.eof:
                if not self._fill(deadline):
                    raise ExchangeError("answer without length did not end with a close", self.buf)
            bodyEnd = len(self.buf)
        response.body = bytes(self.buf[end:bodyEnd])
        response.raw = bytes(self.buf[:bodyEnd])
        del self.buf[:bodyEnd]
        return response

    def waitClosed(self, timeout=kPromptly):
        """Waits until the server closes (EOF or reset). Returns (closed, bytes that came before the close)."""
        deadline = time.monotonic() + timeout
        while not self.eof:
            if not self._fill(deadline):
                break
        extra = bytes(self.buf)
        self.buf.clear()
        return self.eof, extra

    def readableWithin(self, timeout):
        """True when the server sends something or closes within `timeout`; consumes nothing."""
        if self.buf or self.eof:
            return True
        readable, _, _ = select.select([self.sock], [], [], timeout)
        return bool(readable)

    def trickleUntilReadable(self, byte=b"a", interval=0.3, timeout=8.0):
        """Sends one byte every `interval` until the server answers or closes; returns that moment, or None."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.readableWithin(interval):
                return time.monotonic()
            try:
                self.sock.send(byte)
            except OSError:  # closed under us: the next select reports it
                pass
        return None

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass
        for sender in self._senders:
            sender.join(timeout=2.0)


def refusesConnections(host=kHost, port=kPort):
    """True when nothing listens any more. A connection that still gets through is closed at once, so the
    server sees it end before it could count as a busy connection."""
    try:
        probe = socket.create_connection((host, port), timeout=1.0)
    except ConnectionRefusedError:
        return True
    except OSError:
        return False
    probe.close()
    return False


class Server(launcherModule.Server):
    """The binary under test, started by the shared launcher through TARNWELL_LAUNCHER's prefix, ready once
    it logged "Starting Server" and a probe connection came and went; standard error collected line by line."""

    def __init__(self, path, args=()):
        super().__init__([path, *args], prefix=launcher(), probe="drain", startTimeout=kStartTimeout)
        self.path = path

    def start(self, waitReady=True):
        if not self.path or not os.access(self.path, os.X_OK):
            raise unittest.SkipTest(f"no server binary at {self.path}: build the checkout (scripts/check quick "
                                    "makes build-test/) or name one in TARNWELL_BIN")
        return super().start(waitReady)

    def sendSignal(self, sig, settle=kSignalSettle):
        """Sends `sig` to the server by PID and returns the moment it was sent."""
        return super().sendSignal(sig, settle)

    def stop(self, sig=signal.SIGTERM):
        self.sendSignal(sig)
        return self.waitExit()

    def waitExit(self, timeout=kStopTimeout):
        return super().waitExit(timeout)

    @staticmethod
    def _probe():
        return launcherModule.probeOnce("drain")


class ServerTest(unittest.TestCase):
    """Starts a fresh server for each test. Unless a test stops it itself, tearDown stops it with SIGTERM and
    checks that it exited 0 having logged nothing but its start and its stop: timeouts, bad requests and
    resets are never logged."""

    binaryEnv = "TARNWELL_BIN"
    programName = "tarnwell"
    serverArgs = ()

    def setUp(self):
        self.conns = []
        self.server = Server(binaryPath(self.binaryEnv, self.programName), self.serverArgs)
        self.addCleanup(self.server.kill)
        self.server.start()

    def connect(self, **kwargs):
        conn = Conn(**kwargs)
        self.conns.append(conn)
        return conn

    def tearDown(self):
        for conn in self.conns:
            conn.close()
        if self.server.running():
            status = self.server.stop(signal.SIGTERM)
            self.assertEqual(status, 0, self.server.stderrText())
        self.assertEqual(self.server.messages(), ["Starting Server", "Shutting down"])
        self.assertEqual(self.server.stdoutBytes(), b"")

    # Checks shared by the test files.

    def assertDate(self, value):
        self.assertIsNotNone(value, "no Date header")
        self.assertRegex(value, IMF_FIXDATE)
        stamp = calendar.timegm(time.strptime(value, "%a, %d %b %Y %H:%M:%S GMT"))
        self.assertLess(abs(stamp - time.time()), 60, f"Date {value!r} is not the current time in GMT")

    def assertOk(self, response, connection=None, head=False):
        """The handler's answer: 200, Date, Content-Length 0 (none for HEAD), Connection only if given,
        nothing else, and an empty body."""
        self.assertEqual(response.statusLine, "HTTP/1.1 200 OK", response)
        expected = ["date"] + ([] if head else ["content-length"]) + (["connection"] if connection else [])
        self.assertEqual(response.names(), sorted(expected), response)
        if not head:
            self.assertEqual(response.get("Content-Length"), "0", response)
        if connection:
            self.assertEqual(response.get("Connection"), connection, response)
        self.assertDate(response.get("Date"))
        self.assertEqual(response.body, b"", response)

    def assertRedirect(self, response, method, location):
        self.assertEqual(response.statusLine, "HTTP/1.1 301 Moved Permanently", response)
        self.assertEqual(response.get("Location"), location, response)
        self.assertDate(response.get("Date"))
        if method == "GET":
            self.assertEqual(response.get("Content-Type"), "text/html; charset=utf-8", response)
            match = REDIRECT_BODY.match(response.body.decode("utf-8", "replace"))
            self.assertIsNotNone(match, response)
            self.assertEqual(html.unescape(match.group(1)), location, response)
            self.assertEqual(response.get("Content-Length"), str(len(response.body)), response)
        elif method == "HEAD":
            self.assertIsNone(response.get("Content-Length"), response)
            self.assertEqual(response.body, b"", response)
        else:
            self.assertEqual(response.get("Content-Length"), "0", response)
            self.assertEqual(response.body, b"", response)

    def assertFollowUp(self, response):
        self.assertRedirect(response, "GET", FOLLOW_UP_LOCATION)

    def assertError(self, response, statusLine, body):
        """An error answer of the HTTP layer: plain text, its length, and Connection: close."""
        self.assertEqual(response.statusLine, statusLine, response)
        self.assertEqual(response.get("Content-Type"), "text/plain; charset=utf-8", response)
        self.assertEqual(response.get("Content-Length"), str(len(body)), response)
        self.assertEqual(response.get("Connection"), "close", response)
        self.assertDate(response.get("Date"))
        self.assertEqual(response.body, body, response)

    def assertClosed(self, conn, within=kPromptly):
        """The server closes the connection within `within` seconds and sends nothing more first."""
        closed, extra = conn.waitClosed(within)
        self.assertEqual(extra, b"", "bytes after the answer")
        self.assertTrue(closed, f"connection still open {within} s after the answer")

    def assertOpen(self, conn):
        """The connection still carries requests: a follow-up gets its own answer."""
        conn.send(FOLLOW_UP)
        self.assertFollowUp(conn.readResponse())
