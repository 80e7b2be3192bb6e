"""Two facts every command writes the same way: a node's name and a time.

A node's name is the one Slurm knows it by: SLURMD_NODENAME where slurmd
runs us (a job or a health check), else the host name up to its first dot,
as a NodeName usually is. So `run --store`, `check --baseline-store` and a
cluster run name the same node alike, even on a host whose name is an FQDN.
"""

import os
import socket
import time

# ISO 8601, UTC, to the second: the store, the exports and the reports.
TIME_FORMAT = "%Y-%m-%dT%H:%M:%SZ"


def short_host(host):
    return host.split(".")[0] if host else host


def node_name(given=None):
    """This node's name: `given`, else Slurm's, else the short host name."""
    return given or os.environ.get("SLURMD_NODENAME") or short_host(socket.gethostname())


def utc(seconds=None):
    """`seconds` (Unix time, default now) as the tool writes a time."""
    return time.strftime(TIME_FORMAT, time.gmtime(time.time() if seconds is None else seconds))
