#!/usr/bin/env python3
"""Tabulates saved crowd-scenario records (results/*.json) as a Markdown table, one row per scenario and
server, with the median of each figure over the runs given and the number of runs.
Usage: summarize.py RESULT.json...   (e.g. results/redirect-crowd-*.json results/fast-heads-*.json)"""

import json
import os
import statistics
import sys


def label(record):
    name = os.path.basename(record["server"])
    if "/bench-bins/" in record["server"]:
        name = record["server"].split("/bench-bins/")[1].split("/")[0]
    if record.get("nginxHeaderBuffers"):
        name += f" (header buffers {record['nginxHeaderBuffers']})"
    conns = record["params"].get("conns") or record["params"].get("wavesPerSecond")
    return record["scenario"], conns, name


def figures(record):
    out = {}
    for name, p in record["probe"].items():
        out[f"{name} p50 ms"] = p["p50Ms"]
        out[f"{name} p99 ms"] = p["p99Ms"]
        out[f"{name} max ms"] = p["maxMs"]
        out[f"{name} missed"] = p["missed"]
    c = record.get("crowd")
    if c:
        out["crowd answered"] = c["answered"]
        out["crowd cut"] = c["cut"]
        out["cuts at 3.0-3.2 s"] = c["cutsWithinLimitWindow"]
        out["cuts late"] = c["cutsLate"]
        out["latest cut ms"] = c["cutFromFirstByteMs"].get("max")
    out["RSS idle"] = record["rssIdleMiB"]
    # The kernel updates VmHWM lazily, so a sample can exceed it; a peak between samples shows only in it.
    out["RSS peak"] = max(v for v in (record.get("rssPeakMiB"), record["rssHighWaterMiB"]) if v is not None)
    out["RSS +2 s"] = record["rssAfter2sMiB"]
    out["RSS +5 s"] = record.get("rssAfter5sMiB")
    return out


def main():
    rows = {}
    for path in sys.argv[1:]:
        with open(path) as f:
            record = json.load(f)
        if "probe" not in record or not isinstance(record["probe"], dict) or "rssHighWaterMiB" not in record:
            continue
        rows.setdefault(label(record), []).append(figures(record))
    for key in sorted(rows):
        runs = rows[key]
        cells = []
        for figure in runs[0]:
            values = [r[figure] for r in runs if r.get(figure) is not None]
            cells.append(f"{figure} {statistics.median(values):g}" if values else f"{figure} -")
        print(f"| {key[0]} | {key[1]} | {key[2]} | {len(runs)} | " + "; ".join(cells) + " |")


if __name__ == "__main__":
    main()
