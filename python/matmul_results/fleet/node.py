"""A node's row in the fleet report: its figures (the best of its runs),
the configuration they were measured with, and what was found about it."""

import dataclasses

from .. import model, problem, stats
from ..context.fingerprint import LABELS
from . import cores as screened
from . import disturbance as disturbed

# What must agree among a group's nodes: the library and its kernels and
# threads, and the naive loop's build.
CONFIGURATION = (("library", "library version"), ("kernels", "library kernels"),
                 ("threads", "library threads"), ("naive", "naive build"))
# The figures of each run that a row keeps.
SAMPLE_FIGURES = ("simple_ms", "blas_ms", "diff", "blas_gflops", "memory_roof_gbs",
                  "peak_gflops")


@dataclasses.dataclass
class Node:
    name: str
    state: str  # "ok", "failed", "lost", "not run" or "refused" (not this run's result)
    reason: str = ""  # why it failed, was lost or did not run
    status: int = None  # a failed run's exit status
    cpu: str = None
    cores: int = None
    library: str = None
    kernels: str = None
    threads: int = None
    naive: str = None
    runs: int = 0
    simple_ms: float = None
    blas_ms: float = None
    simple_gbs: float = None
    blas_gflops: float = None
    speedup: float = None
    diff: float = None
    accuracy_of_bound: float = None
    group: str = None
    simple_deviation: float = None  # % from the group's median rate
    blas_deviation: float = None
    flags: list = dataclasses.field(default_factory=list)  # [Finding]: what is wrong
    notes: list = dataclasses.field(default_factory=list)  # [Finding]: news that is no fault
    samples: list = dataclasses.field(default_factory=list)  # every run's figures
    slurm_cpus: int = None  # the CPUs Slurm has configured for it (CPUTot)
    reference: str = None  # the reference entry that applied
    baseline: dict = None  # its own history's figures it was set against
    first: dict = None  # a confirmed node's first figures
    disturbance: dict = None  # why every run of it was disturbed (fleet/disturbance.py)
    disturbed_runs: int = 0  # its runs left out of its figures as disturbed
    set_aside: list = dataclasses.field(default_factory=list)  # [Finding] not judged
    fingerprint: dict = dataclasses.field(default_factory=dict)  # context/fingerprint.py
    screen: dict = None  # the core screen's own JSON (matmul-cores), judged by fleet/cores.py
    memory_gbs: float = None  # every CPU streaming at once, summed
    memory_deviation: float = None
    numa_gbs: dict = None  # {NUMA node: its CPUs' sum}, where there are more than one
    cpus: list = dataclasses.field(default_factory=list)  # each screened CPU's row, judged

    def configuration(self):
        """What its figures were measured with: history compares like with like."""
        return {"library": self.library, "kernels": self.kernels, "threads": self.threads,
                "naive": self.naive, "cpu": self.cpu, "cores": self.cores}

    def to_dict(self):
        """As cluster.json holds it: the findings' sentences where they always
        were, and the findings themselves beside them."""
        out = dataclasses.asdict(self)
        del out["screen"]  # its hashes are the tool's; the judged rows are in "cpus"
        out["flags"] = [f.text for f in self.flags]
        out["notes"] = [f.text for f in self.notes]
        out["findings"] = [f.to_dict() for f in self.flags + self.notes]
        out["set_aside"] = [f.to_dict() for f in self.set_aside]
        if self.first:
            out["first"] = {**self.first, "flags": [f.text for f in self.first["flags"]]}
        return out


def _field(data, key):
    """data[key] where data is an object; an export's other shapes hold nothing."""
    return data.get(key) if isinstance(data, dict) else None


def _fingerprint(environment):
    """The fingerprint an export states: each field a short string."""
    found = _field(environment, "fingerprint")
    if not isinstance(found, dict):
        return {}
    return {k: model.fact(v, str) for k, v in found.items()
            if k in LABELS and isinstance(v, str) and v}


def group_of(node):
    return f"{node.cpu}, {node.cores} cores"


def refigure(node):
    """The node's figures from its samples (every run it has, first runs
    and confirming runs alike): its undisturbed runs' best times, or, if
    every run was disturbed, all of them. The best, not the median: noise
    only ever slows a healthy machine, and on the recorded corpus the best
    separated healthy from slow better (bench/verdicts.py, docs/cluster.md)."""
    clean = [s for s in node.samples if not s.get("disturbed")] or node.samples
    simple = min(s["simple_ms"] for s in clean)
    blas = min(s["blas_ms"] for s in clean)
    diffs = [s["diff"] for s in clean if model.is_number(s.get("diff"))]
    node.runs, node.disturbed_runs = len(clean), len(node.samples) - len(clean)
    node.simple_ms, node.blas_ms = simple, blas
    node.simple_gbs, node.blas_gflops = stats.stream_gbs(simple), problem.FLOP / 1e6 / blas
    node.speedup = simple / blas
    node.diff = stats.median(diffs) if diffs else None
    return node


def join(node, second):
    """`node` with `second`'s runs (its confirming run) joined to its own,
    its figures taken from all of them, its memory from both screens."""
    node.samples = node.samples + second.samples
    refigure(node)
    if any(not s.get("disturbed") for s in node.samples):
        node.disturbance = None
    else:
        node.disturbance = second.disturbance or node.disturbance
    memory = [m for m in (node.memory_gbs, second.memory_gbs) if m is not None]
    if memory:
        node.memory_gbs = max(memory)
    return node


def from_result(name, result):
    """A node's row from its export (a model.Result). Its figures are its
    undisturbed runs' best; if every run was disturbed, all of them, and
    the row says why."""
    clean, disturbance = disturbed.of_runs([r.figures.get("context") for r in result.runs])
    first = ([result.runs[i] for i in clean] or result.runs)[0]
    of_bound = _field(_field((result.extra or {}).get("accuracy"), "blas"), "max_of_bound")
    node = Node(
        name, "ok", cpu=first.machine.cpu_model, cores=first.machine.cores,
        library=" ".join(str(x) for x in (first.library.name, first.library.version) if x) or None,
        kernels=first.library.core,
        threads=first.library.threads, naive=first.naive_build.variant,
        accuracy_of_bound=of_bound if model.is_number(of_bound) else None,
        # Every run, disturbed or not: a wrong diff is a fault whatever ran beside it.
        samples=[{**{k: r.figures.get(k) for k in SAMPLE_FIGURES}, "disturbed": i not in clean}
                 for i, r in enumerate(result.runs)],
        disturbance=disturbance.to_dict() if disturbance else None,
        fingerprint=_fingerprint(result.environment))
    refigure(node)
    screen = (result.extra or {}).get("cores")
    if screen is not None:
        take_screen(node, screen)
    node.group = group_of(node)
    return node


def take_screen(node, screen):
    """The node's core screen, and the memory figures it gives: all CPUs
    at once, and per NUMA node where there are several."""
    node.screen = screen = screened.readable(screen)
    if screen is None:
        return
    node.memory_gbs, numa = screened.memory(screened.cpus_of(screen))
    node.numa_gbs = numa if len(numa) > 1 else None
