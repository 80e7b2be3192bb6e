"""The fleet report as a person reads it, at three nodes or at thousands:
a summary first (counts per state, flag and note; each group's median and
its change; every flagged node with its reason), then the full table, in
the Markdown while the fleet is small and in cluster.csv always."""

import collections
import csv
import io

from .. import fleet, problem, untrusted
from ..fleet import disturbance, rules
from ..fleet import findings as F
from . import table as tables
from .common import count

# Up to this many nodes, the Markdown and the console carry the full table;
# beyond, it is in cluster.csv (and every figure in cluster.json).
FULL_TABLE_MAX = 100
# Nodes with notes and no flag, listed by name up to this many.
NOTES_LISTED_MAX = 200
# A line of the summary or of the actions: node names, Slurm's reasons and
# paths in it, bounded as a whole.
LINE_LIMIT = 2000


def _md(line):
    return untrusted.markdown(line, LINE_LIMIT)


def _said(line):
    return untrusted.plain(line, LINE_LIMIT)


def _cell(value, form):
    return "" if value is None else form.format(value)


HEADER = ["node", "state", "simple ms", "simple GB/s", "vs group", "blas ms", "blas GFLOP/s",
          "vs group", "speedup", "diff", "kernels", "naive build", "CPU", "flags"]


def cells(node):
    return [node.name, node.state, _cell(node.simple_ms, "{:.1f}"),
            _cell(node.simple_gbs, "{:.2f}"),
            _cell(node.simple_deviation, "{:+.1f} %"), _cell(node.blas_ms, "{:.1f}"),
            _cell(node.blas_gflops, "{:.1f}"), _cell(node.blas_deviation, "{:+.1f} %"),
            _cell(node.speedup, "{:.1f}"), _cell(node.diff, problem.DIFF_FORMAT),
            node.kernels or "", node.naive or "",
            "" if node.cpu is None else f"{node.cpu} ({node.cores} cores)", reasons(node)]


def reasons(node):
    return "; ".join(F.texts(node.flags) + ([node.reason] if node.reason else [])
                     + F.texts(node.notes))


def inconclusive(nodes):
    return [n for n in nodes if disturbance.verdict(n) == "inconclusive"]


def counts(nodes):
    """{state: n}, {flag kind: nodes}, {note kind: nodes}."""
    states = collections.Counter(n.state for n in nodes)
    flags = collections.Counter(k for n in nodes for k in F.kinds(n.flags))
    notes = collections.Counter(k for n in nodes for k in F.kinds(n.notes))
    return states, flags, notes


def _listed(counter):
    return ", ".join(f"{n} {what}" for what, n in counter.most_common()) or "none"


def _change(group, figure):
    base = group.get("baseline") or {}
    value = base.get(f"{figure}_change")
    return "" if value is None else f"{value:+.1f} %"


def _median(group, rate, form):
    """A group's median of a rate; none where no node of it was judged (all
    disturbed: their figures are no group's median)."""
    return form.format(group[rate]["median"]) if group.get(rate) else ""


def group_rows(groups):
    return [[name, g["nodes"], _median(g, "simple_gbs", "{:.2f}"), _change(g, "simple_gbs"),
             _median(g, "blas_gflops", "{:.1f}"), _change(g, "blas_gflops"),
             (g.get("baseline") or {}).get("label", ""),
             "; ".join(F.texts(g.get("flags", []) + g.get("notes", [])))]
            for name, g in groups.items()]


def group_dict(group):
    """A group as cluster.json holds it: its findings' sentences where they
    always were, and the findings themselves beside them."""
    out = {k: ({f: x for f, x in v.items() if f not in ("values", "thresholds")}
               if isinstance(v, dict) else v)
           for k, v in group.items() if k not in ("flags", "notes")}
    if "flags" in group or "notes" in group:
        flags, notes = group.get("flags", []), group.get("notes", [])
        out["flags"] = F.texts(flags)
        out["notes"] = F.texts(notes)
        out["findings"] = [f.to_dict() for f in flags + notes]
    return out


GROUP_HEADER = ["group", "nodes", "simple GB/s, median", "change", "blas GFLOP/s, median",
                "change", "baseline", "flags"]


def summary_lines(nodes, groups, context):
    states, flags, notes = counts(nodes)
    out = [f"{count(len(nodes), 'node')}: {_listed(states)}.",
           f"Flagged: {count(len(fleet.flagged(nodes)), 'node')} ({_listed(flags)}).",
           f"Notes: {_listed(notes)}."]
    unsure = inconclusive(nodes)
    if unsure:
        out.append(f"Inconclusive: {count(len(unsure), 'node')}, whose runs were disturbed: "
                   f"neither drained nor returned, and left out of their groups' medians.")
    for line in context.get("lines", []):
        out.append(line)
    return out


def markdown(nodes, groups, thresholds, context):
    """The report; `context` holds what the run was set against (store,
    baseline, references) as lines of text."""
    out = [f"# matmul-bench on {count(len(nodes), 'node')}", ""]
    out += [_md(line) + "  " for line in summary_lines(nodes, groups, context)]
    regressions = [(name, f.text) for name, g in groups.items() for f in g.get("flags", [])]
    if regressions:
        out += ["", "## Fleet regressions", ""]
        out += [f"- {_md(name)}: {_md(flag)}" for name, flag in regressions]
    out += ["", "## Groups", "", tables.markdown(GROUP_HEADER, group_rows(groups),
                                                  right={1, 2, 3, 4, 5})]
    flagged = fleet.flagged(nodes)
    out += ["", f"## Flagged nodes ({len(flagged)})", ""]
    out.append(tables.markdown(["node", "group", "simple GB/s", "blas GFLOP/s", "reason"],
                               [[n.name, n.group or "", _cell(n.simple_gbs, "{:.2f}"),
                                 _cell(n.blas_gflops, "{:.1f}"), reasons(n)] for n in flagged],
                               right={2, 3}) if flagged else "None.")
    why = [(name, f.text) for name, g in groups.items() for f in g.get("notes", [])
           if f.kind == F.WHY]
    if why:
        out += [""] + [f"- {_md(name)}: {_md(said)}" for name, said in why]
    unsure = inconclusive(nodes)
    if unsure:
        out += ["", f"## Inconclusive nodes ({len(unsure)})", ""]
        out.append(tables.markdown(["node", "group", "simple GB/s", "blas GFLOP/s", "why"], [
            [n.name, n.group or "", _cell(n.simple_gbs, "{:.2f}"), _cell(n.blas_gflops, "{:.1f}"),
             "; ".join(F.texts(f for f in n.notes if f.kind == F.INCONCLUSIVE))]
            for n in unsure], right={2, 3}))
    acted = context.get("actions")
    if acted:
        out += ["", "## Acting on findings", ""] + [f"- {_md(line)}" for line in acted]
        out += ["", "Drained by this tool: the reason starts with \"mmb:\" and the key fact. "
                "A node that someone else drained, downed or reserved keeps its state and "
                "reason."]
    noted = [n for n in nodes if n.notes and not n.flags]
    if noted:
        out += ["", f"## Notes ({len(noted)} nodes not flagged)", ""]
        out.append(tables.markdown(["node", "note"], [[n.name, "; ".join(F.texts(n.notes))]
                                                      for n in noted[:NOTES_LISTED_MAX]]))
        if len(noted) > NOTES_LISTED_MAX:
            out.append(f"\nAnd {len(noted) - NOTES_LISTED_MAX} more: cluster.csv lists them.")
    out += ["", "## Every node", ""]
    if len(nodes) <= FULL_TABLE_MAX:
        out.append(tables.markdown(HEADER, [cells(n) for n in nodes]))
    else:
        out.append(f"All {len(nodes)} nodes are in cluster.csv, one row each (and every "
                   f"figure in cluster.json).")
    out += ["", rules_note(thresholds)]
    return "\n".join(out) + "\n"


def rules_note(thresholds):
    """The report's last paragraph: the rules its findings were set by."""
    sigma = thresholds["slow_mads"] / rules.SIGMA_PER_MAD
    note = (f"Slow: below its peers' median by more than {thresholds['slow_mads']:g} median "
            f"absolute deviations of healthy noise ({sigma:.1f} σ; the noise of the group's "
            f"history, of its nodes where there are {rules.PEERS_FOR_NOISE} or more, or else "
            f"the platform's) and by more than {thresholds['slow_percent']:g} %, or below half "
            f"of it whatever the noise; drained beyond {rules.DRAIN_MADS:g} MADs "
            f"({rules.DRAIN_MADS / rules.SIGMA_PER_MAD:.1f} σ) or below half. "
            f"Faulty: a diff above the rounding-error bound {problem.DIFF_BOUND:.4f} (or not a "
            f"number), the library's error beyond its bound, or a failed run.")
    if "regress_mads" in thresholds:
        note += (f" Regressed: below its own baseline by as much, with "
                 f"{thresholds['regress_mads']:g} MADs and {thresholds['regress_percent']:g} "
                 f"%; improved: above it by as much.")
    return note


def text(nodes, groups, context):
    """The console's report: the summary, the table while the fleet is
    small, and one line per flag and note."""
    out = [_said(line) for line in summary_lines(nodes, groups, context)]
    for name, g in groups.items():
        out += [_said(f"{name}: {f.text}") for f in g.get("flags", []) + g.get("notes", [])]
    if len(nodes) <= FULL_TABLE_MAX:
        out.append(tables.text(HEADER[:-1], [cells(n)[:-1] for n in nodes]))
    for node in nodes:
        said = F.texts(node.flags) + ([node.reason] if node.reason else [])
        if len(nodes) <= FULL_TABLE_MAX:
            said += F.texts(node.notes)
        out += [f"{untrusted.plain(node.name)}: {untrusted.plain(what)}" for what in said]
    out += [_said(line) for line in context.get("actions") or []]
    return "\n".join(out) + "\n"


CSV_HEADER = HEADER[:-1] + ["group", "flags", "notes", "reason", "reference", "baseline"]


def csv_table(nodes):
    buffer = io.StringIO()
    writer = csv.writer(buffer, lineterminator="\n")
    writer.writerow(CSV_HEADER)
    for n in nodes:
        writer.writerow(map(untrusted.csv_cell, cells(n)[:-1] + [
            n.group or "", "; ".join(F.texts(n.flags)), "; ".join(F.texts(n.notes)), n.reason,
            n.reference or "", (n.baseline or {}).get("label", "")]))
    return buffer.getvalue()
