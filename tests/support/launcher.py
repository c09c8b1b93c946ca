#!/usr/bin/env python3
"""The one way the tests, the benchmarks, the hostile runs and the smokes start a server: in a private
network namespace, through an optional prefix command (a seccomp filter, taskset, valgrind, chroot, strace),
with its log lines captured as they arrive and timed, ready once it listens, stopped by its PID. Standard
library only.

As a library (`sys.path` gets this folder; see tests/blackbox/harness.py, bench/, scripts/wire-smoke.py):

    server = launcher.Server(["build-test/tarnwell"], prefix=launcher.prefixFromEnv())
    server.start()                 # waits for "Starting Server" and a connection to port 8080
    ...
    status = server.stop()         # SIGTERM by PID, a bounded wait

`prefixFromEnv()` reads TARNWELL_LAUNCHER, the test-side convention CTest uses to run the black-box suite on
the epoll engine (a filter that refuses io_uring_setup). `enterPrivateNetns()` re-runs the calling program in
a private network namespace with loopback up when it is not in one yet, or ends it with one line saying what
it needs; `findProgram()` finds a built binary for a test run by hand (the newest, unless the environment
names one) and `describeProgram()` says which.

As a command, one start, one GET and one SIGTERM, with a line saying how it went (the deployment checks):

    launcher.py serve [--log FILE] [--busy-check] [--root DIR] [--strace COUNTS] [--prefix CMD] -- PROGRAM...

--busy-check also starts a second copy while the first holds the port, which must exit with status 1;
--root DIR runs the program chrooted into DIR, a fresh tmpfs in a private mount namespace that holds only
the program; --strace COUNTS runs it under `strace -f -c` and leaves the per-call counts in COUNTS."""

import argparse
import http.client
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import procfs  # beside this file

kPort = 8080
kHost = "127.0.0.1"
# How long a server may take to log its first line and accept a connection, and to exit after SIGTERM (the
# stop drains for up to 3 s). Bounds on waits only: nothing here asserts how fast a server is.
kStartTimeout = 10.0
kStopTimeout = 10.0

REPO = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
LOG_LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$")
_NETNS_MARK = "TARNWELL_IN_NETNS"  # set by scripts/in-netns.sh and by enterPrivateNetns
_MOUNTNS_MARK = "TARNWELL_IN_MOUNTNS"


def prefixFromEnv():
    """The prefix command from TARNWELL_LAUNCHER; it must exec the server, so the PID stays the server's."""
    return shlex.split(os.environ.get("TARNWELL_LAUNCHER", ""))


kBuildFolders = ("build-test", "build", "build-asan", "build-tsan", "build-release", "build-static")


def findProgram(envName, name):
    """The program the environment names (CTest sets it), else the most recently built one among the
    checkout's usual build folders, so that a test run by hand after rebuilding one folder runs that build;
    None when there is none. `describeProgram()` says which one it is and why."""
    if os.environ.get(envName):
        return os.environ[envName]
    built = []
    for folder in kBuildFolders:
        path = os.path.join(REPO, folder, name)
        if os.access(path, os.X_OK):
            built.append((os.stat(path).st_mtime, path))
    return max(built)[1] if built else None


def describeProgram(envName, name, path):
    """One line naming the binary `path` (None: none found) a test runs as `name`, and how it was picked."""
    if os.environ.get(envName):
        how = f"named by {envName}"
    else:
        others = [f for f in kBuildFolders
                  if os.access(os.path.join(REPO, f, name), os.X_OK) and os.path.join(REPO, f, name) != path]
        how = "the newest build" + (f" (also built: {', '.join(others)}/)" if others else "")
        how += f"; {envName}=PATH names another"
    if not path:
        return f"no binary found ({how})"
    when = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(os.stat(path).st_mtime))
    return f"{path}, built {when}: {how}"


def _loopbackUp():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, stdout=subprocess.DEVNULL)


def enterPrivateNetns(mountToo=False):
    """Makes sure the calling program runs in a network namespace of its own with loopback up (port 8080 is
    then its own), and with mountToo in a mount namespace of its own as well. Re-executes the program under
    `unshare` when needed; ends it with one line saying what is missing when that cannot be done."""
    needNet = os.environ.get(_NETNS_MARK) != "1"
    needMount = mountToo and os.environ.get(_MOUNTNS_MARK) != "1"
    if not needNet and not needMount:
        try:
            _loopbackUp()
        except (OSError, subprocess.CalledProcessError) as e:
            sys.exit(f"cannot bring loopback up in the private network namespace: {e}")
        return
    missing = [tool for tool in ("unshare", "ip") if shutil.which(tool) is None]
    if missing:
        sys.exit(f"needs a private network namespace for port 8080: install {' and '.join(missing)} "
                 "(util-linux, iproute2) and run as root")
    flags = "-" + ("m" if needMount else "") + ("n" if needNet else "")
    if subprocess.run(["unshare", flags, "true"], stderr=subprocess.DEVNULL).returncode != 0:
        sys.exit(f"needs a private network namespace for port 8080: `unshare {flags}` is refused here "
                 "(run as root)")
    env = dict(os.environ, **{_NETNS_MARK: "1"}, **({_MOUNTNS_MARK: "1"} if mountToo else {}))
    sys.stdout.flush()
    # The interpreter's own command line, so `python3 -m unittest test_x` comes back as itself.
    again = getattr(sys, "orig_argv", None) or [sys.executable, os.path.abspath(sys.argv[0]), *sys.argv[1:]]
    os.execvpe("unshare", ["unshare", flags, "--", sys.executable, *again[1:]], env)


def probeOnce(kind):
    """Whether port 8080 takes a connection ("connect"); with "drain" the connection is also ended from our
    side and waited on until the server has dropped it too, so it is no longer tracked when the caller
    begins. None: no probe, always true."""
    if kind is None:
        return True
    try:
        sock = socket.create_connection((kHost, kPort), timeout=0.5)
    except OSError:
        return False
    try:
        if kind == "drain":
            # Ends the connection from our side and waits until the server has dropped it too, so the
            # probe is no longer tracked when the caller begins.
            sock.shutdown(socket.SHUT_WR)
            sock.settimeout(4.0)
            while sock.recv(4096):
                pass
    except OSError:
        pass
    finally:
        sock.close()
    return True


class Server:
    """One server process started through `prefix`. Its standard error (and standard output with
    mergeStdout) is read line by line into `lines` as (monotonic arrival time, text), and copied to `logPath`
    when given. Ready means: `readyLine` was logged (None: no log line is awaited) and, with `probe`, port
    8080 took a connection ("connect"), or a connection the server also saw end ("drain").

    serverIsChild: the prefix does not exec the server but runs it as its child (strace); `pid` is then the
    child's, and a stop signals the child and waits for the prefix to end."""

    def __init__(self, argv, prefix=(), readyLine="Starting Server", probe="connect", logPath=None,
                 mergeStdout=False, serverIsChild=False, startTimeout=kStartTimeout, env=None, cwd=None,
                 ownProcessGroup=False, readLog=True):
        self.readLog = readLog
        self.argv = list(argv)
        self.prefix = list(prefix)
        self.readyLine = readyLine
        self.probe = probe
        self.logPath = logPath
        self.mergeStdout = mergeStdout
        self.serverIsChild = serverIsChild
        self.startTimeout = startTimeout
        self.env = env
        self.cwd = cwd
        self.ownProcessGroup = ownProcessGroup
        self.proc = None
        self.pid = None
        self.lines = []  # (arrival time, raw line)
        self.startTime = None
        self.readyTime = None
        self.exitTime = None
        self._exited = threading.Event()
        self._stdout = None
        self._log = None

    # Start and readiness.

    def start(self, waitReady=True):
        self._stdout = None if self.mergeStdout else tempfile.TemporaryFile()
        self._log = open(self.logPath, "w") if self.logPath else None
        extra = {}
        if self.ownProcessGroup:
            # Keeps a Ctrl-C of the caller away from the server; no new session, so it stays in the caller's
            # scheduler autogroup.
            extra = {"process_group": 0} if sys.version_info >= (3, 11) else {"start_new_session": True}
        self.startTime = time.monotonic()
        self.proc = subprocess.Popen([*self.prefix, *self.argv], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE if self.mergeStdout else self._stdout,
                                     stderr=subprocess.STDOUT if self.mergeStdout else subprocess.PIPE,
                                     env=self.env, cwd=self.cwd, **extra)
        self._stream = self.proc.stdout if self.mergeStdout else self.proc.stderr
        self.pid = None if self.serverIsChild else self.proc.pid
        threading.Thread(target=self._collect if self.readLog else self._reap, daemon=True).start()
        if waitReady:
            self.waitReady()
        return self

    def _collect(self):
        for raw in iter(self._stream.readline, b""):
            text = raw.decode("utf-8", "replace")
            self.lines.append((time.monotonic(), text))
            if self._log:
                self._log.write(text)
                self._log.flush()
        self.proc.wait()
        self.exitTime = time.monotonic()
        self._exited.set()

    def _reap(self):
        """Without readLog the caller reads proc.stderr itself; this only notes the exit."""
        self.proc.wait()
        self.exitTime = time.monotonic()
        self._exited.set()

    def _findServerPid(self):
        """With serverIsChild, the prefix's child that has exec'd another program: strace forks short-lived
        copies of itself at start to probe the kernel's ptrace, and the server's own child is a copy of
        strace until its exec, so neither of those may be taken for the server."""
        if self.pid is None and self.serverIsChild:
            prefixExe = procfs.exe(self.proc.pid)
            for child in procfs.children(self.proc.pid):
                exe = procfs.exe(child)
                if prefixExe is not None and exe is not None and exe != prefixExe:
                    self.pid = child
                    break
        return self.pid

    def waitReady(self, timeout=None):
        """Returns once the server is ready (see the class); raises AssertionError with its log otherwise."""
        deadline = time.monotonic() + (timeout or self.startTimeout)
        while time.monotonic() < deadline:
            if self._exited.is_set():
                raise AssertionError(f"server exited with {self.proc.returncode} before it was ready; "
                                     f"log: {self.stderrText()!r}")
            if (self._findServerPid() is not None
                    and (self.readyLine is None or self.readyLine in self.messages())
                    and self._probeOnce()):
                self.readyTime = time.monotonic()
                return
            time.sleep(0.01)
        raise AssertionError(f"server not ready within {timeout or self.startTimeout} s; "
                             f"log: {self.stderrText()!r}")

    def _probeOnce(self):
        return probeOnce(self.probe)

    def connectWhenListening(self, timeout=None, pause=0.0002, readTimeout=5.0):
        """Connects to port 8080 as soon as it listens and returns the socket (the benchmark's own probe
        and start-up figure); `listenTime` is when the connection succeeded."""
        deadline = time.monotonic() + (timeout or self.startTimeout)
        while True:
            if self.proc.poll() is not None:
                raise AssertionError(f"server exited at start (status {self.proc.returncode}): "
                                     f"{self.stderrText()[-400:].strip()}")
            sock = socket.socket()
            try:
                sock.connect((kHost, kPort))
                self.listenTime = time.monotonic()
                sock.settimeout(readTimeout)
                self._findServerPid()
                return sock
            except OSError:
                sock.close()
            if time.monotonic() > deadline:
                raise AssertionError("server did not listen on 8080")
            time.sleep(pause)

    # State and log.

    def running(self):
        return self.proc is not None and not self._exited.is_set()

    def messages(self):
        """The logged messages without their timestamps. A line that is not a whole, timestamped log line is
        kept as it is, marked, so that comparisons show it."""
        result = []
        for _, raw in list(self.lines):
            match = LOG_LINE.match(raw[:-1]) if raw.endswith("\n") else None
            result.append(match.group(1) if match else f"MALFORMED LOG LINE: {raw!r}")
        return result

    def messageTime(self, message):
        for arrival, raw in list(self.lines):
            match = LOG_LINE.match(raw.rstrip("\n"))
            if match and match.group(1) == message:
                return arrival
        return None

    def stderrText(self):
        return "".join(raw for _, raw in list(self.lines))

    def stdoutBytes(self):
        if self._stdout is None:
            return b""
        self._stdout.seek(0)
        return self._stdout.read()

    # Signals and the stop, always by PID.

    def sendSignal(self, sig, settle=0.0):
        """Sends `sig` to the server and returns the moment it was sent. `settle` seconds after readiness
        are let pass first: a signal that beats the server's subscription ends it by the signal."""
        if self.readyTime is not None and settle:
            wait = self.readyTime + settle - time.monotonic()
            if wait > 0:
                time.sleep(wait)
        pid = self._findServerPid()
        if pid is None or pid == self.proc.pid:
            self.proc.send_signal(sig)
        elif self.running():
            os.kill(pid, sig)
        return time.monotonic()

    def waitExit(self, timeout=kStopTimeout):
        if not self._exited.wait(timeout):
            raise AssertionError(f"server still running {timeout} s later; log: {self.stderrText()!r}")
        return self.proc.returncode

    def stop(self, sig=signal.SIGTERM, timeout=kStopTimeout, settle=0.0):
        """Signals the server and waits for it; returns its exit status."""
        self.sendSignal(sig, settle)
        return self.waitExit(timeout)

    def kill(self):
        """Last resort, by PID: SIGKILL to the server (and its prefix) if still there; closes the files."""
        if self.proc is None:
            return
        if self.proc.poll() is None:
            if self.pid is not None and self.pid != self.proc.pid:
                try:
                    os.kill(self.pid, signal.SIGKILL)
                except OSError:
                    pass
            self.proc.kill()
            try:
                self.proc.wait(timeout=5.0)
            except subprocess.TimeoutExpired:
                pass
        # The collector holds the stream's lock while it reads: closing it under a read that has not ended
        # (a process outside the prefix still holds the pipe) would block this call for good.
        if self._exited.wait(5.0) and not self._stream.closed:
            self._stream.close()
        if self._stdout:
            self._stdout.close()
        if self._log:
            self._log.close()


# ---------------------------------------------------------------------------------------------------------
# The command: one start, one GET, one SIGTERM.

def askOnce(timeout=3.0):
    """One GET / on loopback: "STATUS BODYBYTES", or why there was none."""
    try:
        conn = http.client.HTTPConnection(kHost, kPort, timeout=timeout)
        conn.request("GET", "/", headers={"Host": "a"})
        response = conn.getresponse()
        body = response.read()
        conn.close()
        return f"{response.status} {len(body)}"
    except (OSError, http.client.HTTPException) as e:
        return f"no answer ({type(e).__name__}: {e})"


def _privateRoot(root, program):
    """Mounts a fresh tmpfs on `root` (in this process's own mount namespace) holding only `program`."""
    os.makedirs(root, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m,mode=0755", "tarnwell-root", root], check=True)
    shutil.copy2(program, os.path.join(root, "tarnwell"))
    contents = os.listdir(root)
    if contents != ["tarnwell"]:
        raise RuntimeError(f"root holds more than the binary: {contents}")


def serve(args):
    enterPrivateNetns(mountToo=args.root is not None)
    prefix = shlex.split(args.prefix) if args.prefix else []
    argv = list(args.program)
    serverIsChild = False
    notes = []
    if args.root:
        try:
            _privateRoot(args.root, argv[0])
        except (OSError, subprocess.CalledProcessError, RuntimeError) as e:
            print(f"cannot make the private root: {e}")
            return 1
        prefix, argv = [*prefix, "chroot", args.root], ["/tarnwell"]
        notes.append("root held only /tarnwell")
    if args.strace:
        prefix = [*prefix, "strace", "-f", "-c", "-U", "name", "-o", args.strace]
        serverIsChild = True
    server = Server(argv, prefix=prefix, probe=None, logPath=args.log, serverIsChild=serverIsChild)
    try:
        try:
            server.start()
        except AssertionError as e:
            print(f"no 'Starting Server' line: {e}")
            return 1
        answer = askOnce()
        for _ in range(100):  # "Starting Server" comes just before the socket listens
            if not answer.startswith("no answer (ConnectionRefusedError"):
                break
            time.sleep(0.1)
            answer = askOnce()
        busy = None
        if args.busy_check:
            second = Server(argv, prefix=prefix, readyLine=None, probe=None)
            second.start(waitReady=False)
            try:
                busy = second.waitExit(5.0)
            except AssertionError:
                busy = "still running after 5 s"
            finally:
                second.kill()
        sent = server.sendSignal(signal.SIGTERM, settle=0.2)
        try:
            status = server.waitExit()
        except AssertionError:
            status = "timeout"
        stopMillis = round((time.monotonic() - sent) * 1000)
    finally:
        server.kill()
    problems = []
    if answer != "200 0":
        problems.append(f"answered '{answer}', want '200 0'")
    if status != 0:
        problems.append(f"exit status after SIGTERM: {status}")
    if "Shutting down" not in server.messages():
        problems.append("no 'Shutting down' line")
    if args.busy_check and busy != 1:
        problems.append(f"second instance on a held port: status {busy}, want 1")
    if problems:
        print("; ".join(problems))
        return 1
    notes += [f"answer {answer}", f"SIGTERM -> exit {status} after {stopMillis} ms"]
    if args.busy_check:
        notes.append(f"busy port -> exit {busy}")
    print("; ".join(notes))
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    one = sub.add_parser("serve", help="start, GET /, SIGTERM, in a private network namespace")
    one.add_argument("--log", help="copy the server's log lines to this file")
    one.add_argument("--busy-check", action="store_true", help="a second copy on the held port must exit 1")
    one.add_argument("--root", help="run chrooted into a fresh tmpfs here holding only the program")
    one.add_argument("--strace", metavar="COUNTS", help="run under strace -f -c, counts to this file")
    one.add_argument("--prefix", help="a command the program is started through (it execs the program)")
    one.add_argument("program", nargs="+")
    args = parser.parse_args()
    return serve(args)


if __name__ == "__main__":
    sys.exit(main())
