"""Each node, and each group's median, set against its own earlier figures,
measured with the same configuration: a node that regressed or improved, a
group that regressed fleet-wide, and a changed configuration named as such,
never as either. Pure: the history comes in as plain rows."""

import math

from .. import stats
from . import cores
from . import findings as F
from . import rules
from .rules import REGRESS_MADS, REGRESS_PERCENT, majority

DEFAULT_BASELINE = "median:5"
# Row field -> the finding's figure.
FIGURES = (("simple_gbs", "simple"), ("blas_gflops", "blas"), ("memory_gbs", "memory"))


def parse_baseline(text):
    """("last", None), ("run", id) or ("median", N) from last|RUN|median:N."""
    if text == "last":
        return ("last", None)
    if text.isdigit() and int(text) > 0:
        return ("run", int(text))
    kind, _, count = text.partition(":")
    if kind == "median" and count.isdigit() and int(count) > 0:
        return ("median", int(count))
    raise ValueError(f"not a baseline: {text!r} (last, a run's id, or median:N)")


def changes(old, new):
    """What differs between two configurations, as "library A -> B; ..."."""
    return "; ".join(f"{key} {old.get(key)} -> {new.get(key)}"
                     for key in sorted(set(old) | set(new)) if old.get(key) != new.get(key))


def _runs_label(runs):
    runs = sorted(runs)
    if len(runs) == 1:
        return f"run {runs[0]}"
    return f"median of {len(runs)} runs ({runs[0]} to {runs[-1]})"


def _reference(history, baseline):
    """(the entry the baseline names, or None; a note when there is none)."""
    kind, arg = baseline
    if kind != "run":
        return history[0], None
    chosen = [h for h in history if h["run"] == arg]
    if chosen:
        return chosen[0], None
    return None, F.Finding(F.NO_BASELINE, against=F.BASELINE, against_value=arg)


def _same_configuration(history, start, configuration):
    same = []
    for h in history[start:]:
        if h["configuration"] != configuration:
            break
        same.append(h)
    return same


def judge(values, configuration, history, baseline, mads=REGRESS_MADS,
          percent=REGRESS_PERCENT, regressed=F.REGRESSED, noise=None, runs=None):
    """One series' verdict: `values` ({figure: value}) now, against
    `history` (entries newest first, each with run, configuration and the
    figures). Returns (baseline or None, flags, notes), as findings; a fall
    is of kind `regressed`. Where the configuration changed since the
    baseline, the figures are still set against the baseline of the
    configuration before, so that a change cannot hide a regression: a fall
    then names the change (a node's is CHANGED_REGRESSION, which drains
    nothing: the fix is a setting). Its own history's spread is the noise
    a fall is measured against; with too short a history, `noise` ({field:
    σ}, its group's) or else the platform's."""
    if not history:
        return None, [], []
    reference, missing = _reference(history, baseline)
    if missing:
        return None, [], [missing]
    if reference["configuration"] == configuration:
        return _against(values, history, reference, baseline, mads, percent, regressed,
                        noise=noise, runs=runs)
    change = changes(reference["configuration"] or {}, configuration)
    changed = F.Finding(F.CONFIGURATION_CHANGED, against=F.BASELINE,
                        against_value=reference["run"], detail=change)
    base, flags, notes = _against(
        values, history, reference, baseline, mads, percent,
        F.CHANGED_REGRESSION if regressed == F.REGRESSED else regressed, change, noise, runs)
    return base, flags, [changed] + notes


def _against(values, history, reference, baseline, mads, percent, regressed, change=None,
             noise=None, runs=None):
    """The figures against the reference's baseline: the history of its
    configuration, from the reference back to the change before it."""
    kind, arg = baseline
    same = _same_configuration(history, history.index(reference), reference["configuration"])
    used = same[:arg] if kind == "median" else [reference]
    base = {"label": _runs_label([h["run"] for h in used]), "runs": [h["run"] for h in used]}
    detail = base["label"] + (f", with {change}" if change else "")
    flags, notes = [], []
    for field, figure in FIGURES:
        past = [h.get(field) for h in used if h.get(field) is not None]
        now = values.get(field)
        if not past or now is None:
            continue
        median = stats.median(past)
        if not median:
            continue
        # A node's own few runs are no estimate of its noise: its group's
        # history is, pooled over its nodes and runs, else the platform's.
        found = rules.noise(figure, (noise or {}).get(field), "history", len(past), runs)
        judged = rules.verdict(now, median, found, mads, percent)
        base[field] = median
        base[f"{field}_change"] = judged.change
        if not judged.judged:
            continue
        if judged.slow:
            flags.append(F.rate(regressed, figure, now, F.BASELINE, median, detail=detail,
                                verdict=judged, noise=found))
        elif rules.verdict(median, now, found, mads, percent).slow:
            notes.append(F.rate(F.IMPROVED, figure, now, F.BASELINE, median, judged.change,
                                judged.rule, detail))
    return base, flags, notes


def configuration_key(configuration):
    return repr(sorted(configuration.items())) if configuration else None


def group_series(rows):
    """A group's medians per stored run, newest first, from its nodes' stored
    rows (newest first): [{run, time, configuration (its nodes' majority),
    figures, nodes, flagged}]."""
    by_run = {}
    for row in rows:
        by_run.setdefault(row["run"], []).append(row)
    series = []
    for run, members in by_run.items():
        entry = {"run": run, "time": members[0]["time"], "nodes": len(members),
                 "configuration": majority([r["configuration"] for r in members],
                                           configuration_key),
                 "flagged": sum(1 for r in members if r["flags"])}
        for field, _ in FIGURES:
            values = [r.get(field) for r in members if r.get(field) is not None]
            entry[field] = stats.median(values) if values else None
        series.append(entry)
    return series


def judge_node(node, history, baseline, mads=REGRESS_MADS, percent=REGRESS_PERCENT, noise=None):
    """A node that ran, against its own history (`noise`: its group's, for
    a history too short to have a spread of its own): adds its findings;
    returns its regressed findings."""
    base, flags, notes = judge({f: getattr(node, f) for f, _ in FIGURES}, node.configuration(),
                               history, baseline, mads, percent, noise=noise, runs=node.runs)
    if node.screen:
        # Each CPU against its own screens of the same configuration.
        same = [h.get("cores") for h in history
                if h["configuration"] == node.configuration() and h.get("cores")]
        flags += cores.against_history(node.screen, same)
    node.baseline = base
    node.flags += flags
    node.notes += notes
    return flags


def judge_group(group, members, series, baseline, mads=REGRESS_MADS, percent=REGRESS_PERCENT):
    """A group's medians against its own series: adds "baseline", "flags"
    (fleet regressions) and "notes" to `group`. A median of n nodes'
    figures is steadier than one: its noise is the platform's for one node
    times sqrt(π/2n), and one node's rare slow runs do not move it (it is
    judged as a figure of many runs)."""
    values = {f: (group.get(f) or {}).get("median") for f, _ in FIGURES}
    configuration = majority([n.configuration() for n in members], configuration_key)
    noise = {f: rules.platform(figure) * math.sqrt(math.pi / (2 * max(len(members), 1)))
             for f, figure in FIGURES}
    base, flags, notes = judge(values, configuration, series, baseline, mads, percent,
                               F.FLEET_REGRESSION, noise=noise)
    group["baseline"] = base
    group["flags"] = flags
    group["notes"] = group.get("notes", []) + notes
