"""matmul-results run: the program N times, each run set against this
machine's roofs measured after them (or in its own round), summarised,
exported, stored."""

import os
import time

from .. import core_screen, files, fleet, measure, naming, problem, signals
from ..errors import say
from ..fleet import findings as F
from ..fleet import cores, peers
from ..export import EXPORTERS, prometheus, text
from ..export.common import count, disturbed_warning, limits_text
from ..importer import add_result
from ..store import Store
from . import options

NAME = "run"
HELP = "run the benchmark N times and summarise it"
DESCRIPTION = f"""\
Runs PROGRAM N times. After the last run, the limits probe beside it
(matmul-limits) streams memory with each read-loop build for
{measure.ONCE_MEMORY_SECONDS:g} s and runs the compute roofs for about as long as
a library multiply took; every run is set against those roofs.
--probe-each-round probes after each run instead, streaming as long as
that run's naive multiply, so that each run is set against roofs of its
own round and the summary's shares are medians of those paired shares.
Prints min / median / max of every figure and the library that ran, as its
info tool (PROGRAM-info) names it. Then the core screen (matmul-cores beside
PROGRAM; --no-cores leaves it out) runs every CPU at once: each one's speed
and result bits, and the all-core memory bandwidth against the one-core roof.

Exports are written once every run succeeded; one that cannot be made costs
no other, and every export path is checked before the first run. --store
adds the run to a results store.

Exit status: 0; 3 when a run's diff is beyond the bound, or the core screen
finds a CPU with wrong bits or a slow core (after every export is written);
the program's own status when a run fails (nothing is exported); 124 when a
run takes longer than --timeout; 2 for bad usage, an export path that cannot
take a file (before the first run) or an export that cannot be made
(a roofline without the machine's limits); 1 when an export cannot be written after all (the
others, and the store, are still written); 128 + the signal when stopped
(130 for Ctrl-C): the rounds already measured are printed and
exported, marked as interrupted, and not stored."""


def add(p):
    options.program(p)
    options.exports(p, "the roofline, as SVG")
    options.timeout(p)
    p.add_argument("--store", metavar="FILE", help="add the run to this results store")
    options.probe_each_round(p)
    options.core_screen(p)
    options.prometheus(p)


def validate(p, args):
    options.names_a_file(p, args, "export_json", "export_markdown", "plot", "store",
                         "export_prometheus")


def library_line(library):
    """The library that ran, as the run's header names it."""
    return (f"library: {library.name or 'unknown'} {library.version or ''} "
            f"({library.config or 'no configuration reported'}); kernels "
            f"{library.core or 'unknown'}, "
            + (count(library.threads, "thread") if library.threads else "unknown threads"))


def faults(result):
    """A line for each run whose diff is beyond the bound or not a number."""
    return [f"warning: run {i} of {len(result.runs)}: diff {problem.DIFF_FORMAT.format(run.figures['diff'])} is beyond "
            f"the bound {problem.DIFF_BOUND:.4f}: the two products disagree, a fault"
            for i, run in enumerate(result.runs, 1) if problem.diff_is_fault(run.figures["diff"])]


def screen(result):
    """The core screen, where it ran: (a line of the all-core bandwidth
    against the one-core roof, what it found of each CPU)."""
    if not result.extra.get("cores"):
        return None, []
    node = fleet.from_result(naming.node_name(), result)
    flags = peers.screen_faults(node)
    unit = "devices" if cores.on_devices(node.screen or {}) else "CPUs"
    line = f"cores: {len(node.cpus)} {unit} screened"
    if node.memory_gbs is not None:
        roof = (result.limits or {}).get("memory_roof_gbs")
        roof = roof.get("median") if isinstance(roof, dict) else roof
        line += f", memory {node.memory_gbs:.1f} GB/s all at once" + (
            f" ({node.memory_gbs / roof:.2f} times one core's roof, {roof:.1f})" if roof else "")
    return line, flags + node.notes


def _print(args, result):
    env, library = result.environment, result.runs[0].library
    threads = ", ".join(f"{k}: {v or 'unset'}" for k, v in result.environment_variables.items())
    print(f"runs: {args.runs}   CPU: {env['cpu_model']}   cores: {env['cores']}   {threads}")
    print(library_line(library))
    if env.get("naive_variant"):
        print(f"naive loop: {env['naive_variant']} build (of {env['naive_variants_built']})")
    else:
        print("naive loop: its build unknown (no info tool beside the program)")
    print(f"limits: {limits_text(result.limits)}")
    print(text.table(result.summary()))


def run(args):
    options.check_program(args.program)
    options.writable(args.export_json, args.export_markdown, args.plot, args.export_prometheus)
    options.store_writable(args.store)
    if args.store and os.path.exists(args.store):
        Store(args.store, create=False).close()  # one it would refuse, refused before any run
    result = measure.program(args.program, args.runs, measure.limits_tool_beside(args.program),
                             timeout=args.timeout, keep_interrupted=True,
                             each_round=args.each_round)
    stopped = result.extra.get("interrupted")
    if args.cores and not stopped:
        result.extra["cores"] = core_screen.screen(args.program, args.cores)
    if stopped:
        say(f"interrupted after {stopped['rounds']} of {stopped['of']} rounds: these figures, "
            f"and the exports, are of those rounds alone (not stored)")
    _print(args, result)
    warnings = faults(result)
    for line in warnings:
        print(line)
    disturbed = disturbed_warning(result.runs)
    if disturbed:
        print(disturbed)
    screened, found = screen(result)
    for line in ([screened] if screened else []) + F.texts(found):
        print(line)
    wanted = [(args.export_json, "json"), (args.export_markdown, "markdown"), (args.plot, "svg")]
    exports = [(path, lambda name=name: EXPORTERS[name](result)) for path, name in wanted if path]
    if args.export_prometheus:
        node = naming.node_name()
        exports.append((args.export_prometheus, lambda: prometheus.render(
            [fleet.alone(node, result)], {node: time.time()})))
    status = files.write_all(exports)
    if stopped:
        return signals.status(result.interrupt)
    if args.store:
        with Store(args.store) as store:
            run_id, _ = add_result(store, result, EXPORTERS["json"](result), "run",
                                   os.path.abspath(args.program))
        print(f"stored as run {run_id} in {args.store}")
    return status or (fleet.EXIT_FLAGGED if warnings or any(f.is_flag for f in found) else 0)
