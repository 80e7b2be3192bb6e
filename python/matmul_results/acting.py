"""Acting on a report's findings: the retest's verdicts and --drain's
drains, carried out through Slurm (or, with --drain-dry-run, printed), and
every decision recorded in the store's drain ledger."""

from . import ledger
from .errors import Failure, say
from .slurm import drain
from .store import Store


def act(nodes, groups, names, key, options, state, retest):
    """The retest's verdicts and --drain's drains, carried out (or, with
    --drain-dry-run, printed) and recorded in the store's ledger: the
    report's lines of what was done. During a fleet regression nothing is
    drained for its speed: the cause is shared."""
    store = None
    if options.store:
        try:
            store = Store(options.store)
        except Failure as failure:
            say(f"the drain ledger not read or written: {failure}")
    try:
        done, said = _decide(nodes, groups, names, key, options, state, retest, store)
        if store is not None:
            by_name = {n.name: n for n in nodes}
            try:
                ledger.record(store, done, lambda name: by_name[name].flags
                              + by_name[name].notes if name in by_name else [], key,
                              "cluster --retest-drained" if retest else "cluster --drain")
            except Failure as failure:
                say(str(failure))
                said.append(f"not recorded in the ledger: {failure}")
    finally:
        if store is not None:
            store.close()
    return said + drain.describe(done)


def _decide(nodes, groups, names, key, options, state, retest, store):
    done = []
    if retest:
        drains_of = ((lambda name: ledger.drains_since(store, name, drain.FLAP_DAYS))
                     if store is not None else (lambda name: 0))
        done += drain.carry_out(drain.retest_verdicts(nodes, retest.nodes, key, drains_of),
                                False)
        retest.settled.update(a.node for a in done if a.outcome != "drain failed")
    shared = [name for name, g in groups.items() if g.get("flags")]
    said = []
    if options.acts() and shared:
        said = [f"a fleet regression in {', '.join(shared)}: none of its nodes drained for "
                f"its speed, since the cause is shared (a library, a setting, a firmware "
                f"rolled out everywhere) and draining nodes one by one would not mend it; a "
                f"wrong result still drains"]
    if options.acts():
        limit = options.drain_max if options.drain_max is not None else drain.default_limit(
            len(names))
        seen = drain.states(partition=(state or {}).get("partition"))
        asked = [n for n in nodes if n.name not in (retest.nodes if retest else {})]
        done += drain.carry_out(drain.plan(asked, seen, limit, key, set(shared)),
                                options.drain_dry_run)
    return done, said
