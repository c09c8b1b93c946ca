#!/usr/bin/env python3
"""Checks the rendered Kubernetes objects (kubectl JSON, in argv[1]): both Deployments, their probes,
ports, preStop pause and grace period, security contexts and seccomp profile (WANT_SECCOMP, default
RuntimeDefault), resources and Services, and the autoscaler of tarnwell-scale. Prints "ok ..." or
the problems, "; "-separated."""
import json, math, os, re, sys

import kube_objects
from kube_objects import desired

objects = kube_objects.read(sys.argv[1])

problems, notes = [], []
def fail_on_shape(kind, value, tb):
    print("unexpected structure: %s: %s" % (kind.__name__, value))
    sys.exit(0)
sys.excepthook = fail_on_shape
def by_kind(kind):
    return {o["metadata"]["name"]: o for o in objects if o.get("kind") == kind}
deployments, services, hpas = by_kind("Deployment"), by_kind("Service"), by_kind("HorizontalPodAutoscaler")

def cpu(q):
    q = str(q)
    return float(q[:-1]) / 1000 if q.endswith("m") else float(q)
def memory(q):
    m = re.fullmatch(r"([0-9.]+)([KMGT]i?)?", str(q))
    if not m:
        raise ValueError(q)
    scale = {None: 1, "K": 1e3, "M": 1e6, "G": 1e9, "T": 1e12, "Ki": 2**10, "Mi": 2**20, "Gi": 2**30, "Ti": 2**40}
    return float(m.group(1)) * scale[m.group(2)]

for name in ("tarnwell", "tarnwell-scale"):
    d = deployments.get(name)
    if d is None:
        problems.append("no Deployment " + name)
        continue
    where = "Deployment " + name
    deployment = desired(d)
    pod = desired(deployment["template"])
    labels = deployment["template"]["metadata"].get("labels", {})
    selector = deployment["selector"].get("matchLabels", {})
    if not selector or any(labels.get(k) != v for k, v in selector.items()):
        problems.append(where + ": selector does not match the pod labels")
    containers = pod["containers"]
    if len(containers) != 1:
        problems.append(where + ": expected one container")
        continue
    c = containers[0]
    program = (c.get("command") or ["/tarnwell"])[0]
    if program != "/" + name:
        problems.append("%s: runs %s" % (where, program))
    ports = {p.get("name"): p["containerPort"] for p in c.get("ports", [])}
    def port_of(ref):
        return ports.get(ref) if isinstance(ref, str) else ref
    if 8080 not in ports.values():
        problems.append(where + ": container port 8080 not declared")
    for probe in ("readinessProbe", "livenessProbe"):
        p = c.get(probe) or {}
        handler = p.get("httpGet") or p.get("tcpSocket")
        if not handler or port_of(handler.get("port")) != 8080:
            problems.append("%s: %s does not check port 8080" % (where, probe))
    # A terminating pod keeps serving through the preStop pause while the endpoints forget it; SIGTERM
    # then drains for up to 3 s. The grace period counts from the start of the pause.
    grace = pod.get("terminationGracePeriodSeconds", 30)
    pause = (((c.get("lifecycle") or {}).get("preStop") or {}).get("sleep") or {}).get("seconds")
    if not isinstance(pause, int) or pause < 1:
        problems.append(where + ": no preStop sleep pause (lifecycle.preStop.sleep.seconds)")
        pause = 0
    if grace <= pause + 3:
        problems.append("%s: terminationGracePeriodSeconds %s does not cover the %s s pause and the 3 s drain"
                        % (where, grace, pause))
    res = c.get("resources", {})
    try:
        req, lim = res["requests"], res["limits"]
        if cpu(req["cpu"]) > cpu(lim["cpu"]) or memory(req["memory"]) > memory(lim["memory"]):
            problems.append(where + ": requests above limits")
        loops = max(1, math.ceil(cpu(lim["cpu"])))
    except (KeyError, ValueError) as e:
        problems.append("%s: resources requests/limits for cpu and memory: %s" % (where, e))
        loops = "?"
    psc, csc = pod.get("securityContext", {}), c.get("securityContext", {})
    if not (csc.get("runAsNonRoot", psc.get("runAsNonRoot")) is True):
        problems.append(where + ": runAsNonRoot is not true")
    if csc.get("runAsUser", psc.get("runAsUser")) == 0:
        problems.append(where + ": runAsUser is 0")
    if csc.get("readOnlyRootFilesystem") is not True:
        problems.append(where + ": readOnlyRootFilesystem is not true")
    if csc.get("allowPrivilegeEscalation") is not False:
        problems.append(where + ": allowPrivilegeEscalation is not false")
    if "ALL" not in (csc.get("capabilities") or {}).get("drop", []):
        problems.append(where + ": capabilities do not drop ALL")
    seccomp = (csc.get("seccompProfile") or psc.get("seccompProfile") or {})
    want = os.environ.get("WANT_SECCOMP", "RuntimeDefault")
    if seccomp.get("type") != want:
        problems.append("%s: seccompProfile is %s, want %s" % (where, seccomp.get("type"), want))
    svc = [s for s in services.values()
           if desired(s).get("selector") and all(labels.get(k) == v for k, v in desired(s)["selector"].items())]
    if not svc:
        problems.append(where + ": no Service selects its pods")
    for s in svc:
        for p in desired(s)["ports"]:
            if port_of(p.get("targetPort", p["port"])) != 8080:
                problems.append("Service %s: port %s does not reach 8080" % (s["metadata"]["name"], p["port"]))
    notes.append("%s: %s replicas, %s loop(s) per pod, preStop %s s, grace %s s, seccomp %s" % (
        name, deployment.get("replicas", "HPA"), loops, pause, grace,
        seccomp.get("localhostProfile") or seccomp.get("type")))

scaled = [h for h in hpas.values() if desired(h)["scaleTargetRef"].get("kind") == "Deployment"
          and desired(h)["scaleTargetRef"].get("name") == "tarnwell-scale"]
if not scaled:
    problems.append("no HorizontalPodAutoscaler scales Deployment tarnwell-scale")
for h in scaled:
    s = desired(h)
    if not 1 <= s.get("minReplicas", 1) <= s["maxReplicas"]:
        problems.append("HorizontalPodAutoscaler: replica bounds %s..%s" % (s.get("minReplicas"), s["maxReplicas"]))
    notes.append("HPA %s..%s replicas" % (s.get("minReplicas", 1), s["maxReplicas"]))
    if "replicas" in desired(deployments.get("tarnwell-scale", {})):
        problems.append("Deployment tarnwell-scale sets replicas, which fights the autoscaler")

kinds = sorted("%s/%s" % (o["kind"], o["metadata"]["name"]) for o in objects)
if problems:
    print("; ".join(problems))
else:
    print("ok %d objects (%s); %s" % (len(objects), ", ".join(kinds), "; ".join(notes)))
