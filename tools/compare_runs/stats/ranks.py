"""The rank-sum test of two samples: mid-ranks, the exact null distribution given the ties, its
normal approximation beyond, and the p of a shift."""

import functools
import math
from dataclasses import dataclass

import numpy as np
from scipy import stats

from ..reach import exact_rank_test


def doubled_ranks(values):
    """Twice the mid-ranks of the values (scipy's rankdata): whole numbers, tied values sharing the
    mean of their ranks."""
    return np.rint(2 * stats.rankdata(values)).astype(np.int64)


@dataclass(frozen=True)
class Null:
    """A statistic's exact distribution on whole numbers from `low` on: P(T = t), P(T <= t) and
    P(T >= t), each tail summed from its own end so that a small tail keeps its precision."""
    low: int
    pmf: np.ndarray
    cdf: np.ndarray
    sf: np.ndarray

    def p(self, t):
        """Two-sided: twice the smaller tail at t, at most 1."""
        i = int(t) - self.low
        return min(1.0, 2 * min(float(self.cdf[i]), float(self.sf[i])))

    def p_many(self, t):
        i = np.asarray(t, dtype=np.int64) - self.low
        return np.minimum(1.0, 2 * np.minimum(self.cdf[i], self.sf[i]))


def _null(low, pmf):
    pmf = pmf / pmf.sum()
    return Null(low, pmf, np.cumsum(pmf), np.cumsum(pmf[::-1])[::-1])


@functools.lru_cache(maxsize=4096)
def subset_sum_null(ranks, n):
    """The distribution of the sum of n of these whole numbers (sorted), every choice of n equally
    likely: the exact null distribution of a rank sum given its ties. Counted over the smaller
    of the two sides, whose sum is the total less the other's."""
    total = sum(ranks)
    if n > len(ranks) - n:
        other = subset_sum_null(ranks, len(ranks) - n)
        return _null(total - (other.low + len(other.pmf) - 1), other.pmf[::-1])
    low, high = sum(ranks[:n]), sum(ranks[len(ranks) - n:]) if n else 0
    counts = np.zeros((n + 1, high + 1))
    counts[0, 0] = 1.0
    for r in ranks:  # each number joins the choices made of those before it
        counts[1:, r:] += counts[:-1, :high + 1 - r]
    return _null(low, counts[n, low:])


def _tie_term(values):
    """The sum of t^3 - t over the groups of t tied values."""
    _, counts = np.unique(values, return_counts=True)
    return float(np.sum(counts.astype(float) ** 3 - counts))


def _u_variance(n, m, ties):
    """The null variance of U of n against m runs, corrected for ties (their sum of t^3 - t), as
    scipy's asymptotic test takes it."""
    total = n + m
    return n * m / 12 * ((total + 1) - ties / (total * (total - 1)))


def rank_sum_moments(n, m, pooled):
    """The mean and variance of U under the null hypothesis, given the ties among the pooled values."""
    return n * m / 2, _u_variance(n, m, _tie_term(pooled))


def _variance_apart(x, y):
    """The null variance of U where no run of x ties one of y: only each side's own ties count."""
    return _u_variance(len(x), len(y), _tie_term(x) + _tie_term(y))


def rank_p(x, y):
    """The two-sided p of the Wilcoxon-Mann-Whitney test of x against y, with mid-ranks: exact
    given the ties where reach.exact_rank_test allows, else normal with the ties' variance and
    the continuity correction (scipy's asymptotic test). All runs tied: p = 1."""
    n, m = len(x), len(y)
    pooled = np.concatenate([x, y])
    ranks = doubled_ranks(pooled)
    if exact_rank_test(n, m):
        return subset_sum_null(tuple(sorted(ranks.tolist())), n).p(int(ranks[:n].sum()))
    u = ranks[:n].sum() / 2 - n * (n + 1) / 2
    mean, variance = rank_sum_moments(n, m, pooled)
    if variance <= 0:
        return 1.0
    return min(1.0, 2 * float(stats.norm.sf((abs(u - mean) - 0.5) / math.sqrt(variance))))


def pairwise_differences(x, y):
    """Every x_i - y_j, sorted: the pairing behind the estimate and its interval."""
    return np.sort(np.subtract.outer(np.asarray(x, dtype=float), np.asarray(y, dtype=float)).ravel())
