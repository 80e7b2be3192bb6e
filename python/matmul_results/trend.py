"""The history command's series: a node's or a group's stored runs, oldest
first, each with its change against the one before and what changed in its
configuration; marked where a finding of the series' own names a figure."""

from .errors import Failure
from .fleet import history

# Each figure's column: its heading and format. The all-core memory figure
# only where the series has it (stores before the core screen have not).
COLUMNS = {"simple_gbs": ("simple GB/s", "{:.2f}"), "blas_gflops": ("blas GFLOP/s", "{:.1f}"),
           "memory_gbs": ("memory GB/s", "{:.1f}")}


def figures(series):
    return [f for f, _ in history.FIGURES
            if f != "memory_gbs" or any(e.get(f) is not None for e in series)]


def header(series):
    return ["run", "time (UTC)"] + [h for f in figures(series)
                                    for h in (COLUMNS[f][0], "change")] + [
        "configuration", "flags"]


def rows(series):
    """The history table's rows, oldest first, under header(series)."""
    out, previous = [], None
    shown = figures(series)
    for entry in reversed(series):
        cells = [entry["run"], entry["time"].replace("T", " ").rstrip("Z")]
        for field in shown:
            value = entry.get(field)
            before = previous.get(field) if previous else None
            cells.append("" if value is None else COLUMNS[field][1].format(value))
            cells.append("" if value is None or not before else
                         f"{100.0 * (value - before) / before:+.1f} %")
        changed = ""
        if previous and previous["configuration"] != entry["configuration"]:
            changed = "changed: " + history.changes(previous["configuration"] or {},
                                                    entry["configuration"] or {})
        out.append(cells + [changed, entry.get("flags_text", "")])
        previous = entry
    return out


def _marked(found):
    """{figure field: True} of the rates these findings name."""
    return {field: True for field, figure in history.FIGURES
            if any(f.figure == figure for f in found)}


def node_series(store, name):
    series = []
    for row in store.node_runs(name):
        entry = dict(row)
        entry["flags_text"] = "; ".join(f.text for f in row["flags"])
        entry["marked"] = _marked(row["flags"])
        series.append(entry)
    if not series:
        raise Failure(f"{store.path} holds no run of node {name}", 2)
    return series


def group_series(store, group):
    series = history.group_series(store.group_history(group))
    if not series:
        raise Failure(f"{store.path} holds no run of group {group!r} (its groups: "
                      f"{'; '.join(store.groups()) or 'none'})", 2)
    own = store.group_flags(group)
    for entry in series:
        found = own.get(entry["run"], [])
        said = [f.text for f in found] + (
            [f"{entry['flagged']} of {entry['nodes']} nodes flagged"] if entry["flagged"] else [])
        entry["flags_text"] = "; ".join(said)
        # The chart marks the group's own findings, not its nodes'.
        entry["marked"] = _marked(found)
    return series
