"""The statistics of the comparison, on plain arrays of one figure's values.

The method, in short (docs/comparing.md says why):
- a label's median comes with a distribution-free 95% interval from order statistics where the
  number of runs allows one (6 or more), and with its range otherwise;
- against the baseline: the ratio of medians, a 95% percentile-bootstrap interval of that ratio,
  and the two-sided Mann-Whitney U test's p-value;
- the p-values of one figure are corrected for the several labels with Holm's method; a label
  gets `lower` or `higher` only when its corrected test rejects at 5%, `~` when it does not, and
  `too few runs` when even the most extreme data of its size could not have been rejected.
"""

import math

import numpy as np
from scipy import special, stats

from .model import Described

ALPHA = 0.05
CONFIDENCE = 0.95
BOOTSTRAP_RESAMPLES = 4000
BOOTSTRAP_SEED = 20261215  # fixed: the same runs always give the same table
OUTLIER_MADS = 5.0  # robust z-score (MADs scaled to a normal's sigma) above which a run is an outlier
OUTLIER_MIN_RUNS = 5  # below this the MAD itself is too unsteady to judge by
TIME_CV_LIMIT = 0.10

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


def smallest_possible_p(n1, n2):
    """The smallest two-sided p-value that the exact Mann-Whitney test can give for these sizes:
    all of one sample below all of the other."""
    if n1 < 1 or n2 < 1:
        return 1.0
    return min(1.0, 2 / special.comb(n1 + n2, n1, exact=True))


def ratio_interval(baseline, other):
    """95% percentile-bootstrap interval of median(other) / median(baseline)."""
    if np.median(baseline) == 0 or (np.all(baseline == baseline[0]) and np.all(other == other[0])):
        ratio = float(np.median(other) / np.median(baseline)) if np.median(baseline) else None
        return None if ratio is None else (ratio, ratio)

    def ratio_of_medians(b, o, axis):
        return np.median(o, axis=axis) / np.median(b, axis=axis)

    result = stats.bootstrap((baseline, other), ratio_of_medians, vectorized=True, paired=False,
                             confidence_level=CONFIDENCE, n_resamples=BOOTSTRAP_RESAMPLES,
                             method="percentile", random_state=np.random.default_rng(BOOTSTRAP_SEED))
    low, high = result.confidence_interval
    return float(low), float(high)


def holm_adjusted(p_values):
    """Holm's step-down adjustment: the k-th smallest p-value of m is multiplied by m - k + 1,
    and no adjusted value is smaller than that of a smaller p-value. (statsmodels has it too,
    but runs a full garbage collection on every call, which makes simulations crawl.)"""
    m = len(p_values)
    adjusted = [0.0] * m
    running = 0.0
    for rank, index in enumerate(sorted(range(m), key=lambda i: p_values[i])):
        running = max(running, min(1.0, (m - rank) * p_values[index]))
        adjusted[index] = running
    return adjusted


def holm_rejects(p_values):
    return [p <= ALPHA for p in holm_adjusted(p_values)]


def verdicts(baseline, others):
    """The test of each sample in `others` (a list of arrays) against the baseline sample, on
    one figure: a list of (p, Holm-adjusted p, verdict), the p-values None where there was no
    test. Holm's correction spans the whole list."""
    results = [(None, None, "too few runs")] * len(others)
    tested = []  # (index, p, is higher, smallest possible p)
    for index, other in enumerate(others):
        if len(baseline) < 2 or len(other) < 2:
            continue
        test = stats.mannwhitneyu(other, baseline, alternative="two-sided", method="auto")
        p = 1.0 if math.isnan(test.pvalue) else float(test.pvalue)
        tested.append((index, p, test.statistic > len(other) * len(baseline) / 2,
                       smallest_possible_p(len(other), len(baseline))))
    adjusted = holm_adjusted([p for _, p, _, _ in tested])
    for position, ((index, p, higher, best_p), p_holm) in enumerate(zip(tested, adjusted)):
        if p_holm <= ALPHA:
            results[index] = (p, p_holm, "higher" if higher else "lower")
            continue
        # Could any data of these sizes have been rejected, the other p-values as they are?
        best_case = [q for _, q, _, _ in tested]
        best_case[position] = best_p
        results[index] = (p, p_holm, "~" if holm_rejects(best_case)[position] else "too few runs")
    return results
