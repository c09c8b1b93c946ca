#!/usr/bin/env python3
"""Benchmark driver behind run.sh (Python 3 standard library only).

Starts each server alone, pinned to the server CPU, drives it from the client CPU with
load/ab/wrk, checks every answer, interleaves the targets round by round and writes a
markdown table and a JSON record to bench/results/. run.sh puts it in a network namespace.
"""

import argparse
import datetime
import hashlib
import resource
import json
import os
import platform
import re
import shlex
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.join(HERE, "build")
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
import launcher  # noqa: E402  (the shared way to start a server)
RESULTS = os.path.join(HERE, "results")
PORT = 8080
CLK_TCK = os.sysconf("SC_CLK_TCK")
CONNS = 64              # keep-alive, pipelined and churn connections
PIPELINE_DEPTH = 16     # requests per write in the pipelined scenario
AB_CONNS = 32           # ab's concurrency in the HTTP/1.0 scenario
MANY_CONNS = 10000      # manyconns and memory
MEMORY_HOLD_S = 4       # memory: how long the 10,000 connections are held
BALANCE_CONNS = (2, 8, 64)  # balance: keep-alive connections of its three runs
SCENARIOS = ["keepalive-1core", "keepalive-1core-uc", "pipelined-1core", "pipelined-1core-uc",
             "churn-1core", "http10", "manyconns", "memory", "startup", "instructions", "balance", "wrk"]
# Earlier names of the scenarios, still accepted by --only/--skip and read from older JSON files.
ALIASES = {"keepalive": "keepalive-1core", "pipelined": "pipelined-1core", "churn": "churn-1core",
           "keepalive-uc": "keepalive-1core-uc", "pipelined-uc": "pipelined-1core-uc"}
# Built by run.sh from the shared harness at run time (by path, never copied into the repo).
SHARED_TOOLS = {"limit": "limit", "uring_limit": "uring_limit", "load_uring": "load_uring"}


class BenchError(Exception):
    """A run that could not be carried out; its record is void with this reason."""


# ---------------------------------------------------------------------------------------------
# /proc readers

def proc_stat(pid):
    """Returns (ppid, utime+stime ticks, starttime) of a process, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    rest = text[text.rindex(")") + 2:].split()  # rest[0] is field 3 (state)
    if rest[0] in ("Z", "X"):
        return None
    return int(rest[1]), int(rest[11]) + int(rest[12]), int(rest[19])


def process_tree(root):
    """Pids of root and all its descendants, root first."""
    children = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            st = proc_stat(name)
            if st:
                children.setdefault(st[0], []).append(int(name))
    tree = [root]
    for pid in tree:
        tree.extend(children.get(pid, []))
    return tree


def cpu_ticks(pids):
    return sum((proc_stat(p) or (0, 0, 0))[1] for p in pids)


def status_field(path, field):
    try:
        with open(path) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return None


def rss_kib(pids, field="VmRSS", file="status"):
    total = 0
    for pid in pids:
        value = status_field(f"/proc/{pid}/{file}", field)
        total += int(value.split()[0]) if value else 0
    return total


def pss_kib(pids):
    return rss_kib(pids, "Pss", "smaps_rollup")


def affinity_of_tree(pids):
    """{"pid/tid": Cpus_allowed_list} for every thread of every process."""
    out = {}
    for pid in pids:
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            out[f"{pid}/{tid}"] = status_field(f"/proc/{pid}/task/{tid}/status", "Cpus_allowed_list")
    return out


def parse_cpus(text):
    """{0, 1} from a CPU list such as "0,1" or "0-1"."""
    out = set()
    for part in (text or "").split(","):
        if part:
            lo, _, hi = part.partition("-")
            out.update(range(int(lo), int(hi or lo) + 1))
    return out


def thread_times(pids):
    """{"pid/tid": (name, utime+stime ticks, on-CPU ns from schedstat)} for every thread."""
    out = {}
    for pid in pids:
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            base = f"/proc/{pid}/task/{tid}"
            try:
                with open(base + "/stat") as f:
                    text = f.read()
                with open(base + "/schedstat") as f:
                    ns = int(f.read().split()[0])
            except (OSError, ValueError, IndexError):
                continue
            rest = text[text.rindex(")") + 2:].split()
            out[f"{pid}/{tid}"] = (text[text.index("(") + 1:text.rindex(")")], int(rest[11]) + int(rest[12]), ns)
    return out


def cpu_line(cpu):
    """Ticks of one CPU from /proc/stat: dict of user, nice, system, idle, iowait, irq, softirq, steal."""
    names = ["user", "nice", "system", "idle", "iowait", "irq", "softirq", "steal"]
    with open("/proc/stat") as f:
        for line in f:
            if line.startswith(f"cpu{cpu} "):
                return dict(zip(names, map(int, line.split()[1:9])))
    return dict.fromkeys(names, 0)


def tcp_counters():
    """The kernel's TCP counters of this network namespace (Tcp: and TcpExt: lines)."""
    out = {}
    for path in ("/proc/net/snmp", "/proc/net/netstat"):
        try:
            with open(path) as f:
                lines = f.read().splitlines()
        except OSError:
            continue
        for head, values in zip(lines[::2], lines[1::2]):
            prefix = head.split(":")[0]
            if prefix in ("Tcp", "TcpExt"):
                for k, v in zip(head.split()[1:], values.split()[1:]):
                    out[k] = int(v)
    return out


def sockets_on_port(state):
    """Count of sockets with local port 8080 in the given /proc/net/tcp state (0A listen, 01 estab)."""
    count = 0
    for path in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(path) as f:
                next(f)
                for line in f:
                    fields = line.split(None, 4)
                    if fields[1].endswith(":1F90") and fields[3] == state:
                        count += 1
        except OSError:
            pass
    return count


def wait_port_free(timeout=10.0):
    deadline = time.monotonic() + timeout
    while sockets_on_port("0A"):
        if time.monotonic() > deadline:
            raise BenchError("port 8080 still has a listener")
        time.sleep(0.01)


# ---------------------------------------------------------------------------------------------
# Targets and the server's life

class Target:
    """A server to measure. kind: nginx, calibrate, limit, uring_limit or project; a project binary
    may run behind a prefix command (e.g. a seccomp filter), which gets the binary's argv and execs it."""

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

    def start(self):
        if sockets_on_port("0A"):
            raise BenchError("something else listens on port 8080")
        prefix, argv = self.target.argv(self.scratch, self.closing, self.callgrind_out is not None,
                                        workers=len(parse_cpus(self.cpus)))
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
            st = proc_stat(pid)
            if st:
                self.known.setdefault(pid, st[2])

    def pids(self):
        return process_tree(self.proc.pid) if self.proc and self.proc.poll() is None else []

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def log_tail(self):
        try:
            with open(os.path.join(self.scratch, "server.log")) as f:
                return f.read()[-400:].strip()
        except OSError:
            return ""

    def stop(self):
        """SIGTERM, a bounded wait, then SIGKILL to each remaining process we started, by pid."""
        if self.proc is None:
            return
        self.remember()
        grace = 60.0 if self.callgrind_out else 8.0
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(grace)
        except subprocess.TimeoutExpired:
            pass
        deadline = time.monotonic() + 2.0
        for pid, started in self.known.items():
            while (st := proc_stat(pid)) and st[2] == started:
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


# ---------------------------------------------------------------------------------------------
# Load generators

def client_affinity(pid):
    """Waits (bounded) until taskset has exec'd the tool, then returns its Cpus_allowed_list."""
    deadline = time.monotonic() + 1.0
    while time.monotonic() < deadline:
        try:
            if not os.readlink(f"/proc/{pid}/exe").endswith("/taskset"):
                break
        except OSError:
            break
        time.sleep(0.0005)
    return status_field(f"/proc/{pid}/status", "Cpus_allowed_list")


class Window:
    """CPU and TCP counters at the start and end of a measured window."""

    def __init__(self, opts):
        self.opts, self.start, self.end = opts, None, None

    def sample(self, server_pids, client_pid):
        return {"t": time.monotonic(), "srv": cpu_ticks(server_pids), "cli": 0,
                "cpu0": cpu_line(self.opts.server_cpus.split(",")[0]), "tcp": tcp_counters()}

    def figures(self, answers):
        a, b = self.start, self.end
        secs = max(b["t"] - a["t"], 1e-9)
        srv_s = (b["srv"] - a["srv"]) / CLK_TCK
        cpu0 = {k: (b["cpu0"][k] - a["cpu0"][k]) / CLK_TCK for k in a["cpu0"]}
        irq_s = cpu0["irq"] + cpu0["softirq"]
        busy = sum(cpu0.values()) - cpu0["idle"] - cpu0["iowait"]
        tcp = {k: b["tcp"].get(k, 0) - a["tcp"].get(k, 0) for k in b["tcp"]}
        out = {"srv_busy": srv_s / secs, "cli_busy": (b["cli"] - a["cli"]) / CLK_TCK / secs,
               "cpu0_busy": busy / secs, "cpu0_softirq": irq_s / secs, "cpu0_steal": cpu0["steal"] / secs,
               "other": max(0.0, (cpu0["user"] + cpu0["nice"] + cpu0["system"] - srv_s) / secs),
               "seconds": secs,
               "passive_opens": tcp.get("PassiveOpens", 0), "listen_drops": tcp.get("ListenDrops", 0),
               "resets_sent": tcp.get("OutRsts", 0), "retrans": tcp.get("RetransSegs", 0)}
        if answers:
            out["cpu_us"] = srv_s * 1e6 / answers
            out["cpu_si_us"] = (srv_s + irq_s) * 1e6 / answers
            out["conn_per_req"] = out["passive_opens"] / answers
        return out


def run_load(opts, server, args, on_measure=None, timeout=90, cpus=None, nice=0):
    """Runs bench/build/load; samples the counters at its `measure start` / `measure end` lines.
    on_measure(True/False, pids) is called right after each sample."""
    argv = ["taskset", "-c", cpus or opts.client_cpus, os.path.join(BUILD, "load")] + args
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            preexec_fn=(lambda: os.nice(nice)) if nice else None)
    pin = client_affinity(proc.pid)
    window, result, pids = Window(opts), None, []
    timer = threading.Timer(timeout, proc.kill)  # bounds a run whose client hangs
    timer.start()
    try:
        for line in proc.stdout:
            if line.startswith("measure start"):
                pids = server.pids()
                window.start = window.sample(pids, proc.pid)
                if on_measure:
                    on_measure(True, pids)
            elif line.startswith("measure end"):
                window.end = window.sample(pids, proc.pid)
                if on_measure:
                    on_measure(False, pids)
            elif line.startswith("result "):
                result = json.loads(line[7:])
        proc.wait()
    finally:
        timer.cancel()
    if result is None:
        raise BenchError(f"load gave no result: {proc.stderr.read()[-300:]}")
    if window.start and window.end:  # load measures its own CPU time: it may be gone by now
        window.start["cli"], window.end["cli"] = 0, round(result["cpu_s"] * CLK_TCK)
    return result, window, pin, pids


def run_tool(opts, server, argv, timeout):
    """Runs ab or wrk pinned to the client CPU; the window is the tool's whole run."""
    window = Window(opts)
    pids = server.pids()
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    window.start = window.sample(pids, None)
    proc = subprocess.Popen(["taskset", "-c", opts.client_cpus] + argv, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    pin = client_affinity(proc.pid)
    try:
        out, _ = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, _ = proc.communicate()
    window.end = window.sample(pids, None)
    # The tool is gone by now, so its CPU time comes from the children's rusage.
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    spent = after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
    window.end["cli"] = window.start["cli"] + round(spent * CLK_TCK)
    return out, proc.returncode, window, pin, pids


def parse_load_uring(out):
    """load_uring's one line of key=value pairs."""
    line = next((l for l in out.splitlines() if l.startswith("rps=")), "")
    r = {}
    for item in line.split():
        k, _, v = item.partition("=")
        try:
            r[k] = float(v) if "." in v else int(v)
        except ValueError:
            pass
    return r


def duration_to_ms(text):
    m = re.match(r"([\d.]+)(us|ms|s|m)$", text)
    if not m:
        return None
    scale = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 6e4}[m.group(2)]
    return float(m.group(1)) * scale


def parse_wrk(out):
    get = lambda pattern: (re.search(pattern, out) or [None, None])[1]
    requests = int(get(r"(\d+) requests in") or 0)
    errs = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    socket_errors = sum(map(int, errs.groups())) if errs else 0
    non2xx = int(get(r"Non-2xx or 3xx responses: (\d+)") or 0)
    p99 = re.search(r"^\s+99%\s+(\S+)", out, re.M)
    p50 = re.search(r"^\s+50%\s+(\S+)", out, re.M)
    return {"answers": requests, "rps": float(get(r"Requests/sec:\s+([\d.]+)") or 0),
            "p99_ms": duration_to_ms(p99.group(1)) if p99 else None,
            "p50_ms": duration_to_ms(p50.group(1)) if p50 else None,
            "errors": socket_errors + non2xx, "socket_errors": socket_errors, "non2xx": non2xx}


def parse_ab(out):
    get = lambda pattern: (re.search(pattern, out) or [None, None])[1]
    complete = int(get(r"Complete requests:\s+(\d+)") or 0)
    failed = int(get(r"Failed requests:\s+(\d+)") or 0)
    non2xx = int(get(r"Non-2xx responses:\s+(\d+)") or 0)
    p99 = get(r"^\s+99%\s+(\d+)")
    p50 = get(r"^\s+50%\s+(\d+)")
    return {"answers": complete, "rps": float(get(r"Requests per second:\s+([\d.]+)") or 0),
            "p99_ms": float(p99) if p99 else None, "p50_ms": float(p50) if p50 else None,
            "errors": failed + non2xx + (0 if complete else 1), "failed": failed, "non2xx": non2xx}


# ---------------------------------------------------------------------------------------------
# Scenarios: each returns the metrics and checks of one run, or raises BenchError

def check_pinning(opts, server_pids, client_pin, record):
    server_pin = affinity_of_tree(server_pids)
    record["pinning"] = {"server": server_pin, "client": client_pin}
    wrong = sorted({v for v in server_pin.values() if v != opts.server_cpus})
    if not server_pin:
        record["void"].append("pinning: no server thread seen")
    if wrong:
        record["void"].append(f"pinning: server threads on {wrong}")
    if client_pin is not None and client_pin != opts.client_cpus:
        record["void"].append(f"pinning: client on {client_pin}")


def load_checks(result, record, keepalive=True):
    record["checks"].update({k: result.get(k) for k in (
        "errors", "non200", "bad", "early_close", "server_close", "connect_err", "send_err",
        "stalled", "aborted", "established", "answered_conns", "ramp_s", "opened")})
    if result["errors"]:
        kinds = {k: result[k] for k in ("non200", "bad", "early_close", "server_close", "connect_err",
                                        "send_err", "stalled", "aborted") if result[k]}
        record["void"].append(f"errors {kinds}")
    if result["answers"] == 0:
        record["void"].append("no answers")


def throughput(opts, target, record, load_args, closing=False, expect_one_conn_each=False):
    server = Server(target, opts, closing=closing)
    try:
        server.start()
        result, window, pin, pids = run_load(opts, server, load_args + ["-w", str(opts.warm), "-d", str(opts.dur)])
        if not server.alive():
            record["void"].append("server exited during the run")
        check_pinning(opts, pids, pin, record)
    finally:
        server.stop()
    load_checks(result, record)
    figs = window.figures(result["answers"])
    record["checks"].update({k: v for k, v in figs.items() if k not in ("cpu_us", "cpu_si_us")})
    record["metrics"].update({"rps": result["rps"], "p50_ms": result["p50_us"] / 1e3,
                              "p99_ms": result["p99_us"] / 1e3, "cpu_us": figs.get("cpu_us"),
                              "cpu_si_us": figs.get("cpu_si_us")})
    cpr = figs.get("conn_per_req", 0)
    if expect_one_conn_each and not 0.95 <= cpr <= 1.05:
        record["void"].append(f"connections per request {cpr:.3f}, not 1")
    if not expect_one_conn_each and figs["passive_opens"]:
        record["void"].append(f"{figs['passive_opens']} reconnects")
    return result


def scenario_keepalive(opts, target, record):
    throughput(opts, target, record, ["-c", str(CONNS)])


def scenario_pipelined(opts, target, record):
    throughput(opts, target, record, ["-c", str(CONNS), "-p", str(PIPELINE_DEPTH)])


def scenario_churn(opts, target, record):
    throughput(opts, target, record, ["-c", str(CONNS), "-C"], closing=True, expect_one_conn_each=True)


def uring_throughput(opts, target, record, load_args):
    """The -uc rows: load_uring (the io_uring client) instead of load. It has no measurement markers,
    so, as in the shared harness, an unmeasured run warms the server up and a second run (-w0) is the
    window; its connects (64 handshakes) fall inside it."""
    server = Server(target, opts)
    exe = os.path.join(BUILD, "load_uring")
    if not os.access(exe, os.X_OK):
        raise BenchError("bench/build/load_uring missing (run.sh builds it from the shared harness)")
    try:
        server.start()
        run_tool(opts, server, [exe] + load_args + ["-w0", f"-d{opts.warm:g}"], 30)
        out, rc, window, pin, pids = run_tool(opts, server, [exe] + load_args + ["-w0", f"-d{opts.dur:g}"], 60)
        if not server.alive():
            record["void"].append("server exited during the run")
        check_pinning(opts, pids, pin, record)
    finally:
        server.stop()
    r = parse_load_uring(out)
    if "answers" not in r:
        raise BenchError(f"load_uring gave no result (exit {rc}): {out[-300:]}")
    kinds = {k: r.get(k) for k in ("non200", "connect_errors", "read_errors", "write_errors", "closed_early")
             if r.get(k)}
    errors = sum(kinds.values())
    figs = window.figures(r["answers"])
    record["checks"].update({k: v for k, v in figs.items() if k not in ("cpu_us", "cpu_si_us")})
    record["checks"].update({"errors": errors, "connected_at_end": r.get("connected_at_end"),
                             "answered_conns": r.get("answered_conns"), "exit": rc})
    record["metrics"].update({"rps": r.get("rps"), "p50_ms": r.get("p50_us", 0) / 1e3,
                              "p99_ms": r.get("p99_us", 0) / 1e3, "cpu_us": figs.get("cpu_us"),
                              "cpu_si_us": figs.get("cpu_si_us")})
    if errors or rc != 0:
        record["void"].append(f"load_uring: errors {kinds}, exit {rc}")
    if not r["answers"]:
        record["void"].append("no answers")
    if r.get("connected_at_end") != CONNS:
        record["void"].append(f"{r.get('connected_at_end')} of {CONNS} connected at the end")
    if figs["passive_opens"] != CONNS:  # the window holds the measured run's own connects
        record["void"].append(f"{figs['passive_opens']} connections accepted in the window, not {CONNS}")


def scenario_keepalive_uc(opts, target, record):
    uring_throughput(opts, target, record, [f"-c{CONNS}"])


def scenario_pipelined_uc(opts, target, record):
    uring_throughput(opts, target, record, [f"-c{CONNS}", f"-p{PIPELINE_DEPTH}"])


def scenario_balance(opts, target, record):
    """Loop balance: the server runs unpinned (on --balance-cpus, so one loop per CPU), the load
    generator shares those CPUs (unpinned too, at the same priority unless --balance-client-nice).
    For each connection count: a fresh server, warm-up, then over the measured window every server
    thread's utime+stime from /proc/PID/task/TID/stat; the figure is the busiest thread's share of
    the server's total. A share is a ratio of the server's own CPU times, so CPU the client or other
    work takes away scales every thread alike and drops out."""
    cpus = opts.balance_cpus
    want = parse_cpus(cpus)
    record["checks"]["balance"] = {}
    for conns in BALANCE_CONNS:
        server = Server(target, opts, cpus=cpus)
        marks = {}

        def on_measure(started, pids):
            marks["start" if started else "end"] = (time.monotonic(), thread_times(pids), cpu_all())

        try:
            server.start()
            result, window, pin, pids = run_load(
                opts, server, ["-c", str(conns), "-w", str(opts.warm), "-d", str(opts.dur)],
                on_measure=on_measure, cpus=cpus, nice=opts.balance_client_nice)
            if not server.alive():
                record["void"].append(f"{conns} conns: server exited during the run")
            server_pin = affinity_of_tree(pids)
            wrong = sorted({v for v in server_pin.values() if parse_cpus(v) != want})
            if not server_pin or wrong:
                record["void"].append(f"{conns} conns: pinning: server threads on {wrong or 'none'}")
            if parse_cpus(pin) != want:
                record["void"].append(f"{conns} conns: pinning: client on {pin}")
        finally:
            server.stop()
        if result["errors"] or not result["answers"]:
            record["void"].append(f"{conns} conns: errors {result['errors']}, answers {result['answers']}")
        if "start" not in marks or "end" not in marks:
            record["void"].append(f"{conns} conns: no measured window")
            continue
        (t0, a, c0), (t1, b, c1) = marks["start"], marks["end"]
        secs = max(t1 - t0, 1e-9)
        ticks = {k: b[k][1] - a[k][1] for k in b if k in a}
        nsecs = {k: b[k][2] - a[k][2] for k in b if k in a}
        total, total_ns = sum(ticks.values()), sum(nsecs.values())
        shares = sorted(((ticks[k] / total if total else 0.0, nsecs[k] / total_ns if total_ns else 0.0,
                          b[k][0], k) for k in ticks), reverse=True)
        # process time only: irq and softirq time (loopback packet work) is in no process's utime+stime
        busy = sum(c1[k] - c0[k] for k in ("user", "nice", "system")) / CLK_TCK
        srv_s, cli_s = total / CLK_TCK, result.get("cpu_s", 0.0)
        passive = tcp_delta_passive(window)
        record["metrics"][f"busiest_{conns}"] = shares[0][0] if total else None
        record["metrics"][f"rps_{conns}"] = result["rps"]
        record["checks"]["balance"][str(conns)] = {
            "threads": [{"tid": k, "name": n, "share": round(sh, 4), "share_schedstat": round(sn, 4),
                         "ticks": ticks[k]} for sh, sn, n, k in shares],
            "busiest_schedstat": round(shares[0][1], 4) if total_ns else None,
            "server_cpu_s": srv_s, "client_cpu_s": cli_s, "seconds": secs, "rps": result["rps"],
            "srv_busy": srv_s / secs, "cli_busy": cli_s / secs,
            # what else ran on the two CPUs: busy time of both minus the server's and the client's
            "other": max(0.0, (busy - srv_s - cli_s) / secs), "reconnects": passive}
        if total < 20:
            record["void"].append(f"{conns} conns: only {total} ticks of server CPU in the window")
        if passive:
            record["void"].append(f"{conns} conns: {passive} reconnects")


def cpu_all():
    """Ticks of all CPUs together from /proc/stat."""
    names = ["user", "nice", "system", "idle", "iowait", "irq", "softirq", "steal"]
    with open("/proc/stat") as f:
        return dict(zip(names, map(int, f.readline().split()[1:9])))


def tcp_delta_passive(window):
    if window.start and window.end:
        return window.end["tcp"].get("PassiveOpens", 0) - window.start["tcp"].get("PassiveOpens", 0)
    return 0


def scenario_manyconns(opts, target, record):
    server = Server(target, opts)
    try:
        server.start()
        result, window, pin, pids = run_load(
            opts, server, ["-c", str(MANY_CONNS), "-A", "-w", str(max(opts.warm, 0.5)), "-d", str(opts.dur),
                           "-t", "30"])
        if not server.alive():
            record["void"].append("server exited during the run")
        check_pinning(opts, pids, pin, record)
    finally:
        server.stop()
    load_checks(result, record)
    figs = window.figures(result["answers"])
    record["checks"].update({k: v for k, v in figs.items() if k not in ("cpu_us", "cpu_si_us")})
    record["metrics"].update({"rps": result["rps"], "p50_ms": result["p50_us"] / 1e3,
                              "p99_ms": result["p99_us"] / 1e3, "cpu_us": figs.get("cpu_us")})
    if result["established"] != MANY_CONNS or result["answered_conns"] != MANY_CONNS:
        record["void"].append(f"{result['established']} established, {result['answered_conns']} answered "
                              f"in the window (of {MANY_CONNS})")
    if figs["passive_opens"]:
        record["void"].append(f"{figs['passive_opens']} reconnects")


def scenario_http10(opts, target, record):
    server = Server(target, opts, closing=True)
    url = f"http://127.0.0.1:{PORT}/"
    try:
        server.start()
        run_tool(opts, server, ["ab", "-q", "-r", "-c", str(AB_CONNS), "-t", "1", "-n", "1000000", url], 30)
        out, rc, window, pin, pids = run_tool(
            opts, server, ["ab", "-r", "-c", str(AB_CONNS), "-t", str(max(1, round(opts.dur))), "-n", "1000000",
                           url], 60)
        if not server.alive():
            record["void"].append("server exited during the run")
        check_pinning(opts, pids, pin, record)
    finally:
        server.stop()
    r = parse_ab(out)
    figs = window.figures(r["answers"])
    record["checks"].update({k: v for k, v in figs.items() if k not in ("cpu_us", "cpu_si_us")})
    record["checks"].update({"errors": r["errors"], "failed": r["failed"], "non200": r["non2xx"], "exit": rc})
    record["metrics"].update({"rps": r["rps"], "p99_ms": r["p99_ms"], "cpu_us": figs.get("cpu_us")})
    if r["errors"] or rc != 0:
        record["void"].append(f"ab: {r['failed']} failed, {r['non2xx']} non-2xx, exit {rc}")
    cpr = figs.get("conn_per_req", 0)
    if not 0.95 <= cpr <= 1.05:
        record["void"].append(f"connections per request {cpr:.3f}, not 1")


def scenario_wrk(opts, target, record):
    server = Server(target, opts)
    url = f"http://127.0.0.1:{PORT}/"
    try:
        server.start()
        run_tool(opts, server, ["wrk", "-t1", f"-c{CONNS}", "-d1s", url], 30)
        out, rc, window, pin, pids = run_tool(
            opts, server, ["wrk", "-t1", f"-c{CONNS}", f"-d{max(1, round(opts.dur))}s", "--latency", url], 60)
        if not server.alive():
            record["void"].append("server exited during the run")
        check_pinning(opts, pids, pin, record)
    finally:
        server.stop()
    r = parse_wrk(out)
    figs = window.figures(r["answers"])
    record["checks"].update({k: v for k, v in figs.items() if k not in ("cpu_us", "cpu_si_us")})
    record["checks"].update({"errors": r["errors"], "socket_errors": r["socket_errors"], "non200": r["non2xx"]})
    record["metrics"].update({"rps": r["rps"], "p99_ms": r["p99_ms"], "cpu_us": figs.get("cpu_us")})
    if r["errors"] or rc != 0 or not r["answers"]:
        record["void"].append(f"wrk: {r['socket_errors']} socket errors, {r['non2xx']} non-2xx, exit {rc}")


def scenario_memory(opts, target, record):
    server = Server(target, opts)
    samples, estab = [], []
    holding, done = threading.Event(), threading.Event()

    def sampler():  # RSS every 0.1 s while the connections are held
        while not done.is_set():
            if holding.is_set():
                samples.append(rss_kib(server.pids()))
                if len(samples) == 10:
                    estab.append(sockets_on_port("01"))  # server side: local port 8080
            done.wait(0.1)

    def on_measure(started, _pids):
        if started:
            holding.set()
        else:
            holding.clear()

    try:
        server.start()
        time.sleep(0.5)
        pids = server.pids()
        idle_rss, idle_pss = rss_kib(pids), pss_kib(pids)
        thread = threading.Thread(target=sampler, daemon=True)
        thread.start()
        result, _, pin, pids = run_load(
            opts, server, ["-c", str(MANY_CONNS), "-A", "-r", "1", "-w", "0", "-d", str(MEMORY_HOLD_S), "-t", "30"],
            on_measure=on_measure)
        holding.clear()
        if not server.alive():
            record["void"].append("server exited during the run")
        check_pinning(opts, pids, pin, record)
    finally:
        done.set()
        server.stop()
    load_checks(result, record)
    held = max(samples) if samples else idle_rss
    record["metrics"].update({"idle_rss_mib": idle_rss / 1024, "idle_pss_mib": idle_pss / 1024,
                              "bytes_per_conn": (held - idle_rss) * 1024 / MANY_CONNS})
    record["checks"].update({"samples": len(samples), "held_rss_kib": held, "estab": estab[0] if estab else None})
    if result["established"] != MANY_CONNS:
        record["void"].append(f"only {result['established']} of {MANY_CONNS} connections established")
    if len(samples) < 5:
        record["void"].append("too few memory samples")


def scenario_startup(opts, target, record):
    answer, listen = [], []
    for _ in range(opts.starts):
        server = Server(target, opts)
        try:
            server.start()
            if not record.get("pinning"):
                check_pinning(opts, server.pids(), None, record)
        finally:
            server.stop()
        answer.append(server.answer_ms)
        listen.append(server.listen_ms)
    record["metrics"].update({"ms": statistics.median(answer), "listen_ms": statistics.median(listen)})
    record["checks"].update({"starts_ms": [round(x, 2) for x in answer]})


def callgrind_total(path):
    with open(path) as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    raise BenchError(f"no totals in {path}")


def scenario_instructions(opts, target, record):
    totals = []
    for count in (opts.cg_warm, opts.cg_warm + opts.cg_reqs):
        out = os.path.join(tempfile.gettempdir(), f"bench-callgrind-{target.name}-{os.getpid()}-{count}.out")
        server = Server(target, opts, callgrind_out=out)
        try:
            server.start()
            result, _, pin, pids = run_load(opts, server, ["-c", "1", "-n", str(count), "-t", "300"], timeout=320)
            check_pinning(opts, pids, pin, record)
        finally:
            server.stop()
        load_checks(result, record)
        if result["answers_total"] != count:
            record["void"].append(f"{result['answers_total']} of {count} answered")
        totals.append(callgrind_total(out))
        os.unlink(out)
    record["metrics"]["ir_per_req"] = (totals[1] - totals[0]) / opts.cg_reqs
    record["checks"].update({"ir_totals": totals, "requests": [opts.cg_warm, opts.cg_warm + opts.cg_reqs]})


RUNNERS = {"keepalive-1core": scenario_keepalive, "keepalive-1core-uc": scenario_keepalive_uc,
           "pipelined-1core": scenario_pipelined, "pipelined-1core-uc": scenario_pipelined_uc,
           "churn-1core": scenario_churn, "http10": scenario_http10, "manyconns": scenario_manyconns,
           "memory": scenario_memory, "startup": scenario_startup, "instructions": scenario_instructions,
           "balance": scenario_balance, "wrk": scenario_wrk}


# ---------------------------------------------------------------------------------------------
# Summary and tables

# (scenario, metric, label, higher is better, format)
ROWS = [
    ("keepalive-1core", "rps", "keep-alive (64 conns) req/s", True, "rate"),
    ("keepalive-1core", "p99_ms", "keep-alive p99 ms", False, "ms"),
    ("keepalive-1core", "cpu_us", "keep-alive CPU µs/req", False, "us"),
    ("keepalive-1core", "cpu_si_us", "keep-alive CPU+softirq µs/req", False, "us"),
    ("keepalive-1core-uc", "rps", "keep-alive, io_uring client, req/s", True, "rate"),
    ("keepalive-1core-uc", "p99_ms", "keep-alive, io_uring client, p99 ms", False, "ms"),
    ("keepalive-1core-uc", "cpu_us", "keep-alive, io_uring client, CPU µs/req", False, "us"),
    ("pipelined-1core", "rps", "pipelined (16/write) req/s", True, "rate"),
    ("pipelined-1core", "cpu_us", "pipelined CPU µs/req", False, "us"),
    ("pipelined-1core-uc", "rps", "pipelined, io_uring client, req/s", True, "rate"),
    ("pipelined-1core-uc", "cpu_us", "pipelined, io_uring client, CPU µs/req", False, "us"),
    ("churn-1core", "rps", "new connection each req/s", True, "rate"),
    ("churn-1core", "cpu_us", "new connection CPU µs/req", False, "us"),
    ("churn-1core", "cpu_si_us", "new connection CPU+softirq µs/req", False, "us"),
    ("http10", "rps", "HTTP/1.0 (ab -c32) req/s", True, "rate"),
    ("http10", "cpu_us", "HTTP/1.0 CPU µs/req", False, "us"),
    ("manyconns", "rps", "10,000 conns req/s", True, "rate"),
    ("manyconns", "p99_ms", "10,000 conns p99 ms", False, "ms"),
    ("manyconns", "cpu_us", "10,000 conns CPU µs/req", False, "us"),
    ("memory", "idle_rss_mib", "idle RSS MiB", False, "mib"),
    ("memory", "idle_pss_mib", "idle PSS MiB", False, "mib"),
    ("memory", "bytes_per_conn", "RSS bytes per open conn", False, "int"),
    ("instructions", "ir_per_req", "instructions/req (callgrind)", False, "int"),
    ("startup", "ms", "start-up ms (exec→first answer)", False, "ms"),
] + [("balance", f"busiest_{n}", f"balance, {n} conns: busiest thread's CPU share", False, "pct")
     for n in BALANCE_CONNS] + [
    ("balance", f"rps_{n}", f"balance, {n} conns: req/s (2 CPUs shared with the client)", True, "rate")
    for n in BALANCE_CONNS] + [
    ("wrk", "rps", "wrk -t1 -c64 req/s", True, "rate"),
    ("wrk", "p99_ms", "wrk -t1 -c64 p99 ms", False, "ms"),
]

# (scenario, metric, compared with, "min"/"max", factor): what the project's figures should reach.
# "ref" is the calibration reference of the run (limit, or calibrate when limit is not measured).
GOALS = [
    ("keepalive-1core", "rps", "ref", "min", 1.05), ("keepalive-1core-uc", "rps", "ref", "min", 1.25),
    ("keepalive-1core", "cpu_us", "ref", "max", 0.85), ("keepalive-1core-uc", "cpu_us", "ref", "max", 0.85),
    ("pipelined-1core", "rps", "ref", "min", 1.0), ("pipelined-1core", "cpu_us", "ref", "max", 1.0),
    ("churn-1core", "cpu_us", "ref", "max", 0.95),
    ("manyconns", "rps", "ref", "min", 1.15), ("manyconns", "p99_ms", "ref", "max", 0.90),
    ("instructions", "ir_per_req", "ref", "max", 1.25),
    ("memory", "bytes_per_conn", None, "max", 128), ("memory", "idle_rss_mib", None, "max", 2.0),
] + [("balance", f"busiest_{n}", None, "max", 0.60) for n in BALANCE_CONNS]


def fmt(value, kind):
    if value is None:
        return "–"
    if kind == "rate":
        return f"{value / 1e6:.2f}M" if value >= 1e6 else f"{value / 1e3:.1f}k"
    if kind == "ms":
        return f"{value:.3g}" if value < 100 else f"{value:.0f}"
    if kind == "us":
        return f"{value:.2f}"
    if kind == "mib":
        return f"{value:.2f}"
    if kind == "pct":
        return f"{value:.0%}"
    return f"{value:,.0f}"


def summarize(runs, targets, ref):
    """{scenario: {metric: {target: {median, min, max, n, void, ratio: {ref: median ratio}}}}}"""
    by = {}
    for r in runs:
        by.setdefault((r["scenario"], r["target"]), []).append(r)
    summary = {}
    for scenario, metric, *_ in ROWS:
        cell = summary.setdefault(scenario, {}).setdefault(metric, {})
        for t in targets:
            recs = by.get((scenario, t), [])
            good = {r["round"]: r["metrics"].get(metric) for r in recs
                    if not r["void"] and r["metrics"].get(metric) is not None}
            entry = {"n": len(good), "void": sum(1 for r in recs if r["void"])}
            if good:
                vals = list(good.values())
                entry.update(median=statistics.median(vals), min=min(vals), max=max(vals))
            entry["ratio"] = {}
            for other in ("nginx", ref):
                ref_vals = {r["round"]: r["metrics"].get(metric) for r in by.get((scenario, other), [])
                            if not r["void"] and r["metrics"].get(metric)}
                ratios = [good[k] / ref_vals[k] for k in good if k in ref_vals]
                if ratios:
                    entry["ratio"][other] = statistics.median(ratios)
            cell[t] = entry
    return summary


def tables(summary, targets, meta, runs):
    rounds = meta["options"]["rounds"]
    ref = meta.get("ref", "calibrate")  # files written before the ref existed compared with calibrate
    scen = meta["options"]["scenarios"]
    lines = [f"## Figures: median of {rounds} round(s); in brackets the median per-round ratio "
             f"× nginx / × {ref}", ""]
    header = "| figure | " + " | ".join(targets) + " |"
    sep = "|---|" + "---|" * len(targets)
    lines += [header, sep]
    for scenario, metric, label, higher, kind in ROWS:
        if scenario not in scen:
            continue
        cells = []
        for t in targets:
            e = summary[scenario][metric][t]
            if "median" not in e:
                cells.append("VOID" if e["void"] else "–")
                continue
            rn, rc = e["ratio"].get("nginx"), e["ratio"].get(ref)
            show = lambda r: f"{r:.2f}" if r else "–"
            ratio = f" ({show(rn)} / {show(rc)})" if (rn or rc) and kind != "pct" else ""
            void = f" [{e['void']} void]" if e["void"] else ""
            cells.append(fmt(e["median"], kind) + ratio + void)
        lines.append(f"| {label} {'↑' if higher else '↓'} | " + " | ".join(cells) + " |")
    lines += ["", f"## Spread: min–max over the rounds", "", header, sep]
    for scenario, metric, label, higher, kind in ROWS:
        if scenario not in scen:
            continue
        cells = []
        for t in targets:
            e = summary[scenario][metric][t]
            cells.append(f"{fmt(e['min'], kind)}–{fmt(e['max'], kind)}" if "min" in e else "–")
        lines.append(f"| {label} | " + " | ".join(cells) + " |")
    lines += ["", "## Checks", "",
              "err = errors over all rounds (non-200, malformed, early or server-side closes, connect/send "
              "errors, lost requests); void = rounds whose figures were dropped; srv / cli = median CPU busy of "
              "the server / load generator; other = most CPU the server's CPU gave to other processes in a round "
              "(balance: both CPUs, minus server and client); "
              "conn/req = accepted connections per answer (kernel counters); pin = every server thread on CPU "
              f"{meta['options']['server_cpus']} and the load on CPU {meta['options']['client_cpus']} in every run "
              f"(balance: both on {meta['options'].get('balance_cpus', '0,1')}).",
              "", header.replace("| figure |", "| scenario |"), sep]
    for scenario in scen:
        cells = []
        for t in targets:
            recs = [r for r in runs if r["scenario"] == scenario and r["target"] == t]
            if not recs:
                cells.append("–")
                continue
            err = sum(r["checks"].get("errors") or 0 for r in recs)
            void = sum(1 for r in recs if r["void"])
            pin_bad = any("pinning" in v for r in recs for v in r["void"])
            parts = [f"err {err}", f"void {void}", "PIN FAILED" if pin_bad else "pin ok"]
            checks = [r["checks"] for r in recs]
            if scenario == "balance":  # one entry per connection count
                checks = [c for r in recs for c in r["checks"].get("balance", {}).values()]
            for key, label in (("srv_busy", "srv"), ("cli_busy", "cli")):
                vals = [c[key] for c in checks if key in c]
                if vals and (key != "cli_busy" or any(vals)):
                    parts.append(f"{label} {statistics.median(vals):.0%}")
            other = [c["other"] for c in checks if "other" in c]
            if other:
                parts.append(f"other ≤{max(other):.0%} (median {statistics.median(other):.0%})")
            if scenario in ("churn-1core", "http10"):
                cpr = [r["checks"]["conn_per_req"] for r in recs if r["checks"].get("conn_per_req")]
                if cpr:
                    parts.append(f"conn/req {statistics.median(cpr):.2f}")
            if scenario == "manyconns":
                ramp = [r["checks"]["ramp_s"] for r in recs if r["checks"].get("ramp_s") is not None]
                if ramp:
                    parts.append(f"ramp {statistics.median(ramp):.2f}s")
            if scenario == "memory":
                est = [r["checks"].get("estab") for r in recs if r["checks"].get("estab") is not None]
                if est:
                    parts.append(f"estab {min(est)}")
            cells.append(", ".join(parts))
        lines.append(f"| {scenario} | " + " | ".join(cells) + " |")
    if "balance" in scen:
        lines += balance_table(targets, runs)
    voids = [r for r in runs if r["void"]]
    if voids:
        lines += ["", "Void runs:", ""]
        lines += [f"- round {r['round']} {r['scenario']} {r['target']}: {'; '.join(r['void'])}" for r in voids]
    projects = [p for p in meta.get("projects") or ([meta["project"]] if meta.get("project") else [])
                if p in targets]
    if projects and any(g[0] in scen for g in GOALS):
        lines += ["", f"## Goals", "", "| figure | goal | " + " | ".join(projects) + " |",
                  "|---|---|" + "---|" * len(projects)]
        labels = {(s, m): (label, kind) for s, m, label, _, kind in ROWS}
        for scenario, metric, goal_ref, bound, factor in GOALS:
            if scenario not in scen:
                continue
            label, kind = labels[(scenario, metric)]
            against = ref if goal_ref == "ref" else goal_ref
            goal = f"{'≥' if bound == 'min' else '≤'} " + (f"{factor:g} × {against}" if against else fmt(factor, kind))
            cells = []
            for project in projects:
                e = summary[scenario][metric][project]
                value = e["ratio"].get(against) if against else e.get("median")
                if value is None:
                    cells.append("–")
                    continue
                met = value >= factor if bound == "min" else value <= factor
                shown = f"{value:.2f}" if against else fmt(value, kind)
                cells.append(f"{shown} {'yes' if met else '**no**'}")
            lines.append(f"| {label} | {goal} | " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n"


def balance_table(targets, runs):
    """Per round and connection count: every server thread's share (busiest first), as measured."""
    lines = ["", "## Balance: per-thread shares of the server's CPU (utime+stime), busiest first", "",
             "Threads below 1 % are left out; in brackets the busiest thread's share by schedstat "
             "(on-CPU ns), a cross-check of the tick count; srv = server CPU-seconds per second.", "",
             "| target | round | " + " | ".join(f"{n} conns" for n in BALANCE_CONNS) + " |",
             "|---|---|" + "---|" * len(BALANCE_CONNS)]
    for t in targets:
        for r in sorted((r for r in runs if r["scenario"] == "balance" and r["target"] == t),
                        key=lambda r: r["round"]):
            cells = []
            for n in BALANCE_CONNS:
                b = r["checks"].get("balance", {}).get(str(n))
                if not b:
                    cells.append("–")
                    continue
                shares = " / ".join(f"{th['share']:.0%}" for th in b["threads"] if th["share"] >= 0.01)
                cs = b.get("busiest_schedstat")
                cells.append(f"{shares or '–'}" + (f" ({cs:.0%})" if cs is not None else "")
                             + f", srv {b['srv_busy']:.2f}")
            lines.append(f"| {t} | {r['round']} | " + " | ".join(cells) + " |")
    return lines


# ---------------------------------------------------------------------------------------------
# Main

def versions():
    def first(argv):
        try:
            p = subprocess.run(argv, capture_output=True, text=True, timeout=10)
            return (p.stdout + p.stderr).strip().splitlines()[0]
        except (OSError, IndexError, subprocess.TimeoutExpired):
            return None
    return {"nginx": first(["nginx", "-v"]), "wrk": first(["wrk", "-v"]), "ab": first(["ab", "-V"]),
            "valgrind": first(["valgrind", "--version"]), "cc": first(["cc", "--version"]),
            "python": platform.python_version(), "kernel": platform.release()}


def machine():
    model = None
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    try:
        with open("/sys/devices/system/clocksource/clocksource0/current_clocksource") as f:
            clock = f.read().strip()
    except OSError:
        clock = None
    return {"cpu": model, "cpus": os.cpu_count(), "clocksource": clock}


def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def loadavg():
    with open("/proc/loadavg") as f:
        return f.read().split()[:3]


def parse_args():
    p = argparse.ArgumentParser(description="Interleaved benchmark of tarnwell, nginx and the calibration servers.")
    p.add_argument("--bin", action="append", default=[], metavar="[NAME=][PREFIX... ]PATH",
                   help="a project binary as target NAME (default 'tarnwell'); repeatable; words before PATH "
                        "are a prefix command that execs PATH (e.g. a seccomp filter)")
    p.add_argument("--rounds", type=int, help="rounds (default 5; --quick: 1)")
    p.add_argument("--quick", action="store_true", help="1 round, 1.5 s runs, fewer callgrind requests")
    p.add_argument("--dur", type=float, help="measured seconds per throughput run (default 3)")
    p.add_argument("--warm", type=float, help="unmeasured warm-up seconds before each run (default 0.5)")
    p.add_argument("--only", help="comma-separated scenarios: " + ",".join(SCENARIOS))
    p.add_argument("--skip", help="comma-separated scenarios to leave out")
    p.add_argument("--targets", help="comma-separated targets, in this order (default nginx,limit and every --bin; "
                                     "also calibrate, uring_limit)")
    p.add_argument("--ref", help="calibration reference of the ratios and goals (default limit if measured, "
                                 "else calibrate)")
    p.add_argument("--balance-cpus", default="0,1", help="CPUs of server and client in the balance scenario")
    p.add_argument("--balance-client-nice", type=int, default=0,
                   help="niceness added to the load generator in the balance scenario (default 0: same as the server)")
    p.add_argument("--server-cpus", default="0")
    p.add_argument("--client-cpus", default="1")
    p.add_argument("--nice", type=int, default=0,
                   help="niceness of servers and load generators, e.g. -10 (root) to push other work aside")
    p.add_argument("--starts", type=int, help="start-ups per target and round (default 4)")
    p.add_argument("--cg-warm", type=int, help="requests of the shorter callgrind run (default 1000)")
    p.add_argument("--cg-reqs", type=int, help="extra requests of the longer callgrind run (default 10000)")
    p.add_argument("--out", help="JSON file to write (default bench/results/bench-<time>.json)")
    p.add_argument("--keep-tmp", action="store_true", help="keep the servers' scratch dirs and logs")
    p.add_argument("--report", metavar="FILE.json", help="print the tables of an earlier run and exit")
    o = p.parse_args()
    quick = o.quick
    o.rounds = o.rounds or (1 if quick else 5)
    o.dur = o.dur or (1.5 if quick else 3.0)
    o.warm = o.warm if o.warm is not None else (0.3 if quick else 0.5)
    o.starts = o.starts or (2 if quick else 4)
    o.cg_warm = o.cg_warm or (500 if quick else 1000)
    o.cg_reqs = o.cg_reqs or (2000 if quick else 10000)
    return o


def main():
    opts = parse_args()
    if opts.report:
        with open(opts.report) as f:
            data = json.load(f)
        meta, runs = data["meta"], data["runs"]
        meta["options"]["scenarios"] = [ALIASES.get(s, s) for s in meta["options"]["scenarios"]]
        for r in runs:
            r["scenario"] = ALIASES.get(r["scenario"], r["scenario"])
        summary = {ALIASES.get(k, k): v for k, v in data["summary"].items()}
        for scenario, metric, *_ in ROWS:  # rows added since the file was written
            summary.setdefault(scenario, {}).setdefault(metric, {t: {"void": 0, "ratio": {}} for t in meta["targets"]})
        sys.stdout.write(tables(summary, meta["targets"], meta, runs))
        return 0
    if not os.environ.get("BENCH_IN_NETNS"):
        print("driver.py: run it through bench/run.sh (private network namespace)", file=sys.stderr)
        return 2
    os.sched_setaffinity(0, {int(c) for c in opts.client_cpus.split(",")})
    if opts.nice:  # inherited by every server and load generator
        try:
            os.setpriority(os.PRIO_PROCESS, 0, opts.nice)
            if os.path.exists("/proc/self/autogroup"):  # with autogroups, the group's weight is what counts
                with open("/proc/self/autogroup", "w") as f:
                    f.write(str(opts.nice))
        except OSError as e:
            print(f"driver.py: --nice {opts.nice}: {e}", file=sys.stderr)
            return 2
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # servers inherit it: 10,000 connections

    targets = {"nginx": Target("nginx", "nginx"), "limit": Target("limit", "limit"),
               "calibrate": Target("calibrate", "calibrate"), "uring_limit": Target("uring_limit", "uring_limit")}
    default_names = ["nginx", "limit"]
    projects, binaries, snapshot_dir = [], {}, None
    for given in opts.bin:
        name, cmd = "tarnwell", given
        m = re.match(r"([A-Za-z0-9_.+-]+)=(.*)$", given, re.S)
        if m and "/" not in m.group(1):
            name, cmd = m.group(1), m.group(2)
        words = shlex.split(cmd)
        if not words:
            print(f"driver.py: --bin {given!r}: no binary", file=sys.stderr)
            return 2
        if name in targets:
            print(f"driver.py: --bin {given!r}: target name {name} is taken (give each --bin a NAME=)", file=sys.stderr)
            return 2
        path, prefix = os.path.abspath(words[-1]), words[:-1]
        if not os.access(path, os.X_OK):
            print(f"driver.py: {words[-1]} is not an executable file", file=sys.stderr)
            return 2
        if prefix and not shutil.which(prefix[0]):
            print(f"driver.py: --bin {name}: prefix command {prefix[0]} not found", file=sys.stderr)
            return 2
        # Run a private copy, so a rebuild during the run cannot mix two versions in one table.
        snapshot_dir = snapshot_dir or tempfile.mkdtemp(prefix="bench-bin-")
        os.makedirs(os.path.join(snapshot_dir, name))
        copy = os.path.join(snapshot_dir, name, os.path.basename(path))
        shutil.copy2(path, copy)
        with open(copy, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        binaries[name] = {"path": path, "prefix": prefix, "sha256": digest,
                          "mtime": datetime.datetime.fromtimestamp(os.path.getmtime(path)).isoformat()}
        targets[name] = Target(name, "project", copy, prefix)
        projects.append(name)
        default_names.append(name)
    names = opts.targets.split(",") if opts.targets else default_names
    for n in names:
        if n not in targets:
            print(f"driver.py: unknown target {n} (have {', '.join(targets)})", file=sys.stderr)
            return 2
        tool = os.path.join(BUILD, n) if n in SHARED_TOOLS else None
        if tool and not os.access(tool, os.X_OK):
            print(f"driver.py: {tool} missing: run.sh builds it from the shared harness", file=sys.stderr)
            return 2
    ref = opts.ref or next((r for r in ("limit", "calibrate") if r in names), None)
    scenarios = [ALIASES.get(s, s) for s in opts.only.split(",")] if opts.only else list(SCENARIOS)
    skip = {ALIASES.get(s, s) for s in (opts.skip or "").split(",")}
    scenarios = [s for s in scenarios if s not in skip]
    for s in scenarios:
        if s not in RUNNERS:
            print(f"driver.py: unknown scenario {s}", file=sys.stderr)
            return 2
    if "uring_limit" in names or any(s.endswith("-uc") for s in scenarios):
        try:
            with open("/proc/sys/kernel/io_uring_disabled") as f:
                disabled = f.read().strip()
        except OSError:
            disabled = "0"
        if disabled == "2" or (disabled == "1" and os.geteuid() != 0):
            print(f"driver.py: kernel.io_uring_disabled = {disabled}: uring_limit and the -uc rows cannot run",
                  file=sys.stderr)
            return 2
    if "nginx" in names and not shutil.which("nginx"):
        print("driver.py: nginx missing; run sudo bench/setup.sh", file=sys.stderr)
        return 2

    started = datetime.datetime.now(datetime.timezone.utc)
    meta = {"date": started.isoformat(timespec="seconds"), "machine": machine(), "versions": versions(),
            "targets": names, "projects": projects, "ref": ref, "binaries": binaries,
            "loadavg_start": loadavg(),
            "options": {"rounds": opts.rounds, "dur": opts.dur, "warm": opts.warm, "scenarios": scenarios,
                        "server_cpus": opts.server_cpus, "client_cpus": opts.client_cpus,
                        "balance_cpus": opts.balance_cpus, "balance_client_nice": opts.balance_client_nice,
                        "starts": opts.starts, "cg_warm": opts.cg_warm, "cg_reqs": opts.cg_reqs,
                        "quick": opts.quick, "nice": opts.nice},
            "command": " ".join(["bench/run.sh"] + sys.argv[1:])}
    shared = os.environ.get("BENCH_SHARED")
    if shared:
        meta["shared_harness"] = {t: sha256_of(os.path.join(BUILD, t)) for t in SHARED_TOOLS
                                  if os.path.exists(os.path.join(BUILD, t))}
        meta["shared_harness"]["dir"] = shared
    try:
        meta["git"] = subprocess.run(["git", "-C", HERE, "rev-parse", "--short", "HEAD"], capture_output=True,
                                     text=True, timeout=5).stdout.strip() or None
    except OSError:
        meta["git"] = None

    stamp = started.strftime("%Y%m%d-%H%M%S")
    out_json = opts.out or os.path.join(RESULTS, f"bench-{stamp}.json")
    os.makedirs(os.path.dirname(os.path.abspath(out_json)), exist_ok=True)
    runs = []
    try:
        run_rounds(opts, names, targets, scenarios, runs)
    except KeyboardInterrupt:
        meta["interrupted"] = True
        print("interrupted: tables from the runs so far", file=sys.stderr)
    if snapshot_dir:
        shutil.rmtree(snapshot_dir, ignore_errors=True)
    meta["loadavg_end"] = loadavg()
    meta["seconds"] = round((datetime.datetime.now(datetime.timezone.utc) - started).total_seconds())
    summary = summarize(runs, names, ref)
    with open(out_json, "w") as f:
        json.dump({"meta": meta, "summary": summary, "runs": runs}, f, indent=1)
    text = (f"# Benchmark {meta['date']} ({meta['seconds']} s)\n\n`{meta['command']}`; "
            f"{meta['machine']['cpu']}, {meta['machine']['cpus']} CPUs, kernel {meta['versions']['kernel']}; "
            f"servers on CPU {opts.server_cpus}, load on CPU {opts.client_cpus}; {opts.dur:g} s measured after "
            f"{opts.warm:g} s warm-up{f'; niceness {opts.nice}' if opts.nice else ''}; load average {' '.join(meta['loadavg_start'])} at start.\n\n"
            + tables(summary, names, meta, runs))
    with open(out_json[:-5] + ".md" if out_json.endswith(".json") else out_json + ".md", "w") as f:
        f.write(text)
    print()
    print(text)
    print(f"JSON: {out_json}")
    return 0


def run_rounds(opts, names, targets, scenarios, runs):
    """Round by round; in each scenario the targets run back to back, their order rotating."""
    for rnd in range(1, opts.rounds + 1):
        order = names[(rnd - 1) % len(names):] + names[:(rnd - 1) % len(names)]
        for scenario in scenarios:
            if scenario == "instructions" and rnd > 1:
                continue  # deterministic: one run per target
            for name in order:
                record = {"round": rnd, "scenario": scenario, "target": name, "metrics": {}, "checks": {},
                          "void": [], "loadavg": loadavg()}
                t0 = time.monotonic()
                try:
                    RUNNERS[scenario](opts, targets[name], record)
                except BenchError as e:
                    record["void"].append(str(e))
                record["seconds"] = round(time.monotonic() - t0, 2)
                runs.append(record)
                shown = ", ".join(f"{k} {v:.4g}" for k, v in record["metrics"].items() if isinstance(v, float))
                print(f"[round {rnd}/{opts.rounds}] {scenario:12s} {name:10s} {shown}"
                      + (f"  VOID: {'; '.join(record['void'])}" if record["void"] else ""), flush=True)


if __name__ == "__main__":
    sys.exit(main())
