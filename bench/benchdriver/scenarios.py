"""The load generators and their parsers, the checks on every run, and the scenarios (RUNNERS)."""

from .common import *  # noqa: F401,F403
from .procfs import *  # noqa: F401,F403
from .servers import *  # noqa: F401,F403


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
