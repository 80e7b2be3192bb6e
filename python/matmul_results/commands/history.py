"""matmul-results history: a node's or a group's stored runs, as a trend."""

from .. import files, trend
from ..errors import Failure
from ..export import svg
from ..export import table as tables
from ..store import Store
from . import options

NAME = "history"
HELP = "a node's or a group's stored runs, as a trend"
DESCRIPTION = """\
One row per stored run, oldest first: the node's medians (or the group's
median of its nodes' medians), the change against the run before, what
changed in the configuration, and the flags; --plot draws the series as SVG,
each flagged figure marked on its own line.

Exit status: 0; 2 for bad usage, a store that is not there or holds no such
node or group; 1 when the chart cannot be written."""


def add(p):
    p.add_argument("store", metavar="STORE", help="the results store")
    which = p.add_mutually_exclusive_group()
    which.add_argument("--node", metavar="NAME", help="this node's runs")
    which.add_argument("--group", metavar="G",
                       help="this group's medians (as the report names it)")
    p.add_argument("--plot", metavar="FILE.svg", help="the series, as SVG")


def validate(p, args):
    options.names_a_file(p, args, "plot")


def run(args):
    options.writable(args.plot)
    with Store(args.store, create=False) as store:
        if args.node:
            series = {f"node {args.node}": trend.node_series(store, args.node)}
        elif args.group:
            series = {f"group {args.group}": trend.group_series(store, args.group)}
        else:
            series = {f"group {g}": trend.group_series(store, g) for g in store.groups()}
            if not series:
                raise Failure(f"{args.store} holds no run yet", 2)
    for title, entries in series.items():
        print(f"{title}: {len(entries)} runs")
        head = trend.header(entries)
        print(tables.text(head, trend.rows(entries), right=set(range(len(head) - 2)) - {1}))
    if args.plot:
        if len(series) != 1:
            raise Failure("--plot draws one series: give --node NAME or --group G", 2)
        (title, entries), = series.items()
        return files.write_all([(args.plot, lambda: svg.render_history(
            f"matmul-bench history of {title}", entries))])
    return 0
