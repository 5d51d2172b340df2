"""The analysis of a comparison: each run's figures, each label's statistics and comparisons, the
findings beside them (outliers, warm-up, spread, runs without a figure, peaks of two sources), and
the level that the plan's labels set."""

import dataclasses
import unittest

import numpy as np

from support import fake_runs
from test_stats import _plan, generated, within
from compare_runs import ToolError, analysis, words
from compare_runs.model.results import Collected, Kind
from compare_runs.model.plan import Context
from compare_runs.verdicts import Verdict


def analysed(runs, baseline):
    collected = Collected("reports", tuple(runs), Context(), "folder")
    return analysis.analyse(collected, baseline, analysis.check_same_workload(runs))


def sentences(results, kind=None):
    return [words.finding(f) for f in results.findings if kind is None or f.kind is kind]


class Figures(unittest.TestCase):
    def test_comparisons_and_efficiency_points(self):
        runs = fake_runs({"system": [(90000 + i * 100, 2500) for i in range(5)],
                          "lean": [(95000 + i * 100, 2090 + i % 2) for i in range(5)],
                          "two": [(90000, 2500), (90100, 2500)]})
        results = analysed(runs, "system")
        rows = {(row.label, row.figure): row for row in results.comparisons}
        lean_mem = rows[("lean", "final_mem_mb")]
        self.assertIs(lean_mem.verdict, Verdict.LOWER)
        self.assertAlmostEqual(lean_mem.ratio, 2090 / 2500)  # 15 of the 25 pairs are 2090 against 2500
        self.assertLess(lean_mem.ci[1], 1.0)
        self.assertEqual(lean_mem.level, 0.05 / 2)  # two labels compared
        self.assertIs(rows[("lean", "phase_ms")].verdict, Verdict.HIGHER)
        self.assertIs(rows[("lean", "build_ms")].verdict, Verdict.HIGHER)  # the reads stayed the same
        self.assertIs(rows[("lean", "read_ms_total")].verdict, Verdict.SAME)  # the very same read times
        self.assertIs(rows[("two", "phase_ms")].verdict, Verdict.TOO_FEW)
        self.assertIsNone(rows[("two", "phase_ms")].ci)  # nothing that reads like a finding
        decisions = {d.label: d.figures for d in results.decisions}  # results.json's decisions
        self.assertEqual(decisions["lean"], {"lower": ("final_mem_mb", "peak_rss_mb"),
                                             "higher": ("build_ms", "phase_ms"),
                                             "same": ("read_ms_total", "base_test_ms")})
        self.assertEqual(decisions["two"], {"too few runs": ("final_mem_mb", "peak_rss_mb", "read_ms_total",
                                                             "build_ms", "base_test_ms", "phase_ms")})
        points = {row.label: row.points for row in results.efficiency_points}
        self.assertEqual(points, {"lean": 0.0, "two": 0.0})  # the efficiency figure of the fixture is kept

    def test_the_figures_of_one_run_worked_by_hand(self):
        (run,) = fake_runs({"a": [(93487, 2500)]})
        figures = analysis.run_figures(run)
        # The fixture's 15 read times add up to 10947 ms; the build is the rest of the data phase.
        self.assertEqual(figures["read_ms_total"], 10947)
        self.assertEqual(figures["build_ms"], 93487 - 10947)
        self.assertEqual((figures["final_mem_mb"], figures["peak_rss_mb"], figures["base_test_ms"]), (2500, 2500, 13))
        self.assertEqual(analysed([run], "a").figures[0].values["build_ms"], 93487 - 10947)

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
        text = "\n".join(sentences(analysed(runs, "steady")))
        self.assertIn("steady run 4: data phase 160000 ms is an outlier", text)
        self.assertIn("warming: its first run is the slowest in", text)
        self.assertIn("noisy: data phase varies by 22%", text)
        self.assertNotIn("noisy: its first run", text)

    def test_a_warning_names_the_run_whatever_order_the_runs_come_in(self):
        values = {"a": [(100000, 2500), (100100, 2500), (99900, 2500), (160000, 2500), (100050, 2500)]}
        order = [("a", 4), ("a", 2), ("a", 5), ("a", 1), ("a", 3)]
        found = [f for f in analysed(fake_runs(values, order), "a").findings if f.kind is Kind.OUTLIER]
        self.assertEqual([(f.label, f.run) for f in found], [("a", 4)] * 2)  # build time, data phase
        self.assertIn("a run 4: data phase 160000 ms", "\n".join(map(words.finding, found)))

    def test_an_outlier_strays_by_the_mad_rule_and_by_a_share_that_matters(self):
        # Data phases of 101000, 101010, 101020, 101030 ms and a fifth above them: the median is
        # 101020 and the MAD 10 ms, 14.83 ms once scaled to a normal's sigma. 10 MADs out but only
        # 0.15% of the median is no outlier for a time (5%); 4.9 MADs out is not one by the MAD rule.
        sigma = 1.482602218505602 * 10
        rows = [(round(101020 + 10 * sigma), False), (round(101020 + 4.9 * sigma), False), (150000, True)]
        for fifth, flagged in rows:
            with self.subTest(fifth=fifth):
                phases = [101000, 101010, 101020, 101030, fifth]
                found = [f for f in analysed(fake_runs({"a": [(p, 2500) for p in phases]}), "a").findings
                         if f.kind is Kind.OUTLIER and f.figure == "phase_ms"]
                self.assertEqual(bool(found), flagged, found)
        # A memory figure 0.1% off a median its runs hardly leave: no outlier (the mark of issue 23).
        runs = fake_runs({"a": [(100000, m) for m in (2123, 2123, 2123, 2124, 2121)]})
        self.assertEqual([f for f in analysed(runs, "a").findings if f.kind is Kind.OUTLIER], [])

    def test_unequal_spreads_warn_that_the_interval_assumes_a_shift(self):
        rng = np.random.default_rng(3)
        runs = fake_runs({"base": [(int(100000 * v), 2500) for v in generated(rng, 10, 1.0, 0.02)],
                          "wild": [(int(100000 * v), 2500) for v in generated(rng, 5, 1.0, 0.15)]})
        found = [f for f in analysed(runs, "base").findings if f.kind is Kind.UNEQUAL_SPREAD]
        self.assertIn("phase_ms", {f.figure for f in found})
        self.assertIn("the interval assumes that the two differ by a shift only", words.finding(found[0]))
        same_spread = fake_runs({"base": [(int(100000 * v), 2500) for v in generated(rng, 10, 1.0, 0.05)],
                                 "calm": [(int(100000 * v), 2500) for v in generated(rng, 10, 1.0, 0.05)]})
        self.assertEqual([f for f in analysed(same_spread, "base").findings if f.kind is Kind.UNEQUAL_SPREAD], [])


class Corners(unittest.TestCase):
    """What a comparison says where its input is odd: a label with no finished run, runs without a
    peak, peaks of two sources, a value a run cannot have."""

    def test_the_level_counts_the_labels_the_plan_compares(self):
        runs = fake_runs({"a": [(100000 + 100 * i, 2500) for i in range(5)],
                          "b": [(101000 + 100 * i, 2500) for i in range(5)]})
        plan = _plan(("a", "b", "c"), 5, 5)  # c left no finished run
        results = analysis.analyse(Collected("run", tuple(runs), Context(), "folder", plan), "a",
                                   analysis.check_same_workload(runs))
        self.assertEqual({row.level for row in results.comparisons}, {0.025})
        self.assertIn("1 − 0.05/2 for the 2 label(s) compared", words.method(results))

    def test_runs_without_a_peak_are_left_out_of_it_and_named(self):
        runs = fake_runs({"a": [(100000, 2500)] * 6, "b": [(100000, 2090)] * 6})
        runs[1] = dataclasses.replace(runs[1], record=dataclasses.replace(runs[1].record, peak_rss_kib=None,
                                                                          peak_rss_from=None))
        results = analysed(runs, "a")
        peak = next(row for row in results.comparisons if row.figure == "peak_rss_mb")
        self.assertEqual((peak.n, peak.baseline_n), (6, 5))
        self.assertEqual(sentences(results, Kind.FIGURE_MISSING),
                         ["a: peak resident set is NOT known for run(s) 2 (the benchmark's own peak was not read): they "
                          "are left out of that figure"])

    def test_peaks_of_two_sources_are_never_compared(self):
        # Earlier records took the kernel's ru_maxrss (and named no source); new ones the benchmark's own.
        runs = fake_runs({"a": [(100000, 2500)] * 5, "b": [(100000, 2090)] * 5})
        runs = [dataclasses.replace(run, record=dataclasses.replace(run.record, peak_rss_from=None))
                if run.label == "a" else run for run in runs]
        results = analysed(runs, "a")
        self.assertNotIn("peak_rss_mb", {row.figure for row in results.comparisons})
        (finding,) = [f for f in results.findings if f.kind is Kind.PEAK_SOURCES_DIFFER]
        self.assertEqual(finding.values, {"sources": {"ru_maxrss": 5, "VmHWM": 5}})
        self.assertTrue(finding.loud)
        # One source, old or new, is compared as ever.
        same_source = [dataclasses.replace(run, record=dataclasses.replace(run.record, peak_rss_from=None))
                       for run in runs]
        self.assertIn("peak_rss_mb", {row.figure for row in analysed(same_source, "a").comparisons})

    def test_a_value_no_run_can_have_is_one_line_naming_the_run(self):
        runs = fake_runs({"a": [(100000, 2500)] * 3})
        runs[2] = dataclasses.replace(runs[2], record=dataclasses.replace(runs[2].record, peak_rss_kib=float("inf")))
        with self.assertRaisesRegex(ToolError, r"^a run 3: peak resident set is inf, not a number a run can have"):
            analysed(runs, "a")



def on_machines(rng, layout):
    """A/A runs on machines: layout maps (label, machine) to its number of runs; every run's data
    phase drawn alike (8% noise); each run's machine named."""
    runs = []
    for (label, machine), n in layout.items():
        phases = [(int(100000 * v), 2500) for v in generated(rng, n, 1.0, 0.08)]
        runs += [dataclasses.replace(run, machine=machine, index=run.index + 100 * len(runs))
                 for run in fake_runs({label: phases})]
    return runs


class MachineFamilies(unittest.TestCase):
    """Machine rows hold the level their family claims: in A/A tables of generated runs, the rows
    of one question (a label's machines against the baseline's, or a label against the baseline
    machine by machine) call lower or higher at most α of the time, together."""

    def false_rate(self, seed, layout, chosen, cases=300):
        rng = np.random.default_rng(seed)
        false = 0
        for _ in range(cases):
            results = analysed(on_machines(rng, layout), "one")
            rows = [row for row in results.comparisons if row.figure == "phase_ms" and chosen(row)]
            self.assertTrue(rows)
            false += any(row.verdict in (Verdict.LOWER, Verdict.HIGHER) for row in rows)
        return false / cases

    def test_a_label_that_shares_no_machine_is_compared_as_machines_within_the_level(self):
        layout = {("one", "a"): 6, ("two", "b"): 6, ("two", "c"): 6}
        rate = self.false_rate(23, layout, lambda row: row.label == "two" and row.baseline == "one")
        self.assertTrue(within(rate, 0.05, 300), rate)

    def test_a_label_and_baseline_on_three_machines_keep_the_level_machine_by_machine(self):
        layout = {(label, machine): 6 for label in ("one", "two") for machine in "abc"}
        rate = self.false_rate(29, layout, lambda row: row.label == "two" and row.machine is not None
                               and row.baseline_machine is None)
        self.assertTrue(within(rate, 0.05, 300), rate)

    def test_a_label_on_one_machine_of_several_gets_one_row(self):
        rng = np.random.default_rng(31)
        results = analysed(on_machines(rng, {("one", "a"): 5, ("one", "b"): 5, ("two", "a"): 5}), "one")
        rows = [row for row in results.comparisons if row.figure == "phase_ms" and row.label == "two"]
        self.assertEqual(len(rows), 1, rows)
        self.assertIsNone(rows[0].machine)


if __name__ == "__main__":
    unittest.main()
