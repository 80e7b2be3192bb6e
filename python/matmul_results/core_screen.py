"""Running the core screen: matmul-cores beside the program (matmul-cores-
blis beside matmul-bench-blis, and so on), on every CPU this process may
use. Its JSON is judged by fleet/cores.py."""

from . import runner
from .errors import say
from .fleet import cores

# The whole screen, whatever the CPU count: every CPU works at once.
SECONDS = 5.0


def tool_beside(program):
    return runner.companion(program, "matmul-cores")


def _once(program, seconds, env, deadline):
    timeout = runner.left(max(60.0, 4 * seconds), deadline)
    if timeout < seconds:
        say(f"the core screen left out: the budget leaves it {max(timeout, 0):.1f} s of its "
            f"{seconds:g}")
        return None
    return runner.run_json_tool(tool_beside(program),
                                lambda out: ["--seconds", f"{seconds:g}", "--json", out],
                                "the core screen", env=env, timeout=timeout)


def screen(program, seconds=SECONDS, env=None, deadline=None):
    """The screen's JSON, or None (with a word) where the tool is absent,
    failed, or had no time left before `deadline`: the rest of the check
    goes on without it. Where a core looks slow, a second screen confirms
    it: each CPU keeps its best."""
    first = _once(program, seconds, env, deadline)
    if not first or not cores.suspects_slow(first):
        return first
    say("a core looks slow: screening again to confirm it")
    second = _once(program, seconds, env, deadline)
    return cores.merge([first, second]) if second else first
