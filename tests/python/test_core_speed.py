"""The core screen's speed verdicts on this machine's CPUs, alone (CTest
runs it serially: any other test on a CPU makes that CPU inconclusive):
a clean screen at the default budget finds nothing, a CPU that a test
double (MATMUL_FAULTY_CBLAS) slows is named slow, each CPU is set against
its own stored screens, and a CPU beside a busy loop is inconclusive, not
slow."""

import json
import os
import subprocess

import pytest
from conftest import alone_with

from matmul_results import fleet
from matmul_results.store import Store
from test_core_screen import ALLOWED, PROGRAM, TOOL, faulty, needs_double, needs_tool, results


@needs_tool
def test_a_screen_at_the_default_budget_finds_nothing_on_this_machine():
    status, out = results("5")
    assert status == 0 and out.endswith("ok\n"), out


@needs_double
def test_a_cpu_that_spins_after_each_call_is_named_slow():
    status, out = results(env=faulty(cpu=ALLOWED[0], delay_us=40))
    if len(ALLOWED) < 2:
        pytest.skip("one CPU: no sibling to be slower than")
    assert status == 1 and f"mmb: cpu{ALLOWED[0]} blas -" in out and "core slow" in out, out


@needs_tool
@pytest.mark.skipif(len(ALLOWED) < 2, reason="needs a CPU for the busy loop and one beside it")
def test_a_run_beside_a_busy_loop_on_one_cpu_is_inconclusive_there_not_slow(tmp_path):
    # The program with its info tool and the screen beside it, not the
    # limits probe: ten seconds of roofs that this verdict does not read.
    program = alone_with(tmp_path, PROGRAM, os.path.basename(PROGRAM) + "-info", "matmul-cores")
    busy = subprocess.Popen(["taskset", "-c", str(ALLOWED[-1]), "yes"],
                            stdout=subprocess.DEVNULL)
    try:
        done = subprocess.run([TOOL, "run", "1", "--cores-seconds", "1", "--export-json",
                               tmp_path / "r.json", program],
                              capture_output=True, text=True, timeout=300)
    finally:
        busy.kill()
        busy.wait(timeout=30)
    assert done.returncode == 0, done.stdout + done.stderr
    assert f"inconclusive: cpu {ALLOWED[-1]}: " in done.stdout and "core slow" not in done.stdout
    assert json.loads((tmp_path / "r.json").read_text())["cores"]["cpus"]


@needs_tool
def test_each_cpu_is_set_against_its_own_screens_in_the_store(tmp_path):
    # A store whose earlier screens of n1 were far faster than any CPU here.
    with Store(tmp_path / "s.db") as store:
        store.add("earlier", "2026-12-01T00:00:00Z", "run", "test", [fleet.Node(
            "n1", "ok", cpus=[{"cpu": c, "naive_gflops": 1000.0, "blas_gflops": 5000.0,
                               "verdict": "ok"} for c in ALLOWED])])
    done = subprocess.run([TOOL, "cores", "--seconds", "0.5", "--store", tmp_path / "s.db",
                           "--node", "n1", PROGRAM], capture_output=True, text=True, timeout=120)
    assert done.returncode == 1, done.stdout + done.stderr
    for c in ALLOWED:
        assert f"core slow: cpu {c} naive " in done.stdout
    assert "from baseline 1000.0 (rule: 8 %; median of its last 1 screen)" in done.stdout
