"""Every exporter's exact output for one real export."""

import shutil

import pytest
from conftest import FIXTURES
from matmul_results import model
from matmul_results.errors import Failure
from matmul_results.export import EXPORTERS, svg, text

FIXTURE = FIXTURES / "export-2026-12-matmul-results.json"


@pytest.fixture
def result():
    return model.load(FIXTURE)


def test_markdown(result):
    assert EXPORTERS["markdown"](result) == FIXTURE.with_suffix(".md").read_text()


def test_json(result):
    assert EXPORTERS["json"](result) == FIXTURE.with_suffix(".v4.json").read_text()


def test_roofline_script(result):
    expected = FIXTURE.with_suffix(".gnuplot").read_text()
    assert svg.script(result, "OUT.svg") == expected


def test_roofline_needs_the_limits(result):
    result.limits = None
    with pytest.raises(Failure, match="needs this machine's limits"):
        svg.script(result, "OUT.svg")


@pytest.mark.skipif(shutil.which("gnuplot") is None, reason="gnuplot-nox is not installed")
def test_roofline_svg_labels_are_text(result):
    drawn = EXPORTERS["svg"](result)
    assert drawn.lstrip().startswith("<?xml") and "<svg" in drawn
    for label in ("memory roof, 50.3 GB/s", "512-bit FMA roof, 103.0 GFLOP/s (the peak)", "simple (naive loop): 3.6 GFLOP/s",
                  "arithmetic intensity (FLOP per byte of memory traffic)"):
        assert f">{label}</text>" in drawn


def test_console_table(result):
    lines = text.table(result.summary()).splitlines()
    assert lines[0].split() == ["min", "median", "max"]
    assert lines[1].split()[:2] == ["simple", "(ms)"] and len(lines) == 15


def test_a_chart_marks_only_the_figure_a_finding_names():
    from matmul_results import fleet
    from matmul_results.fleet import findings as F

    def node(name, simple, blas):
        return fleet.Node(name, "ok", cpu="EPYC", cores=2, simple_gbs=simple, blas_gflops=blas,
                          library="L", kernels="K", threads=2, naive="v3", diff=0.0001)
    nodes = [node(n, 40.0, 120.0) for n in ("a", "b", "c", "d")] + [node("slowblas", 40.5, 80.0)]
    groups = fleet.judge(nodes)
    assert [f.figure for f in nodes[-1].flags] == ["blas"]
    script = svg.fleet_script(nodes, groups, "OUT.svg")
    assert "$f1simple_gbs" not in script and script.count('"slowblas"') == 1
    assert "$f1blas_gflops << EOD\n80\nEOD" in script
    # The history chart: run 2's simple figure regressed, its blas did not.
    series = [{"run": 2, "time": "2026-12-02T00:00:00Z", "simple_gbs": 30.0,
               "blas_gflops": 190.0, "marked": {"simple_gbs": True}},
              {"run": 1, "time": "2026-12-01T00:00:00Z", "simple_gbs": 40.0,
               "blas_gflops": 150.0, "marked": {}}]
    rows = svg.history_script("t", series, "OUT.svg").split("$h << EOD\n")[1].split("\nEOD")[0]
    assert rows.splitlines() == ["0 40 150 0 0", "1 30 190 1 0"]
    assert F.SLOW in F.FLAG_KINDS


def test_the_peak_is_the_highest_roof_not_the_widest():
    from matmul_results import stats
    # Zen 4, measured on this project's VM: 512-bit operations run as two halves.
    sample = {"threads": 2, "fma": True, "memory_roof_gbs": 50.0,
              "compute_roofs": [{"width_bits": 128, "threads": 2, "gflops": 60.1},
                                {"width_bits": 256, "threads": 2, "gflops": 113.3},
                                {"width_bits": 512, "threads": 2, "gflops": 106.6}]}
    summary = stats.limits_summary([sample])
    assert [(r["width_bits"], r["peak"]) for r in summary["compute_roofs"]] == [
        (128, False), (256, True), (512, False)]
    roofs = stats.paired_roofs(sample, summary, 2, 512)
    assert roofs["peak_gflops"] == 113.3 and roofs["peak_gflops_at_kernel_width"] == 106.6
    # An export from before the mark keeps the widest, as its shares were taken.
    del summary["compute_roofs"][1]["peak"]
    for r in summary["compute_roofs"]:
        r.pop("peak", None)
    assert stats.paired_roofs(sample, summary, 2, 512)["peak_gflops"] == 106.6


def test_the_history_chart_starts_at_zero_and_draws_a_configuration_change():
    series = [{"run": 3, "time": "2026-12-03T00:00:00Z", "simple_gbs": 39.0,
               "blas_gflops": 190.0, "configuration": {"threads": 1}},
              {"run": 2, "time": "2026-12-02T00:00:00Z", "simple_gbs": 40.0,
               "blas_gflops": 190.0, "configuration": {"threads": 2}},
              {"run": 1, "time": "2026-12-01T00:00:00Z", "simple_gbs": 40.0,
               "blas_gflops": 150.0, "configuration": {"threads": 2}}]
    script = svg.history_script("t", series, "OUT.svg")
    assert "set yrange [0:*]" in script and "set y2range [0:*]" in script
    # One change, between run 2 (x 1) and run 3 (x 2).
    assert script.count("set arrow") == 1 and "set arrow from 1.5,graph 0" in script
    assert "last run against the one before: simple -2.5 %, blas +0.0 %" in script
