"""Each node set against the nodes of its own kind (same CPU model and core
count): slow, faulty, configured unlike its peers, or not run. Pure: plain
rows in, findings out."""

import dataclasses
import math

from .. import problem, stats
from . import cores, disturbance, fingerprint
from . import findings as F
from .node import CONFIGURATION, Node, from_result, group_of
from .rules import SLOW_MADS, SLOW_PERCENT, majority, threshold

# The rates a node is set against its group on: row field -> (deviation field, figure).
RATES = {"simple_gbs": ("simple_deviation", "simple"), "blas_gflops": ("blas_deviation", "blas"),
         "memory_gbs": ("memory_deviation", "memory")}


def rates(members, slow_mads=SLOW_MADS, slow_percent=SLOW_PERCENT):
    """{rate: its median, MAD, the slow threshold and the rule that set it}
    over these nodes (those that have the rate)."""
    out = {}
    for rate in RATES:
        values = [getattr(n, rate) for n in members if getattr(n, rate) is not None]
        if not values:
            continue
        median = stats.median(values)
        mad = stats.median([abs(v - median) for v in values])
        below, rule = threshold(median, mad, slow_mads, slow_percent)
        out[rate] = {"median": median, "mad": mad, "slow_below": median - below, "rule": rule}
    return out


def slow_flags(node, group):
    """Sets the node's deviations from its group's medians; the findings of
    a rate below the group's threshold."""
    found = []
    for rate, (deviation, figure) in RATES.items():
        value, against = getattr(node, rate), group.get(rate)
        if value is None or against is None:
            continue
        median = against["median"]
        setattr(node, deviation, 100.0 * (value - median) / median)
        if value < against["slow_below"]:
            found.append(F.rate(F.SLOW, figure, value, F.GROUP_MEDIAN, median,
                                getattr(node, deviation), against["rule"]))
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


def judge(nodes, slow_mads=SLOW_MADS, slow_percent=SLOW_PERCENT, slurm_cpus=None):
    """Groups the nodes that ran by hardware, sets each against its group
    (and against the CPUs Slurm has configured for it, where `slurm_cpus`
    gives them), and flags it. Returns {group name: {"nodes",
    "simple_gbs", "blas_gflops"}}."""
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
        summary[name].update(rates(undisturbed, slow_mads, slow_percent))
        if len(undisturbed) < len(members):
            summary[name]["disturbed"] = len(members) - len(undisturbed)
        for node in members:
            node.flags += slow_flags(node, summary[name])
        _unlike(members)
        fingerprint.unlike(members)
        for node in members:
            node.flags += faults(node)
            disturbance.settle(node)
        why = fingerprint.why_slow(members)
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


def against_peers(node, peers, slow_mads, slow_percent):
    """A node set against these peers alone: its slow findings anew."""
    node.flags = [f for f in node.flags if f.kind != F.SLOW]
    peers = [n for n in peers if n.disturbance is None]
    if peers:
        node.flags += slow_flags(node, rates(peers, slow_mads, slow_percent))
        disturbance.settle(node)
    elif not any(n.kind == F.NO_PEERS for n in node.notes):
        node.notes.append(F.Finding(F.NO_PEERS, detail="no node of its group that was not "
                                                       "drained ran"))


__all__ = ["Node", "judge", "alone", "flagged", "rates", "slow_flags", "against_peers"]
