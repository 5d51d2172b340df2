"""Machines as strata: van Elteren's stratified test, exact where its distribution is small and
normal beyond, its interval by inversion, and the test that the machines share one shift."""

import functools
import math
from dataclasses import dataclass

import numpy as np
from scipy import signal, stats

from ..reach import exact_rank_test
from ..verdicts import Verdict
from .intervals import verdict_of, _above, _inverted, _untied
from .ranks import doubled_ranks, pairwise_differences, rank_p, rank_sum_moments, subset_sum_null, _null, _u_variance


STRATIFIED_GRID = 200_000  # points of a stratified exact distribution; beyond, its normal approximation
HETEROGENEITY_SCAN = 40  # shifts examined one by one about the least of the machines' scores


def _strata_arrays(strata):
    return [(np.asarray(x, dtype=float), np.asarray(y, dtype=float)) for x, y in strata]


@functools.lru_cache(maxsize=1024)
def _stratified_null(nulls):
    """The exact distribution of W = sum of T_s / (N_s + 1) over strata (T_s twice a stratum's
    rank sum, with its exact distribution from subset_sum_null given by its key (ranks, n)) on
    a whole-number grid: W times the least common multiple L of the N_s + 1. (the Null on that
    grid, the step of each stratum), or None where the grid would pass STRATIFIED_GRID."""
    sizes = [len(ranks) for ranks, _ in nulls]
    lcm = math.lcm(*(size + 1 for size in sizes))
    steps = [lcm // (size + 1) for size in sizes]
    strata = [subset_sum_null(ranks, n) for ranks, n in nulls]
    if sum(step * (len(s.pmf) - 1) for step, s in zip(steps, strata)) + 1 > STRATIFIED_GRID:
        return None
    pmf, low = np.ones(1), 0
    for step, s in zip(steps, strata):
        spread = np.zeros(step * (len(s.pmf) - 1) + 1)
        spread[::step] = s.pmf
        pmf = np.clip(signal.convolve(pmf, spread), 0.0, None)  # FFT where large: tiny negatives from rounding
        low += step * s.low
    return _null(low, pmf), tuple(steps)


def _stratum_state(x, y, shift):
    pooled = np.concatenate([x - shift, y])
    ranks = doubled_ranks(pooled)
    return pooled, ranks, int(ranks[:len(x)].sum())


def stratified_p(strata, shift=0.0):
    """The two-sided p of van Elteren's stratified test of x - shift against y: W = sum over strata
    of U_s / (N_s + 1), U_s from each stratum's mid-ranks. Exact (the convolution of the strata's
    exact distributions given their ties) where every stratum's test is exact and the grid is
    small, else normal with each stratum's tie-corrected variance. A stratum whose runs all tie
    adds its mean and no variance: it says nothing either way."""
    states = [(len(x), len(y), *_stratum_state(x, y, shift)) for x, y in strata]
    if all(exact_rank_test(n, m) for n, m, *_ in states):
        found = _stratified_null(tuple((tuple(sorted(ranks.tolist())), n) for n, m, _, ranks, _ in states))
        if found is not None:
            null, steps = found
            return null.p(sum(step * t for step, (_, _, _, _, t) in zip(steps, states)))
    mean = variance = statistic = 0.0
    for n, m, pooled, ranks, t in states:
        weight = 1 / (n + m + 1)
        u_mean, u_variance = rank_sum_moments(n, m, pooled)
        statistic += weight * (t / 2 - n * (n + 1) / 2)
        mean += weight * u_mean
        variance += weight ** 2 * u_variance
    if variance <= 0:
        return 1.0
    return min(1.0, 2 * float(stats.norm.sf(abs(statistic - mean) / math.sqrt(variance))))


def _u_at(differences, shifts):
    """Per stratum and shift: U = the pairs with x - shift above y, a tie counting half."""
    rows = []
    for d in differences:
        above = len(d) - np.searchsorted(d, shifts, side="right")
        at_or_above = len(d) - np.searchsorted(d, shifts, side="left")
        rows.append((above + at_or_above) / 2)
    return np.array(rows, dtype=float)


def _scores(strata, shift):
    """Each stratum's rank test at a shift as a normal score: the quantile of its exact one-sided
    tail (half its two-sided p), signed by its direction; 0 where the stratum sits at its centre.
    A stratum too small to reach a tail of 2.5% on its own (3 against 3 runs: 5%) never scores
    beyond what that tail gives, so it cannot by itself make the strata differ."""
    scores = []
    for x, y in strata:
        moved = x - shift
        p = rank_p(moved, y)
        above = np.sum(np.subtract.outer(moved, y) > 0) > np.sum(np.subtract.outer(moved, y) < 0)
        scores.append(float(stats.norm.isf(p / 2)) * (1 if above else -1) if p < 1 else 0.0)
    return np.array(scores)


def heterogeneity_p(strata):
    """Whether the strata share one shift: each stratum's normal score (_scores) squared and summed,
    at the shift where that sum is least (so that no stratum's spread pulls the common shift its
    way), against a chi-square of one degree of freedom fewer than the strata (scipy's). The
    least lies between the strata's own estimates; it is sought over the shifts at which runs
    tie and the midpoints between them."""
    strata = _strata_arrays(strata)
    if len(strata) < 2:
        return 1.0
    estimates = [float(np.median(pairwise_differences(x, y))) for x, y in strata]
    candidates = np.unique(np.concatenate([pairwise_differences(x, y) for x, y in strata]))
    inside = candidates[(candidates >= min(estimates)) & (candidates <= max(estimates))]
    points = np.unique(np.concatenate([inside, (inside[:-1] + inside[1:]) / 2, estimates]))
    total = functools.lru_cache(maxsize=None)(lambda i: float(np.sum(_scores(strata, float(points[i])) ** 2)))
    low, high = 0, len(points) - 1
    while high - low > HETEROGENEITY_SCAN:  # the least of a sum that falls, then rises
        a, b = low + (high - low) // 3, high - (high - low) // 3
        low, high = (low, b) if total(a) <= total(b) else (a, high)
    least = min(total(i) for i in range(low, high + 1))
    return float(stats.chi2.sf(least, len(strata) - 1))


@dataclass(frozen=True)
class Stratified:
    """The strata together: as Shift, with the test that they share one shift. Where no one shift
    fits them all (no interval, and 0 excluded), the test still rejects no difference at all, in
    the direction of the estimate."""
    estimate: float
    ci: tuple[float, float] | None
    equivalence_ci: tuple[float, float] | None
    p: float
    heterogeneity_p: float
    excludes_zero: bool = False

    @property
    def common(self):
        """Some one shift fits every stratum at the level."""
        return self.ci is not None or not self.excludes_zero

    def verdict(self, threshold):
        if not self.common:
            return Verdict.LOWER if self.estimate < 0 else Verdict.HIGHER
        return verdict_of(self.ci, self.equivalence_ci, threshold, self.excludes_zero)


def stratified_estimate(strata):
    """The shift at which W meets its mean under no difference: between the last shift where the
    strata's weighted U lie above their means and the first where they lie below (the median of
    the pairwise differences, for one stratum)."""
    differences = [pairwise_differences(x, y) for x, y in strata]
    candidates = np.unique(np.concatenate(differences))
    weights = np.array([1 / (len(x) + len(y) + 1) for x, y in strata])[:, None]
    means = np.array([len(x) * len(y) / 2 for x, y in strata])[:, None]
    excess = np.sum(weights * (_u_at(differences, candidates) - means), axis=0)
    above, below = candidates[excess >= 0], candidates[excess <= 0]
    low = float(above[-1]) if len(above) else float(candidates[0])
    high = float(below[0]) if len(below) else float(candidates[-1])
    return (low + high) / 2


def stratified_shift_analysis(strata, level):
    """Like shift_analysis, over strata: each interval is every shift that the stratified test
    does not reject at its level (its ends are pairwise differences of some stratum), the
    estimate where W meets its mean, and p the test's at a shift of 0. With it, the test that the
    strata share one shift."""
    strata = _strata_arrays(strata)
    differences = [pairwise_differences(x, y) for x, y in strata]
    candidates = np.concatenate(differences)
    test = lambda s: stratified_p(strata, s)  # noqa: E731
    if all(_untied(x) and _untied(y) for x, y in strata):
        shift = _inverted(test, np.unique(candidates), stratified_estimate(strata), level,
                          _stratified_gap_p(strata, differences, np.unique(candidates)))
    else:
        shift = _inverted(test, candidates, stratified_estimate(strata), level)
    return Stratified(shift.estimate, shift.ci, shift.equivalence_ci, shift.p, heterogeneity_p(strata),
                      shift.excludes_zero)


def _stratified_gap_p(strata, differences, c):
    """stratified_p in every gap between the candidates at once, where no runs tie inside a side
    (so none tie in a gap)."""
    sizes = [(len(x), len(y)) for x, y in strata]
    u = np.array([np.concatenate([[n * m], _above(d, c)]) for (n, m), d in zip(sizes, differences)], dtype=float)
    if all(exact_rank_test(n, m) for n, m in sizes):
        found = _stratified_null(tuple((tuple(range(2, 2 * (n + m) + 1, 2)), n) for n, m in sizes))
        if found is not None:
            null, steps = found
            t = 2 * u + np.array([n * (n + 1) for n, _ in sizes], dtype=float)[:, None]
            return null.p_many(np.sum(np.array(steps)[:, None] * t, axis=0))
    weights = np.array([1 / (n + m + 1) for n, m in sizes])[:, None]
    mean = sum(n * m / 2 / (n + m + 1) for n, m in sizes)
    variance = sum(_u_variance(n, m, 0) / (n + m + 1) ** 2 for n, m in sizes)
    statistic = np.sum(weights * u, axis=0)
    return np.minimum(1.0, 2 * stats.norm.sf(np.abs(statistic - mean) / math.sqrt(variance)))
