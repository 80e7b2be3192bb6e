"""The report survives every node state: a group whose every node was
disturbed, a node alone and disturbed, every node failed or not run, and
a mix of them, each under cluster --report, with every file written and
each node's row in it."""

import json
import subprocess
import sys

import node_exports
import pytest
from conftest import ROOT

TOOL = str(ROOT / "scripts" / "matmul-results")


def failed(folder, name, status=2, message="matmul-bench: out of memory"):
    (folder / "nodes").mkdir(parents=True, exist_ok=True)
    (folder / "nodes" / f"{name}.failed.json").write_text(json.dumps(
        {"node": name, "status": status, "message": message}))


def listed(folder, names):
    """A run's state naming `names`, as a run whose jobs never wrote leaves it."""
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "state.json").write_text(json.dumps(
        {"name": "matmul-results-x", "started": "2026-12-13T00:00:00Z", "nodes": names,
         "jobs": {}, "partition": None}))


FLEETS = {
    "every node disturbed": (lambda f: [node_exports.node_export(f, n, disturbed=True)
                                        for n in ("c1", "c2", "c3")], 0),
    "one node alone, disturbed": (lambda f: node_exports.node_export(f, "c1", disturbed=True),
                                  0),
    "every node failed": (lambda f: [failed(f, n) for n in ("c1", "c2")], 3),
    "every node not run": (lambda f: listed(f, ["c1", "c2", "c3"]), 3),
    "a mix": (lambda f: (node_exports.node_export(f, "c1", disturbed=True),
                         node_exports.node_export(f, "c2", cpu="Another"), failed(f, "c3"),
                         listed(f, ["c1", "c2", "c3", "c4"])), 3),
}


@pytest.mark.parametrize("fleet", FLEETS)
def test_every_state_gets_its_rows_and_no_traceback(tmp_path, fleet):
    make, status = FLEETS[fleet]
    folder = tmp_path / "c"
    make(folder)
    done = subprocess.run([sys.executable, TOOL, "cluster", "--report", str(folder)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == status, done.stdout + done.stderr
    assert "Traceback" not in done.stderr
    report = json.loads((folder / "cluster.json").read_text())
    names = {n["name"] for n in report["nodes"]}
    table = (folder / "cluster.md").read_text()
    assert all(f"\n| {n} |" in table for n in names)
    assert len((folder / "cluster.csv").read_text().splitlines()) == len(names) + 1
    inconclusive = [n for n in report["nodes"]
                    if any(f["kind"] == "inconclusive" for f in n["findings"])]
    if "disturbed" in fleet:
        assert inconclusive and all(not n["flags"] for n in inconclusive)
        assert "Inconclusive:" in table
