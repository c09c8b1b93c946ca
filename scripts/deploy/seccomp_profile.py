#!/usr/bin/env python3
"""Writes the Localhost seccomp profile that lets tarnwell's loops run on io_uring: a container runtime's
default profile (argv[1], in the containers-common/Docker format with per-capability and per-architecture
conditions) resolved for a container with every capability dropped on x86-64 or arm64, in the plain OCI
format every runtime reads (containerd, CRI-O, runc, podman), plus io_uring_setup, io_uring_enter and
io_uring_register. The result goes to standard output, sorted so that the same input gives the same bytes.

    scripts/deploy/seccomp_profile.py /usr/share/containers/seccomp.json > deploy/k8s/seccomp/tarnwell-io-uring.json
"""
import json
import sys

kIoUring = ["io_uring_enter", "io_uring_register", "io_uring_setup"]
kArches = {"SCMP_ARCH_X86_64", "SCMP_ARCH_AARCH64"}


def resolve(default):
    arches = []
    for entry in default.get("archMap", []):
        if entry["architecture"] in kArches:
            arches += [entry["architecture"], *entry.get("subArchitectures", [])]
    rules = {}
    for rule in default["syscalls"]:
        includes, excludes = rule.get("includes") or {}, rule.get("excludes") or {}
        # A rule that needs a capability does not apply: the pod drops them all. A rule excluded when a
        # capability is held does. Rules for other architectures are left out.
        if includes.get("caps"):
            continue
        if includes.get("arches") and not set(includes["arches"]) & {"amd64", "arm64", "x86_64", "aarch64"}:
            continue
        if excludes.get("arches") and set(excludes["arches"]) >= {"amd64", "arm64"}:
            continue
        key = (rule["action"], json.dumps(rule.get("args") or [], sort_keys=True), rule.get("errnoRet"))
        rules.setdefault(key, set()).update(rule["names"])
    rules.setdefault(("SCMP_ACT_ALLOW", "[]", None), set()).update(kIoUring)
    syscalls = []
    for (action, args, errno), names in sorted(rules.items(), key=lambda kv: (kv[0][0], kv[0][1], str(kv[0][2]))):
        rule = {"names": sorted(names), "action": action}
        if json.loads(args):
            rule["args"] = json.loads(args)
        if errno is not None:
            rule["errnoRet"] = errno
        syscalls.append(rule)
    profile = {"defaultAction": default["defaultAction"]}
    if "defaultErrnoRet" in default:
        profile["defaultErrnoRet"] = default["defaultErrnoRet"]
    profile["architectures"] = arches
    profile["syscalls"] = syscalls
    return profile


if __name__ == "__main__":
    print(json.dumps(resolve(json.load(open(sys.argv[1]))), indent=2))
