"""Readers of /proc shared by the tests, the benchmark and the hostile-load runs: a server's process tree,
its CPU time, memory, descriptors, affinity and threads, the CPUs' ticks, the namespace's TCP counters and
its sockets on port 8080. Every reader of a process returns None (or leaves the process out) once the
process is gone, so a caller can sample a server that is stopping without catching errors itself."""

import os

CLK_TCK = os.sysconf("SC_CLK_TCK")
_CPU_FIELDS = ("user", "nice", "system", "idle", "iowait", "irq", "softirq", "steal")


def _read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def stat(pid):
    """(ppid, utime+stime ticks, start time in ticks since boot) of a process; None once it is gone or a
    zombie. The command name may hold spaces or parentheses, so the fields are counted from the last ')'."""
    text = _read(f"/proc/{pid}/stat")
    if text is None:
        return None
    rest = text[text.rindex(")") + 2:].split()  # rest[0] is field 3, the state
    if rest[0] in ("Z", "X"):
        return None
    return int(rest[1]), int(rest[11]) + int(rest[12]), int(rest[19])


def children(pid):
    """The child processes of `pid` (thread-group leaders: a thread is never a child)."""
    found = []
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return found
    for task in tasks:
        text = _read(f"/proc/{pid}/task/{task}/children")
        if text:
            found.extend(int(c) for c in text.split())
    return [child for child in found if statusField(child, "Tgid") == str(child)]


def tree(pid):
    """`pid` and all its descendants, `pid` first: a server with worker processes is measured whole."""
    pids = [pid]
    for p in pids:
        pids.extend(children(p))
    return pids


def exe(pid):
    """The program a process runs, or None once it is gone."""
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return None


def statusField(pid, field, file="status"):
    """The text after "field:" in /proc/PID/status (or another file of "Key: value" lines, such as
    smaps_rollup or task/TID/status given as `file`); None when absent or the process is gone."""
    text = _read(f"/proc/{pid}/{file}")
    for line in (text or "").splitlines():
        if line.startswith(field + ":"):
            return line.split(":", 1)[1].strip()
    return None


def kib(pids, field="VmRSS", file="status"):
    """A "N kB" field summed over processes, in KiB; a process that is gone counts 0."""
    total = 0
    for pid in pids:
        value = statusField(pid, field, file)
        total += int(value.split()[0]) if value else 0
    return total


def rssKib(pids):
    return kib(pids, "VmRSS")


def pssKib(pids):
    return kib(pids, "Pss", "smaps_rollup")


def cpuTicks(pids):
    """utime+stime of the processes (all their threads), in clock ticks."""
    return sum((stat(p) or (0, 0, 0))[1] for p in pids)


def cpuSeconds(pid):
    """utime+stime of one process in seconds; None once it is gone."""
    st = stat(pid)
    return st[1] / CLK_TCK if st else None


def fdCount(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return None


def _entries(pids, folder):
    """(pid, name) of every entry of /proc/PID/folder ("fd", "task") of the processes still there."""
    for pid in pids:
        try:
            names = os.listdir(f"/proc/{pid}/{folder}")
        except OSError:
            continue
        for name in names:
            yield pid, name


def fdTargets(pids):
    """{target: count} of the descriptors the processes hold, e.g. "anon_inode:[io_uring]"."""
    out = {}
    for pid, fd in _entries(pids, "fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        out[target] = out.get(target, 0) + 1
    return out


def affinity(pids):
    """{"pid/tid": Cpus_allowed_list} of every thread of the processes."""
    return {f"{pid}/{tid}": statusField(pid, "Cpus_allowed_list", f"task/{tid}/status")
            for pid, tid in _entries(pids, "task")}


def threadTimes(pids):
    """{"pid/tid": (name, utime+stime ticks, on-CPU ns, ns runnable but waiting for a CPU)} of every
    thread of the processes, from task/TID/stat and task/TID/schedstat."""
    out = {}
    for pid, tid in _entries(pids, "task"):
        text, sched = _read(f"/proc/{pid}/task/{tid}/stat"), _read(f"/proc/{pid}/task/{tid}/schedstat")
        try:
            run, wait = (int(x) for x in sched.split()[:2])
        except (AttributeError, ValueError):
            continue
        if text is None:
            continue
        rest = text[text.rindex(")") + 2:].split()
        out[f"{pid}/{tid}"] = (text[text.index("(") + 1:text.rindex(")")], int(rest[11]) + int(rest[12]), run, wait)
    return out


def parseCpus(text):
    """{0, 1, 2} from a CPU list such as "0,1-2"."""
    out = set()
    for part in (text or "").split(","):
        if part:
            lo, _, hi = part.partition("-")
            out.update(range(int(lo), int(hi or lo) + 1))
    return out


def cpuLine(cpu=None):
    """Ticks of one CPU (or of all together, cpu=None) from /proc/stat: user, nice, system, idle,
    iowait, irq, softirq, steal."""
    label = "cpu " if cpu is None else f"cpu{cpu} "
    for line in (_read("/proc/stat") or "").splitlines():
        if line.startswith(label):
            return dict(zip(_CPU_FIELDS, map(int, line.split()[1:9])))
    return dict.fromkeys(_CPU_FIELDS, 0)


def tcpCounters():
    """The kernel's TCP counters of this network namespace (the Tcp: and TcpExt: lines)."""
    out = {}
    for path in ("/proc/net/snmp", "/proc/net/netstat"):
        lines = (_read(path) or "").splitlines()
        for head, values in zip(lines[::2], lines[1::2]):
            if head.split(":")[0] in ("Tcp", "TcpExt"):
                out.update(zip(head.split()[1:], map(int, values.split()[1:])))
    return out


def socketsOnPort(state, port=8080):
    """How many TCP sockets with this local port are in `state` ("0A" listening, "01" established)."""
    suffix, count = f":{port:04X}", 0
    for path in ("/proc/net/tcp", "/proc/net/tcp6"):
        for line in (_read(path) or "").splitlines()[1:]:
            fields = line.split(None, 4)
            count += fields[1].endswith(suffix) and fields[3] == state
    return count
