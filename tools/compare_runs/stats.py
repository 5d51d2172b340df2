"""The statistics of the comparison, on plain arrays of one figure's values.

The method, in short (docs/comparing.md says why):
- a label's median comes with a distribution-free 95% interval from order statistics where the
  number of runs allows one (6 or more), and with its range otherwise;
- against the baseline, on the log of the values: the Hodges-Lehmann shift (the median of all
  pairwise differences) estimates the ratio, and inverting the exact Mann-Whitney test gives
  its interval: an order statistic of the pairwise differences, whose rank comes from the
  test's null distribution (scipy's);
- every interval is at level 1 - alpha / m for the m labels compared on a figure (Bonferroni),
  and a design that looks after every round spends alpha over its looks; the verdict is read
  off the interval, so an interval never contradicts its verdict:
  `same` inside 1 +- threshold, `lower`/`higher` when it excludes 1, `~` otherwise, and
  `too few runs` when no data of these sizes could give an interval at that level.
"""

import functools
import math

import numpy as np
from scipy import stats

from .model import Described

ALPHA = 0.05
CONFIDENCE = 0.95
DEFAULT_THRESHOLD = 0.02  # the docs say why
SPENDING_POWER = 1  # alpha spent in proportion to the rounds run: each round of the largest size earns alpha / M
OUTLIER_MADS = 5.0  # robust z-score (MADs scaled to a normal's sigma) above which a run is an outlier
OUTLIER_MIN_RUNS = 5  # below this the MAD itself is too unsteady to judge by
TIME_CV_LIMIT = 0.10

VERDICTS = ("lower", "higher", "same", "~", "too few runs")
DECIDED = ("lower", "higher", "same")


def median_interval(values):
    """A distribution-free interval of the median from order statistics: the widest symmetric
    pair (k-th smallest, k-th largest) whose coverage is at least 95%; None when even the
    smallest and largest value cover less (fewer than 6 values)."""
    n = len(values)
    ordered = np.sort(values)
    best = None
    for k in range(1, n // 2 + 1):
        coverage = 1 - 2 * stats.binom.cdf(k - 1, n, 0.5)
        if coverage < CONFIDENCE:
            break
        best = (float(ordered[k - 1]), float(ordered[n - k]))
    return best


def describe(values):
    """n, median, its interval (or None), range and coefficient of variation of one figure."""
    n = len(values)
    mean = float(np.mean(values))
    cv = float(stats.variation(values, ddof=1)) if n >= 2 and mean != 0 else None
    return Described(n, float(np.median(values)), median_interval(values) if n else None,
                     float(np.min(values)), float(np.max(values)), cv)


# --- the rank test, inverted ----------------------------------------------------------------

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


def smallest_possible_p(n, m):
    """The smallest two-sided p-value of the exact test for these sizes."""
    if n < 1 or m < 1:
        return 1.0
    return min(1.0, 2 * null_cdf(n, m)[0])


def order_index(n, m, level):
    """The largest u with a two-sided exact p of at most `level` at U = u, that is
    2 P(U <= u) <= level; -1 when even U = 0 is not that rare (too few runs)."""
    if n < 1 or m < 1:
        return -1
    cdf = null_cdf(n, m)
    u = -1
    while u + 1 < n * m / 2 and 2 * cdf[u + 1] <= level:
        u += 1
    return u


def pairwise_differences(x, y):
    """Every x_i - y_j, sorted: the pairing behind the estimate and its interval."""
    return np.sort(np.subtract.outer(np.asarray(x, dtype=float), np.asarray(y, dtype=float)).ravel())


def shift_analysis(x, y, level):
    """x against y (logs of the values): the Hodges-Lehmann shift, its interval at `level`
    (None for too few runs) and the two-sided p-value. The interval is [d_(c+1), d_(nm-c)] of
    the sorted pairwise differences d, with c from order_index: it excludes 0 exactly when the
    exact test rejects at `level`. p is 2 P(U <= U*), where U* counts the differences on the
    side of 0 that has fewer, a difference of 0 counting against a finding; without such ties
    it is scipy's exact p."""
    d = pairwise_differences(x, y)
    n, m = len(x), len(y)
    estimate = float(np.median(d))
    below, above = int(np.sum(d <= 0)), int(np.sum(d >= 0))
    u_star = min(below, above)
    p = min(1.0, 2 * null_cdf(n, m)[u_star]) if u_star <= n * m else 1.0
    c = order_index(n, m, level)
    interval = None if c < 0 else (float(d[c]), float(d[n * m - 1 - c]))
    return estimate, interval, p


def verdict_of(interval, threshold):
    """The verdict that an interval of the log ratio supports."""
    if interval is None:
        return "too few runs"
    low, high = interval
    if threshold > 0 and math.log1p(-threshold) <= low and high <= math.log1p(threshold):
        return "same"
    if low > 0:
        return "higher"
    if high < 0:
        return "lower"
    return "~"


def intersect(a, b):
    """The intersection of two intervals (None is no interval); the later one when they are
    disjoint, which a simultaneous coverage makes rare."""
    if a is None:
        return b
    if b is None:
        return a
    low, high = max(a[0], b[0]), min(a[1], b[1])
    return (low, high) if low <= high else b


# --- the design -----------------------------------------------------------------------------

def look_alphas(runs, max_runs, alpha=ALPHA, power=SPENDING_POWER):
    """The alpha spent at each look of a design that looks after round `runs` and then after
    every round up to `max_runs`: alpha * t**power by the share t of the largest size, the
    first look taking all that the first `runs` rounds have earned. The looks add up to alpha,
    so by the union bound the chance of any false verdict at any look stays within alpha,
    whatever the looks' correlation."""
    spent = [alpha * (k / max_runs) ** power for k in range(runs, max_runs + 1)]
    return [spent[0]] + [b - a for a, b in zip(spent, spent[1:])]


def fewest_runs(labels_compared, alpha=ALPHA, limit=1000):
    """The fewest runs per label that can give a verdict against the baseline at the level of
    a fixed design comparing this many labels."""
    level = alpha / max(1, labels_compared)
    for n in range(2, limit):
        if smallest_possible_p(n, n) <= level:
            return n
    return None


# --- several machines -------------------------------------------------------------------------

def _one_sided(x, y, alternative):
    return float(stats.mannwhitneyu(x, y, method="exact", alternative=alternative).pvalue)


def stratified_p(strata, shift=0.0):
    """The two-sided p of x - shift against y over several strata (machines) at once: in each
    stratum the exact one-sided Mann-Whitney p-values, combined by scipy's weighted Stouffer
    method with van Elteren's weights sqrt(n m / (n + m + 1)). Stouffer's combination of the
    standardized rank sums with these weights is van Elteren's stratified statistic; the exact
    p-values in place of their normal approximations keep small strata honest."""
    weights = [math.sqrt(len(x) * len(y) / (len(x) + len(y) + 1)) for x, y in strata]
    sides = []
    for alternative in ("greater", "less"):
        ps = [_one_sided(np.asarray(x) - shift, y, alternative) for x, y in strata]
        with np.errstate(all="ignore"):
            sides.append(float(stats.combine_pvalues(ps, method="stouffer", weights=weights).pvalue))
    return min(1.0, 2 * min(sides))


def stratified_shift_analysis(strata, level):
    """Like shift_analysis, over strata: the interval is every shift that the stratified test
    does not reject at `level` (its ends are pairwise differences of some stratum), the estimate
    the shift the test finds least surprising, and p the test's at a shift of 0."""
    candidates = np.unique(np.concatenate([pairwise_differences(x, y) for x, y in strata]))
    points = np.concatenate([[candidates[0] - 1], candidates, (candidates[:-1] + candidates[1:]) / 2,
                             [candidates[-1] + 1]])
    points.sort()
    ps = np.array([stratified_p(strata, point) for point in points])
    accepted = points[ps > level]
    best = points[ps == ps.max()]
    estimate = float((best[0] + best[-1]) / 2)
    if len(accepted) == 0 or accepted[0] < candidates[0] or accepted[-1] > candidates[-1]:
        interval = None  # not bounded on some side: these runs are too few at this level
    else:
        # The closure of the accepted shifts: an accepted point between two candidates takes in both.
        low = candidates[candidates <= accepted[0]].max()
        high = candidates[candidates >= accepted[-1]].min()
        interval = (float(low), float(high))
    return estimate, interval, stratified_p(strata)
