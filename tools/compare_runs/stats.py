"""Figures per run, their spread per label, and each label's comparison with the baseline.

The method, in short (the README says why):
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

ALPHA = 0.05
CONFIDENCE = 0.95
BOOTSTRAP_RESAMPLES = 4000
BOOTSTRAP_SEED = 20261215  # fixed: the same runs always give the same table
OUTLIER_MADS = 5.0  # robust z-score (MADs scaled to a normal's sigma) above which a run is an outlier
OUTLIER_MIN_RUNS = 5  # below this the MAD itself is too unsteady to judge by
TIME_CV_LIMIT = 0.10

# (key, title, unit, is a time)
FIGURES = (
    ("final_mem_mb", "final working set", "MiB", False),
    ("peak_rss_mb", "peak resident set", "MiB", False),
    ("read_ms_total", "sum of read times", "ms", True),
    ("build_ms", "build time", "ms", True),
    ("base_test_ms", "base test", "ms", True),
    ("phase_ms", "data phase", "ms", True),
)
FIGURE_KEYS = tuple(key for key, _, _, _ in FIGURES)


def run_figures(run):
    """The compared figures of one finished run; None where the run cannot tell."""
    r = run["report"]
    read_total = sum(p["read_ms"] for p in r["passes"])
    peak_kib = (run.get("record") or {}).get("peak_rss_kib")
    return {
        "final_mem_mb": r["passes"][-1]["mem_mb"],
        "peak_rss_mb": None if peak_kib is None else peak_kib / 1024,
        "read_ms_total": read_total,
        # The phase time includes the reads; the build alone is the rest.
        "build_ms": r["phase_ms"] - read_total,
        "base_test_ms": r["base_test_ms"],
        "phase_ms": r["phase_ms"],
        "final_efficiency": r["passes"][-1]["efficiency"],
    }


def labels_in_order(runs):
    return list(dict.fromkeys(run["label"] for run in runs))


def finished(runs, label=None):
    return [run for run in runs if run.get("report") and (label is None or run["label"] == label)]


def values_of(runs, label, key):
    values = [run_figures(run)[key] for run in finished(runs, label)]
    return None if not values or any(v is None for v in values) else np.array(values, dtype=float)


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
    return {"n": n, "median": float(np.median(values)), "ci": median_interval(values) if n else None,
            "min": float(np.min(values)), "max": float(np.max(values)), "cv": cv}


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


def compare(runs, baseline):
    """Every label against the baseline on every figure: a list of comparison records."""
    labels = [label for label in labels_in_order(finished(runs)) if label != baseline]
    comparisons = []
    for key in FIGURE_KEYS:
        base = values_of(runs, baseline, key)
        if base is None:
            continue
        samples = {label: values_of(runs, label, key) for label in labels}
        samples = {label: values for label, values in samples.items() if values is not None}
        for (label, other), (p, p_holm, verdict) in zip(samples.items(), verdicts(base, list(samples.values()))):
            enough = verdict != "too few runs"
            comparisons.append({
                "label": label, "baseline": baseline, "figure": key,
                "ratio": float(np.median(other) / np.median(base)) if np.median(base) else None,
                # No interval that could read as a finding where no verdict was possible.
                "ci": ratio_interval(base, other) if enough else None,
                "p": p, "p_holm": p_holm, "verdict": verdict, "n": len(other), "baseline_n": len(base)})
    return comparisons


def efficiency_differences(runs, baseline):
    """Median final efficiency of each label minus the baseline's, in points."""
    base = values_of(runs, baseline, "final_efficiency")
    result = []
    for label in labels_in_order(finished(runs)):
        other = values_of(runs, label, "final_efficiency")
        if label == baseline or base is None or other is None:
            continue
        result.append({"label": label, "baseline": baseline,
                       "points": float(100 * (np.nanmedian(other) - np.nanmedian(base)))})
    return result


def statistics(runs):
    """Per label and figure, describe() of the finished runs' values."""
    table = {}
    for label in labels_in_order(finished(runs)):
        table[label] = {}
        for key in FIGURE_KEYS + ("final_efficiency",):
            values = values_of(runs, label, key)
            table[label][key] = None if values is None else describe(values)
    return table


def run_name(run):
    return f"{run['label']} run {run['run']}" if run.get("run") else run["source"]


def warnings_for(runs):
    """Outliers (median/MAD rule), a first run that is the slowest, and time figures that vary by
    more than 10%: one sentence each."""
    found = []
    for label in labels_in_order(finished(runs)):
        mine = sorted(finished(runs, label), key=lambda run: run.get("run") or 0)
        if len(mine) < 3:
            continue
        first_slowest = []
        for key, title, unit, is_time in FIGURES:
            values = values_of(runs, label, key)
            if values is None:
                continue
            median = float(np.median(values))
            mad = float(stats.median_abs_deviation(values, scale="normal"))
            if len(values) >= OUTLIER_MIN_RUNS and mad > 0:
                for run, value in zip(mine, values):
                    distance = abs(value - median) / mad
                    if distance > OUTLIER_MADS:
                        found.append(f"{run_name(run)}: {title} {value:.0f} {unit} is an outlier "
                                     f"({distance:.1f} MADs from the median {median:.0f})")
            if not is_time:
                continue
            if values[0] > np.max(values[1:]):
                first_slowest.append(f"{title} {values[0]:.0f} {unit} against a median of {median:.0f}")
            cv = stats.variation(values, ddof=1)
            if cv > TIME_CV_LIMIT:
                found.append(f"{label}: {title} varies by {cv:.0%} (coefficient of variation) over "
                             f"{len(values)} runs: above {TIME_CV_LIMIT:.0%}, so only large differences can show")
        if first_slowest:
            found.append(f"{label}: its first run is the slowest in " + "; ".join(first_slowest)
                         + " (a warm-up effect?)")
    return found
