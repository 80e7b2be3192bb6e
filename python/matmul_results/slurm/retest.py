"""The retest of the nodes this tool drained: resumed inside a maintenance
reservation of this user's alone, so that no other job lands on them while
they run beside their peers. The reservation is a context manager: however
the retest ends, each retested node that was not judged is drained again
with its old reason and the reservation is deleted."""

import contextlib
import time

from .. import signals
from ..errors import Failure, say
from . import commands as slurm
from .drain import me, ours
from .jobs import ACTIVE


PREFIX = "mmb-retest-"
# A node left resumed by a retest that was killed: its verdict never came,
# and the reason it had was the run's alone to know.
LEFT_REASON = "mmb: retest cut short; its run was killed before a verdict"


def clear_leftovers():
    """The reservations of this user's retests that were killed (SIGKILL
    runs no clean-up): each is deleted once no job of ours runs in it, and
    its nodes that were resumed and never judged are drained again. Returns
    the nodes drained."""
    drained = []
    for found in slurm.reservations():
        if not found["name"].startswith(PREFIX) or me() not in found["users"]:
            continue
        if slurm.jobs_in(found["name"]):
            say(f"reservation {found['name']} left by an earlier retest: jobs still run in "
                f"it, so it is left for now")
            continue
        names = slurm.expand(found["nodes"]) if found["nodes"] else []
        for name, state, _ in slurm.nodes(node_list=",".join(names)) if names else []:
            # In our own reservation it shows as "maint": resumed unless drained or down.
            if not slurm.out_of_service(state.replace("maint", "idle")):
                slurm.command(slurm.update_node(name, "DRAIN", LEFT_REASON))
                drained.append(name)
        slurm.delete_reservation(found["name"])
        say(f"reservation {found['name']} left by a killed retest deleted"
            + (f"; {', '.join(drained)} drained again (resumed, never judged)" if drained
               else ""))
    return drained


def candidates(found):
    """{node: its reason} of the nodes drained by this tool and idle: a node
    still running a job (draining) or not responding waits for a later retest."""
    return {name: reason for name, state, reason in found
            if ours(reason) and state.lower().rstrip("~") == "drained"}


def minutes(time_limit):
    """The reservation lasts the jobs' time limit twice, and ten minutes for
    the report; the run deletes it as soon as it is done."""
    return f"{2 * int(time_limit) + 10}" if str(time_limit).isdigit() else "UNLIMITED"


@contextlib.contextmanager
def reservation(name, retest, time_limit, state):
    """Holds `retest` ({node: its old reason}) in a reservation of this
    user's, resumed; yields the set the caller adds each judged node to."""
    settled = set()
    created = False
    try:
        with signals.held():
            slurm.create_reservation(name, list(retest), me(), minutes(time_limit))
            created = True
        say(f"reservation {name} holds {', '.join(retest)} for this user alone; resuming "
            f"them inside it to retest them")
        for node in retest:
            slurm.command(slurm.update_node(node, "RESUME"))
        wait_responding(list(retest))
        yield settled
    finally:
        # A second interrupt waits until the nodes are safe again.
        with signals.held():
            if created:
                _end(name, retest, settled, state)


def _cancel_jobs(retest, state):
    """An unfinished retest's figures are no verdict, and Slurm keeps a
    reservation that a job still uses: its jobs end first."""
    try:
        queued = slurm.queue(state["name"])
        jobs = [job for key in ("jobs", "confirm_jobs") for node, job in
                state.get(key, {}).items()
                if node in retest and queued.get(job, ("",))[0] in ACTIVE]
        if jobs:
            slurm.command(["scancel", *jobs])
    except Failure as failure:
        say(f"the retest's jobs not cancelled: {failure}")


def _end(name, retest, settled, state):
    _cancel_jobs(retest, state)
    for node in (n for n in retest if n not in settled):
        try:
            slurm.command(slurm.update_node(node, "DRAIN", retest[node]))
            say(f"{node}: drained again with its old reason: its retest was not finished")
        except Failure as failure:
            say(f"{node}: could not be drained again ({failure}): drain it by hand")
    try:
        slurm.delete_reservation(name)
        say(f"reservation {name} deleted")
    except Failure as failure:
        say(f"reservation {name} not deleted ({failure}): scontrol delete "
            f"ReservationName={name}")


def wait_responding(names, seconds=30):
    """A resumed node is "not responding" until slurmd answers the
    controller's ping: a job sent to it before then is refused."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        states = {n: s for n, s, _ in slurm.nodes(node_list=",".join(names))}
        if all(not states.get(n, "*").endswith("*") for n in names):
            return
        time.sleep(0.5)
