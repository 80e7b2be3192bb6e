"""A run's context: two snapshots set against each other. Pure: snapshots
(plain data) in, the context's figures out."""

# The foreign processes a context names, the busiest first.
TOP_CONSUMERS = 5


def _delta(before, after, key):
    if before.get(key) is None or after.get(key) is None:
        return None
    return after[key] - before[key]


def _consumers(before, after, hz, exclude, cpus, allowed_of):
    """The processes that used CPU between the snapshots, on these CPUs,
    other than those in `exclude`: [{"pid", "name", "cpu_s"}], busiest first."""
    grew = []
    for pid, (name, ticks) in after["processes"].items():
        if pid in exclude or pid not in before["processes"]:
            continue
        used = ticks - before["processes"][pid][1]
        if used > 0:
            grew.append((used, pid, name))
    out = []
    for used, pid, name in sorted(grew, reverse=True):
        may_run_on = allowed_of(pid)
        if may_run_on is not None and not may_run_on & set(cpus):
            continue  # another job's CPUs, not ours
        out.append({"pid": pid, "name": name, "cpu_s": round(used / hz, 2)})
        if len(out) == TOP_CONSUMERS:
            break
    return out


def between(before, after, child_cpu_s, cpus, hz, exclude=(), allowed_of=lambda pid: None):
    """The context of what ran between two snapshots on `cpus` (the run's
    affinity), besides a program that used `child_cpu_s` seconds of CPU.
    Shares are of the CPUs' capacity over the interval."""
    seconds = max(after["time"] - before["time"], 1e-9)
    capacity = seconds * len(cpus)
    busy = steal = 0
    for cpu in cpus:
        if cpu in before["stat"] and cpu in after["stat"]:
            busy += after["stat"][cpu][0] - before["stat"][cpu][0]
            steal += after["stat"][cpu][1] - before["stat"][cpu][1]
    own = child_cpu_s + (after["self_cpu_s"] - before["self_cpu_s"])
    foreign_s = max(0.0, busy / hz - own)
    psi = _delta(before, after, "psi_some_us")
    throttled = None
    if before.get("throttling") and after.get("throttling"):
        throttled = [a - b for a, b in zip(after["throttling"], before["throttling"])]
    edac = [None if b is None or a is None else a - b
            for a, b in zip(after.get("edac") or (None, None), before.get("edac") or (None, None))]
    return {
        "cpus": len(cpus),
        "seconds": round(seconds, 3),
        "foreign_cpu_s": round(foreign_s, 2),
        "foreign_cpu_share": round(foreign_s / capacity, 4),
        "steal_share": round(steal / hz / capacity, 4),
        "cpu_pressure_share": None if psi is None else round(psi / 1e6 / seconds, 4),
        "throttled_times": None if throttled is None else throttled[0],
        "throttled_s": None if throttled is None else round(throttled[1], 3),
        "thermal_throttle_events": _delta(before, after, "thermal"),
        "memory_errors_corrected": edac[0],
        "memory_errors_uncorrected": edac[1],
        "foreign": _consumers(before, after, hz, set(exclude), cpus, allowed_of),
        "cost_ms": round(1000.0 * (before["cost_s"] + after["cost_s"]), 1),
    }
