"""The one way the results tool fails: a line for stderr and an exit status."""

import sys

from . import untrusted

PROG = "matmul-results"
# A message names paths, nodes and what they said: one line, bounded.
MESSAGE_LIMIT = 4000


class Failure(Exception):
    """One line for stderr and an exit status."""

    def __init__(self, message, status):
        super().__init__(message)
        self.status = status


def say(message):
    print(f"{PROG}: {untrusted.plain(message, MESSAGE_LIMIT)}", file=sys.stderr, flush=True)
