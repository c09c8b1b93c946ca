#!/usr/bin/env python3
"""Checks an OCI layout (folder in argv[1]) written from the multi-arch manifest list: one image per
architecture (argv[2], comma-separated; default amd64,arm64), each config naming its own architecture. Prints "ok ..." or the problems."""
import json, os, sys
root = sys.argv[1]
def blob(digest):
    return os.path.join(root, "blobs", *digest.split(":", 1))
def load(digest):
    return json.load(open(blob(digest)))
index = json.load(open(os.path.join(root, "index.json")))
top = index["manifests"][0]
lst = load(top["digest"])
problems, notes = [], []
seen = {}
for m in lst.get("manifests", []):
    arch = m.get("platform", {}).get("architecture")
    manifest = load(m["digest"])
    config = load(manifest["config"]["digest"])
    if config.get("architecture") != arch:
        problems.append("the %s entry's config says %s" % (arch, config.get("architecture")))
    layers = manifest["layers"]
    size = sum(l["size"] for l in layers)
    seen[arch] = True
    notes.append("%s %s (%d layer, %d bytes)" % (arch, m["digest"][:19], len(layers), size))
for want in (sys.argv[2] if len(sys.argv) > 2 else "amd64,arm64").split(","):
    if want not in seen:
        problems.append("no %s image in the manifest list" % want)
if problems:
    print("; ".join(problems))
else:
    print("ok list %s: %s" % (top["digest"][:19], ", ".join(notes)))
