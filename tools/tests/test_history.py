"""A machine's history: changes found as a nightly check finds them, with false alarms held per
history; the between-sitting variance at its exact optimum; the alarm as data and for CI."""

import io
import itertools
import json
import math
import os
import shutil
import tempfile
import unittest
import warnings
from contextlib import redirect_stderr

import numpy as np

import design_evidence as evidence
from test_store import one_error_line, tool
from compare_runs import history, history_methods
from compare_runs.commands.history import failed, raised
from compare_runs.model.codec import to_json
from compare_runs.views import history as history_view, site as site_view
from compare_runs.stats import changes, random_effects, segments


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


def brute_partition(y, sd, cost):
    """The least objective over every split of a short series that the fit allows: each segment
    MIN_SEGMENT long at least, but the last; the squared deviations in sds plus `cost` a change."""
    n, best = len(y), math.inf
    for mask in itertools.product((False, True), repeat=n - 1):
        starts = [0] + [i + 1 for i, cut in enumerate(mask) if cut]
        bounds = starts + [n]
        lengths = [b - a for a, b in zip(bounds, bounds[1:])]
        if any(length < segments.MIN_SEGMENT for length in lengths[:-1]):
            continue
        ssr = sum(float(((y[a:b] - y[a:b].mean()) ** 2).sum()) for a, b in zip(bounds, bounds[1:]))
        best = min(best, ssr / sd ** 2 + cost * (len(starts) - 1))
    return best


def objective(y, starts, sd, cost):
    bounds = list(starts) + [len(y)]
    return sum(float(((y[a:b] - y[a:b].mean()) ** 2).sum()) for a, b in zip(bounds, bounds[1:])) / sd ** 2 + \
        cost * (len(starts) - 1)


class Changes(unittest.TestCase):
    def test_the_split_is_the_least_of_every_split_a_brute_force_tries(self):
        rng = np.random.default_rng(3)
        for case in range(60):
            n = int(rng.integers(2, 12))
            y = rng.normal(0, 1, n) + np.where(np.arange(n) >= rng.integers(0, n), rng.normal(0, 3), 0.0)
            sd, cost = float(rng.uniform(0.5, 2)), float(rng.uniform(0, 12))
            with self.subTest(case=case, n=n):
                self.assertAlmostEqual(objective(y, segments.partition(y, sd, cost), sd, cost),
                                       brute_partition(y, sd, cost), places=9)

    def test_outliers_are_the_sittings_a_plain_reading_of_the_rule_finds(self):
        """Every sitting checked against the median of up to NEIGHBOURS on each side, one by one:
        the fast search agrees on short series, series with ties, and a sd of 0."""
        def plain(y, sd):
            found = []
            for i in range(1, len(y) - 1):
                low = y[i] - np.median(y[max(0, i - segments.NEIGHBOURS):i])
                high = y[i] - np.median(y[i + 1:i + 1 + segments.NEIGHBOURS])
                if low * high > 0 and min(abs(low), abs(high)) > segments.OUTLIER_SDS * sd:
                    found.append(i)
            return found
        rng = np.random.default_rng(6)
        for case in range(3000):
            n = int(rng.integers(0, 30))
            y = rng.standard_t(2, n) + 5.0 * (rng.random(n) < 0.1)
            y = np.round(y, 1) if case % 3 == 0 else y
            sd = float(rng.choice([0.0, 0.1, 0.5, 1.0]))
            self.assertEqual(segments.outliers(y, sd), plain(y, sd), f"case {case}")

    def test_a_series_of_each_kind_is_split_as_a_reader_would_split_it(self):
        """A step; an outlier then a step; two steps 5 sittings apart; a drift; a series that never moves."""
        rng = np.random.default_rng(4)
        noise = rng.normal(0, 0.03, 40)
        cases = (
            ("a step", np.where(np.arange(40) >= 20, 0.2, 0.0), (0, 20), (), (None, None)),
            ("an outlier, then a step", np.where(np.arange(40) >= 25, -0.15, 0.0) + np.where(np.arange(40) == 20,
                                                                                            -0.5, 0.0),
             (0, 25), (20,), (None, None)),
            ("two steps", np.where(np.arange(40) >= 15, 0.2, 0.0) + np.where(np.arange(40) >= 20, -0.3, 0.0),
             (0, 15, 20), (), (None, None, None)),
        )
        for name, levels, starts, outliers, drifts in cases:
            with self.subTest(name):
                found = segments.fit(levels + noise)
                self.assertEqual((found.starts, found.outliers, found.drifts), (starts, outliers, drifts))
        drifting = segments.fit(0.01 * np.arange(40) + noise)
        self.assertEqual(len(drifting.starts), 1)
        self.assertAlmostEqual(drifting.drifts[0], 0.01, delta=0.002)
        flat = segments.fit(np.full(30, math.log(2500.0)), floor=math.log1p(1 / 2500))
        self.assertEqual((flat.starts, flat.outliers), ((0,), ()))

    def test_each_night_alarms_once_for_what_it_found_first(self):
        """A 30% step is alarmed the night it lands, as the newest sitting alone, and not again the
        nights after; an outlier named the night after is no change; a step the newest sittings
        missed is said as found late."""
        rng = np.random.default_rng(5)
        noise = rng.normal(0, 0.02, 24)
        step = np.where(np.arange(24) >= 12, math.log(1.3), 0.0) + noise
        alarms = [a for _, found in changes.nightly(step) for a in found]
        self.assertEqual([(a.raised, a.at, a.kind, a.direction) for a in alarms], [(12, 12, "newest", 1)])
        blip = noise + np.where(np.arange(24) == 12, math.log(1.3), 0.0)
        nights = changes.nightly(blip)
        self.assertEqual(nights[-1][0].outliers, (12,))
        self.assertEqual(nights[-1][0].starts, (0,))

    def test_false_alarms_are_held_per_history_and_steps_are_found_soon_after(self):
        """On generated histories like this machine's, re-judged every night: A/A histories of 20
        sittings alarm about 5% of the time; a 20% step is alarmed within 3 sittings in most, a 10%
        one in some; a step after an outlier is found as soon, and the outlier starts nothing
        (docs/history.md has the whole table)."""
        self.assertLess(evidence.series_rates(61, 600, "A/A")["early"], 0.075)
        self.assertGreater(evidence.series_rates(62, 300, "step 1.2")["within"][-1], 0.80)
        self.assertGreater(evidence.series_rates(63, 300, "step 1.1")["within"][-1], 0.18)
        after = evidence.series_rates(64, 200, "outlier, then a step")
        self.assertGreater(after["within"][-1], 0.75)
        self.assertGreater(after["whole"], 0.75)

    def test_the_looks_limit_is_the_one_a_history_of_20_sittings_needs(self):
        self.assertAlmostEqual(changes.critical(), changes.CRITICAL, delta=0.01)

    def test_fail_on_ends_1_for_an_alarm_of_its_direction_on_the_newest_sitting_only(self):
        up = history.analyse("m", "system", "read_ms_total", rows([1.0] * 10 + [1.4]))
        down = history.analyse("m", "system", "read_ms_total", rows([1.0] * 10 + [0.7]))
        quiet = history.analyse("m", "system", "read_ms_total", rows([1.0] * 10 + [1.4] * 4))
        for found, fail_on, status in ((up, "higher", 1), (up, "any", 1), (up, "lower", 0), (up, None, 0),
                                       (down, "lower", 1), (down, "higher", 0), (quiet, "any", 0)):
            with self.subTest(newest=found.sittings[-1].alarm and found.sittings[-1].alarm.direction, fail_on=fail_on):
                said = io.StringIO()
                with redirect_stderr(said):
                    self.assertEqual(failed(found, fail_on), status)
                self.assertEqual(len(said.getvalue().splitlines()), status)
                if status:
                    self.assertIn("ALARM", said.getvalue())

    def test_the_lead_the_rows_the_index_and_fail_on_say_one_answer(self):
        """Every page of a history with a step says the same of its newest sitting: the lead, the
        alarm of its row, the site's cell and --fail-on; and the words of every row are the changes'."""
        from compare_runs.views import history as view
        for levels in ([1.0] * 10 + [1.4], [1.0] * 10 + [1.4] * 4, [1.0] * 14):
            found = history.analyse("m", "system", "read_ms_total", rows(levels))
            alarm = found.sittings[-1].alarm
            cell = site_view.cell_of(found)
            said = io.StringIO()
            with redirect_stderr(said):
                status = failed(found, "any")
            with self.subTest(levels=levels[-4:]):
                self.assertEqual(view.answer(found).startswith("ALARM"), alarm is not None)
                self.assertEqual(cell["alarm"], alarm and alarm.direction)
                self.assertEqual(status, int(alarm is not None))
                table = view.steps(found)
                self.assertEqual(bool(table.rows[0][4].text), alarm is not None)
                for row in table.rows:
                    self.assertTrue(all(cell.verdict is None or cell.verdict.value in ("higher", "lower")
                                        for cell in row))

class Methods(unittest.TestCase):
    def test_every_method_keeps_the_contract_the_history_and_its_pages_read(self):
        """Each method of the table, on one history: a flat series alarms on no night, a 40% step is
        alarmed within 3 nights of it and split there at the end, --detect counts a share for each of
        3 sittings, and the page says the method; the command line offers it."""
        rng = np.random.default_rng(8)
        flat = rng.normal(0, 0.02, 30)
        step = flat + np.where(np.arange(30) >= 20, math.log(1.4), 0.0)
        for method in history_methods.METHODS:
            with self.subTest(method.name):
                module = history_methods.module_of(method.name)
                self.assertEqual(module.first_alarm(flat), -1)
                self.assertIn(module.first_alarm(step), (20, 21, 22))
                nights = module.nightly(step)
                self.assertEqual(len(nights), len(step))
                self.assertIn(20, module.final(step, 0.0, nights).starts)
                shares = module.found_within(math.log(1.4), 0.02, histories=20)
                self.assertEqual(len(shares), 3)
                self.assertTrue(all(0 <= share <= 1 for share in shares))
                found = history.analyse("m", "system", "read_ms_total", rows([1.0] * 12 + [1.4]), method=method.name)
                self.assertEqual(found.sittings[-1].alarm.direction, "higher")
                self.assertIn(module.TEXT, history_view.page(found, {}, "store").sections[-1].blocks[0].text)
                self.assertNotIn("method", json.loads(json.dumps(to_json(found))))  # history.json is the same
        self.assertIn("--method {" + ",".join(history_methods.METHOD_BY_NAME) + "}", tool("history", "--help").stdout)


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


class Csv(unittest.TestCase):
    """Any series in: a plain CSV judged as the store's sittings are, a bad row one line naming it."""

    def setUp(self):
        self.folder = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.folder)

    def csv(self, text):
        path = os.path.join(self.folder, "series.csv")
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_a_bad_row_or_a_missing_column_is_one_line_naming_it(self):
        from compare_runs import ToolError, series_csv
        for text, says in (("sitting,time\na,1\n", ":1: no value column"),
                           ("value\n1\n", ":1: no sitting column"),
                           ("sitting,value\na,1\nb,fast\n", ":3: value 'fast' is not a number"),
                           ("sitting,value\na,1\nb,0\n", ":3: value 0 is not a finite number above zero"),
                           ("sitting,value\na,1\nb,-2\n", ":3: value -2 is not"),
                           ("sitting,value\na,1\nb,inf\n", ":3: value inf is not"),
                           ("sitting,value\na,1\n,2\n", ":3: no sitting named"),
                           ("sitting,value\na,1,3\n", ":2: 3 fields where the header has 2"),
                           ("sitting,value,machine\na,1,x\nb,1,y\n", "several machines: name one with --machine"),
                           ("", ":1: empty"), ("sitting,value\n", "no row of a sitting")):
            with self.subTest(text=text):
                with self.assertRaises(ToolError) as caught:
                    series_csv.rows(self.csv(text))
                self.assertIn(says, str(caught.exception))
                self.assertNotIn("\n", str(caught.exception))

    def test_a_csv_is_judged_through_the_tool_with_the_stores_outputs(self):
        """Neighbouring rows of a sitting are its runs; a sitting's name that comes again is another
        sitting; the machine and configuration are chosen as in the store."""
        rng = np.random.default_rng(9)
        lines = ["machine,configuration,sitting,value"]
        for machine in ("a", "b"):
            for i in range(16):
                level = 100.0 * (1.3 if i == 15 and machine == "a" else 1.0)
                lines += [f"{machine},sys,{'nightly' if i % 2 else f's{i}'},{level * math.exp(rng.normal(0, 0.02)):.3f}"
                          for _ in range(2)]
        path = self.csv("\n".join(lines) + "\n")
        done = tool("--results", self.folder, "history", "--csv", path, "--machine", "a", "--fail-on", "higher")
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn("ALARM: sys on a, value: HIGHER", done.stderr)
        folder = done.stdout.strip().splitlines()[-1].removeprefix("results: ").split(" (")[0]
        with open(os.path.join(folder, "history.json")) as f:
            found = json.load(f)
        self.assertEqual(len(found["sittings"]), 16)
        self.assertEqual(sum(s["folder"] == "nightly" for s in found["sittings"]), 8)
        self.assertEqual(found["sittings"][-1]["alarm"]["kind"], "newest")
        one_error_line(self, tool("--results", self.folder, "history", "--csv", path), "several machines")
