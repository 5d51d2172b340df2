"""Intervals, tests and verdicts: known values, then the A/A and power properties on generated
data with fixed seeds."""

import math
import unittest

import numpy as np
from scipy import stats as scipy_stats

from support import fake_runs
from compare_runs import analysis, stats
from compare_runs.model import Collected, Context


def generated(rng, n, scale=1.0, noise=0.02, slow_share=0.0):
    """n runs around `scale` with log-normal noise; a share of them 50% slower (heavy tail)."""
    values = scale * np.exp(rng.normal(0.0, noise, n))
    return np.where(rng.random(n) < slow_share, values * 1.5, values)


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

    def test_the_exact_null_distribution_and_the_rank_of_the_interval(self):
        # 5 against 5: P(U <= 0, 1, 2, 3) = 1, 2, 4, 7 of 252. At 5% two-sided the interval runs from
        # the 3rd to the 23rd of the 25 pairwise differences (96.8%); at 1% from the 1st to the 25th.
        self.assertEqual([round(p * 252, 9) for p in stats.null_cdf(5, 5)[:4]], [1, 2, 4, 7])
        rows = [((5, 5, 0.05), 2), ((5, 5, 0.0317), 1), ((5, 5, 0.0318), 2), ((5, 5, 0.01), 0),
                ((5, 5, 0.0079), -1), ((4, 4, 0.05), 0), ((3, 4, 0.05), -1), ((3, 3, 0.05), -1)]
        for (n, m, level), index in rows:
            with self.subTest(n=n, m=m, level=level):
                self.assertEqual(stats.order_index(n, m, level), index)
        rows = [((1, 1), 1.0), ((1, 5), 2 / 6), ((2, 2), 2 / 6), ((3, 3), 0.1), ((4, 4), 2 / 70), ((5, 5), 2 / 252)]
        for (n, m), p in rows:
            self.assertAlmostEqual(stats.smallest_possible_p(n, m), p)
        self.assertEqual([stats.fewest_runs(labels) for labels in (1, 3, 6, 7, 20)], [4, 5, 5, 6, 6])

    def test_estimate_and_interval_worked_by_hand(self):
        # Logs 10..14 against 0..4: the 25 differences are 10 + i - j, that is 6 once, 7 twice, 8 three
        # times, 9 four, 10 five, 11 four, 12 three, 13 twice and 14 once. Their median (13th) is 10;
        # at 5% the 3rd and the 23rd are 7 and 13; at 1% the 1st and the 25th, 6 and 14.
        x, y = np.arange(10, 15, dtype=float), np.arange(0, 5, dtype=float)
        rows = [(0.05, (7.0, 13.0)), (0.01, (6.0, 14.0)), (0.005, None)]
        for level, interval in rows:
            with self.subTest(level=level):
                estimate, got, p = stats.shift_analysis(x, y, level)
                self.assertEqual((estimate, got), (10.0, interval))
                self.assertAlmostEqual(p, 2 / 252)  # all of x above all of y
        # 3 against 2, logs [0, 1, 5] against [0.5, 2]: differences -2, -1, -0.5, 0.5, 3, 4.5; their
        # median is 0, and 3 against 2 runs can give no interval at 5% (smallest p 0.2).
        self.assertEqual(stats.shift_analysis(np.array([0.0, 1, 5]), np.array([0.5, 2]), 0.05)[:2], (0.0, None))

    def test_p_is_scipys_exact_p_and_agrees_with_the_interval(self):
        rng = np.random.default_rng(11)
        for _ in range(300):
            n, m = rng.integers(2, 10, size=2)
            x, y = rng.normal(rng.normal(0, 1), 1, n), rng.normal(0, 1, m)
            level = rng.choice([0.05, 0.0167, 0.01])
            _, interval, p = stats.shift_analysis(x, y, level)
            self.assertAlmostEqual(p, scipy_stats.mannwhitneyu(x, y, method="exact").pvalue)
            excludes = interval is not None and (interval[0] > 0 or interval[1] < 0)
            self.assertEqual(excludes, p <= level, (x, y, level))

    def test_ties_across_the_two_count_against_a_finding(self):
        # Memory figures tie: an interval of [1, 1] is the same, never lower or higher.
        base = np.log([2499.0, 2499, 2500, 2499, 2500])
        _, interval, p = stats.shift_analysis(base, base.copy(), 0.05)
        one_mib = math.log(2500 / 2499)
        np.testing.assert_allclose(interval, (-one_mib, one_mib))
        self.assertEqual(p, 1.0)
        self.assertEqual(stats.verdict_of(interval, 0.02), "same")
        self.assertEqual(stats.verdict_of(interval, 0.0), "~")

    def test_verdicts_read_off_the_interval(self):
        band = math.log1p(0.02)
        rows = [(None, "too few runs"), ((0.1, 0.3), "higher"), ((-0.3, -0.1), "lower"), ((-0.1, 0.2), "~"),
                ((-band / 2, band / 2), "same"), ((0.001, band), "same"), ((-band * 1.5, 0.0), "~"),
                ((band * 0.5, band * 1.5), "higher")]
        for interval, verdict in rows:
            with self.subTest(interval=interval):
                self.assertEqual(stats.verdict_of(interval, 0.02), verdict)

    def test_alpha_is_spent_over_the_looks(self):
        self.assertEqual(stats.look_alphas(5, 5), [0.05])
        spent = stats.look_alphas(5, 20)
        self.assertEqual(len(spent), 16)
        self.assertAlmostEqual(sum(spent), 0.05)
        self.assertAlmostEqual(spent[0], 0.05 * 5 / 20)  # the first look: what 5 of 20 rounds earned
        self.assertTrue(all(abs(a - 0.05 / 20) < 1e-12 for a in spent[1:]))
        self.assertEqual(stats.intersect((0.0, 2.0), (1.0, 3.0)), (1.0, 2.0))
        self.assertEqual(stats.intersect(None, (1.0, 3.0)), (1.0, 3.0))


def design_outcomes(seed, cases, true_ratio, noise, runs, max_runs, labels=1, slow_share=0.0, threshold=0.02):
    """Simulated matrices: the verdict of each label against the baseline on one figure, and the
    rounds each matrix ran, with a look after every round from `runs` on."""
    rng = np.random.default_rng(seed)
    outcomes = []
    for _ in range(cases):
        base = np.log(generated(rng, max_runs, noise=noise, slow_share=slow_share))
        others = [np.log(generated(rng, max_runs, true_ratio, noise=noise, slow_share=slow_share))
                  for _ in range(labels)]
        intervals = [None] * labels
        for rounds, alpha in zip(range(runs, max_runs + 1), stats.look_alphas(runs, max_runs)):
            for i, other in enumerate(others):
                _, interval, _ = stats.shift_analysis(other[:rounds], base[:rounds], alpha / labels)
                intervals[i] = stats.intersect(intervals[i], interval)
            verdicts = [stats.verdict_of(interval, threshold) for interval in intervals]
            if all(v in stats.DECIDED for v in verdicts):
                break
        outcomes.append((rounds, verdicts))
    return outcomes


class Properties(unittest.TestCase):
    def test_a_a_false_verdicts_stay_within_alpha_with_a_look_after_every_round(self):
        # Heavy-tailed noise (one run in ten 50% slower), 2 or 4 labels, looks after rounds 5 to 20.
        for labels in (1, 3):
            outcomes = design_outcomes(8, 120, 1.0, 0.10, 5, 20, labels=labels, slow_share=0.1)
            verdicts = [v for _, vs in outcomes for v in vs]
            with self.subTest(labels=labels):
                wrong = sum(v in ("lower", "higher") for v in verdicts) / len(verdicts)
                self.assertLessEqual(wrong, 0.05)

    def test_the_fixed_design_finds_ten_percent_under_two_percent_noise(self):
        outcomes = design_outcomes(9, 100, 1.1, 0.02, 5, 5, labels=2)
        found = sum(vs == ["higher", "higher"] for _, vs in outcomes) / len(outcomes)
        self.assertGreaterEqual(found, 0.95)

    def test_the_adaptive_design_stops_early_on_a_clear_difference(self):
        outcomes = design_outcomes(12, 100, 1.3, 0.05, 5, 20)
        self.assertGreaterEqual(sum(vs == ["higher"] for _, vs in outcomes) / len(outcomes), 0.95)
        self.assertLessEqual(np.mean([rounds for rounds, _ in outcomes]), 8)
        # A difference far inside the threshold, under little noise, is called the same.
        outcomes = design_outcomes(13, 100, 1.002, 0.002, 5, 20)
        self.assertGreaterEqual(sum(vs == ["same"] for _, vs in outcomes) / len(outcomes), 0.95)

    def test_memory_figures_that_vary_well_under_one_percent(self):
        rng = np.random.default_rng(10)
        found = 0
        for _ in range(100):
            base = np.log(np.round(generated(rng, 5, 2500, noise=0.002)))
            other = np.log(np.round(generated(rng, 5, 2090, noise=0.002)))  # another allocator: 16% less
            found += stats.verdict_of(stats.shift_analysis(other, base, 0.05)[1], 0.02) == "lower"
        self.assertEqual(found, 100)


class Machines(unittest.TestCase):
    def test_runs_of_machines_of_different_speeds_are_never_pooled(self):
        # On each machine the label is 5% faster than the baseline, but most of its runs come from
        # the slow machine: pooled, it looks slower; stratified by machine, it is rightly lower.
        rng = np.random.default_rng(4)
        fast = (np.log(generated(rng, 2, 100 / 1.05)), np.log(generated(rng, 18, 100)))
        slow = (np.log(generated(rng, 18, 200 / 1.05)), np.log(generated(rng, 2, 200)))
        pooled = stats.shift_analysis(np.concatenate([fast[0], slow[0]]), np.concatenate([fast[1], slow[1]]), 0.05)
        self.assertEqual(stats.verdict_of(pooled[1], 0.02), "higher")  # the wrong answer
        estimate, interval, p = stats.stratified_shift_analysis([fast, slow], 0.05)
        self.assertEqual(stats.verdict_of(interval, 0.02), "lower")
        self.assertAlmostEqual(math.exp(estimate), 1 / 1.05, delta=0.01)
        self.assertLess(p, 0.05)

    def test_the_stratified_test_holds_its_level(self):
        rng = np.random.default_rng(5)
        wrong = 0
        for _ in range(400):
            strata = [(np.log(generated(rng, 6, speed, noise=0.1)), np.log(generated(rng, 6, speed, noise=0.1)))
                      for speed in (100, 180, 260)]
            wrong += stats.stratified_p(strata) <= 0.05
        self.assertLessEqual(wrong / 400, 0.05)


def analysed(runs, baseline):
    collected = Collected("reports", tuple(runs), Context(), "folder")
    return analysis.analyse(collected, baseline, analysis.check_same_workload(runs))


class Tables(unittest.TestCase):
    def test_comparisons_and_efficiency_points(self):
        runs = fake_runs({"system": [(90000 + i * 100, 2500) for i in range(5)],
                          "lean": [(95000 + i * 100, 2090 + i % 2) for i in range(5)],
                          "two": [(90000, 2500), (90100, 2500)]})
        results = analysed(runs, "system")
        rows = {(row.label, row.figure): row for row in results.comparisons}
        lean_mem = rows[("lean", "final_mem_mb")]
        self.assertEqual(lean_mem.verdict, "lower")
        self.assertAlmostEqual(lean_mem.ratio, 2090 / 2500)  # 15 of the 25 pairs are 2090 against 2500
        self.assertLess(lean_mem.ci[1], 1.0)
        self.assertEqual(lean_mem.level, 0.05 / 2)  # two labels compared
        self.assertEqual(rows[("lean", "phase_ms")].verdict, "higher")
        self.assertEqual(rows[("lean", "build_ms")].verdict, "higher")  # the reads stayed the same
        self.assertEqual(rows[("lean", "read_ms_total")].verdict, "same")  # the very same read times
        self.assertEqual(rows[("two", "phase_ms")].verdict, "too few runs")
        self.assertIsNone(rows[("two", "phase_ms")].ci)  # nothing that reads like a finding
        self.assertEqual(rows[("two", "final_mem_mb")].verdict, "too few runs")
        self.assertEqual(results.decisions["lean"], "lower on final working set, peak resident set; same on sum "
                                                    "of read times, base test; higher on build time, data phase")
        self.assertEqual(results.decisions["two"], "too few runs for final working set, peak resident set, sum of "
                                                   "read times, build time, base test, data phase")
        points = {row.label: row.points for row in results.efficiency_points}
        self.assertEqual(points, {"lean": 0.0, "two": 0.0})  # the efficiency figure of the fixture is kept

    def test_the_figures_of_one_run_worked_by_hand(self):
        (run,) = fake_runs({"a": [(93487, 2500)]})
        figures = analysis.run_figures(run)
        # The fixture's 15 read times add up to 10947 ms; the build is the rest of the data phase.
        self.assertEqual(figures["read_ms_total"], 10947)
        self.assertEqual(figures["build_ms"], 93487 - 10947)
        self.assertEqual((figures["final_mem_mb"], figures["peak_rss_mb"], figures["base_test_ms"]), (2500, 2500, 13))

    def test_descriptions_give_interval_or_range(self):
        runs = fake_runs({"a": [(1000 + i, 2500) for i in range(6)], "b": [(1000 + i, 2500) for i in range(5)]})
        table = analysed(runs, "a").statistics
        self.assertEqual(table["a"]["phase_ms"].ci, (1000.0, 1005.0))
        self.assertIsNone(table["b"]["phase_ms"].ci)
        self.assertEqual((table["b"]["phase_ms"].min, table["b"]["phase_ms"].max), (1000.0, 1004.0))
        self.assertEqual(table["b"]["final_mem_mb"].cv, 0.0)

    def test_warnings_name_the_run_the_warm_up_and_the_spread(self):
        runs = fake_runs({"steady": [(100000, 2500), (100100, 2500), (99900, 2500), (160000, 2500), (100050, 2500)],
                          "warming": [(130000, 2500), (100000, 2500), (101000, 2500)],
                          "noisy": [(80000, 2500), (100000, 2500), (125000, 2500)]})
        warnings = "\n".join(analysed(runs, "steady").warnings)
        self.assertIn("steady run 4: data phase 160000 ms is an outlier", warnings)
        self.assertIn("warming: its first run is the slowest in", warnings)
        self.assertIn("noisy: data phase varies by 22%", warnings)
        self.assertNotIn("noisy: its first run", warnings)

    def test_a_warning_names_the_run_whatever_order_the_runs_come_in(self):
        values = {"a": [(100000, 2500), (100100, 2500), (99900, 2500), (160000, 2500), (100050, 2500)]}
        order = [("a", 4), ("a", 2), ("a", 5), ("a", 1), ("a", 3)]
        warnings = [w for w in analysed(fake_runs(values, order), "a").warnings if "outlier" in w]
        self.assertEqual([w.split(":")[0] for w in warnings], ["a run 4"] * 2, warnings)  # build time, data phase
        self.assertIn("a run 4: data phase 160000 ms", "\n".join(warnings))

    def test_the_outlier_rule_draws_its_line_at_five_mads(self):
        # Data phases of 101000, 101010, 101020, 101030 ms and a fifth above them: the median is
        # 101020 and the MAD 10 ms, 14.83 ms once scaled to a normal's sigma. The fifth run is an
        # outlier 10 MADs out, and not 4.9 MADs out.
        sigma = 1.482602218505602 * 10
        for mads, flagged in ((10, True), (4.9, False)):
            with self.subTest(mads=mads):
                phases = [101000, 101010, 101020, 101030, round(101020 + mads * sigma)]
                runs = fake_runs({"a": [(phase, 2500) for phase in phases]})
                warnings = [w for w in analysed(runs, "a").warnings if w.startswith("a run 5: data phase")]
                self.assertEqual(bool(warnings), flagged, warnings)
