"""Paired runs: each run of a label starts together with a run of the baseline, each on a CPU of
its own, the sides taking the CPUs and the start in turn; every pair proves that it ran
together; an interrupt ends both and keeps every finished pair; --resume continues pairs; a
machine that cannot hold a pair is refused. The stand-in plays the benchmark."""

import dataclasses
import json
import os
import signal
import subprocess
import sys
import tempfile
import unittest

from support import FAKE_BENCH, GUARD_S, TOOL, fake_runs, run_tool
from test_faults import gone, wait_for
from test_matrix import StandIn
from compare_runs import analysis, planning, words
from compare_runs.designs import PAIRED
from compare_runs.model.plan import Context, Plan
from compare_runs.model.results import Collected
from compare_runs.model.runs import Config, Pairing, Settings
from compare_runs.verdicts import Verdict

TWO_CPUS = len(os.sched_getaffinity(0)) >= 2
EXPERIMENT = os.path.join(os.path.dirname(TOOL), "pairing-experiment")
FINDINGS = os.path.join(os.path.dirname(os.path.dirname(TOOL)), "docs", "findings")


def read_json(path):
    with open(path) as f:
        return json.load(f)


@unittest.skipUnless(TWO_CPUS, "one CPU: no pair can run here")
class Pairs(StandIn):
    def paired(self, script, *extra, runs="4"):
        return run_tool("--name", "m", "--no-plots", "run", "--check", "0", "--binary", FAKE_BENCH, "--allocators", "system,system",
                        "--runs", runs, "--seed", "7", "--yes", "--paired", *extra, results=self.results,
                        env=self.env(script), timeout=GUARD_S)

    def records(self):
        folder = os.path.join(self.folder(), "runs")
        return {name[:-5]: read_json(os.path.join(folder, name)) for name in os.listdir(folder)
                if name.endswith(".json")}

    def test_every_pair_runs_together_on_two_cpus_taking_turns(self):
        done = self.paired("paced")
        self.assertEqual(done.returncode, 0, done.stderr)
        records = self.records()
        self.assertEqual(sorted(records), ["system-1", "system-2", "system-2-1", "system-2-2", "system-2-3",
                                           "system-2-4", "system-3", "system-4"])
        cpus = sorted(os.sched_getaffinity(0))[:2]
        seen = set()
        for number in range(1, 5):
            label, base = records[f"system-2-{number}"], records[f"system-{number}"]
            for side, partner in ((label, base), (base, label)):
                pairing = side["pairing"]
                self.assertEqual(pairing["pair"], number)
                self.assertEqual(side["cpus_allowed"], str(pairing["cpu"]))  # proven from the kernel's own list
                self.assertTrue(side["pin_verified"])
                self.assertGreater(pairing["overlap_s"], 0)
                self.assertLess(abs(side["started_at"] - partner["started_at"]), 1.0)
            self.assertNotEqual(label["pairing"]["cpu"], base["pairing"]["cpu"])
            self.assertNotEqual(label["pairing"]["first"], base["pairing"]["first"])
            seen.add((label["pairing"]["cpu"], label["pairing"]["first"]))
        # Four pairs meet every combination of the label's CPU and start order.
        self.assertEqual(seen, {(cpu, first) for cpu in cpus for first in (True, False)})
        doc = self.document()
        self.assertTrue(doc["plan"]["paired"])
        pairs = [p for p in doc["pairs"] if p["figure"] == "read_ms_total"]
        self.assertEqual(len(pairs[0]["ratios"]), 4)
        self.assertIn("Pairs (paired:", done.stdout)
        self.assertIn("The matrix is paired", done.stdout)
        with open(os.path.join(self.folder(), "report.html"), encoding="utf-8") as f:
            page = f.read()
        self.assertIn('id="pairs"', page)
        self.assertIn('id="drift-read_ms_total"', page)

    def test_an_interrupt_ends_both_sides_and_resume_continues_the_pairs(self):
        tool = subprocess.Popen([sys.executable, TOOL, "--results", self.results, "--name", "m", "--no-plots", "run", "--check", "0",
                                 "--binary", FAKE_BENCH, "--allocators", "system,system", "--runs", "3", "--seed",
                                 "7", "--yes", "--paired"], env=self.env("report report wait"),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        bench, _ = map(int, wait_for(os.path.join(self.state, "waiting")).split())
        tool.send_signal(signal.SIGTERM)
        out, err = tool.communicate(timeout=GUARD_S)
        self.assertEqual(tool.returncode, 128 + signal.SIGTERM, err)
        self.assertTrue(gone(bench))
        self.assertEqual(sorted(self.records()), ["system-1", "system-2-1"])  # the finished pair, whole
        self.assertIn("resume with --resume", err)
        done = run_tool("--no-plots", "run", "--check", "0", "--binary", FAKE_BENCH, "--allocators", "system,system", "--runs", "3",
                        "--yes", "--paired", "--resume", self.folder(), results=self.results, env=self.env("report"),
                        timeout=GUARD_S)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(len(self.records()), 6)
        self.assertEqual(self.document()["runs_finished"], 6)

    def test_one_side_ending_badly_ends_the_pair_at_once(self):
        # The first side to start ends (a cancel's SIGTERM, or a crash); the other hangs. Its silence
        # limit of 10 minutes is not waited out: the pair is lost, and both sides end at once.
        done = self.paired("term hang", "--run-timeout", "10m", runs="6")
        self.assertEqual(done.returncode, 128 + signal.SIGTERM, done.stderr)
        self.assertEqual(self.records(), {})  # the pair is run again whole on resume
        self.setUp()
        # Every two starts in a row are a crash and a hang, whichever side starts first, and whether or
        # not a side ended with its pair had started at all.
        done = self.paired("exit3 hang exit3 hang exit3 hang", "--run-timeout", "10m", runs="2")
        self.assertEqual(done.returncode, 1, done.stderr)
        causes = [record["failed"] for record in self.records().values()]
        self.assertEqual(len(causes), 4, causes)
        self.assertEqual(sum(cause.startswith("ended with its pair: the other side, ") for cause in causes), 2, causes)
        self.assertTrue(all("exited with status 3" in cause for cause in causes), causes)

    def test_a_pair_needs_two_cpus_and_the_memory_of_two_runs(self):
        done = subprocess.run(["taskset", "-c", "0", sys.executable, TOOL, "--results", self.results, "--no-plots",
                               "run", "--check", "0", "--binary", FAKE_BENCH, "--allocators", "system,system", "--runs", "3", "--yes",
                               "--paired"], capture_output=True, text=True, env=self.env("report"), timeout=GUARD_S)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr.splitlines(), ["compare-runs: error: not started: a paired matrix runs two "
                                                    "benchmarks at once, each on a CPU of its own; this process may "
                                                    "use 1"])
        earlier = planning.Earlier(150.0, 10, 20.0, 3 << 20)
        rows = [(None, 2, 8 << 20, None), (None, 2, 5 << 20, "2 × 2.6 GiB (a run here), and 5.0 GiB are available"),
                (earlier, 2, 5 << 20, "2 × 3.0 GiB (the largest of earlier runs of this binary), and 5.0 GiB"),
                (earlier, 2, 7 << 20, None)]
        for before, cpus, available, why in rows:
            with self.subTest(available=available):
                found = PAIRED.machine_problem(before, cpus, available)
                self.assertEqual(found is None, why is None, found)
                if why:
                    self.assertIn(why, found)
        for extra, message in ((["--max-runs", "6"], "--paired takes a fixed number of pairs"),
                               (["--pin"], "--paired pins each side of a pair to a CPU of its own"),
                               (["--baseline", "system-2"], "--paired pairs every configuration with the first")):
            with self.subTest(message):
                done = self.paired("report", *extra)
                self.assertEqual(done.returncode, 1)
                self.assertIn(message, done.stderr)


@unittest.skipUnless(TWO_CPUS, "one CPU: no pair can run here")
class Experiment(StandIn):
    def test_blocks_of_pairs_and_solo_runs_set_side_by_side(self):
        # The label's side is 10% slower; each run has a speed of its own (log-normal 5%) and each
        # side a little noise of its own: pairs share the first, solo runs do not.
        configs = os.path.join(self.state, "c.toml")
        with open(configs, "w") as f:
            f.write('[configs.base]\nallocator = "system"\nenv = { FAKE_BENCH_SCALE = "1.0", FAKE_BENCH_NOISE = '
                    '"0.05" }\n[configs.slow]\nallocator = "system"\nenv = { FAKE_BENCH_SCALE = "1.1", '
                    'FAKE_BENCH_NOISE = "0.05" }\n')
        done = subprocess.run([EXPERIMENT, "x", "2", "3", "base,slow", "--binary", FAKE_BENCH, "--configs", configs,
                               "--results", self.results], capture_output=True, text=True, env=self.env("noisy"),
                              timeout=GUARD_S)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(sorted(os.listdir(self.results)), ["store.sqlite", "x-1-paired", "x-1-solo", "x-2-paired",
                                                            "x-2-solo"])
        self.assertLess(done.stderr.index("block 1 of 2, paired"), done.stderr.index("block 1 of 2, solo"))
        self.assertLess(done.stderr.index("block 2 of 2, solo"), done.stderr.index("block 2 of 2, paired"))
        folders = [os.path.join(self.results, n) for n in sorted(os.listdir(self.results)) if n.startswith("x-")]
        table = subprocess.run([EXPERIMENT, "tables", *folders], capture_output=True, text=True, timeout=GUARD_S)
        self.assertEqual(table.returncode, 0, table.stderr)
        rows = [[c.strip() for c in line.split("|")[1:-1]] for line in table.stdout.splitlines()
                if line.startswith("| all blocks | sum of read times")]
        self.assertEqual(len(rows), 2, table.stdout)
        spreads, ratios = rows
        self.assertEqual((spreads[2], spreads[5]), ("6", "6, 6"))
        self.assertRegex(spreads[8], r"^×\d+\.\d\d \[\d+\.\d\d, \d+\.\d\d\]$")  # the gain, with its interval
        paired_ratio, solo_ratio = (float(cell.split()[0].strip("×")) for cell in ratios[2:4])
        self.assertAlmostEqual(paired_ratio, 1.1, delta=0.05)
        self.assertAlmostEqual(solo_ratio, 1.1, delta=0.12)
        chosen = subprocess.run([EXPERIMENT, "tables", "--tables", "pairing-ratio,pairing", *folders],
                                capture_output=True, text=True, timeout=GUARD_S)
        self.assertEqual([line for line in chosen.stdout.splitlines() if line.startswith("### ")],
                         ["### Pairs against solo runs, block by block",
                          "### Pairs against solo runs: the ratio of the two configurations"])  # in the tool's order
        chosen = subprocess.run([sys.executable, TOOL, "noise", "--tables", "covariate,spread", *folders],
                                capture_output=True, text=True, timeout=GUARD_S)
        self.assertEqual([line for line in chosen.stdout.splitlines() if line.startswith("### ")],
                         ["### Spread over runs (coefficient of variation)",
                          "### A within-run control (regression on a covariate, CUPED)"])  # the core's noise tables
        unknown = subprocess.run([EXPERIMENT, "tables", "--tables", "spread", *folders], capture_output=True,
                                 text=True, timeout=GUARD_S)
        self.assertEqual((unknown.returncode, unknown.stderr.strip()),
                         (1, "pairing-experiment: error: --tables spread: no table spread (the tables: pairing, pairing-ratio)"))


def paired_runs(plan, ratios):
    """Finished runs of a paired plan: each pair's sides ran together; the label's side is the
    baseline's data phase times its label's ratio at that pair (ratios: label -> one per pair)."""
    (template,) = fake_runs({"t": [(100000, 2500)]})
    runs, seen = [], {}
    for pair in plan.planned_pairs():
        k = seen[pair.label] = seen.get(pair.label, 0) + 1
        phase = 100000 + 1000 * pair.number  # the machine's speed at that pair, shared by both sides
        for label, index, value in ((pair.label, pair.round, int(phase * ratios[pair.label][k - 1])),
                                    (plan.configs[0].label, pair.baseline_run, phase)):
            record = dataclasses.replace(template.record, wall_s=100.0, pairing=Pairing("x", pair.number, True, 0, 100.0))
            runs.append(dataclasses.replace(template, label=label, index=index, record=record,
                                            report=dataclasses.replace(template.report, phase_ms=value)))
    return runs


class PairedVerdicts(unittest.TestCase):
    def plan(self, pairs, labels=("a", "b")):
        configs = tuple(Config(label, label, Settings("system"), None, None, None, "/b", "a" * 64)
                        for label in ("base", *labels))
        return Plan("/b", "a" * 64, configs, pairs, 7, tuple(labels for _ in range(pairs)), paired=True)

    def analysed(self, plan, ratios):
        runs = paired_runs(plan, ratios)
        return analysis.analyse(Collected("run", tuple(runs), Context(), "folder", plan), "base",
                                analysis.check_same_workload(runs))

    def test_each_label_is_judged_by_its_own_pairs_and_every_baseline_run_counts(self):
        # 2 labels × 4 pairs: 16 runs, 8 of them the baseline's; each label's comparison stands on its 4 pairs.
        results = self.analysed(self.plan(4), {"a": [1.1] * 4, "b": [1.0] * 4})
        self.assertEqual((results.runs_planned, results.runs_finished), (16, 16))
        self.assertEqual(results.statistics["base"]["phase_ms"].n, 8)
        for row in results.comparisons:
            self.assertEqual((row.n, row.baseline_n), (4, 4), row)
        phase = {row.label: row for row in results.comparisons if row.figure == "phase_ms"}
        self.assertIs(phase["a"].verdict, Verdict.TOO_FEW)  # 4 pairs: the smallest p is 2/16
        self.assertIn("signed-rank test", words.method(results))

    def test_seven_pairs_decide_what_their_ratios_all_say(self):
        results = self.analysed(self.plan(7), {"a": [1.1, 1.12, 1.09, 1.11, 1.1, 1.13, 1.08], "b": [1.0] * 7})
        phase = {row.label: row for row in results.comparisons if row.figure == "phase_ms"}
        self.assertIs(phase["a"].verdict, Verdict.HIGHER)
        self.assertAlmostEqual(phase["a"].ratio, 1.1, delta=0.01)
        self.assertAlmostEqual(phase["a"].p, 2 / 2 ** 7)
        self.assertIs(phase["b"].verdict, Verdict.SAME)

    def test_the_committed_pairs_are_judged_by_the_signed_rank_test(self):
        with tempfile.TemporaryDirectory() as results:
            done = run_tool("--no-plots", "reports", os.path.join(FINDINGS, "pairing-aa-1-paired"), results=results,
                            timeout=GUARD_S)
            self.assertEqual(done.returncode, 0, done.stderr)
            folder = done.stdout.splitlines()[-1].removeprefix("results: ")
            doc = read_json(os.path.join(folder, "results.json"))
        pairs = {p["figure"]: len(p["ratios"]) for p in doc["pairs"]}
        for row in doc["comparisons"]:
            self.assertEqual((row["n"], row["baseline_n"]), (pairs[row["figure"]],) * 2)
        self.assertNotIn("pairs_compete", {w["kind"] for w in doc["warnings"]})


class Plans(unittest.TestCase):
    def test_the_pairs_of_a_plan_and_their_runs(self):
        configs = tuple(Config(label, label, Settings("system"), None, None, None, "/b", "a" * 64)
                        for label in ("base", "a", "b"))
        plan = Plan("/b", "a" * 64, configs, 2, 7, (("b", "a"), ("a", "b")), paired=True)
        pairs = plan.planned_pairs()
        self.assertEqual([(p.number, p.round, p.label, p.baseline_run) for p in pairs],
                         [(1, 1, "b", 2), (2, 1, "a", 1), (3, 2, "a", 3), (4, 2, "b", 4)])
        self.assertEqual([(p.label_cpu, p.label_first) for p in pairs], [(0, True), (1, True), (0, False),
                                                                         (1, False)])
        self.assertEqual(plan.planned_runs(), [(1, "b"), (2, "base"), (1, "a"), (1, "base"), (2, "a"), (3, "base"),
                                               (2, "b"), (4, "base")])


if __name__ == "__main__":
    unittest.main()
