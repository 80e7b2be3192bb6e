"""The run folder as a trust boundary, on a real Slurm started here
(slurm_cluster): a folder that holds anything from before is refused
before any job, and a node's result replaced after its job wrote it (by
a file of no token, another job's, or naming another node) is refused as
"not this run's result": it drains nothing, and a retest returns no node
on it. A node whose own job reports hostile text (its library's name,
kernels and build, its failure message) runs nothing on the machine that
writes the report and is shown inert. Needs root and Debian's slurm-wlm
and munge; skipped otherwise."""

import json
import os
import subprocess
import time

import node_exports
import pytest
import slurm_cluster
from conftest import ROOT
from stand_in import LIBRARY, NORMAL, figures, stand_in

TOOL = str(ROOT / "scripts" / "matmul-results")
NODES = ["f1", "f2", "f3"]
SLOW = figures(1430.0)
OURS = "mmb: simple -30% grp; slow: simple -30.1 % from its group's median; run x"
pytestmark = pytest.mark.skipif(slurm_cluster.why_not() is not None,
                                reason=slurm_cluster.why_not() or "")

tmp_path = slurm_cluster.own_tmp_path("mm-folder-")


@pytest.fixture(scope="module")
def slurm():
    with slurm_cluster.SlurmCluster(NODES) as c:
        yield c


def states(cluster):
    """{node: (state, reason)} as sinfo shows them."""
    out = cluster.run(["sinfo", "--noheader", "--Node", "--format=%N|%T|%E"]).stdout
    return {n: (s.rstrip("*"), r) for n, s, r in (line.split("|", 2)
                                                   for line in out.splitlines())}


@pytest.fixture
def cluster(slurm, tmp_path):
    yield slurm
    for name in NODES:
        slurm.run(["scontrol", "update", f"NodeName={name}", "State=RESUME"])
    slurm.settle()


def jobs_ever(cluster):
    return len(cluster.run(["squeue", "--noheader", "--states=all", "--format=%i"])
               .stdout.split())


def start(cluster, *args):
    return subprocess.Popen([TOOL, "cluster", "--poll", "0.5", "--no-cores", *map(str, args)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=cluster.env)


def wait_for(paths, run, seconds=120):
    deadline = time.monotonic() + seconds
    while not all(p.exists() for p in paths):
        assert time.monotonic() < deadline and run.poll() is None, run.stderr.read()
        time.sleep(0.1)


def rows(out):
    return {n["name"]: n for n in json.loads((out / "cluster.json").read_text())["nodes"]}


def test_a_folder_holding_anything_is_refused_before_any_job(cluster, tmp_path):
    program = stand_in(tmp_path, {n: NORMAL for n in NODES})
    before = jobs_ever(cluster)
    out = node_exports.cluster_folder(tmp_path / "out", {"f1": 1.0, "f2": 1.0, "f3": 3.0})
    done = subprocess.run([TOOL, "cluster", "--nodes", "f[1-3]", "1", "--drain", "--out", out,
                           program], capture_output=True, text=True, env=cluster.env,
                          timeout=60)
    assert done.returncode == 2 and "is not empty" in done.stderr, done.stderr
    assert done.stderr.count("\n") == 1 and not (out / "state.json").exists()
    # A node drained by this tool, and a passing result waiting for its retest.
    cluster.run(["scontrol", "update", "NodeName=f3", "State=DRAIN", f"Reason={OURS}"])
    again = node_exports.cluster_folder(tmp_path / "again", {"f3": 1.0})
    done = subprocess.run([TOOL, "cluster", "--retest-drained", "1", "--out", again, program],
                          capture_output=True, text=True, env=cluster.env, timeout=60)
    assert done.returncode == 2 and "is not empty" in done.stderr, done.stderr
    assert states(cluster)["f3"] == ("drained", OURS)
    assert jobs_ever(cluster) == before
    assert "mmb-retest" not in cluster.run(["scontrol", "show", "reservation"]).stdout


def forged(out, state):
    """Each way a node's file is not its job's: f2's replaced by a slow
    copy that carries the run's token but another job's id, f3's by a slow
    export of no token, and each named for itself."""
    f2 = json.loads((out / "nodes" / "f2.json").read_text())
    for run in f2["runs"]:
        run["simple_ms"] *= 3
    f2["job"] = {"token": state["token"], "id": "999999"}
    node_exports.write(out, "f2", f2)
    node_exports.node_export(out, "f3", 3.0)


def test_a_result_replaced_after_its_job_is_refused_and_drains_nothing(cluster, tmp_path):
    program = stand_in(tmp_path, {n: NORMAL for n in NODES}, hold=["f1"])
    out = tmp_path / "out"
    run = start(cluster, "--nodes", "f[1-3]", "1", "--drain", "--out", out, program)
    try:
        wait_for([out / "nodes" / "f2.json", out / "nodes" / "f3.json"], run)
        forged(out, json.loads((out / "state.json").read_text()))
    finally:
        (tmp_path / "figures" / "release").write_text("")
        stdout, stderr = run.communicate(timeout=120)
    assert run.returncode == 3, stdout + stderr
    found = rows(out)
    for name in ("f2", "f3"):
        assert found[name]["state"] == "refused", found[name]
        assert found[name]["flags"] == ["refused: not this run's result"]
    assert "this run submitted for f2" in found["f2"]["reason"]
    assert "does not carry this run's token" in found["f3"]["reason"]
    assert found["f1"]["state"] == "ok"
    assert {n: s for n, (s, _) in states(cluster).items()} == dict.fromkeys(NODES, "idle")
    assert "f3: not drained: its findings (refused) are no fault of its health" in stdout
    # Under --report, the same: the state's token binds the folder still.
    again = subprocess.run([TOOL, "cluster", "--report", out], capture_output=True,
                           text=True, env=cluster.env, timeout=60)
    assert again.returncode == 3 and rows(out)["f3"]["state"] == "refused", again.stderr


def test_a_retest_returns_a_node_only_on_its_own_jobs_result(cluster, tmp_path):
    cluster.run(["scontrol", "update", "NodeName=f3", "State=DRAIN", f"Reason={OURS}"])
    # f3 is still slow; its retest's result is replaced by a passing one
    # that is not its job's.
    program = stand_in(tmp_path, {"f1": NORMAL, "f2": NORMAL, "f3": SLOW}, hold=["f1"])
    out = tmp_path / "retest"
    run = start(cluster, "--retest-drained", "1", "--out", out, program)
    try:
        wait_for([out / "nodes" / "f3.json", out / "nodes" / "f2.json"], run)
        passing = json.loads((out / "nodes" / "f2.json").read_text())
        passing["node"] = "f3"
        node_exports.write(out, "f3", passing)
    finally:
        (tmp_path / "figures" / "release").write_text("")
        stdout, stderr = run.communicate(timeout=120)
    assert run.returncode == 3, stdout + stderr
    assert rows(out)["f3"]["state"] == "refused"
    assert "f3: returned" not in stdout and "f3: drained again" in stdout
    assert states(cluster)["f3"] == ("drained", OURS)


def test_a_node_reporting_hostile_text_runs_nothing_and_is_shown_inert(cluster, tmp_path):
    hostile = dict(LIBRARY, library_name="<script>`touch made-by-name`\nsystem 'touch made'",
                   library_kernels='=HYPERLINK("x")', naive_variant="\x1b[2J" + "Y" * 100_000)
    program = stand_in(tmp_path, {"f1": NORMAL, "f2": NORMAL,
                                  "f3": "0 0 0 2 \x1b[31mout of memory `touch made`"},
                       info=LIBRARY)
    (tmp_path / "figures" / "f2.info").write_text(json.dumps(hostile))
    # A tripwire first on PATH, and a working folder where any file made shows.
    (tmp_path / "bin").mkdir()
    (tmp_path / "bin" / "gnuplot").write_text(f"#!/bin/sh\ntouch '{tmp_path}/gnuplot-ran'\n")
    (tmp_path / "bin" / "gnuplot").chmod(0o755)
    work = tmp_path / "work"
    work.mkdir()
    out = tmp_path / "out"
    done = subprocess.run([TOOL, "cluster", "--poll", "0.5", "--no-cores", "--nodes", "f[1-3]",
                           "1", "--out", out, program], capture_output=True, text=True,
                          cwd=work, timeout=120, env={**cluster.env, "PATH": f"{tmp_path}/bin:"
                                                      f"{cluster.env['PATH']}"})
    assert done.returncode == 3, done.stdout + done.stderr
    assert os.listdir(work) == [] and not (tmp_path / "gnuplot-ran").exists()
    found = rows(out)
    assert found["f1"]["state"] == "ok" and found["f1"]["flags"] == []
    assert found["f2"]["state"] == "ok" and len(found["f2"]["naive"]) < 300
    assert found["f3"]["state"] == "failed" and "out of memory" in found["f3"]["reason"]
    for name in ("cluster.md", "cluster.csv", "cluster.json", "cluster.svg"):
        written = (out / name).read_text()
        assert "\x1b" not in written and len(written) < 100_000, name
    assert "<script" not in (out / "cluster.md").read_text()
    assert "\x1b" not in done.stdout + done.stderr
    assert "'=HYPERLINK" in (out / "cluster.csv").read_text()
