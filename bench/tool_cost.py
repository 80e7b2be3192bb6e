#!/usr/bin/env python3
"""What the results tool spends around the program: for `run N`, `check`,
`cores` and a cluster node's job (`cluster-node N`), the whole command's
wall time, the program's own, and the tool's around it, split by part:
the info tool, the limits probe, the accuracy tool, the core screen, and
the rest (the tool itself: Python, reading the context, judging, writing).

Every companion the tool starts is reached through a wrapper in a folder
of this benchmark's own (the program, PROGRAM-info, matmul-limits,
matmul-accuracy, matmul-cores, each beside the program as the tool looks
for it) that notes when it started and ended, then the command runs on
the wrapped program. The parts are the wrappers' spans; the rest is the
whole less their sum. The tool starts one at a time, so they never
overlap (checked).

Usage: bench/tool_cost.py [PROGRAM] [--runs N] [--node-runs N]
                          [--only run,check,cores,node] [--markdown]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOL = os.path.join(ROOT, "scripts", "matmul-results")
PARTS = ("program", "info", "probe", "accuracy", "screen")
SCENARIOS = ("run", "check", "cores", "node")

# The wrapper runs the real file as a child, so that its end is seen; the
# part's name and the log are its arguments, never text of a command.
WRAPPER = """#!/bin/sh
start=$(date +%s.%N)
"$MMB_COST_TARGET_{key}" "$@"
status=$?
printf '%s %s %s\\n' "$MMB_COST_PART_{key}" "$start" "$(date +%s.%N)" >>"$MMB_COST_LOG"
exit $status
"""


def companions(program):
    """{file name beside the program: part} for the program's own tools."""
    name = os.path.basename(program)
    suffix = name[len("matmul-bench"):] if name.startswith("matmul-bench") else ""
    return {name: "program", name + "-info": "info", "matmul-limits": "probe",
            "matmul-accuracy" + suffix: "accuracy", "matmul-cores" + suffix: "screen"}


def wrapped(program, folder):
    """The program and its companions behind wrappers in `folder`; returns
    the wrapped program's path and the environment the wrappers read."""
    env = dict(os.environ)
    beside = os.path.dirname(os.path.abspath(program))
    for key, (name, part) in enumerate(companions(program).items()):
        target = os.path.join(beside, name)
        if not os.access(target, os.X_OK):
            continue  # the tool says what it leaves out, as it would anyway
        path = os.path.join(folder, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(WRAPPER.format(key=key))
        os.chmod(path, 0o755)
        env[f"MMB_COST_TARGET_{key}"] = target
        env[f"MMB_COST_PART_{key}"] = part
    return os.path.join(folder, os.path.basename(program)), env


def spans(log):
    """[(part, start, end)] from the wrappers' log, in start order."""
    out = []
    if os.path.exists(log):
        with open(log, encoding="utf-8") as f:
            for line in f:
                part, start, end = line.split()
                out.append((part, float(start), float(end)))
    return sorted(out, key=lambda s: s[1])


def cost(argv, env, log):
    """One command's whole wall time and its parts' seconds."""
    if os.path.exists(log):
        os.remove(log)
    begun = time.time()
    done = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=1800)
    whole = time.time() - begun
    if done.returncode not in (0, 75):  # 75: inconclusive, a verdict like any other
        sys.exit(f"tool_cost: {' '.join(argv[1:3])} failed with status {done.returncode}: "
                 f"{done.stderr.strip().splitlines()[-1] if done.stderr.strip() else ''}")
    found = spans(log)
    for (_, _, end), (_, start, _) in zip(found, found[1:]):
        if start < end:
            sys.exit("tool_cost: two parts overlap: the tool ran companions at once")
    parts = {p: sum(e - s for q, s, e in found if q == p) for p in PARTS}
    parts["rest"] = whole - sum(parts.values())
    if parts["rest"] < 0:
        sys.exit("tool_cost: the parts add up to more than the whole")
    return whole, parts, sum(1 for q, _, _ in found if q == "program")


def commands(program, args, out):
    return {"run": [TOOL, "run", str(args.runs), program],
            "check": [TOOL, "check", program],
            "cores": [TOOL, "cores", program],
            "node": [TOOL, "cluster-node", "--out", out, str(args.node_runs), program]}


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("program", nargs="?", default=os.path.join(ROOT, "build", "matmul-bench"))
    p.add_argument("--runs", type=int, default=5, help="N of `run N` (default 5)")
    p.add_argument("--node-runs", type=int, default=3, help="N of the node's job (default 3)")
    p.add_argument("--only", default=",".join(SCENARIOS),
                   help="the scenarios, of " + ",".join(SCENARIOS))
    p.add_argument("--markdown", action="store_true", help="a Markdown table")
    args = p.parse_args()
    chosen = [s for s in args.only.split(",") if s]
    if not chosen or any(s not in SCENARIOS for s in chosen):
        p.error(f"--only takes {','.join(SCENARIOS)}")
    with tempfile.TemporaryDirectory(prefix="mmb-cost-") as folder:
        program, env = wrapped(args.program, folder)
        log = os.path.join(folder, "spans.log")
        env["MMB_COST_LOG"] = log
        rows = []
        for scenario in chosen:
            out = os.path.join(folder, f"node-{len(rows)}")
            argv = commands(program, args, out)[scenario]
            whole, parts, runs = cost(argv, env, log)
            said = [a for a in argv[1:] if a not in ("--out", out)]
            rows.append((" ".join(os.path.basename(a) if a == program else a for a in said),
                         whole, parts, runs))
    header = ["command", "whole s", "program s", "runs", "tool s", "tool / program",
              "(tool - screen) / program"] + [f"{p} s" for p in PARTS[1:]] + ["rest s"]
    lines = []
    for name, whole, parts, runs in rows:
        own = whole - parts["program"]

        def per_program(seconds):
            return f"{seconds / parts['program']:.2f}" if parts["program"] else "n/a"
        lines.append([name, f"{whole:.1f}", f"{parts['program']:.1f}", str(runs), f"{own:.1f}",
                      per_program(own), per_program(own - parts["screen"])]
                     + [f"{parts[p]:.1f}" for p in PARTS[1:]] + [f"{parts['rest']:.1f}"])
    if args.markdown:
        print("| " + " | ".join(header) + " |")
        print("|" + "---|" * len(header))
        for line in lines:
            print("| " + " | ".join(line) + " |")
    else:
        widths = [max(len(r[i]) for r in [header] + lines) for i in range(len(header))]
        for r in [header] + lines:
            print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())


if __name__ == "__main__":
    main()
