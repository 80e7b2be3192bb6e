"""A cluster run's folder, DIR: everything a run writes there and reads
back, so that an interrupted or failed run loses nothing and --resume DIR
finishes it:
  DIR/state.json          what was asked and the jobs submitted (ours alone)
  DIR/job.sh              the batch script, every value quoted
  DIR/nodes/NODE.json     a node's export, written atomically as it arrives
  DIR/nodes/NODE.failed.json  a node's failed run: its status and message
  DIR/logs/NODE.out       the job's own output
  DIR/confirm/            --confirm's second runs, laid out as DIR is
  DIR/cluster.md, .csv, .json, .svg   the fleet report

A folder of node exports copied in by hand, with no state.json, is read
too: `cluster --report DIR` and `store import DIR`.

What the folder holds was written elsewhere, by jobs on other machines:
each file is read within bounds, and a run takes only what its own jobs
wrote. Its state holds a token that the batch script gives each job, and
each job writes it, with its own job id and node, into its export or its
failure record: a file that does not carry this run's token, the id of
the job this run submitted for that node, and that node's name is "not
this run's result", and is never taken as one."""

import dataclasses
import hashlib
import json
import os
import secrets
import shlex
import time

from .. import bounded, core_screen, fleet, model, naming, runner, untrusted
from ..errors import Failure, say

STATE = "state.json"
# Where --confirm's second runs go, as DIR does for the first.
CONFIRM = "confirm"


def node_file(out, node, kind="json"):
    return os.path.join(out, "nodes", f"{node}.{kind}")


def new_token():
    return secrets.token_hex(16)


@dataclasses.dataclass(frozen=True)
class Binding:
    """What ties a node's file to this run: its token, and the job it
    submitted for each node ({node: job id}). A folder of a run before
    tokens, or of exports copied in by hand, has none: its files are taken
    as they are, but one that names another node is still refused."""
    token: str = None
    jobs: dict = dataclasses.field(default_factory=dict)

    def why_not(self, name, data):
        """Why `data` (a file's parsed JSON) is not node `name`'s result of
        this run; None when it is."""
        if not isinstance(data, dict):
            return "it is not a result"
        if "node" in data or self.token:
            if data.get("node") != name:
                return f"it names node {untrusted.plain(repr(data.get('node')), 80)}"
        if not self.token:
            return None
        job = data.get("job") if isinstance(data.get("job"), dict) else {}
        if job.get("token") != self.token:
            return "it does not carry this run's token"
        if self.jobs.get(name) is None or str(job.get("id")) != str(self.jobs[name]):
            return (f"it was written by job {untrusted.plain(repr(job.get('id')), 40)}, not by "
                    f"job {self.jobs.get(name)} that this run submitted for {name}")
        return None


def binding(state, key="jobs"):
    """The binding of a run's files to the jobs in state[key]."""
    state = state or {}
    return Binding(state.get("token"), dict(state.get(key) or {}))


def _read(path, name, bind):
    """(data, None) of a node's file that is its result of this run, or
    (None, why not)."""
    try:
        data = bounded.load(path)
    except Failure as failure:
        return None, f"it cannot be read ({failure})"
    why = bind.why_not(name, data)
    return (None, why) if why else (data, None)


def has_result(out, node, bind=Binding()):
    """Whether the node's export or failure record in OUT is its result of
    this run."""
    return any(os.path.exists(p) and _read(p, node, bind)[0] is not None
               for p in (node_file(out, node), node_file(out, node, "failed.json")))


def load_state(out):
    try:
        state = bounded.load(os.path.join(out, STATE))
    except Failure as failure:
        if not os.path.exists(os.path.join(out, STATE)):
            raise Failure(f"{out} holds no cluster run to resume ({STATE} not found)",
                          2) from None
        raise Failure(f"cannot read {os.path.join(out, STATE)}: {failure}", 2) from None
    if not isinstance(state, dict):
        raise Failure(f"cannot read {os.path.join(out, STATE)}: not a run's state", 2)
    return state


def save_state(out, state, write):
    write(os.path.join(out, STATE), json.dumps(state, indent=2) + "\n")


def batch_script(launcher, out, runs, program, timeout=runner.RUN_TIMEOUT,
                 cores=core_screen.SECONDS, token=None, each_round=False):
    """The job: the results tool's node mode on whichever node Slurm gave,
    run by the node's own python3 (the launcher's first line), with its core
    screen of `cores` seconds (none for 0), its limits probed once or after
    each round, writing the run's `token`."""
    screen = ["--cores-seconds", f"{cores:g}"] if cores else ["--no-cores"]
    if each_round:
        screen.append("--probe-each-round")
    argv = [launcher, "cluster-node", "--out", out, "--timeout", f"{timeout:g}", *screen,
            *(["--token", token] if token else []), str(runs), "--", program]
    return ("#!/bin/sh\n# Written by matmul-results cluster: one node's runs.\n"
            "exec " + " ".join(shlex.quote(a) for a in argv) + "\n")


def write_script(launcher, out, state, write, folder=None):
    folder = folder or out
    script = os.path.join(folder, "job.sh")
    write(script, batch_script(launcher, os.path.abspath(folder), state["runs"], state["program"],
                               state.get("timeout", runner.RUN_TIMEOUT),
                               state.get("cores", core_screen.SECONDS), state.get("token"),
                               state.get("each_round", False)))
    os.chmod(script, 0o755)
    save_state(out, state, write)
    return script


def collect(out, names, not_run, lost, bind=Binding()):
    """Every node's row: its export, its failure, or why it has neither.
    A file that is not its result of this run (`bind`) is refused, and
    named as such."""
    nodes = []
    for name in names:
        export, failed = node_file(out, name), node_file(out, name, "failed.json")
        found = [p for p in (export, failed) if os.path.exists(p)]
        if not found:
            nodes.append(fleet.Node(name, "lost", lost[name]) if name in lost else
                         fleet.Node(name, "not run", not_run.get(name, "no result")))
            continue
        refused = []
        for path in found:
            data, why = _read(path, name, bind)
            if data is not None:
                nodes.append(_exported(name, path, data) if path == export else
                             _failed(name, data))
                break
            refused.append(f"{path}: {why}")
        else:
            nodes.append(fleet.Node(name, "refused", "; ".join(refused)))
    return nodes


def _exported(name, path, data):
    try:
        return fleet.from_result(name, model.from_dict(data, path))
    except Failure as failure:
        return fleet.Node(name, "failed", f"its export is unreadable: {failure}")


def _failed(name, failed):
    """A node's row from its failure record: its status and its message."""
    status = failed.get("status")
    message = failed.get("message")
    return fleet.Node(name, "failed", untrusted.cut(message, 1000) if isinstance(
        message, str) else "", status=status if model.fact(status, int) is not None else None)


def report_names(out):
    """The nodes of a folder with no run of ours to resume: the state file's
    if there is one, else every node with an export or a failure record
    whose file name could be a node's."""
    if os.path.exists(os.path.join(out, STATE)):
        state = load_state(out)
        names = state.get("nodes")
        if not isinstance(names, list) or not all(untrusted.name_ok(n) for n in names):
            raise Failure(f"cannot read {os.path.join(out, STATE)}: its nodes are not "
                          f"node names", 2)
        return names, state
    try:
        files = os.listdir(os.path.join(out, "nodes"))
    except OSError as e:
        raise Failure(f"{out}: no node exports to report (nodes/: {e.strerror or e})", 2) from None
    names = sorted({f[:-len(".failed.json")] if f.endswith(".failed.json") else f[:-len(".json")]
                    for f in files if f.endswith(".json") and not f.startswith(".")})
    odd = [n for n in names if not untrusted.name_ok(n)]
    if odd:
        say(f"{out}/nodes: {len(odd)} file(s) not named for a node left out: "
            + ", ".join(untrusted.plain(n, 60) for n in odd[:5]))
    names = [n for n in names if n not in odd]
    if not names:
        raise Failure(f"{out}/nodes holds no node export (NODE.json)", 2)
    return names, None


def identity(out, names, state):
    """(key, time) of a cluster run: the key that tells it apart in a store,
    the time it started (or, for exports alone, when the last was written)."""
    files = [p for n in names for p in (node_file(out, n), node_file(out, n, "failed.json"))
             if os.path.exists(p)]
    latest = max((os.path.getmtime(p) for p in files), default=time.time())
    written = naming.utc(latest)
    if state and state.get("name"):
        return state["name"], state.get("started") or written
    digest = hashlib.sha256()
    for path in sorted(files):
        digest.update(os.path.basename(path).encode("utf-8", "surrogateescape") + b"\0")
        with open(path, "rb") as f:
            # No more than a file may hold to be read at all.
            digest.update(f.read(bounded.MAX_BYTES + 1) + b"\0")
    return "nodes:" + digest.hexdigest(), written


def measured_times(out, names):
    """{node: when its export was written}, for the monitoring's staleness."""
    times = {}
    for name in names:
        for folder in (os.path.join(out, CONFIRM), out):
            if os.path.exists(node_file(folder, name)):
                times[name] = os.path.getmtime(node_file(folder, name))
                break
    return times
