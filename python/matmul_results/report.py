"""The fleet report of one cluster run, from its folder: each node judged
(against its peers, a site's references and its own history in the store),
the doubtful confirmed, the run stored, the findings acted on, and every
file written; the exit status follows from the findings."""

import dataclasses
import json
import os

from . import acting, files, fleet, model, problem
from .errors import Failure, say
from .export import fleet_report, junit, prometheus, svg
from .fleet import findings as F
from .fleet import disturbance, history, reference
from .fleet import peers as judged_peers
from .fleet.node import join as join_runs
from .slurm import folder
from .store import Store

# The flags that --confirm runs a node again for.
CONFIRMED_KINDS = (F.SLOW, F.REGRESSED)


@dataclasses.dataclass(frozen=True)
class Options:
    """What the report is set against and what it does, as the command line gave it."""
    thresholds: fleet.Thresholds = fleet.Thresholds()
    baseline: str = history.DEFAULT_BASELINE
    store: str = None
    reference: str = None  # the reference file's path
    references: list = None  # its entries
    drain: bool = False
    drain_dry_run: bool = False
    drain_max: int = None
    export_prometheus: str = None
    export_junit: str = None
    plot: bool = True

    def acts(self):
        return self.drain or self.drain_dry_run


@dataclasses.dataclass
class Retest:
    """A retest in progress: {node: its old reason}, and the nodes judged."""
    nodes: dict
    settled: set


def against_peers(nodes, retested, thresholds, noise=None):
    """A retested node is set against its peers alone, the nodes of its group
    that were not drained: judged among themselves, a few drained nodes
    would widen the group's spread and pass one another."""
    for node in nodes:
        if node.name not in retested or node.state != "ok":
            continue
        peers = [n for n in nodes if n.state == "ok" and n.group == node.group
                 and n.name not in retested]
        judged_peers.against_peers(node, peers, thresholds.slow_mads, thresholds.slow_percent,
                                   (noise or {}).get(node.group))


def doubted(node):
    """The findings --confirm runs a node again for: slow or regressed, or
    any finding about speed that a disturbed run left unjudged."""
    return [f for f in node.flags if f.kind in CONFIRMED_KINDS] + list(node.set_aside)


def reconsider(node, second, rejudge):
    """A node flagged slow or regressed, or inconclusive, judged again on
    its runs and its second run's together: it stays flagged, is
    "transient", or (every run disturbed) stays inconclusive, with each
    run's figures and both together. `rejudge(node)` gives the findings
    about speed of its figures as they now are."""
    first_doubts = doubted(node)
    if second is None or second.state != "ok":
        why = f"{second.state}: {second.reason}" if second else "did not run"
        node.notes.append(F.Finding(F.NOT_CONFIRMED, detail=f"its second run {why}"))
        return
    figures = ("simple_ms", "blas_ms", "simple_gbs", "blas_gflops", "speedup", "diff")
    node.first = {**{f: getattr(node, f) for f in figures}, "flags": first_doubts}
    join_runs(node, second)
    node.set_aside = []
    again = rejudge(node)
    node.flags = [f for f in node.flags if f.kind not in disturbance.PERFORMANCE_KINDS] + again
    node.notes = [n for n in node.notes if n.kind not in (F.IMPROVED, F.INCONCLUSIVE)]
    disturbance.settle(node)
    both = (f"first simple {node.first['simple_gbs']:.2f} GB/s, blas "
            f"{node.first['blas_gflops']:.1f} GFLOP/s; again simple {second.simple_gbs:.2f} "
            f"GB/s, blas {second.blas_gflops:.1f} GFLOP/s; together simple "
            f"{node.simple_gbs:.2f} GB/s, blas {node.blas_gflops:.1f} GFLOP/s")
    if node.disturbance:
        node.notes.append(F.Finding(F.NOT_CONFIRMED, detail=f"its second run was disturbed "
                                                            f"too ({both})"))
    elif again:
        node.notes.append(F.Finding(F.CONFIRMED, detail=f"by its runs and a second run's "
                                                        f"together ({both})"))
    else:
        was = "; ".join(F.texts(first_doubts)) or "inconclusive"
        node.notes.append(F.Finding(F.TRANSIENT, detail=f"{was} at first, within bounds when "
                                                        f"run again ({both})"))


def group_noise(options, key, started, nodes):
    """{group: {rate: σ}}: each group's run-to-run noise in its history in
    the store, its healthy nodes' (none without a store, or one that
    cannot be read: the report says why later)."""
    if not options.store:
        return {}
    try:
        store = Store(options.store)
    except Failure:
        return {}
    with store:
        found = {}
        for group in {fleet.group_of(n) for n in nodes if n.state == "ok"}:
            rows = [r for r in store.group_history(group, key, started)
                    if not any(f.kind in disturbance.PERFORMANCE_KINDS for f in r["flags"])]
            measured = judged_peers.history_noise(rows)
            if measured:
                found[group] = measured
        return found


class _History:
    """The run set against the store: each node's and group's history."""

    def __init__(self, store, key, started, options, noise=None):
        self.store, self.key, self.started = store, key, started
        self.baseline = history.parse_baseline(options.baseline)
        self.t = options.thresholds
        self.noise = noise or {}

    def judge(self, nodes, groups):
        for node in nodes:
            if node.state == "ok":
                history.judge_node(node, self.store.node_history(node.name, self.key,
                                                                 self.started),
                                   self.baseline, self.t.regress_mads, self.t.regress_percent,
                                   self.noise.get(node.group))
        for name, group in groups.items():
            rows = self.store.group_history(name, self.key, self.started)
            history.judge_group(group, [n for n in nodes if n.group == name],
                                history.group_series(rows), self.baseline, self.t.regress_mads,
                                self.t.regress_percent)

    def regressed(self, node):
        """The node's regressed findings against its own history."""
        _, flags, _ = history.judge(
            {f: getattr(node, f) for f, _ in history.FIGURES}, node.configuration(),
            self.store.node_history(node.name, self.key, self.started), self.baseline,
            self.t.regress_mads, self.t.regress_percent, noise=self.noise.get(node.group),
            runs=node.runs)
        return flags


def _confirm(nodes, groups, confirm, regressed, options):
    for node in nodes:
        disturbance.settle(node)
    again = [n for n in nodes if doubted(n) or n.disturbance]
    if not confirm or not again:
        return

    def rejudge(node):
        found = fleet.slow_flags(node, groups[node.group]) + regressed(node)
        if options.references:
            kept = list(node.flags)
            reference.check(options.references, [node], options.reference)
            found += node.flags[len(kept):]
            node.flags = kept
        return found

    second = confirm([n.name for n in again])
    for node in again:
        reconsider(node, second.get(node.name), rejudge)


def judge_and_store(out, nodes, groups, key, started, options, confirm, noise=None):
    """Sets the run against its history, confirms, and stores it: (the
    report's lines on the store, the failure that kept it from the store)."""
    if not options.store:
        _confirm(nodes, groups, confirm, lambda node: [], options)
        return [], None
    try:
        store = Store(options.store)
    except Failure as failure:
        _confirm(nodes, groups, confirm, lambda node: [], options)
        return [], failure  # the report is written all the same
    with store:
        past = _History(store, key, started, options, noise)
        past.judge(nodes, groups)
        _confirm(nodes, groups, confirm, past.regressed, options)
        try:
            run_id, added = store.add(key, started, "cluster", os.path.abspath(out), nodes,
                                      groups)
        except Failure as failure:
            return [], failure
    return [f"Run {run_id} of the store {options.store}"
            f"{'' if added else ' (stored before; not added again)'}, started {started}; "
            f"baseline {options.baseline}: each node's, and each group's, history with the "
            f"same configuration."], None


def _shown(options):
    t = options.thresholds
    shown = {"slow_mads": t.slow_mads, "slow_percent": t.slow_percent}
    if options.store:
        shown.update(regress_mads=t.regress_mads, regress_percent=t.regress_percent)
    return shown


def write_files(out, nodes, groups, run, context, options, write):
    """DIR/cluster.md, .csv, .json and .svg."""
    shown = _shown(options)
    write(os.path.join(out, "cluster.md"), fleet_report.markdown(nodes, groups, shown, context))
    write(os.path.join(out, "cluster.csv"), fleet_report.csv_table(nodes))
    write(os.path.join(out, "cluster.json"), json.dumps(model.encode(
        {"run": run, "nodes": [n.to_dict() for n in nodes],
         "groups": {name: fleet_report.group_dict(g) for name, g in groups.items()},
         "thresholds": shown, "diff_bound": problem.DIFF_BOUND,
         "context": context["lines"], "actions": context.get("actions", [])}), indent=2,
        allow_nan=False) + "\n")
    if any(n.state == "ok" for n in nodes) and options.plot:
        try:
            write(os.path.join(out, "cluster.svg"), svg.render_fleet(nodes, groups))
        except Failure as failure:
            say(f"no chart: {failure}")


def write_exports(out, names, nodes, run, options):
    """--export-prometheus and --export-junit: each on its own, so that one
    that cannot be written costs the other nothing. The first failure."""
    wanted = []
    if options.export_prometheus:
        wanted.append((options.export_prometheus, lambda: prometheus.render(
            nodes, folder.measured_times(out, names))))
    if options.export_junit:
        wanted.append((options.export_junit, lambda: junit.render(
            nodes, f"matmul-bench cluster {run['key']}", run["started"])))
    failed = None
    for path, render in wanted:
        try:
            files.write(path, render())
        except Failure as failure:
            say(str(failure))
            failed = failed or failure
    return failed


def exit_status(nodes, groups, failed):
    if any(g.get("flags") for g in groups.values()):
        return fleet.EXIT_FLEET_REGRESSION
    if fleet.flagged(nodes):
        return fleet.EXIT_FLAGGED
    return failed.status if failed else 0


def report(out, names, not_run, lost, options, confirm=None, retest=None):
    """Judges, stores, acts and writes the report; returns the exit status.
    `names` None: the exports in OUT/nodes alone (--report)."""
    state = None
    if names is None:
        names, state = folder.report_names(out)
    elif os.path.exists(os.path.join(out, folder.STATE)):
        state = folder.load_state(out)
    key, started = folder.identity(out, names, state)
    nodes = folder.collect(out, names, not_run, lost, folder.binding(state))
    noise = group_noise(options, key, started, nodes)
    groups = fleet.judge(nodes, options.thresholds.slow_mads, options.thresholds.slow_percent,
                         (state or {}).get("slurm_cpus"), noise)
    if retest:
        against_peers(nodes, retest.nodes, options.thresholds, noise)
    lines = []
    if options.references:
        reference.check(options.references, nodes, options.reference)
        lines.append(f"References: {options.reference} ({len(options.references)} entries; "
                     f"the most specific one that matches a node applies).")
    stored, failed = judge_and_store(out, nodes, groups, key, started, options, confirm, noise)
    if failed:
        say(f"not stored: {failed}")
        stored = [f"Not stored, and not set against its history: {failed}"]
    context = {"lines": stored + lines}
    if retest or options.acts():
        try:
            context["actions"] = acting.act(nodes, groups, names, key, options, state, retest)
        except Failure as failure:
            # Slurm gone: the report is written all the same.
            say(f"not acted on: {failure}")
            context["actions"] = [f"not acted on: {failure}"]
            failed = failed or failure
    run = {"key": key, "started": started}
    write_files(out, nodes, groups, run, context, options, files.write)
    print(fleet_report.text(nodes, groups, context), end="")
    failed = write_exports(out, names, nodes, run, options) or failed
    return exit_status(nodes, groups, failed)
