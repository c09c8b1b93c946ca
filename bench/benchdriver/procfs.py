"""Readers of /proc: process trees, CPU ticks, memory, affinity, thread times, TCP counters and sockets."""

from .common import *  # noqa: F401,F403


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
