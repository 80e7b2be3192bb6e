"""matmul-results cores: the core screen on this machine, one row per CPU."""

import os
import time

from .. import core_screen, files, fleet, naming, untrusted
from ..errors import Failure, say
from ..export import prometheus
from ..fleet import cores, disturbance, peers
from ..fleet.node import take_screen
from ..slurm import drain
from ..store import Store
from . import check, options

NAME = "cores"
HELP = "every CPU of this machine timed and checked bit for bit"
DESCRIPTION = """\
Runs matmul-cores (beside PROGRAM, built for its library) on every CPU this
process may use, all at once: each repeats a fixed naive product, whose
bits are known, and the library's product, whose bits every CPU must share,
for its share of the budget, then streams a buffer of its own. Prints one
row per CPU and what was found: a CPU that gave wrong bits even once
("cpu 3 gave wrong bits"), CPUs that disagree where no one of them can be
named, a core slower than its siblings of the same core type (or than its
own screens in --store), a CPU that something else ran on (inconclusive),
and the node's all-core memory bandwidth, per NUMA node where there are
several. Screen the CPUs Slurm gave a job with taskset or inside the job.

Exit status as check's: 0 when it passes, 1 when it fails, 2 when it
cannot screen as asked, 75 when it is inconclusive."""


def add(p):
    p.add_argument("program", nargs="?", default=options.DEFAULT_PROGRAM,
                   help="the program whose library is screened (default build/matmul-bench)")
    p.add_argument("--seconds", type=options.seconds, default=core_screen.SECONDS, metavar="S",
                   help="the screen's budget, on every CPU at once")
    p.add_argument("--store", metavar="FILE",
                   help="the results store whose earlier screens of this node each CPU is set "
                        "against")
    p.add_argument("--node", metavar="NAME", help="this node's name in the store")
    options.prometheus(p)


def validate(p, args):
    options.names_a_file(p, args, "store", "export_prometheus")


def _row(c):
    return (f"{c['cpu']:>5} {c['numa_node'] if c['numa_node'] is not None else '-':>4} "
            f"{untrusted.plain(c['core_type'] or '-', 64):<12} {_rate(c['naive_gflops'])} {_rate(c['blas_gflops'])} "
            f"{_rate(c['stream_gbs'])} {_share(c['share'])} {c['verdict']}")


def _rate(value):
    return f"{value:10.2f}" if value is not None else f"{'-':>10}"


def _share(value):
    return f"{value:6.2f}" if value is not None else f"{'-':>6}"


def print_rows(node):
    unit = "device" if node.screen and cores.on_devices(node.screen) else "cpu"
    print(f"{unit:>5} {'numa':>4} {'type':<12} {'naive GF/s':>10} {'blas GF/s':>10} "
          f"{'mem GB/s':>10} {'share':>6} verdict")
    for c in node.cpus:
        print(_row(c))
    if node.memory_gbs is not None:
        per_node = "".join(f"; NUMA node {k}: {v:.1f}" for k, v in sorted(
            (node.numa_gbs or {}).items()))
        print(f"memory, all {len(node.cpus)} CPUs at once: {node.memory_gbs:.1f} GB/s{per_node}")


def run(args):
    options.check_program(args.program)
    options.writable(args.export_prometheus)
    name = naming.node_name(args.node)
    history_rows = None
    if args.store:
        with Store(args.store, create=False) as store:
            history_rows = store.node_history(name)
    screen = core_screen.screen(os.path.abspath(args.program), args.seconds)
    if screen is None:
        raise Failure(f"{core_screen.tool_beside(args.program)}: no screen (see above)", 2)
    node = fleet.Node(name, "ok")
    take_screen(node, screen)
    node.flags = peers.screen_faults(node)
    if history_rows:
        node.flags += cores.against_history(screen, [h["cores"] for h in history_rows
                                                     if h.get("cores")])
    print_rows(node)
    for f in node.flags + node.notes:
        print(f.text)
    say(f"{name}: {len(node.cpus)} {'devices' if cores.on_devices(screen) else 'CPUs'} screened")
    status = files.write_all([(args.export_prometheus, lambda: prometheus.render(
        [node], {name: time.time()}))] if args.export_prometheus else [])
    if node.flags:
        print(drain.reason(drain.drainable(node)) if drain.drainable(node) else "failed")
        return check.EXIT_FAILED
    if disturbance.verdict(node) == "inconclusive":
        return check.EXIT_INCONCLUSIVE
    print("ok")
    return status
