"""The fleet report's judgement without a cluster: groups by hardware, a
retested node against the peers that were not drained, configuration
unlike the group's majority, the diff bound; Slurm's node states; the batch
script's quoting; the cluster command's usage errors."""

import os
import shlex
import subprocess

import pytest
from conftest import ROOT
from matmul_results import cli, fleet, problem, report, slurm
from matmul_results.slurm import folder


def node(name, simple_gbs=40.0, blas_gflops=120.0, cpu="EPYC", cores=2, **facts):
    values = {"library": "OpenBLAS 0.3.21", "kernels": "Zen", "threads": 2,
              "naive": "x86-64-v3", "diff": 0.00015, **facts}
    return fleet.Node(name, "ok", cpu=cpu, cores=cores, simple_gbs=simple_gbs,
                      blas_gflops=blas_gflops, **values)


def flags(nodes, **thresholds):
    fleet.judge(nodes, **thresholds)
    return {n.name: [f.text for f in n.flags] for n in nodes}


def test_a_retested_node_is_set_against_the_peers_that_were_not_drained():
    # Four of six nodes still slow: among all six they are the median;
    # against the other two (median 40.5) they are 38 % below.
    retested = {n: "mmb: old" for n in "cdef"}
    nodes = [node("a", 40.0), node("b", 41.0)] + [node(n, 25.0) for n in retested]
    assert flags(nodes) == {n: [] for n in "abcdef"}
    report.against_peers(nodes, retested, fleet.Thresholds())
    for n in nodes[2:]:
        (found,) = n.flags
        assert found.text.startswith("slow: simple -38.3 % from its group's median, beyond "
                                     "its noise (σ 9.6 %"), found.text
    # With none of its group left, it has nothing to be judged against.
    alone = [node("c", 28.0), node("d", 40.0)]
    fleet.judge(alone)
    report.against_peers(alone, {"c": "", "d": ""}, fleet.Thresholds())
    assert all(n.flags == [] and n.notes[-1].kind == "no peers" for n in alone)


def test_nodes_are_set_against_their_own_kind_only():
    nodes = [node("a"), node("b"), node("big1", 80.0, cpu="Zen 5", cores=64),
             node("big2", 80.0, cpu="Zen 5", cores=64), node("small", 20.0, cpu="Zen 5", cores=8)]
    groups = fleet.judge(nodes)
    assert set(groups) == {"EPYC, 2 cores", "Zen 5, 64 cores", "Zen 5, 8 cores"}
    assert all(n.flags == [] for n in nodes)


def test_a_node_configured_unlike_its_group_is_flagged():
    nodes = [node("a"), node("b"), node("c", kernels="Haswell"), node("d", threads=1),
             node("e", naive="x86-64")]
    got = flags(nodes)
    assert got["c"] == ["configuration: library kernels Haswell, its group's Zen"]
    assert got["d"] == ["configuration: library threads 1, its group's 2"]
    assert got["e"] == ["configuration: naive build x86-64, its group's x86-64-v3"]
    # Two against two: no majority, nothing to flag.
    assert flags([node("a"), node("b"), node("c", kernels="Haswell"),
                  node("d", kernels="Haswell")]) == {"a": [], "b": [], "c": [], "d": []}


def test_faulty_beyond_the_diff_bound_or_the_accuracy_bound():
    assert 0.06 < problem.DIFF_BOUND < 0.07  # 2 gamma_K M N K 25, with 1 % to spare
    nodes = [node("a"), node("b", diff=problem.DIFF_BOUND * 1.01), node("c"),
             node("d", accuracy_of_bound=1.5), node("e", accuracy_of_bound=0.9)]
    got = flags(nodes)
    assert got["b"][0].startswith("faulty: diff") and got["d"][0].startswith("faulty: the lib")
    assert got["a"] == got["c"] == got["e"] == []
    assert fleet.EXIT_FLAGGED == 3


@pytest.mark.parametrize("state,takes_jobs", [
    ("idle", True), ("mixed", True), ("allocated", True), ("completing", True),
    ("idle*", False), ("down*", False), ("down", False), ("drained", False),
    ("draining", False), ("mixed+drain", False), ("fail", False), ("maint", False),
    ("idle~", True)])  # powered down to save power: Slurm starts it for a job
def test_slurm_node_states(state, takes_jobs):
    assert slurm.usable(state) == takes_jobs


def test_the_batch_script_quotes_every_value():
    hostile = "/x/a b 'q' \"dq\" $(touch p) `touch q` ;|&"
    script = folder.batch_script(hostile + "/launcher", hostile + "/out", 3, hostile + "/prog",
                                  90.5)
    line = script.splitlines()[-1]
    assert line.startswith("exec ")
    assert shlex.split(line[5:]) == [hostile + "/launcher", "cluster-node", "--out",
                                     hostile + "/out", "--timeout", "90.5", "--cores-seconds",
                                     "5", "3", "--", hostile + "/prog"]


@pytest.mark.parametrize("each_round", [False, True])
def test_the_node_job_probes_as_the_run_asked(each_round):
    # The batch script's line, as the node's tool parses it.
    script = folder.batch_script("/l", "/out", 3, "/prog", each_round=each_round)
    argv = shlex.split(script.splitlines()[-1][len("exec "):])[1:]
    args = cli.parse(argv)
    assert (args.command, args.each_round, args.runs) == ("cluster-node", each_round, 3)


@pytest.mark.parametrize("args", [["cluster"], ["cluster", "--out", "a", "--resume", "b"],
                                  ["cluster", "--resume", "b", "5"],
                                  ["cluster", "--out", "a", "--slow-percent", "100"],
                                  ["cluster", "--out", "a", "--max-queued", "0"]])
def test_cluster_usage_errors(args):
    done = subprocess.run([str(ROOT / "scripts" / "matmul-results"), *args],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 2 and "usage:" in done.stderr


def test_no_slurm_configured_is_one_line_that_says_so(tmp_path):
    # A fake scontrol speaking as Slurm's does on a machine with no configuration.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    fake = bin_dir / "scontrol"
    fake.write_text("#!/bin/sh\necho 'scontrol: error: _establish_config_source: failed to "
                    "fetch config' >&2\necho 'scontrol: fatal: Could not establish a "
                    "configuration source' >&2\nexit 1\n")
    fake.chmod(0o755)
    program = tmp_path / "matmul-bench"
    program.write_text("#!/bin/sh\n")
    program.chmod(0o755)
    tool = str(ROOT / "scripts" / "matmul-results")
    for env in ({"PATH": f"{bin_dir}:{os.environ['PATH']}"}, {"SLURM_CONF": "/nonexistent"}):
        done = subprocess.run([tool, "cluster", "--out", tmp_path / "out", "1", program],
                              capture_output=True, text=True, timeout=60,
                              env={**os.environ, **env})
        assert done.returncode == slurm.EXIT_NO_CONTROLLER
        (line,) = done.stderr.splitlines()
        assert "Slurm is not set up on this machine" in line
    assert not (tmp_path / "out").exists()
