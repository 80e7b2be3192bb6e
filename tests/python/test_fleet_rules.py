"""Judging on plain data, each rule at its edges: just inside a threshold
and just past it, against peers, history and a reference; the majority; a
fault in one run of several; and the findings' fields that every reader
takes (the drain reason's key fact among them)."""

import math

import pytest
from matmul_results import fleet, problem, references
from matmul_results.slurm import drain
from matmul_results.fleet import findings as F
from matmul_results.fleet import history, reference, rules


def node(name, simple_gbs=40.0, blas_gflops=120.0, **facts):
    values = {"cpu": "EPYC", "cores": 2, "library": "OpenBLAS 0.3.21", "kernels": "Zen",
              "threads": 2, "naive": "x86-64-v3", "diff": 0.00015, **facts}
    return fleet.Node(name, "ok", simple_gbs=simple_gbs, blas_gflops=blas_gflops, **values)


def test_the_threshold_is_the_larger_rule_and_names_it():
    assert rules.threshold(100.0, 5.0, 3.0, 10.0) == (15.0, "3 MADs")
    assert rules.threshold(100.0, 3.0, 3.0, 10.0) == (10.0, "10 %")
    # A tie goes to the percent: the floor that holds for a quiet series.
    assert rules.threshold(100.0, 10 / 3, 3.0, 10.0)[1] == "10 %"


@pytest.mark.parametrize("values, expected", [
    ([1, 1, 2], 1), ([1, 2], None), ([1, 1, 2, 2], None), ([], None), ([3], 3),
    (["a", "b", "b"], "b")])
def test_the_majority_is_strict(values, expected):
    assert rules.majority(values) == expected


@pytest.mark.parametrize("rate, field", [(40.0, "simple_gbs"), (120.0, "blas_gflops")])
def test_slow_at_the_percent_edge(rate, field):
    # Four identical peers: MAD 0, so 10 % of the median decides.
    def judged(factor):
        nodes = [node(n) for n in "abcd"] + [node("e", **{field: rate * factor})]
        fleet.judge(nodes)
        return nodes[-1].flags
    assert judged(0.9001) == []
    (found,) = judged(0.8999)
    assert (found.kind, found.figure, found.against, found.rule) == (
        F.SLOW, field.split("_")[0], F.GROUP_MEDIAN, "10 %")
    assert found.against_value == rate and found.change == pytest.approx(-10.01)
    assert found.value == pytest.approx(rate * 0.8999)


def test_slow_at_the_mad_edge():
    # Median 40, MAD 2: 3 MADs (6) beat 10 % (4). 34.0 is the edge.
    spread = [38.0, 40.0, 42.0, 36.0, 44.0, 40.0]
    for value, slow in ((34.01, False), (33.99, True)):
        nodes = [node(str(i), v) for i, v in enumerate(spread)] + [node("x", value)]
        groups = fleet.judge(nodes)
        assert groups["EPYC, 2 cores"]["simple_gbs"]["rule"] == "3 MADs"
        assert bool(nodes[-1].flags) == slow, value
    # Settable: 2.5 MADs (5) flag what 3 MADs pass.
    nodes = [node(str(i), v) for i, v in enumerate(spread)] + [node("x", 34.5)]
    fleet.judge(nodes, slow_mads=2.5)
    assert [f.rule for f in nodes[-1].flags] == ["2.5 MADs"]


def test_a_fault_in_one_run_of_several_is_found():
    sample = {"simple_ms": 1000.0, "blas_ms": 60.0, "blas_gflops": 200.0}
    bad = node("bad", samples=[{**sample, "diff": 0.00015}, {**sample, "diff": math.nan},
                               {**sample, "diff": 0.00015}])
    worse = node("worse", samples=[{**sample, "diff": 0.5}, {**sample, "diff": 0.00015},
                                   {**sample, "diff": 2.0}])
    fine = node("fine", samples=[{**sample, "diff": problem.DIFF_BOUND}])
    fleet.judge([bad, worse, fine])
    (nan,), (big,) = bad.flags, worse.flags
    assert nan.figure == F.DIFF and math.isnan(nan.value) and nan.detail == "1 of 3 runs"
    assert (big.value, big.detail, F.key_fact(big)) == (2.0, "2 of 3 runs", "diff 2.0e+00")
    assert fine.flags == []  # at the bound is within it


def test_configuration_and_cores_findings_carry_both_values():
    nodes = [node("a"), node("b"), node("c", kernels="Haswell")]
    fleet.judge(nodes, slurm_cpus={"a": 4, "b": 2})
    (cores,) = nodes[0].flags
    assert (cores.kind, cores.value, cores.against_value) == (F.CORES, 2, 4)
    (unlike,) = nodes[2].flags
    assert (unlike.figure, unlike.value, unlike.against_value) == (
        "library kernels", "Haswell", "Zen")
    assert drain.drainable(nodes[0]) == drain.drainable(nodes[2]) == []


def _history(values):
    return [{"run": len(values) - i, "configuration": {"library": "A"}, "simple_gbs": v,
             "blas_gflops": None} for i, v in enumerate(values)]


@pytest.mark.parametrize("now, kind", [(92.01, None), (91.99, F.REGRESSED),
                                       (107.99, None), (108.01, F.IMPROVED)])
def test_regressed_and_improved_at_the_percent_edge(now, kind):
    base, flags, notes = history.judge({"simple_gbs": now}, {"library": "A"},
                                       _history([100.0] * 5), ("median", 5))
    found = flags + notes
    assert [f.kind for f in found] == ([kind] if kind else [])
    if kind:
        assert (found[0].against, found[0].against_value, found[0].rule) == (
            F.BASELINE, 100.0, "8 %")
        assert found[0].detail == base["label"] == "median of 5 runs (1 to 5)"


def test_a_group_that_falls_is_a_fleet_regression_not_a_node_finding():
    group = {"simple_gbs": {"median": 80.0}, "blas_gflops": {"median": 120.0}}
    series = [{"run": 1, "configuration": node("a").configuration(), "simple_gbs": 100.0,
               "blas_gflops": 120.0}]
    history.judge_group(group, [node("a")], series, ("last", None))
    (found,) = group["flags"]
    assert (found.kind, found.figure, found.change) == (F.FLEET_REGRESSION, "simple", -20.0)


def test_below_reference_at_the_bound():
    entries = references.parse('[[reference]]\nnodes = "n*"\nmin_blas_gflops = 120.0\n',
                               "ref.toml")
    at, below = node("n1", blas_gflops=120.0), node("n2", blas_gflops=119.99)
    reference.check(entries, [at, below], "ref.toml")
    assert at.flags == []
    (found,) = below.flags
    assert (found.kind, found.against_value, F.key_fact(found)) == (
        F.BELOW_REFERENCE, 120.0, "blas -0% ref")


def test_a_finding_survives_its_round_trip_and_its_words_are_rendered():
    found = F.rate(F.REGRESSED, "blas", 80.0, F.BASELINE, 100.0, rule="8 %", detail="run 3")
    again = F.Finding.from_dict(found.to_dict())
    assert again == found and again.text == found.text == (
        "regressed: blas -20.0 % against its run 3 (80.0 GFLOP/s, was 100.0)")
    with pytest.raises(ValueError):
        F.Finding("slowish")
