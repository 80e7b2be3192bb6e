"""Each node that ran set against a site's reference: the most specific
entry that matches it (a host list over a group, a group over a glob; among
equals, the first in the file), and a finding for each bound it falls below.
Pure: the entries come in parsed (references.py reads the file)."""

from . import findings

# The bounds an entry may set: its key -> (the row's field, the figure).
BOUNDS = {"min_simple_gbs": ("simple_gbs", "simple"), "min_blas_gflops": ("blas_gflops", "blas")}


def entry_for(entries, node, group):
    """The most specific entry that matches, or None."""
    matching = [e for e in entries if e.matches(node, group)]
    return max(matching, key=lambda e: (e.specificity(), -e.index), default=None)


def check(entries, nodes, path):
    """Flags each node that ran below its reference; records which entry
    applied to each node in node.reference."""
    for node in nodes:
        if node.state != "ok":
            continue
        entry = entry_for(entries, node.name, node.group)
        if entry is None:
            continue
        node.reference = entry.describe(path)
        for key, bound in entry.bounds.items():
            field, figure = BOUNDS[key]
            value = getattr(node, field)
            if value is not None and not value >= bound:
                node.flags.append(findings.rate(findings.BELOW_REFERENCE, figure, value,
                                                findings.REFERENCE_BOUND, bound,
                                                detail=node.reference))
