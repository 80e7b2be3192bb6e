"""Every exporter's exact output for one real export."""

import pytest
import svg_reading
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


def test_the_roofline_draws_each_roof_and_both_figures_under_them(result):
    drawn = EXPORTERS["svg"](result)
    said = [t[-1] for t in svg_reading.texts(drawn)]
    for label in ("memory roof, 50.3 GB/s", "512-bit FMA roof, 103.0 GFLOP/s (the peak)",
                  "128-bit FMA roof, 30.4 GFLOP/s", "simple (naive loop): 3.6 GFLOP/s",
                  "blas (cblas_dgemm): 39.6 GFLOP/s",
                  "arithmetic intensity (FLOP per byte of memory traffic)"):
        assert label in said
    # The memory roof, three compute roofs and their samples in the legend.
    assert len(svg_reading.shapes(drawn, "polyline", "gray")) == 2
    # Both points, the naive loop's left of and below the library's (y grows down).
    (sx, sy), (bx, by) = [(float(c.get("cx")), float(c.get("cy")))
                          for c in svg_reading.shapes(drawn, "circle")]
    assert sx < bx and sy > by


def test_roofline_needs_the_limits(result):
    result.limits = None
    with pytest.raises(Failure, match="needs this machine's limits"):
        EXPORTERS["svg"](result)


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
    drawn = svg.render_fleet(nodes, groups)
    # One red point, in the right-hand (blas) panel, named once.
    red = svg_reading.shapes(drawn, "circle", "red")
    assert len(red) == 2  # the point and the legend's sample
    assert float(red[0].get("cx")) > 630
    assert [t[-1] for t in svg_reading.texts(drawn)].count("slowblas") == 1
    # The history chart: run 2's simple figure regressed, its blas did not.
    series = [{"run": 2, "time": "2026-12-02T00:00:00Z", "simple_gbs": 30.0,
               "blas_gflops": 190.0, "marked": {"simple_gbs": True}},
              {"run": 1, "time": "2026-12-01T00:00:00Z", "simple_gbs": 40.0,
               "blas_gflops": 150.0, "marked": {}}]
    drawn = svg.render_history("t", series)
    rings = [c for c in svg_reading.shapes(drawn, "circle", "red") if c.get("fill") == "none"]
    simple = svg_reading.shapes(drawn, "circle", "steelblue")
    assert len(rings) == 2  # run 2's, and the legend's
    assert (rings[0].get("cx"), rings[0].get("cy")) == (simple[1].get("cx"), simple[1].get("cy"))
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
    drawn = svg.render_history("t", series)
    found = svg_reading.texts(drawn)
    said = [t[-1] for t in found]
    # Both axes start at zero, at the frame's bottom.
    zeros = [t for t in found if t[-1] == "0"]
    assert len(zeros) == 2 and zeros[0][1] == zeros[1][1]
    # One change, between run 2 and run 3.
    assert said.count("configuration changed") == 1
    assert "last run against the one before: simple -2.5 %, blas +0.0 %" in said
    runs = {t[-1]: t[0] for t in found if t[-1].startswith("run ")}
    change = [t[0] for t in found if t[-1] == "configuration changed"][0]
    assert runs["run 2"] < change < runs["run 3"]
