#!/usr/bin/env python3
"""Draws the headline figures of one benchmark run as an SVG (Python 3 standard library only).

    bench/chart.py bench/results/bench-TIME.json -o docs/performance.svg \\
        --label new='tarnwell, io_uring' --label new-epoll='tarnwell, epoll'

One panel per figure (req/s kept alive on 1 and 4 cores, a new connection per request, CPU per
request, memory per connection, instructions per request), a bar per target: the peers (nginx,
HAProxy) and the project's binaries of the run, each bar the median over the rounds with its
min-max as a whisker. A figure the run did not measure is left out; the caption names the commit,
date, machine and command of the run.
"""

import argparse
import json
import os
import sys
from xml.sax.saxutils import escape

# (scenario, metric, title, higher is better, format)
PANELS = [
    ("keepalive-1core", "rps", "keep-alive, 1 core: req/s", True, "rate"),
    ("keepalive-4core", "rps", "keep-alive, 4 cores: req/s", True, "rate"),
    ("churn-1core", "rps", "new connection per request, 1 core: req/s", True, "rate"),
    ("keepalive-1core", "cpu_us", "CPU per keep-alive request, 1 core: µs", False, "us"),
    ("churn-1core", "cpu_us", "CPU per new-connection request, 1 core: µs", False, "us"),
    ("memory", "bytes_per_conn", "memory per open connection: bytes", False, "int"),
    ("instructions", "ir_per_req", "user-space instructions per request", False, "int"),
    ("keepalive-4core", "cpu_us", "CPU per keep-alive request, 4 cores: µs", False, "us"),
]
PEER_NAMES = {"nginx": "nginx", "haproxy": "HAProxy", "limit": "limit (epoll ceiling)",
              "uring_limit": "uring_limit (io_uring ceiling)", "calibrate": "calibrate (epoll ceiling)"}
PEER_COLOUR, PROJECT_COLOURS = "#9aa3ad", ["#1f6fb2", "#e07b00", "#2e9e4f", "#8e44ad"]
WIDTH, MARGIN, BAR_H, GAP, LABEL_W = 760, 16, 16, 5, 190


def fmt(value, kind):
    if kind == "rate":
        return f"{value / 1e6:.2f}M" if value >= 1e6 else f"{value / 1e3:.1f}k"
    if kind == "us":
        return f"{value:.2f}"
    return f"{value:,.0f}"


def wrap(line, width):
    """The words of `line` in lines of at most `width` characters (a longer word stays whole)."""
    out = []
    for word in line.split():
        while len(word) > width and "," in word[:width]:  # a long list breaks after a comma
            cut = word.rindex(",", 0, width) + 1
            out.append(word[:cut])
            word = word[cut:]
        if out and not out[-1].endswith(",") and len(out[-1]) + 1 + len(word) <= width:
            out[-1] += " " + word
        else:
            out.append(word)
    return out


def text(x, y, s, size=12, anchor="start", weight="normal", colour="#222"):
    return (f'<text x="{x:.1f}" y="{y:.1f}" font-size="{size}" text-anchor="{anchor}" font-weight="{weight}" '
            f'fill="{colour}">{escape(s)}</text>')


def chart(data, targets, labels):
    meta, summary = data["meta"], data["summary"]
    projects = [t for t in targets if t in (meta.get("projects") or [])]
    colour = {t: PROJECT_COLOURS[projects.index(t) % len(PROJECT_COLOURS)] if t in projects else PEER_COLOUR
              for t in targets}
    parts, y = [], MARGIN + 18
    parts.append(text(MARGIN, y, "tarnwell beside nginx and HAProxy", 17, weight="bold"))
    machine, versions, options = meta.get("machine", {}), meta.get("versions", {}), meta.get("options", {})
    y += 20
    date = meta.get("date", "?").replace("T", " ").replace("+00:00", " UTC")
    parts.append(text(MARGIN, y, f"measured {date} at commit {meta.get('git') or '?'}; "
                                 f"median of {options.get('rounds', '?')} round(s), whiskers min–max", 12))
    y += 16
    parts.append(text(MARGIN, y, f"{machine.get('cpu') or '?'}, {machine.get('cpus', '?')} CPUs, kernel "
                                 f"{versions.get('kernel') or '?'}; load average "
                                 f"{' '.join(meta.get('loadavg_start') or ['?'])} at start, "
                                 f"{' '.join(meta.get('loadavg_end') or ['?'])} at end", 11, colour="#555"))
    for line in wrap(meta.get("command", ""), 120):
        y += 13
        parts.append(text(MARGIN, y, line, 10, colour="#555"))
    y += 10
    plot_w = WIDTH - 2 * MARGIN - LABEL_W - 70
    for scenario, metric, title, higher, kind in PANELS:
        cells = summary.get(scenario, {}).get(metric, {})
        shown = [t for t in targets if "median" in cells.get(t, {})]
        if not shown:
            continue
        top = max(cells[t].get("max", cells[t]["median"]) for t in shown) or 1.0
        y += 26
        parts.append(text(MARGIN, y, title, 13, weight="bold"))
        parts.append(text(WIDTH - MARGIN, y, "higher is better" if higher else "lower is better", 11, "end",
                          colour="#555"))
        y += 8
        for t in shown:
            e = cells[t]
            x0 = MARGIN + LABEL_W
            w = max(1.0, e["median"] / top * plot_w)
            parts.append(text(x0 - 8, y + BAR_H - 4, labels.get(t, t), 12, "end"))
            parts.append(f'<rect x="{x0}" y="{y:.1f}" width="{w:.1f}" height="{BAR_H}" fill="{colour[t]}"/>')
            if "min" in e and "max" in e and e["max"] > e["min"]:
                lo, hi = x0 + e["min"] / top * plot_w, x0 + e["max"] / top * plot_w
                mid = y + BAR_H / 2
                parts.append(f'<path d="M{lo:.1f} {mid:.1f}H{hi:.1f}M{lo:.1f} {mid - 4:.1f}V{mid + 4:.1f}'
                             f'M{hi:.1f} {mid - 4:.1f}V{mid + 4:.1f}" stroke="#222" stroke-width="1" fill="none"/>')
            parts.append(text(x0 + max(w, (e.get("max") or 0) / top * plot_w) + 6, y + BAR_H - 4,
                              fmt(e["median"], kind), 12))
            y += BAR_H + GAP
    height = y + MARGIN
    head = (f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{height:.0f}" '
            f'viewBox="0 0 {WIDTH} {height:.0f}" font-family="DejaVu Sans, Helvetica, Arial, sans-serif">')
    return "\n".join([head, f'<rect width="{WIDTH}" height="{height:.0f}" fill="#fff"/>'] + parts + ["</svg>"]) + "\n"


def main():
    p = argparse.ArgumentParser(description="SVG of a benchmark run's headline figures.")
    p.add_argument("results", metavar="RESULTS.json")
    p.add_argument("-o", "--out", help="SVG file to write (default: standard output)")
    p.add_argument("--targets", help="comma-separated targets, in this order (default: nginx, haproxy and "
                                     "the run's --bin targets, those it measured)")
    p.add_argument("--label", action="append", default=[], metavar="NAME=TEXT", help="a target's label")
    o = p.parse_args()
    with open(o.results) as f:
        data = json.load(f)
    measured = data["meta"]["targets"]
    targets = (o.targets.split(",") if o.targets
               else [t for t in ["nginx", "haproxy"] + (data["meta"].get("projects") or []) if t in measured])
    labels = dict(PEER_NAMES)
    for given in o.label:
        name, sep, label = given.partition("=")
        if not sep:
            p.error(f"--label {given!r}: want NAME=TEXT")
        labels[name] = label
    svg = chart(data, targets, labels)
    if o.out:
        os.makedirs(os.path.dirname(os.path.abspath(o.out)), exist_ok=True)
        with open(o.out, "w") as f:
            f.write(svg)
    else:
        sys.stdout.write(svg)
    return 0


if __name__ == "__main__":
    sys.exit(main())
