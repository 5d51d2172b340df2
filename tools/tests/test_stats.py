"""Intervals, tests and verdicts: known values, then the A/A and power properties on generated
data with fixed seeds."""

import unittest

import numpy as np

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

    def test_smallest_possible_p_of_the_rank_test(self):
        rows = [((1, 1), 1.0), ((1, 5), 2 / 6), ((2, 2), 2 / 6), ((3, 3), 0.1), ((4, 4), 2 / 70), ((5, 5), 2 / 252)]
        for (n1, n2), p in rows:
            self.assertAlmostEqual(stats.smallest_possible_p(n1, n2), p)

    def test_holm_adjustment(self):
        adjusted = stats.holm_adjusted([0.01, 0.04, 0.03, 0.005])
        np.testing.assert_allclose(adjusted, [0.03, 0.06, 0.06, 0.02])
        self.assertEqual(stats.holm_adjusted([0.5, 0.9]), [1.0, 1.0])

    def test_verdicts_of_clear_cases(self):
        base = np.array([100, 101, 99, 100.5, 99.5])
        rows = [
            ("clearly lower", base * 0.9, "lower"),
            ("clearly higher", base * 1.1, "higher"),
            ("the same runs", base.copy(), "~"),
            ("two runs cannot be told apart", base[:2] * 1.5, "too few runs"),
            ("one run has no test", base[:1] * 2, "too few runs"),
        ]
        for what, other, verdict in rows:
            with self.subTest(what):
                p, p_holm, got = stats.verdicts(base, [other])[0]
                self.assertEqual(got, verdict)
                if len(other) < 2:
                    self.assertIsNone(p)

    def test_too_few_runs_when_the_correction_asks_more_than_the_runs_can_give(self):
        # 3 against 3 runs: the smallest possible p is 0.1, never significant.
        base = np.array([100.0, 101, 102])
        self.assertEqual(stats.verdicts(base, [base * 2])[0][2], "too few runs")
        # 5 against 5, but 7 labels: Holm asks p <= 0.05 / 7 of the first, and 5 runs give 0.0079 at best.
        base = np.array([100.0, 101, 102, 103, 104])
        self.assertEqual({v for _, _, v in stats.verdicts(base, [base * 2] * 7)}, {"too few runs"})
        self.assertEqual({v for _, _, v in stats.verdicts(base, [base * 2] * 6)}, {"higher"})


class Properties(unittest.TestCase):
    def test_a_a_verdicts_are_rare_even_with_heavy_tailed_noise(self):
        rng = np.random.default_rng(8)
        for labels in (2, 4):
            wrong = total = 0
            for _ in range(150):
                base = generated(rng, 5, slow_share=0.1)
                others = [generated(rng, 5, slow_share=0.1) for _ in range(labels - 1)]
                verdicts = [v for _, _, v in stats.verdicts(base, others)]
                wrong += sum(v in ("lower", "higher") for v in verdicts)
                total += len(verdicts)
            with self.subTest(labels=labels):
                self.assertLessEqual(wrong / total, 0.05)

    def test_a_ten_percent_difference_under_two_percent_noise_is_found_with_five_runs(self):
        rng = np.random.default_rng(9)
        found = total = 0
        for _ in range(100):
            base = generated(rng, 5)
            verdicts = [v for _, _, v in stats.verdicts(base, [generated(rng, 5, 1.1), generated(rng, 5, 0.9)])]
            found += verdicts == ["higher", "lower"]
            total += 1
        self.assertGreaterEqual(found / total, 0.95)

    def test_memory_figures_that_vary_well_under_one_percent(self):
        rng = np.random.default_rng(10)
        found = 0
        for _ in range(100):
            base = np.round(generated(rng, 5, 2500, noise=0.002))
            other = np.round(generated(rng, 5, 2090, noise=0.002))  # another allocator: 16% less
            found += stats.verdicts(base, [other])[0][2] == "lower"
        self.assertEqual(found, 100)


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
        self.assertAlmostEqual(lean_mem.ratio, 2090 / 2500)
        self.assertLess(lean_mem.ci[1], 1.0)
        self.assertEqual(rows[("lean", "phase_ms")].verdict, "higher")
        self.assertEqual(rows[("lean", "build_ms")].verdict, "higher")  # the reads stayed the same
        self.assertEqual(rows[("lean", "read_ms_total")].verdict, "~")
        self.assertEqual(rows[("two", "phase_ms")].verdict, "too few runs")
        self.assertIsNone(rows[("two", "phase_ms")].ci)  # nothing that reads like a finding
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
