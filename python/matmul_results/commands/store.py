"""matmul-results store import: exports written before, into a store."""

from .. import importer
from ..errors import Failure, say
from ..store import Store

NAME = "store"
HELP = "add exports written before to a results store"
DESCRIPTION = """\
Adds exports written before to the store: a cluster folder (DIR with
nodes/*.json) as one run, a run's export (FILE.json) as one run, a folder
of exports as one run each. What the store holds already is not added
again. Every export of every version so far is read.

Exit status: 0; 2 for a path that holds no export, or one that is not an
export (each named in a line; the others are still added); 1 when the store
cannot be written."""


def add(p):
    p.add_argument("action", choices=["import"], help="what to do: import")
    p.add_argument("store", metavar="STORE", help="the results store (made if missing)")
    p.add_argument("sources", nargs="+", metavar="PATH", help="cluster folders or exports")


def validate(p, args):
    pass


def run(args):
    status = 0
    with Store(args.store) as store:
        for source in args.sources:
            try:
                for line in importer.import_path(store, source):
                    print(line)
            except Failure as failure:
                say(str(failure))
                status = status or failure.status
    return status
