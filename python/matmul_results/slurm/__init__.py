"""Slurm: the only room that runs Slurm's commands. Submitting and waiting
for one job per node (jobs), the run folder those jobs fill (folder), the
retest's reservation (retest), and draining and returning nodes (drain)."""

from .commands import (EXIT_NO_CONTROLLER, busy, cancel_pending, command, configured_cpus,
                       create_reservation, delete_reservation, environment_ok, expand, nodes,
                       out_of_service, queue, submit, update_node, usable)

__all__ = ["EXIT_NO_CONTROLLER", "busy", "cancel_pending", "command", "configured_cpus",
           "create_reservation", "delete_reservation", "environment_ok", "expand", "nodes",
           "out_of_service", "queue", "submit", "update_node", "usable"]
