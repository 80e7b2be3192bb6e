"""A node's fingerprint read from fixture /sys and /proc roots, and its
group's nodes set against each other on it: unlike the majority, and what
the slow nodes alone share."""

import shutil

from conftest import QUIET_NODE
from matmul_results import fleet
from matmul_results.context import fingerprint
from matmul_results.context.read import Roots
from matmul_results.fleet import findings as F

BIOS = ("American Megatrends International, LLC.", "2.4.0", "03/14/2025")


def node_root(folder, bios=BIOS, governor="performance", dimms=(32768,) * 8):
    """A node's /proc and /sys: the quiet node's, with firmware and memory."""
    shutil.copytree(QUIET_NODE, folder)
    sys_root, proc = folder / "sys", folder / "proc"
    dmi = sys_root / "class/dmi/id"
    dmi.mkdir(parents=True)
    for name, value in zip(("bios_vendor", "bios_version", "bios_date"), bios):
        (dmi / name).write_text(value + "\n")
    (dmi / "board_vendor").write_text("Supermicro\n")
    (dmi / "board_name").write_text("H13SSL-N\n")
    (proc / "cpuinfo").write_text("processor\t: 0\nmicrocode\t: 0xa101148\n\n"
                                  "processor\t: 1\nmicrocode\t: 0xa101148\n")
    (proc / "meminfo").write_text("MemTotal:       263921972 kB\nMemFree: 1 kB\n")
    (proc / "sys/kernel").mkdir(parents=True)
    (proc / "sys/kernel/osrelease").write_text("6.1.0-28-amd64\n")
    for i, size in enumerate(dimms):
        dimm = sys_root / f"devices/system/edac/mc/mc{i // 4}/dimm{i % 4}"
        dimm.mkdir(parents=True)
        (dimm / "size").write_text(f"{size}\n")
    for n in (0, 1):
        (sys_root / f"devices/system/node/node{n}").mkdir(parents=True)
    cpu = sys_root / "devices/system/cpu"
    (cpu / "smt").mkdir(parents=True)
    (cpu / "smt/active").write_text("1\n")
    (cpu / "cpu0/cpufreq").mkdir(parents=True)
    (cpu / "cpu0/cpufreq/scaling_governor").write_text(governor + "\n")
    (sys_root / "kernel/mm/transparent_hugepage").mkdir(parents=True)
    (sys_root / "kernel/mm/transparent_hugepage/enabled").write_text(
        "always [madvise] never\n")
    return folder


def test_the_fingerprint_is_read_from_the_roots_given(tmp_path, monkeypatch):
    root = node_root(tmp_path / "n1", dimms=(32768,) * 7 + (16384,))
    found = fingerprint.read(Roots(str(root / "proc"), str(root / "sys")))
    assert found == {
        "bios": "American Megatrends International, LLC. 2.4.0 (03/14/2025)",
        "board": "Supermicro H13SSL-N", "microcode": "0xa101148", "kernel": "6.1.0-28-amd64",
        "memory": "251.7 GiB", "dimms": "1 x 16384 MB, 7 x 32768 MB", "numa_nodes": "2",
        "smt": "on", "thp": "madvise", "governor": "performance"}
    # "%N" in the variables is the node's name: one setting, each node its own root.
    monkeypatch.setenv("MATMUL_PROCFS", str(tmp_path / "%N" / "proc"))
    monkeypatch.setenv("MATMUL_SYSFS", str(tmp_path / "%N" / "sys"))
    monkeypatch.setenv("SLURMD_NODENAME", "n1")
    assert fingerprint.read() == found
    # The quiet node shows none of it: nothing is made up.
    assert fingerprint.read(Roots(str(QUIET_NODE / "proc"), str(QUIET_NODE / "sys"))) == {}


def node(name, fields, blas=96.0):
    n = fleet.Node(name, "ok", cpu="EPYC", cores=2, library="OpenBLAS 0.3.21", kernels="Zen",
                   threads=2, naive="x86-64-v3", simple_gbs=40.0, blas_gflops=blas,
                   diff=0.00015, fingerprint=fields)
    return n


def test_a_node_unlike_its_group_and_why_the_slow_ones_are_slow():
    usual = {"bios": "2.4.0", "kernel": "6.1.0-28", "governor": "performance"}
    nodes = [node(f"c{i}", usual, blas=96.0 + i % 3) for i in range(8)]
    nodes += [node(f"s{i}", {**usual, "bios": "2.3.1"}, blas=60.0) for i in range(2)]
    nodes.append(node("g1", {**usual, "governor": "powersave"}))
    nodes.append(node("old", {}))  # an export from before fingerprints: not judged
    groups = fleet.judge(nodes)
    by = {n.name: n for n in nodes}
    unlike = {n.name: [f.text for f in n.flags if f.kind == F.UNLIKE] for n in nodes}
    assert unlike["s0"] == ["unlike: BIOS 2.3.1; 9 of 11 run 2.4.0"]
    assert unlike["g1"] == ["unlike: governor powersave; 10 of 11 run performance"]
    assert unlike["c0"] == unlike["old"] == []
    assert F.kinds(by["s1"].flags) == [F.SLOW, F.UNLIKE]
    (why,) = groups["EPYC, 2 cores"]["notes"]
    assert why.text == "why: the 2 slow nodes run BIOS 2.3.1; none of the other 9 does"
    # Unlike drains nothing: only the slow finding would.
    from matmul_results.slurm import drain
    assert [f.kind for f in drain.drainable(by["s0"])] == [F.SLOW]
    assert drain.drainable(by["g1"]) == []


def test_no_why_when_a_slow_nodes_value_is_shared_by_a_fast_one():
    usual = {"bios": "2.4.0"}
    nodes = [node(f"c{i}", usual) for i in range(6)] + [node("s0", usual, blas=50.0)]
    groups = fleet.judge(nodes)
    assert groups["EPYC, 2 cores"].get("notes") is None
