"""The charts, as SVG the tool writes itself (export/chart.py): a run's
roofline, the libraries' bars, the fleet's distribution per group and a
history. Their text comes from nodes, stores and libraries: it is only
ever escaped character data, never a plotting program's command."""

from .. import problem, stats
from ..errors import Failure
from . import chart
from .chart import COLOURS, Canvas, Plot, finite, legend, spread, width_of
from .common import count

DASHES = (None, "8,4", "2,4", "10,3,2,3", "6,6", "1,3")


def _roof_label(limits, r, extra=""):
    return (f"{r['width_bits']}-bit {'FMA' if limits.get('fma') else 'mul+add'} roof, "
            f"{extra}{r['gflops']:.1f} GFLOP/s")


def _usable_limits(limits):
    return (limits and finite(limits.get("memory_roof_gbs")) and limits["memory_roof_gbs"] > 0
            and limits.get("compute_roofs"))


def render(result):
    """The roofline: both figures (medians) under this machine's measured
    memory roof and compute roofs, on log-log axes."""
    limits = result.limits
    if not _usable_limits(limits):
        raise Failure("--plot needs this machine's limits (matmul-limits beside the program)", 2)
    summary = result.summary()
    bw = limits["memory_roof_gbs"]
    env = result.environment
    lib = result.runs[0].library
    roofs = [r for r in stats.roofs_at(limits, lib.threads) if finite(r.get("gflops"))
             and r["gflops"] > 0]
    if not roofs:
        raise Failure("--plot needs this machine's limits (matmul-limits beside the program)", 2)
    # Each width's roof where it was measured; the peak is the highest, or,
    # in an export from before the peak was marked, the widest, as its
    # shares were taken of.
    widest = max(r["width_bits"] for r in roofs)
    peaks = [r.get("peak", r["width_bits"] == widest) for r in roofs]
    points = [(f"simple (naive loop): {summary['simple_gflops']['median']:.1f} GFLOP/s",
               problem.NAIVE_INTENSITY, summary["simple_gflops"]["median"], "start"),
              (f"blas (cblas_dgemm): {summary['blas_gflops']['median']:.1f} GFLOP/s",
               problem.BLAS_INTENSITY, summary["blas_gflops"]["median"], "end")]
    top = max(r["gflops"] for r in roofs) * 2
    low = min([bw * 0.05] + [y for _, _, y, _ in points if finite(y) and y > 0]) / 2
    c = Canvas(900, 560)
    c.text(450, 24, f"matmul-bench on {env.get('cpu_model')}, {env.get('cores')} cores; "
                    f"{lib.name} {lib.core} kernels, naive loop {env.get('naive_variant')}",
           13, "middle", limit=120)
    plot = Plot.make(c, (80, 44, 870, 490), (0.05, 1000.0), (low, top), log_x=True, log_y=True)
    plot.frame("arithmetic intensity (FLOP per byte of memory traffic)", "GFLOP/s")
    x, y = plot.x, plot.y
    c.line([(x(0.05), y(bw * 0.05)), (x(min(1000.0, top / bw)), y(min(top, bw * 1000.0)))],
           "gray", 1)
    entries = [(f"memory roof, {bw:.1f} GB/s",
                lambda px, py: c.line([(px, py), (px + 30, py)], "gray", 1))]
    for i, (r, peak) in enumerate(zip(roofs, peaks)):
        g, colour, dash, width = r["gflops"], COLOURS[i % 6], DASHES[i % 6], 3 if peak else 1.5
        knee = min(max(g / bw, 0.05), 1000.0)
        c.line([(x(0.05), y(min(g, bw * 0.05))), (x(knee), y(g)), (x(1000.0), y(g))],
               colour, width, dash)
        entries.append((_roof_label(limits, r) + (" (the peak)" if peak else ""),
                        lambda px, py, colour=colour, dash=dash, width=width: c.line(
                            [(px, py), (px + 30, py)], colour, width, dash)))
    for label, px, py, anchor in points:
        if finite(py) and py > 0:
            c.point(x(px), y(py), size=6)
            shift = 12 if anchor == "start" else -12
            c.text(x(px) + shift, y(py) + (20 if anchor == "start" else -12), label, 12, anchor)
    legend(c, 830, 490 - 18 * len(entries), entries)
    return c.svg()


def _bar_detail(line):
    return (f"{line.kernels or 'no kernel set'}, "
            + (count(line.threads, "thread") if line.threads else "threads unknown"))


def render_bars(lines, limits, naive_gflops):
    """The libraries' chart: one bar per library that ran (its median
    GFLOP/s), with the compute roofs and the naive loop's figure drawn
    across."""
    ran = [line for line in lines if line.blas_gflops and finite(line.blas_gflops.get("median"))]
    if not ran:
        raise Failure("--plot needs at least one library that ran", 1)
    # The roofs at the most threads any library ran.
    roofs = [r for r in stats.roofs_at(limits or {}, max(
        (line.threads or 0 for line in ran), default=None) or None) if finite(r.get("gflops"))]
    top = max([line.blas_gflops["median"] for line in ran] + [r["gflops"] for r in roofs]) * 1.15
    c = Canvas(900, 560)
    c.text(450, 24, "cblas_dgemm, 1000x2000 by 2000x3000: median GFLOP/s per library", 13,
           "middle")
    plot = Plot.make(c, (72, 44, 875, 488), (-0.5, len(ran) - 0.5), (0.0, top or 1.0))
    plot.frame(y_label="GFLOP/s", x_ticks=False)
    x, y = plot.x, plot.y
    slot = x(1) - x(0)
    for i, line in enumerate(ran):
        g = line.blas_gflops["median"]
        c.rect(x(i) - 0.3 * slot, y(g), 0.6 * slot, y(0) - y(g), "#9400d3", "#9400d3", "0.5")
        c.text(x(i), y(g) - 8, f"{g:.1f}", 12, "middle")
        # Each library's name over its kernels and threads, on two lines: long
        # names side by side ("reference BLAS", "ATLAS") do not run into each other.
        c.text(x(i), 506, line.library, 12, "middle", limit=int(slot / 7.2))
        c.text(x(i), 524, _bar_detail(line), 12, "middle", limit=int(slot / 7.2))
    across = [(_roof_label(limits, r, f"{r.get('threads', limits.get('threads'))} threads, "),
               r["gflops"]) for r in roofs]
    if finite(naive_gflops):
        across.append((f"naive loop, {naive_gflops:.2f} GFLOP/s", naive_gflops))
    across.sort(key=lambda a: a[1])
    # Labels at least a line apart, each just above its line.
    heights = spread([y(0) - y(v) for _, v in across], 16)
    for i, ((label, v), up) in enumerate(zip(across, heights)):
        c.line([(72, y(v)), (875, y(v))], "#666666", 1, DASHES[1 + i % 5])
        c.text(80, y(0) - up - 5, label, 12)
    return c.svg()


# The fleet's chart stays readable, and its size bounded, at any fleet:
# the largest groups, and the flagged nodes named up to a count per group.
CHART_GROUPS_MAX = 12
CHART_NAMES_MAX = 30
# The rates a chart draws, and the figure a finding names for each.
FIGURES = {"simple_gbs": "simple", "blas_gflops": "blas"}


def _flagged(nodes, group, figure):
    """(value, name) of the group's nodes whose findings name this figure:
    a chart marks a figure only where a finding names it."""
    return sorted((getattr(n, figure), n.name) for n in nodes
                  if n.group == group and finite(getattr(n, figure))
                  and any(f.figure == FIGURES[figure] for f in n.flags))


def _quartiles(values):
    """(min, lower quartile, median, upper quartile, max) of sorted values."""
    def at(q):
        pos = q * (len(values) - 1)
        i = int(pos)
        return values[i] + (values[min(i + 1, len(values) - 1)] - values[i]) * (pos - i)
    return values[0], at(0.25), at(0.5), at(0.75), values[-1]


def _box(c, px, half, y, values):
    """A box of the quartiles with its median, whiskers to the furthest
    values within 1.5 box lengths (outliers are not drawn: the flagged are)."""
    low, q1, q2, q3, high = _quartiles(sorted(values))
    reach = 1.5 * (q3 - q1)
    inner = [v for v in values if q1 - reach <= v <= q3 + reach] or values
    c.line([(px, y(min(inner))), (px, y(q1))], "steelblue")
    c.line([(px, y(q3)), (px, y(max(inner)))], "steelblue")
    for end in (min(inner), max(inner)):
        c.line([(px - half / 2, y(end)), (px + half / 2, y(end))], "steelblue")
    c.rect(px - half, y(q3), 2 * half, y(q1) - y(q3), "steelblue", "steelblue", "0.25")
    c.line([(px - half, y(q2)), (px + half, y(q2))], "steelblue", 2)


def _names(c, px, flagged, y, gap):
    """Labels naming the flagged points beside a box, spread apart."""
    named = flagged[:CHART_NAMES_MAX]
    heights = spread([-y(v) for v, _ in named], gap)
    for (v, who), up in zip(named, heights):
        c.line([(px + 2, y(v)), (px + 16, -up)], "#999999")
        c.text(px + 18, -up + 3, who, 9, limit=30)
    if len(flagged) > len(named):
        c.text(px + 18, -heights[-1] - gap + 3, f"{len(flagged) - len(named)} more flagged: "
                                                f"cluster.md names them", 9)


def _panel(c, box, nodes, groups, shown, figure, label):
    values = {g: [getattr(n, figure) for n in nodes if n.group == g
                  and finite(getattr(n, figure))] for g in shown}
    base = {g: (groups[g].get("baseline") or {}).get(figure) for g in shown}
    everything = [v for vs in values.values() for v in vs] + [v for v in base.values()
                                                               if finite(v)]
    low, high = min(everything, default=0.0), max(everything, default=1.0)
    pad = 0.08 * (high - low or abs(high) or 1.0)
    plot = Plot.make(c, box, (0.5, len(shown) + 0.6), (low - pad, high + pad))
    plot.frame(y_label=label, x_ticks=False)
    left, top, right, bottom = box
    c.text((left + right) / 2, top - 8, label, 12, "middle")
    x, y = plot.x, plot.y
    half = 0.15 * (x(1) - x(0))
    for i, name in enumerate(shown, 1):
        c.text(x(i), bottom + 14, name, 10, "end", rotate=-20, limit=40)
        if values[name]:
            _box(c, x(i), half, y, values[name])
        flagged = _flagged(nodes, name, figure)
        for v, _ in flagged:
            c.point(x(i), y(v), colour="red", size=3.5)
        if flagged:
            _names(c, x(i), flagged, y, (bottom - top) / 45)
        if finite(base[name]):
            c.point(x(i), y(base[name]), "cross", size=5)


def render_fleet(nodes, groups):
    """For each group, the distribution of its nodes' simple GB/s (left)
    and blas GFLOP/s (right) as a box, its baseline where it has one, and
    its flagged nodes as points, named beside the box."""
    shown = sorted(groups, key=lambda g: -groups[g]["nodes"])[:CHART_GROUPS_MAX]
    c = Canvas(1100, 600)
    c.text(550, 20, f"{count(len(nodes), 'node')}: each group's distribution, its baseline, "
                    f"and its flagged nodes" + (f" ({len(shown)} largest of {len(groups)} groups)"
                                                if len(groups) > len(shown) else ""),
           13, "middle", limit=200)
    _panel(c, (80, 56, 520, 470), nodes, groups, shown, "simple_gbs",
           "simple (naive loop), GB/s")
    _panel(c, (630, 56, 1070, 470), nodes, groups, shown, "blas_gflops",
           "blas (cblas_dgemm), GFLOP/s")
    entries = [("its nodes", lambda px, py: c.rect(px, py - 5, 24, 10, "steelblue", "steelblue",
                                                   "0.25")),
               ("flagged", lambda px, py: c.point(px + 12, py, colour="red", size=3.5)),
               ("baseline", lambda px, py: c.point(px + 12, py, "cross", size=5))]
    for i, (label, draw) in enumerate(entries):
        c.text(420 + 170 * i, 584, label, 11, "end")
        draw(428 + 170 * i, 580)
    return c.svg()


def _changes(rows):
    """The runs (their x) before which the configuration changed, and the
    last run's change against the one before it, in percent, as a
    subtitle (the axes start at zero, so a small change looks small)."""
    changed = [i for i in range(1, len(rows)) if rows[i].get("configuration") is not None
               and rows[i - 1].get("configuration") is not None
               and rows[i]["configuration"] != rows[i - 1]["configuration"]]
    said = []
    if len(rows) > 1:
        for field, name in FIGURES.items():
            now, before = rows[-1].get(field), rows[-2].get(field)
            if finite(now) and finite(before) and before:
                said.append(f"{name} {100.0 * (now - before) / before:+.1f} %")
    return changed, (f"last run against the one before: {', '.join(said)}" if said else "")


# Runs named under the axis, at most: beyond, every k-th is named.
HISTORY_TICKS_MAX = 16


def render_history(title, series):
    """A history: simple GB/s (left axis) and blas GFLOP/s (right axis) per
    run, oldest first, both from zero, the flagged figures marked, each
    change of configuration drawn."""
    rows = list(reversed(series))
    changed, subtitle = _changes(rows)
    c = Canvas(900, 520)
    c.text(450, 20, title, 13, "middle", limit=120)
    if subtitle:
        c.text(450, 38, subtitle, 12, "middle")

    def top(field):
        values = [r.get(field) for r in rows if finite(r.get(field))]
        return max(values, default=1.0) * 1.1 or 1.0
    plot = Plot.make(c, (70, 52, 820, 440), (-0.5, len(rows) - 0.5), (0.0, top("simple_gbs")),
                     (0.0, top("blas_gflops")))
    plot.frame(y_label="simple (naive loop), GB/s", y2_label="blas (cblas_dgemm), GFLOP/s",
               x_ticks=False)
    x = plot.x
    every = -(-len(rows) // HISTORY_TICKS_MAX)
    for i, r in enumerate(rows):
        if i % every == 0:
            # The run's id and its date and time, both the store's own.
            c.text(x(i), 458, f"run {int(r['run'])}", 11, "middle")
            c.text(x(i), 474, str(r.get("time", ""))[5:16].replace("T", " "), 11, "middle")
    for i in changed:
        c.line([(x(i - 0.5), 52), (x(i - 0.5), 440)], "#666666", 1, "4,4")
        c.text(x(i - 0.45) + 10, 430, "configuration changed", 9, rotate=-90, colour="#666666")
    styles = (("simple_gbs", plot.y, "steelblue", "circle", "simple GB/s"),
              ("blas_gflops", plot.y2, "#ff8c00", "square", "blas GFLOP/s"))
    for field, axis, colour, shape, _ in styles:
        run = []
        for i, r in enumerate(rows + [{}]):
            if finite(r.get(field)):
                run.append((x(i), axis(r[field])))
                continue
            c.line(run, colour, 1.2)  # a run without the figure breaks the line
            run = []
        for i, r in enumerate(rows):
            if finite(r.get(field)):
                c.point(x(i), axis(r[field]), shape, colour, 4)
                if (r.get("marked") or {}).get(field):
                    c.point(x(i), axis(r[field]), colour="red", size=11, fill="none")
    entries = [(label, lambda px, py, colour=colour, shape=shape: (
        c.line([(px, py), (px + 30, py)], colour, 1.2), c.point(px + 15, py, shape, colour, 4)))
        for _, _, colour, shape, label in styles]
    entries.append(("flagged", lambda px, py: c.point(px + 15, py, colour="red", size=8,
                                                      fill="none")))
    legend(c, 86 + max(width_of(e[0], 11) for e in entries), 380, entries)
    return c.svg()


__all__ = ["render", "render_bars", "render_fleet", "render_history", "chart"]
