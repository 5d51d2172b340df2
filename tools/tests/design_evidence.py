#!/usr/bin/python3
"""The evidence for docs/comparing.md on generated data, with fixed seeds: false verdicts of
A/A comparisons with a look after every round; the runs an adaptive design uses, before and
after alpha was spent only at looks that can decide; `same` read off the two-sided interval
against the two one-sided tests; and the stratified test over machines against the classical
van Elteren test; tied runs taken at their mid-ranks against counted against a finding; the
test that machines share one ratio at two estimates; the paired design's verdicts at every
correlation of a pair's sides; the figures of a table judged one by one against as a family; and a
machine's history, a step between sittings against a conbench-style z-score.
Takes a few minutes; prints Markdown tables. The suite proves the same properties on fewer cases
(test_stats.py), through the functions here.

    /usr/bin/python3 tools/tests/design_evidence.py [false] [runs] [spending] [same] [machines] [ties]
        [heterogeneity] [paired] [family] [history] [blocked] [committed] [planning]
"""

import math
import sys
from fractions import Fraction

import numpy as np
from scipy import stats as scipy_stats
from statsmodels.stats.multitest import multipletests

from support import TOOLS
from compare_runs import reach, stats
from compare_runs.defaults import DEFAULT_THRESHOLD
from compare_runs.stats import stratified
from compare_runs.verdicts import Verdict

THRESHOLD = DEFAULT_THRESHOLD


def draw(rng, n, ratio, noise, heavy=False):
    logs = np.log(ratio) + rng.normal(0.0, noise, n)
    if heavy:  # one run in ten 50% slower
        logs = logs + np.where(rng.random(n) < 0.1, np.log(1.5), 0.0)
    return logs


def linear_alphas(runs, largest, compared):
    """The spending before: every look spends what its rounds earned, whether or not its sizes
    can reach its level."""
    spent = [reach.ALPHA * Fraction(k, largest) for k in range(runs, largest + 1)]
    return [spent[0]] + [b - a for a, b in zip(spent, spent[1:])]


def matrix(rng, ratio, noise, runs, largest, labels=1, heavy=False, spending=reach.look_alphas,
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
        if not any(row.verdict.wants_runs for row in rows):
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


def outcomes(seed, cases, ratio, noise, runs, largest, labels=1, spending=reach.look_alphas):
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
        for spending in (linear_alphas, reach.look_alphas):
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


# --- ties ----------------------------------------------------------------------------------------

def tied(rng, n, ratio, level_ms=15.0, noise=0.08):
    """n runs of a figure in whole milliseconds near level_ms (the base test): their logs."""
    return np.log(np.maximum(1.0, np.round(level_ms * ratio * np.exp(rng.normal(0.0, noise, n)))))


def against_p(x, y):
    """The p of the rule before: every run of the label against every run of the baseline, a tie
    counting against a finding (U* the smaller of the counts on either side of 0, ties included),
    read off the exact distribution without ties."""
    d = stats.pairwise_differences(x, y)
    u = min(int(np.sum(d <= 0)), int(np.sum(d >= 0)))
    n, m = len(x), len(y)
    null = stats.subset_sum_null(tuple(range(2, 2 * (n + m) + 1, 2)), n)
    return min(1.0, 2 * float(null.cdf[2 * u + n * (n + 1) - null.low]))


def tie_rates(seed, cases, n, ratio, level=0.05):
    """(the rule before, mid-ranks): how often lower or higher at `level`, one label, n runs a side
    of a tied figure."""
    rng = np.random.default_rng(seed)
    before = now = 0
    for _ in range(cases):
        x, y = tied(rng, n, ratio), tied(rng, n, 1.0)
        before += against_p(x, y) <= level
        now += stats.rank_p(x, y) <= level
    return before / cases, now / cases


def stratified_tie_rates(seed, cases, sizes, ratio, level=0.05):
    """(the rule before, mid-ranks) of the stratified test over machines of different speeds."""
    rng = np.random.default_rng(seed)
    before = now = 0
    for _ in range(cases):
        strata = [(tied(rng, n, ratio, speed), tied(rng, m, 1.0, speed)) for (n, m), speed in zip(sizes, (15, 22, 30))]
        before += stratified_against_p(strata) <= level
        now += stats.stratified_p(strata) <= level
    return before / cases, now / cases


def stratified_against_p(strata):
    """The stratified test before: U counting the pairs strictly above, ties on neither side."""
    sizes = [(len(x), len(y)) for x, y in strata]
    nulls = tuple((tuple(range(2, 2 * (n + m) + 1, 2)), n) for n, m in sizes)
    null, steps = stratified._stratified_null(nulls)
    sides = []
    for side in (1, -1):
        w = 0
        for (x, y), (n, m), step in zip(strata, sizes, steps):
            d = stats.pairwise_differences(x, y) * side
            w += step * (2 * int(np.sum(d > 0)) + n * (n + 1))
        sides.append(float(null.sf[w - null.low]))
    return min(1.0, 2 * min(sides))


def ties_table(cases=4000):
    print("| test | runs | true ratio | ties counted against a finding: lower or higher | mid-ranks (now) |")
    print("|---|---|---:|---:|---:|")
    for n in (5, 10, 20):
        for ratio in (1.0, 1.1):
            before, now = tie_rates(6, cases, n, ratio)
            print(f"| one machine | {n} against {n} | {ratio:.2f} | {100 * before:.1f}% | {100 * now:.1f}% |")
    for sizes in (((4, 4),) * 3, ((6, 6),) * 3):
        for ratio in (1.0, 1.1):
            before, now = stratified_tie_rates(6, cases // 4, sizes, ratio)
            shown = ", ".join(f"{n}v{m}" for n, m in sizes)
            print(f"| three machines | {shown} | {ratio:.2f} | {100 * before:.1f}% | {100 * now:.1f}% |")


# --- machines that differ in spread ---------------------------------------------------------------

def normal_scores(strata, shift):
    """The rule before: each stratum's U at the shift standardized by its normal mean and variance."""
    z = []
    for x, y in strata:
        n, m = len(x), len(y)
        mean, variance = stats.rank_sum_moments(n, m, np.concatenate([x - shift, y]))
        u = np.sum(np.subtract.outer(x - shift, y) > 0)
        z.append(0.0 if variance <= 0 else (u - mean) / math.sqrt(variance))
    return np.array(z)


def heterogeneity_rates(seed, cases, sizes, spreads, level=0.05, shifts=None):
    """(the normal scores at the combined estimate, the exact scores at the shift that fits best):
    how often the test that machines share one ratio rejects; each machine's own shift (A/A where
    none is given) and spread."""
    rng = np.random.default_rng(seed)
    before = now = 0
    for _ in range(cases):
        strata = [(rng.normal(shift, sd, n), rng.normal(0, sd, m))
                  for (n, m), sd, shift in zip(sizes, spreads, shifts or [0.0] * len(sizes))]
        estimate = stats.stratified_estimate(strata)
        before += scipy_stats.chi2.sf(float(np.sum(normal_scores(strata, estimate) ** 2)), len(strata) - 1) <= level
        now += stats.heterogeneity_p(strata) <= level
    return before / cases, now / cases


def heterogeneity_table(cases=2000):
    print("| runs per machine | spread of each machine | true shift on each | rejects: normal scores at the combined "
          "estimate (before) | exact scores at the shift that fits best (now) |")
    print("|---|---|---|---:|---:|")
    for sizes, spreads, shifts in ((((3, 3), (8, 8)), (0.02, 0.15), None), (((8, 8), (3, 3)), (0.02, 0.15), None),
                                   (((5, 5), (5, 5)), (0.02, 0.15), None),
                                   (((5, 5), (5, 5), (5, 5)), (0.02, 0.05, 0.15), None),
                                   (((5, 5), (5, 5)), (0.05, 0.05), None),
                                   (((5, 5), (5, 5)), (0.05, 0.05), (-0.1, 0.1)),
                                   (((8, 8), (8, 8)), (0.05, 0.05), (-0.05, 0.05)),
                                   (((5, 5), (5, 5), (5, 5)), (0.05, 0.05, 0.05), (-0.1, 0.0, 0.1)),
                                   (((8, 8), (3, 3)), (0.05, 0.05), (-0.1, 0.1))):
        before, now = heterogeneity_rates(4, cases, sizes, spreads, shifts=shifts)
        shown = ", ".join(f"{100 * s:+g}%" for s in shifts) if shifts else "none (A/A)"
        print(f"| {', '.join(f'{n}v{m}' for n, m in sizes)} | {', '.join(f'{100 * sd:g}%' for sd in spreads)} | "
              f"{shown} | {100 * before:.1f}% | {100 * now:.1f}% |")


# --- pairs -------------------------------------------------------------------------------------------

def pair_sides(rng, pairs, ratio, noise, correlation):
    """The logs of both sides of each pair: the label's and the baseline's, correlated."""
    cov = noise ** 2 * np.array([[1.0, correlation], [correlation, 1.0]])
    sides = rng.multivariate_normal([math.log(ratio), 0.0], cov, size=pairs)
    return sides[:, 0], sides[:, 1]


def paired_rates(seed, cases, pairs, labels, ratio, correlation, noise=0.05):
    """(the unpaired rank test, the signed-rank test of the pairs): how often lower or higher, at
    α over the labels compared."""
    rng = np.random.default_rng(seed)
    level = float(reach.ALPHA) / labels
    unpaired = signed = 0
    for _ in range(cases):
        x, y = pair_sides(rng, pairs, ratio, noise, correlation)
        unpaired += stats.rank_p(x, y) <= level
        shift = stats.paired_shift_analysis(x - y, level)
        signed += stats.verdict_of(shift.ci, shift.equivalence_ci, 0, shift.excludes_zero) in (Verdict.LOWER,
                                                                                             Verdict.HIGHER)
    return unpaired / cases, signed / cases


def paired_table(cases=2000):
    print("| pairs | labels | correlation of a pair's sides | true ratio | unpaired test (before): lower or higher | "
          "signed-rank test of the pairs (now) |")
    print("|---:|---:|---:|---:|---:|---:|")
    for pairs, labels in ((6, 1), (7, 3), (10, 1)):
        for correlation in (-0.8, -0.5, 0.0, 0.9):
            for ratio in (1.0, 1.05):
                before, now = paired_rates(2, cases, pairs, labels, ratio, correlation)
                print(f"| {pairs} | {labels} | {correlation:+.1f} | {ratio:.2f} | {100 * before:.1f}% | "
                      f"{100 * now:.1f}% |")


# --- the figures of a table -------------------------------------------------------------------------

def table_runs(rng, n, ratio):
    """n runs' figures (logs), as the benchmark's correlate: reads and build make the data phase; the
    base test in whole milliseconds; the memory figures in whole MiB, hardly varying."""
    speed = rng.normal(0, 0.04, n)  # the machine's momentary speed, shared by a run's time figures
    reads = 11000 * ratio * np.exp(speed + rng.normal(0, 0.06, n))
    build = 82000 * ratio * np.exp(speed + rng.normal(0, 0.10, n))
    base = np.maximum(1, np.round(14 * ratio * np.exp(speed + rng.normal(0, 0.06, n))))
    final = np.round(2500 * ratio * np.exp(rng.normal(0, 0.0004, n)))
    return [np.log(v) for v in (final, final + np.round(rng.uniform(1, 3, n)), reads, build, base, reads + build)]


def family_rates(seed, cases, n, labels, ratio):
    """Per figure, and with Holm over every figure and label: (the share of tables with a lower or
    higher on some figure of some label, the share of all comparisons with one), each label
    `ratio` times the baseline on every figure."""
    rng = np.random.default_rng(seed)
    level = float(reach.ALPHA) / labels
    tables = {"figure": 0, "holm": 0}
    found = {"figure": 0, "holm": 0}
    for _ in range(cases):
        base = table_runs(rng, n, 1.0)
        ps = [stats.rank_p(x, y) for _ in range(labels) for x, y in zip(table_runs(rng, n, ratio), base)]
        decided = {"figure": [p <= level for p in ps],
                   "holm": list(multipletests(ps, float(reach.ALPHA), method="holm")[0])}
        for rule, flags in decided.items():
            tables[rule] += any(flags)
            found[rule] += sum(flags) / len(flags)
    return {rule: (tables[rule] / cases, found[rule] / cases) for rule in tables}


def family_table(cases=1000):
    print("| runs | labels | true ratio | per figure (now): tables with a lower or higher; comparisons with one | "
          "Holm over the 6 figures and the labels: the same |")
    print("|---:|---:|---:|---|---|")
    for n, labels in ((5, 1), (5, 5), (10, 1), (10, 5)):
        for ratio in (1.0, 1.1):
            rates = family_rates(3, cases, n, labels, ratio)
            cells = [f"{100 * tables:.1f}%; {100 * share:.1f}%" for tables, share in (rates["figure"], rates["holm"])]
            print(f"| {n} | {labels} | {ratio:.2f} | {cells[0]} | {cells[1]} |")


# A machine's sittings as measured here: sums of read times vary by 8% within a sitting and the
# sittings' own speeds by 4% (a random-effects fit of the committed glibc sittings).
WITHIN_SD, BETWEEN_SD, SITTING_RUNS = 0.08, 0.04, 5
Z_LIMITS = (5.0, 1.96)  # conbench's default z-score limit, and the usual two-sided 5%


def sittings(rng, count, runs=SITTING_RUNS, within=WITHIN_SD, between=BETWEEN_SD):
    return [rng.normal(rng.normal(0.0, between), within, runs) for _ in range(count)]


def history_rates(seed, cases, earlier, step, within=WITHIN_SD, between=BETWEEN_SD):
    """Over generated histories of `earlier` sittings and one more, shifted by `step` (a ratio):
    how often the last step is called lower or higher by the history's test, by the test that
    ignores the sitting level (its within-sitting interval), and by a conbench-style z-score of
    the new sitting's mean against the earlier sittings' means, at each of Z_LIMITS."""
    from compare_runs import history
    rng = np.random.default_rng(seed)
    counts = {"history": 0, "no verdict": 0, "within only": 0, **{f"z > {z:g}": 0 for z in Z_LIMITS}}
    for _ in range(cases):
        logs = sittings(rng, earlier + 1, within=within, between=between)
        logs[-1] = logs[-1] + math.log(step)
        d, ci, within_ci, verdict, *_ = history.judge(logs[:-1], logs[-2], logs[-1])
        counts["history"] += verdict in (Verdict.LOWER, Verdict.HIGHER)
        counts["no verdict"] += verdict is None
        counts["within only"] += within_ci[0] > 0 or within_ci[1] < 0
        means = np.array([np.mean(x) for x in logs[:-1]])
        z = abs(np.mean(logs[-1]) - means.mean()) / max(means.std(ddof=1), 1e-12)
        for limit in Z_LIMITS:
            counts[f"z > {limit:g}"] += z > limit
    return {key: value / cases for key, value in counts.items()}


def history_table(cases=1000):
    print("| earlier sittings | true step | history (this tool) | within-sitting interval alone | "
          + " | ".join(f"z-score > {z:g}" for z in Z_LIMITS) + " |")
    print("|---:|---:|---:|---:|" + "---:|" * len(Z_LIMITS))
    for earlier in (3, 5, 10):
        for step in (1.0, 1.1):
            r = history_rates(41, cases, earlier, step)
            print(f"| {earlier} | ×{step:.2f} | {100 * r['history']:.1f}% | {100 * r['within only']:.1f}% | "
                  + " | ".join(f"{100 * r[f'z > {z:g}']:.1f}%" for z in Z_LIMITS) + " |")


# Histories as the nightly check meets them: 20 sittings, the step (if any) from sitting STEP_AT on.
HISTORY_LENGTH, STEP_AT = 20, 10


def history_means(rng, step=1.0, heavy=False, unequal=False, runs=SITTING_RUNS, length=HISTORY_LENGTH,
                  trimmed=False):
    """A generated history's sitting means of the logs: each sitting's level (BETWEEN_SD), its runs
    about it (WITHIN_SD; heavy: Student's t with 3 degrees of freedom scaled to that sd; unequal:
    2 to 8 runs a sitting), and the step from STEP_AT on; `trimmed`: each sitting's 20%-trimmed
    mean instead."""
    from scipy import stats as scipy_stats
    means = []
    for i in range(length):
        n = int(rng.integers(2, 9)) if unequal else runs
        noise = (rng.standard_t(3, n) / math.sqrt(3.0)) * WITHIN_SD if heavy else rng.normal(0.0, WITHIN_SD, n)
        middle = float(scipy_stats.trim_mean(noise, 0.2)) if trimmed else float(noise.mean())
        means.append(rng.normal(0.0, BETWEEN_SD) + middle + (math.log(step) if i >= STEP_AT else 0.0))
    return np.array(means)


# The changes' families: sitting means as this machine's are (a sitting's level and 5 runs' mean),
# with what a real series has that a level plus noise has not.
SITTING_SD = math.sqrt(BETWEEN_SD ** 2 + WITHIN_SD ** 2 / SITTING_RUNS)


def series(rng, name, length=HISTORY_LENGTH):
    """A generated history of sitting means (logs) of a family, and the first sitting of each change
    that a reader would mark in it (an outlier is none)."""
    noise = rng.normal(0.0, SITTING_SD, length)
    at = STEP_AT
    if name == "A/A":
        return noise, []
    if name.startswith("step "):
        return noise + np.where(np.arange(length) >= at, math.log(float(name.split()[1])), 0.0), [at]
    if name == "outlier, then a step":
        later = at + int(rng.integers(3, 9))
        y = noise + np.where(np.arange(length) >= later, math.log(1.2), 0.0)
        y[at] += math.log(0.6)  # a bad night: 40% down
        return y, [later]
    if name == "two steps 5 apart":
        return noise + np.where(np.arange(length) >= at, math.log(1.2), 0.0) + \
            np.where(np.arange(length) >= at + 5, math.log(0.8), 0.0), [at, at + 5]
    if name.startswith("drift "):
        slope = float(name.split()[1]) / 100
        return noise + slope * np.maximum(np.arange(length) - at, 0), [at]
    if name.startswith("AR(1) "):
        rho = float(name.split()[1])
        y = np.empty(length)
        y[0] = noise[0]
        for i in range(1, length):
            y[i] = rho * y[i - 1] + math.sqrt(1 - rho * rho) * noise[i]
        return y, []
    if name == "heavy tails":  # runs of Student's t with 3 degrees of freedom: now and then a slow one
        return history_means(rng, heavy=True, length=length), []
    raise ValueError(name)


def nights_of(y):
    """Each night's alarms, [(night, [Alarm])] of the nights that raised any, and the last night's split."""
    from compare_runs.stats import changes
    nights = changes.nightly(y)
    return [(k, found) for k, (_, found) in enumerate(nights) if found], nights[-1][0]


def series_rates(seed, cases, name, length=HISTORY_LENGTH, within=3):
    """Over generated histories of a family: the share with an alarm before its first change (A/A:
    any), the share first alarmed within 1, 2, ... `within` sittings of its first change, the share
    whose last night's split finds every marked change (within 2 sittings) and no other, the false
    changes of that split a hundred sittings; and, for a drift, the share alarmed by the end, the
    share whose split ends in a drift, and the alarms a history."""
    rng = np.random.default_rng(seed)
    early, first, whole, false, alarmed, drifting, alarms = 0, [], 0, 0, 0, 0, 0
    for _ in range(cases):
        y, marked = series(rng, name, length)
        nights, last = nights_of(y)
        start = marked[0] if marked else length
        early += any(k < start for k, _ in nights)
        first.append(next((k for k, _ in nights if k >= start), -1) - start if marked else -1)
        found = last.starts[1:]
        hits = [m for m in marked if any(abs(f - m) <= 2 for f in found)]
        extra = [f for f in found if not any(abs(f - m) <= 2 for m in marked)]
        whole += len(hits) == len(marked) and not extra
        false += len(extra)
        alarmed += any(k >= start for k, _ in nights)
        drifting += last.drifts[-1] is not None and last.drifts[-1] > 0
        alarms += sum(len(found) for _, found in nights)
    first = np.array(first)
    return {"early": early / cases, "within": [float(np.mean((first >= 0) & (first < d))) for d in range(1, within + 1)],
            "whole": whole / cases, "false": 100 * false / (cases * length), "alarmed": alarmed / cases,
            "drift": drifting / cases, "alarms": alarms / cases}


SERIES = ("A/A", "step 1.1", "step 1.2", "step 1.3", "outlier, then a step", "two steps 5 apart", "AR(1) 0.3",
          "AR(1) 0.6", "heavy tails")
DRIFTS = ("drift 0.2", "drift 0.5", "drift 1")


def changes_table(cases=2000):
    """The changes on each family of generated histories of 20 sittings, re-judged every night, and
    on drifts over 40: what a nightly check of this machine meets."""
    print("| family (20 sittings; the change from sitting 10) | an alarm before any change | first alarm within 1 / 2 / 3 "
          "sittings of it | the last split: every change, no other | its false changes a 100 sittings |")
    print("|---|---:|---:|---:|---:|")
    for i, name in enumerate(SERIES):
        r = series_rates(60 + i, cases * (3 if name == "A/A" else 1), name)
        within = " / ".join(f"{100 * p:.1f}%" for p in r["within"]) if name.startswith(("step", "outlier", "two")) \
            else "—"
        print(f"| {name} | {100 * r['early']:.1f}% | {within} | {100 * r['whole']:.1f}% | {r['false']:.2f} |")
    print("\n| drift a sitting, from sitting 10 of 40 | alarmed by the end | the last split ends in a drift | alarms a history |")
    print("|---|---:|---:|---:|")
    for i, name in enumerate(DRIFTS):
        r = series_rates(80 + i, cases // 2, name, 40)
        print(f"| +{name.split()[1]}% | {100 * r['alarmed']:.1f}% | {100 * r['drift']:.1f}% | {r['alarms']:.2f} |")


def looks_first_alarms(means, weights, least):
    """The first night each generated history's looks alone alarm on (-1 where none), at the limit that
    holds A/A histories of their length to the whole of alpha, with these weights and sittings
    before a look: the looks as stats.changes makes them, vectorised, with no split between nights."""
    from compare_runs.stats import changes
    saved = changes.WEIGHTS, changes.MIN_BEFORE
    try:
        changes.WEIGHTS, changes.MIN_BEFORE = weights, least
        changes.critical.cache_clear()
        limit = changes.critical(alpha=changes.ALPHA)
        with np.errstate(invalid="ignore"):
            alarmed = (np.abs(changes._scores(means)) > limit).any(axis=2)
    finally:
        changes.WEIGHTS, changes.MIN_BEFORE = saved
        changes.critical.cache_clear()
    return np.where(alarmed.any(axis=1), alarmed.argmax(axis=1), -1)


FRONTIER = (((1.3, 1.15, 1.0), 8), ((1.15, 1.1, 1.0), 8), ((1.0, 1.0, 1.0), 8), ((0.9, 1.05, 1.0), 8),
            ((0.8, 1.0, 1.0), 8), ((1.3, 1.15, 1.0), 6))


def frontier_table(cases=6000):
    """What the looks alone can find at 5% of A/A histories of 20 sittings, by their weights: the
    night a 30% step lands against a 20% or 10% one within 3 sittings (generated histories, seed 58)."""
    print("| weights of the newest 1, 2, 3 sittings | sittings before a look | 30% step: the night it lands | "
          "20% step: within 3 sittings | 10% step: within 3 sittings |")
    print("|---|---:|---:|---:|---:|")
    rng = np.random.default_rng(58)
    noise = rng.standard_normal((cases, HISTORY_LENGTH))
    for weights, least in FRONTIER:
        shares = []
        for step, within in ((1.3, 1), (1.2, 3), (1.1, 3)):
            means = noise + np.where(np.arange(HISTORY_LENGTH) >= STEP_AT, math.log(step) / SITTING_SD, 0.0)
            first = looks_first_alarms(means, weights, least)
            shares.append(float(np.mean((first >= STEP_AT) & (first < STEP_AT + within))))
        print(f"| {', '.join(f'{w:g}' for w in weights)} | {least} | " + " | ".join(f"{100 * p:.1f}%" for p in shares)
              + " |")
    from compare_runs.stats import changes
    longer = rng.standard_normal((cases, 40)) + np.where(np.arange(40) >= 30, math.log(1.3) / SITTING_SD, 0.0)
    first = looks_first_alarms(longer, changes.WEIGHTS, changes.MIN_BEFORE)
    print(f"\nWith 30 sittings before the step (the tool's weights, the same limit): a 30% step the night it lands in "
          f"{100 * np.mean(first == 30):.1f}% of histories, and some alarm before it in {100 * np.mean((first >= 0) & (first < 30)):.1f}%.")


def long_run(cases=40, lengths=(100, 500)):
    """False changes over long A/A histories: the whole series' fit, and the alarms of its nights."""
    from compare_runs.stats import changes
    rng = np.random.default_rng(55)
    print("| A/A sittings | histories | false changes of the whole series' fit a 100 sittings | alarms a 100 nights |")
    print("|---:|---:|---:|---:|")
    for length in lengths:
        count = cases if length <= 100 else max(cases // 4, 5)
        found = alarms = 0
        for _ in range(count):
            y = rng.normal(0.0, SITTING_SD, length)
            nights, last = nights_of(y)
            found += len(last.starts) - 1
            alarms += len(nights)
        print(f"| {length} | {count} | {100 * found / (count * length):.2f} | {100 * alarms / (count * length):.2f} |")


# Rounds as blocks: a machine whose speed moves from round to round (sd ROUND_SD) under runs that
# vary within a round (sd WITHIN_ROUND_SD): a variance ratio of 1.43 between two runs taken at
# random and two of the same round, as the committed solo matrices measured.
WITHIN_ROUND_SD, ROUND_SD = 0.085, 0.056


def blocked_rates(seed, cases, rounds, ratio, labels=1, round_sd=ROUND_SD, within=WITHIN_ROUND_SD):
    """How often the unblocked rank test (today's) and the blocked one (the exact signed-rank test
    of each round's log ratio) call a label lower or higher, at Bonferroni's level over `labels`."""
    rng = np.random.default_rng(seed)
    level = float(reach.ALPHA) / labels
    found = {"unblocked": 0, "blocked": 0}
    for _ in range(cases):
        drift = rng.normal(0.0, round_sd, rounds)
        x = drift + math.log(ratio) + rng.normal(0.0, within, rounds)
        y = drift + rng.normal(0.0, within, rounds)
        unblocked = stats.shift_analysis(x, y, level)
        blocked = stats.paired_shift_analysis(x - y, level)
        for name, shift in (("unblocked", unblocked), ("blocked", blocked)):
            found[name] += stats.verdict_of(shift.ci, None, 0.0, shift.excludes_zero) in (Verdict.LOWER,
                                                                                            Verdict.HIGHER)
    return {name: count / cases for name, count in found.items()}


def blocked_table(cases=1000):
    print("| rounds | labels compared | true ratio | unblocked (today) | blocked (signed-rank of each round's ratio) "
          "| smallest p: unblocked, blocked |")
    print("|---:|---:|---:|---:|---:|---|")
    for rounds in (5, 6, 8, 10, 12, 20):
        for labels in (1, 5):
            for ratio in (1.0, 1.05, 1.10):
                r = blocked_rates(29, cases, rounds, ratio, labels)
                floors = (f"{float(reach.smallest_possible_p(rounds, rounds)):.2g}, "
                          f"{float(reach.smallest_possible_p(rounds, rounds, signed_rank=True)):.2g}")
                print(f"| {rounds} | {labels} | ×{ratio:.2f} | {100 * r['unblocked']:.1f}% | {100 * r['blocked']:.1f}% | "
                      f"{floors} |")


NORMAL_SHAPE = tuple(np.random.default_rng(1).normal(0.0, 1.0, 4000))


def detect_shortfall(seed, histories, true_sd=0.08, labels=2, runs=5, difference=0.05):
    """--detect on earlier runs of a machine whose true spread is `true_sd` (`labels` labels of `runs`
    runs each, drawn with the committed shape): the share of plans whose real power falls below
    50%, planned with the spread as measured before (the median of the labels' sd, normal noise)
    and as now (its upper bound, power.measured)."""
    from compare_runs import power
    rng = np.random.default_rng(seed)
    true = power.Spread(true_sd, "", power.COMMITTED_SHAPE)
    short = {"before": 0, "now": 0}
    for _ in range(histories):
        earlier = list(power._noise(rng, true, (labels, runs)))
        before = power.Spread(float(np.median([np.std(e, ddof=1) for e in earlier])), "", NORMAL_SHAPE)
        for name, planned in (("before", before), ("now", power.measured(earlier))):
            n = power.runs_for(difference, planned, 0.05, 5, 100, samples=1000) or 100
            short[name] += power.detection(n, true, 1 + difference, 0.05, samples=1000) < 0.5
    return {name: count / histories for name, count in short.items()}


def tails_power(seed, slow_share=0.05, slow=1.5, sd=0.05, n=12, ratio=1.10, earlier_runs=40):
    """Runs with a share `slow_share` of them `slow` times slower: the power a plan of n runs a
    label truly has, against the power stated from earlier runs with a normal shape (before) and
    with their own shape (now), both at the earlier runs' sd."""
    from compare_runs import power
    rng = np.random.default_rng(seed)
    population = np.sort(np.where(rng.random(20000) < slow_share, math.log(slow), 0.0) + rng.normal(0, sd, 20000))
    earlier = list(rng.choice(population, (earlier_runs // 5, 5)))
    measured_sd = math.sqrt(np.mean([np.var(e, ddof=1) for e in earlier]))
    real = power.detection(n, power.Spread(float(np.std(population)), "", tuple(population)), ratio, 0.05)
    before = power.detection(n, power.Spread(measured_sd, "", NORMAL_SHAPE), ratio, 0.05)
    now = power.detection(n, power.Spread(measured_sd, "", power.measured(earlier).shape), ratio, 0.05)
    return {"real": real, "before": before, "now": now}


def planning_table(cases=120):
    """What a plan states against what it has: an adaptive plan's power, a spread measured on few
    runs, and runs with heavy tails."""
    from compare_runs import power
    whole = power.plan_power(5, 20, 1, power.COMMITTED, 1.10)
    fixed = power.detection(5, power.COMMITTED, 1.10, 0.05)
    print("| plan | stated before | stated now |\n|---|---|---|")
    print(f"| --runs 5 --max-runs 20, a 10% difference | {100 * fixed:.0f}% (the first size, as if fixed) | "
          f"{100 * whole.whole:.0f}% over its looks ({100 * whole.first:.0f}% at the first), "
          f"{whole.runs:.1f} runs a label on average |")
    short = detect_shortfall(37, cases)
    print(f"\n--detect 5% from ten earlier runs, true spread 8%, {cases} histories: plans below 50% power "
          f"{100 * short['before']:.0f}% before, {100 * short['now']:.0f}% now")
    print("\n| slow runs | real power | stated before (normal) | stated now (their own shape) |\n|---|---|---|---|")
    for share in (0.0, 0.05, 0.10):
        r = tails_power(41, slow_share=share)
        print(f"| {100 * share:.0f}% ×1.5 | {100 * r['real']:.0f}% | {100 * r['before']:.0f}% | {100 * r['now']:.0f}% |")


def committed_solo_reads():
    """Each committed matrix of runs alone: its name, its labels (the baseline first) and, per
    label, the log of each run's sum of read times by round."""
    import os
    from compare_runs import layout
    findings = os.path.join(os.path.dirname(TOOLS), "docs", "findings")
    for name in sorted(os.listdir(findings)):
        folder = os.path.join(findings, name)
        plan = layout.load_plan(folder)
        if plan.paired:
            continue
        runs = [run for run in layout.load_runs(folder, plan)[0] if run.finished]
        labels = [config.label for config in plan.configs]
        yield name, labels, {label: {plan.round_of(run.label, run.index): math.log(sum(p.read_ms for p in
                                                                                       run.report.passes))
                                     for run in runs if run.label == label} for label in labels}


def committed_blocks():
    """Every committed matrix of runs alone, each label against its baseline on the sum of read
    times: compared as a whole (today's test, one look) and round by round, at Bonferroni's level;
    as Markdown lines, the table docs/noise.md shows."""
    lines = ["| matrix | label | whole rounds | as a whole: ratio [interval] verdict | round by round: ratio [interval] "
             "verdict | sd of a ratio: same round, any two runs |", "|---|---|---:|---|---|---|"]

    def cell(shift):
        verdict = stats.verdict_of(shift.ci, None, 0.0, shift.excludes_zero).value
        interval = "no interval" if shift.ci is None else \
            f"[{math.exp(shift.ci[0]):.3f}, {math.exp(shift.ci[1]):.3f}]"
        return f"×{math.exp(shift.estimate):.3f} {interval} {verdict}"
    for name, labels, reads in committed_solo_reads():
        level = float(reach.ALPHA) / max(1, len(labels) - 1)
        for label in labels[1:]:
            mine, theirs = reads[label], reads[labels[0]]
            whole = sorted(set(mine) & set(theirs))
            x, y = np.array(list(mine.values())), np.array(list(theirs.values()))
            d = np.array([mine[r] - theirs[r] for r in whole])
            spreads = f"{100 * np.std(d, ddof=1):.1f}%, {100 * math.sqrt(np.var(x, ddof=1) + np.var(y, ddof=1)):.1f}%"
            lines.append(f"| {name} | {label} | {len(whole)} | {cell(stats.shift_analysis(x, y, level))} | "
                         f"{cell(stats.paired_shift_analysis(d, level))} | {spreads} |")
    return lines


if __name__ == "__main__":
    tables = sys.argv[1:] or ["false", "runs", "spending", "same", "machines", "ties", "heterogeneity", "paired",
                              "family", "history", "changes", "long", "frontier", "blocked", "committed", "planning"]
    for name, table in (("false", false_verdicts), ("runs", runs_used), ("spending", spending_gain),
                        ("same", same_table), ("machines", machines_table), ("ties", ties_table),
                        ("heterogeneity", heterogeneity_table), ("paired", paired_table), ("family", family_table),
                        ("history", history_table), ("changes", changes_table), ("long", long_run),
                        ("frontier", lambda: frontier_table(6000)),
                        ("blocked", blocked_table),
                        ("committed", lambda: print("\n".join(committed_blocks()))), ("planning", planning_table)):
        if name in tables:
            table()
            print()
