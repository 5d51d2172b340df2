"""The statistics of the comparison, on plain arrays of one figure's values (their logs).

The method, in short (docs/comparing.md says why):
- a label's median comes with a distribution-free 95% interval from order statistics where the
  number of runs allows one, and with its range otherwise;
- against the baseline, on the log of the values: the Hodges-Lehmann shift (the median of all
  pairwise differences) estimates the ratio, and inverting the Mann-Whitney test gives its
  interval: an order statistic of the pairwise differences, whose rank comes from the test's
  null distribution (scipy's exact one up to EXACT_LIMIT runs a side, its normal approximation
  with ties beyond);
- lower and higher are read off the two-sided interval at the comparison's level, same off the
  interval at twice that level (the two one-sided tests of equivalence);
- over several looks each interval is the intersection of its looks'; looks whose intervals
  are disjoint cannot all hold, and say so instead of a verdict;
- over several machines, van Elteren's stratified test: the weighted sum of the machines' rank
  statistics, with its exact null distribution (the convolution of theirs) for small sizes.
"""

import functools
import math
from dataclasses import dataclass

import numpy as np
from scipy import stats

from .design import P_TOLERANCE, reaches
from .model import Described, Verdict

DEFAULT_THRESHOLD = 0.02  # the docs say why
EXACT_LIMIT = 20  # runs a side up to which the null distribution is exact (20 against 20: under a second)
GRID_LIMIT = 2_000_000  # points of a stratified exact distribution; beyond, its normal approximation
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


# --- the rank test, inverted ----------------------------------------------------------------

def exact(n, m):
    return n <= EXACT_LIMIT and m <= EXACT_LIMIT


@functools.lru_cache(maxsize=None)
def null_cdf(n, m):
    """P(U <= u) for u = 0 .. n*m under the null hypothesis of the exact Mann-Whitney test of
    samples of n and m values, read from scipy's exact test of samples built to have U = u."""
    y = np.arange(m, dtype=float)
    cdf = []
    for u in range(n * m + 1):
        above = [min(m, max(0, u - m * i)) for i in range(n)]  # U = how many (x, y) pairs have x > y
        x = np.array([k - 0.5 + 1e-6 * i for i, k in enumerate(above)])
        cdf.append(float(stats.mannwhitneyu(x, y, method="exact", alternative="less").pvalue))
    return tuple(cdf)


def tie_sigma(n, m, pooled):
    """The standard deviation of U under the null hypothesis, corrected for the ties among the
    pooled values (the normal approximation's, as scipy's asymptotic test takes it)."""
    total = n + m
    _, counts = np.unique(pooled, return_counts=True)
    ties = float(np.sum(counts ** 3 - counts))
    return math.sqrt(n * m / 12 * ((total + 1) - ties / (total * (total - 1))))


def rank_p(u_star, n, m, sigma=None):
    """The two-sided p of a U statistic on its smaller side: exact, or normal with the
    continuity correction (sigma from tie_sigma)."""
    if exact(n, m):
        return min(1.0, 2 * null_cdf(n, m)[u_star])
    return min(1.0, 2 * float(stats.norm.cdf((u_star + 0.5 - n * m / 2) / sigma)))


def order_index(n, m, level, sigma=None):
    """The largest u below n*m/2 whose two-sided p is at most `level`; -1 when even U = 0 is not
    that rare (too few runs). The interval of the shift runs from the (u+1)-th to the
    (nm-u)-th sorted pairwise difference."""
    if n < 1 or m < 1 or level <= 0:
        return -1
    if exact(n, m):
        cdf = null_cdf(n, m)
        u = -1
        while u + 1 < n * m / 2 and reaches(2 * cdf[u + 1], level):
            u += 1
        return u
    sigma = sigma if sigma is not None else math.sqrt(n * m * (n + m + 1) / 12)
    u = math.floor(n * m / 2 - 0.5 + sigma * float(stats.norm.ppf(level / 2)))
    return max(-1, min(u, math.ceil(n * m / 2) - 1))


def pairwise_differences(x, y):
    """Every x_i - y_j, sorted: the pairing behind the estimate and its interval."""
    return np.sort(np.subtract.outer(np.asarray(x, dtype=float), np.asarray(y, dtype=float)).ravel())


@dataclass(frozen=True)
class Shift:
    """x against y at one look: the Hodges-Lehmann shift, its two-sided interval at the level,
    the interval at twice the level (equivalence), the two-sided p."""
    estimate: float
    ci: tuple[float, float] | None
    equivalence_ci: tuple[float, float] | None
    p: float


def shift_analysis(x, y, level):
    """x against y (logs of the values) at a two-sided `level`. The interval is
    [d_(c+1), d_(nm-c)] of the sorted pairwise differences d, c from order_index: it excludes 0
    exactly when the test rejects at `level`. p is the test's at U*, the count of differences on
    the side of 0 that has fewer, a difference of 0 counting against a finding; without such
    ties it is scipy's exact p (or, beyond EXACT_LIMIT, its asymptotic p)."""
    d = pairwise_differences(x, y)
    n, m = len(x), len(y)
    sigma = None if exact(n, m) else tie_sigma(n, m, np.concatenate([x, y]))
    u_star = min(int(np.sum(d <= 0)), int(np.sum(d >= 0)))
    p = rank_p(u_star, n, m, sigma)

    def interval(at):
        c = order_index(n, m, at, sigma)
        return None if c < 0 else (float(d[c]), float(d[n * m - 1 - c]))
    return Shift(float(np.median(d)), interval(level), interval(2 * level), p)


def verdict_of(ci, equivalence_ci, threshold):
    """The verdict that the intervals of the log ratio support: `same` when the equivalence
    interval lies inside 1 +- threshold (a difference inside the threshold is `same` even where
    it is significant), `lower`/`higher` when the two-sided interval excludes 1, `~` otherwise,
    and `too few runs` when these sizes give neither interval."""
    if ci is None and equivalence_ci is None:
        return Verdict.TOO_FEW
    if equivalence_ci is not None and threshold > 0 and \
            math.log1p(-threshold) <= equivalence_ci[0] and equivalence_ci[1] <= math.log1p(threshold):
        return Verdict.SAME
    if ci is not None and ci[0] > 0:
        return Verdict.HIGHER
    if ci is not None and ci[1] < 0:
        return Verdict.LOWER
    return Verdict.OPEN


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


def _meet(a, b):
    """The intersection so far (None: no interval yet; EMPTY: the looks' intervals are disjoint)
    with a look's interval."""
    if a is EMPTY or b is None:
        return a
    joint = intersect(a, b)
    return EMPTY if joint is None else joint


EMPTY = ()


def sequential(samples, compared, threshold):
    """One comparison over its looks. samples: (runs per label at the look, the look's alpha, x,
    y) of each look reached, x and y the logs of the runs up to it. Each look's intervals are at
    its alpha / compared; each is intersected with the earlier looks'. Two-sided intervals that
    are disjoint cannot all cover the truth, which the design promises with 1 - alpha: the
    looks disagree, and that is the verdict from then on. (Equivalence intervals that are
    disjoint only leave no `same`.)"""
    ci = equivalence = None
    shift = level = None
    n = baseline_n = 0
    verdicts, seen = [], []
    conflict = None
    for rounds, alpha, x, y in samples:
        if x is None or y is None or len(x) == 0 or len(y) == 0:
            continue
        n, baseline_n = len(x), len(y)
        look_level = float(alpha) / compared
        shift = shift_analysis(x, y, look_level)
        if alpha <= 0:
            continue  # a look that spends nothing decides nothing
        level = look_level
        if conflict is None and shift.ci is not None:
            joint = _meet(ci, shift.ci)
            if joint is EMPTY:
                earlier = next(r for r, interval in seen if intersect(interval, shift.ci) is None)
                conflict = (earlier, rounds)
            else:
                ci = joint
            seen.append((rounds, shift.ci))
        equivalence = _meet(equivalence, shift.equivalence_ci)
        verdicts.append((rounds, Verdict.LOOKS_DISAGREE if conflict else
                         verdict_of(ci, None if equivalence is EMPTY else equivalence, threshold)))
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
    shown = equivalence if verdict is Verdict.SAME else ci
    return Sequential(clamp(shift.estimate, shown), ci, equivalence, shift.p, level, verdict, n, baseline_n,
                      decided_at, conflict, tuple(seen))


# --- several machines: van Elteren's stratified test ------------------------------------------

def _strata_arrays(strata):
    return [(np.asarray(x, dtype=float), np.asarray(y, dtype=float)) for x, y in strata]


@functools.lru_cache(maxsize=256)
def _stratified_null(sizes):
    """The exact null distribution of W = sum of U_s / (N_s + 1) over strata of these (n, m)
    sizes, on an integer grid (W times the least common multiple L of the N_s + 1): the
    convolution of each stratum's exact distribution, spread to its step. (support values as
    integers, cumulative probabilities, L), or None where a stratum is beyond EXACT_LIMIT or
    the grid beyond GRID_LIMIT."""
    if not all(exact(n, m) for n, m in sizes):
        return None
    lcm = math.lcm(*(n + m + 1 for n, m in sizes))
    steps = [lcm // (n + m + 1) for n, m in sizes]
    if sum(step * n * m for step, (n, m) in zip(steps, sizes)) + 1 > GRID_LIMIT:
        return None
    pmf = np.ones(1)
    for step, (n, m) in zip(steps, sizes):
        cdf = np.array(null_cdf(n, m))
        stratum = np.zeros(step * n * m + 1)
        stratum[::step] = np.diff(cdf, prepend=0.0)
        pmf = np.convolve(pmf, stratum)
    return np.cumsum(pmf[::-1])[::-1], lcm, steps  # P(W >= w) on the grid


def _u_counts(strata, shifts):
    """Per stratum, per shift: how many pairs have x - shift above y, and how many tie."""
    greater, equal = [], []
    for x, y in strata:
        d = pairwise_differences(x, y)
        above = len(d) - np.searchsorted(d, shifts, side="right")
        at_or_above = len(d) - np.searchsorted(d, shifts, side="left")
        greater.append(above)
        equal.append(at_or_above - above)
    return np.array(greater, dtype=float), np.array(equal, dtype=float)


def stratified_p(strata, shifts=(0.0,)):
    """The two-sided p of van Elteren's stratified test of x - shift against y, at each shift:
    W = sum over strata of U_s / (N_s + 1), U_s counting the pairs with x - shift above y. Exact
    (the convolution of the strata's exact distributions) where the sizes allow, ties counting
    against a finding as in one stratum; else normal, with each stratum's tie-corrected
    variance. Each side's p is P(W >= observed on that side), doubled."""
    strata = _strata_arrays(strata)
    shifts = np.atleast_1d(np.asarray(shifts, dtype=float))
    sizes = tuple((len(x), len(y)) for x, y in strata)
    greater, equal = _u_counts(strata, shifts)
    pairs = np.array([n * m for n, m in sizes], dtype=float)[:, None]
    less = pairs - greater - equal
    weights = np.array([1 / (n + m + 1) for n, m in sizes])[:, None]
    null = _stratified_null(sizes)
    if null is not None:
        survival, lcm, steps = null
        steps = np.array(steps)[:, None]
        sides = []
        for u in (greater, less):  # ties counted on neither side: against a finding
            w = np.sum(steps * u, axis=0).astype(int)
            sides.append(survival[w])
        return np.minimum(1.0, 2 * np.minimum(*sides))
    sigmas = np.array([tie_sigma(len(x), len(y), np.concatenate([x, y])) for x, y in strata])[:, None]
    mean = np.sum(weights * pairs / 2, axis=0)
    sd = math.sqrt(float(np.sum((weights * sigmas) ** 2)))
    sides = [stats.norm.sf((np.sum(weights * u, axis=0) - mean) / sd) for u in (greater, less)]
    return np.minimum(1.0, 2 * np.minimum(*sides))


def heterogeneity_p(strata, shift):
    """Whether the strata share one shift: at the common estimate, each stratum's standardized
    rank statistic (ties at half) squared and summed, against a chi-square of one degree of
    freedom fewer than the strata (scipy's)."""
    strata = _strata_arrays(strata)
    if len(strata) < 2:
        return 1.0
    greater, equal = _u_counts(strata, np.array([shift]))
    z = []
    for (x, y), g, e in zip(strata, greater[:, 0], equal[:, 0]):
        n, m = len(x), len(y)
        sigma = tie_sigma(n, m, np.concatenate([x, y]))
        z.append(0.0 if sigma == 0 else (g + e / 2 - n * m / 2) / sigma)
    return float(stats.chi2.sf(float(np.sum(np.square(z))), len(strata) - 1))


@dataclass(frozen=True)
class Stratified:
    estimate: float
    ci: tuple[float, float] | None
    equivalence_ci: tuple[float, float] | None
    p: float
    heterogeneity_p: float


def stratified_shift_analysis(strata, level):
    """Like shift_analysis, over strata: each interval is every shift that the stratified test
    does not reject at its level (its ends are pairwise differences of some stratum), the
    estimate the middle of the shifts the test finds least surprising, and p the test's at a
    shift of 0. With it, the test that the strata share one shift."""
    strata = _strata_arrays(strata)
    candidates = np.unique(np.concatenate([pairwise_differences(x, y) for x, y in strata]))
    points = np.concatenate([[candidates[0] - 1], candidates, (candidates[:-1] + candidates[1:]) / 2,
                             [candidates[-1] + 1]])
    points.sort()
    ps = stratified_p(strata, points)
    best = points[ps == ps.max()]
    estimate = float((best[0] + best[-1]) / 2)

    def interval(at):
        accepted = points[ps > at * (1 + P_TOLERANCE)]
        if len(accepted) == 0 or accepted[0] < candidates[0] or accepted[-1] > candidates[-1]:
            return None  # not bounded on some side: these runs are too few at this level
        # The closure of the accepted shifts: an accepted point between two candidates takes in both.
        return (float(candidates[candidates <= accepted[0]].max()),
                float(candidates[candidates >= accepted[-1]].min()))
    p = float(stratified_p(strata, [0.0])[0])
    return Stratified(estimate, interval(level), interval(2 * level), p, heterogeneity_p(strata, estimate))

