"""The core screen on OpenCL devices: judged on plain screens (pure), and
the real tool (matmul-cores-opencl beside MATMUL_BENCH_OPENCL) on PoCL,
with a test double (MATMUL_OPENCL_FAULTS: OpenCL's buffer reads interposed
with LD_PRELOAD) that flips one bit of one device's results, as a faulty
device would and a healthy one cannot be made to."""

import os
import subprocess
from pathlib import Path

import pytest

from matmul_results.fleet import cores
from matmul_results.fleet import findings as F

ROOT = Path(__file__).resolve().parents[2]
TOOL = ROOT / "scripts" / "matmul-results"
PROGRAM = os.environ.get("MATMUL_BENCH_OPENCL")
FAULTS = os.environ.get("MATMUL_OPENCL_FAULTS")


def device(n, name, hashes=None, wrong=0, naive=6.0):
    results = [{"hash": h, "count": c} for h, c in (hashes or {"A": 500}).items()]
    return {"cpu": n, "numa_node": None, "core_type": name,
            "naive": {"reps": 500, "gflops": naive, "wrong": wrong},
            "blas": {"reps": 500, "gflops": 10.0, "hashes": results},
            "compute": {"cpu_share": None}, "stream": {"gbs": None, "cpu_share": None}}


def judged(*rows, variants=()):
    verdict = cores.judge({"unit": "device", "cpus": list(rows),
                           "blas_variants": list(variants)})
    return verdict, [f.text for f in verdict.flags]


def test_a_device_with_wrong_bits_is_named_with_its_model():
    verdict, said = judged(device(0, "GPU X"), device(1, "GPU X", wrong=3))
    assert said == ["faulty: device 1 (GPU X) gave wrong bits (naive: 3 of 500 repetitions not "
                    "the known answer)"]
    assert [c.verdict for c in verdict.cpus] == ["ok", "wrong"]
    assert verdict.memory_gbs is None  # a device's memory is not the CPU's


def test_a_device_name_is_one_line_of_plain_text_wherever_it_is_said():
    name = "`id`\n\x1b[31m=evil" + "x" * 100_000
    verdict, said = judged(device(0, name), device(1, name, wrong=1), device(2, name))
    assert len(said) == 1 and said[0].startswith("faulty: device 1 (`id`\\n\\x1b[31m=evil")
    assert "\n" not in said[0] and "\x1b" not in said[0] and len(said[0]) < 300


def test_device_rates_are_shown_not_judged():
    # Screened one after another, a device's rate carries the machine's
    # passing slowdowns: half another's is no verdict.
    verdict, said = judged(device(0, "GPU X"), device(1, "GPU X"), device(2, "GPU X", naive=3.0))
    assert said == [] and [c.verdict for c in verdict.cpus] == ["ok"] * 3
    assert verdict.cpus[2].naive_gflops == 3.0
    assert cores.against_history({"unit": "device", "cpus": [device(0, "GPU X", naive=1.0)]},
                                 [{"0": {"naive": 6.0, "blas": 10.0}}]) == []


def test_library_results_are_compared_among_devices_of_one_model_only():
    # Two models, each its own kernels and its own (correct) result: healthy.
    _, said = judged(device(0, "GPU X", {"A": 500}), device(1, "CPU Y", {"B": 500}),
                     variants=[{"hash": "A", "beyond_bound": 0}, {"hash": "B", "beyond_bound": 0}])
    assert said == []
    # Two of one model that differ, within the bound: neither can be named.
    _, said = judged(device(0, "GPU X", {"A": 500}), device(2, "GPU X", {"B": 500}),
                     variants=[{"hash": "A", "beyond_bound": 0}, {"hash": "B", "beyond_bound": 0}])
    assert said == ["faulty: device 0 and device 2 (GPU X) disagree (their library results "
                    "differ, each within the rounding bound, so no one device can be named)"]
    # A CPU screen keeps its words.
    verdict = cores.judge({"cpus": [device(0, ""), device(1, "", wrong=1)], "blas_variants": []})
    assert verdict.flags[0].text.startswith("faulty: cpu 1 gave wrong bits")


def screen(*env):
    return subprocess.run(
        ["env", *env, str(TOOL), "cores", "--seconds", "1", PROGRAM],
        capture_output=True, text=True, timeout=120)


@pytest.mark.skipif(not PROGRAM, reason="MATMUL_BENCH_OPENCL names the OpenCL program")
def test_pocl_passes_the_screen_and_each_device_is_listed():
    done = screen("POCL_DEVICES=pthread pthread")
    assert done.returncode == 0, done.stdout + done.stderr
    rows = [line.split() for line in done.stdout.splitlines()]
    assert rows[0][0] == "device"
    listed = [r for r in rows if r and r[0] in ("0", "1")]
    assert len(listed) == 2 and all(r[-1] == "ok" for r in listed)
    assert done.stdout.splitlines()[-1] == "ok"


@pytest.mark.skipif(not PROGRAM or not FAULTS, reason="the OpenCL program and its test double")
def test_a_device_that_flips_one_bit_is_named_and_the_others_pass():
    # Three devices of one model: the naive product's known answer names the
    # faulty one, and so does the majority of the library's results.
    done = screen("POCL_DEVICES=pthread pthread pthread", f"LD_PRELOAD={FAULTS}",
                  "MMB_OPENCL_FAULT=flip-bit", "MMB_OPENCL_FAULT_DEVICE=1")
    assert done.returncode == 1, done.stdout + done.stderr
    said = [line for line in done.stdout.splitlines() if line.startswith("faulty:")]
    assert len(said) == 2, done.stdout
    assert all(line.startswith("faulty: device 1 (") for line in said)
    assert "not the known answer" in said[0]
    assert "results unlike those of 2 other devices" in said[1]
    verdicts = {r.split()[0]: r.split()[-1] for r in done.stdout.splitlines()
                if r.split() and r.split()[0] in ("0", "1", "2")}
    assert verdicts == {"0": "ok", "1": "wrong", "2": "ok"}
