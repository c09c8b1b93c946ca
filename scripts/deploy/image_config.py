#!/usr/bin/env python3
"""Checks an image's config (JSON in argv[1]): a non-root numeric user, 8080/tcp exposed, SIGTERM as the
stop signal, /tarnwell as the entrypoint. Prints "ok ..." or the problems, "; "-separated."""
import json, sys
c = json.loads(sys.argv[1] or "{}")
user = (c.get("User") or "").split(":")[0]
bad = []
if not user.isdigit() or int(user) == 0: bad.append("USER %r is not a non-root numeric ID" % c.get("User"))
if "8080/tcp" not in (c.get("ExposedPorts") or {}): bad.append("8080/tcp is not exposed")
if (c.get("StopSignal") or "") not in ("SIGTERM", "15", "TERM"): bad.append("stop signal is %r" % c.get("StopSignal"))
if (c.get("Entrypoint") or [None])[0] != "/tarnwell": bad.append("entrypoint is %r" % c.get("Entrypoint"))
print("; ".join(bad) if bad else "ok user=%s exposed=8080/tcp stop=%s" % (c.get("User"), c.get("StopSignal")))
