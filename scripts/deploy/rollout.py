#!/usr/bin/env python3
"""A rolling restart behind HAProxy, as an operator runs one: two servers, each in a network namespace of its
own joined to this one by a veth pair, HAProxy here in front of both with health checks, `retries` and
`option redispatch`. While clients keep sending, over kept-alive connections and over a connection per
request, each server in turn is stopped with SIGTERM, must exit 0, is started again and waits until HAProxy
sees it up. Every request must succeed, and no server may reset a connection: every TCP segment the servers
send is captured on the veths (AF_PACKET), and a RST is counted as a refusal when it answers a SYN (the
listener is closed while the server drains; HAProxy retries those elsewhere) and as a reset otherwise.

Must run as root in a network namespace of its own (rollout.sh makes one); every process it starts is
stopped by its PID; every wait is bounded. Prints PASS|..., FAIL|... or SKIP|... as its last line."""
import argparse
import http.client
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
import launcher  # noqa: E402

kWait = 10.0  # bound on every wait for a state change
kClients = {"keep-alive": 3, "close": 3}


def run(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class Capture(threading.Thread):
    """Every IPv4 TCP segment seen on one interface: (time, src, sport, dst, dport, flags, seq, ack)."""

    def __init__(self, ifname):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 << 20)
        self.sock.bind((ifname, 0))
        self.sock.settimeout(0.2)
        self.drops = 0
        self.segments = []
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            try:
                frame = self.sock.recv(256)
            except socket.timeout:
                continue
            if len(frame) < 54 or frame[12:14] != b"\x08\x00" or frame[23] != 6:
                continue
            ihl = (frame[14] & 0x0F) * 4
            tcp = frame[14 + ihl:]
            sport, dport, seq, ack = struct.unpack("!HHII", tcp[:12])
            self.segments.append((socket.inet_ntoa(frame[26:30]), sport, socket.inet_ntoa(frame[30:34]), dport,
                                  tcp[13], seq, ack))

    def stop(self):
        self.done.set()
        self.join(2.0)
        # struct tpacket_stats {packets, drops} (SOL_PACKET, PACKET_STATISTICS): segments the kernel
        # dropped because this reader fell behind, which would make the counts below incomplete.
        packets, self.drops = struct.unpack("II", self.sock.getsockopt(263, 6, 8))
        self.sock.close()


def flagNames(flags):
    return "".join(n for bit, n in ((0x02, "S"), (0x01, "F"), (0x04, "R"), (0x08, "P"), (0x10, ".")) if flags & bit)


def story(segments, address, peer):
    """How one connection ended, as `>P. <P. <F. >R` (> toward the server), for a report."""
    told = [("<" if src == address else ">") + flagNames(flags)
            for src, sport, dst, dport, flags, seq, ack in segments if peer in ((src, sport), (dst, dport))]
    return f"{len(told)} segments, the last: " + " ".join(told[-10:])


def rstsFrom(segments, address):
    """(refused, reset, first reset's story) of the RSTs `address` sent: a RST is a refusal when it
    answers a SYN it never accepted."""
    syns, synAcks, refused, reset, first = {}, set(), 0, 0, ""
    for src, sport, dst, dport, flags, seq, ack in segments:
        if dst == address and flags & 0x02 and not flags & 0x10:
            syns[(src, sport)] = seq
        elif src == address and flags & 0x12 == 0x12:
            synAcks.add((dst, dport))
        elif src == address and flags & 0x04:
            peer = (dst, dport)
            if peer in syns and peer not in synAcks and ack == (syns[peer] + 1) % 2**32:
                refused += 1
            else:
                reset += 1
                first = first or f"{dst}:{dport} {story(segments, address, peer)}"
    return refused, reset, first


class Backend:
    """One server's namespace (held by a sleeping process), veth pair, address and capture."""

    def __init__(self, index, binary):
        self.name = f"s{index}"
        self.address = f"10.77.{index}.2"
        self.binary = binary
        self.holder = subprocess.Popen(["unshare", "-n", "--", "sleep", "600"])
        mine = os.readlink("/proc/self/ns/net")
        deadline = time.monotonic() + kWait
        while os.readlink(f"/proc/{self.holder.pid}/ns/net") == mine:
            if time.monotonic() > deadline:
                raise RuntimeError("the namespace holder did not enter its namespace")
            time.sleep(0.01)
        pid = str(self.holder.pid)
        host, inner = f"tw-h{index}", f"tw-s{index}"
        run("ip", "link", "add", host, "type", "veth", "peer", "name", inner, "netns", pid)
        run("ip", "addr", "add", f"10.77.{index}.1/24", "dev", host)
        run("ip", "link", "set", host, "up")
        for cmd in (["ip", "link", "set", "lo", "up"], ["ip", "addr", "add", f"{self.address}/24", "dev", inner],
                    ["ip", "link", "set", inner, "up"]):
            run("nsenter", "-t", pid, "-n", "--", *cmd)
        self.capture = Capture(host)
        self.capture.start()
        self.server = None
        self.stops = []

    def start(self):
        # nsenter execs the server after entering the namespace, so the PID is the server's.
        self.server = launcher.Server(["nsenter", "-t", str(self.holder.pid), "-n", "--", self.binary], probe=None)
        self.server.start()

    def stopServer(self):
        sent = self.server.sendSignal(signal.SIGTERM, settle=0.2)
        status = self.server.waitExit(kWait)
        self.stops.append((status, round((time.monotonic() - sent) * 1000),
                           "Shutting down" in self.server.messages()))
        self.server.kill()

    def close(self):
        if self.server:
            self.server.kill()
        self.capture.stop()
        self.holder.send_signal(signal.SIGKILL)
        self.holder.wait(5.0)


# What operators give HAProxy for a rolling restart: beside connections that fail to open, a request
# sent on an idle kept-alive connection just as the server closes it (the race every HTTP/1.1 client
# meets, which it settles by sending the request again) is tried again. The requests are GETs.
kRetryOn = "conn-failure empty-response response-timeout"


class HAProxy:
    def __init__(self, work, backends, retryOn=None):
        self.sockPath = os.path.join(work, "haproxy.sock")
        cfg = os.path.join(work, "haproxy.cfg")
        servers = "\n".join(f"  server {b.name} {b.address}:8080" for b in backends)
        with open(cfg, "w") as f:
            f.write(f"""global
  stats socket {self.sockPath} level admin
  maxconn 4096
defaults
  mode http
  timeout connect 1s
  timeout client 10s
  timeout server 10s
  # A connection the server refuses (its listener closes at SIGTERM) is tried again, on the other
  # server from the second try on.
  retries 3
  option redispatch
{"  retry-on " + retryOn if retryOn else ""}
frontend fe
  bind 127.0.0.1:8080
  default_backend be
backend be
  balance roundrobin
  option httpchk GET /
  default-server check inter 200ms fall 1 rise 2
{servers}
""")
        self.proc = subprocess.Popen([shutil.which("haproxy") or "/usr/sbin/haproxy", "-db", "-f", cfg],
                                     stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "haproxy.log"), "w"))

    def states(self):
        """{server: status} from the runtime API's `show stat`."""
        try:
            s = socket.socket(socket.AF_UNIX)
            s.settimeout(2.0)
            s.connect(self.sockPath)
            s.sendall(b"show stat\n")
            data = b""
            while chunk := s.recv(65536):
                data += chunk
            s.close()
        except OSError:
            return {}
        out = {}
        for line in data.decode().splitlines():
            fields = line.split(",")
            if len(fields) > 17 and fields[0] == "be" and fields[1] not in ("BACKEND", "FRONTEND"):
                out[fields[1]] = fields[17]
        return out

    def waitUp(self, names):
        deadline = time.monotonic() + kWait
        while time.monotonic() < deadline:
            st = self.states()
            if all(st.get(n) == "UP" for n in names):
                return
            time.sleep(0.05)
        raise RuntimeError(f"HAProxy does not see {', '.join(names)} up: {self.states()}")

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(5.0)
        except subprocess.TimeoutExpired:
            self.proc.kill()


class Client(threading.Thread):
    """Sends GETs one after another, over one kept-alive connection or a connection each. As HTTP/1.1
    clients do, a GET that meets the close of a connection it reused, before any byte of an answer,
    is sent once more on a new connection: the close crossed the request (counted in `resent`)."""

    def __init__(self, mode, stop):
        super().__init__(daemon=True)
        self.mode, self.stopEvent = mode, stop
        self.ok, self.failures, self.resent = 0, [], 0

    def run(self):
        conn, reused = None, False
        while not self.stopEvent.is_set():
            try:
                if conn is None:
                    conn, reused = http.client.HTTPConnection("127.0.0.1", 8080, timeout=5.0), False
                headers = {"Host": "a"} if self.mode == "keep-alive" else {"Host": "a", "Connection": "close"}
                try:
                    conn.request("GET", "/", headers=headers)
                    response = conn.getresponse()
                except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
                    if not reused:
                        raise
                    conn.close()
                    conn, reused = http.client.HTTPConnection("127.0.0.1", 8080, timeout=5.0), False
                    self.resent += 1
                    conn.request("GET", "/", headers=headers)
                    response = conn.getresponse()
                response.read()
                reused = True
                if response.status != 200:
                    self.failures.append(f"status {response.status}")
                else:
                    self.ok += 1
                if self.mode == "close" or response.getheader("Connection", "").lower() == "close":
                    conn.close()
                    conn = None
            except (OSError, http.client.HTTPException) as e:
                self.failures.append(f"{type(e).__name__}: {e}")
                if conn:
                    conn.close()
                conn = None
        if conn:
            conn.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--rounds", type=int, default=2, help="restarts of each server")
    ap.add_argument("--retry-on", default=kRetryOn,
                    help=f"HAProxy's retry-on list (default: {kRetryOn!r}; '' for HAProxy's own, conn-failure)")
    a = ap.parse_args()
    backends, proxy, clients, stop = [], None, [], threading.Event()
    try:
        run("ip", "link", "set", "lo", "up")
        backends = [Backend(i, a.binary) for i in (1, 2)]
        for b in backends:
            b.start()
        proxy = HAProxy(a.work, backends, a.retry_on)
        proxy.waitUp([b.name for b in backends])
        clients = [Client(mode, stop) for mode, n in kClients.items() for _ in range(n)]
        for c in clients:
            c.start()
        time.sleep(0.5)
        for _ in range(a.rounds):
            for b in backends:
                b.stopServer()
                b.start()
                proxy.waitUp([x.name for x in backends])
                time.sleep(0.3)
        time.sleep(0.5)
    except (RuntimeError, AssertionError, subprocess.CalledProcessError, OSError) as e:
        detail = e.stderr.decode().strip() if isinstance(e, subprocess.CalledProcessError) and e.stderr else e
        print(f"FAIL|could not run the rolling restart: {detail}")
        return
    finally:
        stop.set()
        for c in clients:
            c.join(10.0)
        if proxy:
            proxy.close()
        for b in backends:
            b.close()
    problems, notes = [], []
    for mode in kClients:
        ok = sum(c.ok for c in clients if c.mode == mode)
        bad = [f for c in clients if c.mode == mode for f in c.failures]
        resent = sum(c.resent for c in clients if c.mode == mode)
        notes.append(f"{mode}: {ok} requests, {len(bad)} failed, {resent} sent again after a close crossed them")
        if bad:
            problems.append(f"{mode}: {len(bad)} failed requests, first: {bad[0]}")
        if ok == 0:
            problems.append(f"{mode}: no request got through")
    for b in backends:
        refused, reset, first = rstsFrom(b.capture.segments, b.address)
        bad = [s for s in b.stops if s[0] != 0 or not s[2]]
        notes.append(f"{b.name}: {len(b.stops)} SIGTERM stops (exit 0, {max(s[1] for s in b.stops)} ms at most), "
                     f"{reset} resets, {refused} refused SYNs retried by HAProxy, "
                     f"{len(b.capture.segments)} segments captured ({b.capture.drops} dropped)")
        if b.capture.drops:
            problems.append(f"{b.name}: the capture dropped {b.capture.drops} segments, so its counts are incomplete")
        if bad:
            problems.append(f"{b.name}: stops that did not exit 0 with 'Shutting down': {bad}")
        if reset:
            problems.append(f"{b.name} sent {reset} resets (the first connection: {first})")
    print(("FAIL|" + "; ".join(problems) + " | " if problems else "PASS|") + "; ".join(notes))


if __name__ == "__main__":
    main()
