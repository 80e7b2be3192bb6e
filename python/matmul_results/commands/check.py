"""matmul-results check: one node's own health check, as Slurm's
HealthCheckProgram or NHC runs it. One line out: "ok", or the failing fact
with its value and bound, as the drain reason would say it."""

import os
import time

from .. import core_screen, files, fleet, ledger, measure, naming, references, signals
from ..errors import Failure, say
from ..export import prometheus
from ..fleet import findings as F
from ..fleet import disturbance, history, reference, rules
from ..slurm import drain
from ..store import Store
from . import options

NAME = "check"
HELP = "this node's health check, for Slurm or NHC"
DESCRIPTION = """\
Runs PROGRAM N times, then the core screen (every
CPU timed and checked bit for bit, as `cores` does; --no-cores leaves it
out), sets the figures against the site's reference and the node's own
history in the store, and prints one line: ok, or the failing fact with its
value and bound ("mmb: cpu3 wrong; ..." for a CPU that computed wrong). --drain drains this
node when it fails (the cluster mode's reason and rules); --return-passed
returns it when it passes and the drain reason is this tool's, unless the
store's ledger shows it flapping (drained 3 times in 30 days).

The node's name is Slurm's (SLURMD_NODENAME), else the host name up to its
first dot, as `run --store` and `cluster` name it too.

A run disturbed by something else on the node's CPUs (other processes, the
hypervisor's steal, its cgroup's throttling) says nothing about the node's
speed: the check is then inconclusive, prints why ("inconclusive: 41 % of
its CPUs taken by others (yes, yes)"), and neither drains nor returns the
node. A wrong result still fails it.

Exit status: 0 when it passes, 1 when it fails, 2 when it cannot check as
asked, 75 when it is inconclusive (a wrapper such as NHC's should then
leave the node as it is: no change), 128 + the signal when stopped (its
line then says so: "stopped: SIGTERM came before a verdict").

--budget bounds the whole check: each run and the core screen is cut
where the budget ends, and a check over its budget
fails ("mmb: faulty; faulty: the check took ...")."""
# Slurm kills a health check after 60 s: the whole check stays within this
# by default (--budget).
BUDGET = 45.0
RUNS = 1
EXIT_FAILED = 1
EXIT_INCONCLUSIVE = 75  # sysexits.h EX_TEMPFAIL: try again later


def add(p):
    options.program(p, runs=RUNS)
    p.add_argument("--reference", metavar="FILE",
                   help="the site's lower bounds per group or node list (TOML, or JSON)")
    p.add_argument("--store", "--baseline-store", dest="store", metavar="FILE",
                   help="the results store that holds this node's history, as cluster's "
                        "--store (--baseline-store: its older name)")
    options.against_history(p)
    p.add_argument("--drain", action="store_true", help="drain this node when it fails")
    p.add_argument("--return-passed", action="store_true",
                   help="return this node when it passes and the drain reason is ours")
    p.add_argument("--drain-max", type=options.share, metavar="N",
                   help="drain it only while this tool has drained fewer than N nodes of its "
                        "partitions (default: 5 %% of them, at least 1)")
    p.add_argument("--node", metavar="NAME",
                   help="this node's Slurm name (default: SLURMD_NODENAME, or the short "
                        "host name)")
    p.add_argument("--budget", type=options.seconds, default=BUDGET, metavar="S",
                   help="seconds the whole check may take: each part is cut where it ends "
                        "(Slurm stops a check at 60)")
    options.core_screen(p)
    options.prometheus(p)


def validate(p, args):
    options.history_ok(p, args)
    if args.budget >= 60:
        p.error("--budget must stay below the 60 s that Slurm gives a health check")
    if args.cores >= args.budget / 2:
        p.error("--cores-seconds must stay below half the --budget: the runs need the rest")
    options.names_a_file(p, args, "reference", "store", "export_prometheus")


def measure_node(name, program, runs, budget, cores=0.0, deadline=None):
    """The node's row: its figures and its core screen (`cores` seconds,
    none for 0), or its failure, with the program's own word on it. Nothing
    runs past `deadline`: the runs leave the screen its seconds. No limits
    probe: no verdict of the check is set against the machine's roofs, and
    an idle node's every second in the check is one it cannot start a job."""
    try:
        result = measure.program(program, runs, None,
                                 keep_stderr=True, timeout=max(1.0, (budget - cores) / runs),
                                 deadline=None if deadline is None else deadline - cores)
    except Failure as failure:
        return fleet.Node(name, "failed", str(failure), status=failure.status)
    if cores:
        result.extra["cores"] = core_screen.screen(program, cores, deadline=deadline)
    return fleet.from_result(name, result)


def verdict(row, entries, reference_path, history_rows, baseline, thresholds):
    """Flags the row (faults, the reference, its own history); returns the
    findings that fail the check."""
    fleet.judge([row])
    row.notes = [n for n in row.notes if n.kind != F.NO_PEERS]
    if entries:
        reference.check(entries, [row], reference_path)
    if history_rows is not None and row.state == "ok":
        history.judge_node(row, history_rows, baseline, thresholds.regress_mads,
                           thresholds.regress_percent)
    disturbance.settle(row)
    return drain.drainable(row)


def line(failing, row):
    if not failing:
        found = [n for n in row.notes if n.kind == F.INCONCLUSIVE]
        return drain.clean(found[0].text) if found else "ok"
    said = drain.reason(failing)
    return said + (f" ({drain.clean(row.reason)[:200]})" if row.reason else "")


def run(args):
    try:
        return _check(args)
    except KeyboardInterrupt as stopped:
        # Its one line still comes, for the wrapper that reads it.
        print(f"stopped: {signals.name(stopped)} came before a verdict", flush=True)
        raise


def _check(args):
    started = time.monotonic()
    options.check_program(args.program)
    program = os.path.abspath(args.program)
    options.writable(args.export_prometheus)
    entries = references.load(args.reference) if args.reference else None
    baseline = history.parse_baseline(args.baseline)
    name = naming.node_name(args.node)
    past, drains = None, 0
    if args.store:
        with Store(args.store, create=False) as store:
            past = store.node_history(name)
            drains = ledger.drains_since(store, name, drain.FLAP_DAYS)
    row = measure_node(name, program, args.runs, args.budget, args.cores,
                       started + args.budget)
    failing = verdict(row, entries, args.reference, past, baseline, options.thresholds(args))
    for short in (f for f in row.flags if f.drains is False):
        say(f"{name}: {short.text}: short of the drain's margin, so the check passes")
    if past and row.state == "ok":
        unjudged = [figure for field, figure in history.FIGURES
                    if getattr(row, field) is not None and not rules.judgeable(figure, row.runs)]
        if unjudged:
            more = " (a check of 3 runs judges blas)" if "blas" in unjudged else ""
            say(f"{name}: not set against its history: {', '.join(unjudged)}: on this "
                f"platform a healthy figure of {row.runs} run{'s' if row.runs != 1 else ''} "
                f"may fall to half{more}")
    took = time.monotonic() - started
    if took > args.budget:
        failing = failing + [F.Finding(F.FAULTY, F.CHECK_TIME, took, "s", F.BUDGET,
                                       args.budget)]
    inconclusive = disturbance.verdict(row) == "inconclusive"
    print(line(failing, row), flush=True)
    say(f"{name}: checked in {took:.1f} s")
    status = files.write_all([(args.export_prometheus, lambda: prometheus.render(
        [row], {name: time.time()}))] if args.export_prometheus else [])
    if args.drain or args.return_passed:
        try:
            drain.own_node(name, failing, args.drain, args.return_passed, args.drain_max,
                           inconclusive=None if failing or not inconclusive else line([], row),
                           drains=drains)
        except Failure as failure:
            say(f"{name}: Slurm did not take it: {failure}")
    if failing:
        return EXIT_FAILED
    return EXIT_INCONCLUSIVE if inconclusive else status
