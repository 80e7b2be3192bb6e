"""The two rules every judgement shares: how far a figure may lie from
what it is set against, and which value a group holds by majority."""

import collections
import dataclasses

# Slow: below the group's median by more than the larger of SLOW_MADS
# median absolute deviations and SLOW_PERCENT % of the median.
SLOW_MADS = 3.0
SLOW_PERCENT = 10.0
# Regressed: below its baseline by more than the larger of REGRESS_MADS
# MADs of its history and REGRESS_PERCENT % of the baseline. On the
# emulated cluster (docs/cluster.md), a node's 5-run medians moved from run
# to run by 5 % (the median of their deviations), up to 18 %: 3 MADs of
# such a history is about 15 %, and keeps that noise from blaming a node;
# 8 % is the floor for a quiet node, whose MADs are small, below the 12 %
# drift worth catching and above this noise's typical 5 %.
REGRESS_MADS = 3.0
REGRESS_PERCENT = 8.0


@dataclasses.dataclass(frozen=True)
class Thresholds:
    """The judgement's settings, as the command line gave them."""
    slow_mads: float = SLOW_MADS
    slow_percent: float = SLOW_PERCENT
    regress_mads: float = REGRESS_MADS
    regress_percent: float = REGRESS_PERCENT


def threshold(median, mad, mads, percent):
    """(how far from `median` a figure may lie, the rule that sets it): the
    larger of `mads` MADs and `percent` % of the median."""
    by_mads, by_percent = mads * mad, percent / 100.0 * median
    if by_mads > by_percent:
        return by_mads, f"{mads:g} MADs"
    return by_percent, f"{percent:g} %"


def majority(values, key=lambda v: v):
    """The value more of `values` hold than any other; None in a tie."""
    keys = [key(v) for v in values]
    ranked = collections.Counter(keys).most_common(2)
    if not ranked or (len(ranked) == 2 and ranked[0][1] == ranked[1][1]):
        return None
    return values[keys.index(ranked[0][0])]
