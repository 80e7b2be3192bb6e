"""matmul-results libraries: which BLAS. The program and each sibling built
beside it against another CBLAS library, in interleaved rounds."""

from .. import files, libraries, measure, stats
from ..errors import say
from ..export import EXPORTERS, svg
from ..export.common import disturbed_warning, limits_text
from . import options

NAME = "libraries"
HELP = "every CBLAS library's sibling, side by side"
DESCRIPTION = """\
Runs PROGRAM and each sibling built beside it against another CBLAS library
(PROGRAM-blis, -atlas, -reference) N times each, interleaved, then the
limits probe once (--probe-each-round: after each round), and prints one
row per library: its version,
kernels and threads, its times, rates and shares of the peak at its own
threads, and how it compares with OpenBLAS.

Exit status: 0; a failed library's own status (the others still reported);
2 for bad usage or an export path that cannot take a file; 128 + the signal
when stopped."""


def add(p):
    options.program(p)
    options.exports(p, "GFLOP/s per library, as SVG")
    options.timeout(p)
    p.add_argument("--threads", type=options.count, metavar="T",
                   help="set every library's own thread variable to T (default: each "
                        "library's own default)")
    options.probe_each_round(p)


def validate(p, args):
    options.names_a_file(p, args, "export_json", "export_markdown", "plot")


def run(args):
    options.check_program(args.program, "libraries")
    options.writable(args.export_json, args.export_markdown, args.plot)
    exe = args.program
    rows, samples = libraries.measure_all(exe, args.runs, args.threads,
                                          measure.limits_tool_beside(exe), timeout=args.timeout,
                                          each_round=args.each_round)
    result = libraries.to_result(exe, rows, samples)
    limits = result.limits
    flags = {f for f, on in result.environment["isa"].items() if on}
    comparison, warnings = libraries.lines(rows, flags)
    env = result.environment
    print(f"CPU: {env['cpu_model']}   cores: {env['cores']}   naive loop: {env['naive_variant']}"
          f"   threads: {'each library its own default' if args.threads is None else args.threads}")
    print(f"limits: {limits_text(limits)}")
    print(libraries.text(comparison, warnings), end="")
    disturbed = disturbed_warning(result.runs)
    if disturbed:
        print(disturbed)
    wanted = []
    if args.export_json and result.runs:
        wanted.append((args.export_json, lambda: EXPORTERS["json"](result)))
    if args.export_markdown:
        wanted.append((args.export_markdown, lambda: libraries.markdown(comparison, warnings)))
    if args.plot:
        naive = [r.figures["simple_gflops"] for r in result.runs]
        wanted.append((args.plot, lambda: svg.render_bars(
            comparison, limits, stats.median(naive) if naive else None)))
    status = files.write_all(wanted)
    failed = [row for row in rows if row.state == "failed"]
    for row in failed:
        say(f"{row.sibling.name} failed: {row.failure}")
    for row in rows:
        if row.state == "no device":
            say(f"{row.sibling.name}: no device to run on, left out: {row.failure}")
    return (failed[0].status or 1) if failed else status
