"""The results store: every run, each node's figures in it and the
configuration they were measured with, in one SQLite file, so that each
node and each group can be set against its own history.

Only the one process that writes a report writes the store; nodes never
do (SQLite's locking is not safe on network filesystems). Each run is
added in one transaction: two runs adding at once on a local disk both
land, one after the other. The schema has a version (PRAGMA user_version)
and migrations: a store of an older schema is brought up to date when
opened; a newer one, or a file that is not a store, is refused."""

import json
import os
import sqlite3

from . import bounded, model
from .errors import Failure, say
from .fleet import Finding, cores, legacy
from .store_schema import MIGRATIONS

# 'MMBR' in the file's header: a SQLite file of another program's is not ours.
APPLICATION_ID = 0x4D4D4252
SCHEMA_VERSION = len(MIGRATIONS)
# Filesystems on which SQLite's locking cannot be trusted.
NETWORK_FILESYSTEMS = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "lustre", "gpfs", "beegfs",
                       "ceph", "glusterfs", "fuse.sshfs", "fuse.glusterfs", "9p", "afs",
                       "fuse.cephfs", "panfs", "wekafs", "orangefs"}
# Seconds a writer waits for another's transaction to end.
LOCK_WAIT = 60


def _failure(path, error, doing):
    if "locked" in str(error) or "busy" in str(error):
        return Failure(f"{path}: {doing}: another process held it locked for {LOCK_WAIT} s", 1)
    return Failure(f"{path}: {doing}: {error}", 1)


FIGURE_COLUMNS = ("simple_gbs", "blas_gflops", "simple_ms", "blas_ms", "speedup", "diff",
                  "memory_gbs")


def filesystem_of(path):
    """The type of the filesystem that holds `path` (Linux), or None."""
    try:
        with open("/proc/self/mountinfo", encoding="utf-8") as f:
            mounts = [line.split() for line in f]
    except OSError:
        return None
    where = os.path.realpath(os.path.dirname(os.path.abspath(path)))
    best, kind = "", None
    for fields in mounts:
        point = fields[4].encode().decode("unicode_escape")
        dash = fields.index("-") if "-" in fields else None
        inside = where == point or where.startswith(point.rstrip("/") + "/")
        if dash and inside and len(point) > len(best):
            best, kind = point, fields[dash + 1]
    return kind


def _findings_from_sentences(conn):
    """Schema 3's findings for the rows of older versions, which stored the
    sentences alone."""
    rows = conn.execute("SELECT rowid, flags, notes FROM results WHERE findings IS NULL")
    def said(column):
        return [t for t in _json(column, list, []) if isinstance(t, str)]
    conn.executemany("UPDATE results SET findings = ? WHERE rowid = ?", [
        (_dump([legacy.from_text(t) for t in said(flags)]
               + [legacy.from_text(t, False) for t in said(notes)]), rowid)
        for rowid, flags, notes in rows.fetchall()])
    rows = conn.execute("SELECT rowid, flags FROM group_flags WHERE findings IS NULL")
    conn.executemany("UPDATE group_flags SET findings = ? WHERE rowid = ?", [
        (_dump([legacy.from_text(t) for t in said(flags)]), rowid)
        for rowid, flags in rows.fetchall()])


# Python steps after a migration's SQL, by the version it brings the store to.
AFTER = {3: _findings_from_sentences}


# A node whose every run was disturbed: kept, but no baseline of its own
# history or its group's (those read 'ok' rows alone).
DISTURBED = "disturbed"


def stored_state(node):
    return DISTURBED if node.state == "ok" and node.disturbance else node.state


def _dump(findings):
    return json.dumps(model.encode([f.to_dict() for f in findings]))


def _json(value, kind, fallback):
    """A column's JSON as a row holds it, if it is of `kind`; `fallback`
    where it holds none that reads: a store's rows are read, not believed."""
    if not isinstance(value, str):
        return fallback
    try:
        data = bounded.loads(value, "a store row")
    except Failure:
        return fallback
    return data if isinstance(data, kind) else fallback


def _load(text):
    return [Finding.from_dict(model.decode(d) if isinstance(d, dict) else d)
            for d in _json(text, list, [])[:1000]]


def _number(value):
    return value if model.is_number(value) and value == value else None


def migrate(conn, upto=SCHEMA_VERSION):
    """Brings the store's schema to version `upto`, in one transaction (two
    processes opening a new store at once: the second finds it done)."""
    conn.execute("BEGIN IMMEDIATE")
    try:
        version = conn.execute("PRAGMA user_version").fetchone()[0]
        for number in range(version, upto):
            for statement in MIGRATIONS[number].split(";"):
                if statement.strip():
                    conn.execute(statement)
            if number + 1 in AFTER:
                AFTER[number + 1](conn)
            conn.execute(f"PRAGMA user_version = {number + 1}")
        conn.execute(f"PRAGMA application_id = {APPLICATION_ID}")
        conn.execute("COMMIT")
    except BaseException:
        if conn.in_transaction:
            conn.execute("ROLLBACK")
        raise


class Store:
    def __init__(self, path, create=True):
        self.path = path
        if not create and not os.path.exists(path):
            raise Failure(f"{path}: no such store", 2)
        kind = filesystem_of(path)
        if kind in NETWORK_FILESYSTEMS:
            say(f"warning: the store {path} is on a network filesystem ({kind}): SQLite's "
                f"locking is not safe there, and two runs writing it at once can corrupt it. "
                f"Keep the store on a local disk of the machine that writes the reports.")
        try:
            # Autocommit: each change below is its own explicit transaction.
            self.conn = sqlite3.connect(path, timeout=LOCK_WAIT, isolation_level=None)
            # Text another writer left that is no UTF-8 is read, not a traceback.
            self.conn.text_factory = lambda raw: raw.decode("utf-8", "replace")
            self._check_and_migrate()
        except sqlite3.OperationalError as e:
            raise _failure(path, e, "cannot open it") from None
        except sqlite3.DatabaseError as e:
            raise Failure(f"{path}: not a matmul-results store ({e})", 2) from None
        except OSError as e:
            raise Failure(f"{path}: cannot open it: {e.strerror or e}", 2) from None

    def _check_and_migrate(self):
        conn = self.conn
        app = conn.execute("PRAGMA application_id").fetchone()[0]
        version = conn.execute("PRAGMA user_version").fetchone()[0]
        tables = conn.execute("SELECT count(*) FROM sqlite_master").fetchone()[0]
        if app != APPLICATION_ID and (tables or version):
            raise Failure(f"{self.path}: a SQLite file, but not a matmul-results store "
                          f"(application id {app:#x}): refused, nothing written", 2)
        if version > SCHEMA_VERSION:
            raise Failure(f"{self.path}: written by a newer matmul-results (store schema "
                          f"{version}; this one reads up to {SCHEMA_VERSION})", 2)
        if version < SCHEMA_VERSION:
            migrate(conn)
        conn.execute("PRAGMA quick_check").fetchone()

    def close(self):
        self.conn.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def add(self, key, time, kind, source, nodes, groups=None):
        """Adds one run of fleet.Node rows (and its groups' own flags);
        returns (run id, whether it was added: a run of this key already
        stored is not added again)."""
        conn = self.conn
        try:
            conn.execute("BEGIN IMMEDIATE")
            found = conn.execute("SELECT id FROM runs WHERE key = ?", (key,)).fetchone()
            if found:
                conn.execute("ROLLBACK")
                return found[0], False
            run = conn.execute("INSERT INTO runs (key, time, kind, source) VALUES (?, ?, ?, ?)",
                               (key, time, kind, source)).lastrowid
            conn.executemany(
                "INSERT INTO results (run, node, grp, state, configuration, simple_gbs, "
                "blas_gflops, simple_ms, blas_ms, speedup, diff, memory_gbs, flags, figures, "
                "notes, findings, cores) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                "?)",
                [(run, n.name, n.group, stored_state(n),
                  json.dumps(n.configuration(), sort_keys=True) if n.state == "ok" else None,
                  *(getattr(n, c) for c in FIGURE_COLUMNS),
                  json.dumps([f.text for f in n.flags]), json.dumps(model.encode(n.samples)),
                  json.dumps([f.text for f in n.notes]), _dump(n.flags + n.notes),
                  json.dumps(cores.rates_to_keep(n.cpus)) if n.cpus else None)
                 for n in nodes])
            conn.executemany("INSERT INTO group_flags (run, grp, flags, findings) "
                             "VALUES (?, ?, ?, ?)",
                             [(run, name, json.dumps([f.text for f in g["flags"]]),
                               _dump(g["flags"]))
                              for name, g in (groups or {}).items() if g.get("flags")])
            conn.execute("COMMIT")
            return run, True
        except BaseException as e:
            if conn.in_transaction:
                conn.execute("ROLLBACK")
            if isinstance(e, sqlite3.Error):
                raise _failure(self.path, e, "the run was not added") from None
            raise

    def run(self, run_id):
        """(id, time) of the run of this id; Failure if none."""
        row = None
        if str(run_id).isdigit():
            row = self.conn.execute("SELECT id, time FROM runs WHERE id = ?",
                                    (int(run_id),)).fetchone()
        if row is None:
            raise Failure(f"{self.path} holds no run {run_id} (its runs: "
                          f"{self.describe_runs()})", 2)
        return row

    def describe_runs(self):
        ids = [r[0] for r in self.conn.execute("SELECT id FROM runs ORDER BY id")]
        return f"{ids[0]} to {ids[-1]}" if ids else "none"

    def group_flags(self, group):
        """{run: [Finding]}: the group's own flags (fleet regressions) per run."""
        return {run: _load(found) for run, found in self.conn.execute(
            "SELECT run, findings FROM group_flags WHERE grp = ?", (group,))}

    def groups(self):
        return [g for (g,) in self.conn.execute(
            "SELECT DISTINCT grp FROM results WHERE grp IS NOT NULL ORDER BY grp")]

    def node_history(self, name, exclude_key=None, before=None):
        """The node's runs that ran, newest first (the run of `exclude_key`
        left out, none after `before`)."""
        return self._results("results.node = ? AND results.state = 'ok'", [name], exclude_key,
                             before)

    def group_history(self, group, exclude_key=None, before=None):
        """The group's nodes' runs that ran, newest first."""
        return self._results("results.grp = ? AND results.state = 'ok'", [group], exclude_key,
                             before)

    def node_runs(self, name):
        """Every run of the node, whatever its state, newest first."""
        return self._results("results.node = ?", [name])

    def _results(self, where, args, exclude_key=None, before=None):
        """Stored rows (dicts), newest run first, that match `where`."""
        sql = ("SELECT runs.id AS run, runs.time AS time, results.* FROM results JOIN runs "
               "ON runs.id = results.run WHERE " + where)
        args = list(args)
        if exclude_key is not None:
            sql += " AND runs.key != ?"
            args.append(exclude_key)
        if before is not None:
            sql += " AND runs.time <= ?"
            args.append(before)
        sql += " ORDER BY runs.time DESC, runs.id DESC"
        cursor = self.conn.execute(sql, args)
        names = [d[0] for d in cursor.description]
        out = []
        for values in cursor:
            row = dict(zip(names, values))
            row["configuration"] = _json(row["configuration"], dict, None)
            row["cores"] = _json(row.get("cores"), dict, None)
            row["time"] = str(row["time"])
            for column in FIGURE_COLUMNS:
                row[column] = _number(row.get(column))
            found = _load(row.pop("findings"))
            row["flags"] = [f for f in found if f.is_flag]
            row["notes"] = [f for f in found if not f.is_flag]
            out.append(row)
        return out
