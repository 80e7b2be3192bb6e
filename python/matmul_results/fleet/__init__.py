"""Judging: nodes and groups set against their peers, their own history and
a site's references, as findings. Nothing here starts a process, runs SQL or
writes a file: every rule takes plain data and gives findings."""

from .findings import Finding
from .node import Node, from_result, group_of
from .peers import alone, flagged, judge, rates, slow_flags
from .rules import SLOW_MADS, SLOW_PERCENT, Thresholds

# Exit status when any node is flagged or did not run.
EXIT_FLAGGED = 3
# Exit status when a group's median fell against its own history: a fault
# of the fleet (a library, a firmware, a setting rolled out everywhere)
# that no node shows against its peers.
EXIT_FLEET_REGRESSION = 5

__all__ = ["Finding", "Node", "from_result", "group_of", "alone", "flagged", "judge", "rates",
           "slow_flags", "SLOW_MADS", "SLOW_PERCENT", "Thresholds", "EXIT_FLAGGED",
           "EXIT_FLEET_REGRESSION"]
