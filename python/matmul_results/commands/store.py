"""matmul-results store: exports written before, into a store (import);
the drain ledger, out of it (ledger)."""

import collections

from .. import importer, ledger, signals, untrusted
from ..errors import Failure, say
from ..export import table
from ..store import Store

NAME = "store"
HELP = "add exports to a results store, or list its drain ledger"
DESCRIPTION = """\
import: adds exports written before to the store: a cluster folder (DIR
with nodes/*.json) as one run, a run's export (FILE.json) as one run, a
folder of exports as one run each. What the store holds already is not
added again. Every export of every version so far is read.

ledger: lists every decision the cluster mode took on a node (drained,
returned, drained again, left alone, not drained), oldest first, and then
each node's counts: --node NAME for one node's. A node drained 3 times in
30 days is flapping, and no retest returns it.

Exit status: 0; 2 for a path that holds no export, or one that is not an
export (each named in a line; the others are still added), or a store that
does not exist (ledger); 1 when the store cannot be written."""


def add(p):
    p.add_argument("action", choices=["import", "ledger"], help="what to do: import, ledger")
    p.add_argument("store", metavar="STORE", help="the results store (import: made if missing)")
    p.add_argument("sources", nargs="*", metavar="PATH",
                   help="import: cluster folders or exports")
    p.add_argument("--node", metavar="NAME", help="ledger: this node's decisions alone")


def validate(p, args):
    if args.action == "import" and not args.sources:
        p.error("import needs at least one PATH")
    if args.action == "ledger" and args.sources:
        p.error("ledger takes no PATH")


def print_ledger(store, node):
    rows = ledger.rows(store, node)
    print(table.text(["time", "node", "decision", "command", "reason"],
                     [[r["time"], r["node"], r["decision"], r["command"], r["reason"] or ""]
                      for r in rows]))
    counts = collections.defaultdict(collections.Counter)
    for r in rows:
        counts[r["node"]][r["decision"]] += 1
    for name, counted in sorted(counts.items()):
        print(f"{untrusted.plain(name)}: "
              + ", ".join(f"{n} {what}" for what, n in counted.most_common()))


def run(args):
    if args.action == "ledger":
        with Store(args.store, create=False) as store:
            print_ledger(store, args.node)
        return 0
    status, said = 0, 0
    with Store(args.store) as store:
        try:
            for source in args.sources:
                try:
                    for step in importer.import_path(store, source):
                        # An export added is said before a stopping signal is
                        # heard: what the user reads is what the store holds.
                        with signals.held():
                            try:
                                line = step()
                            except Failure as failure:  # one export of a folder's
                                say(str(failure))
                                status = status or failure.status
                                continue
                            print(line, flush=True)
                            said += 1
                except Failure as failure:  # the path: nothing there, no export in it
                    say(str(failure))
                    status = status or failure.status
        except KeyboardInterrupt:
            say(f"interrupted: {said} exports imported before it are in {args.store}, whole; "
                f"importing the same paths again adds only the rest")
            raise
    return status
