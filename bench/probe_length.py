#!/usr/bin/env python3
"""Does the short limits probe that `run` makes once give the roof that a
probe as long as the naive multiply gives? In each of N interleaved pairs:
one run of the program, then the long probe (each read build streaming as
long as that run's naive multiply) and the short one (each build
ONCE_MEMORY_SECONDS), their order turned each pair. Prints each pair's
memory roofs and the naive loop's share of each, then the median of the
paired ratios (short / long) and their range.

Usage: bench/probe_length.py [PROGRAM] [--pairs N]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "python"))
from matmul_results import measure, problem, runner, stats  # noqa: E402


def roof(tool, seconds, threads, folder):
    out = os.path.join(folder, "limits.json")
    subprocess.run([tool, "--threads", str(threads), "--memory-seconds", f"{seconds:.3f}",
                    "--compute-seconds", "0.1", "--json", out], check=True,
                   stdout=subprocess.DEVNULL, timeout=300)
    with open(out, encoding="utf-8") as f:
        return json.load(f)["memory_roof_gbs"]


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("program", nargs="?", default=os.path.join(ROOT, "build", "matmul-bench"))
    p.add_argument("--pairs", type=int, default=9)
    args = p.parse_args()
    tool = measure.limits_tool_beside(args.program)
    threads = measure.subject(args.program).library.threads or 1
    ratios, shares = [], []
    with tempfile.TemporaryDirectory(prefix="mmb-probe-") as folder:
        for i in range(args.pairs):
            run = runner.run_program(args.program)
            long_s = run["simple_ms"] / 1000.0
            order = [("long", long_s), ("short", measure.ONCE_MEMORY_SECONDS)]
            got = dict((name, roof(tool, s, threads, folder))
                       for name, s in (order if i % 2 == 0 else order[::-1]))
            gbs = stats.stream_gbs(run["simple_ms"])
            share = {k: 100.0 * gbs / v for k, v in got.items()}
            ratios.append(got["short"] / got["long"])
            shares.append((share["long"], share["short"]))
            print(f"pair {i + 1}: naive {run['simple_ms']:.0f} ms; roof long {got['long']:.1f}, "
                  f"short {got['short']:.1f} GB/s (x{ratios[-1]:.3f}); naive's share "
                  f"{share['long']:.1f} %, {share['short']:.1f} %", flush=True)
    print(f"short / long roof: median {statistics.median(ratios):.3f} over {args.pairs} pairs "
          f"({min(ratios):.3f} to {max(ratios):.3f}); naive's share: median "
          f"{statistics.median(s for s, _ in shares):.1f} % against the long probe, "
          f"{statistics.median(s for _, s in shares):.1f} % against the short "
          f"(B streamed: {problem.B_BYTES_STREAMED / 1e9:.0f} GB a run)")


if __name__ == "__main__":
    main()
