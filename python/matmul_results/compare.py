"""Two results set side by side: what differs between them, and each
figure's medians, ratio, p-value and verdict."""

import dataclasses

from . import stats
from .model import FIGURES


def _runs(fact):
    """A run fact of a whole result: the one value its runs share, or the set of them."""
    def get(result):
        values = [fact(run) for run in result.runs]
        distinct = sorted({str(v) for v in values})
        return values[0] if len(distinct) == 1 else "{" + ", ".join(distinct) + "}"
    return get


def _build(key):
    return lambda result: result.environment.get(key)


# What can tell two results apart besides chance.
FACTS = [("machine", _runs(lambda r: r.machine.cpu_model)),
         ("cores", _runs(lambda r: r.machine.cores)),
         ("host", _runs(lambda r: r.machine.host)),
         ("compiler", _build("compiler")),
         ("kernel flags", _build("kernel_flags")),
         ("build", _build("git_commit")),
         ("library", _runs(lambda r: r.library.name)),
         ("library version", _runs(lambda r: r.library.version)),
         ("library core", _runs(lambda r: r.library.core)),
         ("library threads", _runs(lambda r: r.library.threads)),
         ("naive variant", _runs(lambda r: r.naive_build.variant))]


@dataclasses.dataclass(frozen=True)
class Row:
    key: str
    label: str
    form: str
    old_median: float
    new_median: float
    p: float
    verdict: str

    @property
    def ratio(self):
        return self.new_median / self.old_median if self.old_median else float("nan")


def differences(old, new):
    """Lines "name: old -> new" for each fact that differs."""
    return [f"{name}: {get(old)} -> {get(new)}" for name, get in FACTS if get(old) != get(new)]


# How a change of each kind of figure is said: a time or a rate is faster or
# slower, memory more or less; a share, a roof, the diff or the speedup is
# higher or lower.
SPEEDS = ("simple_ms", "blas_ms", "simple_gflops", "blas_gflops")
WORDS = {"peak_rss_mb": {"higher": "more", "lower": "less"}}


def said(key, better, direction):
    """The verdict's word for this figure: `direction` is the new median's,
    "higher" or "lower" (anything else, no verdict, stands as it is)."""
    if direction not in ("higher", "lower"):
        return direction
    if key in SPEEDS:
        return "faster" if (direction == "lower") == (better == "lower") else "slower"
    return WORDS.get(key, {}).get(direction, direction)


ONE_PROBE = "not tested: one limits probe served its runs"


def _one_probe(result):
    """Whether one limits probe served all of a result's runs: their roofs
    are then one measurement, not one per run."""
    return (result.limits or {}).get("paired") == "once"


def rows(old, new):
    out = []
    one_probe = _one_probe(old) or _one_probe(new)
    for key, label, form, better in FIGURES:
        a = [r.figures[key] for r in old.runs if isinstance(r.figures.get(key), (int, float))]
        b = [r.figures[key] for r in new.runs if isinstance(r.figures.get(key), (int, float))]
        if a and b and one_probe and key in stats.ROOFS + stats.SHARES:
            # Five runs' shares of one roof are not five measurements of it:
            # a test would take that one probe's chance for a difference.
            out.append(Row(key, label, form, stats.median(a), stats.median(b), float("nan"),
                           ONE_PROBE))
        elif a and b:
            p, direction = stats.verdict(a, b)
            verdict = said(key, better, direction)
            out.append(Row(key, label, form, stats.median(a), stats.median(b), p, verdict))
    return out


def bottom_line(compared):
    """One line: the verdict on the two times, with the test's p-value."""
    by_key = {row.key: row for row in compared}
    parts = [f"{name} {row.verdict} (p = {row.p:.4f}, Mann-Whitney U, alpha {stats.ALPHA})"
             for name, row in (("simple", by_key.get("simple_ms")),
                               ("blas", by_key.get("blas_ms"))) if row]
    return "Bottom line: " + "; ".join(parts) + "."
