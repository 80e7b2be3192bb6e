"""What an administrator checks first on a slow node, read from /sys and
/proc (the same roots as the run's context): firmware, microcode, kernel,
memory and its DIMMs, NUMA, SMT, transparent huge pages and the cpufreq
governor and boost. Each field a short string, absent where the machine
does not show it."""

import glob
import os
import re

from .read import Roots, text

# Field -> how a person calls it, in findings and the report.
LABELS = {"bios": "BIOS", "board": "board", "microcode": "microcode", "kernel": "kernel",
          "memory": "memory", "dimms": "DIMMs", "numa_nodes": "NUMA nodes", "smt": "SMT",
          "thp": "THP", "governor": "governor", "boost": "boost"}


def _line(path):
    return (text(path) or "").strip() or None


def _joined(*parts):
    return " ".join(p for p in parts if p) or None


def _dimms(sys_root):
    sizes = [_line(p) for p in sorted(glob.glob(
        os.path.join(sys_root, "devices/system/edac/mc/mc*/dimm*/size")))]
    sizes = [s for s in sizes if s and s.isdigit() and int(s) > 0]
    if not sizes:
        return None
    counted = {}
    for size in sizes:
        counted[int(size)] = counted.get(int(size), 0) + 1
    return ", ".join(f"{n} x {size} MB" for size, n in sorted(counted.items()))


def _first(text, pattern):
    match = re.search(pattern, text or "", re.M)
    return match.group(1).strip() if match else None


def read(roots=None):
    """{field: value} of this node's fingerprint, the fields it shows."""
    roots = roots or Roots.from_environment()
    dmi = os.path.join(roots.sys, "class/dmi/id")
    cpu = os.path.join(roots.sys, "devices/system/cpu")
    memory_kb = _first(_line(os.path.join(roots.proc, "meminfo")), r"^MemTotal:\s*(\d+)")
    thp = _first(_line(os.path.join(roots.sys, "kernel/mm/transparent_hugepage/enabled")),
                 r"\[(\w+)\]")
    smt = _line(os.path.join(cpu, "smt/active"))
    boost = _line(os.path.join(cpu, "cpufreq/boost"))
    numa = glob.glob(os.path.join(roots.sys, "devices/system/node/node[0-9]*"))
    found = {
        "bios": _joined(_line(os.path.join(dmi, "bios_vendor")),
                        _line(os.path.join(dmi, "bios_version")),
                        f"({_line(os.path.join(dmi, 'bios_date'))})"
                        if _line(os.path.join(dmi, "bios_date")) else None),
        "board": _joined(_line(os.path.join(dmi, "board_vendor")),
                         _line(os.path.join(dmi, "board_name"))),
        "microcode": _first(_line(os.path.join(roots.proc, "cpuinfo")),
                            r"^microcode\s*:\s*(\S+)"),
        "kernel": _line(os.path.join(roots.proc, "sys/kernel/osrelease")),
        "memory": f"{int(memory_kb) / 1024 ** 2:.1f} GiB" if memory_kb else None,
        "dimms": _dimms(roots.sys),
        "numa_nodes": str(len(numa)) if numa else None,
        "smt": {"1": "on", "0": "off"}.get(smt),
        "thp": thp,
        "governor": _line(os.path.join(cpu, "cpu0/cpufreq/scaling_governor")),
        "boost": {"1": "on", "0": "off"}.get(boost),
    }
    return {k: v for k, v in found.items() if v is not None}
