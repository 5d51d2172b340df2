#!/usr/bin/python3
"""The evidence for docs/comparing.md on generated data, with fixed seeds: false verdicts of
A/A comparisons with a look after every round, and the runs an adaptive design uses against a
fixed design of the same power. Takes a few minutes; prints Markdown tables.

    /usr/bin/python3 tools/tests/design_evidence.py [TABLES]
"""

import sys

import numpy as np

from support import TOOLS  # noqa: F401  (the package on the path)
from compare_runs import stats

THRESHOLD = stats.DEFAULT_THRESHOLD


def draw(rng, n, ratio, noise, heavy):
    logs = np.log(ratio) + rng.normal(0.0, noise, n)
    if heavy:  # one run in ten 50% slower
        logs = logs + np.where(rng.random(n) < 0.1, np.log(1.5), 0.0)
    return logs


def matrix(rng, ratio, noise, runs, largest, labels=1, heavy=False):
    """One simulated matrix on one figure: (rounds run, verdicts)."""
    base = draw(rng, largest, 1.0, noise, heavy)
    others = [draw(rng, largest, ratio, noise, heavy) for _ in range(labels)]
    intervals = [None] * labels
    verdicts = ["too few runs"] * labels
    rounds = runs
    for rounds, alpha in zip(range(runs, largest + 1), stats.look_alphas(runs, largest)):
        for i, other in enumerate(others):
            _, interval, _ = stats.shift_analysis(other[:rounds], base[:rounds], alpha / labels)
            intervals[i] = stats.intersect(intervals[i], interval)
            verdicts[i] = stats.verdict_of(intervals[i], THRESHOLD)
        if all(v in stats.DECIDED for v in verdicts):
            break
    return rounds, verdicts


def false_verdicts(cases=2000):
    print("| design | labels compared | noise | comparisons with a false `lower`/`higher` |")
    print("|---|---:|---|---:|")
    for name, runs, largest in (("fixed, 5 runs", 5, 5), ("adaptive, 5 to 20 runs", 5, 20)):
        for labels in (1, 3):
            for noise, heavy, what in ((0.10, False, "log-normal 10%"), (0.10, True, "10%, one run in ten ×1.5")):
                rng = np.random.default_rng(2026)
                wrong = total = 0
                for _ in range(cases):
                    _, verdicts = matrix(rng, 1.0, noise, runs, largest, labels, heavy)
                    wrong += sum(v in ("lower", "higher") for v in verdicts)
                    total += len(verdicts)
                print(f"| {name} | {labels} | {what} | {100 * wrong / total:.2f}% of {total} |")


def power_of_fixed(rng, ratio, noise, n, cases):
    found = 0
    for _ in range(cases):
        _, (verdict,) = matrix(rng, ratio, noise, n, n)
        found += verdict == "higher"
    return found / cases


def runs_used(cases=1000):
    print("| true difference | noise | adaptive 5 to 20: found | runs per label used: mean (median, 90th percentile) "
          "| fixed design with the same power: runs per label |")
    print("|---:|---:|---:|---|---:|")
    for ratio in (1.10, 1.30):
        for noise in (0.05, 0.15):
            rng = np.random.default_rng(7)
            outcomes = [matrix(rng, ratio, noise, 5, 20) for _ in range(cases)]
            power = np.mean([verdicts == ["higher"] for _, verdicts in outcomes])
            used = np.array([rounds for rounds, _ in outcomes])
            fixed = None
            for n in range(4, 41):
                if power_of_fixed(np.random.default_rng(8), ratio, noise, n, 400) >= power:
                    fixed = n
                    break
            print(f"| {100 * (ratio - 1):.0f}% | {100 * noise:.0f}% | {100 * power:.1f}% | {used.mean():.1f} "
                  f"({np.median(used):.0f}, {np.percentile(used, 90):.0f}) | {fixed or 'over 40'} |")


if __name__ == "__main__":
    tables = sys.argv[1:] or ["false", "runs"]
    if "false" in tables:
        false_verdicts()
        print()
    if "runs" in tables:
        runs_used()
