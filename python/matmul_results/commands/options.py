"""What several commands share: the option types, the program and its runs
([N] [PROGRAM], anywhere among the options), the exports, the thresholds and
the history's options, each defined once; and the check, before any work,
that every file the command will write can be written."""

import argparse
import os
import re

from .. import core_screen as core_screen_tool
from .. import files, fleet, machine, runner
from ..errors import Failure
from ..fleet import history, rules

DEFAULT_PROGRAM = os.path.join(machine.ROOT, "build", "matmul-bench")
DEFAULT_RUNS = 5


class Formatter(argparse.RawDescriptionHelpFormatter):
    """Each option's default where it has one its help does not already say.
    A flag that takes no value has none of its own: --no-cores shares its
    destination with --cores-seconds, whose default is that option's."""

    def _get_help_string(self, action):
        text = action.help or ""
        if (action.default not in (None, False, [], argparse.SUPPRESS)
                and "default" not in text and action.option_strings and action.nargs != 0):
            text += " (default: %(default)s)"
        return text


def count(value):
    if not re.fullmatch(r"[1-9][0-9]*", value):
        raise argparse.ArgumentTypeError(f"not a count of runs: {value!r}")
    return int(value)


def share(value):
    if not re.fullmatch(r"[0-9]+", value):
        raise argparse.ArgumentTypeError(f"not a count of nodes: {value!r}")
    return int(value)


def seconds(value):
    try:
        number = float(value)
    except ValueError:
        number = -1.0
    if not 0 < number < 1e6:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {value!r}")
    return number


def program(p, runs=DEFAULT_RUNS, what="runs"):
    """[N] [PROGRAM], anywhere among the options (see take_program)."""
    p.add_argument("positional", nargs="*", metavar="[N] [PROGRAM]",
                   help=f"{what} (default {runs}) and the program (default build/matmul-bench)")
    p.set_defaults(default_runs=runs)


def take_program(p, args, extras):
    """Sets args.runs and args.program from [N] [PROGRAM] and what argparse
    left over (it takes one stretch of positionals; the two may stand apart)."""
    unknown = [x for x in extras if x.startswith("-")]
    if unknown:
        p.error(f"unrecognized arguments: {' '.join(unknown)}")
    args.positional += extras
    if len(args.positional) > 2:
        p.error(f"unrecognized arguments: {' '.join(args.positional[2:])}")
    # N is optional: a lone path (one that exists, or names a folder) is the program.
    lone = args.positional[0] if len(args.positional) == 1 else ""
    if not lone.isdigit() and (os.sep in lone or os.path.exists(lone)):
        args.positional.insert(0, str(args.default_runs))
    try:
        args.runs = count(args.positional[0]) if args.positional else args.default_runs
    except argparse.ArgumentTypeError as e:
        p.error(str(e))
    args.program = args.positional[1] if len(args.positional) > 1 else DEFAULT_PROGRAM


def check_program(path, setup="bench"):
    """One rule for the program's path in every command: a folder, a path
    with nothing there and a file that cannot run are each refused in a
    line that says which, with status 2 (bad usage), before any work."""
    if os.path.isdir(path):
        raise Failure(f"{path}: a folder, not a program: give the program in it "
                      f"(e.g. {os.path.join(path, 'matmul-bench')})", 2)
    if not os.path.exists(path):
        built = " (./quickstart.sh " + setup + " builds it)" if path == DEFAULT_PROGRAM else ""
        raise Failure(f"{path}: no such program{built}", 2)
    if not os.access(path, os.X_OK):
        raise Failure(f"{path}: not executable: give the built program", 2)


def timeout(p, where="one run may take"):
    p.add_argument("--timeout", type=seconds, default=runner.RUN_TIMEOUT, metavar="S",
                   help=f"seconds {where} before it is killed and fails")


def exports(p, plot_help):
    p.add_argument("--export-json", metavar="FILE", help="every run, as JSON")
    p.add_argument("--export-markdown", metavar="FILE", help="the summary, as Markdown")
    p.add_argument("--plot", metavar="FILE.svg", help=plot_help)


def prometheus(p, what="the figures in Prometheus's text format, for node_exporter"):
    p.add_argument("--export-prometheus", metavar="FILE.prom", help=what)


def core_screen(p, default=core_screen_tool.SECONDS):
    """--no-cores and --cores-seconds S: args.cores is the screen's budget, 0 for none."""
    p.add_argument("--no-cores", dest="cores", action="store_const", const=0.0, default=default,
                   help="leave out the core screen (every CPU timed and checked bit for bit)")
    p.add_argument("--cores-seconds", dest="cores", type=seconds, metavar="S",
                   help=f"the core screen's budget, on every CPU at once (default {default:g})")


def probe_each_round(p):
    """--probe-each-round: args.each_round, each round its own limits probe."""
    p.add_argument("--probe-each-round", dest="each_round", action="store_true",
                   help="measure the machine's limits after each round, as long as that "
                        "round's multiplies, and set each run against its own round's "
                        "(default: once, after the last round, for all of them)")


def against_history(p):
    p.add_argument("--baseline", default=history.DEFAULT_BASELINE, metavar="last|RUN|median:N",
                   help="what each node is set against in the store: its last run, the run of "
                        "that id, or the median of its last N runs")
    p.add_argument("--regress-mads", type=float, default=rules.REGRESS_MADS, metavar="K",
                   help="regressed: below its baseline by more than K MADs of healthy noise "
                        "(its group's history's, or the platform's) ...")
    p.add_argument("--regress-percent", type=float, default=rules.REGRESS_PERCENT, metavar="P",
                   help="... and by more than P %%")


def history_ok(p, args):
    if args.regress_mads < 0 or not 0 <= args.regress_percent < 100:
        p.error("--regress-mads and --regress-percent (0 to 100) must not be negative")
    try:
        history.parse_baseline(args.baseline)
    except ValueError as e:
        p.error(str(e))


def thresholds(args):
    return fleet.Thresholds(getattr(args, "slow_mads", rules.SLOW_MADS),
                            getattr(args, "slow_percent", rules.SLOW_PERCENT),
                            args.regress_mads, args.regress_percent)


def names_a_file(p, args, *options):
    for option in options:
        if getattr(args, option, None) == "":
            p.error(f"--{option.replace('_', '-')} needs a file name")


def writable(*paths):
    """Every file the command will write, checked before any work (status 2)."""
    files.check_all(paths)


def store_writable(path):
    """A results store to add to: its folder there, the path no folder."""
    if path:
        files.check(path, "store")
