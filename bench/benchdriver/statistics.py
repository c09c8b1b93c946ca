"""The rows and goals of the summary, and medians, spreads and ratios over the rounds."""

from .common import *  # noqa: F401,F403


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
