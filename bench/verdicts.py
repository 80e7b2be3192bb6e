#!/usr/bin/env python3
"""Verdicts against recorded noise: how often a slow rule flags a healthy
node (false slow, per node-check), and how often it catches a slow one
(detection, per node made slow), for the rule before and the rule now,
side by side, on fleets drawn from a corpus of real node exports
(scripts/record-corpus). Pure: it runs the judging code itself on rows
made from the exports, and starts no process.

Usage: bench/verdicts.py CORPUS.json.gz [--rounds N] [--checks C] [--seed S]

Each fleet is a draw, with replacement, of whole exports (their first N
rounds, as `cluster N` would have measured them); a node made slow has one
figure (simple, blas or memory) scaled down by 10 to 70 %; a node with a
history has 3 or 10 earlier exports of its own drawn the same way, as its
rows in a store would be. Prints Markdown: the corpus's noise, then both
rules' rates per group size and history.
"""

import argparse
import copy
import dataclasses
import gzip
import json
import os
import random
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "python"))
from matmul_results import fleet, model  # noqa: E402
from matmul_results.fleet import findings as F  # noqa: E402
from matmul_results.fleet import history, peers, rules  # noqa: E402
from matmul_results.slurm import drain  # noqa: E402

SIZES = (3, 4, 8, 32, 2000)
HISTORIES = (0, 3, 10)
SLOWDOWNS = (0.10, 0.20, 0.30, 0.50, 0.70)
# A figure of a row, and the finding's name for it.
FIGURES = {"blas": "blas_gflops", "simple": "simple_gbs", "memory": "memory_gbs"}
SPEED_KINDS = (F.SLOW, F.REGRESSED, F.CORE_SLOW)


def load(path):
    with gzip.open(path, "rt", encoding="utf-8") as f:
        return json.load(f)


def rows(corpus, rounds):
    """One healthy node row per export, from its first `rounds` rounds, with
    no core screen left on it: the screen's own rule is judged apart."""
    out = []
    for i, data in enumerate(corpus["exports"]):
        data = copy.deepcopy(data)
        data["runs"] = data["runs"][:rounds]
        node = fleet.from_result(f"r{i}", model.from_dict(data))
        node.screen = None
        out.append(node)
    return out


# --- the corpus's own noise

def noise(corpus, rounds):
    """{figure: its noise} over the corpus's exports: σ, and how far the
    worst healthy export fell below the median, in % and in σ, for the
    median of its rounds, the best of them and a single round."""
    table = {}
    exports = corpus["exports"]
    for name, key in (("simple", "simple_ms"), ("blas", "blas_ms")):
        hows = [(f"median of {rounds}", rounds, statistics.median)] + [
            (f"best of {k}" if k > 1 else "one round", k, min) for k in range(1, rounds + 1)]
        for how, k, pick in hows:
            values = [1.0 / pick([r[key] for r in data["runs"][:k]]) for data in exports]
            table[(name, how)] = _spread(values)
    memory = [sum(c["stream"]["gbs"] for c in d["cores"]["cpus"]) for d in exports
              if d.get("cores")]
    if memory:
        table[("memory", "one screen")] = _spread(memory)
    for part in ("blas", "naive"):
        per_cpu = [c[part]["gflops"] for d in exports if d.get("cores")
                   for c in d["cores"]["cpus"]]
        if per_cpu:
            table[(f"{part} on one CPU (core screen)", "each CPU")] = _spread(per_cpu)
    return table


def _spread(values):
    mid = statistics.median(values)
    sigma = rules.spread(values)
    worst = min(values) / mid - 1.0
    return {"n": len(values), "sigma": sigma, "worst": worst, "worst_sigmas": -worst / sigma,
            "range": max(values) / min(values) - 1.0, **_tail(values, mid, sigma)}


def _tail(values, mid, sigma):
    """How far below the median, in σ, a healthy value falls once in 1,000
    and once in 10,000, by a Student t fitted to these values (heavier
    tails than normal noise's, as a VM's are): where the corpus is too
    small to show such rare values itself."""
    try:
        from scipy import stats as scipy_stats
    except ImportError:
        return {}
    # The lower half, mirrored: a slow verdict's tail is the lower one, and
    # a run that streamed faster than the rest says nothing about it.
    low = [v / mid - 1.0 for v in values if v <= mid]
    df, loc, scale = scipy_stats.t.fit(low + [-d for d in low], floc=0.0)
    return {"df": df, **{f"z{n}": -(scipy_stats.t.ppf(1.0 / n, df, loc, scale)) / sigma
                         for n in (1000, 10000)}}


# --- the rule before (as the tool judged until December 2026)

def before_slow(nodes):
    """{name: figures}: below the group's median by more than 3 unscaled
    MADs of the group (the node among them) or 10 %, whichever is larger."""
    flagged = {}
    for figure, key in FIGURES.items():
        values = [getattr(n, key) for n in nodes if getattr(n, key) is not None]
        if not values:
            continue
        mid = statistics.median(values)
        mad = statistics.median(abs(v - mid) for v in values)
        below = mid - max(3.0 * mad, 0.10 * mid)
        for n in nodes:
            if getattr(n, key) is not None and getattr(n, key) < below:
                flagged.setdefault(n.name, set()).add(figure)
    return flagged


def before_regressed(node, past):
    """Below the median of its last 5 runs by more than 3 unscaled MADs of
    its last 10, or 8 %."""
    found = set()
    for figure, key in FIGURES.items():
        now = getattr(node, key)
        values = [getattr(p, key) for p in past if getattr(p, key) is not None]
        if now is None or not values:
            continue
        base = statistics.median(values[:5])
        spread = values[:10]
        mad = statistics.median(abs(v - statistics.median(spread)) for v in spread) if len(
            spread) >= 3 else 0.0
        if now < base - max(3.0 * mad, 0.08 * base):
            found.add(figure)
    return found


# --- the rule now: the tool's own judging

def history_rows(past, configuration):
    """A node's earlier exports as the store gives them, newest first."""
    return [{"run": -i, "time": f"2026-01-01T00:00:{i:02d}Z", "configuration": configuration,
             **{key: getattr(p, key) for key in FIGURES.values()}, "cores": None, "flags": [],
             "notes": [], "state": "ok", "node": p.name}
            for i, p in enumerate(past, 1)]


def judge_now(nodes, pasts):
    """{name: (figures flagged, figures that would drain)} by the tool's
    rules: peers (with the group's noise from its history, where there is
    one), then each node's own history."""
    group = fleet.group_of(nodes[0])
    rows_ = _group_rows(nodes, pasts)
    noise = {group: peers.history_noise(rows_)} if rows_ else None
    groups = fleet.judge(nodes, history_noise=noise)
    for node in nodes:
        past = pasts.get(node.name)
        if past:
            history.judge_node(node, history_rows(past, node.configuration()),
                               history.parse_baseline(history.DEFAULT_BASELINE),
                               noise=(noise or {}).get(group))
    out = {}
    for node in nodes:
        speed = [f for f in node.flags if f.kind in SPEED_KINDS]
        if speed:
            out[node.name] = ({f.figure for f in speed},
                              {f.figure for f in drain.drainable(node) if f.kind in SPEED_KINDS})
    return out, groups


def _group_rows(nodes, pasts):
    rows_ = []
    for node in nodes:
        rows_ += [dict(r, node=node.name) for r in history_rows(pasts.get(node.name) or [],
                                                               node.configuration())]
    return rows_ or None


def judge_before(nodes, pasts):
    out = {name: (figures, figures) for name, figures in before_slow(nodes).items()}
    for node in nodes:
        past = pasts.get(node.name)
        if past:
            found = before_regressed(node, past)
            if found:
                flagged, drained = out.get(node.name, (set(), set()))
                out[node.name] = (flagged | found, drained | found)
    return out


# --- fleets

def fresh(row, name):
    return dataclasses.replace(row, name=name, flags=[], notes=[], set_aside=[],
                               simple_deviation=None, blas_deviation=None,
                               memory_deviation=None, baseline=None)


def slowed(node, figure, by):
    """The node with one figure `by` (a share) below what it measured."""
    key = FIGURES[figure]
    slow = dataclasses.replace(node, **{key: getattr(node, key) * (1.0 - by)})
    time_key = {"blas": "blas_ms", "simple": "simple_ms"}.get(figure)
    if time_key:
        slow.samples = [dict(s, **{time_key: s[time_key] / (1.0 - by)}) for s in node.samples]
    return slow


def slow_count(size):
    """How many nodes of a fleet are made slow at once: one, and in a large
    fleet one in a hundred (they move its median by half a rank each)."""
    return max(1, size // 100)


def draw(rng, pool, size, past_count, slow=None):
    """A fleet of `size` rows drawn from `pool`, each with `past_count`
    earlier rows of its own; `slow` (figure, by) makes the first
    slow_count(size) of them slow."""
    nodes = [fresh(rng.choice(pool), f"n{i}") for i in range(size)]
    if slow:
        for i in range(slow_count(size)):
            nodes[i] = slowed(nodes[i], *slow)
    pasts = {n.name: [rng.choice(pool) for _ in range(past_count)] for n in nodes} \
        if past_count else {}
    return nodes, pasts


def rates(rng, pool, size, past_count, checks, judges):
    """{rule: (false slow, false drain)} per healthy node-check, over about
    `checks` node-checks."""
    fleets = max(1, checks // size)
    counts = {name: [0, 0] for name in judges}
    healthy = 0
    for _ in range(fleets):
        nodes, pasts = draw(rng, pool, size, past_count)
        healthy += size
        for name, judge in judges.items():
            found = judge([fresh(n, n.name) for n in nodes], pasts)
            found = found[0] if isinstance(found, tuple) else found
            counts[name][0] += len(found)
            counts[name][1] += sum(1 for _, drained in found.values() if drained)
    return {name: (c[0] / healthy, c[1] / healthy) for name, c in counts.items()}, healthy


def detection(rng, pool, size, past_count, figure, by, draws, judges):
    """{rule: (share of the slow nodes flagged, share that would drain)}."""
    counts = {name: [0, 0] for name in judges}
    slow = [f"n{i}" for i in range(slow_count(size))]
    for _ in range(draws):
        nodes, pasts = draw(rng, pool, size, past_count, (figure, by))
        for name, judge in judges.items():
            found = judge([fresh(n, n.name) for n in nodes], pasts)
            found = found[0] if isinstance(found, tuple) else found
            for who in slow:
                flagged, drained = found.get(who, (set(), set()))
                counts[name][0] += figure in flagged
                counts[name][1] += figure in drained
    injected = draws * len(slow)
    return {name: (c[0] / injected, c[1] / injected) for name, c in counts.items()}


JUDGES = {"before": judge_before, "now": judge_now}


def _df(df):
    """A t's degrees of freedom as the table shows them: beyond 100 it is
    normal noise for any tail the table asks about."""
    return "-" if df is None else "normal" if df > 100 else f"{df:.1f}"


def main(argv):
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("corpus")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--checks", type=int, default=20000,
                   help="healthy node-checks per group size and history")
    p.add_argument("--draws", type=int, default=400, help="fleets per slow figure and size")
    p.add_argument("--sizes", default=",".join(map(str, SIZES)))
    p.add_argument("--seed", type=int, default=1)
    args = p.parse_args(argv)
    corpus = load(args.corpus)
    pool = rows(corpus, args.rounds)
    rng = random.Random(args.seed)
    sizes = [int(s) for s in args.sizes.split(",")]
    about = corpus["corpus"]
    print(f"Corpus: {len(corpus['exports'])} exports of {about['runs_per_export']} rounds, "
          f"{about['cpu']['model name']} (family {about['cpu']['cpu family']}, model "
          f"{about['cpu']['model']}), {about['cores']} CPUs, {about['started']} to "
          f"{about['ended']}; {about['conditions']}. Judged on the first {args.rounds} rounds.")
    print()
    print("| figure | estimate | σ (below) | worst export | in σ | range | t's df | 1 in 1,000 | "
          "1 in 10,000 |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|")
    for (figure, how), n in noise(corpus, args.rounds).items():
        print(f"| {figure} | {how} | {100 * n['sigma']:.1f} % | {100 * n['worst']:+.1f} % | "
              f"{n['worst_sigmas']:.1f} | {100 * n['range']:.0f} % | {_df(n.get('df'))} | "
              f"{n.get('z1000', 0):.1f} σ | {n.get('z10000', 0):.1f} σ |")
    print()
    print("| nodes | history | false slow, before | now | false drain, before | now | checks |")
    print("|---:|---:|---:|---:|---:|---:|---:|")
    for size in sizes:
        for past in HISTORIES:
            found, checks = rates(rng, pool, size, past, args.checks, JUDGES)
            print(f"| {size} | {past} | {found['before'][0]:.5f} | {found['now'][0]:.5f} | "
                  f"{found['before'][1]:.5f} | {found['now'][1]:.5f} | {checks} |")
    print()
    print("| nodes | history | figure | slower by | caught, before | now | drained, before | "
          "now |")
    print("|---:|---:|---|---:|---:|---:|---:|---:|")
    for size in sizes:
        for past in HISTORIES:
            for figure in FIGURES:
                for by in SLOWDOWNS:
                    caught = detection(rng, pool, size, past, figure, by,
                                       max(5, args.draws // max(1, size // 8)), JUDGES)
                    print(f"| {size} | {past} | {figure} | {100 * by:.0f} % | "
                          f"{caught['before'][0]:.2f} | {caught['now'][0]:.2f} | "
                          f"{caught['before'][1]:.2f} | {caught['now'][1]:.2f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
