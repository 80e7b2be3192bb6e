"""The subcommands, one module each: its options, their checks and its flow.
Each has NAME, HELP (None: not listed), DESCRIPTION, add(parser),
validate(parser, args) and run(args) -> exit status."""

from . import check, cluster, cluster_node, compare, cores, history, libraries, run, store

ALL = (run, libraries, cluster, check, cores, history, store, compare, cluster_node)
# Those that take [N] [PROGRAM] anywhere among their options.
TAKING_A_PROGRAM = (run, libraries, cluster, check)
