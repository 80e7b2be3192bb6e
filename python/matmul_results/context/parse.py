"""The kernel's text, parsed into plain numbers. Pure: text in, data out,
so that recorded files test it."""

import re

# A process's name as the context keeps it: the kernel's comm (at most 15
# bytes, but any bytes), with anything but these characters replaced, so
# that no name carries a quote, a newline or a table's bar anywhere.
_NAME_KEEP = re.compile(r"[^A-Za-z0-9._+:@/-]")


def safe_name(name):
    return _NAME_KEEP.sub("_", name)[:32] or "_"


def cpu_list(text):
    """ "0-3,8,10-11" -> {0, 1, 2, 3, 8, 10, 11}."""
    cpus = set()
    for part in text.strip().split(","):
        if not part:
            continue
        low, _, high = part.partition("-")
        cpus.update(range(int(low), int(high or low) + 1))
    return cpus


def proc_stat(text):
    """/proc/stat -> {cpu: (busy ticks, steal ticks)} for each cpuN line.
    Busy is user, nice, system, irq and softirq (guest time is inside
    user); idle, iowait and steal are not."""
    out = {}
    for line in text.splitlines():
        match = re.match(r"cpu(\d+)\s+(.*)", line)
        if not match:
            continue
        values = [int(v) for v in match.group(2).split()]
        values += [0] * (8 - len(values))
        user, nice, system, _idle, _iowait, irq, softirq, steal = values[:8]
        out[int(match.group(1))] = (user + nice + system + irq + softirq, steal)
    return out


def psi_some_total(text):
    """/proc/pressure/cpu -> the "some" line's total, in microseconds."""
    match = re.search(r"^some .*\btotal=(\d+)", text, re.M)
    return int(match.group(1)) if match else None


def cpu_stat_throttling(text):
    """A cgroup's cpu.stat -> (times throttled, seconds throttled), from
    cgroup v2's throttled_usec or v1's throttled_time (ns); None if neither."""
    fields = dict(line.split()[:2] for line in text.splitlines() if len(line.split()) >= 2)
    if "nr_throttled" not in fields:
        return None
    if "throttled_usec" in fields:
        return int(fields["nr_throttled"]), int(fields["throttled_usec"]) / 1e6
    if "throttled_time" in fields:
        return int(fields["nr_throttled"]), int(fields["throttled_time"]) / 1e9
    return None


def cpu_cgroup(text):
    """/proc/self/cgroup -> (version, path) of the cgroup whose cpu.stat
    counts this process's throttling: v1's cpu controller where it has one,
    else v2's unified path."""
    unified = None
    for line in text.splitlines():
        parts = line.split(":", 2)
        if len(parts) != 3:
            continue
        _, controllers, path = parts
        if "cpu" in controllers.split(","):
            return 1, controllers, path
        if controllers == "":
            unified = path
    return (2, "", unified) if unified is not None else None


def pid_stat(text):
    """/proc/PID/stat -> (name, CPU ticks used: utime + stime), or None.
    The name sits in parentheses and may hold anything, ")" among it: the
    fields follow the last one."""
    open_at, close_at = text.find("("), text.rfind(")")
    if open_at < 0 or close_at < open_at:
        return None
    fields = text[close_at + 1:].split()
    if len(fields) < 13:
        return None
    # After the name: state (0), ppid (1), ..., utime (11), stime (12).
    return safe_name(text[open_at + 1:close_at]), int(fields[11]) + int(fields[12])


def allowed_cpus(status_text):
    """/proc/PID/status -> the CPUs it may run on, or None."""
    match = re.search(r"^Cpus_allowed_list:\s*(\S+)", status_text, re.M)
    return cpu_list(match.group(1)) if match else None
