"""The drain ledger, in the results store: every decision this tool took on
a node (drained, returned, drained again, left alone, not drained,
inconclusive), when, in which run, on which findings, with the reason as
written, and by which command. Slurm keeps only a node's current reason;
the ledger keeps its history, so that a node drained again and again is
known as flapping."""

import json
import sqlite3
import time

from . import model, naming
from .errors import Failure

# The decisions that count as this tool draining a node afresh.
DRAINS = ("drained", "draining")


def record(store, actions, findings_of, run, command):
    """Adds the decisions (slurm.drain.Action) actually taken: a dry run's
    are not decisions. `findings_of(node)` gives the findings each was
    taken on."""
    now = naming.utc()
    rows = [(a.node, now, run, a.outcome, json.dumps(model.encode(
        [f.to_dict() for f in findings_of(a.node)])), a.why, command)
            for a in actions if not a.outcome.startswith("would be")]
    if not rows:
        return
    conn = store.conn
    try:
        conn.execute("BEGIN IMMEDIATE")
        conn.executemany(
            "INSERT INTO decisions (node, time, run, decision, findings, reason, command) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)", rows)
        conn.execute("COMMIT")
    except sqlite3.Error as error:
        if conn.in_transaction:
            conn.execute("ROLLBACK")
        raise Failure(f"{store.path}: the decisions were not recorded: {error}", 1) from None


def drains_since(store, node, days, now=None):
    """How many times this tool drained `node` in the last `days` days
    before `now` (Unix time, default now)."""
    since = naming.utc((time.time() if now is None else now) - days * 86400)
    marks = ",".join("?" * len(DRAINS))
    (count,) = store.conn.execute(
        f"SELECT count(*) FROM decisions WHERE node = ? AND time >= ? AND decision IN ({marks})",
        (node, since, *DRAINS)).fetchone()
    return count


def rows(store, node=None):
    """Every decision, oldest first (one node's, with `node`)."""
    sql = "SELECT node, time, run, decision, reason, command FROM decisions"
    args = ()
    if node is not None:
        sql += " WHERE node = ?"
        args = (node,)
    cursor = store.conn.execute(sql + " ORDER BY time, id", args)
    names = [d[0] for d in cursor.description]
    return [dict(zip(names, values)) for values in cursor]
