"""The real program on a real Slurm started here (slurm_cluster), four
emulated nodes one after another, three rounds each (a figure is the best
of its rounds: fewer leave blas too noisy here to judge), one of them on
OpenBLAS's slowest kernels (OPENBLAS_CORETYPE=Prescott on that node
alone, as a node whose library picked the wrong kernels): it is found
slow and drained, and no healthy node is flagged, with the tool's own
thresholds. With --confirm, as a site that drains should run it: this
VM's host slows a healthy node's blas by a quarter, unseen, for seconds
at a time (here in 1 of 27 node-checks), and only a second job, later,
tells that from a slow node. Alone in CTest: the emulated nodes share
this machine's cores, and a test beside them would slow them too. Needs
root, Slurm and munge, and the built program (MATMUL_BENCH); skipped
otherwise."""

import json
import os
import subprocess

import pytest
import slurm_cluster
from conftest import ROOT

TOOL = str(ROOT / "scripts" / "matmul-results")
PROGRAM = os.environ.get("MATMUL_BENCH")
NODES = ["p1", "p2", "p3", "p4"]
pytestmark = [pytest.mark.skipif(slurm_cluster.why_not() is not None,
                                 reason=slurm_cluster.why_not() or ""),
              pytest.mark.skipif(not PROGRAM, reason="CTest names the built program "
                                                     "(MATMUL_BENCH)")]

tmp_path = slurm_cluster.own_tmp_path("mm-real-")

# The program and its info tool as the node runs them: p4's library told
# to take its Prescott kernels (SSE3, 128-bit). The limits probe and the
# accuracy tool are left out: what is judged here is the program's figures.
WRAPPER = """#!/bin/sh
[ "$SLURMD_NODENAME" = p4 ] && export OPENBLAS_CORETYPE=Prescott
exec {target} "$@"
"""


def wrapped(folder):
    folder.mkdir()
    for name in ("matmul-bench", "matmul-bench-info"):
        path = folder / name
        path.write_text(WRAPPER.format(target=os.path.join(os.path.dirname(PROGRAM), name)))
        path.chmod(0o755)
    return folder / "matmul-bench"


def test_the_node_on_the_slowest_kernels_is_drained_and_no_other_flagged(tmp_path):
    with slurm_cluster.SlurmCluster(NODES) as cluster:
        done = subprocess.run(
            [TOOL, "cluster", "--poll", "0.5", "--nodes", "p[1-4]", "3", "--max-queued", "1",
             "--no-cores", "--confirm", "--drain", "--out", str(tmp_path / "out"),
             str(wrapped(tmp_path / "bin"))],
            capture_output=True, text=True, env=cluster.env, timeout=600)
        drained = cluster.run(["sinfo", "--noheader", "--Node", "--format=%N|%T|%E"]).stdout
    assert done.returncode == 3, done.stdout + done.stderr
    report = {n["name"]: n for n in json.loads(
        (tmp_path / "out" / "cluster.json").read_text())["nodes"]}
    assert report["p4"]["kernels"] == "Prescott"
    speed = [(f["kind"], f["figure"]) for f in report["p4"]["findings"]
             if f["kind"] in ("slow", "regressed", "faulty")]
    assert speed == [("slow", "blas")], report["p4"]
    assert report["p4"]["notes"][0].startswith("confirmed by its runs and a second run's")
    for name in ("p1", "p2", "p3"):
        node = report[name]
        assert node["state"] == "ok" and node["flags"] == [], json.dumps(
            {k: node.get(k) for k in ("flags", "notes", "samples", "first")})
        assert node["kernels"] and node["naive"] and 0 < node["diff"] < 1
    states = {n: (s, r) for n, s, r in (line.split("|", 2) for line in drained.splitlines())}
    assert states["p4"][0] == "drained" and states["p4"][1].startswith("mmb: blas -"), states
    assert all(states[n][0] == "idle" for n in ("p1", "p2", "p3")), states
    table = (tmp_path / "out" / "cluster.md").read_text()
    assert table.startswith("# matmul-bench on 4 nodes\n\n4 nodes: 4 ok.")
    every = table.split("## Every node")[1]
    assert all(f"\n| {n} | ok |" in every for n in NODES), every
    assert "nodes: 4 done" in done.stderr
    chart = (tmp_path / "out" / "cluster.svg").read_text()
    # One box for the group, its label as text; the slow node named.
    assert f">{report['p1']['group']}</text>" in chart and ">p4</text>" in chart
