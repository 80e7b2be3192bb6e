"""Results into the store: a run's export as the run command writes it,
and exports written before (a cluster folder, a run's export, a folder
of them), each added once however often it is imported."""

import hashlib
import os

from . import bounded, fleet, model, naming, untrusted
from .slurm import folder as run_folder
from .errors import Failure


def add_result(store, result, text, kind, source, written=None):
    """Adds one export (`text`, its JSON) as a run of one node; returns
    (run id, whether it was added)."""
    name = (result.extra or {}).get("node") or naming.short_host(
        result.runs[0].machine.host) or "localhost"
    if not untrusted.name_ok(name):
        raise Failure(f"{source}: refused: {untrusted.plain(repr(name), 80)} is not a node's "
                      f"name", 2)
    node = fleet.alone(name, result)
    key = "export:" + hashlib.sha256(text.encode() if isinstance(text, str) else text).hexdigest()
    when = (result.environment or {}).get("date")
    when = when if isinstance(when, str) and len(when) <= 40 else naming.utc(written)
    return store.add(key, when, kind, source, [node])


def _said(path, run_id, added, nodes):
    return (f"{path}: added as run {run_id} ({nodes} node{'s' if nodes != 1 else ''})" if added
            else f"{path}: in the store already, as run {run_id}")


def import_file(store, path):
    text = bounded.read(path)
    data = bounded.loads(text, path)
    # A node's export in a run folder is that node's: one naming another is
    # no result of it.
    if os.path.basename(os.path.dirname(os.path.abspath(path))) == "nodes":
        own = os.path.basename(path)[:-len(".json")]
        why = run_folder.Binding().why_not(own, data)
        if why:
            raise Failure(f"{path}: refused: not this run's result ({why})", 2)
    result = model.from_dict(data, path)
    run_id, added = add_result(store, result, text, "import", os.path.abspath(path),
                               os.path.getmtime(path))
    return _said(path, run_id, added, 1)


def import_cluster(store, folder):
    names, state = run_folder.report_names(folder)
    key, started = run_folder.identity(folder, names, state)
    nodes = run_folder.collect(folder, names, {}, {}, run_folder.binding(state))
    groups = fleet.judge(nodes, slurm_cpus=(state or {}).get("slurm_cpus"))
    run_id, added = store.add(key, started, "import", os.path.abspath(folder), nodes, groups)
    return _said(folder, run_id, added, len(nodes))


def import_path(store, path):
    """Each export in `path` as a step that adds it and says what it became
    (or raises a Failure for one that is no export: the others go on)."""
    if os.path.isdir(os.path.join(path, "nodes")):
        yield lambda: import_cluster(store, path)
        return
    if os.path.isdir(path):
        files = sorted(f for f in os.listdir(path) if f.endswith(".json") and
                       not f.startswith("."))
        if not files:
            raise Failure(f"{path}: no export in it (neither nodes/ nor *.json)", 2)
        for f in files:
            yield lambda f=f: import_file(store, os.path.join(path, f))
        return
    if not os.path.exists(path):
        raise Failure(f"{path}: no such file or folder", 2)
    yield lambda: import_file(store, path)
