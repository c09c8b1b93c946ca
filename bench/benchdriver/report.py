"""The markdown tables of a run and the facts of the machine and the tools it ran with."""

import statistics

from .common import BALANCE_CONNS
from .scenarios import BY_NAME
from .statistics import fmt, rows


def tables(summary, targets, meta, runs):
    rounds = meta["options"]["rounds"]
    ref = meta.get("ref", "calibrate")  # files written before the ref existed compared with calibrate
    scen = meta["options"]["scenarios"]
    ratios = f"× nginx / × {ref}" if ref else "× nginx"
    lines = [f"## Figures: median of {rounds} round(s); in brackets the median per-round ratio {ratios}", ""]
    header = "| figure | " + " | ".join(targets) + " |"
    sep = "|---|" + "---|" * len(targets)
    lines += [header, sep]
    for scenario, row in rows(scen):
        metric, label, higher, kind = row.metric, row.label, row.higher, row.kind
        cells = []
        for t in targets:
            e = summary[scenario][metric][t]
            if "median" not in e:
                cells.append("VOID" if e["void"] else "–")
                continue
            rn, rc = e["ratio"].get("nginx"), e["ratio"].get(ref)
            show = lambda r: f"{r:.2f}" if r else "–"
            ratio = f" ({show(rn)} / {show(rc)})" if (rn or rc) and kind != "pct" else ""
            void = f" [{e['void']} void]" if e["void"] else ""
            cells.append(fmt(e["median"], kind) + ratio + void)
        lines.append(f"| {label} {'↑' if higher else '↓'} | " + " | ".join(cells) + " |")
    lines += ["", f"## Spread: min–max over the rounds", "", header, sep]
    for scenario, row in rows(scen):
        metric, label, kind = row.metric, row.label, row.kind
        cells = []
        for t in targets:
            e = summary[scenario][metric][t]
            cells.append(f"{fmt(e['min'], kind)}–{fmt(e['max'], kind)}" if "min" in e else "–")
        lines.append(f"| {label} | " + " | ".join(cells) + " |")
    lines += ["", "## Checks", "",
              "err = errors over all rounds (non-200, malformed, early or server-side closes, connect/send "
              "errors, lost requests); void = rounds whose figures were dropped; srv / cli = median CPU busy of "
              "the server / load generator; other = most CPU the server's CPU gave to other processes in a round "
              "(balance: both CPUs, minus server and client); "
              "conn/req = accepted connections per answer (kernel counters); pin = every server thread on CPU "
              f"{meta['options']['server_cpus']} and the load on CPU {meta['options']['client_cpus']} in every run "
              f"(balance: both on {meta['options'].get('balance_cpus', '0,1')}; N cores: the server on its N CPUs and "
              "each load process on its own); rings / epolls = io_uring / epoll instances the server holds; "
              "cli max = the busiest of several load processes.",
              "", header.replace("| figure |", "| scenario |"), sep]
    for scenario in scen:
        cells = []
        for t in targets:
            recs = [r for r in runs if r["scenario"] == scenario and r["target"] == t]
            if not recs:
                cells.append("–")
                continue
            err = sum(r["checks"].get("errors") or 0 for r in recs)
            void = sum(1 for r in recs if r["void"])
            pin_bad = any("pinning" in v for r in recs for v in r["void"])
            parts = [f"err {err}", f"void {void}", "PIN FAILED" if pin_bad else "pin ok"]
            checks = [r["checks"] for r in recs]
            if scenario == "balance":  # one entry per connection count
                checks = [c for r in recs for c in r["checks"].get("balance", {}).values()]
            for key, label in (("srv_busy", "srv"), ("cli_busy", "cli"), ("cli_max", "cli max")):
                vals = [c[key] for c in checks if key in c]
                if vals and (key != "cli_busy" or any(vals)):
                    parts.append(f"{label} {statistics.median(vals):.0%}")
            other = [c["other"] for c in checks if "other" in c]
            if other:
                parts.append(f"other ≤{max(other):.0%} (median {statistics.median(other):.0%})")
            for key, label in (("rings", "rings"), ("epolls", "epolls")):
                vals = [c[key] for c in checks if c.get(key)]
                if vals and (key == "rings" or not any(c.get("rings") for c in checks)):
                    parts.append(f"{label} {statistics.median(vals):g}")
            known = BY_NAME.get(scenario)
            for key, label, how, form in (known.notes if known else ()):
                vals = [c[key] for c in checks if c.get(key) is not None]
                if vals:
                    parts.append(f"{label} " + form.format(min(vals) if how == "min" else statistics.median(vals)))
            cells.append(", ".join(parts))
        lines.append(f"| {scenario} | " + " | ".join(cells) + " |")
    if "balance" in scen:
        lines += balance_table(targets, runs)
    voids = [r for r in runs if r["void"]]
    if voids:
        lines += ["", "Void runs:", ""]
        lines += [f"- round {r['round']} {r['scenario']} {r['target']}: {'; '.join(r['void'])}" for r in voids]
    projects = [p for p in meta.get("projects") or ([meta["project"]] if meta.get("project") else [])
                if p in targets]
    goals = [(scenario, row) for scenario, row in rows(scen) if row.goal]
    if projects and goals:
        lines += ["", "## Goals", "", "| figure | goal | " + " | ".join(projects) + " |",
                  "|---|---|" + "---|" * len(projects)]
        for scenario, row in goals:
            bound, factor, goal_ref = row.goal
            against = ref if goal_ref == "ref" else goal_ref
            goal = f"{'≥' if bound == 'min' else '≤'} " + (f"{factor:g} × {against}" if against else fmt(factor, row.kind))
            cells = []
            for project in projects:
                e = summary[scenario][row.metric][project]
                value = e["ratio"].get(against) if against else e.get("median")
                if value is None:
                    cells.append("–")
                    continue
                met = value >= factor if bound == "min" else value <= factor
                shown = f"{value:.2f}" if against else fmt(value, row.kind)
                cells.append(f"{shown} {'yes' if met else '**no**'}")
            lines.append(f"| {row.label} | {goal} | " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n"


def balance_table(targets, runs):
    """Per round and connection count: every server thread's share (busiest first), as measured."""
    lines = ["", "## Balance: per-thread shares of the server's CPU (utime+stime), busiest first", "",
             "Threads below 1 % are left out; in brackets the busiest thread's share by schedstat "
             "(on-CPU ns), a cross-check of the tick count; srv = server CPU-seconds per second.", "",
             "| target | round | " + " | ".join(f"{n} conns" for n in BALANCE_CONNS) + " |",
             "|---|---|" + "---|" * len(BALANCE_CONNS)]
    for t in targets:
        for r in sorted((r for r in runs if r["scenario"] == "balance" and r["target"] == t),
                        key=lambda r: r["round"]):
            cells = []
            for n in BALANCE_CONNS:
                b = r["checks"].get("balance", {}).get(str(n))
                if not b:
                    cells.append("–")
                    continue
                shares = " / ".join(f"{th['share']:.0%}" for th in b["threads"] if th["share"] >= 0.01)
                cs = b.get("busiest_schedstat")
                cells.append(f"{shares or '–'}" + (f" ({cs:.0%})" if cs is not None else "")
                             + f", srv {b['srv_busy']:.2f}")
            lines.append(f"| {t} | {r['round']} | " + " | ".join(cells) + " |")
    return lines
