"""Paired runs: each run of a label starts together with a run of the baseline, each on a CPU of
its own, the sides taking the CPUs and the start in turn; every pair proves that it ran
together; an interrupt ends both and keeps every finished pair; --resume continues pairs; a
machine that cannot hold a pair is refused. The stand-in plays the benchmark."""

import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from support import FAKE_BENCH, TOOL, run_tool
from test_faults import gone, wait_for
from test_matrix import StandIn
from compare_runs import planning
from compare_runs.model import Config, Plan, Settings

TWO_CPUS = len(os.sched_getaffinity(0)) >= 2
EXPERIMENT = os.path.join(os.path.dirname(TOOL), "pairing-experiment")
FINDINGS = os.path.join(os.path.dirname(os.path.dirname(TOOL)), "docs", "findings")


def read_json(path):
    with open(path) as f:
        return json.load(f)


@unittest.skipUnless(TWO_CPUS, "one CPU: no pair can run here")
class Pairs(StandIn):
    def paired(self, script, *extra, runs="4"):
        return run_tool("--name", "m", "--no-plots", "run", "--binary", FAKE_BENCH, "--allocators", "system,system",
                        "--runs", runs, "--seed", "7", "--yes", "--paired", *extra, results=self.results,
                        env=self.env(script), timeout=120)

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
        tool = subprocess.Popen([sys.executable, TOOL, "--results", self.results, "--name", "m", "--no-plots", "run",
                                 "--binary", FAKE_BENCH, "--allocators", "system,system", "--runs", "3", "--seed",
                                 "7", "--yes", "--paired"], env=self.env("report report wait"),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        bench, _ = map(int, wait_for(os.path.join(self.state, "waiting")).split())
        tool.send_signal(signal.SIGTERM)
        out, err = tool.communicate(timeout=30)
        self.assertEqual(tool.returncode, 128 + signal.SIGTERM, err)
        self.assertTrue(gone(bench))
        self.assertEqual(sorted(self.records()), ["system-1", "system-2-1"])  # the finished pair, whole
        self.assertIn("resume with --resume", err)
        done = run_tool("--no-plots", "run", "--binary", FAKE_BENCH, "--allocators", "system,system", "--runs", "3",
                        "--yes", "--paired", "--resume", self.folder(), results=self.results, env=self.env("report"),
                        timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(len(self.records()), 6)
        self.assertEqual(self.document()["runs_finished"], 6)

    def test_a_pair_needs_two_cpus_and_the_memory_of_two_runs(self):
        done = subprocess.run(["taskset", "-c", "0", sys.executable, TOOL, "--results", self.results, "--no-plots",
                               "run", "--binary", FAKE_BENCH, "--allocators", "system,system", "--runs", "3", "--yes",
                               "--paired"], capture_output=True, text=True, env=self.env("report"), timeout=60)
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
                found = planning.paired_check(before, cpus, available)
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
                              timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(sorted(os.listdir(self.results)), ["x-1-paired", "x-1-solo", "x-2-paired", "x-2-solo"])
        self.assertLess(done.stderr.index("block 1 of 2, paired"), done.stderr.index("block 1 of 2, solo"))
        self.assertLess(done.stderr.index("block 2 of 2, solo"), done.stderr.index("block 2 of 2, paired"))
        table = subprocess.run([sys.executable, TOOL, "noise", *(os.path.join(self.results, n)
                                                                 for n in sorted(os.listdir(self.results)))],
                               capture_output=True, text=True, timeout=120)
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
        chosen = subprocess.run([sys.executable, TOOL, "noise", "--tables", "pairing-ratio,spread",
                                 *(os.path.join(self.results, n) for n in sorted(os.listdir(self.results)))],
                                capture_output=True, text=True, timeout=120)
        self.assertEqual([line for line in chosen.stdout.splitlines() if line.startswith("### ")],
                         ["### Spread over runs (coefficient of variation)",
                          "### Pairs against solo runs: the ratio of the two configurations"])  # in the tool's order


class Competing(unittest.TestCase):
    def test_sides_that_moved_against_each_other_are_named(self):
        # Two blocks of this machine's A/A pairs: in the first the sides competed, in the third the
        # machine's drift carried both.
        rows = [("pairing-aa-1-paired", {"read_ms_total", "build_ms", "phase_ms"}),
                ("pairing-aa-3-paired", {"base_test_ms"})]
        for name, competing in rows:
            with self.subTest(name), tempfile.TemporaryDirectory() as results:
                done = run_tool("--no-plots", "reports", os.path.join(FINDINGS, name), results=results, timeout=120)
                self.assertEqual(done.returncode, 0, done.stderr)
                folder = done.stdout.splitlines()[-1].removeprefix("results: ")
                doc = read_json(os.path.join(folder, "results.json"))
                named = {w["figure"] for w in doc["warnings"] if w["kind"] == "pairs_compete"}
                self.assertEqual(named, competing)
                pairs = {p["figure"]: p["correlation"] for p in doc["pairs"]}
                self.assertTrue(all(pairs[figure] < 0 for figure in named))
                with open(os.path.join(folder, "summary.md")) as f:
                    self.assertEqual(f.read().count("may be too confident"), len(competing))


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
