"""bench/verdicts.py on a small draw from the recorded corpus: the slow
rule's false-slow and false-drain rates per healthy node-check, and its
detection of gross slowdowns, against the bounds the tool is held to. The
rule before them is run beside it: the same bounds must fail it, or they
would catch nothing."""

import gzip
import json
import random
import runpy
import types

import pytest
from conftest import ROOT

CORPUS = ROOT / "tests" / "python" / "fixtures" / "corpus-zen4-2026-12-13.json.gz"
# At most one healthy node-check in 1,000 flagged slow, one in 10,000
# drained. A small draw cannot show rates that low; it shows none at all.
FALSE_SLOW, FALSE_DRAIN = 1e-3, 1e-4
CHECKS = 1500


def load_harness():
    """bench/verdicts.py, a script rather than a package's module: its
    functions, without running its main."""
    return types.SimpleNamespace(**runpy.run_path(str(ROOT / "bench" / "verdicts.py")))


verdicts = load_harness()


@pytest.fixture(scope="module")
def pool():
    with gzip.open(CORPUS, "rt", encoding="utf-8") as f:
        corpus = json.load(f)
    assert len(corpus["exports"]) * corpus["corpus"]["runs_per_export"] >= 200
    return verdicts.rows(corpus, 5)


@pytest.mark.parametrize("size,history", [(3, 0), (4, 3), (8, 0), (32, 10), (200, 0)])
def test_healthy_nodes_are_not_flagged_where_the_rule_before_flagged_them(pool, size, history):
    found, checks = verdicts.rates(random.Random(size), pool, size, history, CHECKS,
                                   verdicts.JUDGES)
    assert checks >= CHECKS - size
    slow, drained = found["now"]
    assert slow <= FALSE_SLOW and drained <= FALSE_DRAIN, found
    before_slow, before_drained = found["before"]
    assert before_slow > FALSE_SLOW and before_drained > FALSE_DRAIN, found


@pytest.mark.parametrize("figure", ["simple", "blas"])
@pytest.mark.parametrize("size", [3, 8, 32])
def test_a_node_at_half_its_peers_or_less_is_caught_and_drained_in_every_draw(pool, figure,
                                                                            size):
    for by in (0.5, 0.7):
        caught = verdicts.detection(random.Random(size), pool, size, 0, figure, by, 25,
                                    {"now": verdicts.judge_now})
        assert caught["now"] == (1.0, 1.0), (figure, by, caught)


def test_a_node_a_third_slower_on_blas_is_caught_in_a_group_of_eight(pool):
    # blas's best of five is steady on this platform (σ below 3 %): a third
    # slower is far beyond it. simple's is not (σ 7 %; docs/cluster.md).
    caught = verdicts.detection(random.Random(8), pool, 8, 0, "blas", 0.3, 40,
                                {"now": verdicts.judge_now})
    assert caught["now"][0] >= 0.9, caught
