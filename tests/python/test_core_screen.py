"""The core screen: its judgement on plain screens (pure), and the real
tool (matmul-cores, as CTest names it in MATMUL_CORES) on this machine's
CPUs, with a test double (MATMUL_FAULTY_CBLAS: cblas_dgemm interposed with
LD_PRELOAD) for the wrong bits healthy hardware cannot make. Wrong bits are
wrong whatever runs beside them: these run beside other tests. The screen's
speed is test_core_speed.py's, run alone."""

import json
import os
import subprocess
from pathlib import Path

import pytest

from matmul_results.fleet import cores
from matmul_results.fleet import findings as F
from matmul_results.slurm import drain
from matmul_results import fleet

ROOT = Path(__file__).resolve().parents[2]
TOOL = ROOT / "scripts" / "matmul-results"
CORES = os.environ.get("MATMUL_CORES")
FAULTY = os.environ.get("MATMUL_FAULTY_CBLAS")
PROGRAM = os.environ.get("MATMUL_BENCH")
ALLOWED = sorted(os.sched_getaffinity(0))


def cpu(n, naive=10.0, blas=60.0, share=1.0, hashes=None, wrong=0, core_type="", numa=0,
        stream=10.0):
    results = [{"hash": h, "count": c} for h, c in (hashes or {"A": 1000}).items()]
    return {"cpu": n, "numa_node": numa, "core_type": core_type,
            "naive": {"reps": 1000, "gflops": naive, "wrong": wrong},
            "blas": {"reps": 1000, "gflops": blas, "hashes": results},
            "compute": {"cpu_share": share}, "stream": {"gbs": stream, "cpu_share": share}}


def judged(*cpus_, variants=()):
    verdict = cores.judge({"cpus": list(cpus_), "blas_variants": list(variants)})
    return verdict, {c.cpu: c.verdict for c in verdict.cpus}


def test_wrong_bits_name_the_cpu_by_majority_by_the_known_answer_and_never_soften():
    # One of four gave another result once; one missed the naive known answer.
    verdict, by_cpu = judged(cpu(0), cpu(1, hashes={"A": 999, "B": 1}), cpu(2), cpu(3, wrong=2))
    assert by_cpu == {0: "ok", 1: "wrong", 2: "ok", 3: "wrong"}
    assert sorted(f.cpu for f in verdict.flags if f.figure == F.CPU) == [1, 3]
    node = fleet.Node("n1", "ok", flags=verdict.flags)
    said = drain.reason(drain.drainable(node))
    assert said.startswith("mmb: cpu3 wrong; faulty: cpu 3 gave wrong bits (naive: 2 of 1000 ")
    assert "faulty: cpu 1 gave wrong bits (library: 1 of 1000 results unlike those of 3 " in said
    # The program's diff, wrong too where its call returned on that CPU: the
    # CPU named is still the reason's key fact.
    diff = F.Finding(F.FAULTY, F.DIFF, 8.0, None, F.DIFF_BOUND, 0.0673)
    assert drain.reason([diff] + verdict.flags).startswith("mmb: cpu3 wrong;")
    # Disturbed (a fifth of its time taken) and wrong: still wrong.
    _, by_cpu = judged(cpu(0), cpu(1, share=0.5, wrong=1), cpu(2))
    assert by_cpu[1] == "wrong"


def test_two_cpus_that_disagree_are_settled_by_the_exact_product_or_named_together():
    beyond = [{"hash": "A", "beyond_bound": 0}, {"hash": "B", "beyond_bound": 1,
                                                 "worst_of_bound": 3e9}]
    verdict, by_cpu = judged(cpu(0), cpu(1, hashes={"B": 1000}), variants=beyond)
    assert by_cpu == {0: "ok", 1: "wrong"} and "3e+09 times it" in verdict.flags[0].text
    within = [{"hash": "A", "beyond_bound": 0}, {"hash": "B", "beyond_bound": 0}]
    verdict, by_cpu = judged(cpu(0), cpu(1, hashes={"B": 1000}), variants=within)
    assert [f.text for f in verdict.flags] == [
        "faulty: cpu 0 and cpu 1 disagree (their library results differ, each within the "
        "rounding bound, so no one CPU can be named)"]
    assert drain.reason(verdict.flags).startswith("mmb: cpus disagree;")
    # Three CPUs, three results: no majority, the exact product decides.
    _, by_cpu = judged(cpu(0), cpu(1, hashes={"B": 9}), cpu(2, hashes={"C": 9}),
                       variants=within + [{"hash": "C", "beyond_bound": 2}])
    assert by_cpu == {0: "ok", 1: "ok", 2: "wrong"}


def test_a_slow_core_is_set_against_its_own_core_type_and_a_disturbed_one_is_not_judged():
    siblings = [cpu(n, naive=10.0 + 0.1 * n) for n in range(6)]
    verdict, by_cpu = judged(*siblings, cpu(6, naive=8.0))
    (slow,) = verdict.flags
    assert (slow.kind, slow.cpu, slow.figure, slow.rule) == (F.CORE_SLOW, 6, "naive", "10 %")
    assert slow.text.startswith("core slow: cpu 6 naive 8.0 GFLOP/s, -21.6 % from its siblings' "
                                "median 10.2 (rule: 10 %)")
    assert F.key_fact(slow) == "cpu6 naive -22% core"
    # Efficient cores are slower by design: their own group, none slow.
    hybrid = [cpu(n, core_type="performance") for n in range(4)] + [
        cpu(n, naive=5.0, blas=25.0, core_type="efficient") for n in range(4, 8)]
    assert judged(*hybrid)[0].flags == []
    # Two: the slower by more than 25 % of the other, not by 20 %.
    assert judged(cpu(0), cpu(1, blas=44.0))[1] == {0: "ok", 1: "slow"}
    assert judged(cpu(0), cpu(1, blas=48.0))[0].flags == []
    # Half its time taken by others: inconclusive, and no sibling is slow for it.
    verdict, by_cpu = judged(cpu(0), cpu(1, blas=30.0, share=0.5), cpu(2))
    assert by_cpu == {0: "ok", 1: "inconclusive", 2: "ok"} and verdict.flags == []
    assert verdict.notes[0].text == "inconclusive: cpu 1: 50 % of its time taken by others; its " \
                                    "speed not judged"


def test_each_cpu_against_its_history_and_the_node_memory_per_numa_node():
    history = [{"0": {"naive": 10.0, "blas": 60.0}, "1": {"naive": 10.0, "blas": 60.0}}] * 3
    screen = {"cpus": [cpu(0), cpu(1, blas=50.0, numa=1, stream=12.5)]}
    (fell,) = cores.against_history(screen, history)
    assert (fell.cpu, fell.figure, fell.against) == (1, "blas", F.BASELINE)
    assert cores.against_history(screen, []) == []
    assert cores.memory(cores.cpus_of(screen)) == (22.5, {0: 10.0, 1: 12.5})


def screen(tmp_path, seconds="1", prefix=(), tool=None, stream=()):
    out = tmp_path / "screen.json"
    done = subprocess.run([*prefix, tool or CORES, "--seconds", seconds, *stream, "--json", out],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(out.read_text())


def results(seconds="1", env=None, program=None):
    done = subprocess.run([TOOL, "cores", "--seconds", seconds, program or PROGRAM],
                          capture_output=True, text=True, timeout=120,
                          env={**os.environ, **(env or {})})
    return done.returncode, done.stdout


needs_tool = pytest.mark.skipif(not (CORES and PROGRAM), reason="CTest names the built tool "
                                                                 "(MATMUL_CORES)")
needs_double = pytest.mark.skipif(not (CORES and PROGRAM and FAULTY),
                                  reason="CTest names the test double (MATMUL_FAULTY_CBLAS)")


@needs_tool
def test_the_real_screen_covers_exactly_the_allowed_cpus_and_finds_nothing_wrong(tmp_path):
    found = screen(tmp_path)
    assert [c["cpu"] for c in found["cpus"]] == ALLOWED
    assert all(c["pinned"] and c["naive"]["wrong"] == 0 for c in found["cpus"])
    assert len({h["hash"] for c in found["cpus"] for h in c["blas"]["hashes"]}) == 1
    one = screen(tmp_path, "0.3", prefix=("taskset", "-c", str(ALLOWED[-1])))
    assert [c["cpu"] for c in one["cpus"]] == [ALLOWED[-1]]
    assert all(c["naive"]["wrong"] == 0 for c in one["cpus"])
    # Ten short screens of this machine, beside whatever else runs: never a
    # wrong bit. Their speed is another test's, run alone.
    for _ in range(10):
        again = screen(tmp_path, "0.2", stream=("--stream-mib", "4"))
        assert again["blas_variants"] == [] and not any(c["naive"]["wrong"]
                                                         for c in again["cpus"])


@needs_tool
def test_every_librarys_screen_gives_one_result_on_every_cpu(tmp_path):
    # Concurrent callers are the risk of one thread per CPU in one process:
    # a library that broke under them would give results that differ.
    tools = sorted(Path(CORES).parent.glob("matmul-cores*"))
    assert Path(CORES) in tools
    for tool in tools:
        found = screen(tmp_path, "0.5", tool=tool, stream=("--stream-mib", "4"))
        assert len({h["hash"] for c in found["cpus"] for h in c["blas"]["hashes"]}) == 1, tool
        assert not any(c["naive"]["wrong"] for c in found["cpus"]), tool


def faulty(**settings):
    return {"LD_PRELOAD": FAULTY, **{f"MMB_FAULT_{k.upper()}": str(v) for k, v in
                                     settings.items()}}


@needs_double
def test_a_cpu_that_flips_a_high_bit_is_named_and_a_lowest_bit_names_the_node_on_two_cpus():
    last = ALLOWED[-1]
    status, out = results(env=faulty(cpu=last, bit=40))
    assert status == 1 and f"mmb: cpu{last} wrong;" in out, out
    status, out = results(env=faulty(cpu=last, bit=0))
    assert status == 1, out
    if len(ALLOWED) == 2:
        assert f"faulty: cpu {ALLOWED[0]} and cpu {last} disagree" in out
    else:
        assert f"mmb: cpu{last} wrong;" in out


@needs_double
def test_a_cpu_that_flips_one_call_in_500_is_caught_within_the_default_budget():
    last = ALLOWED[-1]
    status, out = results(seconds="5", env=faulty(cpu=last, bit=40, one_in=500))
    assert status == 1 and f"mmb: cpu{last} wrong;" in out, out


def test_the_history_table_shows_memory_only_where_stored_and_keeps_its_flags_last():
    from matmul_results import trend
    old = [{"run": r, "time": "2026-12-0%dT00:00:00Z" % r, "simple_gbs": 20.0,
            "blas_gflops": 100.0, "configuration": {}, "flags_text": f"flag {r}"}
           for r in (2, 1)]
    assert trend.header(old)[-1] == "flags" and "memory GB/s" not in trend.header(old)
    assert [row[-1] for row in trend.rows(old)] == ["flag 1", "flag 2"]
    new = [dict(old[0], memory_gbs=30.0)] + old[1:]
    head, rows = trend.header(new), trend.rows(new)
    assert head[6:8] == ["memory GB/s", "change"]
    assert all(len(row) == len(head) for row in rows) and rows[-1][-1] == "flag 2"
    assert rows[-1][head.index("memory GB/s")] == "30.0"
