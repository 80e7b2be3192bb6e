"""The result model: today's and older exports load whole, runs group by
what tells them apart, and bad files are refused with one clear line."""

import copy
import dataclasses
import json

import pytest
from conftest import FIXTURES, make_export
from matmul_results import model
from matmul_results.errors import Failure

OLD_EXPORTS = ["export-2026-12-matmul-results.json", "export-2026-12-repeat-run.json"]


def all_keys(value, path=""):
    if isinstance(value, dict):
        return {f"{path}/{k}" for k in value} | {
            key for k, v in value.items() for key in all_keys(v, f"{path}/{k}")}
    if isinstance(value, list):
        return {key for v in value for key in all_keys(v, path + "[]")}
    return set()


@pytest.mark.parametrize("name", OLD_EXPORTS)
def test_schema_1_export_loads_with_no_field_lost(name):
    original = json.loads((FIXTURES / name).read_text())
    result = model.load(FIXTURES / name)
    assert result.schema_version == 1
    again = result.to_dict()
    assert all_keys(original) <= all_keys(again)
    # Figures added since are there too, unmeasured.
    # (Its rates are its times' again: a last digit may differ from the stored.)
    for key, was in original["summary"].items():
        assert again["summary"][key] == (was if was is None else pytest.approx(was, rel=1e-12))
    assert again["summary"]["memory_roof_gbs"] is None
    assert [r["simple_ms"] for r in again["runs"]] == [r["simple_ms"] for r in original["runs"]]
    # The facts it kept once now stand on every run.
    run = result.runs[0]
    assert run.library.core == original["openblas"]["core"]
    assert run.machine.cpu_model == original["environment"]["cpu_model"]
    assert run.naive_build.variant == original["environment"]["naive_variant"]


def test_schema_2_round_trip_keeps_every_fact():
    result = model.load(FIXTURES / OLD_EXPORTS[0])
    result.extra["from_a_newer_writer"] = {"kept": True}
    again = model.from_dict(json.loads(json.dumps(result.to_dict())))
    assert again.schema_version == model.SCHEMA_VERSION
    assert again.runs == result.runs
    assert again.extra == {"from_a_newer_writer": {"kept": True}}


def test_runs_group_by_machine_library_and_naive_build():
    data = make_export(3, 1000, 100)
    result = model.from_dict(data)
    blis = model.Library("BLIS", "0.9.0", None, "zen3", 1)
    node = model.Machine("n7", "Test CPU", 2, {})
    result.runs += [dataclasses.replace(r, library=blis, figures={**r.figures, "blas_ms": 50.0})
                    for r in result.runs[:2]]
    result.runs += [dataclasses.replace(result.runs[0], machine=node)]
    groups = result.groups()
    assert [(key.host, key.library, len(runs)) for key, runs in groups] == [
        (None, "OpenBLAS", 3), (None, "BLIS", 2), ("n7", "OpenBLAS", 1)]
    exported = result.to_dict()["groups"]
    assert [g["summary"]["blas_ms"]["median"] for g in exported] == [101.0, 50.0, 100.0]
    assert exported[1]["key"]["library_core"] == "zen3"


@pytest.mark.parametrize("content, says", [
    (None, "no such file"),
    (b'{"runs": [{"simple_ms": 1', "not valid JSON"),
    (b"\xff\xfegarbage", "cannot read it"),
    (b'{"benchmarks": []}', "not a matmul-results export"),
    (b"[1, 2]", "not a matmul-results export"),
    (b'{"runs": [{"simple_ms": 1}]}', "not a matmul-results export"),
    (b'{"schema_version": "2", "runs": [{"simple_ms": 1, "blas_ms": 2}]}', "schema_version"),
    (b'{"schema_version": 99, "runs": [{"simple_ms": 1, "blas_ms": 2}]}', "newer"),
])
def test_bad_files_refused_with_status_2(tmp_path, content, says):
    path = tmp_path / "r.json"
    if content is not None:
        path.write_bytes(content)
    with pytest.raises(Failure) as caught:
        model.load(path)
    assert caught.value.status == 2
    assert str(caught.value).startswith(f"{path}: ") and says in str(caught.value)


# --- every command that takes an export, over every older kind of export

SHELL_ERA = FIXTURES / "export-2026-12-shell-era.json"  # its runs: the three lines, the process


def _summaryless(tmp_path):
    data = json.loads((FIXTURES / "export-2026-12-10-zen5-schema3.json").read_text())
    del data["summary"], data["groups"]
    path = tmp_path / "no-summary.json"
    path.write_text(json.dumps(data))
    return path


def test_a_first_versions_export_has_its_rates_derived_from_its_times():
    result = model.load(SHELL_ERA)
    run = result.runs[0].figures
    assert "blas_gflops" not in json.loads(SHELL_ERA.read_text())["runs"][0]
    assert run["blas_gflops"] == pytest.approx(12000 / run["blas_ms"])
    assert run["speedup"] == pytest.approx(run["simple_ms"] / run["blas_ms"])
    assert result.summary()["simple_gflops"]["median"] > 0


@pytest.mark.parametrize("kind", ["shell era", "no summary", "schema 1", "schema 2", "schema 3"])
def test_every_command_takes_every_older_export(kind, tmp_path):
    import shutil
    import subprocess
    from conftest import ROOT
    path = {"shell era": SHELL_ERA, "no summary": _summaryless(tmp_path),
            "schema 1": FIXTURES / OLD_EXPORTS[0],
            "schema 2": FIXTURES / "export-2026-12-matmul-results.v2.json",
            "schema 3": FIXTURES / "export-2026-12-matmul-results.v3.json"}[kind]
    tool = str(ROOT / "scripts" / "matmul-results")
    folder = tmp_path / "c" / "nodes"
    folder.mkdir(parents=True)
    for node in ("n1", "n2"):
        shutil.copy(path, folder / f"{node}.json")
    commands = [["store", "import", tmp_path / "s.db", path],
                ["store", "import", tmp_path / "s.db", tmp_path / "c"],
                ["cluster", "--report", tmp_path / "c", "--no-plot", "--store", tmp_path / "s.db"],
                ["history", tmp_path / "s.db"]]
    for command in commands:
        done = subprocess.run([tool, *map(str, command)], capture_output=True, text=True,
                              timeout=120)
        assert done.returncode == 0 and "Traceback" not in done.stderr, (command, done.stderr)


SCHEMA_3 = json.loads((FIXTURES / "export-2026-12-10-zen5-schema3.json").read_text())


def _runs(key, value):
    return lambda d: [r.__setitem__(key, value) for r in d["runs"]]


@pytest.mark.parametrize("change, refused", [
    (_runs("simple_ms", 0), True), (_runs("simple_ms", True), True),
    (_runs("blas_ms", float("inf")), True), (_runs("blas_ms", -1.0), True),
    (lambda d: d.__setitem__("accuracy", "x"), False),
    (lambda d: d.__setitem__("accuracy", {"blas": [1]}), False),
    (lambda d: d.__setitem__("accuracy", {"blas": {"max_of_bound": "big"}}), False),
    (_runs("blas_gflops", "fast"), False), (_runs("memory_roof_gbs", "x"), False),
    (_runs("machine", [1]), False), (_runs("library", None), False),
])
def test_an_export_is_refused_in_a_line_or_judged(change, refused):
    from matmul_results import fleet
    data = copy.deepcopy(SCHEMA_3)
    change(data)
    if refused:
        with pytest.raises(Failure) as failure:
            model.from_dict(data, "x.json")
        assert failure.value.status == 2 and "\n" not in str(failure.value)
        return
    node = fleet.from_result("n", model.from_dict(data, "x.json"))
    fleet.judge([node, fleet.from_result("m", model.from_dict(data, "x.json"))])
    assert node.blas_gflops > 0 and node.state == "ok"
