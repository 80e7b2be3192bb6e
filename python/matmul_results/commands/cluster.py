"""matmul-results cluster: every node of a Slurm partition, one job per
node with the node to itself, and one report for the fleet (report.py)."""

import os
import uuid

from .. import files, fleet, machine, naming, references, report, signals
from ..errors import Failure, say
from ..fleet import history
from ..slurm import commands as slurm
from ..slurm import drain, folder, jobs, retest
from ..store import Store
from . import options

NAME = "cluster"
HELP = "every node of a Slurm cluster, one report"
DESCRIPTION = """\
Runs PROGRAM N times on every node of the partition (or of --nodes), one
Slurm job per node with the node to itself, each node set against its own
limits; then writes DIR/cluster.md, .csv, .json and .svg, one row per node,
set against the nodes of its kind, and names the slow, the faulty, the
unlike and those that did not run.

--store adds the run to a results store and sets each node and group
against its history there; --reference sets each node against a site's
lower bounds; --confirm runs each node flagged slow or regressed once more
before the report; --resume DIR finishes an interrupted run; --report DIR
writes the report again from DIR/nodes alone, without Slurm.

--drain drains each node found slow, regressed, below reference or faulty,
with a reason that starts "mmb:" and its key fact, never one that someone
else drained, downed or reserved, and at most --drain-max nodes;
--drain-dry-run prints the commands instead. --retest-drained runs the nodes
this tool drained again, inside a maintenance reservation of this user's,
beside their peers, returns those that pass and drains the others again.

Exit status: 0; 3 when any node is flagged or did not run; 5 when a group's
median fell against its own history (a fleet regression); 4 when Slurm's
controller does not answer; 2 for bad usage, or a folder, store or
reference refused before any job; 1 when the store, an export or an action
on Slurm failed after the nodes ran (the report is written all the same);
128 + the signal when stopped."""


def add(p):
    options.program(p, what="runs per node")
    g = p.add_argument_group("the run")
    g.add_argument("--out", metavar="DIR", help="where the nodes' exports and the report go")
    g.add_argument("--resume", metavar="DIR", help="finish the run in DIR")
    g.add_argument("--report", metavar="DIR",
                   help="write the report again from DIR/nodes alone, without Slurm")
    g.add_argument("--partition", metavar="P", help="Slurm partition (default: Slurm's)")
    g.add_argument("--nodes", metavar="LIST", help="Slurm host list, e.g. n[1-8],m3")
    g.add_argument("--sbatch-arg", action="append", default=[], metavar="ARG",
                   help="passed to sbatch as one argument (repeatable)")
    g.add_argument("--max-queued", type=options.count, default=jobs.Settings.max_queued,
                   metavar="J", help="jobs of this run in the queue at once")
    g.add_argument("--time-limit", default=jobs.Settings.time_limit, metavar="MINUTES",
                   help="each job's Slurm time limit")
    g.add_argument("--poll", type=float, default=jobs.Settings.poll, metavar="S",
                   help="seconds between readings of the queue")
    g.add_argument("--controller-wait", type=float, default=jobs.Settings.controller_wait,
                   metavar="S", help="how long a controller that stops answering is waited for")
    options.timeout(g, "one run may take on a node")
    options.core_screen(g)
    options.probe_each_round(g)
    j = p.add_argument_group("judging")
    j.add_argument("--slow-mads", type=float, default=fleet.SLOW_MADS, metavar="K",
                   help="slow: below its peers' median by more than K MADs of healthy noise "
                        "(K / 1.4826 σ) ...")
    j.add_argument("--slow-percent", type=float, default=fleet.SLOW_PERCENT, metavar="P",
                   help="... and by more than P %%")
    j.add_argument("--store", metavar="FILE", help="the results store (SQLite) to add the run "
                                                   "to and to take each history from")
    options.against_history(j)
    j.add_argument("--reference", metavar="FILE",
                   help="a site's lower bounds per group or node list (TOML, or JSON)")
    j.add_argument("--confirm", action="store_true",
                   help="run each node flagged slow or regressed, or inconclusive, once more, "
                        "as one more job, before the report")
    a = p.add_argument_group("acting and exports")
    a.add_argument("--drain", action="store_true",
                   help="drain each node found slow, regressed, below reference or faulty")
    a.add_argument("--drain-dry-run", action="store_true",
                   help="print the drain commands exactly, and run none")
    a.add_argument("--drain-max", type=options.share, metavar="N",
                   help="drain at most N nodes in one run (default: 5 %% of the nodes, at "
                        "least 1)")
    a.add_argument("--retest-drained", action="store_true",
                   help="run the nodes this tool drained again, in a reservation of their "
                        "own, and return those that pass")
    a.add_argument("--no-plot", action="store_true", help="no SVG chart")
    options.prometheus(a, "every node's figures and findings in Prometheus's text format")
    a.add_argument("--export-junit", metavar="FILE.xml", help="one JUnit test case per node")


def validate(p, args):
    if sum(map(bool, (args.out, args.resume, args.report))) != 1:
        p.error("give --out DIR for a new run, --resume DIR or --report DIR, one of them")
    if (args.resume or args.report) and (args.positional or args.partition or args.nodes
                                         or args.sbatch_arg):
        p.error("--resume and --report take what the run in DIR asked for: no N, PROGRAM, "
                "--partition, --nodes or --sbatch-arg")
    if args.report and (args.confirm or args.drain or args.drain_dry_run
                        or args.retest_drained):
        p.error("--confirm, --drain, --drain-dry-run and --retest-drained need Slurm: "
                "--report DIR reads none")
    if args.drain and args.drain_dry_run:
        p.error("--drain drains, --drain-dry-run only prints: give one of them")
    if args.retest_drained and (args.resume or args.drain_dry_run):
        p.error("--retest-drained resumes nodes: it is neither resumed nor a dry run")
    if args.slow_mads < 0 or not 0 <= args.slow_percent < 100 or args.poll <= 0:
        p.error("--slow-mads, --slow-percent (0 to 100) and --poll must not be negative")
    options.history_ok(p, args)
    options.names_a_file(p, args, "store", "reference", "report", "export_prometheus",
                         "export_junit")


def report_options(args):
    """The report's settings; whatever would refuse the report is refused
    here, before any job runs."""
    entries = references.load(args.reference) if args.reference else None
    if args.store:
        options.store_writable(args.store)
        baseline = history.parse_baseline(args.baseline)
        with Store(args.store) as store:
            if baseline[0] == "run":
                store.run(baseline[1])  # a baseline run that the store does not hold
    options.writable(args.export_prometheus, args.export_junit)
    return report.Options(options.thresholds(args), args.baseline, args.store, args.reference,
                          entries, args.drain, args.drain_dry_run, args.drain_max,
                          args.export_prometheus, args.export_junit, not args.no_plot)


def _settings(args):
    return jobs.Settings(args.max_queued, args.time_limit, args.poll, args.controller_wait)


def _new_state(args):
    if os.path.exists(os.path.join(args.out, folder.STATE)):
        raise Failure(f"{args.out} already holds a cluster run: --resume {args.out} finishes "
                      f"it, or choose another folder", 2)
    # A file already there would be read back as a node's result of this run.
    try:
        held = os.listdir(args.out)
    except FileNotFoundError:
        held = []
    except OSError as e:
        raise Failure(f"{args.out}: cannot be the run's folder: {e.strerror or e}", 2) from None
    if held:
        raise Failure(f"{args.out} is not empty: a new run takes a folder of its own, so that "
                      f"nothing from before is taken for its results (--report {args.out} "
                      f"reports what is there)", 2)
    options.check_program(args.program)
    program = os.path.abspath(args.program)
    return {"program": program, "runs": args.runs, "partition": args.partition,
            "nodes_asked": args.nodes, "sbatch_args": args.sbatch_arg, "timeout": args.timeout,
            "cores": args.cores, "each_round": args.each_round,
            "started": naming.utc(), "name": f"matmul-results-{uuid.uuid4().hex[:12]}",
            "token": folder.new_token(), "jobs": {}}


def _nodes(state):
    """[(name, state, reason)] of the nodes asked for, as Slurm has them; a
    node asked for but unknown to Slurm is reported, not dropped."""
    found = slurm.nodes(state["partition"], state["nodes_asked"])
    if state["nodes_asked"]:
        known = {name for name, _, _ in found}
        found += [(n, "unknown", "not known to Slurm") for n in slurm.expand(state["nodes_asked"])
                  if n not in known]
    if not found:
        raise Failure("Slurm lists no node " + (f"in partition {state['partition']}"
                                               if state["partition"] else "to run on"), 2)
    return found


def run(args):
    launcher = os.path.join(machine.ROOT, "scripts", "matmul-results")
    settings = report_options(args)
    if args.report:
        return report.report(args.report, None, {}, {}, settings)
    out = args.resume or args.out
    state = folder.load_state(out) if args.resume else _new_state(args)
    slurm.environment_ok()  # before anything is written
    for where in (out, os.path.join(out, "nodes"), os.path.join(out, "logs")):
        os.makedirs(where, exist_ok=True)
    if args.retest_drained:
        retest.clear_leftovers()  # before the nodes are read: those drained again go too
    found = _nodes(state)
    state["nodes"] = [name for name, _, _ in found]
    state["slurm_cpus"] = slurm.configured_cpus()
    retested = retest.candidates(found) if args.retest_drained else {}
    folder.write_script(launcher, out, state, files.write)
    not_run = {name: f"{state_}: {reason}" if reason else state_
               for name, state_, reason in found if not slurm.usable(state_)
               and name not in retested}
    flow = Flow(launcher, out, state, _settings(args), settings, args.confirm)
    if args.retest_drained:
        if not retested:
            say(f"no node is drained with a reason of this tool's ({drain.PREFIX}): "
                f"nothing to retest")
            return 0
        return flow.retest(retested, not_run, args.time_limit)
    return flow.measure_and_report(not_run)


class Flow:
    """One cluster run's jobs, its confirmation and its report."""

    def __init__(self, launcher, out, state, settings, options_, confirm):
        self.launcher, self.out, self.state = launcher, out, state
        self.settings, self.options, self.confirm = settings, options_, confirm

    def measure_and_report(self, not_run, retested=None):
        outcome = jobs.Jobs(self.state, self.out, self.out, "jobs", self.settings,
                            files.write).run([n for n in self.state["nodes"]
                                              if n not in not_run], not_run)
        if outcome.controller_lost:
            say(f"Slurm's controller stopped answering for {self.settings.controller_wait:g} s: "
                f"{outcome.controller_lost}")
        confirm = None if outcome.interrupted or outcome.controller_lost or not self.confirm \
            else self.confirm_nodes
        status = report.report(self.out, self.state["nodes"], not_run, outcome.lost,
                               self.options, confirm, retested)
        if outcome.interrupted:
            return 128 + outcome.interrupted
        return slurm.EXIT_NO_CONTROLLER if outcome.controller_lost else status

    def retest(self, retested, not_run, time_limit):
        """Our drained nodes, resumed inside a reservation of our own and run
        beside their peers; the report returns those that pass."""
        name = f"mmb-retest-{self.state['name'].rsplit('-', 1)[-1]}"
        self.state["retest"] = {"reservation": name, "nodes": retested}
        self.state["node_sbatch_args"] = {n: [f"--reservation={name}"] for n in retested}
        folder.save_state(self.out, self.state, files.write)
        with retest.reservation(name, retested, time_limit, self.state) as settled:
            return self.measure_and_report(not_run, report.Retest(retested, settled))

    def confirm_nodes(self, names):
        """Runs `names` once more, each as one more job, into OUT/confirm;
        returns {node: its second row} for those that ran."""
        where = os.path.join(self.out, folder.CONFIRM)
        for sub in (where, os.path.join(where, "nodes"), os.path.join(where, "logs")):
            os.makedirs(sub, exist_ok=True)
        folder.write_script(self.launcher, self.out, self.state, files.write, where)
        say(f"confirming {len(names)} flagged nodes with one more job each: "
            f"{', '.join(names[:20])}" + (" ..." if len(names) > 20 else ""))
        not_run = {}
        outcome = jobs.Jobs(self.state, self.out, where, "confirm_jobs", self.settings,
                            files.write).run(names, not_run)
        if outcome.interrupted:
            raise signals.Stopped(outcome.interrupted)
        return {n.name: n for n in folder.collect(where, names, not_run, outcome.lost,
                                                  folder.binding(self.state, "confirm_jobs"))}
