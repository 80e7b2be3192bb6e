"""The fleet report's every file, byte for byte, from fixed node exports made
from a real one: slow, regressed, below-reference, faulty (a failed run, a
diff beyond the bound, a diff that is not a number, the library's error
beyond its bound), unlike, not run, a core count unlike Slurm's, and a group
that regressed as a whole. What the report writes is what monitoring, CI and
Slurm read, so a change to any of it shows here first.

MATMUL_GOLDEN_UPDATE=1 writes the files again, for a change made on purpose."""

import dataclasses
import io
import json
import os
import contextlib

import pytest
import node_exports
from conftest import FIXTURES
from matmul_results import cli, untrusted
from matmul_results import report as fleet_report
from matmul_results.commands import cluster as cluster_command
from matmul_results.slurm import drain
from matmul_results.slurm import folder as run_folder

GOLDEN = FIXTURES / "golden-fleet"
# Fixed times: the history's runs, then this run, and when each export was written.
HISTORY_TIMES = ("2026-12-01T08:00:00Z", "2026-12-02T08:00:00Z")
NOW = "2026-12-03T08:00:00Z"
WRITTEN = 1764748800  # every export's mtime (Unix time), for the staleness gauge

# {node: (time factor, changes)}; a factor above 1 is slower.
FLEET = {
    "g1": (1.00, {}), "g2": (1.01, {}), "g3": (0.99, {}), "g4": (1.02, {}),
    "slow1": (1.60, {}),
    "hist1": (1.00, {}),  # ran 40 % faster in its history
    "ref1": (1.00, {}),  # below its own reference entry
    "diff1": (1.00, {"diff": 0.5}),
    "nan1": (1.00, {"diff": "nan"}),
    "acc1": (1.00, {"accuracy": 3.2}),
    "unlike1": (1.00, {"core": "Haswell"}),
    "cores1": (1.00, {}),  # Slurm configures 4 CPUs for it
    # A group of three that fell together since its history.
    "z1": (1.25, {"cpu": "Zen 5"}), "z2": (1.26, {"cpu": "Zen 5"}),
    "z3": (1.24, {"cpu": "Zen 5"}),
}
HISTORY_FACTORS = {"hist1": 0.6, "z1": 1.0, "z2": 1.0, "z3": 1.0}
REFERENCE = '[[reference]]\nnodes = "ref1"\nmin_blas_gflops = 250.0\n'
# What sinfo says of each node when --drain-dry-run reads it.
SLURM_STATES = {"slow1": ("idle", ""), "hist1": ("allocated", ""),
                "diff1": ("drained", "admin: psu"), "nan1": ("idle", ""),
                "acc1": ("idle", ""), "ref1": ("mixed", ""), "z1": ("idle", ""),
                "z2": ("idle", ""), "z3": ("idle", ""), "fail1": ("idle", "")}
FILES = ("cluster.md", "cluster.csv", "cluster.json", "matmul.prom", "junit.xml", "drain.txt")


def node_export(folder, name, factor, changes):
    # Four runs each, as a cluster measures a node (the real export's two, twice).
    node_exports.node_export(folder, name, factor, WRITTEN, runs=4, **changes)


def cluster_folder(folder, fleet, started, slurm_cpus=None, extra_nodes=()):
    for name, (factor, changes) in fleet.items():
        node_export(folder, name, factor, changes)
    state = {"name": f"matmul-results-{started[:10]}", "started": started,
             "nodes": list(fleet) + list(extra_nodes), "slurm_cpus": slurm_cpus or {},
             "partition": None, "jobs": {}}
    (folder / "state.json").write_text(json.dumps(state))
    return folder


def report(tmp_path, monkeypatch):
    """Every file of one report, with the run's folder written as DIR."""
    store = tmp_path / "store.db"
    for when in HISTORY_TIMES:
        past = {n: (HISTORY_FACTORS.get(n, f), c) for n, (f, c) in FLEET.items()}
        folder = cluster_folder(tmp_path / f"h{when[:10]}", past, when)
        assert cli.main(["store", "import", str(store), str(folder)]) == 0
    out = cluster_folder(tmp_path / "out", FLEET, NOW, {"cores1": 4}, ["gone1"])
    (out / "nodes" / "fail1.failed.json").write_text(json.dumps(
        {"node": "fail1", "status": 2, "message": "matmul-bench: out of memory"}))
    state = json.loads((out / "state.json").read_text())
    state["nodes"].append("fail1")
    (out / "state.json").write_text(json.dumps(state))
    (tmp_path / "ref.toml").write_text(REFERENCE)
    argv = ["cluster", "--report", str(out), "--no-plot", "--store", str(store),
            "--reference", str(tmp_path / "ref.toml"),
            "--export-prometheus", str(out / "matmul.prom"),
            "--export-junit", str(out / "junit.xml")]
    monkeypatch.setattr(drain, "states", lambda **_: SLURM_STATES)
    monkeypatch.setattr(run_folder, "measured_times", lambda *_: {n: WRITTEN for n in FLEET})
    args = cli.parse(argv)
    # What --report refuses, with Slurm's states given above.
    options = dataclasses.replace(cluster_command.report_options(args),
                                  drain_dry_run=True, drain_max=len(FLEET))
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        status = fleet_report.report(str(out), None, {}, {}, options)
    (out / "drain.txt").write_text(
        "".join(line + "\n" for line in printed.getvalue().splitlines()
                if line.startswith("would run: ")))
    texts = {}
    for name in FILES:
        text = (out / name).read_text()
        # Markdown shows the path as any text from elsewhere: its _ escaped.
        for shown in (str(tmp_path), untrusted.markdown(str(tmp_path))):
            text = text.replace(shown, "TMP")
        texts[name] = text
    return status, texts


def test_the_fleet_reports_files_are_as_recorded(tmp_path, monkeypatch):
    status, texts = report(tmp_path, monkeypatch)
    assert status == 5  # a group regressed as a whole
    if os.environ.get("MATMUL_GOLDEN_UPDATE") == "1":
        GOLDEN.mkdir(exist_ok=True)
        for name, text in texts.items():
            (GOLDEN / name).write_text(text)
    for name, text in texts.items():
        assert text == (GOLDEN / name).read_text(), name


@pytest.mark.parametrize("name", FILES)
def test_every_kind_of_finding_is_in_the_recorded_files(name):
    # The recording itself holds what it is meant to hold.
    text = (GOLDEN / name).read_text()
    if name == "drain.txt":
        for node in ("slow1", "hist1", "nan1", "acc1", "ref1", "fail1"):
            assert f"NodeName={node}" in text
        assert "NodeName=diff1" not in text  # drained by someone else
    elif name == "cluster.md":
        for said in ("slow: blas", "regressed: simple", "below reference: blas",
                     "faulty: diff 0.5", "faulty: diff nan", "faulty: the library's error",
                     "faulty: the run failed with status 2", "configuration: library kernels",
                     "cores: 2 seen", "fleet regression:", "not run"):
            assert said in text, said
