"""A group's nodes set against each other on what an administrator checks
first (firmware, microcode, kernel, memory, NUMA, SMT, THP, governor): a
node unlike its group's majority, and what the slow nodes share that no
other node of their group does. Pure: fingerprints in, findings out."""

from ..context.fingerprint import LABELS
from . import findings as F
from .rules import majority


def unlike(members):
    """An UNLIKE finding on each node whose field differs from its group's
    majority ("BIOS 2.3.1; 61 of 64 run 2.4.0"). Like a configuration
    finding, it drains nothing."""
    for field, label in LABELS.items():
        values = [n.fingerprint.get(field) for n in members if n.fingerprint.get(field)]
        usual = majority(values)
        if usual is None:
            continue
        alike = values.count(usual)
        for node in members:
            value = node.fingerprint.get(field)
            if value and value != usual:
                node.flags.append(F.Finding(F.UNLIKE, label, value, against=F.GROUP_MAJORITY,
                                            against_value=usual,
                                            detail=f"{alike} of {len(values)}"))


def why_slow(members):
    """For the slow nodes of a group, each field whose value they all share
    and no other node of the group has: [Finding] of kind WHY."""
    slow = [n for n in members if any(f.kind == F.SLOW for f in n.flags)]
    others = [n for n in members if n not in slow]
    if not slow or not others:
        return []
    found = []
    for field, label in LABELS.items():
        values = {n.fingerprint.get(field) for n in slow}
        if len(values) != 1 or None in values:
            continue
        (value,) = values
        # Only the others that show this field count: an old export is no evidence.
        known = [n.fingerprint[field] for n in others if n.fingerprint.get(field)]
        if known and value not in known:
            found.append(F.Finding(F.WHY, label, value, against=F.PEERS,
                                   against_value=len(known), detail=str(len(slow))))
    return found
