"""The results store's schema, as the migrations that build it: each takes
the store from its index to the next version (store.py runs them)."""

# Each migration takes the schema from its index to the next version.
MIGRATIONS = [
    # 1: the runs and each node's medians in them.
    """
    CREATE TABLE runs (
        id INTEGER PRIMARY KEY,
        key TEXT NOT NULL UNIQUE,   -- what the run is, so that it is added once
        time TEXT NOT NULL,         -- ISO 8601, UTC
        kind TEXT NOT NULL,         -- cluster, run or import
        source TEXT);
    CREATE TABLE results (
        run INTEGER NOT NULL REFERENCES runs(id),
        node TEXT NOT NULL,
        grp TEXT,
        state TEXT NOT NULL,
        configuration TEXT,         -- JSON: library, kernels, threads, naive, cpu, cores
        simple_gbs REAL, blas_gflops REAL, simple_ms REAL, blas_ms REAL,
        speedup REAL, diff REAL,
        flags TEXT NOT NULL DEFAULT '[]',
        PRIMARY KEY (run, node));
    """,
    # 2: every run's own figures, the notes, the groups' own flags (a fleet
    # regression), and lookups by node and group.
    """
    ALTER TABLE results ADD COLUMN figures TEXT NOT NULL DEFAULT '[]';
    ALTER TABLE results ADD COLUMN notes TEXT NOT NULL DEFAULT '[]';
    CREATE TABLE group_flags (
        run INTEGER NOT NULL REFERENCES runs(id),
        grp TEXT NOT NULL,
        flags TEXT NOT NULL,
        PRIMARY KEY (run, grp));
    CREATE INDEX results_by_node ON results (node, run);
    CREATE INDEX results_by_group ON results (grp, run);
    """,
    # 3: the findings as data beside their sentences; rows stored before
    # have theirs read back from the sentences (_findings_from_sentences).
    """
    ALTER TABLE results ADD COLUMN findings TEXT;
    ALTER TABLE group_flags ADD COLUMN findings TEXT;
    """,
    # 4: the drain ledger: every decision this tool took on a node, so that
    # a node drained again and again is known (ledger.py).
    """
    CREATE TABLE decisions (
        id INTEGER PRIMARY KEY,
        node TEXT NOT NULL,
        time TEXT NOT NULL,         -- ISO 8601, UTC
        run TEXT,                   -- the run's key
        decision TEXT NOT NULL,     -- drained, returned, drained again, left alone, ...
        findings TEXT,              -- JSON: the findings it was taken on
        reason TEXT,                -- the reason as written to Slurm, or why nothing was done
        command TEXT NOT NULL);     -- the command that took it
    CREATE INDEX decisions_by_node ON decisions (node, time);
    """,
    # 5: the node's all-core memory bandwidth, and each CPU's rates in its
    # core screen, that the next screens set each CPU against.
    """
    ALTER TABLE results ADD COLUMN memory_gbs REAL;
    ALTER TABLE results ADD COLUMN cores TEXT;   -- JSON: {cpu: {naive, blas}} in GFLOP/s
    """,
]
