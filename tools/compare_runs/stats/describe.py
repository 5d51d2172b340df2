"""A label's runs described: the median with its distribution-free interval from order statistics,
or its range; and the limits the findings on spread and outliers are judged by."""

import functools

import numpy as np
from scipy import stats

from ..model.results import Described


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
