"""What the text exporters share: number formats, the limits in a line,
and the warning for disturbed rounds."""

from ..fleet import disturbance


def count(n, word):
    """"1 node", "2 nodes": a count with its noun."""
    return f"{n} {word}" if n == 1 else f"{n} {word}s"


def fmt(value, form):
    return "n/a" if value is None else form.format(value)


def limits_text(limits):
    """The roofs in a line: how they were measured, and over how many rounds."""
    if not limits:
        return "not measured"
    sustained = limits.get("method") == "sustained"
    rounds = limits.get("rounds")
    plural = "s" if rounds != 1 else ""
    if not sustained:
        how = "best burst"
    elif limits.get("paired") == "once":
        how = f"sustained, measured once for its {rounds} round{plural}"
    else:
        how = f"sustained, median of {rounds} round{plural}"
    build = limits.get("memory_roof_build")
    memory = (f"memory roof {limits['memory_roof_gbs']:.1f} GB/s (one core, {how}"
              + (f", {build} loads" if build else "") + ")")
    if limits.get("memory_burst_gbs"):
        memory += f"; fastest single pass {limits['memory_burst_gbs']:.1f} GB/s (a burst)"
    by_threads = {}
    for r in limits.get("compute_roofs") or []:
        by_threads.setdefault(r.get("threads", limits.get("threads")), []).append(
            f"{r['width_bits']}-bit {r['gflops']:.1f}")
    kind = "FMA" if limits.get("fma") else "multiply + add (no FMA)"
    roofs = "; ".join(f"{t} thread{'s' if t != 1 else ''} {', '.join(v)}"
                      for t, v in by_threads.items()) or "n/a"
    clock = limits.get("core_clock_ghz")
    return (f"{memory}; compute roofs ({kind}{', sustained' if sustained else ''}) {roofs} "
            "GFLOP/s" + (f"; core clock {clock:.2f} GHz" if clock else ""))


def group_title(key, runs):
    """One line that names a group of runs by what sets it apart."""
    return (f"{key.host or 'unknown host'}, {key.cpu_model or 'unknown CPU'}; "
            f"{key.library or 'unknown library'} {key.library_core or ''} "
            f"({key.library_threads} threads); naive loop {key.naive_variant}; {len(runs)} runs")


def disturbed_warning(runs):
    """One line when any of these runs (model.Run) was disturbed, naming the
    worst cause; None when none was."""
    found = [(i, disturbance.Disturbance.from_dict(r.figures.get("disturbance")))
             for i, r in enumerate(runs, 1)]
    found = [(i, d) for i, d in found if d is not None]
    if not found:
        return None
    worst = max((d for _, d in found), key=lambda d: d.share / d.bound)
    rounds = ", ".join(str(i) for i, _ in found)
    return (f"warning: {len(found)} of {len(runs)} runs disturbed (run {rounds}; worst: "
            f"{disturbance.describe(worst)}): their figures say little of this machine; "
            f"run again when it is quiet")
