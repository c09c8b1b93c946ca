"""The load generators and their parsers, the checks on every run, the scenarios, and SCENARIOS: the one
registry of what a run can measure (a scenario's runner, its figures, its goals and its notes)."""

import glob
import json
import os
import re
import resource
import statistics
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass
from typing import Callable

from .common import (AB_CONNS, BALANCE_CONNS, BUILD, CLK_TCK, CONNS, MANY_CONNS, MEMORY_HOLD_S, MULTI_CORES,
                     PIPELINE_DEPTH, PORT, BenchError, procfs)
from .servers import Server


# ---------------------------------------------------------------------------------------------
# Where a scenario runs

@dataclass
class Placement:
    """The server's CPUs and one load process per entry of `clients` (each a CPU list)."""
    server: str
    clients: list

    @property
    def server_set(self):
        return procfs.parseCpus(self.server)


def one_core(opts):
    return Placement(opts.server_cpus, [opts.client_cpus])


def cpu_list(cpus):
    return ",".join(str(c) for c in sorted(cpus))


def cores(opts, n):
    """N server CPUs and the load CPUs beside them: --multi-server-cpus / --multi-client-cpus when the
    former has N CPUs, else CPUs 0..N-1 for the server and the next max(N, 3) for load processes (as
    many as fit), so that one load process per server loop and at least three drive it."""
    given = procfs.parseCpus(opts.multi_server_cpus) if opts.multi_server_cpus else set()
    if len(given) == n:
        server, clients = given, procfs.parseCpus(opts.multi_client_cpus or "")
    else:
        server = set(range(n))
        clients = set(range(n, min(n + max(n, 3), os.cpu_count() or 1)))
    if not clients or clients & server:
        raise BenchError(f"{n} cores: no load CPUs beside the server's {cpu_list(server)}")
    return Placement(cpu_list(server), [str(c) for c in sorted(clients)])


# ---------------------------------------------------------------------------------------------
# Load generators

def client_affinity(pid):
    """Waits (bounded) until taskset has exec'd the tool, then returns its Cpus_allowed_list."""
    deadline = time.monotonic() + 1.0
    while time.monotonic() < deadline:
        exe = procfs.exe(pid)
        if not exe or not exe.endswith("/taskset"):
            break
        time.sleep(0.0005)
    return procfs.statusField(pid, "Cpus_allowed_list")


class Window:
    """CPU and TCP counters at the start and end of a measured window."""

    def __init__(self, server_cpus):
        self.cpus = sorted(procfs.parseCpus(server_cpus))
        self.start = self.end = None

    def sample(self, server_pids):
        lines = [procfs.cpuLine(c) for c in self.cpus]
        return {"t": time.monotonic(), "srv": procfs.cpuTicks(server_pids), "cli": 0,
                "cpus": {k: sum(line[k] for line in lines) for k in lines[0]}, "tcp": procfs.tcpCounters(),
                "threads": procfs.threadTimes(server_pids)}

    def figures(self, answers):
        a, b = self.start, self.end
        secs = max(b["t"] - a["t"], 1e-9)
        srv_s = (b["srv"] - a["srv"]) / CLK_TCK
        cpus = {k: (b["cpus"][k] - a["cpus"][k]) / CLK_TCK for k in a["cpus"]}
        irq_s = cpus["irq"] + cpus["softirq"]
        busy = sum(cpus.values()) - cpus["idle"] - cpus["iowait"]
        tcp = {k: b["tcp"].get(k, 0) - a["tcp"].get(k, 0) for k in b["tcp"]}
        n = len(self.cpus)
        ticks = {k: b["threads"][k][1] - a["threads"][k][1] for k in b["threads"] if k in a["threads"]}
        out = {"srv_busy": srv_s / secs / n, "cli_busy": (b["cli"] - a["cli"]) / CLK_TCK / secs,
               "cpu0_busy": busy / secs / n, "cpu0_softirq": irq_s / secs / n, "cpu0_steal": cpus["steal"] / secs / n,
               "other": max(0.0, (cpus["user"] + cpus["nice"] + cpus["system"] - srv_s) / secs / n),
               "seconds": secs,
               "passive_opens": tcp.get("PassiveOpens", 0), "listen_drops": tcp.get("ListenDrops", 0),
               "resets_sent": tcp.get("OutRsts", 0), "retrans": tcp.get("RetransSegs", 0)}
        if sum(ticks.values()) > 0:
            out["busiest_share"] = max(ticks.values()) / sum(ticks.values())
        if answers:
            out["cpu_us"] = srv_s * 1e6 / answers
            out["cpu_si_us"] = (srv_s + irq_s) * 1e6 / answers
            out["conn_per_req"] = out["passive_opens"] / answers
        return out


def run_loads(opts, server, arg_lists, placement, on_measure=None, timeout=90, nice=0):
    """Runs one bench/build/load per entry of arg_lists, each pinned to its CPUs of placement.clients,
    all at once. The server's counters are sampled at every `measure start` / `measure end` line; the
    window runs from the last start to the first end, when every load process measures.
    on_measure(True/False, pids) is called right after each sample.
    Returns (results, window, client pins, server pids)."""
    procs = []
    for args, cpus in zip(arg_lists, placement.clients):
        argv = ["taskset", "-c", cpus, os.path.join(BUILD, "load")] + args
        procs.append(subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                      preexec_fn=(lambda: os.nice(nice)) if nice else None))
    pins = [client_affinity(p.pid) for p in procs]
    window, lock = Window(placement.server), threading.Lock()
    results, starts, ends, pids = [None] * len(procs), [], [], []

    def read(i, proc):
        for line in proc.stdout:
            if line.startswith(("measure start", "measure end")):
                started = line.startswith("measure start")
                with lock:
                    if started and not pids:
                        pids.extend(server.pids())
                    (starts if started else ends).append(window.sample(pids))
                    if on_measure:
                        on_measure(started, pids)
            elif line.startswith("result "):
                results[i] = json.loads(line[7:])
        proc.wait()

    readers = [threading.Thread(target=read, args=(i, p), daemon=True) for i, p in enumerate(procs)]
    timers = [threading.Timer(timeout, p.kill) for p in procs]  # bounds a run whose client hangs
    for t in readers + timers:
        t.start()
    try:
        for t in readers:
            t.join()
    finally:
        for t in timers:
            t.cancel()
    for i, (proc, result) in enumerate(zip(procs, results)):
        if result is None:
            raise BenchError(f"load {i + 1} gave no result: {proc.stderr.read()[-300:]}")
    if len(starts) == len(procs) and len(ends) == len(procs):
        window.start = max(starts, key=lambda s: s["t"])
        window.end = min(ends, key=lambda s: s["t"])
        if window.end["t"] <= window.start["t"]:
            raise BenchError("the load processes' measured windows do not overlap")
        # each load process measures its own CPU time: it may be gone by now
        window.end["cli"] = round(sum(r["cpu_s"] for r in results) / len(results) * CLK_TCK)
    return results, window, pins, pids


def run_load(opts, server, args, on_measure=None, timeout=90, cpus=None, nice=0):
    """One load process (on the client CPU, or on `cpus`)."""
    placement = Placement(server.cpus, [cpus or opts.client_cpus])
    results, window, pins, pids = run_loads(opts, server, [args], placement, on_measure, timeout, nice)
    return results[0], window, pins[0], pids


def run_tools(opts, server, argvs, placement, timeout):
    """Runs tools (ab, wrk, load_uring) at once, each pinned to its CPUs of placement.clients; the window
    is their whole run. Returns (outputs, exit codes, window, pins, server pids)."""
    window = Window(placement.server)
    pids = server.pids()
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    window.start = window.sample(pids)
    procs = [subprocess.Popen(["taskset", "-c", cpus] + argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True) for argv, cpus in zip(argvs, placement.clients)]
    pins = [client_affinity(p.pid) for p in procs]
    outs, deadline = [], time.monotonic() + timeout
    for proc in procs:
        try:
            out, _ = proc.communicate(timeout=max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            proc.kill()
            out, _ = proc.communicate()
        outs.append(out)
    window.end = window.sample(pids)
    # The tools are gone by now, so their CPU time comes from the children's rusage (the mean of them).
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    spent = after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
    window.end["cli"] = window.start["cli"] + round(spent / len(procs) * CLK_TCK)
    return outs, [p.returncode for p in procs], window, pins, pids


def run_tool(opts, server, argv, timeout):
    outs, codes, window, pins, pids = run_tools(opts, server, [argv], Placement(server.cpus, [opts.client_cpus]),
                                                timeout)
    return outs[0], codes[0], window, pins[0], pids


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
# Checks on every run

def check_pinning(opts, server_pids, client_pins, record, placement=None):
    placement = placement or one_core(opts)
    server_pin = procfs.affinity(server_pids)
    record["pinning"] = {"server": server_pin, "client": client_pins}
    wrong = sorted({v for v in server_pin.values() if procfs.parseCpus(v) != placement.server_set})
    if not server_pin:
        record["void"].append("pinning: no server thread seen")
    if wrong:
        record["void"].append(f"pinning: server threads on {wrong}")
    for pin, want in zip(client_pins if isinstance(client_pins, list) else [client_pins], placement.clients):
        if pin is not None and procfs.parseCpus(pin) != procfs.parseCpus(want):
            record["void"].append(f"pinning: client on {pin}, not {want}")


LOAD_ERRORS = ("non200", "bad", "early_close", "server_close", "connect_err", "send_err", "stalled", "aborted")


def load_checks(results, record):
    """The load processes' error counts, summed; any error voids the run."""
    results = results if isinstance(results, list) else [results]
    total = {k: sum(r.get(k) or 0 for r in results) for k in LOAD_ERRORS + (
        "errors", "established", "answered_conns", "opened")}
    total["ramp_s"] = max(r.get("ramp_s") or 0 for r in results)
    record["checks"].update(total)
    if total["errors"]:
        record["void"].append(f"errors { {k: total[k] for k in LOAD_ERRORS if total[k]} }")
    if not all(r["answers"] for r in results):
        record["void"].append("no answers")


def window_checks(record, window, answers):
    figs = window.figures(answers)
    record["checks"].update({k: v for k, v in figs.items() if k not in ("cpu_us", "cpu_si_us", "busiest_share")})
    record["metrics"].update({"cpu_us": figs.get("cpu_us"), "cpu_si_us": figs.get("cpu_si_us")})
    if len(window.cpus) > 1 and "busiest_share" in figs:
        record["metrics"]["busiest"] = figs["busiest_share"]
    return figs


MANY_SKEW_S = 2.0  # manyconns on several cores: how much longer each load process measures


def split(total, parts):
    return [total // parts + (i < total % parts) for i in range(parts)]


def throughput(opts, target, record, load_args, n=None, closing=False, one_conn_each=False, many=False):
    """Closed-loop load from bench/build/load: on one server CPU (n None) or on n, with a load process
    per load CPU; `many`: the 10,000 connections, split between the load processes."""
    placement = cores(opts, n) if n else one_core(opts)
    k = len(placement.clients)
    if many:
        # Each load process measures once its own ramp is done; with several, the ramps end up to a second
        # or two apart, so each measures that much longer and the row keeps the span where all of them do.
        dur = opts.dur + (MANY_SKEW_S if k > 1 else 0)
        arg_lists = [load_args + ["-c", str(c), "-A", "-w", str(max(opts.warm, 0.5)), "-d", str(dur), "-t", "30"]
                     for c in split(MANY_CONNS, k)]
    else:
        arg_lists = [load_args + ["-c", str(CONNS), "-w", str(opts.warm), "-d", str(opts.dur)]] * k
    server = Server(target, opts, closing=closing, cpus=placement.server)
    driver_cpus = os.sched_getaffinity(0)
    try:
        server.start()
        if n:  # the driver's own wake-ups go to the load CPUs, away from the server's
            os.sched_setaffinity(0, set().union(*(procfs.parseCpus(c) for c in placement.clients)))
        results, window, pins, pids = run_loads(opts, server, arg_lists, placement)
        if not server.alive():
            record["void"].append("server exited during the run")
        check_pinning(opts, pids, pins, record, placement)
    finally:
        os.sched_setaffinity(0, driver_cpus)
        server.stop()
    record["checks"].update(server.engines)
    load_checks(results, record)
    if not window.start:
        raise BenchError("no measured window")
    # One load process counts its own answers in its window; several measure windows a few ms apart,
    # and the answers in the common window are estimated from their rates.
    answers = results[0]["answers"] if k == 1 else sum(r["rps"] for r in results) * window.figures(0)["seconds"]
    figs = window_checks(record, window, answers)
    record["metrics"].update({"rps": sum(r["rps"] for r in results),
                              "p50_ms": max(r["p50_us"] for r in results) / 1e3,
                              "p99_ms": max(r["p99_us"] for r in results) / 1e3})
    if k > 1:  # each load process's busy share of its own window
        busy = [r["cpu_s"] / max(r["seconds"], 1e-9) for r in results]
        record["checks"].update(cli_busy=statistics.mean(busy), cli_max=max(busy))
    cpr = figs.get("conn_per_req", 0)
    if one_conn_each and not 0.95 <= cpr <= 1.05:
        record["void"].append(f"connections per request {cpr:.3f}, not 1")
    if not one_conn_each and figs["passive_opens"]:
        record["void"].append(f"{figs['passive_opens']} reconnects")
    if many and (record["checks"]["established"] != MANY_CONNS or record["checks"]["answered_conns"] != MANY_CONNS):
        record["void"].append(f"{record['checks']['established']} established, "
                              f"{record['checks']['answered_conns']} answered in the window (of {MANY_CONNS})")


def uring_throughput(opts, target, record, load_args, n=None):
    """The -uc rows: load_uring (the io_uring client) instead of load, one per load CPU. It has no
    measurement markers, so an unmeasured run warms the server up and a second run (-w0) is the window;
    its connects (64 handshakes per load process) fall inside it."""
    placement = cores(opts, n) if n else one_core(opts)
    k = len(placement.clients)
    exe = os.path.join(BUILD, "load_uring")
    if not os.access(exe, os.X_OK):
        raise BenchError("bench/build/load_uring missing (run.sh builds it from the shared harness)")
    server = Server(target, opts, cpus=placement.server)
    driver_cpus = os.sched_getaffinity(0)
    try:
        server.start()
        if n:
            os.sched_setaffinity(0, set().union(*(procfs.parseCpus(c) for c in placement.clients)))
        run_tools(opts, server, [[exe] + load_args + ["-w0", f"-d{opts.warm:g}"]] * k, placement, 30)
        outs, codes, window, pins, pids = run_tools(
            opts, server, [[exe] + load_args + ["-w0", f"-d{opts.dur:g}"]] * k, placement, 60)
        if not server.alive():
            record["void"].append("server exited during the run")
        check_pinning(opts, pids, pins, record, placement)
    finally:
        os.sched_setaffinity(0, driver_cpus)
        server.stop()
    record["checks"].update(server.engines)
    rs = [parse_load_uring(out) for out in outs]
    if any("answers" not in r for r in rs):
        raise BenchError(f"load_uring gave no result (exit {codes}): {outs[0][-300:]}")
    kinds = {key: sum(r.get(key) or 0 for r in rs)
             for key in ("non200", "connect_errors", "read_errors", "write_errors", "closed_early")}
    kinds = {key: v for key, v in kinds.items() if v}
    errors = sum(kinds.values())
    connected = sum(r.get("connected_at_end") or 0 for r in rs)
    figs = window_checks(record, window, sum(r["answers"] for r in rs))
    record["checks"].update({"errors": errors, "connected_at_end": connected,
                             "answered_conns": sum(r.get("answered_conns") or 0 for r in rs), "exit": codes})
    record["metrics"].update({"rps": sum(r.get("rps") or 0 for r in rs),
                              "p50_ms": max(r.get("p50_us", 0) for r in rs) / 1e3,
                              "p99_ms": max(r.get("p99_us", 0) for r in rs) / 1e3})
    if errors or any(codes):
        record["void"].append(f"load_uring: errors {kinds}, exit {codes}")
    if not all(r["answers"] for r in rs):
        record["void"].append("no answers")
    if connected != CONNS * k:
        record["void"].append(f"{connected} of {CONNS * k} connected at the end")
    if figs["passive_opens"] != CONNS * k:  # the window holds the measured runs' own connects
        record["void"].append(f"{figs['passive_opens']} connections accepted in the window, not {CONNS * k}")


def scenario_balance(opts, target, record):
    """Loop balance: the server runs unpinned (on --balance-cpus, so one loop per CPU), the load
    generator shares those CPUs (unpinned too, at the same priority unless --balance-client-nice).
    For each connection count: a fresh server, warm-up, then over the measured window every server
    thread's utime+stime from /proc/PID/task/TID/stat; the figure is the busiest thread's share of
    the server's total. A share is a ratio of the server's own CPU times, so CPU the client or other
    work takes away scales every thread alike and drops out."""
    cpus = opts.balance_cpus
    want = procfs.parseCpus(cpus)
    record["checks"]["balance"] = {}
    for conns in BALANCE_CONNS:
        server = Server(target, opts, cpus=cpus)
        marks = {}

        def on_measure(started, pids):
            lines = [procfs.cpuLine(c) for c in want]  # the two CPUs, not the machine's others
            marks["start" if started else "end"] = (time.monotonic(), procfs.threadTimes(pids),
                                                    {k: sum(line[k] for line in lines) for k in lines[0]})

        try:
            server.start()
            result, window, pin, pids = run_load(
                opts, server, ["-c", str(conns), "-w", str(opts.warm), "-d", str(opts.dur)],
                on_measure=on_measure, cpus=cpus, nice=opts.balance_client_nice)
            if not server.alive():
                record["void"].append(f"{conns} conns: server exited during the run")
            server_pin = procfs.affinity(pids)
            wrong = sorted({v for v in server_pin.values() if procfs.parseCpus(v) != want})
            if not server_pin or wrong:
                record["void"].append(f"{conns} conns: pinning: server threads on {wrong or 'none'}")
            if procfs.parseCpus(pin) != want:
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


def tcp_delta_passive(window):
    if window.start and window.end:
        return window.end["tcp"].get("PassiveOpens", 0) - window.start["tcp"].get("PassiveOpens", 0)
    return 0


def tool_throughput(opts, target, record, warm_argv, argv, closing=False):
    """ab or wrk on the client CPU: an unmeasured warm-up run, then the measured one; returns its output,
    exit code and window."""
    server = Server(target, opts, closing=closing)
    try:
        server.start()
        run_tool(opts, server, warm_argv, 30)
        out, rc, window, pin, pids = run_tool(opts, server, argv, 60)
        if not server.alive():
            record["void"].append("server exited during the run")
        check_pinning(opts, pids, pin, record)
    finally:
        server.stop()
    record["checks"].update(server.engines)
    return out, rc, window


def scenario_http10(opts, target, record):
    url = f"http://127.0.0.1:{PORT}/"
    seconds = str(max(1, round(opts.dur)))
    out, rc, window = tool_throughput(
        opts, target, record, ["ab", "-q", "-r", "-c", str(AB_CONNS), "-t", "1", "-n", "1000000", url],
        ["ab", "-r", "-c", str(AB_CONNS), "-t", seconds, "-n", "1000000", url], closing=True)
    r = parse_ab(out)
    figs = window_checks(record, window, r["answers"])
    record["checks"].update({"errors": r["errors"], "failed": r["failed"], "non200": r["non2xx"], "exit": rc})
    record["metrics"].update({"rps": r["rps"], "p99_ms": r["p99_ms"]})
    if r["errors"] or rc != 0:
        record["void"].append(f"ab: {r['failed']} failed, {r['non2xx']} non-2xx, exit {rc}")
    cpr = figs.get("conn_per_req", 0)
    if not 0.95 <= cpr <= 1.05:
        record["void"].append(f"connections per request {cpr:.3f}, not 1")


def scenario_wrk(opts, target, record):
    url = f"http://127.0.0.1:{PORT}/"
    out, rc, window = tool_throughput(
        opts, target, record, ["wrk", "-t1", f"-c{CONNS}", "-d1s", url],
        ["wrk", "-t1", f"-c{CONNS}", f"-d{max(1, round(opts.dur))}s", "--latency", url])
    r = parse_wrk(out)
    window_checks(record, window, r["answers"])
    record["checks"].update({"errors": r["errors"], "socket_errors": r["socket_errors"], "non200": r["non2xx"]})
    record["metrics"].update({"rps": r["rps"], "p99_ms": r["p99_ms"]})
    if r["errors"] or rc != 0 or not r["answers"]:
        record["void"].append(f"wrk: {r['socket_errors']} socket errors, {r['non2xx']} non-2xx, exit {rc}")


def scenario_memory(opts, target, record):
    server = Server(target, opts)
    samples, estab = [], []
    holding, done = threading.Event(), threading.Event()

    def sampler():  # RSS every 0.1 s while the connections are held
        while not done.is_set():
            if holding.is_set():
                samples.append(procfs.rssKib(server.pids()))
                if len(samples) == 10:
                    estab.append(procfs.socketsOnPort("01", PORT))  # server side: local port 8080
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
        idle_rss, idle_pss = procfs.rssKib(pids), procfs.pssKib(pids)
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


def callgrind_dump(pid, out, parts):
    """Asks callgrind in the server (through vgdb, which reaches it also while it waits in io_uring_enter,
    where valgrind delivers no signal) to write the counts since the last dump and zero them; returns the
    instructions of that part."""
    p = subprocess.run(["callgrind_control", "--dump", str(pid)], capture_output=True, text=True, timeout=60)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        files = [f for f in glob.glob(out + ".*") if re.fullmatch(r"\.\d+", f[len(out):])]
        if len(files) > parts:
            newest = max(files, key=lambda f: int(f.rsplit(".", 1)[1]))
            try:
                return callgrind_total(newest)
            except (BenchError, OSError):
                pass  # still being written
        time.sleep(0.1)
    raise BenchError(f"callgrind_control --dump {pid} gave no dump: {(p.stdout + p.stderr)[-200:]}")


def scenario_instructions(opts, target, record):
    """User-space instructions per request: one server under callgrind, W warm-up requests, then two
    intervals of S and S + 10,000 keep-alive requests on one new connection each, each ended by a dump;
    (Ir of the second - Ir of the first) / 10,000 cancels a connection's set-up and close."""
    out = os.path.join(tempfile.gettempdir(), f"bench-callgrind-{target.name}-{os.getpid()}.out")
    server = Server(target, opts, callgrind_out=out)
    totals, counts = [], [opts.cg_warm, opts.cg_warm, opts.cg_warm + opts.cg_reqs]
    try:
        server.start()
        pid = server.proc.pid  # taskset and any prefix exec, so this is valgrind's process
        for i, count in enumerate(counts):
            result, _, pin, pids = run_load(opts, server, ["-c", "1", "-n", str(count), "-t", "300"], timeout=320)
            check_pinning(opts, pids, pin, record)
            load_checks(result, record)
            if result["answers_total"] != count:
                record["void"].append(f"{result['answers_total']} of {count} answered")
            totals.append(callgrind_dump(pid, out, i))
        record["checks"].update(server.engines)
    finally:
        server.stop(grace=5.0)  # every count is in the dumps: the exit's own counts are not needed
        for f in glob.glob(out + "*"):
            os.unlink(f)
    record["metrics"]["ir_per_req"] = (totals[2] - totals[1]) / opts.cg_reqs
    record["checks"].update({"ir_totals": totals, "requests": counts})


# ---------------------------------------------------------------------------------------------
# The registry: a new scenario is one entry here

@dataclass
class Row:
    """One figure of a scenario: the metric it reads from each run, its label, whether higher is better,
    its format (rate, ms, us, mib, pct, int) and, optionally, a goal for the project's binaries: ("min" or
    "max", factor, compared with "ref", the calibration reference of the run, or None for the figure)."""
    metric: str
    label: str
    higher: bool
    kind: str
    goal: tuple = None


@dataclass
class Scenario:
    """A scenario: its runner, the figures it makes, the checks the report notes (check key, label,
    "median" or "min", format), whether a run without --only includes it, whether it runs in round 1
    only (deterministic figures) and the names it had before."""
    name: str
    run: Callable
    rows: list
    notes: tuple = ()
    default: bool = True
    once: bool = False
    aliases: tuple = ()
    needs_shared: bool = False  # needs load_uring from the shared harness


def ref_goal(bound, factor):
    return (bound, factor, "ref")


def multicore(n):
    """The n-core scenarios: the server on n CPUs, a load process on each load CPU (see cores())."""
    rps, p99, cpu = ("rps", "req/s", True, "rate"), ("p99_ms", "p99 ms", False, "ms"), ("cpu_us", "CPU µs/req", False, "us")

    def rows(what, *figures):
        return ([Row(metric, f"{what} on {n} cores, {label}", higher, kind) for metric, label, higher, kind in figures]
                + [Row("busiest", f"busiest thread's CPU share, {what} on {n} cores", False, "pct")])

    return [
        Scenario(f"keepalive-{n}core", lambda o, t, r: throughput(o, t, r, [], n=n),
                 rows("keep-alive", rps, p99, cpu), default=False),
        Scenario(f"keepalive-{n}core-uc", lambda o, t, r: uring_throughput(o, t, r, [f"-c{CONNS}"], n=n),
                 rows("keep-alive (io_uring client)", rps, p99, cpu), default=False, needs_shared=True),
        Scenario(f"pipelined-{n}core", lambda o, t, r: throughput(o, t, r, ["-p", str(PIPELINE_DEPTH)], n=n),
                 rows("pipelined", rps, cpu), default=False),
        Scenario(f"pipelined-{n}core-uc",
                 lambda o, t, r: uring_throughput(o, t, r, [f"-c{CONNS}", f"-p{PIPELINE_DEPTH}"], n=n),
                 rows("pipelined (io_uring client)", rps, cpu), default=False, needs_shared=True),
        Scenario(f"churn-{n}core", lambda o, t, r: throughput(o, t, r, ["-C"], n=n, closing=True, one_conn_each=True),
                 rows("new connection each", rps, cpu), notes=(("conn_per_req", "conn/req", "median", "{:.2f}"),),
                 default=False),
        Scenario(f"manyconns-{n}core", lambda o, t, r: throughput(o, t, r, [], n=n, many=True),
                 rows("10,000 conns", rps, p99, cpu), notes=(("ramp_s", "ramp", "median", "{:.2f}s"),),
                 default=False),
    ]


SCENARIOS = [
    Scenario("keepalive-1core", lambda o, t, r: throughput(o, t, r, []), [
        Row("rps", "keep-alive (64 conns) req/s", True, "rate", ref_goal("min", 1.05)),
        Row("p99_ms", "keep-alive p99 ms", False, "ms"),
        Row("cpu_us", "keep-alive CPU µs/req", False, "us", ref_goal("max", 0.85)),
        Row("cpu_si_us", "keep-alive CPU+softirq µs/req", False, "us")], aliases=("keepalive",)),
    Scenario("keepalive-1core-uc", lambda o, t, r: uring_throughput(o, t, r, [f"-c{CONNS}"]), [
        Row("rps", "keep-alive, io_uring client, req/s", True, "rate", ref_goal("min", 1.25)),
        Row("p99_ms", "keep-alive, io_uring client, p99 ms", False, "ms"),
        Row("cpu_us", "keep-alive, io_uring client, CPU µs/req", False, "us", ref_goal("max", 0.85))],
        aliases=("keepalive-uc",), needs_shared=True),
    Scenario("pipelined-1core", lambda o, t, r: throughput(o, t, r, ["-p", str(PIPELINE_DEPTH)]), [
        Row("rps", "pipelined (16/write) req/s", True, "rate", ref_goal("min", 1.0)),
        Row("cpu_us", "pipelined CPU µs/req", False, "us", ref_goal("max", 1.0))], aliases=("pipelined",)),
    Scenario("pipelined-1core-uc", lambda o, t, r: uring_throughput(o, t, r, [f"-c{CONNS}", f"-p{PIPELINE_DEPTH}"]), [
        Row("rps", "pipelined, io_uring client, req/s", True, "rate"),
        Row("cpu_us", "pipelined, io_uring client, CPU µs/req", False, "us")],
        aliases=("pipelined-uc",), needs_shared=True),
    Scenario("churn-1core", lambda o, t, r: throughput(o, t, r, ["-C"], closing=True, one_conn_each=True), [
        Row("rps", "new connection each req/s", True, "rate"),
        Row("cpu_us", "new connection CPU µs/req", False, "us", ref_goal("max", 0.95)),
        Row("cpu_si_us", "new connection CPU+softirq µs/req", False, "us")],
        notes=(("conn_per_req", "conn/req", "median", "{:.2f}"),), aliases=("churn",)),
    Scenario("http10", scenario_http10, [
        Row("rps", "HTTP/1.0 (ab -c32) req/s", True, "rate"),
        Row("cpu_us", "HTTP/1.0 CPU µs/req", False, "us")],
        notes=(("conn_per_req", "conn/req", "median", "{:.2f}"),)),
    Scenario("manyconns", lambda o, t, r: throughput(o, t, r, [], many=True), [
        Row("rps", "10,000 conns req/s", True, "rate", ref_goal("min", 1.15)),
        Row("p99_ms", "10,000 conns p99 ms", False, "ms", ref_goal("max", 0.90)),
        Row("cpu_us", "10,000 conns CPU µs/req", False, "us")],
        notes=(("ramp_s", "ramp", "median", "{:.2f}s"),)),
    Scenario("memory", scenario_memory, [
        Row("idle_rss_mib", "idle RSS MiB", False, "mib", ("max", 2.0, None)),
        Row("idle_pss_mib", "idle PSS MiB", False, "mib"),
        Row("bytes_per_conn", "RSS bytes per open conn", False, "int", ("max", 128, None))],
        notes=(("estab", "estab", "min", "{}"),)),
    Scenario("startup", scenario_startup, [Row("ms", "start-up ms (exec→first answer)", False, "ms")]),
    Scenario("instructions", scenario_instructions, [
        Row("ir_per_req", "instructions/req (callgrind)", False, "int", ref_goal("max", 1.25))], once=True),
    Scenario("balance", scenario_balance,
             [Row(f"busiest_{n}", f"balance, {n} conns: busiest thread's CPU share", False, "pct", ("max", 0.60, None))
              for n in BALANCE_CONNS]
             + [Row(f"rps_{n}", f"balance, {n} conns: req/s (2 CPUs shared with the client)", True, "rate")
                for n in BALANCE_CONNS]),
    Scenario("wrk", scenario_wrk, [Row("rps", "wrk -t1 -c64 req/s", True, "rate"),
                                   Row("p99_ms", "wrk -t1 -c64 p99 ms", False, "ms")]),
] + [s for n in MULTI_CORES for s in multicore(n)]

BY_NAME = {s.name: s for s in SCENARIOS}
# Earlier names of the scenarios, still accepted by --only/--skip and read from older JSON files.
ALIASES = {alias: s.name for s in SCENARIOS for alias in s.aliases}
