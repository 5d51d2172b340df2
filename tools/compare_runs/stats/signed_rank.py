"""The signed-rank test of a paired matrix's pairs: its exact null with mid-ranks, the p, the
Walsh averages, and the interval of the pairs' shift by inversion."""

import functools

import numpy as np

from .intervals import _above, _inverted, _untied
from .ranks import doubled_ranks, _null


@functools.lru_cache(maxsize=4096)
def signed_rank_null(ranks):
    """The distribution of the sum of the positive ones among these whole numbers when each is
    positive or negative with even chances: the exact null distribution of a signed-rank sum
    given its ties."""
    pmf = np.ones(1)
    for r in ranks:
        grown = np.zeros(len(pmf) + r)
        grown[:len(pmf)] += pmf
        grown[r:] += pmf
        pmf = grown / 2
    return _null(0, pmf)


def signed_rank_p(d):
    """The two-sided p of the signed-rank test of the differences d about 0: Pratt's mid-ranks of
    |d| (a zero is ranked and carries no sign), exact given the ties."""
    ranks = doubled_ranks(np.abs(d))
    signed = [(int(r), v) for r, v in zip(ranks, d) if v != 0]
    if not signed:
        return 1.0
    null = signed_rank_null(tuple(sorted(r for r, _ in signed)))
    return null.p(sum(r for r, v in signed if v > 0))


def walsh_averages(d):
    """Every (d_i + d_j) / 2 with i <= j, sorted: the one-sample estimate's pairing."""
    d = np.asarray(d, dtype=float)
    i, j = np.triu_indices(len(d))
    return np.sort((d[i] + d[j]) / 2)


def paired_shift_analysis(d, level):
    """The pairs' log ratios d at a two-sided `level`: the one-sample Hodges-Lehmann estimate (the
    median of the Walsh averages), the signed-rank test's p at 0, and its inverted intervals."""
    d = np.asarray(d, dtype=float)
    walsh = walsh_averages(d)
    test = lambda shift: signed_rank_p(d - shift)  # noqa: E731
    if not _untied(d):
        return _inverted(test, walsh, float(np.median(walsh)), level)
    # Without ties among the pairs, the signed-rank sum in a gap is the Walsh averages above it.
    c = np.unique(walsh)
    t = np.concatenate([[len(walsh)], _above(walsh, c)])
    null = signed_rank_null(tuple(range(2, 2 * len(d) + 1, 2)))
    return _inverted(test, c, float(np.median(walsh)), level, null.p_many(2 * t))


def paired_analysis(d, _y, level):
    """shift_analysis for a paired design: the pairs' log ratios d (y is not used)."""
    return paired_shift_analysis(d, level)
