"""Acting on findings through Slurm: draining the nodes whose own health is
at fault, and returning them once a fresh test passes, without ever
touching a node that someone else drained, downed or reserved.

The drain reason is "mmb: " and the key fact, within the 20 characters
that `sinfo -R` shows ("mmb: blas -23% grp"), then the detail. Whatever
starts with the prefix is ours to lift; nothing else ever is."""

import dataclasses
import math
import os
import pwd
import re
import shlex

from ..errors import Failure, say
from ..fleet import Node, disturbance, rules
from ..fleet import findings as F
from . import commands as slurm

PREFIX = "mmb:"
# What `sinfo -R` shows of a reason.
SHOWN = 20
# The findings that are a fault of the node's own health, worst first: a
# wrong result, then a site's bound, then its own history, then its peers.
# Unlike configuration or cores are a setting to fix, not a node to take
# out; a node that did not run is already out, or was never ours.
DRAIN_KINDS = (F.FAULTY, F.BELOW_REFERENCE, F.REGRESSED, F.SLOW, F.CORE_SLOW)
# --drain-max by default: this share of the run's nodes, at least one. The
# slow rule drains a healthy node about once in 10,000 node-checks on the
# recorded corpus (fleet/rules.py), so a run that finds 5 % of its nodes at
# fault at once points to a cause they share (a rollout, a filesystem, the
# bounds themselves) that draining will not mend, and 5 % is the capacity
# a site can spare.
DRAIN_SHARE = 0.05


def default_limit(count):
    return max(1, math.floor(DRAIN_SHARE * count))


def ours(reason):
    return (reason or "").startswith(PREFIX)


def clean(text):
    """One line of plain text: sinfo prints the reason on a line of its
    own, our reading of it splits at '|', and scontrol's parser takes a
    double quote for its own."""
    return re.sub(r"[\x00-\x1f\x7f|]", " ", text).replace('"', "'")


def _worst_first(finding):
    # Among wrong results, a CPU named is the fact to act on: it goes first.
    return (DRAIN_KINDS.index(finding.kind), finding.figure != F.CPU, finding.change or 0.0)


def reason(flags, run=None):
    """Our drain reason for a node with these drainable findings: the
    worst's key fact first (the worst kind, then the furthest below), then
    every finding, then the run that found them."""
    worst = sorted(flags, key=_worst_first)
    detail = "; ".join(f.text for f in worst) + (f"; run {run}" if run else "")
    return clean(f"{PREFIX} {F.key_fact(worst[0])}; {detail}")[:400]


# During a fleet regression only these drain: a speed that fell everywhere
# has a cause the nodes share, a wrong result is still the node's own.
SHARED_CAUSE_KINDS = (F.FAULTY,)


# A node this tool drained this many times within this many days is
# flapping: one passing retest is weaker evidence than three failures in a
# month, so it is no longer returned until the drains age out of the window.
FLAP_DRAINS, FLAP_DAYS = 3, 30


def flapping_reason(drains, old):
    """The reason a flapping node is kept drained with: "mmb: flapping 3/30d"
    within what `sinfo -R` shows, then its reason before."""
    return clean(f"{PREFIX} flapping {drains}/{FLAP_DAYS}d; {old.removeprefix(PREFIX).strip()}"
                 )[:400]


def drainable(node, kinds=DRAIN_KINDS):
    """The node's findings that drain it: of these kinds, and, for a finding
    about speed, beyond the drain's margin (rules.DRAIN_MADS, or half)."""
    return [f for f in node.flags if f.kind in kinds and f.drains is not False]


def _within_margin(node, kinds):
    """Its findings of these kinds that are short of the drain's margin."""
    return [f for f in node.flags if f.kind in kinds and f.drains is False]


def _inconclusive(node):
    """Why a node is neither drained nor returned, in one clean line."""
    found = next(n for n in node.notes if n.kind == F.INCONCLUSIVE)
    return clean(f"its run was {found.text}")


@dataclasses.dataclass
class Action:
    node: str
    outcome: str  # "drained", "draining", "left alone", "not drained", ...
    why: str  # the reason given to Slurm, or why nothing was done
    argv: list = None  # the command, if one is (or would be) run

    def line(self):
        return f"{self.node}: {self.outcome}: {self.why}"


def severity(node):
    """Worst first: by the kind of its worst flag, then by how far below."""
    kinds = [DRAIN_KINDS.index(f.kind) for f in drainable(node)]
    shortfall = min((d for d in (node.simple_deviation, node.blas_deviation) if d is not None),
                    default=0.0)
    return (min(kinds), shortfall)


def plan(nodes, slurm_states, limit, run=None, shared=()):
    """What --drain does with each node the report flags: [Action]. Reads
    no Slurm itself: `slurm_states` is {name: (state, reason)} as sinfo
    gave them just now. In the groups `shared` (a fleet regression), only a
    wrong result drains."""
    def kinds_of(node):
        return SHARED_CAUSE_KINDS if node.group in shared else DRAIN_KINDS
    actions = []
    drains = 0
    candidates = sorted((n for n in nodes if drainable(n, kinds_of(n))), key=severity)
    for node in candidates:
        state, said = slurm_states.get(node.name, ("unknown", "not known to Slurm"))
        if ours(said) and slurm.out_of_service(state):
            actions.append(Action(node.name, "left alone", f"drained by us already ({said})"))
            continue
        if slurm.out_of_service(state):
            actions.append(Action(node.name, "left alone",
                                  f"{state} by someone else" + (f" ({said})" if said else "")
                                  + ": its state and reason are kept"))
            continue
        text = reason(drainable(node, kinds_of(node)), run)
        if drains >= limit:
            actions.append(Action(node.name, "not drained",
                                  f"--drain-max {limit} reached; would be: {text}"))
            continue
        drains += 1
        actions.append(Action(node.name, "draining" if slurm.busy(state) else "drained", text,
                              slurm.update_node(node.name, "DRAIN", text)))
    for node in nodes:
        if disturbance.verdict(node) == "inconclusive":
            actions.append(Action(node.name, "inconclusive",
                                  f"{_inconclusive(node)}: neither drained nor returned"))
        if node.flags and not drainable(node, kinds_of(node)):
            if drainable(node):
                actions.append(Action(node.name, "not drained", "its group regressed as a "
                                      "whole: the cause of its findings is shared"))
                continue
            short = _within_margin(node, kinds_of(node))
            if short:
                worst = max(short, key=lambda f: f.margin or 0.0)
                actions.append(Action(node.name, "not drained", (
                    f"{worst.kind}: {worst.figure} {worst.margin:.1f} σ below, within the "
                    f"drain's margin of {rules.DRAIN_MADS / rules.SIGMA_PER_MAD:.1f} σ "
                    f"({rules.DRAIN_MADS:g} MADs)")))
                continue
            state, said = slurm_states.get(node.name, ("unknown", ""))
            if slurm.out_of_service(state):
                actions.append(Action(node.name, "left alone", (
                    f"{state} by us already ({said})" if ours(said) else
                    f"{state} by someone else" + (f" ({said})" if said else "")
                    + ": its state and reason are kept")))
            else:
                what = "; ".join(sorted(F.kinds(node.flags)))
                actions.append(Action(node.name, "not drained",
                                      f"its findings ({what}) are no fault of its health"))
    return actions


def retest_verdicts(nodes, retested, run, drains_of=lambda node: 0):
    """Each retested node returned (it was resumed for the retest and stays
    so), or drained again: with its new reason if it failed, its old one if
    it did not run or there was nothing to judge it against, as flapping if
    it passed but `drains_of(node)` (its drains in the window) is too many."""
    out = []
    for node in nodes:
        if node.name not in retested:
            continue
        old = retested[node.name]
        flags = drainable(node)
        alone = (node.state == "ok" and any(n.kind == F.NO_PEERS for n in node.notes)
                 and node.reference is None and node.baseline is None)
        inconclusive = disturbance.verdict(node) == "inconclusive"
        passed = node.state == "ok" and not flags and not alone and not inconclusive
        drains = drains_of(node.name) if passed else 0
        if passed and drains >= FLAP_DRAINS:
            text = flapping_reason(drains, old)
            out.append(Action(node.name, "drained again", f"{text} (its retest passed, but "
                              f"it was drained {drains} times in {FLAP_DAYS} days)",
                              slurm.update_node(node.name, "DRAIN", text)))
        elif passed:
            out.append(Action(node.name, "returned", "its retest passed"))
        elif flags:
            text = reason(flags, run)
            out.append(Action(node.name, "drained again", text,
                              slurm.update_node(node.name, "DRAIN", text)))
        else:
            why = (_inconclusive(node) if inconclusive else
                   "nothing to judge it against (no peers ran, no --reference, no history in "
                   "--store)" if alone else f"its retest did not finish ({node.state}: "
                   f"{node.reason or 'no result'})")
            out.append(Action(node.name, "drained again", f"{old} (kept: {why})",
                              slurm.update_node(node.name, "DRAIN", old)))
    return out


def carry_out(actions, dry_run, run_command=None):
    """Runs each action's command, or (dry_run) prints it exactly, one
    argument each as a shell would need them quoted. Marks failures."""
    run_command = run_command or slurm.command
    for action in actions:
        if not action.argv:
            continue
        if dry_run:
            print(f"would run: {shlex.join(action.argv)}")
            action.outcome = f"would be {action.outcome}"
            continue
        try:
            run_command(action.argv)
        except Failure as failure:
            say(f"{action.node}: not drained: {failure}")
            action.outcome, action.why = "drain failed", f"{failure}; {action.why}"
    return actions


def states(names=None, partition=None):
    """{name: (state, reason)} from one sinfo reading."""
    return {name: (state, said) for name, state, said in slurm.nodes(partition, names)}


def describe(actions):
    """The report's lines for what was done, or would be."""
    if not actions:
        return []
    notes = {"draining": " (busy: Slurm drains it once its job ends)"}
    return [f"{a.line()}{notes.get(a.outcome.replace('would be ', ''), '')}" for a in actions]


def me():
    """The user that Slurm knows this process as, for the reservation."""
    return pwd.getpwuid(os.getuid()).pw_name


def _drained_share(node):
    """(ours, limit): how many nodes of `node`'s partitions this tool has
    drained, and how many --drain-max allows by default: the cluster
    mode's share of them."""
    partitions = slurm.partitions_of(node)
    everyone = slurm.nodes(",".join(partitions)) if partitions else slurm.nodes()
    drained = sum(1 for _, _, said in everyone if ours(said))
    return drained, default_limit(len(everyone))


def own_node(node, failing, drain, return_passed, drain_max=None, inconclusive=None,
             drains=0):
    """A node's own check acted on: drained on its failing findings
    (`drain`), returned on a pass when the drain is ours (`return_passed`),
    but never on an inconclusive one (`inconclusive`: its cause); said on
    stderr. A node drained `drains` times in the window, FLAP_DRAINS or
    more, is flapping and is not returned."""
    found = states(node)
    if node not in found:
        say(f"{node}: not known to Slurm: neither drained nor returned")
        return
    state, said = found[node]
    if failing and drain:
        drained, limit = _drained_share(node)
        limit = drain_max if drain_max is not None else limit
        if drained >= limit and not slurm.out_of_service(state):
            say(f"{node}: not drained: {drained} nodes are drained by this tool already, "
                f"--drain-max {limit} of its partitions' nodes: a fault that many share is no "
                f"one node's")
            return
        row = Node(node, "ok", flags=list(failing))
        for action in carry_out(plan([row], {node: (state, said)}, 1), False):
            say(action.line())
    elif not failing and return_passed:
        if inconclusive:
            say(f"{node}: left alone: {inconclusive}")
        elif drains >= FLAP_DRAINS and ours(said) and slurm.out_of_service(state):
            say(f"{node}: left alone: flapping: drained {drains} times in {FLAP_DAYS} days, "
                f"so one pass does not return it ({said})")
        elif ours(said) and slurm.out_of_service(state):
            slurm.command(slurm.update_node(node, "RESUME"))
            say(f"{node}: returned: the check passed and the drain was ours ({said})")
        elif said and slurm.out_of_service(state):
            say(f"{node}: left alone: {state} by someone else ({said})")

