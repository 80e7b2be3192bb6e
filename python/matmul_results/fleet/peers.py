"""Each node set against the nodes of its own kind (same CPU model and core
count): slow, faulty, configured unlike its peers, or not run. Pure: plain
rows in, findings out."""

import dataclasses
import math

from .. import problem, stats
from . import cores, disturbance, fingerprint
from . import findings as F
from .node import CONFIGURATION, Node, from_result, group_of
from . import rules
from .rules import SLOW_MADS, SLOW_PERCENT, majority

# The rates a node is set against its group on: row field -> (deviation field, figure).
RATES = {"simple_gbs": ("simple_deviation", "simple"), "blas_gflops": ("blas_deviation", "blas"),
         "memory_gbs": ("memory_deviation", "memory")}


def history_noise(rows):
    """{row field: σ} of a group's run-to-run spread in its history (store
    rows of healthy nodes): each node's figure against the median of its
    run's other nodes, pooled over its runs of HISTORY_RUN_NODES nodes or
    more (fewer: their median is too rough a centre); a field with too few
    such deviations is left out."""
    by_run = {}
    for row in rows:
        by_run.setdefault(row["run"], []).append(row)
    found = {}
    for rate in RATES:
        ratios = []
        for members in by_run.values():
            values = [r[rate] for r in members if r.get(rate)]
            if len(values) < rules.HISTORY_RUN_NODES:
                continue
            if len(values) > rules.LEAVE_ONE_OUT_MAX:
                # As in a run's own judging: the run's median stands for each one's.
                mid = stats.median(values)
                ratios += [v / mid for v in values]
                continue
            for i, v in enumerate(values):
                others = values[:i] + values[i + 1:]
                if len(others) >= 2:
                    ratios.append(v / stats.median(others))
        if len(ratios) >= rules.HISTORY_FOR_NOISE:
            found[rate] = rules.spread(ratios)
    return found


def rates(members, slow_mads=SLOW_MADS, slow_percent=SLOW_PERCENT, measured=None):
    """{rate: its median, the noise a node of the group is set against, and
    the values its nodes are judged among} over these nodes (those that
    have the rate). `measured` ({rate: σ}) is the group's noise from its
    history, where the store has one."""
    out = {}
    for rate, (_, figure) in RATES.items():
        values = {n.name: getattr(n, rate) for n in members if getattr(n, rate) is not None}
        if not values:
            continue
        median = stats.median(list(values.values()))
        mad = stats.median([abs(v - median) for v in values.values()])
        runs = int(stats.median([n.runs for n in members]))
        group_noise = _noise(figure, list(values.values()), (measured or {}).get(rate), runs)
        by_noise = slow_mads / rules.SIGMA_PER_MAD * group_noise.sigma
        allowed = max(by_noise, slow_percent / 100.0)
        out[rate] = {"median": median, "mad": mad, "noise": group_noise.sigma,
                     "noise_source": group_noise.source, "judged": group_noise.judged,
                     "runs": runs,
                     "slow_below": max(median * (1.0 - allowed), median * rules.GROSS),
                     "rule": (f"{slow_mads:g} MADs" if by_noise >= slow_percent / 100.0
                              else f"{slow_percent:g} %"),
                     # For each node's own verdict; not part of the report.
                     "values": values, "thresholds": (slow_mads, slow_percent)}
    return out


def _noise(figure, values, measured, runs=None):
    """The noise of a figure (of `runs` runs) set against the median of
    these values (its peers'): the group's history's, else the peers' own
    spread where there are enough of them, else the platform's; with the
    median's own noise."""
    if measured is not None:
        return rules.noise(figure, measured, "history", len(values))
    if len(values) >= rules.PEERS_FOR_NOISE:
        return rules.noise(figure, rules.spread(values), "peers", len(values), runs)
    return rules.noise(figure, reference_of=len(values), runs=runs)


def _peers_of(node, against, figure):
    """(the median of the node's peers, their noise): the group's other
    nodes, the node left out (in a large group, the group stands for them)."""
    values = against["values"]
    if len(values) > rules.LEAVE_ONE_OUT_MAX or node.name not in values:
        return against["median"], rules.Noise(against["noise"], against["noise_source"],
                                              rules.judgeable(figure, node.runs))
    others = [v for name, v in values.items() if name != node.name]
    if not others:
        return None, None
    measured = against["noise"] if against["noise_source"] == "history" else None
    return stats.median(others), _noise(figure, others, measured, node.runs)


# Where a group's noise was measured, in its notes' words.
SOURCES = {"platform": "the platform's, as a group this small is judged by",
           "peers": "its nodes'", "history": "its history's"}


def _too_noisy(group):
    """A note for each rate of the group that the platform's noise leaves
    unjudged."""
    found = []
    for rate, (_, figure) in RATES.items():
        against = group.get(rate)
        if against and not against["judged"]:
            found.append(F.Finding(F.TOO_NOISY, figure, noise=round(100.0 * rules.platform(
                figure, against["runs"]), 1), detail=f"the platform's, for the best of "
                                                     f"{against['runs']} runs"))
    return found


def slow_flags(node, group):
    """Sets the node's deviations from its peers' medians; the findings of
    a rate below them by more than its noise allows."""
    found = []
    for rate, (deviation, figure) in RATES.items():
        value, against = getattr(node, rate), group.get(rate)
        if value is None or against is None:
            continue
        median, noise = _peers_of(node, against, figure)
        if not median:
            continue
        setattr(node, deviation, 100.0 * (value - median) / median)
        mads, percent = against.get("thresholds", (SLOW_MADS, SLOW_PERCENT))
        judged = rules.verdict(value, median, noise, mads, percent)
        if judged.slow and judged.judged:
            found.append(F.rate(F.SLOW, figure, value, F.GROUP_MEDIAN, median,
                                verdict=judged, noise=noise))
    return found


def faults(node):
    """What its own figures show wrong: a diff beyond the bound or not a
    number, the library's error beyond its bound."""
    found = []
    # Every run's diff, not only their median: one run of five that computed
    # wrong is a fault that the median would hide.
    diffs = [s["diff"] for s in node.samples if s.get("diff") is not None] or (
        [node.diff] if node.diff is not None else [])
    bad = [d for d in diffs if problem.diff_is_fault(d)]
    if bad:
        worst = next((d for d in bad if math.isnan(d)), max(bad))
        found.append(F.Finding(F.FAULTY, F.DIFF, worst, None, F.DIFF_BOUND, problem.DIFF_BOUND,
                               detail=f"{len(bad)} of {len(diffs)} runs"))
    if node.accuracy_of_bound is not None and node.accuracy_of_bound > 1:
        found.append(F.Finding(F.FAULTY, F.LIBRARY_ERROR, node.accuracy_of_bound, "x bound",
                               F.ERROR_BOUND, 1.0))
    return found + screen_faults(node)


def screen_faults(node):
    """Its core screen's findings: its CPUs' rows are judged in place; CPUs
    that could not be judged are notes. Idempotent."""
    if not node.screen:
        return []
    verdict = cores.judge(node.screen)
    node.cpus = [dataclasses.asdict(c) for c in verdict.cpus]
    node.notes = [n for n in node.notes if n.cpu is None] + verdict.notes
    return verdict.flags


def _not_ok(node):
    if node.state == "failed":
        return F.Finding(F.FAULTY, F.STATUS, node.status, detail=node.reason)
    if node.state == "lost":
        return F.Finding(F.LOST, detail=node.reason)
    if node.state == "refused":
        return F.Finding(F.REFUSED, detail=node.reason)
    return F.Finding(F.NOT_RUN, detail=node.reason)


def _cores(node, configured):
    node.slurm_cpus = configured
    if configured is not None and node.cores != configured:
        return [F.Finding(F.CORES, "cores", node.cores, "CPUs", F.SLURM_CPUS, configured)]
    return []


def _unlike(members):
    for field, label in CONFIGURATION:
        usual = majority([getattr(n, field) for n in members])
        for node in members:
            if usual is not None and getattr(node, field) != usual:
                node.flags.append(F.Finding(F.CONFIGURATION, label, getattr(node, field),
                                            against=F.GROUP_MAJORITY, against_value=usual))


def judge(nodes, slow_mads=SLOW_MADS, slow_percent=SLOW_PERCENT, slurm_cpus=None,
          history_noise=None):
    """Groups the nodes that ran by hardware, sets each against its group
    (and against the CPUs Slurm has configured for it, where `slurm_cpus`
    gives them), and flags it; `history_noise` ({group: {rate: σ}}) is each
    group's noise from its history, where the store has one. Returns
    {group name: {"nodes", "simple_gbs", "blas_gflops", ...}}."""
    groups = {}
    for node in nodes:
        if node.state == "ok":
            node.group = group_of(node)
            groups.setdefault(node.group, []).append(node)
            node.flags += _cores(node, (slurm_cpus or {}).get(node.name))
        else:
            node.flags.append(_not_ok(node))
    summary = {}
    for name, members in groups.items():
        summary[name] = {"nodes": len(members)}
        if len(members) == 1:
            members[0].notes.append(F.Finding(F.NO_PEERS, detail="the only node of its group, "
                                                                 "so not set against peers"))
        # A disturbed node's figures would widen the spread and hide another's.
        undisturbed = [n for n in members if n.disturbance is None]
        summary[name].update(rates(undisturbed, slow_mads, slow_percent,
                                   (history_noise or {}).get(name)))
        if len(undisturbed) < len(members):
            summary[name]["disturbed"] = len(members) - len(undisturbed)
        for node in members:
            node.flags += slow_flags(node, summary[name])
        _unlike(members)
        fingerprint.unlike(members)
        for node in members:
            node.flags += faults(node)
            disturbance.settle(node)
        why = fingerprint.why_slow(members) + _too_noisy(summary[name])
        if why:
            summary[name]["notes"] = why
    return summary


def alone(name, result):
    """A run of one machine as a fleet's row of one: its figures and its
    faults, with no peers to be set against."""
    node = from_result(name, result)
    judge([node])
    node.notes = []
    return node


def flagged(nodes):
    return [n for n in nodes if n.flags]


def against_peers(node, peers, slow_mads, slow_percent, measured=None):
    """A node set against these peers alone: its slow findings anew."""
    node.flags = [f for f in node.flags if f.kind != F.SLOW]
    peers = [n for n in peers if n.disturbance is None]
    if peers:
        node.flags += slow_flags(node, rates(peers, slow_mads, slow_percent, measured))
        disturbance.settle(node)
    elif not any(n.kind == F.NO_PEERS for n in node.notes):
        node.notes.append(F.Finding(F.NO_PEERS, detail="no node of its group that was not "
                                                       "drained ran"))


__all__ = ["Node", "judge", "alone", "flagged", "rates", "slow_flags", "against_peers"]
