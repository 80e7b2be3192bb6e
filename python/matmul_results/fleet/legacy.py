"""Findings that versions before findings were data stored as sentences
only, read back into findings. Only the store's migration of such rows
reads sentences; nothing else ever does."""

import dataclasses
import re

from . import findings as F

_RATE = r"(simple|blas)"
_HISTORY = re.compile(rf"({F.REGRESSED}|{F.IMPROVED}|{F.FLEET_REGRESSION}): {_RATE} "
                      r"([-+][0-9.]+) % against its (.*) \(([0-9.]+) \S+, was ([0-9.]+)\)$")
_SLOW = re.compile(rf"slow: {_RATE} ([-+][0-9.]+) % from its group's median$")
_REFERENCE = re.compile(rf"below reference: {_RATE} ([0-9.]+) \S+, its bound ([0-9.]+) "
                        r"\((.*)\)$")


def _number(text):
    try:
        return float(text)
    except ValueError:
        return None


def _faulty(rest):
    said = re.match(r"the run failed with status (\S+)$", rest)
    if said:
        return F.Finding(F.FAULTY, F.STATUS, int(said.group(1)) if said.group(1).isdigit()
                         else None)
    said = re.match(r"diff ([^\s:]+)", rest)
    if said and _number(said.group(1)) is not None:
        return F.Finding(F.FAULTY, F.DIFF, _number(said.group(1)), None, F.DIFF_BOUND)
    said = re.match(r"the library's error is (\S+) times the bound$", rest)
    if said and _number(said.group(1)) is not None:
        return F.Finding(F.FAULTY, F.LIBRARY_ERROR, _number(said.group(1)), "x bound",
                         F.ERROR_BOUND, 1.0)
    return F.Finding(F.FAULTY, detail=rest)


def _parse(text, is_flag):
    said = _HISTORY.match(text)
    if said:
        kind, figure, change, label, now, was = said.groups()
        return F.rate(kind, figure, float(now), F.BASELINE, float(was), float(change),
                      detail=label)
    said = _SLOW.match(text)
    if said:
        return F.Finding(F.SLOW, said.group(1), None, F.RATES[said.group(1)][0], F.GROUP_MEDIAN,
                         change=float(said.group(2)))
    said = _REFERENCE.match(text)
    if said:
        figure, value, bound, where = said.groups()
        return F.rate(F.BELOW_REFERENCE, figure, float(value), F.REFERENCE_BOUND, float(bound),
                      detail=where)
    if text.startswith(F.FAULTY + ":"):
        return _faulty(text[len(F.FAULTY) + 1:].strip())
    for kind in sorted(F.FLAG_KINDS if is_flag else F.NOTE_KINDS, key=len, reverse=True):
        if text.startswith(kind):
            return F.Finding(kind, detail=text[len(kind):].lstrip(": ") or None)
    return F.Finding(F.OTHER_FLAG if is_flag else F.OTHER_NOTE, detail=text)


def from_text(text, is_flag=True):
    """The finding an old sentence states, its sentence kept as it was; one
    whose words this version does not know is an "other" flag or note."""
    return dataclasses.replace(_parse(text, is_flag), said=text)
