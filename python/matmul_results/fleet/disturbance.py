"""Was a run disturbed? Something else on its CPUs, the hypervisor's steal
or its cgroup's throttling, beyond bounds measured on undisturbed runs and
on runs beside a busy loop (docs/cluster.md). A disturbed node's figures
say nothing about its health either way: its findings about performance
become one inconclusive finding that names the cause, and its figures stay
out of its group's median and spread. Findings about correctness stand.
Pure: a run's context (plain data) in, findings out."""

import dataclasses

from . import findings as F

# Shares of the run's CPU capacity (its CPUs times its wall time) beyond
# which a run is disturbed.
BOUNDS = {"foreign": 0.10, "steal": 0.10, "throttled": 0.02}
# A context over a shorter interval is not judged: /proc/stat counts in
# ticks (10 ms), so a few ticks would be a large share. The program's runs
# take a second or more on any machine.
MIN_SECONDS = 0.5
# The findings a disturbance makes inconclusive: those about speed.
PERFORMANCE_KINDS = (F.SLOW, F.REGRESSED, F.BELOW_REFERENCE, F.CHANGED_REGRESSION, F.CORE_SLOW)


@dataclasses.dataclass(frozen=True)
class Disturbance:
    cause: str  # a key of BOUNDS
    share: float  # of the run's CPU capacity
    bound: float
    names: tuple = ()  # the foreign processes' names, busiest first

    def to_dict(self):
        return {"cause": self.cause, "share": self.share, "bound": self.bound,
                "names": list(self.names)}

    @classmethod
    def from_dict(cls, data):
        if not isinstance(data, dict) or data.get("cause") not in BOUNDS:
            return None
        names = data.get("names") if isinstance(data.get("names"), list) else []
        return cls(data["cause"], _share(data, "share") or 0.0,
                   _share(data, "bound") or BOUNDS[data["cause"]],
                   tuple(str(n) for n in names[:16]))


def _share(context, key):
    value = context.get(key)
    return value if isinstance(value, (int, float)) and not isinstance(value, bool) else None


def of_run(context):
    """The worst disturbance of one run's context (relative to its bound),
    or None: an undisturbed run, or one measured without a context."""
    if not isinstance(context, dict):
        return None
    seconds = _share(context, "seconds")
    if seconds is None or seconds < MIN_SECONDS:
        return None
    # The kernel sums a cgroup's throttled time over its CPUs: a share of
    # their capacity, as the others are.
    throttled = _share(context, "throttled_s")
    capacity = seconds * (_share(context, "cpus") or 1)
    shares = {"foreign": _share(context, "foreign_cpu_share"),
              "steal": _share(context, "steal_share"),
              "throttled": throttled / capacity if throttled is not None else None}
    beyond = [(share / BOUNDS[cause], cause, share) for cause, share in shares.items()
              if share is not None and share > BOUNDS[cause]]
    if not beyond:
        return None
    _, cause, share = max(beyond)
    names = _main_consumers(context) if cause == "foreign" else ()
    return Disturbance(cause, round(share, 4), BOUNDS[cause], names)


def _main_consumers(context):
    """The names of the foreign processes that took a tenth or more of the
    foreign CPU time, busiest first: those that disturbed the run, not every
    daemon that woke up."""
    total = _share(context, "foreign_cpu_s") or 0.0
    listed = context.get("foreign")
    found = [c for c in (listed if isinstance(listed, list) else [])[:64] if isinstance(c, dict)]
    return tuple(str(c.get("name", "?"))[:64] for c in found
                 if (_share(c, "cpu_s") or 0.0) >= 0.1 * total)


def of_runs(contexts):
    """(the undisturbed runs' indices, the worst disturbance if every run was
    disturbed, else None)."""
    found = [of_run(c) for c in contexts]
    clean = [i for i, d in enumerate(found) if d is None]
    if clean or not found:
        return clean, None
    return clean, max(found, key=lambda d: d.share / d.bound)


def describe(d):
    """The cause in words: "41 % of its CPUs taken by others (yes, yes)"."""
    percent = f"{100.0 * d.share:.0f} %"
    if d.cause == "foreign":
        return f"{percent} of its CPUs taken by others" + (
            f" ({', '.join(d.names)})" if d.names else "")
    if d.cause == "steal":
        return f"{percent} of its CPU time stolen by the hypervisor"
    return f"throttled by its cgroup for {percent} of the run"


def finding(d, set_aside=()):
    """The one inconclusive finding of a disturbed node, with the findings
    about speed that it replaces in its detail."""
    return F.Finding(F.INCONCLUSIVE, d.cause, round(100.0 * d.share, 1), "%",
                     F.DISTURBANCE_BOUND, round(100.0 * d.bound, 1),
                     detail=describe(d) + (
                         f"; not judged: {'; '.join(F.texts(set_aside))}" if set_aside else ""))


def settle(node):
    """On a disturbed node, the findings about speed are set aside into one
    inconclusive finding; correctness findings stand. Idempotent: run it
    after each judgement that adds findings."""
    disturbance = Disturbance.from_dict(node.disturbance)
    if disturbance is None:
        return
    node.set_aside += [f for f in node.flags if f.kind in PERFORMANCE_KINDS]
    node.flags = [f for f in node.flags if f.kind not in PERFORMANCE_KINDS]
    node.notes = [n for n in node.notes if n.kind not in (F.INCONCLUSIVE, F.IMPROVED)]
    node.notes.append(finding(disturbance, node.set_aside))


def verdict(node):
    """"fail", "inconclusive" or "pass"."""
    if node.flags:
        return "fail"
    if any(n.kind == F.INCONCLUSIVE for n in node.notes):
        return "inconclusive"
    return "pass"
