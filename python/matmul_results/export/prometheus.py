"""The fleet's figures in Prometheus's text format, for node_exporter's
textfile collector: one gauge per figure and node, in base units, a 0/1
gauge per kind of finding and per verdict, and when each node last ran. No sample carries
a timestamp (node_exporter skips a file whose samples do)."""

import math

from .. import untrusted
from ..fleet import disturbance
from ..fleet import findings as F

PREFIX = "matmul_bench_"
LABELS = ("node", "group", "library", "kernels", "naive_build")
# (name, help, the node's value in base units)
FIGURES = (
    ("simple_bytes_per_second",
     "The naive loop's rate of streaming B, the best of the node's runs (bytes/s).",
     lambda n: None if n.simple_gbs is None else n.simple_gbs * 1e9),
    ("blas_flop_per_second",
     "The library's cblas_dgemm rate, the best of the node's runs (FLOP/s).",
     lambda n: None if n.blas_gflops is None else n.blas_gflops * 1e9),
    ("speedup_ratio",
     "The naive loop's best time over the library's best time, of the node's runs.",
     lambda n: n.speedup),
    ("diff", "The summed absolute difference of the two products, median of the node's runs.",
     lambda n: n.diff),
    ("memory_bytes_per_second",
     "Every CPU of the node streaming a buffer of its own at once, summed (bytes/s).",
     lambda n: None if n.memory_gbs is None else n.memory_gbs * 1e9),
)
# Each screened CPU's: (name, help, its value from its row in Node.cpus).
CPU_FIGURES = (
    ("core_naive_flop_per_second", "The fixed naive product's rate on this CPU (FLOP/s).",
     lambda c: c.get("naive_gflops") and c["naive_gflops"] * 1e9),
    ("core_blas_flop_per_second", "The library's product's rate on this CPU (FLOP/s).",
     lambda c: c.get("blas_gflops") and c["blas_gflops"] * 1e9),
    ("core_memory_bytes_per_second", "This CPU's stream while every CPU streamed (bytes/s).",
     lambda c: c.get("stream_gbs") and c["stream_gbs"] * 1e9),
    ("core_mismatches", "Repetitions of this CPU's latest screen whose result bits were wrong.",
     lambda c: c.get("mismatches", 0)),
)
# Every kind of finding, each node's gauge 0 or 1, so that a finding that
# goes away is a 0, not a series that vanishes.
FLAG_KINDS = (F.FAULTY, F.BELOW_REFERENCE, F.REGRESSED, F.SLOW, F.CORE_SLOW, F.CONFIGURATION,
              F.CORES, F.LOST, F.NOT_RUN, F.REFUSED, F.CHANGED_REGRESSION, F.UNLIKE)

VERDICTS = ("pass", "fail", "inconclusive")


def _label(value):
    text = untrusted.plain(value)
    return text.replace("\\", "\\\\").replace("\n", "\\n").replace('"', '\\"')


def _labels(pairs):
    return "{" + ",".join(f'{k}="{_label(v)}"' for k, v in pairs) + "}"


def _number(value):
    if math.isnan(value):
        return "NaN"
    if math.isinf(value):
        return "+Inf" if value > 0 else "-Inf"
    return repr(float(value))


def render(nodes, measured):
    """`nodes`: fleet.Node rows; `measured`: {name: when it ran, Unix
    seconds} for those that ran."""
    lines = []

    def metric(name, what, samples, always=True):
        if not samples and not always:
            return  # a figure no node has, such as the core screen's where none ran
        lines.append(f"# HELP {PREFIX}{name} {what}")
        lines.append(f"# TYPE {PREFIX}{name} gauge")
        lines.extend(f"{PREFIX}{name}{_labels(labels)} {_number(value)}"
                     for labels, value in samples)

    for name, what, value_of in FIGURES:
        metric(name, what, [
            ([("node", n.name), ("group", n.group), ("library", n.library),
              ("kernels", n.kernels), ("naive_build", n.naive)], value_of(n))
            for n in nodes if n.state == "ok" and value_of(n) is not None],
            always=name != "memory_bytes_per_second")
    for name, what, value_of in CPU_FIGURES:
        metric(name, what, [
            ([("node", n.name), ("cpu", c["cpu"]), ("core_type", c.get("core_type"))],
             value_of(c)) for n in nodes for c in n.cpus if value_of(c) is not None],
            always=False)
    metric("flag", "1 when the node's latest run has a finding of this kind, else 0.", [
        ([("node", n.name), ("flag", kind.replace(" ", "_"))],
         1.0 if kind in F.kinds(n.flags) else 0.0)
        for n in nodes for kind in FLAG_KINDS])
    metric("verdict", "1 for the node's verdict on its latest run (pass, fail, or "
                      "inconclusive: its run was disturbed), 0 for the others.", [
        ([("node", n.name), ("verdict", v)], 1.0 if disturbance.verdict(n) == v else 0.0)
        for n in nodes for v in VERDICTS])
    metric("last_run_timestamp_seconds", "When the node's figures were measured (Unix time).",
           [([("node", n.name)], measured[n.name]) for n in nodes if n.name in measured])
    return "\n".join(lines) + "\n"
