"""Intervals, tests and verdicts: known values, then the properties of the design on generated
data with fixed seeds: A/A false verdicts, coverage, power and runs used."""

import dataclasses
import math
import unittest
import warnings
from fractions import Fraction

import numpy as np
from scipy import stats as scipy_stats

import design_evidence as evidence
from support import fake_runs
from compare_runs import analysis, reach, stats, words
from compare_runs.stats import stratified
from compare_runs.model.plan import Context
from compare_runs.model.results import Collected, Kind
from compare_runs.verdicts import Verdict


def generated(rng, n, scale=1.0, noise=0.02, slow_share=0.0):
    """n runs around `scale` with log-normal noise; a share of them 50% slower (heavy tail)."""
    values = scale * np.exp(rng.normal(0.0, noise, n))
    return np.where(rng.random(n) < slow_share, values * 1.5, values)


def within(rate, bound, cases):
    """A rate from generated cases against the bound it promises: within the bound, give or take
    two standard errors of the estimate at the bound."""
    return rate <= bound + 2 * math.sqrt(bound * (1 - bound) / cases)


def exact_counts(n, m):
    """The number of arrangements of n against m runs with U = u, u = 0 .. nm, by the classical
    recursion f(n, m, u) = f(n - 1, m, u - m) + f(n, m - 1, u), in whole numbers: a reference
    apart from scipy."""
    table = {(0, j): [1] for j in range(m + 1)}
    for i in range(1, n + 1):
        table[(i, 0)] = [1]
        for j in range(1, m + 1):
            a, b = table[(i - 1, j)], table[(i, j - 1)]
            counts = [0] * (i * j + 1)
            for u, c in enumerate(a):
                counts[u + j] += c
            for u, c in enumerate(b):
                counts[u] += c
            table[(i, j)] = counts
    return table[(n, m)]


class KnownValues(unittest.TestCase):
    def test_median_interval_from_order_statistics(self):
        rows = [
            (list(range(1, 6)), None),          # 5 runs: min-max covers only 93.75%
            (list(range(1, 7)), (1.0, 6.0)),    # 6 runs: 96.9%
            (list(range(1, 10)), (2.0, 8.0)),   # 9 runs: 2nd to 8th, 96.1%
            (list(range(1, 21)), (6.0, 15.0)),  # 20 runs: 6th to 15th, 95.9%
        ]
        for values, interval in rows:
            with self.subTest(n=len(values)):
                self.assertEqual(stats.median_interval(np.array(values, dtype=float)), interval)
        self.assertEqual(stats.median_min_runs(), 6)

    def test_the_smallest_possible_p_is_that_of_the_test_the_analysis_uses(self):
        # The plan check promises what a complete separation gives in the analysis: exact wherever the
        # analysis counts its distribution (2 against 21 runs as well as 5 against 5), the normal
        # approximation's beyond (50 against 50), and 2 / 2^n for n pairs.
        rows = [((1, 1), Fraction(1)), ((1, 5), Fraction(2, 6)), ((2, 2), Fraction(2, 6)), ((3, 3), Fraction(1, 10)),
                ((4, 4), Fraction(2, 70)), ((5, 5), Fraction(2, 252)), ((2, 21), Fraction(2, 253)),
                ((3, 21), Fraction(2, 2024)), ((20, 21), Fraction(2, math.comb(41, 20)))]
        for (n, m), p in rows:
            with self.subTest(n=n, m=m):
                self.assertEqual(reach.smallest_possible_p(n, m), p)
                separated = stats.rank_p(np.arange(n, dtype=float) + 100, np.arange(m, dtype=float))
                self.assertAlmostEqual(separated / float(p), 1.0, places=9)
        for n in (50, 60):
            self.assertFalse(reach.exact_rank_test(n, n))
            separated = stats.rank_p(np.arange(n, dtype=float) + 100, np.arange(n, dtype=float))
            self.assertAlmostEqual(float(reach.smallest_possible_p(n, n)) / separated, 1.0, places=6)
        self.assertEqual([reach.smallest_possible_p(n, n, signed_rank=True) for n in (1, 5, 6, 7)],
                         [1, Fraction(2, 32), Fraction(2, 64), Fraction(2, 128)])
        self.assertEqual([reach.fewest_runs(labels) for labels in (1, 3, 6, 7, 20)], [4, 5, 5, 6, 6])
        # Pairs: 6 for one label, 7 for two or three.
        self.assertEqual([reach.fewest_runs(labels, signed_rank=True) for labels in (1, 2, 3, 4)], [6, 7, 7, 8])

    def test_estimate_and_intervals_worked_by_hand(self):
        # Logs 10..14 against 0..4: the 25 differences are 10 + i - j, that is 6 once, 7 twice, 8 three
        # times, 9 four, 10 five, 11 four, 12 three, 13 twice and 14 once. Their median (13th) is 10;
        # at 5% the 3rd and the 23rd are 7 and 13; at 1% the 1st and the 25th, 6 and 14. The
        # equivalence interval is at twice the level: at 10%, P(U <= 4) = 12/252 gives the 5th and
        # the 21st, 8 and 12.
        x, y = np.arange(10, 15, dtype=float), np.arange(0, 5, dtype=float)
        rows = [(0.05, (7.0, 13.0), (8.0, 12.0)), (0.01, (6.0, 14.0), (7.0, 13.0)), (0.002, None, None)]
        for level, interval, equivalence in rows:
            with self.subTest(level=level):
                shift = stats.shift_analysis(x, y, level)
                self.assertEqual((shift.estimate, shift.ci, shift.equivalence_ci), (10.0, interval, equivalence))
                self.assertAlmostEqual(shift.p, 2 / 252)  # all of x above all of y
        # 3 against 2, logs [0, 1, 5] against [0.5, 2]: differences -2, -1, -0.5, 0.5, 3, 4.5; their
        # median is 0, and 3 against 2 runs can give no interval at 5% (smallest p 0.2).
        shift = stats.shift_analysis(np.array([0.0, 1, 5]), np.array([0.5, 2]), 0.05)
        self.assertEqual((shift.estimate, shift.ci), (0.0, None))

    def test_p_is_scipys_exact_p_and_agrees_with_the_interval(self):
        rng = np.random.default_rng(11)
        for _ in range(300):
            n, m = rng.integers(2, 10, size=2)
            x, y = rng.normal(rng.normal(0, 1), 1, n), rng.normal(0, 1, m)
            level = rng.choice([0.05, 0.0167, 0.01])
            shift = stats.shift_analysis(x, y, level)
            self.assertAlmostEqual(shift.p, scipy_stats.mannwhitneyu(x, y, method="exact").pvalue)
            excludes = shift.ci is not None and (shift.ci[0] > 0 or shift.ci[1] < 0)
            self.assertEqual(excludes, shift.p <= level, (x, y, level))

    def test_tied_runs_take_their_mid_ranks(self):
        # Memory figures tie: an interval of [1, 1] is the same, never lower or higher.
        base = np.log([2499.0, 2499, 2500, 2499, 2500])
        shift = stats.shift_analysis(base, base.copy(), 0.05)
        one_mib = math.log(2500 / 2499)
        np.testing.assert_allclose(shift.ci, (-one_mib, one_mib))
        self.assertEqual(shift.p, 1.0)
        self.assertIs(stats.verdict_of(shift.ci, shift.equivalence_ci, 0.02), Verdict.SAME)
        self.assertIs(stats.verdict_of(shift.ci, shift.equivalence_ci, 0.0), Verdict.OPEN)
        # Every run tied, on either side of the limit of the exact count: no difference, p = 1.
        for n in (21, 60):
            with self.subTest(runs=n):
                same = np.log(np.full(n, 2500.0))
                shift = stats.shift_analysis(same, same.copy(), 0.05 / 5)
                self.assertEqual((shift.p, shift.ci), (1.0, (0.0, 0.0)))
                self.assertIs(stats.verdict_of(shift.ci, shift.equivalence_ci, 0.02, shift.excludes_zero), Verdict.SAME)

    def test_a_tie_at_no_difference_is_an_open_end_when_the_test_rejects_it(self):
        # Base tests of 13 to 15 ms against 15 and 16: pairs of 15 against 15 tie at a ratio of 1.
        # The test rejects 1 (p = 0.022 with mid-ranks), and every ratio below it up to 1 is in the
        # interval: its upper end, exactly 1, is open, and the verdict is lower.
        x, y = np.log([13.0, 14, 15, 13, 14, 15]), np.log([15.0, 15, 16, 15, 16, 16])
        shift = stats.shift_analysis(x, y, 0.05)
        self.assertAlmostEqual(shift.p, 0.021645, places=6)
        self.assertEqual(shift.ci[1], 0.0)
        self.assertTrue(shift.excludes_zero)
        self.assertIs(stats.verdict_of(shift.ci, shift.equivalence_ci, 0.0, shift.excludes_zero), Verdict.LOWER)
        from compare_runs import formatting as fmt
        from compare_runs.model.results import Comparison
        row = Comparison("a", "b", "base_test_ms", 0.93, (math.exp(shift.ci[0]), 1.0), shift.p, 0.05, Verdict.LOWER,
                         5, 5)
        self.assertTrue(fmt.interval(row.shown_ci, open_ends=row.open_ends).endswith("1.000)"))


class ExactAndNormal(unittest.TestCase):
    """The exact null distribution is used up to EXACT_LIMIT runs a side, and is exact there;
    beyond, scipy's normal approximation with ties takes over and keeps its coverage."""

    def test_the_exact_distribution_counts_every_arrangement(self):
        # Without ties: the classical recursion's whole-number counts, at every size up to 20.
        sizes = (1, 2, 3, 5, 8, 13, 20)
        for n in sizes:
            for m in sizes:
                with self.subTest(n=n, m=m):
                    counts = np.array(exact_counts(n, m), dtype=float)
                    null = stats.subset_sum_null(tuple(range(2, 2 * (n + m) + 1, 2)), n)
                    np.testing.assert_allclose(null.pmf[::2], counts / counts.sum(), rtol=1e-9, atol=1e-300)
        # With ties: scipy's permutation test, every arrangement enumerated, on mid-ranks.
        def rank_sum(a, b, axis=-1):
            return scipy_stats.rankdata(np.concatenate([a, b], axis=axis), axis=axis)[..., :a.shape[axis]].sum(axis=axis)
        rng = np.random.default_rng(31)
        for _ in range(40):
            n, m = rng.integers(2, 8, size=2)
            x, y = rng.integers(0, 4, n).astype(float), rng.integers(0, 4, m).astype(float)
            reference = scipy_stats.permutation_test((x, y), rank_sum, permutation_type="independent",
                                                     n_resamples=np.inf, vectorized=True).pvalue
            self.assertAlmostEqual(stats.rank_p(x, y), min(1.0, reference), places=9)
        # The signed-rank test of pairs without ties is scipy's exact one.
        for _ in range(40):
            d = rng.normal(0.3, 1, rng.integers(3, 15))
            self.assertAlmostEqual(stats.signed_rank_p(d), scipy_stats.wilcoxon(d, method="exact").pvalue)

    def test_beyond_the_exact_count_scipys_normal_approximation_keeps_its_coverage(self):
        rng = np.random.default_rng(21)
        for n, m in ((50, 50), (60, 70)):
            self.assertFalse(reach.exact_rank_test(n, m))
            covered = agree = 0
            cases = 200
            for _ in range(cases):
                x, y = rng.normal(0.3, 1, n), rng.normal(0, 1, m)
                shift = stats.shift_analysis(x, y, 0.05)
                covered += shift.ci[0] <= 0.3 <= shift.ci[1]
                # Without ties it is scipy's asymptotic test, continuity corrected.
                self.assertAlmostEqual(shift.p, scipy_stats.mannwhitneyu(x, y, method="asymptotic").pvalue)
                excludes = shift.ci[0] > 0 or shift.ci[1] < 0
                agree += excludes == (shift.p <= 0.05)
            with self.subTest(n=n, m=m):
                self.assertEqual(agree, cases)
                self.assertGreaterEqual(covered / cases, 0.95 - 2 * math.sqrt(0.05 * 0.95 / cases))
        # Ties within each sample enter the variance, as scipy takes them.
        x, y = np.repeat(np.arange(5.0), 12), np.repeat(np.arange(1.0, 6.0), 12) + 0.5
        self.assertAlmostEqual(stats.shift_analysis(x, y, 0.05).p,
                               scipy_stats.mannwhitneyu(x, y, method="asymptotic").pvalue)

    def test_any_plan_size_answers_from_closed_forms(self):
        alphas = reach.look_alphas(5, reach.MAX_RUNS, 3)
        self.assertEqual(len(alphas), reach.MAX_RUNS - 4)
        self.assertLessEqual(sum(alphas), reach.ALPHA)
        self.assertEqual(reach.first_decisive_look(reach.MAX_RUNS, reach.MAX_RUNS, 20), reach.MAX_RUNS)


class Verdicts(unittest.TestCase):
    def test_verdicts_read_off_the_intervals(self):
        band = math.log1p(0.02)
        rows = [(None, None, Verdict.TOO_FEW), ((0.1, 0.3), (0.15, 0.25), Verdict.HIGHER),
                ((-0.3, -0.1), None, Verdict.LOWER), ((-0.1, 0.2), (-0.05, 0.1), Verdict.OPEN),
                # same reads the equivalence interval: a two-sided interval reaching past the band does not stop it
                ((-band * 1.5, band * 1.5), (-band / 2, band / 2), Verdict.SAME),
                ((0.001, band * 1.2), (0.002, band), Verdict.SAME),  # significant, and inside the threshold
                (None, (-band / 2, band / 2), Verdict.SAME),  # a difference not reachable, equivalence is
                ((band * 0.5, band * 1.5), (band * 0.7, band * 1.3), Verdict.HIGHER)]
        for ci, equivalence, verdict in rows:
            with self.subTest(ci=ci, equivalence=equivalence):
                self.assertIs(stats.verdict_of(ci, equivalence, 0.02), verdict)

    def test_same_is_the_two_one_sided_tests(self):
        # 5 against 5 runs, 1% noise: a true ratio of 1 is called the same far more often than when
        # `same` was read off the two-sided interval, and a true ratio at the threshold itself is
        # called the same at most as often as the tests' level promises.
        cases = 600
        before, now = evidence.same_rates(5, cases, 1.0, old=True), evidence.same_rates(5, cases, 1.0)
        self.assertGreaterEqual(now, 0.65)
        self.assertGreater(now, before + 0.2)
        for ratio in (1.02, 1 / 1.02):
            with self.subTest(ratio=ratio):
                self.assertTrue(within(evidence.same_rates(6, cases, ratio), 0.05, cases))


class Looks(unittest.TestCase):
    def test_alpha_is_spent_only_where_a_verdict_can_come(self):
        self.assertEqual(reach.look_alphas(5, 5, 1), [reach.ALPHA])
        # 2 labels, 5 to 20 runs: 5 against 5 runs (p >= 0.0079) cannot reach 0.05 * 5/20 / 2, so that
        # look spends nothing, and the look at 6 spends all that 6 rounds earned (0.015: 6 against 6
        # reach 0.0022). Spent at every look, 5 and 6 took 0.015 and neither could decide.
        spent = reach.look_alphas(5, 20, 2)
        self.assertEqual(len(spent), 16)
        self.assertEqual(spent[:2], [0, reach.ALPHA * Fraction(6, 20)])
        self.assertTrue(all(a == reach.ALPHA / 20 for a in spent[2:]))
        self.assertEqual(sum(spent), reach.ALPHA)
        self.assertEqual(reach.first_decisive_look(5, 20, 2), 6)
        before = evidence.linear_alphas(5, 20, 2)
        self.assertEqual(before[:2], [reach.ALPHA * Fraction(5, 20), reach.ALPHA / 20])
        self.assertIsNone(reach.first_decisive_look(3, 3, 1))

    def test_spending_only_where_a_verdict_can_come_finds_more_with_fewer_runs(self):
        for labels, ratio, noise in ((2, 1.10, 0.05), (4, 1.20, 0.10)):
            with self.subTest(labels=labels):
                before = evidence.outcomes(11, 150, ratio, noise, 5, 20, labels, evidence.linear_alphas)
                now = evidence.outcomes(11, 150, ratio, noise, 5, 20, labels)
                self.assertGreaterEqual(now[0], before[0])
                self.assertLessEqual(now[1].mean(), before[1].mean())

    def test_looks_that_contradict_each_other_give_no_verdict(self):
        # One label; the baseline runs 100..104 then 200 eight times, the label 110..114 then 50 eight
        # times: after round 5 the label is higher, after round 13 its interval lies far below.
        base = np.log([100, 101, 102, 103, 104] + [200] * 8)
        label = np.log([110, 111, 112, 113, 114] + [50] * 8)
        looks = list(zip(range(5, 14), reach.look_alphas(5, 13, 1)))
        samples = [(r, a, label[:r], base[:r]) for r, a in looks]
        after = {reached: stats.sequential(samples[:reached - 4], 1, 0.02) for reached in (5, 11, 12, 13)}
        self.assertIs(after[5].verdict, Verdict.HIGHER)
        self.assertEqual(after[5].decided_at, 5)
        self.assertIs(after[11].verdict, Verdict.HIGHER)
        self.assertTrue(after[11].ci[0] <= after[11].estimate <= after[11].ci[1])  # the ratio inside its interval
        final = after[13]
        self.assertIs(final.verdict, Verdict.LOOKS_DISAGREE)
        self.assertEqual((final.looks, final.decided_at), ((5, 12), 12))
        self.assertIsNone(final.ci)
        # And loudly so, naming the looks, through the analysis of a matrix.
        runs = fake_runs({"base": [(v, 2500) for v in [100000, 101000, 102000, 103000, 104000] + [200000] * 8],
                          "label": [(v, 2500) for v in [110000, 111000, 112000, 113000, 114000] + [50000] * 8]})
        plan = dataclasses.replace(_plan(("base", "label"), 5, 13))
        results = analysis.analyse(Collected("run", tuple(runs), Context(), "folder", plan), "base",
                                   analysis.check_same_workload(runs))
        row = next(r for r in results.comparisons if r.figure == "phase_ms")
        self.assertIs(row.verdict, Verdict.LOOKS_DISAGREE)
        found = [f for f in results.findings if f.kind is Kind.LOOKS_DISAGREE and f.figure == "phase_ms"]
        self.assertEqual(len(found), 1)
        self.assertTrue(found[0].loud)
        sentence = words.finding(found[0])
        self.assertIn("the LOOKS DISAGREE: the interval after 5 runs, [", sentence)
        self.assertIn("and the one after 12 runs, [", sentence)

    def test_the_ratio_lies_in_its_interval_and_decided_at_names_the_look_of_the_verdict(self):
        rng = np.random.default_rng(17)
        checked = 0
        for _ in range(150):
            ratio = rng.choice([1.0, 1.01, 1.05, 1.15])
            base = evidence.draw(rng, 12, 1.0, 0.05)
            label = evidence.draw(rng, 12, ratio, 0.05)
            looks = list(zip(range(5, 13), reach.look_alphas(5, 12, 1)))
            samples = [(r, a, label[:r], base[:r]) for r, a in looks]
            final = stats.sequential(samples, 1, 0.02)
            shown = final.equivalence_ci if final.verdict is Verdict.SAME else final.ci
            if shown is not None:
                self.assertTrue(shown[0] <= final.estimate <= shown[1])
            if final.decided_at is not None:
                checked += 1
                for reached, (rounds, _) in enumerate(looks, start=1):
                    if rounds >= final.decided_at:
                        self.assertIs(stats.sequential(samples[:reached], 1, 0.02).verdict, final.verdict)
        self.assertGreater(checked, 50)

    def test_a_a_false_verdicts_stay_within_alpha_with_a_look_after_every_round(self):
        # Heavy-tailed noise (one run in ten 50% slower), 1 or 3 labels, looks after rounds 5 to 20.
        for labels in (1, 3):
            rng = np.random.default_rng(8)
            rows = [row for _ in range(120) for row in evidence.matrix(rng, 1.0, 0.10, 5, 20, labels, heavy=True)[1]]
            with self.subTest(labels=labels):
                wrong = sum(row.verdict in (Verdict.LOWER, Verdict.HIGHER) for row in rows) / len(rows)
                self.assertLessEqual(wrong, 0.05)

    def test_the_fixed_design_finds_ten_percent_under_two_percent_noise(self):
        rng = np.random.default_rng(9)
        found = [all(r.verdict is Verdict.HIGHER for r in evidence.matrix(rng, 1.1, 0.02, 5, 5, 2)[1])
                 for _ in range(100)]
        self.assertGreaterEqual(np.mean(found), 0.95)

    def test_the_adaptive_design_stops_early_on_a_clear_difference(self):
        found, used = evidence.outcomes(12, 100, 1.3, 0.05, 5, 20)
        self.assertGreaterEqual(found, 0.95)
        self.assertLessEqual(used.mean(), 8)
        # A difference far inside the threshold, under little noise, is called the same.
        rng = np.random.default_rng(13)
        same = [evidence.matrix(rng, 1.002, 0.002, 5, 20)[1][0].verdict is Verdict.SAME for _ in range(100)]
        self.assertGreaterEqual(np.mean(same), 0.95)

    def test_memory_figures_that_vary_well_under_one_percent(self):
        rng = np.random.default_rng(10)
        found = 0
        for _ in range(100):
            base = np.log(np.round(generated(rng, 5, 2500, noise=0.002)))
            other = np.log(np.round(generated(rng, 5, 2090, noise=0.002)))  # another allocator: 16% less
            shift = stats.shift_analysis(other, base, 0.05)
            found += stats.verdict_of(shift.ci, shift.equivalence_ci, 0.02) is Verdict.LOWER
        self.assertEqual(found, 100)


def _plan(labels, runs, largest):
    from compare_runs.model.plan import Plan
    from compare_runs.model.runs import Config, Settings
    configs = tuple(Config(label, label, Settings("system"), None, None, None, "/b", "a" * 64) for label in labels)
    return Plan("/b", "a" * 64, configs, runs, 7, tuple(labels for _ in range(largest)),
                max_runs=largest if largest > runs else None)


class Ties(unittest.TestCase):
    """A figure in whole milliseconds ties often: tied runs take their mid-ranks, and the exact
    distribution given the ties keeps the level and finds what a tie-blind rule missed."""

    def test_tied_figures_keep_their_level_and_find_a_tenth(self):
        cases = 300
        for n in (5, 20):
            before, now = evidence.tie_rates(6, cases, n, 1.0)
            with self.subTest(runs=n, ratio=1.0):
                self.assertTrue(within(now, 0.05, cases), now)
        before, now = evidence.tie_rates(7, cases, 20, 1.1)
        self.assertGreaterEqual(now, 0.9)
        self.assertGreater(now, before + 0.15)  # counting ties against a finding found 70%
        before, now = evidence.stratified_tie_rates(8, 150, ((6, 6),) * 3, 1.0)
        self.assertTrue(within(now, 0.05, 150), now)
        before, now = evidence.stratified_tie_rates(9, 150, ((6, 6),) * 3, 1.1)
        self.assertGreaterEqual(now, 0.85)
        self.assertGreater(now, before + 0.1)

    def test_three_against_twenty_one_runs_keeps_the_power_of_three_against_twenty(self):
        # The exact distribution goes on past 20 runs a side: one more baseline run never costs power.
        rng = np.random.default_rng(12)
        found = {}
        for m in (20, 21):
            found[m] = np.mean([stats.rank_p(np.log(generated(rng, 3, 1.1, 0.05)), np.log(generated(rng, m, 1.0, 0.05)))
                                <= 0.05 / 6 for _ in range(300)])
        self.assertGreaterEqual(found[21], found[20] - 0.08)
        self.assertGreater(found[21], 0.3)


class Pairs(unittest.TestCase):
    def test_the_pairs_verdict_holds_whatever_the_sides_of_a_pair_share(self):
        cases = 300
        for pairs, labels in ((6, 1), (7, 3)):
            for correlation in (-0.8, 0.0, 0.9):
                unpaired, signed = evidence.paired_rates(3, cases, pairs, labels, 1.0, correlation)
                with self.subTest(pairs=pairs, labels=labels, correlation=correlation):
                    self.assertTrue(within(signed, 0.05 / labels, cases), signed)
        unpaired, signed = evidence.paired_rates(4, cases, 6, 1, 1.0, -0.8)
        self.assertFalse(within(unpaired, 0.05, cases))  # the unpaired test, where the sides compete
        unpaired, signed = evidence.paired_rates(5, cases, 7, 3, 1.05, 0.9)
        self.assertGreaterEqual(signed, 0.8)
        self.assertGreater(signed, unpaired + 0.3)

    def test_no_verdict_below_the_pairs_that_can_reach_the_level(self):
        d = np.full(5, 0.1) + np.arange(5) * 1e-3  # five pairs, all one way: p = 2/32 > 0.05
        shift = stats.paired_shift_analysis(d, 0.05)
        self.assertIsNone(shift.ci)
        self.assertAlmostEqual(shift.p, 2 / 32)
        shift = stats.paired_shift_analysis(np.append(d, 0.12), 0.05)
        self.assertIs(stats.verdict_of(shift.ci, shift.equivalence_ci, 0.02, shift.excludes_zero), Verdict.HIGHER)


class Machines(unittest.TestCase):
    def test_runs_of_machines_of_different_speeds_are_never_pooled(self):
        # On each machine the label is 5% faster than the baseline, but most of its runs come from
        # the slow machine: pooled, it looks slower; stratified by machine, it is rightly lower.
        rng = np.random.default_rng(4)
        fast = (np.log(generated(rng, 2, 100 / 1.05)), np.log(generated(rng, 18, 100)))
        slow = (np.log(generated(rng, 18, 200 / 1.05)), np.log(generated(rng, 2, 200)))
        pooled = stats.shift_analysis(np.concatenate([fast[0], slow[0]]), np.concatenate([fast[1], slow[1]]), 0.05)
        self.assertIs(stats.verdict_of(pooled.ci, None, 0.02), Verdict.HIGHER)  # the wrong answer
        result = stats.stratified_shift_analysis([fast, slow], 0.05)
        self.assertIs(stats.verdict_of(result.ci, result.equivalence_ci, 0.02), Verdict.LOWER)
        self.assertAlmostEqual(math.exp(result.estimate), 1 / 1.05, delta=0.01)
        self.assertLess(result.p, 0.05)

    def test_one_separated_machine_does_not_veto_the_others(self):
        # Machine 1, 12 against 12: the label 90, 90.5, ..., 95.5 against 100..111 (alone: p = 7e-7).
        # Machine 2, 2 against 2, completely separated the other way, by 0.25%.
        one = (np.log(np.arange(90, 96, 0.5)), np.log(np.arange(100, 112.0)))
        two = (np.log([200.5, 200.6]), np.log([200.0, 200.1]))
        result = stats.stratified_shift_analysis([one, two], 0.05)
        self.assertLess(result.p, 0.001)  # the classical van Elteren test gives 0.0008
        self.assertAlmostEqual(result.p, evidence.van_elteren_p([one, two]), delta=0.001)
        self.assertIs(stats.verdict_of(result.ci, result.equivalence_ci, 0.02), Verdict.LOWER)
        self.assertGreater(result.heterogeneity_p, 0.05)

    def test_the_stratified_test_holds_its_level_and_agrees_with_its_interval(self):
        rng = np.random.default_rng(5)
        cases, wrong = 400, 0
        for case in range(cases):
            sizes = ((6, 6), (6, 6), (6, 6)) if case % 2 else ((2, 3), (3, 3), (4, 2))
            strata = [(np.log(generated(rng, n, speed, noise=0.1)), np.log(generated(rng, m, speed, noise=0.1)))
                      for (n, m), speed in zip(sizes, (100, 180, 260))]
            result = stats.stratified_shift_analysis(strata, 0.05)
            rejects = result.ci is not None and (result.ci[0] > 0 or result.ci[1] < 0)
            self.assertTrue(not rejects or result.p <= 0.05)  # never a verdict the test does not make
            wrong += result.p <= 0.05
        self.assertTrue(within(wrong / cases, 0.05, cases))

    def test_its_power_is_that_of_the_classical_test(self):
        for sizes in (((2, 3), (3, 3), (4, 2)), ((3, 4), (5, 5), (8, 6))):
            ours, classical = evidence.machines_power(3, 300, sizes, 0.95)
            with self.subTest(sizes=sizes):
                self.assertGreaterEqual(ours, classical - 0.06)

    def test_a_machine_whose_runs_all_tie_does_not_hide_the_others(self):
        # Machines a and c: the label 16% lower on every run, 6 against 6. Machine b: every run of
        # both at 2500 MiB. b says nothing either way; the fleet's verdict is a's and c's.
        rng = np.random.default_rng(2)
        for tied_runs in (20, 6):
            values = {}
            for machine, n in (("a", 6), ("b", tied_runs), ("c", 6)):
                ratio = 1.0 if machine == "b" else 0.84
                jitter = 0.0 if machine == "b" else 0.001
                values[machine] = {"base": [(100000, int(round(2500 * v))) for v in generated(rng, n, 1.0, jitter)],
                                   "new": [(100000, int(round(2500 * v))) for v in generated(rng, n, ratio, jitter)]}
            runs = [dataclasses.replace(run, machine=machine) for machine, labels in values.items()
                    for run in fake_runs(labels)]
            with self.subTest(tied_runs=tied_runs):
                results = analysis.analyse(Collected("reports", tuple(runs), Context(), "folder"), "base",
                                           analysis.check_same_workload(runs))
                row = next(r for r in results.comparisons if r.figure == "final_mem_mb" and r.machine is None)
                self.assertIs(row.verdict, Verdict.LOWER)
                self.assertLess(row.p, 0.001)
                text = " ".join(words.finding(f) for f in results.findings if f.kind is Kind.MACHINES_DIFFER)
                self.assertIn("none pointing the other way", text)
                self.assertNotIn("agree on the direction", text)

    def test_the_test_that_machines_share_a_ratio_holds_its_level_when_their_spreads_differ(self):
        cases = 200
        for sizes, spreads in ((((3, 3), (8, 8)), (0.02, 0.15)), (((8, 8), (3, 3)), (0.02, 0.15)),
                               (((5, 5), (5, 5), (5, 5)), (0.02, 0.05, 0.15))):
            before, now = evidence.heterogeneity_rates(4, cases, sizes, spreads)
            with self.subTest(sizes=sizes):
                self.assertTrue(within(now, 0.05, cases), now)
                if sizes[0] == (3, 3):
                    self.assertGreater(before, 0.1)  # normal scores at the combined estimate: far too often
        # And it still sees machines that differ: 10% lower on one, 10% higher on the other.
        _, now = evidence.heterogeneity_rates(5, cases, ((5, 5), (5, 5)), (0.05, 0.05), shifts=(-0.1, 0.1))
        self.assertGreaterEqual(now, 0.85)

    def test_large_machines_take_the_normal_path_and_keep_the_level(self):
        sizes = ((18, 18), (19, 19), (20, 20))
        self.assertIsNone(stratified._stratified_null(tuple((tuple(range(2, 2 * (n + m) + 1, 2)), n) for n, m in sizes)))
        rng = np.random.default_rng(14)
        cases, wrong = 200, 0
        for _ in range(cases):
            strata = [(rng.normal(0, 0.05, n), rng.normal(0, 0.05, m)) for n, m in sizes]
            wrong += stats.stratified_p(strata) <= 0.05
        self.assertTrue(within(wrong / cases, 0.05, cases))
        # Every run tied on every machine: no difference, and no division by a variance of nothing.
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            same = [(np.zeros(n), np.zeros(m)) for n, m in sizes]
            result = stats.stratified_shift_analysis(same, 0.05)
        self.assertEqual((result.p, result.ci), (1.0, (0.0, 0.0)))

    def test_machines_that_disagree_give_no_combined_verdict(self):
        # 10 against 10 runs 20% lower on one machine, 4 against 4 runs 20% higher on the other (3 against
        # 3 could not show a direction of their own: their smallest two-sided p is 0.1).
        rng = np.random.default_rng(1)
        values = {}
        for machine, n, ratio in (("a", 10, 0.8), ("b", 4, 1.2)):
            values[machine] = {"base": [(int(100000 * v), 2500) for v in generated(rng, n, 1.0, 0.03)],
                               "new": [(int(100000 * v), 2500) for v in generated(rng, n, ratio, 0.03)]}
        runs = [dataclasses.replace(run, machine=machine) for machine, labels in values.items()
                for run in fake_runs(labels)]
        results = analysis.analyse(Collected("reports", tuple(runs), Context(), "folder"), "base",
                                   analysis.check_same_workload(runs))
        row = next(r for r in results.comparisons if r.figure == "phase_ms" and r.machine is None)
        self.assertIs(row.verdict, Verdict.MACHINES_DISAGREE)
        self.assertIsNone(row.ratio)
        finding = next(f for f in results.findings if f.kind is Kind.MACHINES_DISAGREE and f.figure == "phase_ms")
        self.assertIn("the MACHINES DISAGREE (lower on a; ", words.finding(finding))


if __name__ == "__main__":
    unittest.main()
