"""What a node's file says is read within bounds and set against the
facts: one deeply nested or oversized export is one refusal, never the
end of the report or of compare and store import; an export that names
another node is refused as such; rates are the times', a time no machine
can take is refused with its value, and a diff beyond a million is shown
in exponent form."""

import json
import sqlite3
import subprocess
import sys

import node_exports
import pytest
from conftest import ROOT
from matmul_results import bounded, model

TOOL = str(ROOT / "scripts" / "matmul-results")
DEEP = '{"runs": ' + "[" * 100_000 + "]" * 100_000 + "}"


def call(*args):
    return subprocess.run([sys.executable, TOOL, *map(str, args)], capture_output=True,
                          text=True, timeout=120)


def one_line(done):
    assert "Traceback" not in done.stderr and done.stderr.count("\n") == 1, done.stderr


def rows(folder):
    report = json.loads((folder / "cluster.json").read_text())
    return {n["name"]: n for n in report["nodes"]}


@pytest.fixture
def folder(tmp_path):
    return node_exports.cluster_folder(tmp_path / "c", {"c1": 1.0, "c2": 1.01, "c3": 0.99})


def test_a_deep_or_oversized_export_is_one_refusal_and_the_others_report(folder, tmp_path):
    node_exports.write(folder, "deep", DEEP)
    node_exports.write(folder, "empty", {"node": "empty", "runs": []})
    node_exports.write(folder, "big", json.dumps(
        node_exports.make("big")).replace('"runs"', '"pad": "' + "x" * bounded.MAX_BYTES
                                          + '", "runs"'))
    done = call("cluster", "--report", folder)
    assert done.returncode == 3 and "Traceback" not in done.stderr, done.stderr
    found = rows(folder)
    assert all(found[n]["state"] == "ok" for n in ("c1", "c2", "c3"))
    assert "nested deeper than 32 levels" in found["deep"]["reason"]
    assert "larger than 16 MiB" in found["big"]["reason"]
    # What cannot be read cannot be any run's result; what reads but holds
    # no result is said as that, not as a status it never had.
    assert found["deep"]["flags"] == found["big"]["flags"] == ["refused: not this run's result"]
    assert found["empty"]["flags"] == ["faulty: the run left no result that can be read"]
    # compare and store import: one line each, and the store keeps the rest.
    for path in (folder / "nodes" / "deep.json", folder / "nodes" / "big.json"):
        done = call("compare", folder / "nodes" / "c1.json", path)
        assert done.returncode == 2
        one_line(done)
    done = call("store", "import", tmp_path / "s.db", folder / "nodes" / "deep.json",
                folder / "nodes" / "c1.json")
    assert done.returncode == 2 and "c1.json: added as run 1" in done.stdout
    one_line(done)


def test_an_export_naming_another_node_is_refused_in_the_report_and_the_store(folder,
                                                                              tmp_path):
    node_exports.write(folder, "c4", node_exports.make("c2", 1.3))
    done = call("cluster", "--report", folder)
    assert done.returncode == 3, done.stderr
    c4 = rows(folder)["c4"]
    assert c4["state"] == "refused" and c4["flags"] == ["refused: not this run's result"]
    assert "c4.json: it names node 'c2'" in c4["reason"]
    assert rows(folder)["c2"]["state"] == "ok" and rows(folder)["c2"]["flags"] == []
    store = tmp_path / "s.db"
    done = call("store", "import", store, folder / "nodes" / "c4.json")
    assert done.returncode == 2 and "refused: not this run's result (it names node 'c2')" in (
        done.stderr)
    one_line(done)
    assert call("store", "import", store, folder).returncode == 0
    stored = sqlite3.connect(store).execute(
        "SELECT node, state FROM results ORDER BY node").fetchall()
    assert stored == [("c1", "ok"), ("c2", "ok"), ("c3", "ok"), ("c4", "refused")]


def test_rates_are_the_times_and_an_impossible_time_is_refused_with_its_value(folder):
    lying = node_exports.make("c4")
    for run in lying["runs"]:
        run["blas_gflops"], run["simple_gflops"], run["speedup"] = 1.0, 1.0, 1.0
    node_exports.write(folder, "c4", lying)
    done = call("cluster", "--report", folder)
    assert done.returncode == 0, done.stdout + done.stderr
    c4 = rows(folder)["c4"]
    assert c4["flags"] == [] and c4["blas_gflops"] == pytest.approx(rows(folder)["c1"][
        "blas_gflops"])
    for value, shown in ((1e-308, "1e-308"), (0, "0"), (-5.0, "-5.0"), (1e12, "1000000000000.0"),
                         ("nan", "'nan'"), ("12", "'12'"), (None, "None"), (True, "True")):
        data = node_exports.make("c1")
        data["runs"][1]["simple_ms"] = value
        with pytest.raises(model.Failure, match=f"run 2's simple_ms {shown} is not a time"):
            model.from_dict(data)


def test_a_diff_beyond_a_million_is_shown_in_exponent_form(folder):
    node_exports.node_export(folder, "c4", diff=1e308)
    done = call("cluster", "--report", folder)
    assert done.returncode == 3
    assert "c4: faulty: diff 1e+308 beyond the bound 0.0673" in done.stdout
    assert "| faulty: diff 1e+308 beyond the bound 0.0673 |" in (
        folder / "cluster.md").read_text()
    assert max(map(len, done.stdout.splitlines())) < 400
