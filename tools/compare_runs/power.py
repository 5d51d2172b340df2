"""How likely a plan is to find a difference: the power of the comparison the analysis will make
(the exact rank test of each label against the baseline, at Bonferroni's level over the labels
compared), for runs whose logs spread as this machine's do. And how many runs a difference needs.

The power is the test's own, taken over generated samples with a fixed seed: each sample's rank
sum against the exact null distribution that the analysis uses (untied: times in ms of a 2-minute
run hardly tie), all samples at once. A verdict of lower or higher needs p at or below the level,
which is what this counts; the test suite checks it against the analysis itself.
"""

from dataclasses import dataclass

import numpy as np
from scipy import stats as scipy_stats

from . import reach, stats

SAMPLES = 4000  # generated matrices per power: its standard error is at most 0.8 points
SEED = 2026
TARGET = 0.8
# The spread of the sum of read times when no earlier run of the binary tells it: the median sd of
# the logs over the 22 labels of the committed matrices of runs alone (3.5-18.2%; a test recomputes it).
COMMITTED_SPREAD = 0.097


@dataclass(frozen=True)
class Spread:
    sd: float  # of the logs of the figure
    source: str  # where it was taken from, in words


def detection(n, sd, ratio, level, samples=SAMPLES, seed=SEED):
    """The share of generated matrices of n runs a side, logs normal with `sd`, the label `ratio`
    times the baseline, in which the analysis's test rejects at `level`: the rank test of all
    runs, or from reach.BLOCKED_FROM rounds on the signed-rank test of each round's log ratio
    (with no drift between rounds, which only the blocked test would take out: a lower bound)."""
    rng = np.random.default_rng(seed)
    x = rng.normal(np.log(ratio), sd, (samples, n))
    y = rng.normal(0.0, sd, (samples, n))
    if n >= reach.BLOCKED_FROM:
        d = x - y
        ranks = np.abs(d).argsort(axis=1).argsort(axis=1) + 1
        null = stats.signed_rank_null(tuple(range(2, 2 * n + 1, 2)))  # doubled ranks, as the analysis counts
        p = null.p_many(np.where(d > 0, 2 * ranks, 0).sum(axis=1))
        return float(np.mean(p <= level))
    pooled = np.concatenate([x, y], axis=1)
    ranks = pooled.argsort(axis=1).argsort(axis=1) + 1
    rank_sums = ranks[:, :n].sum(axis=1)
    if reach.exact_rank_test(n, n):
        null = stats.subset_sum_null(tuple(range(2, 4 * n + 1, 2)), n)  # doubled ranks, as the analysis counts
        p = null.p_many(2 * rank_sums)
    else:  # beyond the exact test's sizes the analysis takes the normal one, with its continuity correction
        u = rank_sums - n * (n + 1) / 2
        mean, variance = stats.rank_sum_moments(n, n, pooled[0])
        p = np.minimum(1.0, 2 * scipy_stats.norm.sf((np.abs(u - mean) - 0.5) / np.sqrt(variance)))
    return float(np.mean(p <= level))


def level_of(compared):
    return float(reach.ALPHA) / max(1, compared)


def runs_for(difference, sd, compared, fewest, most, target=TARGET):
    """The fewest runs a label, from `fewest` to `most`, that find `difference` (a share: 0.05)
    with the target power; None when even `most` do not."""
    level = level_of(compared)
    if detection(most, sd, 1 + difference, level) < target:
        return None
    low, high = fewest, most  # power grows with the runs: the first that reaches the target, by halving
    while low < high:
        middle = (low + high) // 2
        if detection(middle, sd, 1 + difference, level) >= target:
            high = middle
        else:
            low = middle + 1
    return low
