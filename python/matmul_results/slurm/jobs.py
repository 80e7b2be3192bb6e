"""One job per node, submitted and waited for, with the node to itself:
every job id written to the run's state as soon as sbatch has queued it, so
that an interrupt, a lost controller or --resume never loses or repeats one."""

import dataclasses
import os
import signal
import time

from .. import signals
from ..errors import Failure, say
from . import commands as slurm
from .folder import binding, has_result, node_file, save_state

# The queue's states of a job that has not ended.
ACTIVE = ("PENDING", "RUNNING", "CONFIGURING", "COMPLETING")


@dataclasses.dataclass(frozen=True)
class Settings:
    max_queued: int = 100  # jobs of this run in the queue at once
    time_limit: str = "30"  # each job's time limit, minutes
    poll: float = 5.0  # seconds between readings of the queue
    controller_wait: float = 120.0  # how long a silent controller is waited for


@dataclasses.dataclass
class Outcome:
    lost: dict  # {node: why}: its job ended without a result
    interrupted: int = None  # the stopping signal, if one came
    controller_lost: str = None  # what the controller last said, if it went away


class Progress:
    def __init__(self):
        self.last = None

    def show(self, counts):
        line = ", ".join(f"{n} {what}" for what, n in counts.items())
        if line != self.last:
            say(f"nodes: {line}")
            self.last = line


class Jobs:
    """Jobs for nodes, their results landing in FOLDER/nodes, their ids in
    state[KEY], written to OUT/state.json as each is queued."""

    def __init__(self, state, out, folder, key, settings, write):
        self.state, self.out, self.folder, self.key = state, out, folder, key
        self.settings, self.write = settings, write
        self.jobs = state.setdefault(key, {})
        self.active, self.to_submit, self.lost = {}, [], {}

    def run(self, nodes, not_run):
        """Runs `nodes`; fills `not_run` with those that did not run, and why."""
        queued = slurm.queue(self.state["name"])
        # Jobs of an earlier, interrupted run that are still queued are waited
        # for, not submitted again.
        self.active = {node: job for node, job in self.jobs.items()
                       if node in nodes and job in queued and queued[job][0] in ACTIVE}
        self.to_submit = [n for n in nodes if n not in self.active
                          and not has_result(self.folder, n, binding(self.state, self.key))]
        outcome = Outcome(self.lost)
        try:
            outcome.controller_lost = self._wait(nodes, not_run, Progress())
        except KeyboardInterrupt as interrupt:
            outcome.interrupted = getattr(interrupt, "signum", signal.SIGINT)
            self._interrupted(not_run)
        if outcome.controller_lost:
            for node in self.to_submit + list(self.active):
                not_run[node] = f"Slurm's controller stopped answering ({outcome.controller_lost})"
        return outcome

    def _wait(self, nodes, not_run, progress):
        """Submits and reads the queue until every job ended; what the
        controller last said if it stopped answering."""
        silent_since = None
        while self.to_submit or self.active:
            self._submit(not_run)
            try:
                queued = slurm.queue(self.state["name"])
                silent_since = None
            except Failure as failure:
                # A controller restarting is waited for; one gone is reported.
                silent_since = silent_since or time.monotonic()
                if time.monotonic() - silent_since >= self.settings.controller_wait:
                    return str(failure)
                time.sleep(self.settings.poll)
                continue
            self._read(queued, not_run)
            progress.show(self._counts(nodes, queued, not_run))
            if self.to_submit or self.active:
                time.sleep(self.settings.poll)
        return None

    def _submit(self, not_run):
        while self.to_submit and len(self.active) < self.settings.max_queued:
            node = self.to_submit.pop(0)
            with signals.held():
                try:
                    job = slurm.submit(
                        os.path.join(self.folder, "job.sh"), node, self.state["name"],
                        os.path.join(os.path.abspath(self.folder), "logs", f"{node}.out"),
                        self.state["partition"], self.settings.time_limit,
                        self.state["sbatch_args"] + self.state.get(
                            "node_sbatch_args", {}).get(node, []))
                except Failure as failure:
                    not_run[node] = f"not submitted: {failure}"
                    continue
                self.active[node] = self.jobs[node] = job
                save_state(self.out, self.state, self.write)

    def _read(self, queued, not_run):
        for node, job in list(self.active.items()):
            job_state, reason = queued.get(job, ("GONE", ""))
            if job_state in ACTIVE:
                if job_state == "PENDING" and ("ReqNodeNotAvail" in reason
                                               or "NodeDown" in reason):
                    # Its node went away before it started: not run.
                    slurm.cancel_pending([job])
                    not_run[node] = f"its node is unavailable ({reason})"
                    del self.active[node]
                continue
            del self.active[node]
            if not has_result(self.folder, node, binding(self.state, self.key)):
                self.lost[node] = f"job {job} ended {job_state.lower()} without a result"

    def _counts(self, nodes, queued, not_run):
        running = sum(1 for job in self.active.values()
                      if queued.get(job, ("",))[0] in ACTIVE[1:])
        done = sum(1 for n in nodes if os.path.exists(node_file(self.folder, n)))
        failed = sum(1 for n in nodes if os.path.exists(node_file(self.folder, n, "failed.json")))
        return {"done": done, "running": running,
                "pending": len(self.active) - running + len(self.to_submit),
                "failed": failed + len(self.lost), "not run": len(not_run)}

    def _interrupted(self, not_run):
        """Cancels this run's jobs that have not started; says which did not run."""
        with signals.held():
            mine = list(self.active.values())
            if mine:
                say(f"interrupted: cancelling this run's {len(mine)} jobs that have not started")
                try:
                    slurm.cancel_pending(mine)
                except Failure as failure:
                    say(str(failure))
            for node in self.to_submit:
                not_run[node] = "interrupted before it was submitted"
            for node in self.active:
                not_run[node] = "interrupted: its job had not finished (--resume waits for it)"
