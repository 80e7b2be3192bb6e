"""matmul-results cluster-node: one node's share of a cluster run, inside
its Slurm job (the batch script runs it; no one else does)."""

import json
import os

from .. import files, measure, naming, runner
from ..errors import Failure, say
from ..export import EXPORTERS
from ..slurm import folder
from . import options

NAME = "cluster-node"
HELP = None  # not listed: the cluster command's own


def add(p):
    p.add_argument("--out", required=True)
    p.add_argument("--timeout", type=options.seconds, default=runner.RUN_TIMEOUT)
    p.add_argument("--token", help="the run's token, written into the result")
    options.core_screen(p)
    options.probe_each_round(p)
    p.add_argument("runs", type=options.count)
    p.add_argument("program")


def validate(p, args):
    pass


def run(args):
    """Its export, or its failure, written into DIR/nodes where the
    controller looks."""
    node = naming.node_name()
    # What binds this file to this run: its token and the job it ran as.
    job = {"token": args.token, "id": os.environ.get("SLURM_JOB_ID")}
    os.makedirs(os.path.join(args.out, "nodes"), exist_ok=True)
    try:
        result = measure.node(args.program, args.runs, args.timeout, args.cores,
                              args.each_round)
        result.extra["node"] = node
        result.extra["job"] = job
        files.write(folder.node_file(args.out, node), EXPORTERS["json"](result))
        return 0
    except Failure as failure:
        files.write(folder.node_file(args.out, node, "failed.json"), json.dumps(
            {"node": node, "status": failure.status, "message": str(failure), "job": job}) + "\n")
        say(str(failure))
        return failure.status
