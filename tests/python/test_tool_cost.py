"""bench/tool_cost.py on stand-ins of known durations: the program, its
info tool, the limits probe and the core screen as scripts that sleep, so
that each part's seconds are known, the parts add up to no more than the
whole, and the runs are counted. It asserts no time of a real program."""

import json
import runpy

import pytest

from conftest import ROOT
from matmul_results import problem

COST = runpy.run_path(str(ROOT / "bench" / "tool_cost.py"))
REPORT = "".join(problem.REPORT_FORMATS).replace("\n", "\\n")
SCREEN = {"unit": "cpu", "blas_variants": [], "cpus": [
    {"cpu": n, "numa_node": 0, "core_type": "", "naive": {"reps": 100, "gflops": 5.0, "wrong": 0},
     "blas": {"reps": 100, "gflops": 50.0, "hashes": [{"hash": "A", "count": 100}]},
     "compute": {"cpu_share": 1.0}, "stream": {"gbs": 10.0, "cpu_share": 1.0}} for n in (0, 1)]}
LIMITS = {"threads": 1, "fma": True, "memory_roof_gbs": 20, "memory_buffer_bytes": 48000000,
          "core_clock_ghz": 3.0, "compute_roofs": [{"width_bits": 256, "fma": True, "gflops": 50}]}


def script(path, body):
    path.write_text("#!/bin/sh\n" + body)
    path.chmod(0o755)


def json_tool(path, seconds, document):
    script(path, f"""while [ $# -gt 0 ]; do [ "$1" = --json ] && out=$2; shift; done
sleep {seconds}
cat >"$out" <<'J'
{json.dumps(document)}
J
""")


def stand_ins(folder):
    folder.mkdir()
    script(folder / "matmul-bench", f"sleep 0.4\nprintf '{REPORT}' 1000.5 100.25 0.000151\n")
    script(folder / "matmul-bench-info", "cat <<'J'\n" + json.dumps({
        "library_name": "OpenBLAS", "library_version": "9.9", "library_kernels": "Haswell",
        "library_threads": "1", "naive_variant": "x86-64-v3"}) + "\nJ\n")
    json_tool(folder / "matmul-limits", 0.3, LIMITS)
    json_tool(folder / "matmul-cores", 0.5, SCREEN)
    return folder / "matmul-bench"


def test_each_part_is_its_companions_time_and_the_parts_add_up(tmp_path):
    program = stand_ins(tmp_path / "bin")
    wrapped, env = COST["wrapped"](str(program), str(tmp_path))
    env["MMB_COST_LOG"] = str(tmp_path / "spans.log")
    argv = [str(COST["TOOL"]), "run", "2", wrapped]
    whole, parts, runs = COST["cost"](argv, env, env["MMB_COST_LOG"])
    assert runs == 2
    # Two runs of 0.4 s, one probe of 0.3 s after both, one screen of 0.5 s:
    # each part at least its sleeps, and not much more (a shell's start).
    assert 0.8 <= parts["program"] < 1.6
    assert 0.3 <= parts["probe"] < 0.8
    assert 0.5 <= parts["screen"] < 1.0
    assert parts["accuracy"] == 0.0  # `run` starts no accuracy tool
    assert parts["rest"] >= 0
    assert abs(sum(parts.values()) - whole) < 1e-9


def test_parts_that_overlap_or_outlast_the_command_are_refused(tmp_path):
    # A command whose companions ran at once: their sum would pass for a
    # whole they never took.
    log = tmp_path / "spans.log"
    script(tmp_path / "tool", """printf 'program 20.0 22.0\\nprobe 21.0 23.0\\n' >>"$MMB_COST_LOG"\n""")
    with pytest.raises(SystemExit, match="overlap"):
        COST["cost"]([str(tmp_path / "tool")], {"MMB_COST_LOG": str(log)}, str(log))
    # Parts longer than the command that ran them: a clock or a log at fault.
    script(tmp_path / "tool", """printf 'program 20.0 22.0\\nprobe 22.5 23.0\\n' >>"$MMB_COST_LOG"\n""")
    with pytest.raises(SystemExit, match="more than the whole"):
        COST["cost"]([str(tmp_path / "tool")], {"MMB_COST_LOG": str(log)}, str(log))
