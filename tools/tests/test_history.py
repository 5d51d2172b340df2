"""A machine's history: changes found as a nightly check finds them, with false alarms held per
history; the between-sitting variance at its exact optimum; the alarm as data and for CI."""

import io
import json
import math
import unittest
import warnings
from contextlib import redirect_stderr

import numpy as np

import design_evidence as evidence
from compare_runs import history
from compare_runs.commands.history import failed, raised
from compare_runs.views import site as site_view
from compare_runs.stats import changes, random_effects


def rows(levels, runs=5, seed=1, within=0.08):
    """A store's history rows of sittings at these levels (ratios), the kernel updated where the level moves."""
    rng = np.random.default_rng(seed)
    kernels, kernel = [], 1
    for i, level in enumerate(levels):
        kernel += i > 0 and level != levels[i - 1]
        kernels.append(f"6.{kernel}")
    return [{"folder": f"s{i:02d}", "started": f"2026-01-{i + 1:02d}T03:00", "facts": {"kernel": kernels[i]},
             "binaries": ["b"], "values": list(14000 * level * np.exp(rng.normal(0, within, runs)))}
            for i, level in enumerate(levels)]


class Changes(unittest.TestCase):
    def test_the_level_of_a_look_is_the_one_a_history_of_20_sittings_needs(self):
        self.assertAlmostEqual(changes.critical(), changes.CRITICAL, delta=0.01)

    def test_false_alarms_are_held_per_history_and_steps_are_found_soon_after(self):
        """On generated histories like this machine's (8% within, 4% between, 5 runs a sitting),
        re-judged at every sitting: A/A histories of 20 sittings alarm about 5% of the time; a 20%
        step is alarmed within 3 sittings of it in most, a 10% one in some (docs/history.md)."""
        aa = evidence.change_rates(61, 600)
        self.assertLess(aa["any"], 0.075)
        self.assertGreater(evidence.change_rates(62, 300, 1.2)["within"][-1], 0.80)
        self.assertGreater(evidence.change_rates(63, 300, 1.1)["within"][-1], 0.18)

    def test_a_change_splits_the_history_and_is_alarmed_once_with_what_changed(self):
        found = history.analyse("m", "system", "read_ms_total", rows([1.0] * 10 + [1.3] * 6))
        alarms = [(s.folder, s.alarm) for s in found.sittings if s.alarm]
        self.assertEqual(len(alarms), 1, alarms)
        raised, alarm = alarms[0]
        self.assertEqual((alarm.direction, alarm.first), ("higher", "s10"))
        self.assertLessEqual(int(raised[1:]), 12)
        self.assertTrue(alarm.ci[0] < alarm.ratio < alarm.ci[1] and alarm.ci[0] > 1, alarm)
        self.assertEqual(alarm.changed, {"kernel": ["6.1", "6.2"]})
        self.assertEqual([(s.first, s.last, s.sittings) for s in found.segments],
                         [("s00", "s09", 10), ("s10", "s15", 6)])
        low, high = found.segments[1].ci
        self.assertTrue(low < found.segments[1].level < high and low > found.segments[0].ci[1])

    def test_fail_on_ends_1_for_an_alarm_of_its_direction_on_the_newest_sitting_only(self):
        up = history.analyse("m", "system", "read_ms_total", rows([1.0] * 10 + [1.4]))
        down = history.analyse("m", "system", "read_ms_total", rows([1.0] * 10 + [0.7]))
        quiet = history.analyse("m", "system", "read_ms_total", rows([1.0] * 10 + [1.4] + [1.4] * 3))
        for found, fail_on, status in ((up, "higher", 1), (up, "any", 1), (up, "lower", 0), (up, None, 0),
                                       (down, "lower", 1), (down, "higher", 0), (quiet, "any", 0)):
            with self.subTest(newest=found.sittings[-1].alarm and found.sittings[-1].alarm.direction, fail_on=fail_on):
                said = io.StringIO()
                with redirect_stderr(said):
                    self.assertEqual(failed(found, fail_on), status)
                self.assertEqual(len(said.getvalue().splitlines()), status)
                if status:
                    self.assertIn("ALARM", said.getvalue())


    def test_the_site_fails_on_the_newest_alarm_of_any_history_it_shows(self):
        """The index's cells keep each history's newest alarm, so that a build that wrote no history
        anew still fails on it; one line an alarm, naming the history."""
        up = history.analyse("m", "system", "read_ms_total", rows([1.0] * 10 + [1.4]))
        quiet = history.analyse("m", "jemalloc", "read_ms_total", rows([1.0] * 11))
        kept = json.loads(json.dumps([site_view.cell_of(h) for h in (up, quiet)]))  # as site.json keeps them
        alarms = [cell["newest"] or (None, None) for cell in kept]
        for fail_on, status in (("higher", 1), ("any", 1), ("lower", 0)):
            with self.subTest(fail_on=fail_on):
                said = io.StringIO()
                with redirect_stderr(said):
                    self.assertEqual(raised(alarms, fail_on), status)
                self.assertEqual(len(said.getvalue().splitlines()), status)
                if status:
                    self.assertIn("ALARM: system on m", said.getvalue())


class RandomEffects(unittest.TestCase):
    def test_the_optimizer_meets_the_closed_form_and_never_stops_short(self):
        """Balanced sittings: the closed form and the optimizer agree, the boundary (no between part)
        included; the fit is at least as likely as statsmodels' MixedLM's, which stops short at times."""
        import statsmodels.api as sm
        rng = np.random.default_rng(7)
        for case in range(60):
            count, runs = int(rng.integers(3, 15)), int(rng.integers(2, 8))
            between = (0.0, 0.02, 0.05)[case % 3]
            groups = [rng.normal(rng.normal(0, between), 0.08, runs) for _ in range(count)]
            closed, optimum = random_effects.balanced(groups), random_effects.fitted(groups)
            with self.subTest(case=case):
                self.assertAlmostEqual(closed[0], optimum[0], delta=1e-6 * closed[1])
                self.assertAlmostEqual(closed[1], optimum[1], delta=1e-6 * closed[1])
                y, labels = np.concatenate(groups), np.repeat(np.arange(count), runs)
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    fit = sm.MixedLM(y, np.ones((len(y), 1)), groups=labels).fit(reml=True)
                theirs = float(np.asarray(fit.cov_re)[0, 0]) / float(fit.scale)
                sizes, means = np.full(count, float(runs)), np.array([g.mean() for g in groups])
                ss = sum(float(((g - g.mean()) ** 2).sum()) for g in groups)
                self.assertLessEqual(random_effects._profile(closed[0] / closed[1], sizes, means, ss),
                                     random_effects._profile(max(theirs, 0.0), sizes, means, ss) + 1e-9)

    def test_unbalanced_sittings_are_fitted_and_too_few_are_refused(self):
        rng = np.random.default_rng(8)
        groups = [rng.normal(rng.normal(0, 0.05), 0.08, n) for n in (2, 5, 8, 3, 6, 4)]
        between, within = random_effects.variances(groups)
        self.assertTrue(0 <= between < 0.05 and 0.002 < within < 0.02, (between, within))
        for few in ([np.array([1.0, 2.0])], [np.array([1.0]), np.array([2.0])]):
            self.assertIsNone(random_effects.variances(few))
        self.assertTrue(math.isfinite(random_effects.variances([np.zeros(3), np.zeros(3)])[1]))


if __name__ == "__main__":
    unittest.main()
