"""The drain ledger in a real SQLite store: every decision recorded as
taken, a dry run's not; a node drained three times within the window is
flapping and no passing retest returns it; the ledger listed per node."""

import time

from matmul_results import cli, fleet, ledger, naming
from matmul_results.slurm import drain
from matmul_results.slurm.drain import Action
from matmul_results.store import Store

OLD = "mmb: simple -30% grp; slow: simple -30.1 % from its group's median"


def passing(name):
    return fleet.Node(name, "ok", cpu="EPYC", cores=2, simple_gbs=40.0, blas_gflops=96.0,
                      diff=0.00015, reference="ref.toml line 1")


def test_a_node_drained_three_times_in_the_window_is_kept_as_flapping(tmp_path, monkeypatch):
    store = Store(str(tmp_path / "store.db"))
    day = 86400
    now = time.time()
    # Three drains of n1, the first 40 days ago (out of the window); a dry
    # run's and another node's do not count.
    for ago, node, outcome in ((40, "n1", "drained"), (20, "n1", "drained"),
                               (10, "n1", "returned"), (5, "n1", "draining"),
                               (4, "n1", "would be drained"), (3, "n2", "drained")):
        monkeypatch.setattr(naming.time, "time", lambda ago=ago: now - ago * day)
        ledger.record(store, [Action(node, outcome, OLD)], lambda name: [], "k", "cluster")
    monkeypatch.undo()
    assert ledger.drains_since(store, "n1", drain.FLAP_DAYS) == 2
    assert len(ledger.rows(store)) == 5
    assert [r["decision"] for r in ledger.rows(store, "n1")] == [
        "drained", "drained", "returned", "draining"]

    def verdict():
        return drain.retest_verdicts([passing("n1")], {"n1": OLD}, "k",
                                     lambda name: ledger.drains_since(store, name,
                                                                      drain.FLAP_DAYS))
    (twice,) = verdict()
    assert twice.outcome == "returned"
    ledger.record(store, [Action("n1", "drained", OLD)], lambda name: [], "k", "cluster")
    (thrice,) = verdict()
    assert thrice.outcome == "drained again"
    assert thrice.argv[-1] == "Reason=mmb: flapping 3/30d; simple -30% grp; slow: simple " \
                              "-30.1 % from its group's median"
    assert thrice.argv[-1][len("Reason="):][:20] == "mmb: flapping 3/30d;"
    store.close()


def test_the_ledger_command_lists_decisions_and_counts(tmp_path, capsys):
    with Store(str(tmp_path / "store.db")) as store:
        ledger.record(store, [Action("n1", "drained", OLD), Action("n2", "left alone", "x"),
                              Action("n1", "returned", "its retest passed")],
                      lambda name: [], "run-1", "cluster --drain")
    assert cli.main(["store", "ledger", str(tmp_path / "store.db")]) == 0
    out = capsys.readouterr().out
    assert "n1: 1 drained, 1 returned" in out and "n2: 1 left alone" in out
    assert cli.main(["store", "ledger", str(tmp_path / "store.db"), "--node", "n2"]) == 0
    out = capsys.readouterr().out
    assert "n2" in out and "n1:" not in out
    assert cli.main(["store", "ledger", str(tmp_path / "none.db")]) == 2


def test_the_checks_drain_cap_counts_its_own_partitions(monkeypatch):
    """One drained node of four in the node's partition is the cap (5 %, at
    least one), however many nodes the rest of Slurm has."""
    ran = []
    small = [("s1", "drained", "mmb: blas -40% grp"), ("s2", "idle", ""), ("s3", "idle", ""),
             ("s4", "idle", "")]
    everyone = small + [(f"b{i}", "idle", "") for i in range(100)]
    monkeypatch.setattr(drain.slurm, "partitions_of", lambda node: ["small"])
    monkeypatch.setattr(drain.slurm, "nodes", lambda partition=None, node_list=None: (
        [n for n in small if n[0] == node_list] if node_list else
        small if partition == "small" else everyone))
    monkeypatch.setattr(drain.slurm, "command", lambda argv, timeout=60: ran.append(argv) or "")
    slow = [fleet.Finding("slow", "blas", 50.0, "GFLOP/s", "group median", 96.0, -48.0)]
    drain.own_node("s2", slow, drain=True, return_passed=False)
    assert ran == []  # the cap of its partition is reached
    monkeypatch.setattr(drain.slurm, "partitions_of", lambda node: [])
    drain.own_node("s2", slow, drain=True, return_passed=False)
    assert [argv[2] for argv in ran] == ["NodeName=s2"]  # 5 of Slurm's 104 nodes
