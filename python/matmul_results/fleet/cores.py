"""The core screen judged (matmul-cores' JSON, as plain data): which CPU
computed wrong bits, which CPUs disagree where none can be named, which
core is slower than its siblings or than its own history, which could not
be judged because something else ran on it, and the node's all-core
memory bandwidth. Pure: no process, no file."""

import dataclasses

from .. import stats
from . import findings as F
from .rules import threshold

# A CPU whose worker had less than this share of its time was disturbed
# (other processes on it, or the hypervisor's steal, which Linux's thread
# clock leaves out): the disturbance rules' 10 % of a CPU.
MIN_SHARE = 0.90
# With two siblings there is no median to stand on: the slower is slow
# when it is this far below the other. Set above what healthy virtual CPUs
# of a shared VM do (docs/cluster.md): one runs 25-37 % slow for a second
# or two while its host thread shares a core, which the best of a screen's
# rounds and a second screen leave at 21 % at most (50 screens of 1 s).
PAIR_PERCENT = 25.0
# Three or more siblings: slow below their median by more than CORE_MADS
# MADs and CORE_PERCENT %; against its own screens, by REGRESS_MADS and
# REGRESS_PERCENT.
CORE_MADS, CORE_PERCENT = 3.0, 10.0
REGRESS_MADS, REGRESS_PERCENT = 3.0, 8.0
# The per-CPU rates a core is judged on: the screen's key -> the figure.
RATES = {"naive": "naive", "blas": "blas"}
HISTORY_RUNS = 5


@dataclasses.dataclass
class Cpu:
    cpu: int
    numa_node: int = None
    core_type: str = ""
    naive_gflops: float = None
    blas_gflops: float = None
    stream_gbs: float = None
    share: float = None  # the least share of its time its worker had
    naive_reps: int = 0
    naive_wrong: int = 0
    blas_reps: int = 0
    hashes: dict = dataclasses.field(default_factory=dict)  # library result hash -> count
    verdict: str = "ok"  # ok, wrong, slow, inconclusive
    mismatches: int = 0  # its repetitions found wrong
    device: str = None  # a screen of devices: this one's name (its number is `cpu`)

    @property
    def siblings(self):
        return self.core_type or ""


def _share(*shares):
    known = [s for s in shares if s is not None]
    return min(known) if known else None


def _number(value):
    return value if isinstance(value, (int, float)) and not isinstance(value, bool) else None


def _count(value):
    number = _number(value)
    return number if isinstance(number, int) and 0 <= number < 1 << 40 else 0


def _part(row, key, fields):
    """row[key] with `fields` {name: reader}, each read as its kind."""
    part = row.get(key) if isinstance(row.get(key), dict) else {}
    return {name: read(part.get(name)) for name, read in fields.items()}


def _hashes(value):
    return [{"hash": h["hash"][:128], "count": _count(h.get("count"))}
            for h in (value if isinstance(value, list) else [])[:4096]
            if isinstance(h, dict) and isinstance(h.get("hash"), str)]


def readable(screen):
    """The screen as judging reads it, from a node's export: each CPU a
    whole number, each rate and count a number, each part where it goes;
    a CPU row of any other shape is left out, as is a screen that is not
    one. A node's export is read, not believed."""
    if not isinstance(screen, dict) or not isinstance(screen.get("cpus"), list):
        return None
    cpus = []
    for row in screen["cpus"][:4096]:
        if not isinstance(row, dict) or _number(row.get("cpu")) is None or not isinstance(
                row["cpu"], int):
            continue
        core_type = row.get("core_type")
        numa = row.get("numa_node")
        cpus.append({
            "cpu": row["cpu"], "numa_node": numa if isinstance(numa, int) and not isinstance(
                numa, bool) else None,
            "core_type": core_type[:64] if isinstance(core_type, str) else "",
            "naive": _part(row, "naive", {"gflops": _number, "reps": _count, "wrong": _count}),
            "blas": {**_part(row, "blas", {"gflops": _number, "reps": _count}),
                     "hashes": _hashes((row.get("blas") or {}).get("hashes")
                                       if isinstance(row.get("blas"), dict) else None)},
            "stream": _part(row, "stream", {"gbs": _number, "cpu_share": _number}),
            "compute": _part(row, "compute", {"cpu_share": _number})})
    variants = [{"hash": v["hash"][:128], "beyond_bound": _count(v.get("beyond_bound")),
                 "worst_of_bound": _number(v.get("worst_of_bound"))}
                for v in (screen.get("blas_variants") if isinstance(
                    screen.get("blas_variants"), list) else [])[:4096]
                if isinstance(v, dict) and isinstance(v.get("hash"), str)]
    kept = {k: v for k, v in screen.items() if k not in ("cpus", "blas_variants")
            and (v is None or isinstance(v, (bool, int, float)) or (
                isinstance(v, str) and len(v) <= 256))}
    return {**kept, "cpus": cpus, "blas_variants": variants}


def on_devices(screen):
    """Whether the screen's rows are devices (matmul-cores-opencl), not CPUs."""
    return screen.get("unit") == "device"


def cpus_of(screen):
    """The screen's CPUs (or devices) as rows, from its JSON."""
    devices = on_devices(screen)
    out = []
    for c in screen.get("cpus") or []:
        naive, blas = c.get("naive") or {}, c.get("blas") or {}
        stream, compute = c.get("stream") or {}, c.get("compute") or {}
        out.append(Cpu(c["cpu"], c.get("numa_node"), c.get("core_type") or "",
                       naive.get("gflops"), blas.get("gflops"), stream.get("gbs"),
                       _share(compute.get("cpu_share"), stream.get("cpu_share")),
                       naive.get("reps", 0), naive.get("wrong", 0), blas.get("reps", 0),
                       {h["hash"]: h["count"] for h in blas.get("hashes") or []},
                       device=(c.get("core_type") or "unnamed") if devices else None))
    return out


def memory(cpus):
    """(the node's all-core bandwidth, {NUMA node: its CPUs' sum}); None
    where any CPU's stream is unknown."""
    rates = [c.stream_gbs for c in cpus]
    if not rates or any(r is None for r in rates):
        return None, {}
    nodes = {}
    for c in cpus:
        if c.numa_node is not None:
            nodes[c.numa_node] = nodes.get(c.numa_node, 0.0) + c.stream_gbs
    return sum(rates), nodes


def _plural(count, word):
    return f"{count} {word}{'' if count == 1 else 's'}"


def _wrong(cpu, how, count):
    cpu.verdict = "wrong"
    cpu.mismatches += count
    return F.Finding(F.FAULTY, F.CPU, cpu.cpu, detail=how, cpu=cpu.cpu, device=cpu.device)


def _naive_faults(cpus):
    return [_wrong(c, f"naive: {c.naive_wrong} of {c.naive_reps} repetitions not the known "
                      f"answer", c.naive_wrong)
            for c in cpus if c.naive_wrong]


def _library_faults(cpus, variants):
    """The library's results judged among the CPUs, or among the devices of
    each model: devices of different models run different kernels, whose
    results may differ within the rounding bound."""
    if not cpus or cpus[0].device is None:
        return _library_faults_among(cpus, variants)
    models = {}
    for c in cpus:
        models.setdefault(c.device, []).append(c)
    return [f for same in models.values() for f in _library_faults_among(same, variants)]


def _library_faults_among(cpus, variants):
    """A CPU wrong by the majority of CPUs (a result most of them gave, and
    it gave something else), else by the exact product (a result of its
    beyond the bound); CPUs that differ within the bound, a node finding."""
    if len({h for c in cpus for h in c.hashes}) < 2:
        return []
    holders = {}
    for c in cpus:
        for h in c.hashes:
            holders.setdefault(h, []).append(c)
    agreed = [h for h, who in holders.items() if 2 * len(who) > len(cpus)]
    if agreed:
        found = []
        for c in cpus:
            unlike = sum(n for h, n in c.hashes.items() if h != agreed[0])
            if unlike:
                others = len(holders[agreed[0]]) - (agreed[0] in c.hashes)
                other = "other device" if c.device else "other CPU"
                found.append(_wrong(c, f"library: {unlike} of {c.blas_reps} results unlike "
                                       f"those of {_plural(others, other)}", unlike))
        return found
    beyond = {v["hash"]: v for v in variants or [] if v.get("beyond_bound")}
    found = []
    for c in cpus:
        bad = [beyond[h] for h in c.hashes if h in beyond]
        if bad:
            worst = max(bad, key=lambda v: v.get("worst_of_bound") or float("inf"))
            ratio = worst.get("worst_of_bound")
            found.append(_wrong(c, f"library: {_plural(worst['beyond_bound'], 'element')} "
                                   f"beyond the rounding bound, "
                                   + (f"{ratio:.3g} times it" if ratio else "not a number"),
                                sum(c.hashes[h] for h in c.hashes if h in beyond)))
    if found:
        return found
    who = sorted({c.cpu for c in cpus if len(holders) > 1})
    return [F.Finding(F.FAULTY, F.CPUS_DISAGREE, who,
                      detail="their library results differ, each within the rounding bound, "
                             f"so no one {'device' if cpus[0].device else 'CPU'} can be named",
                      device=cpus[0].device)]


def _disturbed(cpus):
    found = []
    for c in cpus:
        if c.verdict == "ok" and c.share is not None and c.share < MIN_SHARE:
            c.verdict = "inconclusive"
            taken = round(100.0 * (1.0 - c.share), 1)
            found.append(F.Finding(F.INCONCLUSIVE, "core", taken, "%", F.DISTURBANCE_BOUND,
                                   round(100.0 * (1.0 - MIN_SHARE), 1), cpu=c.cpu,
                                   detail=f"cpu {c.cpu}: {taken:g} % of its time taken by "
                                          f"others; its speed not judged"))
    return found


def _slow(cpus, mads, percent):
    """Each CPU against its siblings (its core type) that were not
    disturbed: the group rule with three or more, the pair rule with two."""
    found = []
    groups = {}
    for c in cpus:
        if c.verdict != "inconclusive":
            groups.setdefault(c.siblings, []).append(c)
    for members in groups.values():
        if len(members) < 2:
            continue
        for key, figure in RATES.items():
            values = [getattr(c, f"{key}_gflops") for c in members]
            if any(v is None for v in values):
                continue
            if len(members) == 2:
                against, rule = max(values), f"{PAIR_PERCENT:g} % below the other"
                below = against * (1.0 - PAIR_PERCENT / 100.0)
                label = F.OTHER_CPU
            else:
                against = stats.median(values)
                mad = stats.median([abs(v - against) for v in values])
                allowed, rule = threshold(against, mad, mads, percent)
                below, label = against - allowed, F.SIBLINGS_MEDIAN
            for c, v in zip(members, values):
                if v < below:
                    if c.verdict == "ok":
                        c.verdict = "slow"
                    found.append(F.Finding(F.CORE_SLOW, figure, v, "GFLOP/s", label, against,
                                           100.0 * (v - against) / against, rule,
                                           detail=c.siblings or None, cpu=c.cpu,
                                           device=c.device))
    return found


def _regressed(cpus, history, mads, percent):
    """Each CPU against its own recent screens (newest first, [{cpu: {rate:
    value}}]), where it was screened."""
    found = []
    for c in cpus:
        if c.verdict == "inconclusive":
            continue
        for key, figure in RATES.items():
            now = getattr(c, f"{key}_gflops")
            past = [h[str(c.cpu)][key] for h in history[:HISTORY_RUNS]
                    if isinstance(h, dict) and isinstance(h.get(str(c.cpu)), dict)
                    and _number(h[str(c.cpu)].get(key)) is not None]
            if now is None or not past:
                continue
            median = stats.median(past)
            mad = stats.median([abs(v - median) for v in past]) if len(past) >= 3 else 0.0
            allowed, rule = threshold(median, mad, mads, percent)
            if now < median - allowed:
                if c.verdict == "ok":
                    c.verdict = "slow"
                found.append(F.Finding(F.CORE_SLOW, figure, now, "GFLOP/s", F.BASELINE, median,
                                       100.0 * (now - median) / median, rule,
                                       detail=f"median of its last {_plural(len(past), 'screen')}",
                                       cpu=c.cpu, device=c.device))
    return found


@dataclasses.dataclass
class Verdict:
    cpus: list  # [Cpu], each with its verdict
    flags: list  # [Finding]
    notes: list  # [Finding]: CPUs not judged
    memory_gbs: float = None
    numa_gbs: dict = None

    def flagged(self):
        return [c for c in self.cpus if c.verdict != "ok"]



def judge(screen, mads=CORE_MADS, percent=CORE_PERCENT):
    """The screen's verdict. Wrong bits are a fault whatever ran beside
    them; a disturbed CPU's speed is not judged."""
    cpus = cpus_of(screen)
    flags = _naive_faults(cpus) + _library_faults(cpus, screen.get("blas_variants"))
    notes = _disturbed(cpus)
    # Devices are screened one after another, not at once as CPUs are: a
    # passing slowdown of the machine would read as a slow device. Their
    # rates are shown, not judged.
    if not on_devices(screen):
        flags += _slow(cpus, mads, percent)
    total, numa = memory(cpus)
    return Verdict(cpus, flags, notes, total, numa)


def suspects_slow(screen):
    """Whether any core of this screen looks slow: worth a second screen."""
    return any(f.kind == F.CORE_SLOW for f in judge(screen).flags)


def merge(screens):
    """Screens of the same CPUs, one after the other, as one: each CPU's
    best rates and its least disturbed share (a core that is slow is slow in
    every screen, a passing slowdown is not), and every result it gave."""
    first = screens[0]
    merged = {**first, "screens": len(screens), "cpus": [],
              "blas_variants": list({v["hash"]: v for s in screens
                                     for v in s.get("blas_variants") or []}.values())}
    for c in first["cpus"]:
        same = [x for s in screens for x in s["cpus"] if x["cpu"] == c["cpu"]]
        naive = {**c["naive"], "gflops": _best(same, "naive", "gflops"),
                 "reps": sum(x["naive"]["reps"] for x in same),
                 "wrong": sum(x["naive"]["wrong"] for x in same)}
        hashes = {}
        for x in same:
            for h in x["blas"]["hashes"]:
                hashes[h["hash"]] = hashes.get(h["hash"], 0) + h["count"]
        blas = {**c["blas"], "gflops": _best(same, "blas", "gflops"),
                "reps": sum(x["blas"]["reps"] for x in same),
                "hashes": [{"hash": h, "count": n} for h, n in hashes.items()]}
        merged["cpus"].append({**c, "naive": naive, "blas": blas,
                               "compute": {"cpu_share": _best(same, "compute", "cpu_share")},
                               "stream": {**c["stream"], "cpu_share": _best(same, "stream",
                                                                            "cpu_share")}})
    return merged


def _best(rows, part, key):
    values = [x[part].get(key) for x in rows if x[part].get(key) is not None]
    return max(values) if values else None


def against_history(screen, history, mads=REGRESS_MADS, percent=REGRESS_PERCENT):
    """Each CPU's rates against its own last screens (newest first): the
    findings of those that fell."""
    cpus = cpus_of(screen)
    _naive_faults(cpus)
    _library_faults(cpus, screen.get("blas_variants"))
    _disturbed(cpus)
    if on_devices(screen):
        return []  # their rates are shown, not judged (see judge)
    return _regressed(cpus, list(history), mads, percent)


def rates_to_keep(cpu_rows):
    """{cpu: {rate: value}} of the judged rows (Node.cpus) whose speed was
    judged, as the store keeps them for the CPUs' next screens."""
    return {str(c["cpu"]): {k: c.get(f"{k}_gflops") for k in RATES} for c in cpu_rows
            if c.get("verdict") in ("ok", "slow")}
