"""The one way every mode measures: each program's facts from its own info
tool (PROGRAM-info beside PROGRAM), its runs in interleaved rounds, and the
limits probe: once after the last round, serving every round, or (asked
for) after each round, sustained for as long as that round's multiplies
took, so that every figure is set against roofs of its own round."""

import dataclasses
import os

from . import core_screen, machine, model, problem, runner, signals, stats
from .fleet import disturbance
from .errors import Failure, say

# Each round's probe streams for about as long as the naive multiply took,
# and runs each compute roof about as long as the library's multiply, within
# these bounds (seconds): long enough to be sustained, short enough to repeat.
MEMORY_SECONDS = (1.0, 5.0)
COMPUTE_SECONDS = (0.1, 0.5)
# One probe for the whole run: each read-loop build streams this long, a
# few hundred passes over B. Its roof against one as long as the naive
# multiply: docs/performance.md.
ONCE_MEMORY_SECONDS = 0.5


@dataclasses.dataclass
class Subject:
    """One program measured: what it runs, and what its runs gave."""
    name: str  # as progress lines and failures call it
    program: str
    env: dict = None  # None: this process's environment
    info: dict = dataclasses.field(default_factory=dict)
    library: model.Library = model.Library()
    runs: list = dataclasses.field(default_factory=list)  # figures, each with its "round"
    results: list = dataclasses.field(default_factory=list)  # model.Run, once paired
    state: str = "ok"  # or "failed"
    failure: str = None
    status: int = 0


def on_gpu(info):
    """Whether the program multiplies on a GPU, as its info tool says."""
    return info.get("device_type") == "GPU"


def subject(program, env=None, name=None):
    """A program and the facts its own info tool gives about it."""
    info = runner.run_json_tool(program + "-info", lambda out: [],
                                "the program's build and library facts", env=env) or {}
    library = machine.library(info, name)
    return Subject(name or library.name or os.path.basename(program), program, env, info, library)


def _clamp(value, bounds):
    return min(max(value, bounds[0]), bounds[1])


def probe(tool, runs, threads, deadline=None, memory_seconds=None):
    """The limits of the rounds these runs are of: the probe sustained as
    long as their median naive multiply, or, once for the whole run,
    `memory_seconds` for each read build; never past `deadline`. The output
    names the rounds it serves ("rounds") and how ("paired")."""
    simple_s = stats.median([r["simple_ms"] for r in runs]) / 1000.0
    blas_s = stats.median([r["blas_ms"] for r in runs]) / 1000.0
    counts = sorted({t for t in threads if t})
    memory = memory_seconds if memory_seconds is not None else _clamp(simple_s, MEMORY_SECONDS)
    args = (["--threads", ",".join(map(str, counts))] if counts else []) + [
        "--memory-seconds", f"{memory:.3f}",
        "--compute-seconds", f"{_clamp(blas_s, COMPUTE_SECONDS):.3f}"]
    served = sorted({r["round"] for r in runs})
    what = "this round's limits" if len(served) == 1 else "the rounds' limits"
    timeout = runner.left(runner.TOOL_TIMEOUT, deadline)
    if timeout < min(memory, MEMORY_SECONDS[0]):
        say(f"{what} left out: the budget has no time left for them")
        return None
    sample = runner.run_json_tool(tool, lambda out: [*args, "--json", out], what,
                                  timeout=timeout)
    if sample is not None:
        sample["rounds"] = served
        sample["paired"] = "each round" if memory_seconds is None else "once"
    return sample


def rounds(subjects, count, limits_tool=None, keep_stderr=False, stop_on_failure=False,
           timeout=runner.RUN_TIMEOUT, deadline=None, each_round=False):
    """`count` rounds: every program once per round, the order turned each
    round so that none always runs first; then the limits probe, once for
    all of them, or after each round with `each_round`. A failure stops
    everything with stop_on_failure; otherwise that program drops out and
    the others go on. Nothing runs past `deadline` (time.monotonic()): a
    run is killed at it and fails, a probe is left out. Returns the probes'
    outputs, each naming the rounds it serves (None where unmeasured)."""
    if limits_tool and not os.access(limits_tool, os.X_OK):
        say(f"{limits_tool} not found: the machine's limits and the percentages left out")
        limits_tool = None
    elif limits_tool:
        say(f"{'each round ends' if each_round else 'the rounds end'} with this machine's "
            f"limits ({os.path.basename(limits_tool)})")
    samples = []
    try:
        _rounds(subjects, count, limits_tool if each_round else None, keep_stderr,
                stop_on_failure, timeout, samples, deadline)
        ran = [run for s in subjects for run in s.runs]
        if limits_tool and not each_round and ran:
            samples.append(probe(limits_tool, ran, [s.library.threads for s in subjects],
                                 deadline, ONCE_MEMORY_SECONDS))
    except KeyboardInterrupt as interrupt:
        # The rounds measured so far go with it, for a caller that keeps them.
        interrupt.samples = samples
        raise
    return samples


def _rounds(subjects, count, limits_tool, keep_stderr, stop_on_failure, timeout, samples,
            deadline):
    for r in range(count):
        active = [s for s in subjects if s.state == "ok"]
        if not active:
            break
        order = active[r % len(active):] + active[:r % len(active)]
        ran = []
        for s in order:
            try:
                allowed = runner.left(timeout, deadline)
                if allowed <= 0:
                    raise Failure("the budget ran out before it started", 124)
                run = runner.run_program(s.program, env=s.env, keep_stderr=keep_stderr,
                                         timeout=allowed)
            except Failure as failure:
                if stop_on_failure:
                    raise Failure(f"run {r + 1} of {count}: {failure}", failure.status) from None
                s.state, s.status = "failed", failure.status
                s.failure = getattr(failure, "said", None) or str(failure)
                say(f"{s.name}, run {len(s.runs) + 1}: failed with status {failure.status}: "
                    f"{s.failure}")
                continue
            run["round"] = r
            disturbed = disturbance.of_run(run.get("context"))
            run["disturbance"] = disturbed.to_dict() if disturbed else None
            s.runs.append(run)
            ran.append(run)
            who = f"{s.name}, " if len(subjects) > 1 else ""
            say(f"round {r + 1} of {count}, {who}simple {run['simple_ms']:.1f} ms, "
                f"blas {run['blas_ms']:.1f} ms, diff {problem.DIFF_FORMAT.format(run['diff'])}"
                + (f"; disturbed: {disturbance.describe(disturbed)}" if disturbed else ""))
        if limits_tool and ran:
            samples.append(probe(limits_tool, ran, [s.library.threads for s in subjects],
                                 deadline))


def to_result(program, subjects, samples, extra=None):
    """One Result of every subject's runs, each with its own library and
    naive build, and its round's roofs and its shares of them."""
    info = subjects[0].info
    env = machine.environment(info)
    node = model.Machine(env["host"], env["cpu_model"], env["cores"], env["isa"])
    limits = stats.limits_summary(samples)
    of_round = {r: sample for sample in samples if sample for r in sample.get("rounds", [])}
    widths = set()
    runs = []
    for s in subjects:
        width = machine.kernel_width(s.library.core)
        widths.add(width)
        naive = model.NaiveBuild(s.info.get("naive_variant"), s.info.get("naive_variant_flags"),
                                 s.info.get("naive_variants_built"))
        s.results = []
        for f in s.runs:
            roofs = stats.paired_roofs(of_round.get(f["round"]), limits, s.library.threads,
                                       width)
            if on_gpu(s.info):
                roofs = dict.fromkeys(roofs)  # this CPU's roofs say nothing of a GPU's product
            s.results.append(model.Run({**f, **roofs,
                                        **stats.derived(f["simple_ms"], f["blas_ms"], roofs)},
                                       node, s.library, naive))
        runs += s.results
    if limits is not None:
        # One width where one library ran; each run has its own otherwise.
        limits["kernel_width_bits"] = widths.pop() if len(widths) == 1 else None
    variables = [v for s in subjects for v in machine.library_variables(s.info)]
    return model.Result(program=program, runs=runs, environment=env,
                        openblas=machine.openblas(info), limits=limits,
                        environment_variables={v: os.environ.get(v)
                                               for v in dict.fromkeys(variables)},
                        extra=extra or {})


def program(exe, count, limits_tool=None, keep_stderr=False, timeout=runner.RUN_TIMEOUT,
            keep_interrupted=False, deadline=None, each_round=False):
    """One program, `count` rounds, as a Result: the `run` and the cluster
    node's measurement. Any failed run is a Failure. Stopped by a signal
    after a round or more, with `keep_interrupted`, the rounds measured are
    the Result, marked "interrupted" ({"rounds", "of", "signal"})."""
    if not os.access(exe, os.X_OK):
        raise Failure(f"{exe} not found: run ./quickstart.sh bench first", 1)
    one = subject(exe)
    try:
        samples = rounds([one], count, limits_tool, keep_stderr=keep_stderr,
                         stop_on_failure=True, timeout=timeout, deadline=deadline,
                         each_round=each_round)
    except KeyboardInterrupt as interrupt:
        if not keep_interrupted or not one.runs:
            raise
        result = to_result(exe, [one], getattr(interrupt, "samples", []))
        result.extra["interrupted"] = {"rounds": len(one.runs), "of": count,
                                       "signal": signals.name(interrupt)}
        result.interrupt = interrupt
        return result
    return to_result(exe, [one], samples)


def node(exe, count, timeout=runner.RUN_TIMEOUT, cores=0.0, each_round=False):
    """A node's measurement, as a cluster's job makes it: `count` rounds
    with their limits, the accuracy check once, and the core screen of
    `cores` seconds (none for 0). Any failed run is a Failure."""
    result = program(exe, count, limits_tool_beside(exe), keep_stderr=True, timeout=timeout,
                     each_round=each_round)
    result.extra["accuracy"] = runner.run_json_tool(
        runner.companion(exe, "matmul-accuracy"), runner.accuracy_args,
        "the library's error against the exact product")
    if cores:
        result.extra["cores"] = core_screen.screen(exe, cores)
    return result


def limits_tool_beside(exe):
    return os.path.join(os.path.dirname(os.path.abspath(exe)), "matmul-limits")
