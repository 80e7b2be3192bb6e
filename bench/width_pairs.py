#!/usr/bin/env python3
"""Does the program's naive loop run as fast as the faster of its builds on
this CPU? In each of N pairs: one run of the program, and two rounds of
matmul-naive-widths (each build of the level the program runs, once each
way round; a build's time is its mean of the two), their order turned each
pair. Prints each pair, then the program's time over the faster build's:
its median over the pairs, its range, and whether the median is within
TOLERANCE of 1. Names the CPU as matmul-naive-widths reads it.

Usage: bench/width_pairs.py [PROGRAM] [--pairs N] [--widths PATH]
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
from dataclasses import dataclass

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "python"))
from matmul_results import runner  # noqa: E402
from matmul_results.errors import Failure  # noqa: E402

TOLERANCE = 0.05  # the program may be at most 5 % slower than the faster build
SUMMARY = re.compile(r"^(\S+): median ([0-9.]+) ms; (\S+): median ([0-9.]+) ms;")
TIMEOUT = 600


@dataclass
class Pair:
    program_ms: float
    builds: dict  # build name: ms

    @property
    def faster(self):
        return min(self.builds, key=self.builds.get)

    @property
    def ratio(self):
        """The program's time over the faster build's."""
        return self.program_ms / self.builds[self.faster]


@dataclass
class Verdict:
    median: float
    low: float
    high: float
    faster: str  # the build faster in most pairs
    within: bool


def judge(pairs, tolerance=TOLERANCE):
    ratios = [p.ratio for p in pairs]
    names = [p.faster for p in pairs]
    median = statistics.median(ratios)
    return Verdict(median, min(ratios), max(ratios), max(set(names), key=names.count),
                   median <= 1.0 + tolerance)


def widths_round(widths):
    """(the CPU line, {build: ms}) from two rounds of matmul-naive-widths,
    or (the CPU line, None) where only one build of this level runs."""
    done = subprocess.run([widths, "2"], stdout=subprocess.PIPE, text=True, check=True,
                          timeout=TIMEOUT)
    lines = done.stdout.splitlines()
    cpu = lines[0] if lines else ""
    for line in lines:
        m = SUMMARY.match(line)
        if m:
            # The median of two rounds is their mean.
            return cpu, {m.group(1): float(m.group(2)), m.group(3): float(m.group(4))}
    return cpu, None


def main():
    try:
        return measure()
    except Failure as failure:
        print(f"width_pairs: {failure}", file=sys.stderr)
    except subprocess.CalledProcessError as failed:
        # matmul-naive-widths said why (builds that differ in a bit) on stderr.
        print(f"width_pairs: {failed.cmd[0]} failed with status {failed.returncode}",
              file=sys.stderr)
    except (OSError, subprocess.TimeoutExpired) as failed:
        print(f"width_pairs: {failed}", file=sys.stderr)
    return 1


def measure():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("program", nargs="?", default=os.path.join(ROOT, "build", "matmul-bench"))
    p.add_argument("--pairs", type=int, default=7)
    p.add_argument("--widths", help="matmul-naive-widths (default: bench/ beside the program)")
    args = p.parse_args()
    widths = args.widths or os.path.join(os.path.dirname(os.path.abspath(args.program)),
                                         "bench", "matmul-naive-widths")
    pairs = []
    for i in range(args.pairs):
        steps = ["program", "widths"] if i % 2 == 0 else ["widths", "program"]
        for step in steps:
            if step == "program":
                program_ms = runner.run_program(args.program)["simple_ms"]
            else:
                cpu, builds = widths_round(widths)
                if builds is None:
                    print(f"{cpu}\nonly one build of the program's level runs here: "
                          "nothing to compare")
                    return 0
        pairs.append(Pair(program_ms, builds))
        if i == 0:
            print(cpu)
        times = ", ".join(f"{name} {ms:.1f} ms" for name, ms in builds.items())
        print(f"pair {i + 1}: program {program_ms:.1f} ms; {times}; "
              f"program / faster x{pairs[-1].ratio:.3f}", flush=True)
    v = judge(pairs)
    print(f"program / faster build: median {v.median:.3f} over {len(pairs)} pairs "
          f"({v.low:.3f} to {v.high:.3f}); faster build: {v.faster}; "
          f"{'within' if v.within else 'NOT within'} {TOLERANCE:.0%} of it")
    return 0


if __name__ == "__main__":
    sys.exit(main())
