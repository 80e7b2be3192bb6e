"""A finding: what a judgement found, as data. Every reader (the drain
reason, Prometheus, JUnit, the reports, the exit status) reads its fields;
its sentence is rendered from them, for people only."""

import dataclasses
import math

from .. import problem, untrusted

# Flags: what is wrong with a node or a group, worst first for a drain.
FAULTY, BELOW_REFERENCE, REGRESSED, SLOW = "faulty", "below reference", "regressed", "slow"
CONFIGURATION, CORES, LOST, NOT_RUN = "configuration", "cores", "lost", "not run"
FLEET_REGRESSION = "fleet regression"
# A node's fall since its baseline of the configuration before a change: the
# change is the likely cause, a setting to fix, so it drains nothing.
CHANGED_REGRESSION = "regressed with a change"
# A node whose firmware, kernel, memory or such differs from its group's
# majority (fleet/fingerprint.py): a setting to look at, not a drain.
UNLIKE = "unlike"
# A flag or a note that an older version stored in words this one does not know.
OTHER_FLAG, OTHER_NOTE = "other flag", "other note"
# One CPU of a node slower than its siblings or its own history (fleet/cores.py).
CORE_SLOW = "core slow"
# A file in the run folder that is not the node's result of this run (not
# written by this run's job for it): never taken as one, and no fault of
# the node's to drain it for.
REFUSED = "refused"
FLAG_KINDS = (FAULTY, BELOW_REFERENCE, REGRESSED, SLOW, CORE_SLOW, CONFIGURATION, CORES, LOST,
              NOT_RUN, REFUSED, FLEET_REGRESSION, CHANGED_REGRESSION, UNLIKE, OTHER_FLAG)
# Notes: news that is no fault.
IMPROVED, NO_PEERS, CONFIGURATION_CHANGED = "improved", "no peers", "configuration changed"
NO_BASELINE, CONFIRMED, NOT_CONFIRMED, TRANSIENT = ("no baseline", "confirmed",
                                                    "not confirmed", "transient")
# Neither a pass nor a fault: its run was disturbed, so its speed says
# nothing (fleet/disturbance.py). Never drains, never returns a node.
INCONCLUSIVE = "inconclusive"
# What a group's slow nodes share and none of its others has: the likely cause.
WHY = "why"
# A figure whose noise reaches half of it: nothing about its speed is judged.
TOO_NOISY = "too noisy"
NOTE_KINDS = (IMPROVED, NO_PEERS, CONFIGURATION_CHANGED, NO_BASELINE, CONFIRMED, NOT_CONFIRMED,
              TRANSIENT, INCONCLUSIVE, WHY, TOO_NOISY, OTHER_NOTE)
KINDS = FLAG_KINDS + NOTE_KINDS

# What a faulty finding measured: `figure` of a FAULTY finding.
STATUS, DIFF, LIBRARY_ERROR, CHECK_TIME = "status", "diff", "library error", "check time"
# ... and of the core screen: one CPU's wrong bits, CPUs that disagree.
CPU, CPUS_DISAGREE = "cpu", "cpus disagree"
# What a finding was set against: `against`.
GROUP_MEDIAN, BASELINE, REFERENCE_BOUND = "group median", "baseline", "reference bound"
DIFF_BOUND, ERROR_BOUND, BUDGET, SLURM_CPUS = "diff bound", "error bound", "budget", "CPUTot"
GROUP_MAJORITY, PEERS, DISTURBANCE_BOUND = "group majority", "peers", "disturbance bound"
SIBLINGS_MEDIAN, OTHER_CPU = "its siblings' median", "the other CPU"
# The rates a node is judged on: figure -> (unit, format).
RATES = {"simple": ("GB/s", "{:.2f}"), "blas": ("GFLOP/s", "{:.1f}"),
         "memory": ("GB/s", "{:.1f}")}


@dataclasses.dataclass(frozen=True)
class Finding:
    kind: str  # one of KINDS
    figure: str = None  # "simple", "blas", "diff", "library kernels", ...
    value: object = None  # what was measured (or seen)
    unit: str = None
    against: str = None  # GROUP_MEDIAN, BASELINE, REFERENCE_BOUND, ...
    against_value: object = None  # that median, baseline, bound or majority
    change: float = None  # % from what it was set against
    rule: str = None  # the rule that fired: "3 MADs" or "10 %"
    detail: str = None  # where the bound came from, the baseline's runs, a message
    said: str = None  # the sentence an older version stored it as, kept as it was
    cpu: int = None  # the CPU it is about, for the core screen's findings
    # A screen of devices: the device's name, where `cpu` (or a CPUS_DISAGREE
    # finding's value) then holds its number.
    device: str = None
    noise: float = None  # a finding about speed: the healthy noise it was set against, σ in %
    margin: float = None  # ... and how many σ below it the figure lies
    drains: bool = None  # ... and whether that is beyond the drain's margin

    def __post_init__(self):
        if self.kind not in KINDS:
            raise ValueError(f"not a kind of finding: {self.kind!r}")

    @property
    def is_flag(self):
        return self.kind in FLAG_KINDS

    @property
    def text(self):
        return sentence(self)

    def to_dict(self):
        return {**{k: v for k, v in dataclasses.asdict(self).items() if v is not None},
                "text": self.text}

    @classmethod
    def from_dict(cls, data):
        """A finding as a store kept it. One whose fields cannot make its
        sentence (a store's row is read, not believed) is kept as the words
        it was stored with, or as unreadable."""
        names = {f.name for f in dataclasses.fields(cls)}
        if isinstance(data, dict) and data.get("kind") in KINDS:
            try:
                found = cls(**{k: v for k, v in data.items() if k in names})
                if isinstance(found.text, str) and (found.cpu is None or isinstance(
                        found.cpu, int)):
                    return found
            except (TypeError, ValueError, KeyError, AttributeError, IndexError):
                pass
        said = data.get("text") if isinstance(data, dict) else None
        flag = not isinstance(data, dict) or data.get("kind") not in NOTE_KINDS
        return cls(OTHER_FLAG if flag else OTHER_NOTE,
                   said=said[:500] if isinstance(said, str) else "a finding the store holds "
                                                                  "in no form this version reads")


def rate(kind, figure, value, against, against_value, change=None, rule=None, detail=None,
         verdict=None, noise=None):
    """A finding about one of the rates, in its own unit; with the rule's
    `verdict` and the `noise` (rules.Noise) it was set against, its margin."""
    if change is None and against_value:
        change = 100.0 * (value - against_value) / against_value
    if verdict is not None:
        return Finding(kind, figure, value, RATES[figure][0], against, against_value,
                       verdict.change, verdict.rule, detail, noise=round(100.0 * noise.sigma, 2),
                       margin=round(verdict.margin, 2), drains=verdict.drains)
    return Finding(kind, figure, value, RATES[figure][0], against, against_value, change, rule,
                   detail)


def _form(figure, value):
    return RATES[figure][1].format(value)


def _beyond(f):
    """How far past its noise a figure lies, where the rule measured it."""
    if f.rule == "half":
        return ", below half of it"
    if f.noise is None or f.margin is None:
        return ""
    return f", beyond its noise (σ {f.noise:.1f} %, {f.margin:.1f} σ)"


def _history(f, word):
    return (f"{word}: {f.figure} {f.change:+.1f} % against its {f.detail} "
            f"({_form(f.figure, f.value)} {f.unit}, was {_form(f.figure, f.against_value)})"
            + (_beyond(f) if word != IMPROVED else ""))


def _cpus(numbers, unit="cpu"):
    if len(numbers) == 2:
        return f"{unit} {numbers[0]} and {unit} {numbers[1]}"
    return f"{unit}s " + ", ".join(str(n) for n in numbers[:-1]) + f" and {numbers[-1]}"


def _device(f):
    """The device's name as its node gave it, one line of plain text."""
    return untrusted.plain(f.device, 64)


def _who(f, number):
    """"cpu 3", or on a screen of devices "device 1 (its name)"."""
    return f"device {number} ({_device(f)})" if f.device else f"cpu {number}"


def _core_slow(f):
    return (f"core slow: {_who(f, f.cpu)} {f.figure} {f.value:.1f} {f.unit}, {f.change:+.1f} % from "
            f"{f.against} {f.against_value:.1f} (rule: {f.rule}"
            + (f"; {f.detail})" if f.detail else ")"))


def _faulty(f):
    if f.figure == STATUS:
        if f.value is None:
            return "faulty: the run left no result that can be read"
        return f"faulty: the run failed with status {f.value}"
    if f.figure == DIFF:
        if isinstance(f.value, float) and math.isnan(f.value):
            return "faulty: diff nan: its products are not numbers that agree"
        return (f"faulty: diff {problem.DIFF_FORMAT.format(f.value)} beyond the bound "
                f"{f.against_value:.4f}")
    if f.figure == LIBRARY_ERROR:
        return f"faulty: the library's error is {f.value:.3g} times the bound"
    if f.figure == CPU:
        return f"faulty: {_who(f, f.value)} gave wrong bits ({f.detail})"
    if f.figure == CPUS_DISAGREE:
        if f.device:
            return f"faulty: {_cpus(f.value, 'device')} ({_device(f)}) disagree ({f.detail})"
        return f"faulty: {_cpus(f.value)} disagree ({f.detail})"
    if f.figure == CHECK_TIME:
        return f"faulty: the check took {f.value:.0f} s, its budget {f.against_value:g} s"
    return f"faulty: {f.detail}"


def sentence(f):
    """The finding in words, as the reports and the console print it."""
    if f.said is not None:
        return f.said
    kind = f.kind
    if kind == SLOW:
        return f"slow: {f.figure} {f.change:+.1f} % from its group's median" + _beyond(f)
    if kind in (REGRESSED, IMPROVED, FLEET_REGRESSION, CHANGED_REGRESSION):
        return _history(f, kind)
    if kind == BELOW_REFERENCE:
        return (f"below reference: {f.figure} {_form(f.figure, f.value)} {f.unit}, its bound "
                f"{_form(f.figure, f.against_value)} ({f.detail})")
    if kind == FAULTY:
        return _faulty(f)
    if kind == CORE_SLOW:
        return _core_slow(f)
    if kind == CORES:
        return f"cores: {f.value} seen, Slurm has {f.against_value} configured (CPUTot)"
    if kind == CONFIGURATION:
        return f"configuration: {f.figure} {f.value}, its group's {f.against_value}"
    if kind == LOST:
        return "lost: its job ended without a result"
    if kind == NOT_RUN:
        return "not run"
    if kind == REFUSED:
        return "refused: not this run's result"  # the node's reason names the file, and why
    if kind == UNLIKE:
        return f"unlike: {f.figure} {f.value}; {f.detail} run {f.against_value}"
    if kind == WHY:
        slow = int(f.detail)
        return (f"why: the {slow} slow node{'s' if slow != 1 else ''} "
                f"run{'s' if slow == 1 else ''} {f.figure} {f.value}; none of the other "
                f"{f.against_value} does")
    if kind == TOO_NOISY:
        return (f"too noisy: {f.figure} not judged: its healthy noise (σ {f.noise:.1f} %, "
                f"{f.detail}) reaches half of it")
    if kind == CONFIGURATION_CHANGED:
        return f"configuration changed since run {f.against_value}: {f.detail}"
    if kind == NO_BASELINE:
        return f"no baseline: not in run {f.against_value}"
    if kind == CONFIRMED:
        return f"confirmed {f.detail}"
    return f"{kind}: {f.detail}"


# The drain reason's key fact: "blas -23% grp", within what `sinfo -R` shows.
SUFFIX = {SLOW: "grp", REGRESSED: "hst", BELOW_REFERENCE: "ref"}


def _short(percent):
    # At most four characters (-99%); a shortfall under half a percent is
    # still one ("-0%", never "+0%").
    return f"{'-' if percent < 0 else '+'}{abs(max(-99, min(99, round(percent))))}%"


def key_fact(f):
    if f.kind in SUFFIX and f.change is not None:
        return f"{f.figure} {_short(f.change)} {SUFFIX[f.kind]}"
    if f.kind == FAULTY:
        if f.figure == STATUS:
            return "failed" if f.value is None else f"failed status {f.value}"
        if f.figure == DIFF:
            return "diff nan" if math.isnan(f.value) else f"diff {f.value:.1e}"
        if f.figure == LIBRARY_ERROR:
            return f"blas err x{f.value:.3g}"
        if f.figure == CPU:
            return f"{'device' if f.device else 'cpu'}{f.value} wrong"
        if f.figure == CPUS_DISAGREE:
            return "cpus disagree"
    if f.kind == CORE_SLOW and f.change is not None:
        return f"{'device' if f.device else 'cpu'}{f.cpu} {f.figure} {_short(f.change)} core"
    return f.kind


def kinds(findings):
    """The kinds among these findings, each once, in order."""
    return list(dict.fromkeys(f.kind for f in findings))


def texts(findings):
    return [f.text for f in findings]
