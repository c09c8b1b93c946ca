#!/usr/bin/env python3
"""Benchmark driver behind run.sh (Python 3 standard library only).

Starts each server alone, pinned to its CPUs (one, or N in the multi-core scenarios), drives it
from the load CPUs with load/load_uring/ab/wrk, checks every answer, interleaves the targets round by round and writes a
markdown table and a JSON record to bench/results/. run.sh puts it in a network namespace.
"""

import argparse
import datetime
import hashlib
import json
import os
import platform
import re
import resource
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchdriver.common import BUILD, HERE, RESULTS, SECCOMP_DENY, SHARED_TOOLS, BenchError  # noqa: E402
from benchdriver.report import tables  # noqa: E402
from benchdriver.scenarios import ALIASES, BY_NAME, SCENARIOS  # noqa: E402
from benchdriver.servers import PEERS, Target  # noqa: E402
from benchdriver.statistics import rows, summarize  # noqa: E402


# ---------------------------------------------------------------------------------------------
# Main

def versions():
    def first(argv):
        try:
            p = subprocess.run(argv, capture_output=True, text=True, timeout=10)
            return (p.stdout + p.stderr).strip().splitlines()[0]
        except (OSError, IndexError, subprocess.TimeoutExpired):
            return None
    return {"nginx": first(["nginx", "-v"]), "haproxy": first(["haproxy", "-v"]), "wrk": first(["wrk", "-v"]), "ab": first(["ab", "-V"]),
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
    p = argparse.ArgumentParser(description="Interleaved benchmark of tarnwell, nginx, HAProxy and the calibration servers.")
    p.add_argument("--bin", action="append", default=[], metavar="[NAME=][PREFIX... ]PATH",
                   help="a project binary as target NAME (default 'tarnwell'); repeatable; words before PATH "
                        "are a prefix command that execs PATH (e.g. a seccomp filter)")
    p.add_argument("--no-uring", default="", metavar="NAME,...",
                   help="run these --bin targets behind bench/build/seccomp-deny io_uring_setup (the epoll engine)")
    p.add_argument("--rounds", type=int, help="rounds (default 5; --quick: 1)")
    p.add_argument("--quick", action="store_true", help="1 round, 1.5 s runs, fewer callgrind requests")
    p.add_argument("--dur", type=float, help="measured seconds per throughput run (default 3)")
    p.add_argument("--warm", type=float, help="unmeasured warm-up seconds before each run (default 0.5)")
    p.add_argument("--only", help="comma-separated scenarios: " + ",".join(s.name for s in SCENARIOS)
                   + " (without --only: all but the multi-core ones)")
    p.add_argument("--skip", help="comma-separated scenarios to leave out")
    p.add_argument("--targets", help="comma-separated targets, in this order (default nginx,limit and every --bin; "
                                     "also haproxy, calibrate, uring_limit)")
    p.add_argument("--ref", help="calibration reference of the ratios and goals (default limit if measured, "
                                 "else calibrate)")
    p.add_argument("--balance-cpus", default="0,1", help="CPUs of server and client in the balance scenario")
    p.add_argument("--balance-client-nice", type=int, default=0,
                   help="niceness added to the load generator in the balance scenario (default 0: same as the server)")
    p.add_argument("--server-cpus", default="0")
    p.add_argument("--client-cpus", default="1")
    p.add_argument("--multi-server-cpus", help="server CPUs of the KIND-Ncore scenarios whose N is their count "
                                               "(default 0..N-1)")
    p.add_argument("--multi-client-cpus", help="load CPUs beside --multi-server-cpus, one load process each "
                                               "(default the max(N, 3) CPUs after the server's)")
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
        for scenario, row in rows():  # rows added since the file was written
            summary.setdefault(scenario, {}).setdefault(row.metric,
                                                        {t: {"void": 0, "ratio": {}} for t in meta["targets"]})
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

    targets = {name: Target(name, name) for name in PEERS}
    no_uring = {n for n in opts.no_uring.split(",") if n}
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
        if name in no_uring:  # the container runtimes' default: io_uring refused, so the epoll engine
            if not os.access(SECCOMP_DENY, os.X_OK):
                print(f"driver.py: {SECCOMP_DENY} missing: run.sh builds it", file=sys.stderr)
                return 2
            prefix = [SECCOMP_DENY, "io_uring_setup", "--"] + prefix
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
    unknown = no_uring - set(projects)
    if unknown:
        print(f"driver.py: --no-uring {','.join(sorted(unknown))}: not a --bin name", file=sys.stderr)
        return 2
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
    scenarios = ([ALIASES.get(s, s) for s in opts.only.split(",")] if opts.only
                 else [s.name for s in SCENARIOS if s.default])
    skip = {ALIASES.get(s, s) for s in (opts.skip or "").split(",")}
    scenarios = [s for s in scenarios if s not in skip]
    for s in scenarios:
        if s not in BY_NAME:
            print(f"driver.py: unknown scenario {s}", file=sys.stderr)
            return 2
    if "uring_limit" in names or any(BY_NAME[s].needs_shared for s in scenarios):
        try:
            with open("/proc/sys/kernel/io_uring_disabled") as f:
                disabled = f.read().strip()
        except OSError:
            disabled = "0"
        if disabled == "2" or (disabled == "1" and os.geteuid() != 0):
            print(f"driver.py: kernel.io_uring_disabled = {disabled}: uring_limit and the -uc rows cannot run",
                  file=sys.stderr)
            return 2
    for peer in ("nginx", "haproxy"):
        if peer in names and not shutil.which(peer):
            print(f"driver.py: {peer} missing; run sudo bench/setup.sh", file=sys.stderr)
            return 2

    started = datetime.datetime.now(datetime.timezone.utc)
    meta = {"date": started.isoformat(timespec="seconds"), "machine": machine(), "versions": versions(),
            "targets": names, "projects": projects, "ref": ref, "binaries": binaries,
            "loadavg_start": loadavg(),
            "options": {"rounds": opts.rounds, "dur": opts.dur, "warm": opts.warm, "scenarios": scenarios,
                        "server_cpus": opts.server_cpus, "client_cpus": opts.client_cpus,
                        "multi_server_cpus": opts.multi_server_cpus, "multi_client_cpus": opts.multi_client_cpus,
                        "no_uring": sorted(no_uring),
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
            if BY_NAME[scenario].once and rnd > 1:
                continue  # deterministic: one run per target
            for name in order:
                record = {"round": rnd, "scenario": scenario, "target": name, "metrics": {}, "checks": {},
                          "void": [], "loadavg": loadavg()}
                t0 = time.monotonic()
                try:
                    BY_NAME[scenario].run(opts, targets[name], record)
                except BenchError as e:
                    record["void"].append(str(e))
                record["seconds"] = round(time.monotonic() - t0, 2)
                runs.append(record)
                shown = ", ".join(f"{k} {v:.4g}" for k, v in record["metrics"].items() if isinstance(v, float))
                print(f"[round {rnd}/{opts.rounds}] {scenario:12s} {name:10s} {shown}"
                      + (f"  VOID: {'; '.join(record['void'])}" if record["void"] else ""), flush=True)


if __name__ == "__main__":
    sys.exit(main())
