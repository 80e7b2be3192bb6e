"""The one table renderer: a header and rows of cells, as aligned text for
the console or as Markdown, for the run, the libraries and the fleet.
Cells come from clusters, libraries and stores, not from us: each is shown
by the one rule for such text (untrusted.py)."""

from .. import untrusted


def text(header, rows, right=()):
    """Columns two blanks apart, each as wide as its widest cell; the
    columns numbered in `right` aligned to the right."""
    table = [list(map(untrusted.plain, header))] + [list(map(untrusted.plain, row))
                                                    for row in rows]
    widths = [max(len(r[i]) for r in table) for i in range(len(header))]
    return "\n".join(
        "  ".join(c.rjust(w) if i in right else c.ljust(w)
                  for i, (c, w) in enumerate(zip(r, widths))).rstrip() for r in table)


def markdown(header, rows, right=()):
    """A Markdown table; the columns numbered in `right` aligned right."""
    rule = "|" + "|".join("---:" if i in right else "---" for i in range(len(header))) + "|"
    return "\n".join(["| " + " | ".join(map(untrusted.markdown, header)) + " |", rule] +
                     ["| " + " | ".join(map(untrusted.markdown, row)) + " |" for row in rows])
