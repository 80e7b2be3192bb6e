"""matmul-results: matmul-bench's figures, repeated, summarised and set
against this machine's own limits; libraries and cluster nodes side by
side; and two results compared. `matmul-results COMMAND --help` says how
to call each."""

import argparse
import os
import sys

from . import commands, deps, signals, untrusted
from .commands import options
from .errors import PROG, Failure, say


def parser():
    """The command line, and each command's own parser by name."""
    top = argparse.ArgumentParser(prog=PROG, description=__doc__,
                                  formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = top.add_subparsers(dest="command", required=True, metavar="COMMAND")
    by_name = {}
    for command in commands.ALL:
        listed = {"help": command.HELP} if command.HELP else {}
        by_name[command.NAME] = sub.add_parser(
            command.NAME, description=getattr(command, "DESCRIPTION", None),
            formatter_class=options.Formatter, **listed)
        command.add(by_name[command.NAME])
    return top, by_name


def parse(argv):
    top, by_name = parser()
    args, extras = top.parse_known_args(argv)
    command = next(c for c in commands.ALL if c.NAME == args.command)
    own = by_name[args.command]
    if command in commands.TAKING_A_PROGRAM:
        options.take_program(own, args, extras)
    elif extras:
        own.error(f"unrecognized arguments: {' '.join(extras)}")
    command.validate(own, args)
    args.run = command.run
    return args


def main(argv):
    args = parse(argv)
    try:
        return args.run(args)
    except Failure as failure:
        say(str(failure))
        return failure.status
    except BrokenPipeError:
        return 141
    except KeyboardInterrupt as interrupt:
        return signals.status(interrupt)
    except OSError as e:
        # A file of the user's that cannot be read or written: said, not a traceback.
        say(f"{e.filename or ''}: {e.strerror or e}" if e.filename else str(e))
        return 1


def reexec_with_system_python(script):
    """compare and libraries need SciPy, which Debian's python3 has as python3-scipy; a
    python3 of one's own on PATH (pyenv, a venv) may not see it."""
    system = "/usr/bin/python3"
    if (os.path.realpath(sys.executable) == os.path.realpath(system)
            or not os.access(system, os.X_OK) or os.environ.get("MATMUL_RESULTS_REEXEC")):
        return
    if not deps.have_module("scipy.stats"):
        os.environ["MATMUL_RESULTS_REEXEC"] = "1"
        os.execv(system, [system, os.path.abspath(script), *sys.argv[1:]])


class Shown:
    """The console as the tool writes to it: whatever reaches it shows
    every character that a terminal would obey as an escape."""

    def __init__(self, stream):
        self.stream = stream

    def write(self, text):
        return self.stream.write(untrusted.console(text))

    def __getattr__(self, name):
        return getattr(self.stream, name)


def entry(script):
    """The command: `script` is the launcher's own path, for the re-exec."""
    if len(sys.argv) > 1 and sys.argv[1] in ("compare", "libraries"):
        reexec_with_system_python(script)
    signals.install()
    sys.stdout, sys.stderr = Shown(sys.stdout), Shown(sys.stderr)
    sys.exit(main(sys.argv[1:]))
