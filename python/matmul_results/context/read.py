"""Snapshots of what /proc and /sys count, taken just before and just after
a run. The roots can be elsewhere (a container's view of the host, an
emulated node's fixture): MATMUL_PROCFS and MATMUL_SYSFS, as node_exporter's
--path.procfs and --path.sysfs, where "%N" stands for the node's name."""

import dataclasses
import glob
import os
import resource
import time

from .. import naming
from . import parse

PROCFS_VARIABLE, SYSFS_VARIABLE = "MATMUL_PROCFS", "MATMUL_SYSFS"


@dataclasses.dataclass(frozen=True)
class Roots:
    proc: str = "/proc"
    sys: str = "/sys"

    @classmethod
    def from_environment(cls, environ=None):
        """The roots the variables name; "%N" in them is the node's name, as
        in Slurm's file patterns: one shared setting, each node its own root."""
        environ = os.environ if environ is None else environ
        node = naming.node_name()
        return cls(*((environ.get(variable) or default).replace("%N", node)
                     for variable, default in ((PROCFS_VARIABLE, "/proc"),
                                               (SYSFS_VARIABLE, "/sys"))))


def text(path):
    """A file's text, or None where it cannot be read."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return None


def _throttling(roots):
    found = parse.cpu_cgroup(text(os.path.join(roots.proc, "self/cgroup")) or "")
    if found is None:
        return None
    version, controllers, path = found
    if version == 2:
        folders = [os.path.join(roots.sys, "fs/cgroup")]
    else:
        folders = [os.path.join(roots.sys, "fs/cgroup", name)
                   for name in (controllers, "cpu", "cpu,cpuacct")]
    for folder in folders:
        said = text(os.path.join(folder, path.lstrip("/"), "cpu.stat"))
        if said is not None:
            return parse.cpu_stat_throttling(said)
    return None


def _counters(pattern):
    """The sum of the counters these files hold; None if there are none."""
    values = []
    for path in glob.glob(pattern):
        said = text(path)
        if said is not None and said.strip().isdigit():
            values.append(int(said))
    return sum(values) if values else None


def _processes(roots):
    """{pid: (name, CPU ticks)} of every process that can be read."""
    out = {}
    try:
        names = os.listdir(roots.proc)
    except OSError:
        return out
    for name in names:
        if name.isdigit():
            said = text(os.path.join(roots.proc, name, "stat"))
            found = parse.pid_stat(said) if said else None
            if found:
                out[int(name)] = found
    return out


def snapshot(roots, cpus):
    """What the kernel counts now, for the CPUs `cpus`."""
    started = time.monotonic()
    # The reading's cost is the CPU it takes: on a shared CPU its wall time
    # is mostly the others' turns.
    cpu_started = time.thread_time()
    self_usage = resource.getrusage(resource.RUSAGE_SELF)
    cpu_dirs = [os.path.join(roots.sys, "devices/system/cpu", f"cpu{c}") for c in sorted(cpus)]
    thermal = [_counters(os.path.join(d, "thermal_throttle/*_throttle_count")) for d in cpu_dirs]
    snap = {
        "time": started,
        "stat": parse.proc_stat(text(os.path.join(roots.proc, "stat")) or ""),
        "psi_some_us": parse.psi_some_total(text(os.path.join(roots.proc, "pressure/cpu")) or ""),
        "throttling": _throttling(roots),
        "thermal": sum(t for t in thermal if t is not None) if any(
            t is not None for t in thermal) else None,
        "edac": (_counters(os.path.join(roots.sys, "devices/system/edac/mc/mc*/ce_count")),
                 _counters(os.path.join(roots.sys, "devices/system/edac/mc/mc*/ue_count"))),
        "processes": _processes(roots),
        "self_cpu_s": self_usage.ru_utime + self_usage.ru_stime,
    }
    snap["cost_s"] = time.thread_time() - cpu_started
    return snap


def allowed(roots, pid):
    """The CPUs a process may run on, or None once it is gone."""
    said = text(os.path.join(roots.proc, str(pid), "status"))
    return parse.allowed_cpus(said) if said else None
