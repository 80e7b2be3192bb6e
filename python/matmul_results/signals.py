"""Stopping: an interrupt, a hangup and a termination all stop the tool the
same way (whatever it started is killed, nothing is half-written, and the
exit status is 128 + the signal), as Slurm or `timeout` may send any."""

import contextlib
import signal

STOPPING = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class Stopped(KeyboardInterrupt):
    """A stopping signal, raised where the tool was."""

    def __init__(self, signum=signal.SIGINT):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


def status(interrupt):
    """The exit status for an interrupt: 128 + its signal (130 for Ctrl-C)."""
    return 128 + getattr(interrupt, "signum", signal.SIGINT)


def name(interrupt):
    """The interrupt's signal by name: "SIGINT", "SIGTERM", "SIGHUP"."""
    return signal.Signals(getattr(interrupt, "signum", signal.SIGINT)).name


def _raise(signum, _frame):
    raise Stopped(signum)


def install():
    """Each stopping signal raises Stopped where the tool is."""
    for signum in STOPPING:
        signal.signal(signum, _raise)


@contextlib.contextmanager
def held():
    """Holds every stopping signal until the block is done: a step that must
    be whole (a job queued and written down, a node drained again) is."""
    before = signal.pthread_sigmask(signal.SIG_BLOCK, set(STOPPING))
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, before)
