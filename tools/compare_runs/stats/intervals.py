"""Intervals by inversion: every shift a test does not reject, its closure and open ends; the
Hodges-Lehmann shift with its interval; the verdict read off the intervals."""

import math
from dataclasses import dataclass

import numpy as np
from scipy import stats

from ..reach import exact_rank_test, reaches
from ..verdicts import Verdict
from .ranks import pairwise_differences, rank_p, subset_sum_null, _variance_apart


def closure(p_at, candidates, estimate, level):
    """The closure of the shifts that a test does not reject at `level`, from its p at a shift.

    The test's statistic changes only where runs tie, at the candidate shifts; between two
    candidates it is constant. The points examined are the candidates (with 0), the midpoints
    between them and one point beyond each end. From the point nearest the estimate, each end
    is found by bisection (the p falls off on either side of the estimate), and a midpoint that
    the test accepts takes in the candidates on either side. None when the accepted shifts reach
    beyond the outermost candidate (too few runs for an interval at this level); NO_SHIFT when the
    test rejects every shift (strata that no one shift fits)."""
    c = np.unique(np.concatenate([np.asarray(candidates, dtype=float), [0.0]]))
    span = float(c[-1] - c[0]) + 1.0
    points = np.empty(2 * len(c) + 1)
    points[0], points[-1] = c[0] - span, c[-1] + span
    points[1:-1:2] = c
    points[2:-2:2] = (c[:-1] + c[1:]) / 2
    is_candidate = np.zeros(len(points), dtype=bool)
    is_candidate[1:-1:2] = True
    seen = {}

    def accepted(i):
        if i not in seen:
            seen[i] = not reaches(p_at(float(points[i])), level)
        return seen[i]

    middle = int(np.argmin(np.abs(points - estimate)))
    if not accepted(middle):
        inside = [i for i in range(1, len(points) - 1) if accepted(i)]
        if not inside:
            return NO_SHIFT
        middle = inside[len(inside) // 2]
    if accepted(0) or accepted(len(points) - 1):
        return None
    first, last = _ends(accepted, middle, len(points))
    first = first if is_candidate[first] else first - 1
    last = last if is_candidate[last] else last + 1
    return float(points[first]), float(points[last])


def _ends(accepted, middle, count):
    """The outermost accepted points on either side of `middle` (accepted), by bisection: the
    points at 0 and count - 1 are rejected."""
    low, high = 0, middle  # rejected at low, accepted at high
    while high - low > 1:
        mid = (low + high) // 2
        low, high = (low, mid) if accepted(mid) else (mid, high)
    first = high
    low, high = middle, count - 1  # accepted at low, rejected at high
    while high - low > 1:
        mid = (low + high) // 2
        low, high = (mid, high) if accepted(mid) else (low, mid)
    return first, low


NO_SHIFT = object()  # the test rejects every shift


def gaps_closure(candidates, gap_p, level):
    """closure() where the statistic is known in every gap between the candidates at once (no runs
    tie anywhere but at a candidate): gap_p holds the p below the first candidate, between each
    two, and above the last."""
    accepted = ~np.array([reaches(p, level) for p in gap_p])
    if accepted[0] or accepted[-1]:
        return None
    inside = np.flatnonzero(accepted)
    if not len(inside):
        return NO_SHIFT
    return float(candidates[inside[0] - 1]), float(candidates[inside[-1]])


def _untied(values):
    return len(np.unique(values)) == len(values)


def agreeing(interval, p_zero, level):
    """The interval made to agree with the test at a shift of 0, and whether it excludes 0. Where
    the test accepts 0 the interval holds it; where it rejects 0 and 0 is an end, that end is
    open. (The bisection assumes that the p falls off away from the estimate; where ties break
    that, these rules keep the interval and the verdict in agreement, on the cautious side.)"""
    if interval is None:
        return None, False
    if interval is NO_SHIFT:
        return (None, True) if reaches(p_zero, level) else ((0.0, 0.0), False)
    low, high = interval
    if not reaches(p_zero, level):
        return (min(low, 0.0), max(high, 0.0)), False
    return interval, not low < 0 < high


@dataclass(frozen=True)
class Shift:
    """x against y at one look: the Hodges-Lehmann shift, its two-sided interval at the level,
    the interval at twice the level (equivalence), the two-sided p, and whether the interval
    excludes 0 (an end of exactly 0 that the test rejects is open). No interval that excludes 0:
    the test rejects every shift."""
    estimate: float
    ci: tuple[float, float] | None
    equivalence_ci: tuple[float, float] | None
    p: float
    excludes_zero: bool = False


def _inverted(test_at, candidates, estimate, level, gap_p=None):
    """The estimate, the test's p at 0, and both intervals, each made to agree with that p. gap_p:
    the p in every gap between the sorted distinct candidates, where no run ties there."""
    known = {}

    def p_at(shift):
        if shift not in known:
            known[shift] = test_at(shift)
        return known[shift]
    p = p_at(0.0)
    intervals = []
    for at in (level, 2 * level):
        found = gaps_closure(candidates, gap_p, at) if gap_p is not None else closure(p_at, candidates, estimate, at)
        intervals.append(agreeing(found, p, at))
    (ci, excludes), (equivalence, _) = intervals
    return Shift(estimate, ci, equivalence, p, excludes)


def _above(sorted_values, candidates):
    """How many of the sorted values lie above each gap between the candidates (below the first,
    between each two, above the last)."""
    return len(sorted_values) - np.searchsorted(sorted_values, candidates, side="right")


def shift_analysis(x, y, level):
    """x against y (logs of the values) at a two-sided `level`: the Hodges-Lehmann estimate (the
    median of the pairwise differences), the p of the rank test at a shift of 0, and the
    intervals of every shift the test does not reject (its candidates: the pairwise
    differences)."""
    x, y = np.asarray(x, dtype=float), np.asarray(y, dtype=float)
    d = pairwise_differences(x, y)
    test = lambda shift: rank_p(x - shift, y)  # noqa: E731
    if not (_untied(x) and _untied(y)):
        return _inverted(test, d, float(np.median(d)), level)
    # Without ties inside either side, no runs tie in a gap: U there is the differences above it.
    n, m = len(x), len(y)
    c = np.unique(d)
    u = np.concatenate([[n * m], _above(d, c)])
    if exact_rank_test(n, m):
        null = subset_sum_null(tuple(range(2, 2 * (n + m) + 1, 2)), n)
        gap_p = null.p_many(2 * u + n * (n + 1))
    else:
        sigma = math.sqrt(_variance_apart(x, y))
        gap_p = np.minimum(1.0, 2 * stats.norm.sf((np.abs(u - n * m / 2) - 0.5) / sigma))
    return _inverted(test, c, float(np.median(d)), level, gap_p)


def verdict_of(ci, equivalence_ci, threshold, excludes_zero=None):
    """The verdict that the intervals of the log ratio support: `same` when the equivalence
    interval lies inside 1 +- threshold (a difference inside the threshold is `same` even where
    it is significant), `lower`/`higher` when the two-sided interval excludes 1, `~` otherwise,
    and `too few runs` where these sizes give no two-sided interval and `same` was not found.
    excludes_zero: whether the interval excludes 0 (an end at exactly 0 may be open); by
    default, whether it lies off 0."""
    if equivalence_ci is not None and threshold > 0 and \
            math.log1p(-threshold) <= equivalence_ci[0] and equivalence_ci[1] <= math.log1p(threshold):
        return Verdict.SAME
    if ci is None:  # lower and higher cannot be reached at this level, and same was not found
        return Verdict.TOO_FEW
    excludes = (ci[0] > 0 or ci[1] < 0) if excludes_zero is None else excludes_zero
    if excludes and ci[0] >= 0 and ci[1] > 0:
        return Verdict.HIGHER
    if excludes and ci[1] <= 0 and ci[0] < 0:
        return Verdict.LOWER
    return Verdict.OPEN


def ratio(log_value):
    """A ratio from the log of it."""
    return None if log_value is None else float(np.exp(log_value))


def ratio_interval(interval):
    """An interval of ratios from one of their logs."""
    return None if interval is None else (float(np.exp(interval[0])), float(np.exp(interval[1])))


def intersect(a, b):
    """The intersection of two intervals (None is no interval yet); None when they are disjoint."""
    if a is None:
        return b
    if b is None:
        return a
    low, high = max(a[0], b[0]), min(a[1], b[1])
    return (low, high) if low <= high else None


def clamp(value, interval):
    if interval is None or value is None:
        return value
    return min(max(value, interval[0]), interval[1])
