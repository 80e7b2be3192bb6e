"""Node exports made from a real one (the program's runs on a Zen 5), for
tests that need a folder of them: each node's times scaled, and any fact
of it changed, as a node's job would have written it."""

import copy
import json
import os

from conftest import FIXTURES

EXPORT = json.loads((FIXTURES / "export-2026-12-10-zen5-schema3.json").read_text())
# What a run beside a busy loop reads: 40 % of its CPUs taken by another.
DISTURBED = {"seconds": 2.0, "cpus": 2, "foreign_cpu_share": 0.4, "foreign_cpu_s": 1.6,
             "foreign": [{"name": "yes", "cpu_s": 1.6}]}


def make(name, factor=1.0, cpu=None, date=None, diff=None, core=None, accuracy=None,
         disturbed=False, runs=None):
    """The export of node `name`, its times `factor` longer; `disturbed`:
    every run of it beside a busy loop; `runs`: that many of its runs, the
    real ones repeated."""
    data = copy.deepcopy(EXPORT)
    if runs:
        data["runs"] = [copy.deepcopy(data["runs"][i % len(data["runs"])]) for i in range(runs)]
    for run in data["runs"]:
        if disturbed:
            run["context"] = dict(DISTURBED)
        run["simple_ms"] *= factor
        run["blas_ms"] *= factor
        run["blas_gflops"] /= factor
        if diff is not None:
            run["diff"] = diff
        if cpu:
            run["machine"]["cpu_model"] = cpu
        if core:
            run["library"]["core"] = core
    if accuracy is not None:
        data["accuracy"] = {"blas": {"max_of_bound": accuracy}}
    data["node"] = name
    if date:
        data["environment"]["date"] = date
    return data


def write(folder, name, data, written=None):
    """`data` as FOLDER/nodes/NAME.json (its mtime `written`, Unix time)."""
    path = folder / "nodes" / f"{name}.json"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(data) if not isinstance(data, str) else data)
    if written is not None:
        os.utime(path, (written, written))
    return path


def node_export(folder, name, factor=1.0, written=None, **changes):
    return write(folder, name, make(name, factor, **changes), written)


def cluster_folder(folder, factors, **changes):
    """A folder of exports copied in by hand: {node: time factor}."""
    for name, factor in factors.items():
        node_export(folder, name, factor, **changes)
    return folder
