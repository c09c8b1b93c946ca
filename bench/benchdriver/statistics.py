"""The figures of the summary, and medians, spreads and ratios over the rounds."""

import statistics

from .scenarios import SCENARIOS


# ---------------------------------------------------------------------------------------------
# Summary and tables

def rows(scenarios=None):
    """(scenario, Row) of every figure, in the registry's order; only those of `scenarios` when given."""
    return [(s.name, row) for s in SCENARIOS if scenarios is None or s.name in scenarios for row in s.rows]


def fmt(value, kind):
    if value is None:
        return "–"
    if kind == "rate":
        return f"{value / 1e6:.2f}M" if value >= 1e6 else f"{value / 1e3:.1f}k"
    if kind == "ms":
        return f"{value:.3g}" if value < 100 else f"{value:.0f}"
    if kind == "us":
        return f"{value:.2f}"
    if kind == "mib":
        return f"{value:.2f}"
    if kind == "pct":
        return f"{value:.0%}"
    return f"{value:,.0f}"


def summarize(runs, targets, ref):
    """{scenario: {metric: {target: {median, min, max, n, void, ratio: {ref: median ratio}}}}}"""
    by = {}
    for r in runs:
        by.setdefault((r["scenario"], r["target"]), []).append(r)
    summary = {}
    for scenario, row in rows():
        metric = row.metric
        cell = summary.setdefault(scenario, {}).setdefault(metric, {})
        for t in targets:
            recs = by.get((scenario, t), [])
            good = {r["round"]: r["metrics"].get(metric) for r in recs
                    if not r["void"] and r["metrics"].get(metric) is not None}
            entry = {"n": len(good), "void": sum(1 for r in recs if r["void"])}
            if good:
                vals = list(good.values())
                entry.update(median=statistics.median(vals), min=min(vals), max=max(vals))
            entry["ratio"] = {}
            for other in ("nginx", ref):
                ref_vals = {r["round"]: r["metrics"].get(metric) for r in by.get((scenario, other), [])
                            if not r["void"] and r["metrics"].get(metric)}
                ratios = [good[k] / ref_vals[k] for k in good if k in ref_vals]
                if ratios:
                    entry["ratio"][other] = statistics.median(ratios)
            cell[t] = entry
    return summary
