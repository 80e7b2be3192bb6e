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
from matmul_results.fleet import peers as peers_module


def node(name, simple_gbs=40.0, blas_gflops=120.0, **facts):
    values = {"cpu": "EPYC", "cores": 2, "library": "OpenBLAS 0.3.21", "kernels": "Zen",
              "threads": 2, "naive": "x86-64-v3", "diff": 0.00015, "runs": 5, **facts}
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


def judge_one(peers, field, value, **kw):
    """The last node's findings, set against these peers' values of `field`."""
    nodes = [node(f"p{i}", **{field: v}) for i, v in enumerate(peers)] + [
        node("x", **{field: value})]
    groups = fleet.judge(nodes, **kw)
    return nodes[-1], groups["EPYC, 2 cores"]


def test_a_large_quiet_group_is_held_to_its_percent_floor():
    # Forty identical peers: their noise is the floor, so 10 % decides.
    x, group = judge_one([120.0] * 40, "blas_gflops", 120.0 * 0.9001)
    assert x.flags == [] and group["blas_gflops"]["noise_source"] == "peers"
    x, _ = judge_one([120.0] * 40, "blas_gflops", 120.0 * 0.8999)
    (found,) = x.flags
    assert (found.kind, found.figure, found.rule, found.against_value) == (
        F.SLOW, "blas", "10 %", 120.0)
    assert found.noise == pytest.approx(100 * rules.NOISE_FLOOR, rel=0.05) and found.drains


def test_a_large_group_is_held_to_its_own_noise_at_its_edge():
    # Forty peers 114 and 126: σ 1.4826 × 6 / 120 (7.4 %), with their
    # median's own; the node under judgement is no part of it.
    peers = [114.0, 126.0] * 20
    x, group = judge_one(peers, "blas_gflops", 60.5)
    (found,) = x.flags
    assert found.noise == pytest.approx(100 * 1.4826 * 6 / 120 * (1 + 3.14159 / 80) ** 0.5,
                                        rel=1e-3)
    edge = 120.0 * (1 - rules.SLOW_MADS / rules.SIGMA_PER_MAD * found.noise / 100)
    assert judge_one(peers, "blas_gflops", edge * 1.001)[0].flags == []
    (just,) = judge_one(peers, "blas_gflops", edge * 0.999)[0].flags
    assert just.rule == f"{rules.SLOW_MADS:g} MADs" and just.margin == pytest.approx(
        rules.SLOW_MADS / rules.SIGMA_PER_MAD, rel=0.01)
    # Short of the drain's margin: reported, not drained.
    assert just.drains is False and drain.drainable(judge_one(
        peers, "blas_gflops", edge * 0.999)[0]) == []
    assert group["blas_gflops"]["noise_source"] == "peers"
    # Settable: more MADs let it pass.
    assert judge_one(peers, "blas_gflops", edge * 0.999, slow_mads=6.0)[0].flags == []


def test_three_nodes_one_at_minus_70_percent_is_slow_and_drained():
    x, group = judge_one([120.0, 121.0], "blas_gflops", 36.0)
    (found,) = x.flags
    assert (found.kind, found.rule, found.drains) == (F.SLOW, "half", True)
    assert found.text == "slow: blas -70.1 % from its group's median, below half of it"
    assert drain.drainable(x) == [found] and group["blas_gflops"]["noise_source"] == "platform"


def test_four_quiet_nodes_one_at_minus_11_percent_is_within_the_platforms_noise():
    # Three peers say nothing of the noise: the platform's stands in (the
    # rule before flagged this node, on their spread of nothing).
    x, group = judge_one([40.0] * 3, "simple_gbs", 35.6)
    assert x.flags == [] and x.simple_deviation == pytest.approx(-11.0)
    assert group["simple_gbs"]["noise_source"] == "platform"
    assert group["simple_gbs"]["noise"] > rules.platform("simple", 5)


def test_a_groups_history_sets_its_noise():
    peers = [120.0] * 40

    def with_history(spread):
        # Four earlier runs of forty nodes, each run's nodes 1 - spread, 1
        # and 1 + spread of 120 in turn.
        rows = [{"run": run, "blas_gflops": 120.0 * (1 + spread * (i % 3 - 1))}
                for run in range(4) for i in range(40)]
        noise = {"EPYC, 2 cores": peers_module.history_noise(rows)}
        x, group = judge_one(peers, "blas_gflops", 90.0, history_noise=noise)
        return x, group["blas_gflops"]
    # A history of wide spread (σ about 15 %): 25 % below is within it.
    x, group = with_history(0.10)
    assert group["noise_source"] == "history" and x.flags == []
    # A quiet history: the same figure is slow.
    x, group = with_history(0.001)
    assert group["noise_source"] == "history" and [f.kind for f in x.flags] == [F.SLOW]


def test_no_peers_noise_hides_a_gross_slowdown():
    # Forty peers spread from 60 to 180: their noise puts the bound below
    # half, and half holds anyway.
    peers = [60.0 + 3.0 * i for i in range(41)]
    x, group = judge_one(peers, "blas_gflops", 59.0)
    (found,) = x.flags
    assert found.rule == "half" and found.drains
    assert group["blas_gflops"]["noise"] > 0.3


def test_a_figure_the_platform_cannot_judge_is_noted_not_judged():
    # The all-core memory figure: on the corpus's VM it reaches half while
    # healthy, so nothing about it is judged; the group says so.
    x, group = judge_one([30.0, 31.0, 32.0], "memory_gbs", 10.0)
    assert x.flags == [] and not rules.judgeable("memory")
    assert [n.kind for n in group["notes"]] == [F.TOO_NOISY]
    assert group["notes"][0].text.startswith("too noisy: memory not judged")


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


def test_regressed_against_its_groups_history_noise_and_the_platforms():
    # A quiet group history (σ 1 %): the 8 % floor decides.
    quiet = {"simple_gbs": 0.01}
    for now, kind in ((92.01, None), (91.99, F.REGRESSED), (110.0, F.IMPROVED)):
        base, flags, notes = history.judge({"simple_gbs": now}, {"library": "A"},
                                           _history([100.0] * 5), ("median", 5), noise=quiet,
                                           runs=5)
        found = flags + notes
        assert [f.kind for f in found] == ([kind] if kind else []), now
        if kind == F.REGRESSED:
            assert (found[0].against, found[0].against_value, found[0].rule) == (
                F.BASELINE, 100.0, "8 %")
            assert found[0].detail == base["label"] == "median of 5 runs (1 to 5)"
    # No history of its group's: the platform's noise, so 8 % below passes.
    _, flags, _ = history.judge({"simple_gbs": 91.0}, {"library": "A"}, _history([100.0] * 5),
                                ("median", 5), runs=5)
    assert flags == []
    _, flags, _ = history.judge({"simple_gbs": 49.0}, {"library": "A"}, _history([100.0] * 5),
                                ("median", 5), runs=5)
    assert [(f.kind, f.rule, f.drains) for f in flags] == [(F.REGRESSED, "half", True)]


def test_a_group_that_falls_is_a_fleet_regression_not_a_node_finding():
    group = {"simple_gbs": {"median": 80.0}, "blas_gflops": {"median": 120.0}}
    series = [{"run": 1, "configuration": node("a").configuration(), "simple_gbs": 100.0,
               "blas_gflops": 120.0}]
    history.judge_group(group, [node(f"n{i}") for i in range(40)], series, ("last", None))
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
