"""A node's one name, whoever names it: Slurm's where slurmd runs us, else
the host name up to its first dot, so that `run --store`, `check
--baseline-store`, `cluster` and `store import` agree on a host whose name
is a fully qualified domain name."""

import json
import socket

from conftest import FIXTURES
from matmul_results import importer, model, naming
from matmul_results.store import Store


def test_the_short_host_name_unless_slurm_names_the_node(monkeypatch):
    monkeypatch.setattr(socket, "gethostname", lambda: "c17.hpc.example.org")
    monkeypatch.delenv("SLURMD_NODENAME", raising=False)
    assert naming.node_name() == "c17"
    assert naming.node_name("given") == "given"
    monkeypatch.setenv("SLURMD_NODENAME", "c17-slurm")
    assert naming.node_name() == "c17-slurm"


def test_a_stored_run_and_the_check_name_a_fqdn_host_alike(tmp_path, monkeypatch):
    monkeypatch.setattr(socket, "gethostname", lambda: "c17.hpc.example.org")
    monkeypatch.delenv("SLURMD_NODENAME", raising=False)
    data = json.loads((FIXTURES / "export-2026-12-10-zen5-schema3.json").read_text())
    for run in data["runs"]:
        run["machine"]["host"] = socket.gethostname()  # as `run` records it
    result = model.from_dict(data)
    with Store(str(tmp_path / "s.db")) as store:
        importer.add_result(store, result, json.dumps(data), "run", "x")
        # What `check --baseline-store` reads for this node.
        assert len(store.node_history(naming.node_name())) == 1
        assert store.node_history("c17.hpc.example.org") == []


def test_times_are_written_one_way():
    assert naming.utc(0) == "1970-01-01T00:00:00Z"
    assert naming.utc(1764748800) == "2025-12-03T08:00:00Z"
