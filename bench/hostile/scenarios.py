#!/usr/bin/env python3
"""Hostile-load scenarios for the server: each starts the server (unpinned, one loop per CPU, for the crowd
scenarios; pinned to one CPU for the others), drives the `hostile` tool (built from hostile.c) on a CPU of its
own, samples the server's resident memory and descriptor count from /proc, and prints a summary plus a JSON
record under results/. Run through run.sh, which builds the tool and enters a
private network namespace; every scenario is bounded in time. `scenarios.py --help` lists them."""

import argparse
import csv
import datetime
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
import launcher  # noqa: E402  (the shared way to start a server)
import procfs  # noqa: E402  (the shared /proc readers)
TOOL = os.path.join(HERE, "build", "hostile")
RESULTS = os.path.join(HERE, "results")
MIB = 1024 * 1024


NICE = 0  # --nice: the scheduling priority of the server and the tools, for a machine shared with other work


def pinned(cpus, argv):
    argv = ["taskset", "-c", cpus, *argv] if cpus else list(argv)
    return ["nice", "-n", str(NICE), *argv] if NICE else argv


def procStatusBytes(pid, field):
    """A "N kB" field of /proc/PID/status in bytes, summed over the process tree (a server launched with
    workers, nginx, is measured whole); None once the process is gone."""
    values = [v for v in (procfs.statusField(p, field) for p in procfs.tree(pid)) if v]
    return sum(int(v.split()[0]) for v in values) * 1024 if values else None


def procRss(pid):
    """VmRSS in bytes, or None once the process is gone."""
    return procStatusBytes(pid, "VmRSS")


def procHwm(pid):
    """VmHWM: the peak resident memory since the process started, which no sampling interval misses."""
    return procStatusBytes(pid, "VmHWM")


def procSched(pid):
    """(seconds run, seconds runnable but waiting for a CPU) summed over the process tree's threads. The wait
    shows how much of a run the server spent queued behind other work on a shared machine."""
    threads = procfs.threadTimes(procfs.tree(pid)).values()
    if not threads:
        return None
    return sum(t[2] for t in threads) / 1e9, sum(t[3] for t in threads) / 1e9


def schedBetween(before, after):
    if before is None or after is None:
        return None
    return {"runSeconds": round(after[0] - before[0], 3), "waitingForCpuSeconds": round(after[1] - before[1], 3)}


class Sampler:
    """Samples a process's RSS and descriptor count every `interval` seconds in a thread."""

    def __init__(self, pid, interval=0.05):
        self.pid = pid
        self.interval = interval
        self.samples = []  # (monotonic, rss bytes, fds)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def _run(self):
        while not self._stop.is_set():
            rss, fds = procRss(self.pid), procfs.fdCount(self.pid)
            if rss is None:
                return
            self.samples.append((time.monotonic(), rss, fds))
            self._stop.wait(self.interval)

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=2)

    def between(self, start, end):
        return [s for s in self.samples if start <= s[0] <= end]

    def peakRss(self, start=0, end=float("inf")):
        chosen = self.between(start, end)
        return max(s[1] for s in chosen) if chosen else None

    def peakFds(self, start=0, end=float("inf")):
        chosen = self.between(start, end)
        return max(s[2] for s in chosen if s[2] is not None) if chosen else None


class ServerProcess:
    """The server under test, pinned, started by the shared launcher; its standard error is also kept in a
    file under results/."""

    def __init__(self, path, cpus):
        self.path = path
        self.cpus = cpus
        self.errPath = None
        self.launched = None
        self.proc = None
        self.exitTime = None

    def start(self):
        os.makedirs(RESULTS, exist_ok=True)
        self.errPath = os.path.join(RESULTS, "server-stderr.log")
        argv = pinned(self.cpus, [self.path])
        # Ready once it listens; the log line is not awaited, so a server that logs differently still runs.
        self.launched = launcher.Server(argv[-1:], prefix=argv[:-1], readyLine=None, probe="connect",
                                        logPath=self.errPath, startTimeout=5.0)
        try:
            self.launched.start()
        except AssertionError as e:
            self.launched.kill()
            raise SystemExit(f"server did not start: {e}") from None
        self.proc = self.launched.proc
        return self

    @property
    def pid(self):
        return self.proc.pid

    def log(self):
        return self.launched.stderrText()

    def messages(self):
        return [line[20:] if len(line) > 20 else line for line in self.log().splitlines()]

    def stop(self, timeout=10):
        """SIGTERM by PID; returns (exit status, seconds from the signal to the exit)."""
        if self.proc.poll() is not None:
            return self.proc.returncode, 0.0
        sent = self.launched.sendSignal(signal.SIGTERM)
        try:
            status = self.launched.waitExit(timeout)
        except AssertionError:
            self.launched.kill()
            status = self.proc.wait()
        self.exitTime = self.launched.exitTime or time.monotonic()
        return status, self.exitTime - sent

    def kill(self):
        if self.launched:
            self.launched.kill()


class Tool:
    """One run of the hostile tool; `result` lines are collected per group, `ready` is an event. A probe runs
    with a real-time priority on the load CPU: it sleeps most of the time, and when its answer comes it runs
    at once instead of waiting behind the load tool, so its latency is the server's."""

    def __init__(self, args, cpus, groups, timeout, probe=False):
        argv = pinned(cpus, [TOOL, *args, *groups])
        self.argv = ["chrt", "-f", "10", *argv] if probe else argv
        self.timeout = timeout
        self.results = {}
        self.stats = []
        self.readyAt = None
        self.ready = threading.Event()
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(self.argv, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        return self

    def _read(self):
        for line in self.proc.stdout:
            kind, _, payload = line.partition(" ")
            if kind == "ready":
                self.readyAt = time.monotonic()
                self.readyInfo = json.loads(payload)
                self.ready.set()
            elif kind == "stats":
                self.stats.append((time.monotonic(), json.loads(payload)))
            elif kind == "result":
                record = json.loads(payload)
                self.results[record["group"]] = record

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)

    def wait(self):
        try:
            self.proc.wait(timeout=self.timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self._reader.join(timeout=5)
        return self.results


def checkLog(server):
    """Lines other than the start and stop lines; the server logs nothing for hostile clients."""
    return [m for m in server.messages() if m not in ("Starting Server", "Shutting down")]


def mib(value):
    return None if value is None else round(value / MIB, 2)


def save(name, record):
    os.makedirs(RESULTS, exist_ok=True)
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    path = os.path.join(RESULTS, f"{name}-{stamp}.json")
    with open(path, "w") as f:
        json.dump(record, f, indent=1)
    print(f"saved {path}")


def groupSummary(r, *extra):
    keys = ["count", "opened", "peakOpen", "connectErrors", "answers", "status", "cutNoAnswer",
            "unexpectedClose", "resets", "badAnswers", *extra]
    return {k: r[k] for k in keys if k in r}


def probeGroup(intervalMs=5, start=0, timeoutMs=0, splitMs=0, name="probe"):
    group = f"keepalive:count=1,interval={intervalMs},start={start},name={name}"
    if timeoutMs:
        group += f",timeout={timeoutMs}"
    if splitMs:
        group += f",split={splitMs}"
    return group


def probeSummary(r):
    """The normal client's view: answers, the ones it missed (not answered within its timeout, cut, or not
    even connected), and latency, where a missed answer counts as the timeout."""
    lat = r["latencyMs"]
    return {"answers": r["answers"], "missed": r["missed"] + r["cutNoAnswer"] + r["connectErrors"],
            "timeouts": r["missed"], "cut": r["cutNoAnswer"], "connectErrors": r["connectErrors"],
            "p50Ms": lat.get("p50"), "p99Ms": lat.get("p99"), "maxMs": lat.get("max"), "n": lat["n"]}


def crowdTiming(results, limitMs=3000, slackMs=200):
    """When the server answered or cut each crowd connection, counted from the connection's first byte; the
    cuts are the read limit's, which should fall within [limit, limit + slack]."""
    cuts = [v for r in results for v in r.get("cutFromFirstByteMsAll", [])]
    answers = [v for r in results for v in r.get("answerFromFirstByteMsAll", [])]

    def spread(values):
        if not values:
            return {"n": 0}
        values = sorted(values)
        pick = lambda q: values[min(len(values) - 1, int(q * len(values)))]
        return {"n": len(values), "min": values[0], "p50": pick(0.5), "p99": pick(0.99), "max": values[-1]}

    return {
        "connections": sum(r["count"] for r in results), "answered": sum(r["answers"] for r in results),
        "status": {k: sum(r["status"][k] for r in results) for k in results[0]["status"]},
        "cut": sum(r["cutNoAnswer"] for r in results), "connectErrors": sum(r["connectErrors"] for r in results),
        "answerFromFirstByteMs": spread(answers), "cutFromFirstByteMs": spread(cuts),
        "cutsBeforeLimit": sum(1 for v in cuts if v < limitMs),
        "cutsWithinLimitWindow": sum(1 for v in cuts if limitMs <= v <= limitMs + slackMs),
        "cutsLate": sum(1 for v in cuts if v > limitMs + slackMs),
    }


def finish(args, name, server, record):
    record["nice"] = NICE
    record["serverCpus"] = args.server_cpus or "all"
    record["loadCpus"] = args.load_cpus or "all"
    if os.environ.get("NGINX_HEADER_BUFFERS"):
        record["nginxHeaderBuffers"] = os.environ["NGINX_HEADER_BUFFERS"]
    status, stopSeconds = server.stop()
    record["serverExit"] = status
    record["stopSeconds"] = round(stopSeconds, 3)
    record["otherLogLines"] = checkLog(server)
    print(json.dumps(record, indent=1))
    save(name, record)


# Scenarios -------------------------------------------------------------------------------------------------

def runCrowd(args, name, crowdGroups, probes, params, timing=True, untilDone=True):
    """The server idle, then a crowd (groups that end by themselves, or that reconnect until args.seconds
    have passed) while probes keep asking on their own connections. Records the probes' answers, the crowd's timing, the server's peak RSS, and its RSS 2 s after
    the crowd left against the idle figure."""
    server = ServerProcess(args.server, args.server_cpus).start()
    sampler = Sampler(server.pid).start()
    time.sleep(0.5)
    idle = procRss(server.pid)
    probe = Tool(["--duration", str(args.seconds + 60)], args.load_cpus, probes, args.seconds + 70, probe=True)
    probe.start()
    time.sleep(0.5)
    began = time.monotonic()
    sched = procSched(server.pid)
    crowd = Tool(["--duration", str(args.seconds), *(["--until-done"] if untilDone else [])], args.load_cpus,
                 crowdGroups, args.seconds + 20)
    crowd.start()
    crowd.wait()
    left = time.monotonic()  # the tool has exited: every crowd connection is closed
    probe.stop()
    probe.wait()
    sched = schedBetween(sched, procSched(server.pid))
    time.sleep(max(0.0, left + 2.0 - time.monotonic()))
    after = procRss(server.pid)
    # Later still: memory a server keeps until its read limits end the connections whose clients left shows
    # as a difference between the two.
    time.sleep(max(0.0, left + 5.0 - time.monotonic()))
    after5 = procRss(server.pid)
    hwm = procHwm(server.pid)
    sampler.stop()
    results = list(crowd.results.values())
    record = {
        "scenario": name, "server": args.server, "params": params,
        "probe": {k: probeSummary(v) for k, v in probe.results.items()},
        "rssIdleMiB": mib(idle), "rssPeakMiB": mib(sampler.peakRss(began)), "rssHighWaterMiB": mib(hwm),
        "rssAfter2sMiB": mib(after), "rssAfterMinusIdleMiB": mib(after - idle) if after and idle else None,
        "rssAfter5sMiB": mib(after5),
        "fdsPeak": sampler.peakFds(began), "crowdSeconds": round(left - began, 2), "serverCpu": sched,
        "crowd": crowdTiming(results) if timing else None,
        "groups": {r["group"]: groupSummary(r, "cutMs", "latencyMs", "sendBlocked", "bytesSent") for r in results},
    }
    finish(args, name, server, record)
    print(crowdLine(record))


def peakOf(record):
    """The larger of the sampled peak and VmHWM: the kernel updates the high-water mark lazily, so a sample can
    exceed it, and a peak between samples only shows in it."""
    return max(v for v in (record.get("rssPeakMiB"), record.get("rssHighWaterMiB")) if v is not None)


def crowdLine(record):
    """One line of the figures a crowd scenario is judged by."""
    probes = " ".join(f"{k} p50 {v['p50Ms']} p99 {v['p99Ms']} max {v['maxMs']} ms, {v['answers']} answers, "
                      f"{v['missed']} missed;" for k, v in record["probe"].items())
    c = record["crowd"]
    crowd = (f"crowd {c['answered']} answered, {c['cut']} cut ({c['cutsWithinLimitWindow']} at 3.0-3.2 s, "
             f"{c['cutsLate']} late, max {c['cutFromFirstByteMs'].get('max')} ms);") if c else ""
    return (f"{record['scenario']} {os.path.basename(record['server'])} [{record['serverCpus']}]: {probes} {crowd} "
            f"RSS idle {record['rssIdleMiB']}, peak {peakOf(record)}, 2 s after {record['rssAfter2sMiB']}, "
            f"5 s after {record['rssAfter5sMiB']} MiB")


def fastCrowd(kind, args):
    """args.conns connections each send a whole ~1 MiB head as fast as loopback takes it, 64 KiB per send,
    round-robin over the crowd; each one answered or cut is replaced at once, so the crowd stays whole for
    args.seconds."""
    group = (f"slow:count={args.conns},kind={kind},size={args.size},piece={args.size + 100},interval=0,"
             f"burst=65536,reconnect=1,raw=1,name=crowd")
    return [group]


def redirectCrowd(args):
    """A crowd sending long targets that need a redirect (GET /aaa...a//b): each answer is a 301 whose
    Location is as long as the target."""
    runCrowd(args, "redirect-crowd", fastCrowd("redirect", args),
             [probeGroup(args.probe_every, timeoutMs=1000)],
             {"conns": args.conns, "size": args.size, "burst": 65536, "probeEveryMs": args.probe_every,
              "seconds": args.seconds}, untilDone=False)


def fastHeads(args):
    """A crowd sending ~1 MiB headers (a long header value) as fast as loopback allows."""
    runCrowd(args, "fast-heads", fastCrowd("header", args), [probeGroup(args.probe_every, timeoutMs=1000)],
             {"conns": args.conns, "size": args.size, "burst": 65536, "probeEveryMs": args.probe_every,
              "seconds": args.seconds}, untilDone=False)


def twoPieceUnderCap(args):
    """Waves of args.conns long targets a second, sent slowly, keep the held memory at the cap; a probe sends
    whole requests and another sends each request in two writes 20 ms apart."""
    waves = [f"slow:count={args.conns},kind=target,size={args.size},piece={args.piece},interval={args.interval},"
             f"start={k * 1000},raw=1,name=wave{k}" for k in range(int(args.seconds))]
    probes = [probeGroup(args.probe_every, timeoutMs=2000, name="whole"),
              probeGroup(args.probe_every, timeoutMs=2000, splitMs=20, name="twoPiece")]
    args.seconds += 8  # the last wave's connections live up to their read limit
    runCrowd(args, "two-piece-under-cap", waves, probes,
             {"wavesPerSecond": args.conns, "waves": len(waves), "size": args.size, "piece": args.piece,
              "intervalMs": args.interval, "probeEveryMs": args.probe_every, "probeTimeoutMs": 2000})


def largeHeaders(args, kind="header"):
    """1,000 connections each send a ~1 MiB head in pieces while a probe keeps asking on its own connection.
    A few more connections, starting once the crowd is under way, send the same head quickly, to show that a
    whole head at the limit is still served beside it."""
    groups = [f"slow:count={args.conns},kind={kind},size={args.size},piece={args.piece},"
              f"interval={args.interval},raw=1,name=large",
              f"slow:count=20,kind={kind},size={args.size},piece=262144,interval=20,start=1000,name=whole"]
    name = "large-headers" if kind == "header" else "long-targets"
    runCrowd(args, name, groups, [probeGroup(args.probe_every, timeoutMs=1000)],
             {"conns": args.conns, "size": args.size, "piece": args.piece, "intervalMs": args.interval,
              "probeEveryMs": args.probe_every})


def longTargets(args):
    largeHeaders(args, kind="target")


def slowClients(args):
    """A probe's latency alone, then beside 5,000 connections that send one head byte every 100 ms."""
    server = ServerProcess(args.server, args.server_cpus).start()
    sampler = Sampler(server.pid, 0.1).start()
    alone = Tool(["--duration", str(args.seconds)], args.load_cpus, [probeGroup()], args.seconds + 10, probe=True).start()
    alone.wait()
    # The slow connections reconnect when cut, so the probe always has the full crowd beside it; the probe
    # starts once they have all been opened.
    slow = Tool(["--duration", str(args.seconds + 2)], args.load_cpus,
                [f"slow:count={args.conns},piece=1,interval=100,size=2000,reconnect=1,name=slow"],
                args.seconds + 15).start()
    slow.ready.wait(30)
    began = time.monotonic()
    sched = procSched(server.pid)
    beside = Tool(["--duration", str(args.seconds)], args.load_cpus, [probeGroup()], args.seconds + 10, probe=True).start()
    beside.wait()
    sched = schedBetween(sched, procSched(server.pid))
    slow.wait()
    sampler.stop()
    s = slow.results["slow"]
    record = {
        "scenario": "slow-clients", "server": args.server, "params": {"conns": args.conns, "seconds": args.seconds},
        "probeAlone": groupSummary(alone.results["probe"], "latencyMs"),
        "probeBesideSlow": groupSummary(beside.results["probe"], "latencyMs"),
        "slow": groupSummary(s, "cutMs"),
        "rssPeakMiB": mib(sampler.peakRss(began)), "fdsPeak": sampler.peakFds(began), "serverCpu": sched,
    }
    finish(args, "slow-clients", server, record)


def pipelineFlood(args):
    """One connection sends a million pipelined requests and never reads."""
    server = ServerProcess(args.server, args.server_cpus).start()
    sampler = Sampler(server.pid, 0.05).start()
    time.sleep(0.3)
    base = procRss(server.pid)
    began = time.monotonic()
    sched = procSched(server.pid)
    flood = Tool(["--duration", "15", "--until-done"], args.load_cpus,
                 [f"pipeline:count=1,requests={args.requests},read=0,name=flood"], 25).start()
    flood.wait()
    ended = time.monotonic()
    sched = schedBetween(sched, procSched(server.pid))
    time.sleep(0.5)
    sampler.stop()
    f = flood.results["flood"]
    record = {
        "scenario": "pipeline-flood", "server": args.server, "params": {"requests": args.requests},
        "rssBaseMiB": mib(base), "rssPeakMiB": mib(sampler.peakRss(began, ended)),
        "rssAfterMiB": mib(sampler.samples[-1][1]) if sampler.samples else None,
        "flood": groupSummary(f, "bytesSent", "sendBlocked", "elapsed"),
        "requestsSent": f["bytesSent"] // 27,
        "secondsFromLastProgressToCut": f["cutMs"].get("max", 0) / 1000 if f["cutMs"]["n"] else None,
        "secondsFromConnectToCut": f["elapsed"] if f["cutNoAnswer"] else None, "serverCpu": sched,
    }
    finish(args, "pipeline-flood", server, record)


def openFilesHardLimit():
    import resource
    return resource.getrlimit(resource.RLIMIT_NOFILE)[1]


def manyConnections(args):
    """As many idle-ish keep-alive connections as the open-files limit allows, each asking every ~2 s."""
    import resource
    hard = openFilesHardLimit()
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # inherited by the server and the tools
    total = args.conns or hard - 64
    per = (total + args.clients - 1) // args.clients
    server = ServerProcess(args.server, args.server_cpus).start()
    sampler = Sampler(server.pid, 0.5).start()
    time.sleep(0.5)
    base = procRss(server.pid)
    tools = []
    for i in range(args.clients):
        n = min(per, total - i * per)
        tools.append(Tool(["--duration", str(args.hold + 40), "--max-connecting", "256"], args.load_cpus,
                          [f"keepalive:count={n},interval=2000,sources=8,name=idle"], args.hold + 60).start())
    for t in tools:
        t.ready.wait(40)
    readyAt = time.monotonic()
    sched = procSched(server.pid)
    time.sleep(args.hold)
    heldEnd = time.monotonic()
    sched = schedBetween(sched, procSched(server.pid))
    fdsHeld = procfs.fdCount(server.pid)
    for t in tools:
        t.stop()
    results = [t.wait()["idle"] for t in tools]
    sampler.stop()
    held = [s[1] for s in sampler.between(readyAt + 2, heldEnd)]
    rssHeld = statistics.median(held) if held else None
    openAtEnd = sum(r["open"] for r in results)
    record = {
        "scenario": "many-connections", "server": args.server,
        "params": {"openFilesHardLimit": hard, "connections": total, "clients": args.clients, "holdSeconds": args.hold},
        "rssBaseMiB": mib(base), "rssHeldMedianMiB": mib(rssHeld), "rssPeakMiB": mib(sampler.peakRss(readyAt)),
        "serverFdsWhileHeld": fdsHeld, "openAtEnd": openAtEnd, "serverCpuWhileHeld": sched,
        "bytesPerConnection": round((rssHeld - base) / openAtEnd, 1) if rssHeld and openAtEnd else None,
        "clients": [groupSummary(r, "latencyMs") for r in results],
    }
    finish(args, "many-connections", server, record)


def shutdownUnderLoad(args):
    """SIGTERM while 10,000 connections are open: idle keep-alive, slow heads, and floods that never read."""
    import resource
    hard = openFilesHardLimit()
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    server = ServerProcess(args.server, args.server_cpus).start()
    sampler = Sampler(server.pid, 0.05).start()
    idle, floods = args.conns // 2, 10
    busy = args.conns - idle - floods
    # The idle connections open first; the busy ones (heads that never end, floods that never read) open
    # after them, so that all of them are still busy when the signal comes right after the last one opened.
    load = Tool(["--duration", "30", "--max-connecting", "1024"], args.load_cpus,
                [f"keepalive:count={idle},interval=2000,sources=4,reconnect=0,name=idle",
                 f"slow:count={busy},piece=1,interval=500,size=2000,sources=4,start=2000,name=busy",
                 f"pipeline:count={floods},requests=1000000,read=0,start=2000,name=flood"], 40).start()
    load.ready.wait(30)
    time.sleep(0.3)
    fdsBefore = procfs.fdCount(server.pid)
    refused, connected, answered = [0], [0], [0]
    stopProbing = threading.Event()

    def probeNewConnections():
        # Every connection tried after the signal must be refused, or at least never served.
        while not stopProbing.is_set():
            try:
                s = socket.create_connection(("127.0.0.1", 8080), timeout=0.5)
            except OSError:
                refused[0] += 1
                time.sleep(0.01)
                continue
            connected[0] += 1
            try:
                s.settimeout(1.0)
                s.sendall(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
                if s.recv(100).startswith(b"HTTP/1.1"):
                    answered[0] += 1
            except OSError:
                pass
            finally:
                s.close()

    sent = time.monotonic()
    server.proc.send_signal(signal.SIGTERM)
    prober = threading.Thread(target=probeNewConnections, daemon=True)
    prober.start()
    try:
        status = server.proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        server.proc.kill()
        status = server.proc.wait()
    exited = time.monotonic()
    stopProbing.set()
    prober.join(timeout=3)
    load.stop()
    results = load.wait()
    sampler.stop()
    server.kill()  # closes the log file; the process has exited

    def closesAfterSignal(r):
        start = r["startMonotonic"]
        c = r["closeAtMs"]
        if not c["n"]:
            return None
        return {k: round(start + c[k] / 1000 - sent, 3) for k in ("min", "p50", "max")}

    record = {
        "scenario": "shutdown-under-load", "server": args.server,
        "params": {"idle": idle, "busySlowHeads": busy, "floods": floods},
        "serverFdsAtSignal": fdsBefore, "exitStatus": status, "secondsToExit": round(exited - sent, 3),
        "log": server.messages(), "shuttingDownLogged": "Shutting down" in server.messages(),
        "newConnectionsAfterSignal": {"refused": refused[0], "connected": connected[0], "answered": answered[0]},
        "idleCloseSecondsAfterSignal": closesAfterSignal(results["idle"]),
        "busyCloseSecondsAfterSignal": closesAfterSignal(results["busy"]),
        "groups": {k: groupSummary(v) for k, v in results.items()},
    }
    record["nice"] = NICE
    print(json.dumps(record, indent=1))
    save("shutdown-under-load", record)


def soak(args):
    """Mixed traffic for --seconds (default an hour), with RSS and descriptors sampled every 10 s into a CSV."""
    import resource
    hard = openFilesHardLimit()
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    server = ServerProcess(args.server, args.server_cpus).start()
    os.makedirs(RESULTS, exist_ok=True)
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    csvPath = args.csv or os.path.join(RESULTS, f"soak-{stamp}.csv")
    groups = [
        "keepalive:count=50,interval=100,name=keepalive",
        "churn:count=4,interval=10,name=churn",
        "pipeline:count=4,requests=50,interval=50,name=pipelined",
        "malformed:count=2,interval=50,name=malformed",
        "slow:count=50,piece=1,interval=100,size=2000,reconnect=1,name=slow",
        "slow:count=4,piece=16384,interval=20,size=500000,reconnect=1,name=largehead",
        "pipeline:count=1,requests=1000000,read=0,reconnect=1,name=flood",
    ]
    load = Tool(["--duration", str(args.seconds), "--report", str(args.every)], args.load_cpus, groups,
                args.seconds + 30).start()
    began = time.monotonic()
    rows = []
    with open(csvPath, "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(["seconds", "rss_kib", "fds", "cpu_seconds", "answers", "server_cuts"])
        nextAt = began
        while load.proc.poll() is None:
            now = time.monotonic()
            if now >= nextAt:
                answers = cuts = 0
                if load.stats:
                    groupsNow = load.stats[-1][1]["groups"]
                    answers = sum(g["answers"] for g in groupsNow)
                    cuts = sum(g["cutNoAnswer"] for g in groupsNow)
                row = [round(now - began, 1), (procRss(server.pid) or 0) // 1024, procfs.fdCount(server.pid),
                       procfs.cpuSeconds(server.pid), answers, cuts]
                rows.append(row)
                out.writerow(row)
                f.flush()
                nextAt += args.every
            time.sleep(0.2)
    results = load.wait()
    record = {
        "scenario": "soak", "server": args.server, "seconds": args.seconds, "csv": csvPath,
        "first": rows[1] if len(rows) > 1 else None, "last": rows[-1] if rows else None,
        "rssMinMaxKiB": [min(r[1] for r in rows[1:]), max(r[1] for r in rows[1:])] if len(rows) > 1 else None,
        "fdsMinMax": [min(r[2] for r in rows[1:]), max(r[2] for r in rows[1:])] if len(rows) > 1 else None,
        "groups": {k: groupSummary(v, "cutMs", "latencyMs") for k, v in results.items()},
    }
    time.sleep(1.0)
    record["fdsAfterLoad"] = procfs.fdCount(server.pid)
    finish(args, "soak", server, record)


SCENARIOS = {
    "large-headers": largeHeaders,
    "long-targets": longTargets,
    "redirect-crowd": redirectCrowd,
    "fast-heads": fastHeads,
    "two-piece-under-cap": twoPieceUnderCap,
    "slow-clients": slowClients,
    "pipeline-flood": pipelineFlood,
    "many-connections": manyConnections,
    "shutdown": shutdownUnderLoad,
    "soak": soak,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    parser.add_argument("--server", default=os.environ.get("TARNWELL_BIN") or
                        os.path.join(REPO, "build-hostile", "tarnwell"))
    parser.add_argument("--server-cpus", default=None,
                        help="taskset list for the server ('' for all CPUs; default all for the crowd scenarios, "
                             "which the production loop count matters to, else 0)")
    parser.add_argument("--load-cpus", default="1", help="taskset list for the load tools")
    parser.add_argument("--conns", type=int, help="connections (scenario default)")
    parser.add_argument("--seconds", type=float, help="how long (scenario default)")
    parser.add_argument("--size", type=int, default=1_040_000, help="large-*: filler bytes per head")
    parser.add_argument("--piece", type=int, default=16384, help="large-*: bytes per send")
    parser.add_argument("--interval", type=int, default=40, help="large-*: ms between sends")
    parser.add_argument("--probe-every", type=int, default=50, help="crowd scenarios: ms between probe requests")
    parser.add_argument("--requests", type=int, default=1_000_000, help="pipeline-flood: requests")
    parser.add_argument("--clients", type=int, default=2, help="many-connections: tool processes")
    parser.add_argument("--hold", type=float, default=15, help="many-connections: seconds to hold them")
    parser.add_argument("--every", type=float, default=10, help="soak: sampling interval in seconds")
    parser.add_argument("--csv", help="soak: CSV path")
    parser.add_argument("--nice", type=int, default=0,
                        help="run the server and the tools at this nice value (negative: ahead of other work)")
    args = parser.parse_args()
    global NICE
    NICE = args.nice
    defaults = {
        "large-headers": (1000, 12), "long-targets": (1000, 12), "slow-clients": (5000, 10),
        "redirect-crowd": (1000, 10), "fast-heads": (1000, 10), "two-piece-under-cap": (300, 10),
        "pipeline-flood": (1, 15), "many-connections": (0, 0), "shutdown": (10000, 0), "soak": (0, 3600),
    }[args.scenario]
    if args.conns is None:
        args.conns = defaults[0]
    if args.seconds is None:
        args.seconds = defaults[1]
    if args.server_cpus is None:
        crowds = ("large-headers", "long-targets", "redirect-crowd", "fast-heads", "two-piece-under-cap")
        args.server_cpus = "" if args.scenario in crowds else "0"
    if not os.access(TOOL, os.X_OK):
        raise SystemExit(f"build the tool first: {TOOL} (run.sh does it)")
    if not os.access(args.server, os.X_OK):
        raise SystemExit(f"no server binary at {args.server}")
    SCENARIOS[args.scenario](args)


if __name__ == "__main__":
    main()
