"""bench/width_pairs.py: its verdict on plain pairs, and the script on
stand-ins for the program and matmul-naive-widths (no real timing)."""

import subprocess
import sys

import pytest

from conftest import ROOT
from matmul_results import problem

SCRIPT = ROOT / "bench" / "width_pairs.py"
sys.path.insert(0, str(ROOT / "bench"))
import width_pairs as W  # noqa: E402

REPORT = "".join(problem.REPORT_FORMATS).replace("\n", "\\n")
CPU = "CPU: GenuineIntel family 0x6 model 0xa7; the rule picks x86-64-v4"


def pair(program, narrow, wide):
    return W.Pair(program, {"x86-64-v4": narrow, "x86-64-v4-512": wide})


def test_the_program_is_set_against_the_faster_build_of_each_pair():
    # The faster build differs between pairs; the median ratio decides.
    pairs = [pair(1060, 1000, 1010), pair(1000, 1000, 950), pair(1020, 1000, 990)]
    v = W.judge(pairs)
    assert v.median == pytest.approx(1000 / 950) and v.low == pytest.approx(1020 / 990)
    assert v.high == pytest.approx(1.06) and v.faster == "x86-64-v4-512" and not v.within
    # 5 % slower is within; a hair more is not.
    assert W.judge([pair(1050, 1000, 1200)]).within
    assert not W.judge([pair(1050.1, 1000, 1200)]).within
    assert W.judge([pair(990, 1000, 1200)]).within  # faster than both: noise, within


def script(path, body):
    path.write_text("#!/bin/sh\n" + body)
    path.chmod(0o755)
    return path


def run(tmp_path, widths_body, pairs=3):
    program = script(tmp_path / "matmul-bench",
                     f"printf '{REPORT}' 1030.0 100.0 0.000151\n")
    widths = script(tmp_path / "widths", widths_body)
    return subprocess.run([sys.executable, str(SCRIPT), str(program), "--pairs", str(pairs),
                           "--widths", str(widths)], capture_output=True, text=True, timeout=60)


def test_pairs_on_stand_ins_and_the_ways_it_stops(tmp_path):
    both = (f"echo '{CPU}'\necho 'x86-64-v4: median 1000.0 ms; x86-64-v4-512: median 980.0 ms; "
            "x86-64-v4-512 is 1.020x as fast at the median of 2 paired rounds'\n")
    done = run(tmp_path, both)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == CPU and len([x for x in lines if x.startswith("pair ")]) == 3
    assert lines[-1].startswith("program / faster build: median 1.051 over 3 pairs")
    assert lines[-1].endswith("faster build: x86-64-v4-512; NOT within 5% of it")
    # One build of the level: nothing to compare, and no verdict.
    done = run(tmp_path, f"echo '{CPU}'\necho 'only one build of this level runs here'\n")
    assert done.returncode == 0 and "nothing to compare" in done.stdout
    assert "median" not in done.stdout
    # Builds that differ in a bit (its status 1): one line, status 1.
    done = run(tmp_path, "echo 'matmul-naive-widths: differ' >&2\nexit 1\n")
    assert done.returncode == 1 and "Traceback" not in done.stderr
    assert done.stderr.splitlines()[-1].startswith("width_pairs: ")
    assert "failed with status 1" in done.stderr
