"""The power a plan states: the generated test's rejections are the analysis's own verdicts on the
same kind of runs (within their sampling error), the spread used when nothing is known is the
committed matrices' median, rounds are blocks from 8 on (a drifting machine's difference found,
an incomplete round left out, too few whole rounds compared as a whole), and --detect plans the
runs it needs or says in one line that the bounds do not allow them."""

import os
import subprocess
import sys
import unittest

import numpy as np

from support import GUARD_S, TOOL, TOOLS
from compare_runs import power, reach, stats
from compare_runs.verdicts import Verdict

BINARY = os.path.join(os.path.dirname(TOOLS), "tools", "tests", "fake_bench")


def spread(sd, shape=power.COMMITTED_SHAPE):
    return power.Spread(sd, "", shape)


HEAVY = tuple(np.sort(np.where(np.random.default_rng(11).random(4000) < 0.05, np.log(1.5), 0.0)
                      + np.random.default_rng(12).normal(0.0, 0.05, 4000)))  # 5% of runs ×1.5


class Power(unittest.TestCase):
    def test_the_stated_power_is_the_rate_of_the_analysis_own_verdicts(self):
        cases = 300
        for n, sd, ratio, compared in ((5, 0.10, 1.10, 1), (7, 0.05, 1.05, 3), (8, 0.05, 1.05, 3), (12, 0.10, 1.10, 1),
                                         (6, 0.10, 1.0, 1)):
            with self.subTest(n=n, sd=sd, ratio=ratio, compared=compared):
                level = power.level_of(compared)
                xs, ys = power._sides(n, spread(sd), ratio, cases, seed=7)  # runs drawn as the power draws them
                found = 0
                for x, y in zip(xs, ys):
                    # The analysis's own test: from reach.BLOCKED_FROM rounds on, round by round.
                    shift = stats.paired_shift_analysis(x - y, level) if n >= reach.BLOCKED_FROM else \
                        stats.shift_analysis(x, y, level)
                    verdict = stats.verdict_of(shift.ci, None, 0.0, shift.excludes_zero)
                    found += verdict in (Verdict.LOWER, Verdict.HIGHER)
                stated = power.detection(n, spread(sd), ratio, level)
                margin = 3 * max(np.sqrt(stated * (1 - stated) / cases), 0.01)
                self.assertLess(abs(found / cases - stated), margin, (found / cases, stated))

    def test_an_adaptive_plan_states_what_its_looks_find_as_the_analysis_decides(self):
        cases, runs, largest = 200, 5, 12
        stated = power.plan_power(runs, largest, 1, spread(0.10), 1.10)
        looks = list(zip(range(runs, largest + 1), reach.look_alphas(runs, largest, 1)))
        xs, ys = power._sides(largest, spread(0.10), 1.10, cases, seed=5)
        found, taken = 0, []
        for x, y in zip(xs, ys):
            for reached in range(1, len(looks) + 1):  # a look after each round while the comparison is open
                row = stats.sequential([(r, a, x[:r], y[:r]) for r, a in looks[:reached]], 1, 0.0)
                if row.verdict in (Verdict.LOWER, Verdict.HIGHER):
                    break
            found += row.verdict in (Verdict.LOWER, Verdict.HIGHER)
            taken.append(looks[reached - 1][0])
        margin = 3 * np.sqrt(stated.whole * (1 - stated.whole) / cases)
        self.assertLess(abs(found / cases - stated.whole), margin, (found / cases, stated))
        self.assertAlmostEqual(float(np.mean(taken)), stated.runs, delta=1.0)
        # The first look alone is far short of the whole plan: saying it as the plan's power undersells the plan.
        self.assertLess(stated.first, stated.whole / 2)

    def test_more_runs_find_more_and_the_runs_asked_for_reach_the_target(self):
        committed = spread(0.097)
        rates = [power.detection(n, committed, 1.05, 0.05) for n in (5, 20, 65)]
        self.assertEqual(rates, sorted(rates))
        needed = power.runs_for(0.05, committed, 0.05, 2, 100)
        self.assertGreaterEqual(power.detection(needed, committed, 1.05, 0.05), power.TARGET)
        self.assertLess(power.detection(needed - 1, committed, 1.05, 0.05), power.TARGET)
        self.assertIsNone(power.runs_for(0.05, committed, 0.05, 2, 20))

    def test_a_spread_measured_on_few_runs_plans_for_its_uncertainty(self):
        """--detect 5% on ten earlier runs of a machine whose true spread is 8%: planned with the
        measured spread itself, a fifth of the plans fall below 50% power; with its upper bound,
        hardly any (the spread's own chi-square, and the power the plan truly has)."""
        rng = np.random.default_rng(17)
        true = spread(0.08, power.COMMITTED_SHAPE)
        short = {"point": 0, "upper": 0}
        histories = 60
        for _ in range(histories):
            earlier = list(power._noise(rng, true, (2, 5)))
            upper = power.measured(earlier)
            point = power.Spread(float(np.sqrt(np.mean([np.var(e, ddof=1) for e in earlier]))), "")
            for name, planned in (("point", point), ("upper", upper)):
                runs = power.runs_for(0.05, planned, 0.05, 5, 100, samples=500) or 100
                short[name] += power.detection(runs, true, 1.05, 0.05, samples=500) < 0.5
        self.assertGreater(short["point"] / histories, 0.1, short)
        self.assertLess(short["upper"] / histories, 0.05, short)

    def test_heavy_tails_are_planned_with_as_measured(self):
        """Earlier runs with one in twenty 50% slower: planned with their own shape, the power stated
        is the power the plan has on such runs (76%); planned with a normal shape of the same spread,
        it is stated far from it (52%: the rank test gains from a tail that inflates the spread)."""
        rng = np.random.default_rng(19)
        tails = rng.choice(HEAVY, (8, 5))
        own = power.measured(list(tails))
        self.assertNotEqual(own.shape, power.COMMITTED_SHAPE)  # 40 runs: their own shape
        truth = spread(float(np.std(HEAVY)), HEAVY)
        real = power.detection(12, truth, 1.10, 0.05)
        stated = power.detection(12, power.Spread(float(np.std(HEAVY)), "", own.shape), 1.10, 0.05)
        normal = power.detection(12, spread(float(np.std(HEAVY)), tuple(np.random.default_rng(3).normal(0, 1, 4000))),
                                 1.10, 0.05)
        self.assertLess(abs(stated - real), 0.08, (stated, real, normal))
        self.assertGreater(abs(normal - real), abs(stated - real), (stated, real, normal))

    def test_the_spread_and_shape_used_when_none_is_known_are_the_committed_matrices(self):
        import design_evidence
        reads = [np.array(list(logs.values())) for _, _, by_label in design_evidence.committed_solo_reads()
                 for logs in by_label.values()]
        spreads = [np.std(logs, ddof=1) for logs in reads]
        self.assertEqual(len(spreads), 22)
        self.assertAlmostEqual(float(np.median(spreads)), power.COMMITTED_SPREAD, delta=0.0005)
        measured = power.measured(reads)
        np.testing.assert_allclose(measured.shape, power.COMMITTED_SHAPE, atol=0.0006)

    def test_rounds_are_blocks_from_eight_on(self):
        from support import fake_runs
        from compare_runs import analysis
        from compare_runs.model.plan import Context, Plan
        from compare_runs.model.results import Collected
        from compare_runs.model.runs import Config, Settings
        configs = tuple(Config(label, label, Settings("system"), None, None, None, "/b", "a" * 64)
                        for label in ("base", "lean"))
        rng = np.random.default_rng(3)
        speed = np.exp(rng.normal(0, 0.15, 8))  # the machine drifts between rounds by 15%
        phases = {"base": [(int(100000 * s * np.exp(rng.normal(0, 0.005))), 2500) for s in speed],
                  "lean": [(int(95000 * s * np.exp(rng.normal(0, 0.005))), 2500) for s in speed]}
        runs = fake_runs(phases)

        def verdict(chosen, rounds=8):
            plan = Plan("/b", "a" * 64, configs, rounds, 7, tuple(("base", "lean") for _ in range(rounds)))
            results = analysis.analyse(Collected("run", tuple(chosen), Context(), "folder", plan), "base",
                                       analysis.check_same_workload(chosen))
            row = next(c for c in results.comparisons if c.figure == "phase_ms")
            return results, row
        results, row = verdict(runs)
        self.assertTrue(results.method.blocked)
        self.assertIs(row.verdict, Verdict.LOWER)
        self.assertAlmostEqual(row.ratio, 0.95, delta=0.01)
        self.assertIs(verdict(runs, rounds=7)[1].verdict, Verdict.OPEN)  # 7 rounds: all runs, drowned by the drift
        # A round that lacks its baseline run: left out, and 7 whole rounds are too few, so all runs compare.
        results, row = verdict([run for run in runs if (run.label, run.index) != ("base", 3)])
        dropped = [f for f in results.findings if f.kind.value == "rounds_dropped" and f.figure == "phase_ms"]
        self.assertEqual(dropped[0].values, {"rounds": [3], "kept": 7, "fell_back": True})
        self.assertIs(row.verdict, Verdict.OPEN)

    def test_the_committed_blocks_in_the_docs_are_the_ones_their_runs_give(self):
        import re
        import design_evidence
        with open(os.path.join(os.path.dirname(TOOLS), "docs", "noise.md"), encoding="utf-8") as f:
            shown = re.search(r"<!-- design_evidence committed -->\n(.*?)<!-- end -->", f.read(), re.S)
        self.assertIsNotNone(shown)
        self.assertEqual(shown.group(1), "\n".join(design_evidence.committed_blocks()) + "\n")

    def test_detect_plans_the_runs_or_says_the_bounds_do_not_allow_them(self):
        def dry(*args):
            return subprocess.run([sys.executable, TOOL, "--results", os.devnull + "-none", "run", "--check", "0", "--binary", BINARY,
                                   "--allocators", "system,system", "--dry-run", "--seed", "1", *args],
                                  capture_output=True, text=True, timeout=GUARD_S)
        done = dry("--detect", "10%")
        self.assertEqual(done.returncode, 0, done.stderr)
        needed = power.runs_for(0.10, power.COMMITTED, 0.05, 5, 100)
        self.assertIn(f"--detect 10%: {needed} runs a label find it with 80% power", done.stderr)
        self.assertIn(f"verdicts are reachable with {needed} runs per label", done.stdout)
        self.assertIn("the committed matrices' median", done.stdout)
        done = dry("--detect", "5%", "--max-runs", "20")
        self.assertEqual(done.returncode, 1)
        self.assertEqual(len(done.stderr.strip().splitlines()), 1, done.stderr)
        self.assertIn("not within --max-runs 20", done.stderr)
        for bad in ("0%", "150%", "five"):
            with self.subTest(detect=bad):
                done = dry("--detect", bad)
                self.assertEqual(done.returncode, 1)
                self.assertIn(f"--detect {bad}", done.stderr)


if __name__ == "__main__":
    unittest.main()
