"""A run beside a real busy process, read from this machine's real /proc: it
is disturbed, says by whom, and the check is inconclusive, not a failure.
The same run alone passes. All pinned to one CPU, so that the busy loop
shares it with the run; run alone (CTest: RUN_SERIAL), since every other
process on that CPU counts too."""

import json
import os
import shutil
import subprocess

import pytest
from conftest import ROOT, real_context

TOOL = str(ROOT / "scripts" / "matmul-results")
# A program that computes for 0.8 s of its own CPU, then reports the figures
# it was given: long enough for /proc/stat's 10 ms ticks.
PROGRAM = """#!/usr/bin/python3
import time
end = time.process_time() + 0.8
while time.process_time() < end:
    pass
print("simple: 1400.000000 msec\\nblas: 100.000000 msec\\ndiff: 0.000150")
"""
TASKSET = shutil.which("taskset")
YES = shutil.which("yes")
pytestmark = pytest.mark.skipif(not TASKSET or not YES, reason="needs taskset and yes")


@pytest.fixture
def program(tmp_path):
    path = tmp_path / "matmul-bench"
    path.write_text(PROGRAM)
    path.chmod(0o755)
    return path


@pytest.fixture
def busy():
    """A real busy process, `yes`, pinned to CPU 0 (where the runs go)."""
    procs = []

    def start():
        proc = subprocess.Popen([TASKSET, "-c", "0", YES], stdout=subprocess.DEVNULL)
        procs.append(proc)
        return proc
    yield start
    for proc in procs:
        proc.kill()
        proc.wait(timeout=30)


def tool(*args):
    return subprocess.run([TASKSET, "-c", "0", TOOL, *args], capture_output=True, text=True,
                          timeout=120, env=real_context())


def test_a_run_beside_a_busy_loop_is_disturbed_and_names_it(program, busy, tmp_path):
    busy()
    out = tmp_path / "run.json"
    done = tool("run", "1", str(program), "--export-json", str(out))
    assert done.returncode == 0, done.stderr
    assert "disturbed: " in done.stderr and "taken by others (yes" in done.stderr, done.stderr
    assert "warning: 1 of 1 runs disturbed" in done.stdout, done.stdout
    for run in json.loads(out.read_text())["runs"]:
        assert run["disturbance"]["cause"] == "foreign"
        # Two busy processes on one CPU each get about half of it.
        assert run["context"]["foreign_cpu_share"] > 0.3
        assert run["context"]["cpus"] == 1
        assert run["context"]["foreign"][0]["name"] == "yes"
        assert run["context"]["cost_ms"] < 0.01 * run["wall_ms"]


def test_the_check_beside_a_busy_loop_is_inconclusive_and_alone_passes(program, tmp_path):
    alone = tool("check", str(program), "--node", "n1")
    assert (alone.returncode, alone.stdout) == (0, "ok\n"), alone.stderr
    # Beside a real busy process whose name (the kernel's comm) is a quote,
    # a bar, a newline and a command substitution.
    hostile = tmp_path / 'y"|\n$(touch x)'
    shutil.copy(YES, hostile)
    proc = subprocess.Popen([TASKSET, "-c", "0", str(hostile)], stdout=subprocess.DEVNULL)
    try:
        beside = tool("check", str(program), "--node", "n1")
    finally:
        proc.kill()
        proc.wait(timeout=30)
    assert beside.returncode == 75, beside.stdout + beside.stderr
    (line,) = beside.stdout.splitlines()
    assert line.startswith("inconclusive: "), line
    assert "% of its CPUs taken by others (y_____touch_x_)" in line, line
    assert not set('"|$`') & set(line)
    assert not (tmp_path / "x").exists() and not os.path.exists("x")


def test_an_undisturbed_run_records_its_context(program, tmp_path):
    out = tmp_path / "run.json"
    done = tool("run", "1", str(program), "--export-json", str(out))
    assert done.returncode == 0, done.stderr
    (run,) = json.loads(out.read_text())["runs"]
    assert run["disturbance"] is None, run["context"]
    context = run["context"]
    assert context["cpus"] == 1 and context["seconds"] >= 0.8
    assert 0 <= context["foreign_cpu_share"] <= 0.1
    if os.path.exists("/proc/pressure/cpu"):
        assert context["cpu_pressure_share"] is not None


def cpu_cgroup(name):
    """A real cgroup limited to half a CPU (cgroup v1's cpu controller, or
    v2's cpu.max): its cgroup.procs, or None where none can be made."""
    v1 = "/sys/fs/cgroup/cpu"
    v2 = "/sys/fs/cgroup"
    try:
        if os.path.exists(os.path.join(v1, "cpu.cfs_quota_us")):
            folder = os.path.join(v1, name)
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "cpu.cfs_quota_us"), "w") as f:
                f.write("50000")
        elif "cpu" in open(os.path.join(v2, "cgroup.subtree_control")).read().split():
            folder = os.path.join(v2, name)
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "cpu.max"), "w") as f:
                f.write("50000 100000")
        else:
            return None
    except OSError:
        return None
    return folder


def test_a_run_throttled_by_its_cgroup_is_disturbed(program, tmp_path):
    folder = cpu_cgroup(f"matmul-test-{os.getpid()}")
    if folder is None:
        pytest.skip("needs a cgroup with a CPU limit (root, a cpu controller)")

    def enter():
        with open(os.path.join(folder, "cgroup.procs"), "w") as f:
            f.write(str(os.getpid()))
    out = tmp_path / "run.json"
    try:
        done = subprocess.run([TOOL, "run", "1", str(program), "--export-json", str(out)],
                              capture_output=True, text=True, timeout=120, env=real_context(),
                              preexec_fn=enter)
    finally:
        os.rmdir(folder)
    assert done.returncode == 0, done.stderr
    (run,) = json.loads(out.read_text())["runs"]
    assert run["context"]["throttled_times"] > 0
    assert run["disturbance"]["cause"] == "throttled", run["context"]
    assert "throttled by its cgroup for" in done.stdout
