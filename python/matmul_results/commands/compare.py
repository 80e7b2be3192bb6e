"""matmul-results compare: two exports, figure by figure."""

from .. import compare, model, stats
from ..export import text

NAME = "compare"
HELP = "compare two exports"
DESCRIPTION = """\
Each figure's medians side by side, their ratio, a Mann-Whitney U p-value
over the runs, and a verdict at alpha = 0.05. The roofs, and the shares of
them, are tested only where each run had its own limits probe: where one
probe served a result's runs (the default since 14 December 2026; `run
--probe-each-round` gives each its own), they are one measurement, and
their row says "not tested". Exports of every version so far are read.

Exit status: 0 whatever the verdict; 2 for a file that is not an export."""


def add(p):
    p.add_argument("old", metavar="OLD.json", help="the earlier export")
    p.add_argument("new", metavar="NEW.json", help="the later export")


def validate(p, args):
    pass


def run(args):
    old, new = model.load(args.old), model.load(args.new)
    for line in compare.differences(old, new):
        print(f"differs: {line}")
    floor = stats.min_p(len(old.runs), len(new.runs))
    if floor > stats.ALPHA:
        print(f"too few runs for a verdict: {len(old.runs)} and {len(new.runs)} runs can "
              f"give no p-value below {floor:.3f}; at alpha = {stats.ALPHA} take 4 or more of "
              f"each")
    compared = compare.rows(old, new)
    print(text.compare_table(compared))
    print(compare.bottom_line(compared))
    return 0
