#!/usr/bin/env python3
"""Checks that every system call in an strace -c count file (argv[2]) is allowed by the unit's
SystemCallFilter (unit file in argv[1]), following systemd's @groups. Prints "ok ..." or what is blocked."""
import re, subprocess, sys

unit_path, counts_path = sys.argv[1], sys.argv[2]

def expand(name, seen=None):
    """The system calls a filter entry stands for, following nested @groups."""
    seen = set() if seen is None else seen
    if not name.startswith("@"):
        return {name}
    if name in seen:
        return set()
    seen.add(name)
    out = subprocess.run(["systemd-analyze", "syscall-filter", name], capture_output=True, text=True, check=True).stdout
    calls = set()
    for line in out.splitlines()[1:]:
        entry = line.strip()
        if entry and not entry.startswith("#"):
            calls |= expand(entry, seen)
    return calls

allowed, denied = set(), set()
for line in open(unit_path):
    m = re.match(r"SystemCallFilter=(~?)(.*)", line.strip())
    if not m:
        continue
    names = set()
    for entry in m.group(2).split():
        names |= expand(entry)
    (denied if m.group(1) else allowed).update(names)
if not allowed:
    print("ok no SystemCallFilter in the unit")
    sys.exit(0)
used = set()
for line in open(counts_path):
    fields = line.split()
    if fields and re.fullmatch(r"[a-z_][a-z0-9_]*", fields[0]) and fields[0] not in ("syscall", "total"):
        used.add(fields[0])
# systemd allows these itself around the exec of the service binary.
used -= {"execve", "exit_group"}
blocked = sorted(c for c in used if c not in allowed or c in denied)
if blocked:
    print("blocked by the unit's filter: " + " ".join(blocked))
else:
    print("ok %d distinct calls traced, all allowed" % len(used))
