"""The roofline as SVG, drawn by gnuplot, the project's one plotting tool:
both figures under this machine's measured memory and compute roofs."""

import os
import subprocess
import tempfile

from .. import deps, problem, stats
from ..errors import Failure
from .common import count


def script(result, output):
    """The gnuplot script that draws `result` into the file `output`."""
    limits = result.limits
    summary = result.summary()
    if not limits or not limits.get("compute_roofs"):
        raise Failure("--plot needs this machine's limits (matmul-limits beside the program)", 2)
    bw = limits["memory_roof_gbs"]
    env = result.environment
    lib = result.runs[0].library
    title = (f"matmul-bench on {env.get('cpu_model')}, {env.get('cores')} cores; {lib.name} "
             f"{lib.core} kernels, naive loop {env.get('naive_variant')}")
    roofs = stats.roofs_at(limits, lib.threads)
    # Each width's roof where it was measured; the peak is the highest, or,
    # in an export from before the peak was marked, the widest, as its
    # shares were taken of.
    widest = max(r["width_bits"] for r in roofs)
    peaks = [r.get("peak", r["width_bits"] == widest) for r in roofs]
    plots = [f"roof(x, {r['gflops']:.6g}) with lines lw {3 if peak else 1} dt {i + 1} "
             f"title \"{r['width_bits']}-bit {'FMA' if limits.get('fma') else 'mul+add'} roof, "
             f"{r['gflops']:.1f} GFLOP/s{' (the peak)' if peak else ''}\""
             for i, (r, peak) in enumerate(zip(roofs, peaks))]
    # Each point with its label, the library's to its left, clear of the edge.
    points = [("simple (naive loop)", problem.NAIVE_INTENSITY,
               summary["simple_gflops"]["median"], "left offset 1,-1"),
              ("blas (cblas_dgemm)", problem.BLAS_INTENSITY, summary["blas_gflops"]["median"],
               "right offset -1,-1")]
    labels = [f"set label {i + 1} \"{name}: {y:.1f} GFLOP/s\" at {x:.6g},{y:.6g} {place} "
              f"point pt 7 ps 1.5"
              for i, (name, x, y, place) in enumerate(points)]
    return "\n".join([
        # noenhanced: every label is plain text, found whole in the SVG.
        'set terminal svg size 900,560 dynamic noenhanced font "sans,12"',
        f"set output '{output}'",
        f"set title \"{title}\"",
        'set xlabel "arithmetic intensity (FLOP per byte of memory traffic)"',
        'set ylabel "GFLOP/s"',
        "set logscale xy",
        "set xrange [0.05:1000]",
        f"set yrange [{min(bw * 0.05, points[0][2]) / 2:.6g}:"
        f"{max(r['gflops'] for r in roofs) * 2:.6g}]",
        "set grid",
        "set key bottom right",
        f"bw = {bw:.6g}",
        "roof(x, peak) = (bw * x < peak) ? bw * x : peak",
        *labels,
        "set samples 400",
        f"plot bw * x with lines lw 1 lc rgb 'gray' title \"memory roof, {bw:.1f} GB/s\", "
        + ", ".join(plots),
    ]) + "\n"


def draw(script_for):
    """The SVG that gnuplot draws from script_for(output path)."""
    gnuplot = deps.program("gnuplot", "--plot")
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "chart.svg")
        try:
            proc = subprocess.run([gnuplot], input=script_for(out), text=True,
                                  capture_output=True, timeout=120)
        except subprocess.TimeoutExpired:
            raise Failure("gnuplot did not finish within 120 s", 1) from None
        if proc.returncode != 0 or not os.path.exists(out):
            raise Failure(f"gnuplot failed: {proc.stderr.strip()[:300]}", 1)
        with open(out, encoding="utf-8") as f:
            return f.read()


def render(result):
    return draw(lambda out: script(result, out))


def _bar_tic(i, line):
    """Bar i's label: the library over its kernels and threads, two lines."""
    detail = (f"{line.kernels or 'no kernel set'}, "
              + (count(line.threads, "thread") if line.threads else "threads unknown"))
    return f'{_quoted(line.library)} . "\\n" . {_quoted(detail)} {i}'


def bars_script(lines, limits, naive_gflops, output):
    """The gnuplot script for the libraries' chart: one bar per library that
    ran (its median GFLOP/s), with the compute roofs and the naive loop's
    figure drawn across, into the file `output`."""
    ran = [line for line in lines if line.blas_gflops]
    if not ran:
        raise Failure("--plot needs at least one library that ran", 1)
    # The roofs at the most threads any library ran.
    roofs = stats.roofs_at(limits, max((line.threads or 0 for line in ran), default=None) or None)
    top = max([line.blas_gflops["median"] for line in ran] + [r["gflops"] for r in roofs])
    data = "\n".join(f"{line.blas_gflops['median']:.6g}" for line in ran)
    # Each library's name over its kernels and threads, on two lines: long
    # names side by side ("reference BLAS", "ATLAS") do not run into each other.
    tics = ", ".join(_bar_tic(i, line) for i, line in enumerate(ran))
    across = [(f"{r['width_bits']}-bit {'FMA' if limits.get('fma') else 'mul+add'} roof, "
               f"{r.get('threads', limits.get('threads'))} threads, {r['gflops']:.1f} GFLOP/s",
               r["gflops"]) for r in roofs]
    if naive_gflops:
        across.append((f"naive loop, {naive_gflops:.2f} GFLOP/s", naive_gflops))
    across.sort(key=lambda a: a[1])
    # Labels at least a line apart (about 1/30 of the height), each by its line.
    heights = _spread([y for _, y in across], top * 1.15 / 30)
    marks = []
    for i, ((label, y), at) in enumerate(zip(across, heights)):
        marks += [f"set arrow {i + 1} from graph 0, first {y:.6g} to graph 1, first {y:.6g} "
                  f"nohead dt {i + 2} lc rgb 'gray40'",
                  f"set label {i + 1} \"{label}\" at graph 0.01, first {at:.6g} offset 0,0.6"]
    return "\n".join([
        'set terminal svg size 900,560 dynamic noenhanced font "sans,12"',
        f"set output '{output}'",
        'set title "cblas_dgemm, 1000x2000 by 2000x3000: median GFLOP/s per library"',
        'set ylabel "GFLOP/s"',
        f"set yrange [0:{top * 1.15:.6g}]",
        "set style fill solid 0.5",
        "set boxwidth 0.6",
        "set grid ytics",
        "unset key",
        "set bmargin 4",
        f"set xrange [-0.5:{len(ran) - 0.5}]",
        f"set xtics ({tics})",
        "$bars << EOD",
        data,
        "EOD",
        *marks,
        "plot $bars using 0:1 with boxes, "
        "$bars using 0:1:(sprintf('%.1f', $1)) with labels offset 0,0.8",
    ]) + "\n"


def render_bars(lines, limits, naive_gflops):
    return draw(lambda out: bars_script(lines, limits, naive_gflops, out))


def _quoted(text):
    """A gnuplot string: node names are the cluster's, not ours."""
    return '"' + str(text).replace("\\", "\\\\").replace('"', '\\"') + '"'


# The fleet's chart stays readable, and its size bounded, at any fleet:
# the largest groups, and the flagged nodes named up to a count per group.
CHART_GROUPS_MAX = 12
CHART_NAMES_MAX = 30


def _finite(value):
    return value is not None and value == value and abs(value) != float("inf")


def _spread(values, gap):
    """Label heights for sorted `values`, each at least `gap` from the one
    below, as close to its own value as that allows."""
    out = []
    for v in values:
        out.append(max(v, out[-1] + gap) if out else v)
    return out


# The rates a chart draws, and the figure a finding names for each.
FIGURES = {"simple_gbs": "simple", "blas_gflops": "blas"}


def _flagged(nodes, group, figure):
    """(value, name) of the group's nodes whose findings name this figure:
    a chart marks a figure only where a finding names it."""
    return sorted((getattr(n, figure), n.name) for n in nodes
                  if n.group == group and _finite(getattr(n, figure))
                  and any(f.figure == FIGURES[figure] for f in n.flags))


def _names(i, flagged, low, high):
    """Labels naming the flagged points of box `i`, spread apart."""
    marks = []
    named = flagged[:CHART_NAMES_MAX]
    heights = _spread([v for v, _ in named], (high - low) / 45)
    for (v, who), y in zip(named, heights):
        marks.append(f"set arrow from {i + 0.02},{v:.6g} to {i + 0.2},{y:.6g} "
                     f"nohead lc rgb 'gray60'")
        marks.append(f"set label {_quoted(who)} at {i + 0.21},{y:.6g} left font \",9\"")
    if len(flagged) > len(named):
        more = f"{len(flagged) - len(named)} more flagged: cluster.md names them"
        marks.append(f"set label {_quoted(more)} at {i + 0.21},"
                     f"{heights[-1] + (high - low) / 45:.6g} left font \",9\"")
    return marks


def fleet_script(nodes, groups, output):
    """The gnuplot script for the fleet's chart, into the file `output`: for
    each group, the distribution of its nodes' simple GB/s (left) and blas
    GFLOP/s (right) as a box, its baseline where it has one, and its
    flagged nodes as points, named beside the box."""
    shown = sorted(groups, key=lambda g: -groups[g]["nodes"])[:CHART_GROUPS_MAX]
    lines = ['set terminal svg size 1100,600 dynamic noenhanced font "sans,11"',
             f"set output {_quoted(output)}", "set multiplot layout 1,2 title " + _quoted(
                 f"{len(nodes)} nodes: each group's distribution, its baseline, and its "
                 f"flagged nodes" + (f" ({len(shown)} largest of {len(groups)} groups)"
                                     if len(groups) > len(shown) else "")),
             "set style boxplot nooutliers", "set style fill solid 0.25", "set boxwidth 0.3",
             "set grid ytics", "set key below", "set xtics rotate by -20",
             "set bmargin 6", f"set xrange [0.5:{len(shown) + 0.6}]",
             "set xtics (" + ", ".join(f"{_quoted(g)} {i}" for i, g in enumerate(shown, 1)) + ")"]
    for figure, label in (("simple_gbs", "simple (naive loop), GB/s"),
                          ("blas_gflops", "blas (cblas_dgemm), GFLOP/s")):
        plots, marks = [], []
        values = {g: [getattr(n, figure) for n in nodes if n.group == g and _finite(
            getattr(n, figure))] for g in shown}
        everything = [v for vs in values.values() for v in vs] + [
            (groups[g].get("baseline") or {}).get(figure) for g in shown
            if _finite((groups[g].get("baseline") or {}).get(figure))]
        low, high = min(everything, default=0.0), max(everything, default=1.0)
        low, high = low - 0.08 * (high - low or high or 1), high + 0.08 * (high - low or high or 1)
        for i, name in enumerate(shown, 1):
            lines += [f"$g{i}{figure} << EOD", *(f"{v:.6g}" for v in values[name]), "EOD"]
            plots.append(f"$g{i}{figure} using ({i}):1 with boxplot lc rgb 'steelblue' "
                         + ("title \"its nodes\"" if i == 1 else "notitle"))
            flagged = _flagged(nodes, name, figure)
            if flagged:
                lines += [f"$f{i}{figure} << EOD", *(f"{v:.6g}" for v, _ in flagged), "EOD"]
                plots.append(f"$f{i}{figure} using ({i}):1 with points pt 7 lc rgb 'red' "
                             + ("title \"flagged\"" if not any("flagged" in p for p in plots)
                                else "notitle"))
                marks += _names(i, flagged, low, high)
        base = [(i, (groups[g].get("baseline") or {}).get(figure)) for i, g in
                enumerate(shown, 1)]
        base = [(i, v) for i, v in base if _finite(v)]
        if base:
            lines += [f"$base{figure} << EOD", *(f"{i} {v:.6g}" for i, v in base), "EOD"]
            plots.append(f"$base{figure} using 1:2 with points pt 2 ps 2 lc rgb 'black' "
                         f"title \"baseline\"")
        lines += [f"set title {_quoted(label)}", f"set ylabel {_quoted(label)}",
                  f"set yrange [{low:.6g}:{high:.6g}]", *marks, "plot " + ", ".join(plots),
                  "unset arrow", "unset label"]
    lines.append("unset multiplot")
    return "\n".join(lines) + "\n"


def render_fleet(nodes, groups):
    return draw(lambda out: fleet_script(nodes, groups, out))


def _changes(rows):
    """Marks for the history: a dashed line before each run whose
    configuration changed, and the last run's change against the one before
    it, in percent, as a subtitle (the axes start at zero, so a small change
    looks small)."""
    marks = [f"set arrow from {i - 0.5},graph 0 to {i - 0.5},graph 1 nohead dt 2 "
             f"lc rgb 'gray40'\nset label {_quoted('configuration changed')} at "
             f"{i - 0.45},graph 0.03 left rotate by 90 tc rgb 'gray40' font \",9\""
             for i in range(1, len(rows)) if rows[i].get("configuration") is not None
             and rows[i - 1].get("configuration") is not None
             and rows[i]["configuration"] != rows[i - 1]["configuration"]]
    said = []
    if len(rows) > 1:
        for field, name in FIGURES.items():
            now, before = rows[-1].get(field), rows[-2].get(field)
            if now is not None and before:
                said.append(f"{name} {100.0 * (now - before) / before:+.1f} %")
    return marks, (f"last run against the one before: {', '.join(said)}" if said else "")


def history_script(title, series, output):
    """The gnuplot script for a history: simple GB/s (left axis) and blas
    GFLOP/s (right axis) per run, oldest first, both from zero, the flagged
    figures marked, each change of configuration drawn."""
    rows = list(reversed(series))
    marks, change = _changes(rows)
    data = "\n".join(f"{i} {_number(e['simple_gbs'])} {_number(e['blas_gflops'])} "
                     + " ".join("1" if (e.get("marked") or {}).get(f) else "0" for f in FIGURES)
                     for i, e in enumerate(rows))
    # The run's id and its date and time, both ours: digits only.
    tics = ", ".join(f"\"run {int(e['run'])}\\n{e['time'][5:16].replace('T', ' ')}\" {i}"
                     for i, e in enumerate(rows))
    return "\n".join([
        'set terminal svg size 900,520 dynamic noenhanced font "sans,11"',
        f"set output {_quoted(output)}",
        f"set title {_quoted(title)}" + (f' . "\\n" . {_quoted(change)}' if change else ""),
        'set ylabel "simple (naive loop), GB/s"', 'set y2label "blas (cblas_dgemm), GFLOP/s"',
        "set ytics nomirror", "set y2tics", "set grid", "set key bottom left", "set bmargin 4",
        "set yrange [0:*]", "set y2range [0:*]", *marks,
        f"set xrange [-0.5:{len(rows) - 0.5}]", f"set xtics ({tics})",
        "set datafile missing 'NaN'",
        "$h << EOD", data, "EOD",
        "plot $h using 1:2 with linespoints pt 7 lc rgb 'steelblue' title \"simple GB/s\", "
        "$h using 1:3 axes x1y2 with linespoints pt 5 lc rgb 'dark-orange' "
        "title \"blas GFLOP/s\", "
        "$h using 1:($4 > 0 ? $2 : NaN) with points pt 6 ps 3 lc rgb 'red' "
        "title \"flagged\", "
        "$h using 1:($5 > 0 ? $3 : NaN) axes x1y2 with points pt 6 ps 3 lc rgb 'red' notitle",
    ]) + "\n"


def _number(value):
    return "NaN" if value is None else f"{value:.6g}"


def render_history(title, series):
    return draw(lambda out: history_script(title, series, out))
