#!/usr/bin/python3
"""The evidence for docs/comparing.md on generated data, with fixed seeds: false verdicts of
A/A comparisons with a look after every round; the runs an adaptive design uses, before and
after alpha was spent only at looks that can decide; `same` read off the two-sided interval
against the two one-sided tests; and the stratified test over machines against the classical
van Elteren test. Takes a few minutes; prints Markdown tables. The suite proves the same
properties on fewer cases (test_stats.py), through the functions here.

    /usr/bin/python3 tools/tests/design_evidence.py [false] [runs] [spending] [same] [machines]
"""

import math
import sys
from fractions import Fraction

import numpy as np
from scipy import stats as scipy_stats

from support import TOOLS  # noqa: F401  (the package on the path)
from compare_runs import design, stats
from compare_runs.model import Verdict

THRESHOLD = stats.DEFAULT_THRESHOLD


def draw(rng, n, ratio, noise, heavy=False):
    logs = np.log(ratio) + rng.normal(0.0, noise, n)
    if heavy:  # one run in ten 50% slower
        logs = logs + np.where(rng.random(n) < 0.1, np.log(1.5), 0.0)
    return logs


def linear_alphas(runs, largest, compared):
    """The spending before: every look spends what its rounds earned, whether or not its sizes
    can reach its level."""
    spent = [design.ALPHA * Fraction(k, largest) for k in range(runs, largest + 1)]
    return [spent[0]] + [b - a for a, b in zip(spent, spent[1:])]


def matrix(rng, ratio, noise, runs, largest, labels=1, heavy=False, spending=design.look_alphas,
           threshold=THRESHOLD, old_same=False):
    """One simulated matrix on one figure: (rounds run, the final comparison of each label).
    A look after every round from `runs` on while any label is open."""
    base = draw(rng, largest, 1.0, noise, heavy)
    others = [draw(rng, largest, ratio, noise, heavy) for _ in range(labels)]
    looks = list(zip(range(runs, largest + 1), spending(runs, largest, labels)))
    rows = None
    for reached in range(1, len(looks) + 1):
        rows = [stats.sequential([(r, a, other[:r], base[:r]) for r, a in looks[:reached]], labels, threshold)
                for other in others]
        if old_same:
            rows = [_old_same(row, threshold) for row in rows]
        if not any(row.verdict.open for row in rows):
            break
    return looks[reached - 1][0], rows


def _old_same(row, threshold):
    """The rule before: `same` read off the two-sided interval, not the equivalence one."""
    if row.verdict is not Verdict.SAME:
        return row
    verdict = stats.verdict_of(row.ci, row.ci, threshold)
    return row.__class__(**{**row.__dict__, "verdict": verdict})


def false_verdicts(cases=2000):
    print("| design | labels compared | noise | comparisons with a false `lower`/`higher` |")
    print("|---|---:|---|---:|")
    for name, runs, largest in (("fixed, 5 runs", 5, 5), ("adaptive, 5 to 20 runs", 5, 20)):
        for labels in (1, 3):
            for noise, heavy, what in ((0.10, False, "log-normal 10%"), (0.10, True, "10%, one run in ten ×1.5")):
                rng = np.random.default_rng(2026)
                wrong = total = 0
                for _ in range(cases):
                    _, rows = matrix(rng, 1.0, noise, runs, largest, labels, heavy)
                    wrong += sum(row.verdict in (Verdict.LOWER, Verdict.HIGHER) for row in rows)
                    total += len(rows)
                print(f"| {name} | {labels} | {what} | {100 * wrong / total:.2f}% of {total} |")


def power_of_fixed(rng, ratio, noise, n, cases):
    found = 0
    for _ in range(cases):
        _, (row,) = matrix(rng, ratio, noise, n, n)
        found += row.verdict is Verdict.HIGHER
    return found / cases


def outcomes(seed, cases, ratio, noise, runs, largest, labels=1, spending=design.look_alphas):
    rng = np.random.default_rng(seed)
    done = [matrix(rng, ratio, noise, runs, largest, labels, spending=spending) for _ in range(cases)]
    found = np.mean([all(row.verdict is Verdict.HIGHER for row in rows) for _, rows in done])
    used = np.array([rounds for rounds, _ in done])
    return found, used


def runs_used(cases=1000):
    print("| true difference | noise | adaptive 5 to 20: found | runs per label used: mean (median, 90th percentile) "
          "| fixed design with the same power: runs per label |")
    print("|---:|---:|---:|---|---:|")
    for ratio in (1.10, 1.30):
        for noise in (0.05, 0.15):
            power, used = outcomes(7, cases, ratio, noise, 5, 20)
            fixed = None
            for n in range(4, 41):
                if power_of_fixed(np.random.default_rng(8), ratio, noise, n, 400) >= power:
                    fixed = n
                    break
            print(f"| {100 * (ratio - 1):.0f}% | {100 * noise:.0f}% | {100 * power:.1f}% | {used.mean():.1f} "
                  f"({np.median(used):.0f}, {np.percentile(used, 90):.0f}) | {fixed or 'over 40'} |")


def spending_gain(cases=1000):
    """Runs used and power, alpha spent at every look against only where a verdict can come."""
    print("| labels compared | true difference | noise | spent at every look: found, runs per label | spent only "
          "where a verdict can come: found, runs per label |")
    print("|---:|---:|---:|---|---|")
    for labels, ratio, noise in ((2, 1.10, 0.05), (2, 1.30, 0.15), (1, 1.10, 0.05), (4, 1.20, 0.10)):
        cells = []
        for spending in (linear_alphas, design.look_alphas):
            found, used = outcomes(11, cases, ratio, noise, 5, 20, labels, spending)
            cells.append(f"{100 * found:.1f}%, {used.mean():.1f}")
        print(f"| {labels} | {100 * (ratio - 1):.0f}% | {100 * noise:.0f}% | {cells[0]} | {cells[1]} |")


def same_rates(seed, cases, ratio, noise=0.01, n=5, old=False):
    rng = np.random.default_rng(seed)
    same = 0
    for _ in range(cases):
        _, (row,) = matrix(rng, ratio, noise, n, n, old_same=old)
        same += row.verdict is Verdict.SAME
    return same / cases


def same_table(cases=4000):
    print("| true ratio | noise | runs | `same` read off the two-sided interval | `same` by the two one-sided "
          "tests (now) |")
    print("|---:|---:|---:|---:|---:|")
    for ratio, noise, n in ((1.00, 0.01, 5), (1.00, 0.01, 8), (1.02, 0.01, 5), (1.02, 0.01, 8), (0.98, 0.005, 8),
                            (1.02, 0.005, 12)):
        before, after = same_rates(5, cases, ratio, noise, n, True), same_rates(5, cases, ratio, noise, n)
        print(f"| {ratio:.2f} | {100 * noise:g}% | {n} | {100 * before:.1f}% | {100 * after:.1f}% |")


def van_elteren_p(strata):
    """The classical van Elteren test, as a reference: per stratum the rank sum of x over the
    stratum's size plus one, with mid-ranks; normal, with the ties' variance; two-sided."""
    total = mean = variance = 0.0
    for x, y in strata:
        pooled = np.concatenate([x, y])
        ranks = scipy_stats.rankdata(pooled)
        n, m = len(x), len(y)
        size = n + m
        weight = 1 / (size + 1)
        total += weight * ranks[:n].sum()
        mean += weight * n * (size + 1) / 2
        _, counts = np.unique(pooled, return_counts=True)
        ties = float(np.sum(counts ** 3 - counts))
        variance += weight ** 2 * n * m / 12 * ((size + 1) - ties / (size * (size - 1)))
    z = (total - mean) / math.sqrt(variance)
    return float(2 * scipy_stats.norm.sf(abs(z)))


def machines_power(seed, cases, sizes, ratio, noise=0.05, level=0.05):
    """(the stratified test's power, the classical one's) at a common true ratio."""
    rng = np.random.default_rng(seed)
    ours = classical = 0
    for _ in range(cases):
        strata = [(draw(rng, n, ratio * speed, noise), draw(rng, m, speed, noise))
                  for (n, m), speed in zip(sizes, (100, 180, 260, 340))]
        result = stats.stratified_shift_analysis(strata, level)
        ours += stats.verdict_of(result.ci, result.equivalence_ci, 0) in (Verdict.LOWER, Verdict.HIGHER)
        classical += van_elteren_p(strata) <= level
    return ours / cases, classical / cases


def machines_table(cases=2000):
    print("| runs per machine (label against baseline) | true ratio | this test: rejects | classical van Elteren: "
          "rejects |")
    print("|---|---:|---:|---:|")
    for sizes in (((3, 4), (5, 5), (8, 6)), ((2, 3), (3, 3), (4, 2)), ((5, 5),) * 3):
        for ratio in (1.0, 0.95):
            ours, classical = machines_power(3, cases, sizes, ratio)
            shown = ", ".join(f"{n}v{m}" for n, m in sizes)
            print(f"| {shown} | {ratio:.2f} | {100 * ours:.1f}% | {100 * classical:.1f}% |")


if __name__ == "__main__":
    tables = sys.argv[1:] or ["false", "runs", "spending", "same", "machines"]
    for name, table in (("false", false_verdicts), ("runs", runs_used), ("spending", spending_gain),
                        ("same", same_table), ("machines", machines_table)):
        if name in tables:
            table()
            print()
