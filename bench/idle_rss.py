#!/usr/bin/env python3
"""Resident memory per open idle kept-alive connection, for one server binary.

Starts the server (a command line: the binary, or the seccomp-deny launcher in front of it),
reads its RSS once it listens, opens N connections that each send one request and read its
answer, reads the RSS again while all of them sit idle (well within the 3 s idle limit), and
prints (RSS held - RSS idle) / N. It also reads the RSS after the first N/2 and prints what the
second half cost per connection: without what each loop touches once whatever the number of
connections (its receive buffers, say), which the first figure spreads over N. Run it where port 8080 is free, e.g. in a private network
namespace:

    scripts/in-netns.sh bench/idle_rss.py --conns 10000 --runs 3 -- build-rel/tarnwell
    scripts/in-netns.sh bench/idle_rss.py -- build-rel/tests/seccomp-deny io_uring_setup -- build-rel/tarnwell
"""

import argparse
import os
import resource
import selectors
import signal
import socket
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import procfs  # noqa: E402  (the shared /proc readers)

REQUEST = b"GET / HTTP/1.1\r\nHost: a\r\n\r\n"
BATCH = 500  # connections opened together, well under the listen backlog


def status_kib(pid):
    """VmRSS and RssAnon of `pid` (all its threads), in KiB."""
    return {key: procfs.kib([pid], key) for key in ("VmRSS", "RssAnon")}


def open_batch(count, deadline):
    """Opens `count` connections, each answered once; returns the sockets."""
    socks = []
    sel = selectors.DefaultSelector()
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", 8080))
        socks.append(s)
        sel.register(s, selectors.EVENT_WRITE, [b"", False])
    pending = count
    while pending:
        if time.monotonic() > deadline:
            raise SystemExit("connections not answered in time")
        for key, events in sel.select(timeout=1.0):
            s, state = key.fileobj, key.data
            if events & selectors.EVENT_WRITE and not state[1]:
                s.send(REQUEST)
                state[1] = True
                sel.modify(s, selectors.EVENT_READ, state)
                continue
            data = s.recv(4096)
            if not data:
                raise SystemExit("server closed a connection early")
            state[0] += data
            if b"\r\n\r\n" in state[0]:
                if not state[0].startswith(b"HTTP/1.1 200"):
                    raise SystemExit(f"unexpected answer {state[0][:40]!r}")
                sel.unregister(s)
                pending -= 1
    sel.close()
    return socks


def run_once(cmd, conns):
    proc = subprocess.Popen(cmd, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL)
    try:
        line = proc.stderr.readline()  # the first log line: listening
        if not line:
            raise SystemExit("server exited before listening")
        time.sleep(0.3)
        pid = proc.pid  # a launcher in front execs the server: the same process
        idle = status_kib(pid)
        start = time.monotonic()
        socks = []
        half = None
        while len(socks) < conns:
            socks += open_batch(min(BATCH, conns - len(socks)), start + 2.6)
            if half is None and len(socks) >= conns // 2:
                time.sleep(0.05)
                half = (len(socks), status_kib(pid))
        took = time.monotonic() - start
        time.sleep(0.1)  # let every loop finish its turn
        held = status_kib(pid)
        if time.monotonic() - start > 2.8:
            raise SystemExit("too slow: the first connections may have reached the idle limit")
        for s in socks:
            s.close()
        result = {k: (held[k] - idle[k]) * 1024 / conns for k in held}
        result["second"] = (held["VmRSS"] - half[1]["VmRSS"]) * 1024 / (conns - half[0])
        return result, idle, held, took
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--conns", type=int, default=10000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("cmd", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    cmd = args.cmd[1:] if args.cmd and args.cmd[0] == "--" else args.cmd
    if not cmd:
        parser.error("no server command")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    per = []
    for i in range(args.runs):
        result, idle, held, took = run_once(cmd, args.conns)
        per.append(result)
        print(f"run {i + 1}: VmRSS {idle['VmRSS']} -> {held['VmRSS']} KiB, "
              f"{result['VmRSS']:.1f} B/conn (RssAnon {result['RssAnon']:.1f}), "
              f"second half {result['second']:.1f} B/conn, opened in {took:.2f} s",
              flush=True)
    print(f"median: VmRSS {statistics.median(r['VmRSS'] for r in per):.1f} B/conn, "
          f"RssAnon {statistics.median(r['RssAnon'] for r in per):.1f} B/conn, "
          f"second half {statistics.median(r['second'] for r in per):.1f} B/conn")


if __name__ == "__main__":
    sys.exit(main())
