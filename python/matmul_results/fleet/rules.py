"""The rules every judgement shares: how far a figure may lie below what it
is set against before it is slow, measured against the noise of healthy
figures, and which value a group holds by majority.

The noise is measured, never assumed: a healthy figure's spread about its
reference, as a share of it, estimated robustly as 1.4826 median absolute
deviations (the standard deviation of normal noise, untouched by a few
slow nodes), with the figure under judgement left out. It comes from the
group's history in the store where there is one, else from the group's
other nodes where there are enough of them, else from the noise measured
on a recorded corpus (PLATFORM_NOISE). The margins were set on that
corpus by bench/verdicts.py (docs/cluster.md, "How often a healthy node is
flagged")."""

import collections
import dataclasses
import math

from .. import stats

# A MAD of normal noise is 0.6745 standard deviations.
SIGMA_PER_MAD = 1.4826

# Slow: below the reference by more than SLOW_MADS MADs of healthy noise
# (SLOW_MADS / 1.4826 σ) and by more than SLOW_PERCENT %; drained only
# beyond DRAIN_MADS. A figure at or below GROSS of its reference (half) is
# slow and drained whatever the noise: no peer's spread can hide it.
SLOW_MADS = 5.2
SLOW_PERCENT = 10.0
DRAIN_MADS = 6.2
GROSS = 0.5
# Regressed: the same, against the node's own baseline.
REGRESS_MADS = 5.2
REGRESS_PERCENT = 8.0
# Fewer values than this (other nodes of a group, a history's deviations):
# their MAD is too rough an estimate of the noise (about ±20 % at 32), and
# the platform's stands in.
PEERS_FOR_NOISE = 32
HISTORY_FOR_NOISE = 32
# ... and a history's runs count only with this many nodes each.
HISTORY_RUN_NODES = 8
# A healthy figure's noise on the corpus (σ below, as a share), per figure
# and by how many runs its best is taken of (3 for 3 or more): the noise a
# small group is judged by. Recorded on a 2-CPU AMD EPYC (Zen 4) VM,
# 2026-12-13: scripts/record-corpus, bench/verdicts.py.
# Where the corpus's worst healthy figure lay further below than 3.5 of
# its σ, that worst sets it instead (blas of one or two runs: a healthy
# run there takes twice its time about once in twelve).
PLATFORM_NOISE = {"simple": {1: 0.111, 2: 0.082, 3: 0.072},
                  "blas": {1: 0.131, 2: 0.131, 3: 0.028},
                  "memory": {1: 0.159}}
# No noise is taken below this, however quiet the history.
NOISE_FLOOR = 0.005
# Beyond this many nodes, the group's median and spread stand for every
# node's peers: one node moves them by a rank at most.
LEAVE_ONE_OUT_MAX = 64


@dataclasses.dataclass(frozen=True)
class Thresholds:
    """The judgement's settings, as the command line gave them."""
    slow_mads: float = SLOW_MADS
    slow_percent: float = SLOW_PERCENT
    regress_mads: float = REGRESS_MADS
    regress_percent: float = REGRESS_PERCENT


@dataclasses.dataclass(frozen=True)
class Noise:
    """A healthy figure's spread about its reference: σ as a share of it,
    where it was measured ("history", "peers" or "platform"), and whether
    the figure can be judged at all on this platform (judgeable())."""
    sigma: float
    source: str
    judged: bool = True


@dataclasses.dataclass(frozen=True)
class Verdict:
    slow: bool
    change: float  # % from the reference
    margin: float  # how many σ below it (negative: above)
    rule: str  # what set the bound: "5.2 MADs", "10 %" or "half"
    drains: bool  # beyond the drain's margin, or below half
    judged: bool = True  # False: its noise reaches half, so nothing about it is judged


def spread(values):
    """σ of `values` as a share of their median (1.4826 MADs), or None for
    fewer than two."""
    if len(values) < 2:
        return None
    mid = stats.median(values)
    if not mid:
        return None
    return SIGMA_PER_MAD * stats.median([abs(v - mid) for v in values]) / abs(mid)


def platform(figure, runs=None):
    """The corpus's noise of a figure that is the best of `runs` runs (not
    known, as in a row written by hand: of as many as the table has)."""
    table = PLATFORM_NOISE[figure]
    return table[min(int(runs), max(table)) if runs else max(table)]


def noise(figure, measured=None, source="peers", reference_of=None, runs=None):
    """The noise to judge by: `measured` (σ) from `source` where there is
    one, else the platform's (for a figure of `runs` runs); never below the
    floor. A reference that is the median of `reference_of` values is noisy
    too: its variance (π/2k of one value's, for normal noise) adds to the
    figure's."""
    sigma, source = ((platform(figure, runs), "platform") if measured is None
                     else (max(measured, NOISE_FLOOR), source))
    if reference_of:
        sigma *= math.sqrt(1.0 + math.pi / (2.0 * reference_of))
    return Noise(sigma, source, judgeable(figure, runs))


def judgeable(figure, runs=None):
    """Whether a figure can be judged at all on this platform: only where
    its drain's bound on the platform's noise lies above half, so that
    below half is beyond its healthy values (once in 10,000) and slow
    whatever its peers' spread. On the corpus's VM the all-core memory
    figure spanned 28 to 69 GB/s while healthy, and blas of one or two runs
    took twice its time once in twelve: neither is."""
    return DRAIN_MADS / SIGMA_PER_MAD * platform(figure, runs) < 1.0 - GROSS


def verdict(value, reference, noise_, mads, percent, drain_mads=DRAIN_MADS):
    """`value` against `reference` (higher is better) with this noise: slow
    beyond the larger of `mads` MADs of the noise and `percent` %; drained
    beyond `drain_mads` MADs too; both at or below half, whatever the noise,
    for a figure that can be judged at all."""
    change = 100.0 * (value - reference) / reference
    margin = -change / (100.0 * noise_.sigma)
    if not noise_.judged:
        return Verdict(False, change, margin, "too noisy", False, judged=False)
    if value <= GROSS * reference:
        return Verdict(True, change, margin, "half", True)
    by_noise, by_percent = mads / SIGMA_PER_MAD, percent / (100.0 * noise_.sigma)
    rule, needed = ((f"{mads:g} MADs", by_noise) if by_noise >= by_percent
                    else (f"{percent:g} %", by_percent))
    slow = margin > needed
    return Verdict(slow, change, margin, rule,
                   slow and margin > max(needed, drain_mads / SIGMA_PER_MAD))


def threshold(median, mad, mads, percent):
    """(how far from `median` a figure may lie, the rule that sets it): the
    larger of `mads` MADs and `percent` % of the median. The core screen's
    rule for three or more CPUs."""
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
