"""The statistics of the comparison, on plain arrays of one figure's values (their logs).

The method, in short (docs/comparing.md says why):
- a label's median comes with a distribution-free 95% interval from order statistics where the
  number of runs allows one, and with its range otherwise;
- against the baseline, on the log of the values: the Hodges-Lehmann shift estimates the ratio,
  and the Wilcoxon-Mann-Whitney rank test with mid-ranks gives the p and, inverted, the
  interval: every shift that the test does not reject. Its null distribution is the exact one
  given the ties (every arrangement of the pooled mid-ranks counted) wherever that count is
  cheap (reach.exact_rank_test), its normal approximation with the ties' variance beyond;
- lower and higher are read off the two-sided interval at the comparison's level, same off the
  interval at twice that level (the two one-sided tests of equivalence);
- over several looks each interval is the intersection of its looks'; looks whose intervals
  are disjoint cannot all hold, and say so instead of a verdict;
- over several machines, van Elteren's stratified test: the sum of the machines' rank
  statistics, each over its runs plus one, exact (the convolution of the machines' exact
  distributions) where that is small, normal beyond; and the test that the machines share one
  shift, at the shift that fits them best;
- over the pairs of a paired matrix, the signed-rank test of the pairs' log ratios, exact with
  mid-ranks, which holds whatever the two sides of a pair share.

An interval is the closure of the shifts the test does not reject: its ends are shifts at
which some runs tie. Where the test rejects a shift of 0 that is itself an end, that end is
open: the interval excludes 0, and the verdict is the test's.
"""

import functools
import math
from dataclasses import dataclass

import numpy as np
from scipy import signal, stats

from .reach import exact_rank_test, reaches
from .model.results import Described
from .verdicts import Verdict, shown_interval

STRATIFIED_GRID = 200_000  # points of a stratified exact distribution; beyond, its normal approximation
HETEROGENEITY_SCAN = 40  # shifts examined one by one about the least of the machines' scores
MEDIAN_CONFIDENCE = 0.95
OUTLIER_MADS = 5.0  # robust z-score (MADs scaled to a normal's sigma) above which a run may be an outlier
OUTLIER_MIN_RUNS = 5  # below this the MAD itself is too unsteady to judge by
TIME_CV_LIMIT = 0.10
SPREAD_RATIO_LIMIT = 2.0  # two labels' MADs this far apart: the shift interval may be too narrow
SPREAD_FLOOR = 0.01  # a MAD of the logs below this is a figure that hardly varies


def median_coverage(n, k):
    """The coverage of the k-th smallest to the k-th largest of n values as an interval of the
    median."""
    return 1 - 2 * stats.binom.cdf(k - 1, n, 0.5)


def median_interval(values):
    """A distribution-free interval of the median from order statistics: the widest symmetric
    pair (k-th smallest, k-th largest) whose coverage is at least MEDIAN_CONFIDENCE; None when
    even the smallest and largest value cover less."""
    n = len(values)
    ordered = np.sort(values)
    best = None
    for k in range(1, n // 2 + 1):
        if median_coverage(n, k) < MEDIAN_CONFIDENCE:
            break
        best = (float(ordered[k - 1]), float(ordered[n - k]))
    return best


@functools.lru_cache(maxsize=None)
def median_min_runs():
    """The fewest runs whose smallest and largest cover the median at MEDIAN_CONFIDENCE."""
    n = 1
    while median_coverage(n, 1) < MEDIAN_CONFIDENCE:
        n += 1
    return n


def describe(values):
    """n, median, its interval (or None), range and coefficient of variation of one figure."""
    n = len(values)
    mean = float(np.mean(values))
    cv = float(stats.variation(values, ddof=1)) if n >= 2 and mean != 0 else None
    return Described(n, float(np.median(values)), median_interval(values) if n else None,
                     float(np.min(values)), float(np.max(values)), cv)


# --- ranks and their exact distributions ----------------------------------------------------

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


def signed_rank_p(d):
    """The two-sided p of the signed-rank test of the differences d about 0: Pratt's mid-ranks of
    |d| (a zero is ranked and carries no sign), exact given the ties."""
    ranks = doubled_ranks(np.abs(d))
    signed = [(int(r), v) for r, v in zip(ranks, d) if v != 0]
    if not signed:
        return 1.0
    null = signed_rank_null(tuple(sorted(r for r, _ in signed)))
    return null.p(sum(r for r, v in signed if v > 0))


def pairwise_differences(x, y):
    """Every x_i - y_j, sorted: the pairing behind the estimate and its interval."""
    return np.sort(np.subtract.outer(np.asarray(x, dtype=float), np.asarray(y, dtype=float)).ravel())


def walsh_averages(d):
    """Every (d_i + d_j) / 2 with i <= j, sorted: the one-sample estimate's pairing."""
    d = np.asarray(d, dtype=float)
    i, j = np.triu_indices(len(d))
    return np.sort((d[i] + d[j]) / 2)


# --- a test inverted into an interval ---------------------------------------------------------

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
    low, high = 0, middle  # rejected at low, accepted at high
    while high - low > 1:
        mid = (low + high) // 2
        low, high = (low, mid) if accepted(mid) else (mid, high)
    first = high if is_candidate[high] else high - 1
    low, high = middle, len(points) - 1  # accepted at low, rejected at high
    while high - low > 1:
        mid = (low + high) // 2
        low, high = (mid, high) if accepted(mid) else (low, mid)
    last = low if is_candidate[low] else low + 1
    return float(points[first]), float(points[last])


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


# --- verdicts -------------------------------------------------------------------------------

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


@dataclass(frozen=True)
class Sequential:
    """A comparison over its looks: the estimate (inside the interval shown), the intervals
    intersected over the looks, the verdict, the look from which it has held, and the two looks
    whose intervals are disjoint, when they are."""
    estimate: float | None
    ci: tuple[float, float] | None
    equivalence_ci: tuple[float, float] | None
    p: float | None
    level: float | None
    verdict: Verdict
    n: int
    baseline_n: int
    decided_at: int | None
    looks: tuple[int, int] | None
    look_intervals: tuple[tuple[int, tuple[float, float]], ...]


EMPTY = object()  # the looks' intervals are disjoint


def _meet(a, b):
    """The intersection so far (None: no interval yet; EMPTY: the looks' intervals are disjoint)
    with a look's interval."""
    if a is EMPTY or b is None:
        return a
    joint = intersect(a, b)
    return EMPTY if joint is None else joint


def _disjoint(a, b):
    """Whether two looks' intervals, each (interval, excludes 0), share no shift: their closures
    are disjoint, or meet only at 0, which one of them excludes."""
    joint = intersect(a[0], b[0])
    return joint is None or (joint == (0.0, 0.0) and (a[1] or b[1]))


def sequential(samples, compared, threshold, analyse=shift_analysis):
    """One comparison over its looks. samples: (runs per label at the look, the look's alpha, x,
    y) of each look reached, x and y the logs of the runs up to it (for a paired design,
    `analyse` takes the pairs' differences as x, and y is ignored). Each look's intervals are
    at its alpha / compared; each is intersected with the earlier looks'. Two-sided intervals
    that are disjoint cannot all cover the truth, which the design promises with 1 - alpha: the
    looks disagree, and that is the verdict from then on. (Equivalence intervals that are
    disjoint only leave no `same`.)"""
    ci = equivalence = None
    excludes = False
    shift = level = None
    n = baseline_n = 0
    verdicts, seen = [], []
    conflict = None
    for rounds, alpha, x, y in samples:
        if x is None or y is None or len(x) == 0 or len(y) == 0:
            continue
        n, baseline_n = len(x), len(y)
        look_level = float(alpha) / compared
        shift = analyse(x, y, look_level)
        if alpha <= 0:
            continue  # a look that spends nothing decides nothing
        level = look_level
        if conflict is None and shift.ci is not None:
            mine = (shift.ci, shift.excludes_zero)
            earlier = next((r for r, interval, out in seen if _disjoint((interval, out), mine)), None)
            if earlier is not None:
                conflict = (earlier, rounds)
            else:
                ci = _meet(ci, shift.ci)
                excludes = excludes or shift.excludes_zero
            seen.append((rounds, shift.ci, shift.excludes_zero))
        equivalence = _meet(equivalence, shift.equivalence_ci)
        verdicts.append((rounds, Verdict.LOOKS_DISAGREE if conflict else
                         verdict_of(ci, None if equivalence is EMPTY else equivalence, threshold, excludes)))
    if shift is None:
        return Sequential(None, None, None, None, None, Verdict.TOO_FEW, 0, 0, None, None, ())
    verdict = verdicts[-1][1] if verdicts else Verdict.TOO_FEW
    decided_at = None
    if verdict.decided or verdict is Verdict.LOOKS_DISAGREE:
        for rounds, v in reversed(verdicts):
            if v != verdict:
                break
            decided_at = rounds
    if conflict or equivalence is EMPTY:
        equivalence = None
    if conflict:
        ci = None
    shown = shown_interval(verdict, ci, equivalence)
    return Sequential(clamp(shift.estimate, shown), ci, equivalence, shift.p, level, verdict, n, baseline_n,
                      decided_at, conflict, tuple((r, interval) for r, interval, _ in seen))


def paired_analysis(d, _y, level):
    """shift_analysis for a paired design: the pairs' log ratios d (y is not used)."""
    return paired_shift_analysis(d, level)


# --- several machines: van Elteren's stratified test ------------------------------------------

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
