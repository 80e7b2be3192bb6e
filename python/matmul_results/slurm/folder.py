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
too: `cluster --report DIR` and `store import DIR`."""

import hashlib
import json
import os
import shlex
import time

from .. import core_screen, fleet, model, naming, runner
from ..errors import Failure

STATE = "state.json"
# Where --confirm's second runs go, as DIR does for the first.
CONFIRM = "confirm"


def node_file(out, node, kind="json"):
    return os.path.join(out, "nodes", f"{node}.{kind}")


def has_result(out, node):
    return os.path.exists(node_file(out, node)) or os.path.exists(
        node_file(out, node, "failed.json"))


def load_state(out):
    try:
        with open(os.path.join(out, STATE), encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        raise Failure(f"{out} holds no cluster run to resume ({STATE} not found)", 2) from None
    except (OSError, ValueError) as e:
        raise Failure(f"cannot read {os.path.join(out, STATE)}: {e}", 2) from None


def save_state(out, state, write):
    write(os.path.join(out, STATE), json.dumps(state, indent=2) + "\n")


def batch_script(launcher, out, runs, program, timeout=runner.RUN_TIMEOUT,
                 cores=core_screen.SECONDS):
    """The job: the results tool's node mode on whichever node Slurm gave,
    run by the node's own python3 (the launcher's first line), with its core
    screen of `cores` seconds (none for 0)."""
    screen = ["--cores-seconds", f"{cores:g}"] if cores else ["--no-cores"]
    argv = [launcher, "cluster-node", "--out", out, "--timeout", f"{timeout:g}", *screen,
            str(runs), "--", program]
    return ("#!/bin/sh\n# Written by matmul-results cluster: one node's runs.\n"
            "exec " + " ".join(shlex.quote(a) for a in argv) + "\n")


def write_script(launcher, out, state, write, folder=None):
    folder = folder or out
    script = os.path.join(folder, "job.sh")
    write(script, batch_script(launcher, os.path.abspath(folder), state["runs"], state["program"],
                               state.get("timeout", runner.RUN_TIMEOUT),
                               state.get("cores", core_screen.SECONDS)))
    os.chmod(script, 0o755)
    save_state(out, state, write)
    return script


def collect(out, names, not_run, lost):
    """Every node's row: its export, its failure, or why it has neither."""
    nodes = []
    for name in names:
        if os.path.exists(node_file(out, name)):
            try:
                nodes.append(fleet.from_result(name, model.load(node_file(out, name))))
            except Failure as failure:
                nodes.append(fleet.Node(name, "failed", f"its export is unreadable: {failure}"))
            continue
        if os.path.exists(node_file(out, name, "failed.json")):
            nodes.append(failed_node(name, node_file(out, name, "failed.json")))
        elif name in lost:
            nodes.append(fleet.Node(name, "lost", lost[name]))
        else:
            nodes.append(fleet.Node(name, "not run", not_run.get(name, "no result")))
    return nodes


def failed_node(name, path):
    """A node's row from its failure record; one that cannot be read is a
    failure still, with what is wrong with the record."""
    try:
        with open(path, encoding="utf-8") as f:
            failed = json.load(f)
        if not isinstance(failed, dict):
            raise ValueError("not a JSON object")
    except (OSError, UnicodeDecodeError, ValueError) as e:
        return fleet.Node(name, "failed", f"its failure record {path} is unreadable: {e}")
    status = failed.get("status")
    return fleet.Node(name, "failed", str(failed.get("message", "")),
                      status=status if isinstance(status, int) else None)


def report_names(out):
    """The nodes of a folder with no run of ours to resume: the state file's
    if there is one, else every node with an export or a failure record."""
    if os.path.exists(os.path.join(out, STATE)):
        state = load_state(out)
        return state.get("nodes", []), state
    try:
        files = os.listdir(os.path.join(out, "nodes"))
    except OSError as e:
        raise Failure(f"{out}: no node exports to report (nodes/: {e.strerror or e})", 2) from None
    names = sorted({f[:-len(".failed.json")] if f.endswith(".failed.json") else f[:-len(".json")]
                    for f in files if f.endswith(".json") and not f.startswith(".")})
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
        digest.update(os.path.basename(path).encode() + b"\0")
        with open(path, "rb") as f:
            digest.update(f.read() + b"\0")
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
