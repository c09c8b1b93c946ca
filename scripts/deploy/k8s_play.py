#!/usr/bin/env python3
"""Runs one rendered Deployment (kubectl JSON in --objects) as a pod under podman's `kube play`, in the
network namespace of the caller (it must be a private one: the pod shares it), and checks it as the kubelet
would: the security context it asked for (user, read-only root, no capabilities, seccomp on), its readiness
and liveness probes sent from outside the pod, an answer on 8080, and a stop with SIGTERM that exits 0.
It reports which engine the server runs, read from outside: an io_uring loop holds an
`anon_inode:[io_uring]` descriptor, an epoll one does not.

podman 4 plays one replica with the manifest's ports only on a bridge network, so the pod here runs on the
caller's namespace with the container ports dropped and the probes' named ports made numbers; podman 4
reads a Localhost seccomp profile from the older pod annotation, so that annotation is added for one.

Prints one line: "PASS|detail", "FAIL|detail" or "SKIP|reason"."""
import argparse
import http.client
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

import kube_objects

kWait = 10.0  # bound on each wait below; nothing here asserts how fast the server is


def say(status, detail):
    print(f"{status}|{detail}")
    sys.exit(0)


def podman(*args, check=False, timeout=120):
    return subprocess.run(["podman", *args], capture_output=True, text=True, timeout=timeout, check=check)


def playable(deployment, image):
    """The Deployment as podman 4 plays it: one replica, this image, no container ports, numeric probe ports."""
    d = json.loads(json.dumps(deployment))
    kube_objects.desired(d)["replicas"] = 1
    pod = kube_objects.podTemplate(d)
    seccomp = (pod.get("securityContext") or {}).get("seccompProfile") or {}
    if seccomp.get("type") == "Localhost":
        kube_objects.desired(d)["template"]["metadata"].setdefault("annotations", {})[
            "seccomp.security.alpha.kubernetes.io/pod"] = "localhost/" + seccomp["localhostProfile"]
    for c in pod["containers"]:
        named = {p.get("name"): p["containerPort"] for p in c.pop("ports", [])}
        c["image"] = image
        for probe in ("readinessProbe", "livenessProbe"):
            handler = (c.get(probe) or {}).get("httpGet") or (c.get(probe) or {}).get("tcpSocket")
            if handler and isinstance(handler.get("port"), str):
                handler["port"] = named[handler["port"]]
    return d


def probe(check):
    """Runs one probe from outside the pod as the kubelet does; returns None when it passed, else why not."""
    timeout = check.get("timeoutSeconds", 1)
    if "httpGet" in check:
        h = check["httpGet"]
        try:
            conn = http.client.HTTPConnection("127.0.0.1", h["port"], timeout=timeout)
            conn.request("GET", h.get("path", "/"))
            status = conn.getresponse().status
            conn.close()
        except OSError as e:
            return f"httpGet {h.get('path', '/')}: {e}"
        return None if 200 <= status < 400 else f"httpGet answered {status}"
    try:
        socket.create_connection(("127.0.0.1", check["tcpSocket"]["port"]), timeout=timeout).close()
    except OSError as e:
        return f"tcpSocket: {e}"
    return None


def status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            out[key] = value.split()[0] if value.split() else ""
    return out


def engineOf(pid):
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError as e:
        return f"unknown ({e})"
    links = []
    for fd in fds:
        try:
            links.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
        except OSError:
            continue  # closed since the listing: a connection's descriptor
    rings = sum("io_uring" in link for link in links)
    return f"io_uring ({rings} rings)" if rings else "epoll"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--objects", required=True)
    ap.add_argument("--deployment", default="tarnwell")
    ap.add_argument("--image", required=True)
    ap.add_argument("--profile-root", required=True)
    ap.add_argument("--expect-engine", choices=("io_uring", "epoll", "any"), default="any")
    ap.add_argument("--work", required=True)
    a = ap.parse_args()

    objects = kube_objects.read(a.objects)
    deployment = next((o for o in objects if o.get("kind") == "Deployment"
                       and o["metadata"]["name"] == a.deployment), None)
    if deployment is None:
        say("FAIL", f"no Deployment {a.deployment} in the rendered objects")
    manifest = playable(deployment, a.image)
    template = kube_objects.podTemplate(manifest)
    container = template["containers"][0]
    podSc = template.get("securityContext") or {}
    profile = (podSc.get("seccompProfile") or {}).get("localhostProfile") or "RuntimeDefault"
    path = os.path.join(a.work, f"play-{a.deployment}-{os.getpid()}.json")
    with open(path, "w") as f:
        json.dump(manifest, f)
    # A sandbox's hard limits are often below podman's default ones, which runc then cannot set.
    conf = os.path.join(a.work, "containers.conf")
    with open(conf, "w") as f:
        f.write('[containers]\ndefault_ulimits = ["nofile=4096:4096", "nproc=4096:4096"]\n')
    os.environ["CONTAINERS_CONF"] = conf

    played = podman("kube", "play", "--network", "host", "--seccomp-profile-root", a.profile_root, path)
    try:
        if played.returncode != 0:
            lines = [l for l in (played.stderr + played.stdout).splitlines() if l.strip()]
            say("SKIP", f"podman could not start the pod here: {(lines or ['?'])[-1][:200]}")
        ids = played.stdout.split()
        cid = ids[ids.index("Container:") + 1] if "Container:" in ids else None
        pid = 0
        deadline = time.monotonic() + kWait
        while time.monotonic() < deadline:
            pid = int(podman("inspect", "-f", "{{.State.Pid}}", cid).stdout.strip() or 0)
            if pid > 0 and "Starting Server" in podman("logs", cid).stderr + podman("logs", cid).stdout:
                break
            time.sleep(0.1)
        if pid <= 0:
            say("FAIL", f"the container did not start: {podman('logs', cid).stderr[-200:]}")
        failures = {}
        deadline = time.monotonic() + kWait
        while time.monotonic() < deadline:
            failures = {name: probe(container[name]) for name in ("readinessProbe", "livenessProbe")}
            if not any(failures.values()):
                break
            time.sleep(0.1)
        st = status(pid)
        engine = engineOf(pid)
        readOnly = podman("inspect", "-f", "{{.HostConfig.ReadonlyRootfs}}", cid).stdout.strip()
        problems = [f"{name} failed: {why}" for name, why in failures.items() if why]
        wantUid = str(container.get("securityContext", {}).get("runAsUser", podSc.get("runAsUser")))
        if st.get("Uid") != wantUid:
            problems.append(f"runs as uid {st.get('Uid')}, not {wantUid}")
        if st.get("CapEff") != "0000000000000000":
            problems.append(f"has capabilities {st.get('CapEff')}")
        if st.get("NoNewPrivs") != "1":
            problems.append("NoNewPrivs is not set")
        if st.get("Seccomp") != "2":
            problems.append(f"no seccomp filter (Seccomp: {st.get('Seccomp')})")
        if readOnly != "true":
            problems.append(f"root file system is not read-only ({readOnly})")
        if a.expect_engine != "any" and not engine.startswith(a.expect_engine):
            problems.append(f"runs {engine}, expected {a.expect_engine}")
        pod = podman("inspect", "-f", "{{.Pod}}", cid).stdout.strip()
        before = time.monotonic()
        podman("pod", "stop", "-t", str(template.get("terminationGracePeriodSeconds", 30)), pod)
        stopMillis = round((time.monotonic() - before) * 1000)
        exitCode = podman("inspect", "-f", "{{.State.ExitCode}}", cid).stdout.strip()
        logs = podman("logs", cid)
        if exitCode != "0":
            problems.append(f"exit status {exitCode} after the pod's stop")
        if "Shutting down" not in logs.stderr + logs.stdout:
            problems.append("no 'Shutting down' in the log")
        if problems:
            say("FAIL", f"seccomp {profile}: " + "; ".join(problems))
        say("PASS", f"seccomp {profile}: engine {engine}; readiness and liveness probes pass; uid {st['Uid']}, "
                    f"read-only root, CapEff 0, NoNewPrivs, seccomp on; {st.get('Threads')} threads; "
                    f"SIGTERM -> exit 0 after {stopMillis} ms")
    finally:
        podman("kube", "down", path)


if __name__ == "__main__":
    main()
