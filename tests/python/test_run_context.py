"""A run's context from pairs of /proc and cgroup snapshots, and the verdicts
that follow from it: pure functions on plain data."""

import pytest

from matmul_results import problem
from matmul_results.context import figures, parse
from matmul_results.fleet import Node, disturbance, judge, slow_flags
from matmul_results.fleet import findings as F
from matmul_results.slurm import drain

# /proc/stat as the kernel writes it (user nice system idle iowait irq
# softirq steal guest guest_nice), two CPUs, 100 ticks a second.
STAT_BEFORE = """cpu  2000 100 600 90000 40 0 60 300 0 0
cpu0 1000 50 300 45000 20 0 30 100 0 0
cpu1 1000 50 300 45000 20 0 30 200 0 0
intr 123
"""
# 2.0 s later: cpu0 busy +190 ticks (user 150, system 30, softirq 10), steal
# +10; cpu1 busy +200, steal +0; cpu2 is not the run's.
STAT_AFTER = """cpu  2390 100 640 90200 40 0 70 310 0 0
cpu0 1150 50 330 45010 20 0 40 110 0 0
cpu1 1200 50 300 45000 20 0 30 200 0 0
cpu2 9999 0 0 0 0 0 0 0 0 0
"""
PSI = "some avg10=1.00 avg60=0.50 avg300=0.10 total={}\nfull avg10=0.00 avg60=0.00 " \
      "avg300=0.00 total=0\n"
V2_CPU_STAT = "usage_usec 10\nnr_periods 40\nnr_throttled {}\nthrottled_usec {}\n"
V1_CPU_STAT = "nr_periods 40\nnr_throttled {}\nthrottled_time {}\n"


def snapshot(t, stat, psi_total, throttled, processes, self_cpu=0.0):
    return {"time": t, "stat": parse.proc_stat(stat),
            "psi_some_us": parse.psi_some_total(PSI.format(psi_total)),
            "throttling": parse.cpu_stat_throttling(V2_CPU_STAT.format(*throttled)),
            "thermal": None, "edac": (3, 0), "processes": processes,
            "self_cpu_s": self_cpu, "cost_s": 0.004}


def test_parse_reads_the_kernels_text():
    assert parse.proc_stat(STAT_BEFORE) == {0: (1380, 100), 1: (1380, 200)}
    assert parse.cpu_stat_throttling(V2_CPU_STAT.format(7, 250000)) == (7, 0.25)
    assert parse.cpu_stat_throttling(V1_CPU_STAT.format(7, 250000000)) == (7, 0.25)
    assert parse.cpu_stat_throttling("usage_usec 1\n") is None
    assert parse.psi_some_total(PSI.format(1234)) == 1234
    assert parse.cpu_cgroup("12:cpu,cpuacct:/slurm/uid_0/job_7\n0::/x\n") == (
        1, "cpu,cpuacct", "/slurm/uid_0/job_7")
    assert parse.cpu_cgroup("0::/system.slice/slurmd.service\n") == (
        2, "", "/system.slice/slurmd.service")
    assert parse.cpu_list("0-2,5,7-8\n") == {0, 1, 2, 5, 7, 8}


@pytest.mark.parametrize("name, kept", [
    ("yes", "yes"),
    ("kworker/0:1", "kworker/0:1"),
    ('a") |b\n"', "a____b__"),
    ("rm -rf $(x)`", "rm_-rf___x__"),
    ("", "_"),
])
def test_a_process_name_keeps_no_quote_newline_or_bar(name, kept):
    found = parse.pid_stat(f"4242 ({name}) R 1 1 1 0 -1 0 0 0 0 0 250 50 0 0 20 0 1 0 9")
    assert found == (kept, 300)


def test_context_arithmetic_on_a_recorded_pair():
    before = snapshot(100.0, STAT_BEFORE, 1_000_000, (1, 100_000),
                      {1: ("init", 10), 77: ("yes", 100), 78: ("other-job", 50),
                       99: ("matmul-bench", 0), 55: ("matmul-results", 5)}, self_cpu=0.30)
    after = snapshot(102.0, STAT_AFTER, 1_500_000, (3, 180_000),
                     {1: ("init", 10), 77: ("yes", 180), 78: ("other-job", 90),
                      55: ("matmul-results", 6), 123: ("born-during", 40)}, self_cpu=0.35)
    allowed = {77: {0, 1}, 78: {2, 3}}
    got = figures.between(before, after, child_cpu_s=2.95, cpus=[0, 1], hz=100,
                          exclude={55, 99}, allowed_of=allowed.get)
    # Busy on the run's CPUs: 390 ticks, 3.90 s; the program 2.95 s and this
    # tool 0.05 s were its own: 0.90 s foreign of 2 CPUs x 2.0 s.
    assert got["foreign_cpu_s"] == pytest.approx(0.90)
    assert got["foreign_cpu_share"] == pytest.approx(0.225)
    assert got["steal_share"] == pytest.approx(0.10 / 4.0)
    assert got["cpu_pressure_share"] == pytest.approx(0.25)
    assert (got["throttled_times"], got["throttled_s"]) == (2, pytest.approx(0.08))
    assert (got["memory_errors_corrected"], got["memory_errors_uncorrected"]) == (0, 0)
    assert got["thermal_throttle_events"] is None
    # Named: processes that grew and may run on these CPUs; not another
    # job's, not ours, not one born during the run (nothing to set it against).
    assert got["foreign"] == [{"pid": 77, "name": "yes", "cpu_s": 0.8}]
    assert got["cost_ms"] == pytest.approx(8.0)


def test_a_run_quieter_than_its_own_accounting_is_never_negative():
    before = snapshot(0.0, STAT_BEFORE, 0, (0, 0), {})
    after = snapshot(2.0, STAT_AFTER, 0, (0, 0), {})
    got = figures.between(before, after, child_cpu_s=5.0, cpus=[0, 1], hz=100)
    assert got["foreign_cpu_s"] == 0.0


def context(foreign=0.01, steal=0.0, throttled_s=0.0, seconds=3.0, names=()):
    return {"seconds": seconds, "foreign_cpu_share": foreign, "steal_share": steal,
            "throttled_s": throttled_s,
            "foreign": [{"pid": 10 + i, "name": n, "cpu_s": 1.0} for i, n in enumerate(names)]}


def test_a_run_is_disturbed_beyond_each_bound_and_the_worst_cause_is_named():
    assert disturbance.of_run(context()) is None
    assert disturbance.of_run(None) is None
    busy = disturbance.of_run(context(foreign=0.41, names=("yes", "yes")))
    assert (busy.cause, busy.share, busy.names) == ("foreign", 0.41, ("yes", "yes"))
    assert disturbance.describe(busy) == "41 % of its CPUs taken by others (yes, yes)"
    assert disturbance.of_run(context(steal=0.3)).cause == "steal"
    throttled = disturbance.of_run({**context(throttled_s=0.6, seconds=3.0), "cpus": 2})
    assert (throttled.cause, throttled.share) == ("throttled", pytest.approx(0.1))
    # Relative to its bound: 2x the steal bound is worse than 1.5x the foreign one.
    both = disturbance.of_run(context(foreign=1.5 * disturbance.BOUNDS["foreign"],
                                      steal=2 * disturbance.BOUNDS["steal"]))
    assert both.cause == "steal"
    # Just at the bound is not beyond it; too short a run is not judged.
    assert disturbance.of_run(context(foreign=disturbance.BOUNDS["foreign"])) is None
    assert disturbance.of_run(context(foreign=0.9, seconds=0.1)) is None
    # One undisturbed run of three is the node's figure; none, and it is disturbed.
    clean, worst = disturbance.of_runs([context(foreign=0.5), context(), context(steal=0.5)])
    assert (clean, worst) == ([1], None)
    clean, worst = disturbance.of_runs([context(foreign=0.2), context(foreign=0.5)])
    assert (clean, worst.share) == ([], 0.5)


def node(name, simple_gbs, blas_gflops, disturbed=None, diff=0.00015, runs=3):
    """A node of `runs` runs at these rates, every one disturbed (by
    `disturbed` of its CPUs) or none."""
    sample = {"simple_ms": problem.B_BYTES_STREAMED / (simple_gbs * 1e9) * 1e3,
              "blas_ms": problem.FLOP / 1e6 / blas_gflops, "diff": diff,
              "disturbed": bool(disturbed)}
    n = Node(name, "ok", cpu="EPYC", cores=2, library="OpenBLAS 0.3.21", kernels="Zen",
             threads=2, naive="x86-64-v3", runs=runs, simple_gbs=simple_gbs,
             blas_gflops=blas_gflops, diff=diff, samples=[dict(sample) for _ in range(runs)])
    if disturbed:
        n.disturbance = disturbance.Disturbance("foreign", disturbed, 0.1, ("yes",)).to_dict()
    return n


def test_disturbed_nodes_neither_hide_the_slow_one_nor_are_blamed():
    # The emulated cluster: c3 beside a busy loop, c1 slowed by
    # another job's load, c2 truly slow (blas at 38 % of its peers).
    nodes = [node("c0", 10.0, 96.0), node("c1", 8.5, 60.0, disturbed=0.3),
             node("c2", 10.1, 36.6), node("c3", 7.5, 40.0, disturbed=0.45),
             node("c4", 9.9, 95.0), node("c5", 10.2, 97.0)]
    groups = judge(nodes)
    by = {n.name: n for n in nodes}
    assert F.kinds(by["c2"].flags) == [F.SLOW]
    assert [f.figure for f in by["c2"].flags] == ["blas"]
    assert groups["EPYC, 2 cores"]["disturbed"] == 2
    assert groups["EPYC, 2 cores"]["blas_gflops"]["median"] == pytest.approx(95.5)
    for name in ("c1", "c3"):
        assert by[name].flags == []
        assert disturbance.verdict(by[name]) == "inconclusive"
        (note,) = [n for n in by[name].notes if n.kind == F.INCONCLUSIVE]
        assert "taken by others (yes); not judged: slow: " in note.text
        assert "slow: blas" in note.text
    assert disturbance.verdict(by["c0"]) == "pass"
    assert disturbance.verdict(by["c2"]) == "fail"
    # Drains: the slow node alone; the disturbed ones are left alone, saying why.
    actions = drain.plan(nodes, {n: ("idle", "") for n in by}, limit=5)
    assert [(a.node, a.outcome) for a in actions if a.outcome == "drained"] == [("c2", "drained")]
    left = {a.node: a.why for a in actions if a.outcome == "inconclusive"}
    assert set(left) == {"c1", "c3"} and left["c3"].endswith("neither drained nor returned")


def test_a_wrong_result_fails_a_disturbed_node_all_the_same():
    nodes = [node("d0", 10.0, 96.0), node("d1", 10.0, 96.0),
             node("d2", 5.0, 20.0, disturbed=0.5, diff=float("nan"))]
    judge(nodes)
    bad = nodes[2]
    assert F.kinds(bad.flags) == [F.FAULTY]
    assert disturbance.verdict(bad) == "fail"
    assert drain.drainable(bad) == bad.flags
    # Settling again (after the history and the references) changes nothing.
    before = (list(bad.flags), list(bad.notes))
    disturbance.settle(bad)
    assert (bad.flags, bad.notes) == before


def test_a_retest_that_is_inconclusive_keeps_the_node_drained_with_its_old_reason():
    nodes = [node("r0", 10.0, 96.0), node("r1", 10.0, 95.0), node("r2", 10.0, 97.0),
             node("r3", 10.0, 40.0, disturbed=0.6)]
    judge(nodes)
    old = "mmb: blas -58% grp; slow: blas -58.0 % from its group's median"
    (action,) = drain.retest_verdicts(nodes, {"r3": old}, run=None)
    assert action.outcome == "drained again"
    assert action.why.startswith(old) and "inconclusive" in action.why
    assert action.argv[-1].endswith(old)


def test_confirm_runs_an_inconclusive_node_again_and_keeps_its_undisturbed_run():
    from matmul_results import report
    nodes = [node("q0", 10.0, 96.0), node("q1", 10.0, 95.0), node("q2", 10.0, 97.0),
             node("q3", 10.0, 40.0, disturbed=0.5)]
    groups = judge(nodes)
    q3 = nodes[3]
    assert report.doubted(q3) and disturbance.verdict(q3) == "inconclusive"

    def rejudge(n):
        return slow_flags(n, groups["EPYC, 2 cores"])
    # Its second run is undisturbed and as fast as its peers: transient.
    report.reconsider(q3, node("q3", 10.0, 96.5), rejudge)
    assert disturbance.verdict(q3) == "pass" and q3.blas_gflops == 96.5
    assert [n.kind for n in q3.notes] == [F.TRANSIENT]
    assert q3.notes[0].text.startswith("transient: slow: blas")
    # Undisturbed but still slow: flagged, and confirmed.
    q4 = node("q4", 10.0, 40.0, disturbed=0.5)
    judge(nodes[:3] + [q4])
    report.reconsider(q4, node("q4", 10.0, 41.0), rejudge)
    assert F.kinds(q4.flags) == [F.SLOW] and F.CONFIRMED in F.kinds(q4.notes)
    # Disturbed again: still inconclusive, not confirmed.
    q5 = node("q5", 10.0, 40.0, disturbed=0.5)
    judge(nodes[:3] + [q5])
    report.reconsider(q5, node("q5", 10.0, 41.0, disturbed=0.6), rejudge)
    assert disturbance.verdict(q5) == "inconclusive"
    assert F.NOT_CONFIRMED in F.kinds(q5.notes)
