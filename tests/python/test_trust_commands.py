"""Nothing a node says runs anything: exports whose CPU model and node
names carry a plotting program's command syntax (backticks, a newline and
`system`) through every command that draws a chart, with a tripwire named
gnuplot first on PATH, in a working folder where any file made shows."""

import os
import subprocess
import sys

import node_exports
import pytest
import svg_reading
from conftest import ROOT

TOOL = str(ROOT / "scripts" / "matmul-results")
COMMANDS = ["Xeon `touch made-by-backticks`", "Xeon\nsystem 'touch made-by-system'\n",
            "Xeon\"; system \"touch made-by-quote", "Xeon @x $(touch made-by-shell)"]


@pytest.fixture
def tripwire(tmp_path):
    """(an environment whose PATH starts with a gnuplot that only records
    that it ran, the working folder to look in)."""
    bin_dir, work = tmp_path / "bin", tmp_path / "work"
    bin_dir.mkdir()
    work.mkdir()
    trip = bin_dir / "gnuplot"
    trip.write_text(f"#!/bin/sh\ntouch '{tmp_path}/gnuplot-ran'\ncat >/dev/null\n")
    trip.chmod(0o755)
    env = dict(os.environ, PATH=f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    return env, work


def call(env, work, *args):
    return subprocess.run([sys.executable, TOOL, *map(str, args)], capture_output=True,
                          text=True, env=env, cwd=work, timeout=120)


def nothing_ran(work):
    assert sorted(os.listdir(work)) == [] and not (work.parent / "gnuplot-ran").exists()


def test_a_hostile_cpu_model_is_drawn_as_text_and_runs_nothing(tripwire, tmp_path):
    env, work = tripwire
    folder = tmp_path / "c"
    node_exports.cluster_folder(folder, {"c1": 1.0, "c2": 1.01, "c3": 0.99})
    for i, cpu in enumerate(COMMANDS, 4):
        # Two of each, so that their group has a box with its text beside it.
        for name in (f"c{i}", f"d{i}"):
            node_exports.node_export(folder, name, cpu=cpu)
    node_exports.node_export(folder, "n`touch made-by-name`", 3.0)  # flagged, so named
    done = call(env, work, "cluster", "--report", folder)
    assert done.returncode == 3, done.stderr
    nothing_ran(work)
    chart = (folder / "cluster.svg").read_text()
    said = [t[-1] for t in svg_reading.texts(chart)]
    assert any("`touch made-by-backticks`" in t for t in said)
    assert any("\\nsystem 'touch made-by-system'\\n" in t for t in said)


def test_a_hostile_node_name_in_a_store_draws_its_history_and_runs_nothing(tripwire,
                                                                           tmp_path):
    env, work = tripwire
    store = tmp_path / "s.db"
    name = "n`touch made-by-history`"
    for day in (1, 2):
        folder = tmp_path / f"h{day}"
        node_exports.cluster_folder(folder, {name: 1.0, "c2": 1.0, "c3": 1.0},
                                    date=f"2026-12-0{day}T10:00:00Z")
        done = call(env, work, "store", "import", store, folder)
        assert done.returncode == 0, done.stderr
    done = call(env, work, "history", store, "--node", name, "--plot", tmp_path / "h.svg")
    assert done.returncode == 0, done.stderr
    nothing_ran(work)
    assert f"matmul-bench history of node {name}" in [
        t[-1] for t in svg_reading.texts((tmp_path / "h.svg").read_text())]
