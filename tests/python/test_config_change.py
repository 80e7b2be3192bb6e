"""A change of configuration (threads, a library version) does not hide a
regression: the figures are still set against the configuration before,
and a fall names the change. During a fleet regression, speed drains
nothing; a wrong result still does."""

import copy
import json

import pytest
from conftest import FIXTURES
from matmul_results import cli, fleet
from matmul_results.fleet import findings as F
from matmul_results.fleet import history
from matmul_results.slurm import drain

EXPORT = json.loads((FIXTURES / "export-2026-12-10-zen5-schema3.json").read_text())
TWO = {"library": "OpenBLAS 0.3.21", "kernels": "Zen", "threads": 2, "naive": "x86-64-v3",
       "cpu": "EPYC", "cores": 2}


def node(name, blas_gflops, **change):
    facts = {**TWO, **change}
    return fleet.Node(name, "ok", simple_gbs=40.0, blas_gflops=blas_gflops, diff=0.00015,
                      **facts)


def series(*blas, configuration=TWO):
    """Stored runs, newest first: run N is the first value."""
    return [{"run": len(blas) - i, "configuration": configuration, "simple_gbs": 40.0,
             "blas_gflops": b} for i, b in enumerate(blas)]


@pytest.mark.parametrize("change, said", [({"threads": 1}, "threads 2 -> 1"),
                                          ({"library": "OpenBLAS 0.3.26"},
                                           "library OpenBLAS 0.3.21 -> OpenBLAS 0.3.26")])
def test_a_group_that_fell_with_a_change_is_a_fleet_regression_naming_it(change, said):
    members = [node(f"c{i}", 49.0, **change) for i in range(4)]
    group = {"simple_gbs": {"median": 40.0}, "blas_gflops": {"median": 49.0}}
    history.judge_group(group, members, series(96.0, 95.0), ("median", 5))
    (fell,) = group["flags"]
    assert (fell.kind, fell.figure, fell.against_value) == (F.FLEET_REGRESSION, "blas", 95.5)
    assert fell.change == pytest.approx(-48.7, abs=0.05)
    assert fell.detail == f"median of 2 runs (1 to 2), with {said}"
    assert fell.text.startswith(f"fleet regression: blas -48.7 % against its median of 2 runs "
                                f"(1 to 2), with {said} (49.0 GFLOP/s, was 95.5)")
    assert [n.kind for n in group["notes"]] == [F.CONFIGURATION_CHANGED]


def test_a_node_that_fell_with_a_change_is_flagged_but_not_drained():
    n = node("c1", 49.0, threads=1)
    history.judge_node(n, series(96.0, 95.0), ("median", 5))
    (fell,) = n.flags
    assert (fell.kind, fell.figure) == (F.CHANGED_REGRESSION, "blas")
    assert "with threads 2 -> 1" in fell.text
    assert [x.kind for x in n.notes] == [F.CONFIGURATION_CHANGED]
    assert drain.drainable(n) == []
    assert fleet.flagged([n]) == [n]


def test_a_change_without_a_fall_is_a_note_and_a_rise_names_it_too():
    same = node("c1", 95.0, threads=4)
    history.judge_node(same, series(96.0, 95.0), ("median", 5))
    assert same.flags == [] and [x.kind for x in same.notes] == [F.CONFIGURATION_CHANGED]
    faster = node("c2", 180.0, threads=4)
    history.judge_node(faster, series(96.0, 95.0), ("median", 5))
    assert faster.flags == []
    assert [x.kind for x in faster.notes] == [F.CONFIGURATION_CHANGED, F.IMPROVED]
    assert "with threads 2 -> 4" in faster.notes[1].text


def test_the_new_configurations_history_starts_anew():
    # Run 3 was the first with one thread; run 4 is set against run 3 alone.
    stored = [{"run": 3, "configuration": {**TWO, "threads": 1}, "simple_gbs": 40.0,
               "blas_gflops": 49.0}] + series(96.0, 95.0)
    n = node("c1", 48.0, threads=1)
    history.judge_node(n, stored, ("median", 5))
    assert n.flags == [] and n.notes == []
    assert n.baseline["label"] == "run 3"


def test_a_fleet_regression_drains_only_wrong_results_in_its_group():
    slow = node("z1", 40.0)
    slow.group = "Zen 5"
    slow.flags = [F.rate(F.REGRESSED, "blas", 40.0, F.BASELINE, 96.0)]
    wrong = node("z2", 96.0)
    wrong.group = "Zen 5"
    wrong.flags = [F.Finding(F.FAULTY, F.DIFF, float("nan"), None, F.DIFF_BOUND, 0.01)]
    elsewhere = node("e1", 40.0)
    elsewhere.group = "EPYC"
    elsewhere.flags = [F.rate(F.REGRESSED, "blas", 40.0, F.BASELINE, 96.0)]
    idle = {n: ("idle", "") for n in ("z1", "z2", "e1")}
    actions = {a.node: a for a in drain.plan([slow, wrong, elsewhere], idle, 5, shared={"Zen 5"})}
    assert actions["z1"].outcome == "not drained" and "as a whole" in actions["z1"].why
    assert actions["z2"].outcome == "drained" and "diff nan" in actions["z2"].why
    assert actions["e1"].outcome == "drained"


def test_every_node_on_one_thread_after_two_stored_runs_is_a_fleet_regression(tmp_path):
    """End to end, from the nodes' exports through the store to the report:
    as a site-wide OPENBLAS_NUM_THREADS=1 would do; then a version change
    with a slowdown; then a change with none, a note only."""
    cases = [({"threads": 1}, 2.0, 5, "with threads 2 -> 1"),
             ({"version": "0.3.26"}, 1.5, 5, "with library OpenBLAS 0.3.21 -> OpenBLAS 0.3.26"),
             ({"version": "0.3.27"}, 1.0, 0, None)]
    for i, (change, slower, status, said) in enumerate(cases):
        store = tmp_path / f"store{i}.db"
        for day in ("01", "02"):
            folder = fleet_folder(tmp_path / f"h{day}-{i}", f"2026-12-{day}T08:00:00Z")
            assert cli.main(["store", "import", str(store), str(folder)]) == 0
        out = fleet_folder(tmp_path / f"now{i}", "2026-12-03T08:00:00Z", change, slower)
        assert cli.main(["cluster", "--report", str(out), "--no-plot", "--store",
                         str(store)]) == status, (out / "cluster.md").read_text()
        report = (out / "cluster.md").read_text()
        assert "configuration changed since run" in report
        if said:
            assert "## Fleet regressions" in report and said in report
            assert f"fleet regression: blas -{100 - 100 / slower:.1f} %" in report
        else:
            assert "Fleet regressions" not in report and "Flagged: 0 nodes" in report


def fleet_folder(folder, started, change=None, slower=1.0):
    """Four nodes' exports of one cluster run, each library `change`d and
    its blas `slower` times slower."""
    names = ["c1", "c2", "c3", "c4"]
    for name in names:
        data = copy.deepcopy(EXPORT)
        for run in data["runs"]:
            run["blas_ms"] *= slower
            run["blas_gflops"] /= slower
            run["library"].update(change or {})
        data["node"] = name
        path = folder / "nodes" / f"{name}.json"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(json.dumps(data))
    (folder / "state.json").write_text(json.dumps(
        {"name": f"run-{started}", "started": started, "nodes": names, "slurm_cpus": {},
         "partition": None, "jobs": {}}))
    return folder
