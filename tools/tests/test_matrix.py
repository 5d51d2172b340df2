"""Run mode's plumbing, in milliseconds, with a stand-in for the benchmark: runs written as they
end, failed runs recorded, both streams drained, interrupt and resume, allocator search."""

import dataclasses
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

from support import FAKE_BENCH, GUARD_S, TOOL, run_tool
from compare_runs import ToolError, configs, files, proof, results_store, runner, session
from compare_runs.model.plan import Plan
from compare_runs.model.runs import Build, Config, Settings


def running(pid):
    """Whether the process exists and is not a zombie waiting to be reaped."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


class StandIn(unittest.TestCase):
    def setUp(self):
        self.results = tempfile.mkdtemp()
        self.state = tempfile.mkdtemp()

    def env(self, script):
        return {**os.environ, "FAKE_BENCH_DIR": self.state, "FAKE_BENCH_SCRIPT": script}

    def run_matrix(self, script, *extra, runs="2", extra_plots=False):
        return run_tool("--name", "m", *(() if extra_plots else ("--no-plots",)), "run", "--check", "0", "--binary", FAKE_BENCH,
                        "--allocators", "system,system", "--runs", runs, "--seed", "7", "--yes", *extra,
                        results=self.results, env=self.env(script), timeout=GUARD_S)

    def folder(self):
        return os.path.join(self.results, "m")

    def document(self):
        with open(os.path.join(self.folder(), "results.json")) as f:
            return json.load(f)

    def starts(self):
        with open(os.path.join(self.state, "starts")) as f:
            return int(f.read())

    def records(self):
        return sorted(name for name in os.listdir(os.path.join(self.folder(), "runs")) if name.endswith(".json"))


class Matrix(StandIn):
    def test_a_whole_matrix_writes_every_run_and_the_comparison(self):
        done = self.run_matrix("report")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.records(), ["system-1.json", "system-2-1.json", "system-2-2.json", "system-2.json"])
        doc = self.document()
        self.assertEqual(doc["plan"]["seed"], 7)
        self.assertEqual([sorted(labels) for labels in doc["plan"]["order"]], [["system", "system-2"]] * 2)
        self.assertEqual({row["figure"] for row in doc["comparisons"]}, {
            "final_mem_mb", "peak_rss_mb", "read_ms_total", "build_ms", "base_test_ms", "phase_ms"})
        self.assertEqual({row["verdict"] for row in doc["comparisons"]}, {"too few runs"})  # 2 runs each
        record = doc["runs"][0]["record"]
        for key in ("status", "wall_s", "peak_rss_kib", "user_s", "system_s", "minor_faults", "major_faults",
                    "voluntary_switches", "involuntary_switches", "preload_verified"):
            self.assertIn(key, record)
        self.assertIn("| system-2 |", done.stdout)
        self.assertTrue(done.stdout.rstrip().endswith(f"results: {self.folder()}"))

    def test_failed_runs_are_recorded_named_and_the_matrix_goes_on(self):
        done = self.run_matrix("report exit3 kill report")
        self.assertEqual(done.returncode, 1)
        doc = self.document()
        causes = sorted(f["cause"] for f in doc["failed_runs"])
        self.assertEqual(causes, [
            "exited with status 3: bucketbench: the run ended on an exception: std::bad_alloc: std::bad_alloc",
            "killed by SIGKILL (the kernel's out-of-memory killer sends this)"])
        self.assertEqual(doc["runs_finished"], 2)
        self.assertEqual(len(self.records()), 4)
        self.assertIn("2 run(s) FAILED", done.stderr)
        with open(os.path.join(self.folder(), "summary.md")) as f:
            summary = f.read()
        self.assertIn("**Failed runs**", summary)
        self.assertIn("killed by SIGKILL", summary)

    def test_a_flood_on_stderr_cannot_block_the_run(self):
        done = self.run_matrix("flood", runs="1")
        self.assertEqual(done.returncode, 0, done.stderr[-500:])
        self.assertEqual(os.path.getsize(os.path.join(self.folder(), "runs", "system-1.stderr")), 4096 * 1024)

    def test_interrupt_keeps_finished_runs_and_resume_runs_only_the_missing(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                self.setUp()
                tool = subprocess.Popen([sys.executable, TOOL, "--results", self.results, "--name", "m",
                                         "--no-plots", "run", "--check", "0",
                                         "--binary", FAKE_BENCH, "--allocators", "system,system", "--runs", "2",
                                         "--seed", "7", "--yes"], env=self.env("report wait"), stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
                waiting = os.path.join(self.state, "waiting")
                deadline = time.monotonic() + 30
                while not os.path.exists(waiting) and time.monotonic() < deadline:
                    time.sleep(0.02)
                with open(waiting) as f:
                    bench_pid, child_pid = map(int, f.read().split())
                tool.send_signal(sig)
                out, err = tool.communicate(timeout=GUARD_S)
                self.assertEqual(tool.returncode, 128 + sig, err)
                # The benchmark and what it started: killed, not left running.
                self.assertFalse(running(bench_pid))
                deadline = time.monotonic() + 5  # the orphaned child is reaped by whoever adopts it
                while running(child_pid) and time.monotonic() < deadline:
                    time.sleep(0.02)
                self.assertFalse(running(child_pid), "the benchmark's own child outlived the interrupt")
                self.assertEqual(len(self.records()), 1)
                doc = self.document()
                self.assertTrue(doc["interrupted"])
                self.assertEqual((doc["runs_finished"], doc["runs_planned"]), (1, 4))
                with open(os.path.join(self.folder(), "summary.md")) as f:
                    self.assertIn("INTERRUPTED: 1 of 4 runs", f.read())
                self.assertIn(f"--resume {self.folder()}", err)

                starts_before = self.starts()
                done = run_tool("--no-plots", "run", "--check", "0", "--binary", FAKE_BENCH, "--allocators", "system,system",
                                "--runs", "2", "--yes", "--resume", self.folder(), results=self.results,
                                env=self.env("report"), timeout=GUARD_S)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(self.starts() - starts_before, 3)
                self.assertEqual(len(self.records()), 4)
                # The store got each finished run as it was recorded, and the resume added only the new ones.
                with results_store.Store(os.path.join(self.results, "store.sqlite"), create=False) as store:
                    self.assertEqual(store.counts(), {"machines": 1, "configurations": 2, "sittings": 1, "runs": 4})
                doc = self.document()
                self.assertFalse(doc["interrupted"])
                # The context keeps the matrix's start; the resume is recorded beside it.
                with open(os.path.join(self.folder(), "plan.json")) as f:
                    plan = json.load(f)
                self.assertEqual(doc["context"]["date"], plan["started"]["date"])
                self.assertEqual(doc["context"]["load_average_start"], plan["started"]["load_average"])
                self.assertEqual(doc["context"]["resumes"], plan["resumes"])
                self.assertEqual(len(plan["resumes"]), 1)
                with open(os.path.join(self.folder(), "summary.md")) as f:
                    self.assertIn(f"; resumed {plan['resumes'][0]['date']} at load", f.read())

    def test_resume_refuses_another_plan(self):
        configs = os.path.join(self.state, "configs.toml")
        with open(configs, "w") as f:
            f.write('[configs.arena]\nallocator = "system"\nenv = { MALLOC_ARENA_MAX = "1" }\n')
        base = ["--binary", FAKE_BENCH, "--configs", configs, "--allocators", "system,arena", "--yes", "--check", "0"]
        done = run_tool("--name", "m", "--no-plots", "run", *base, "--runs", "1", results=self.results,
                        env=self.env("report"), timeout=GUARD_S)
        self.assertEqual(done.returncode, 0, done.stderr)
        changed = {
            "env": '[configs.arena]\nallocator = "system"\nenv = { MALLOC_ARENA_MAX = "2" }\n',
            "huge_pages": '[configs.arena]\nallocator = "system"\nenv = { MALLOC_ARENA_MAX = "1" }\n'
                          'huge_pages = true\n',
        }
        rows = [(["--runs", "2"], None, "the runs differ (1 there, 2 here)"),
                (["--runs", "1", "--allocators", "system"], None, "the configurations differ"),
                (["--runs", "1", "--binary", sys.executable], None, "the binary differs"),
                (["--runs", "1"], changed["env"], 'the configuration arena differs: env: {"MALLOC_ARENA_MAX": "1"} '
                                                  'there, {"MALLOC_ARENA_MAX": "2"} here'),
                (["--runs", "1"], changed["huge_pages"], "the configuration arena differs: huge_pages: false there, "
                                                         "true here")]
        for extra, file_text, message in rows:
            with self.subTest(message, file=file_text):
                other = os.path.join(self.state, "other.toml")
                with open(other, "w") as f:
                    f.write(file_text or open(configs).read())
                args = ["--no-plots", "run", *base[:2], "--configs", other, *base[4:], *extra,
                        "--resume", self.folder()]
                done = run_tool(*args, results=self.results, env=self.env("report"), timeout=GUARD_S)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertEqual(done.stderr.count("\n"), 1, done.stderr)
                self.assertIn(f"{self.folder()}: not the same plan, so not resumed: {message}", done.stderr)


NOISY = """\
[configs.base]
allocator = "system"
env = { FAKE_BENCH_SCALE = "1.0", FAKE_BENCH_NOISE = "0.02" }

[configs.slower]
allocator = "system"
env = { FAKE_BENCH_SCALE = "1.3", FAKE_BENCH_NOISE = "0.02" }

[configs.same]
allocator = "system"
env = { FAKE_BENCH_SCALE = "1.0", FAKE_BENCH_NOISE = "0.02", FAKE_BENCH_STREAM = "same" }
"""


class Adaptive(StandIn):
    """Rounds added while comparisons are open: a clear difference stops the matrix early, a
    difference these runs cannot tell runs it to its largest size, the budget stops it, and a
    resumed matrix goes on where it stopped."""

    def adaptive(self, allocators, *extra, script="noisy"):
        configs = os.path.join(self.state, "noisy.toml")
        with open(configs, "w") as f:
            f.write(NOISY)
        return run_tool("--name", "m", "--no-plots", "run", "--check", "0", "--binary", FAKE_BENCH, "--configs", configs,
                        "--allocators", allocators, "--seed", "3", *extra, results=self.results,
                        env=self.env(script), timeout=GUARD_S)

    def rounds(self):
        return max(run["run"] for run in self.document()["runs"])

    def test_a_clear_difference_stops_the_matrix_early(self):
        done = self.adaptive("base,slower", "--runs", "4", "--max-runs", "10")
        self.assertEqual(done.returncode, 0, done.stderr)
        doc = self.document()
        verdicts = {row["figure"]: row["verdict"] for row in doc["comparisons"]}
        self.assertEqual(verdicts["read_ms_total"], "higher")
        self.assertEqual(verdicts["final_mem_mb"], "same")
        self.assertTrue(all(v in ("lower", "higher", "same") for v in verdicts.values()), verdicts)
        self.assertLess(self.rounds(), 10)
        self.assertIn(f"no more rounds: every comparison is decided after {self.rounds()} rounds", done.stderr)
        self.assertIn("comparison(s) still open, so every configuration runs again", done.stderr)
        self.assertEqual(doc["plan"]["max_runs"], 10)

    def test_what_these_runs_cannot_tell_runs_to_the_largest_size_or_the_budget(self):
        done = self.adaptive("base,same", "--runs", "4", "--max-runs", "6", "--threshold", "0.5")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.rounds(), 6)
        verdicts = {row["verdict"] for row in self.document()["comparisons"]}
        self.assertIn("~", verdicts)
        self.assertNotIn("higher", verdicts)
        self.setUp()
        done = self.adaptive("base,same", "--runs", "4", "--max-runs", "6", "--budget", "0.1s")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.rounds(), 4)
        self.assertIn("no more rounds: the budget of 0 s allows no further round (", done.stderr)

    def test_re_analysis_keeps_the_design_and_the_threshold_it_ran_with(self):
        done = self.adaptive("base,slower", "--runs", "4", "--max-runs", "10", "--threshold", "5%")
        self.assertEqual(done.returncode, 0, done.stderr)
        live = self.document()

        def verdicts(doc):
            return [(c["figure"], c["verdict"], c["ci"], c["equivalence_ci"], c["level"], c["decided_at"])
                    for c in doc["comparisons"]]

        def reanalysed(item, *extra):
            again = run_tool("--no-plots", "reports", item, *extra, results=self.results, timeout=GUARD_S)
            self.assertEqual(again.returncode, 0, again.stderr)
            folder = again.stdout.splitlines()[-1].removeprefix("results: ")
            with open(os.path.join(folder, "results.json")) as f:
                return json.load(f), again.stdout, open(os.path.join(folder, "report.html"), encoding="utf-8").read()
        for item in (os.path.join(self.folder(), "results.json"), self.folder()):
            with self.subTest(item=os.path.basename(item)):
                doc, _, _ = reanalysed(item)
                self.assertEqual(verdicts(doc), verdicts(live))
                self.assertEqual((doc["threshold"], doc["method"]["looks"]), (0.05, live["method"]["looks"]))
        # A threshold given on purpose is used, and marked on every output.
        doc, summary, page = reanalysed(os.path.join(self.folder(), "results.json"), "--threshold", "2%")
        self.assertEqual(doc["threshold"], 0.02)
        (changed,) = [w for w in doc["warnings"] if w["kind"] == "threshold_changed"]
        self.assertEqual(changed["values"], {"recorded": 0.05, "used": 0.02})
        sentence = "judged at a threshold of 2.0% given on the command line, NOT the 5.0% that these runs were planned with"
        self.assertEqual(changed["text"], sentence)
        self.assertIn(sentence, summary)
        self.assertIn(sentence, page.split('class="alerts"')[1].split("</div>")[0])

    def test_a_resumed_adaptive_matrix_goes_on_where_it_stopped(self):
        whole = self.adaptive("base,slower", "--runs", "4", "--max-runs", "10")
        self.assertEqual(whole.returncode, 0, whole.stderr)
        expected = (self.rounds(), [(row["figure"], row["verdict"]) for row in self.document()["comparisons"]])
        # The same matrix, stopped after 9 runs (in round 5), then resumed.
        self.setUp()
        script = " ".join(["noisy"] * 9 + ["wait"])
        configs = os.path.join(self.state, "noisy.toml")
        with open(configs, "w") as f:
            f.write(NOISY)
        tool = subprocess.Popen([sys.executable, TOOL, "--results", self.results, "--name", "m", "--no-plots", "run", "--check", "0",
                                 "--binary", FAKE_BENCH, "--configs", configs, "--allocators", "base,slower",
                                 "--runs", "4", "--max-runs", "10", "--seed", "3"],
                                env=self.env(script), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        waiting = os.path.join(self.state, "waiting")
        deadline = time.monotonic() + 60
        while not os.path.exists(waiting) and time.monotonic() < deadline:
            time.sleep(0.02)
        tool.send_signal(signal.SIGINT)
        tool.communicate(timeout=GUARD_S)
        self.assertEqual(len(self.records()), 9)  # the interrupted run draws its noise again as in one go
        done = run_tool("--no-plots", "run", "--check", "0", "--binary", FAKE_BENCH, "--configs", configs, "--allocators",
                        "base,slower", "--runs", "4", "--max-runs", "10", "--resume", self.folder(),
                        results=self.results, env=self.env("noisy"), timeout=GUARD_S)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual((self.rounds(), [(row["figure"], row["verdict"]) for row in self.document()["comparisons"]]),
                         expected)


class Planning(StandIn):
    """What a plan can decide, said before anything runs; --dry-run; the time estimate."""

    def plan(self, *extra, script="report"):
        return run_tool("--name", "m", "--no-plots", "run", "--check", "0", "--binary", FAKE_BENCH, "--allocators",
                        "system,system,system", "--seed", "7", *extra, results=self.results, env=self.env(script),
                        timeout=GUARD_S, stdin=subprocess.DEVNULL)

    def test_a_plan_that_cannot_decide_is_refused_without_yes(self):
        done = self.plan("--runs", "4")  # 4 against 4 runs give p = 0.029 at best; 2 labels ask 0.025
        self.assertEqual(done.returncode, 1)
        lines = done.stderr.splitlines()
        self.assertEqual(len(lines), 2, done.stderr)
        self.assertEqual(lines[0], "compare-runs: WARNING: NO verdict is reachable with 4 runs per label and 2 "
                                   "label(s) compared at α = 0.05: even runs that differ in every pair cannot get "
                                   "there; a fixed design needs --runs 5 or more")
        self.assertIn("pass --yes to run it all the same", lines[1])
        self.assertEqual(os.listdir(self.results), [])
        self.assertFalse(os.path.exists(os.path.join(self.state, "starts")))
        done = self.plan("--runs", "4", "--max-runs", "4")  # the largest size is checked the same way
        self.assertEqual(done.returncode, 1)
        done = self.plan("--runs", "1", "--yes")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("WARNING: NO verdict is reachable", done.stderr)

    def test_a_plan_that_can_decide_starts_without_a_warning_and_reports_each_run(self):
        done = self.plan("--runs", "5")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn("WARNING: NO verdict", done.stderr)
        self.assertIn("verdicts are reachable with 5 runs per label", done.stderr)
        finished = [line for line in done.stderr.splitlines() if " finished in " in line]
        self.assertEqual(len(finished), 15)
        self.assertRegex(finished[0], r"^compare-runs: \[1\] system(-\d)? run 1 finished in \d+ s; time left "
                                      r"unknown|about \d+ s left$")
        self.assertRegex(finished[-1], r"about 0 s left$")

    def test_a_dry_run_runs_nothing_and_writes_nothing(self):
        done = self.plan("--runs", "5", "--max-runs", "20", "--dry-run")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.state, "starts")))
        self.assertEqual(os.listdir(self.results), [])
        text = done.stdout
        for expected in ("dry run: nothing is built or written, and no matrix is run", "  system    the system allocator",
                         "order (shuffle seed 7):", "round 20:", "(only while comparisons are open)",
                         "what it can decide: verdicts are reachable from 6 runs per label on (5 runs per label, up "
                         "to 20, 2 label(s) compared; a fixed design would need --runs 5)",
                         "a first guess from this machine's base test, 13 ms, timed once"):
            self.assertIn(expected, text)

    def test_the_time_estimate_comes_from_earlier_runs_of_the_same_binary(self):
        self.assertEqual(self.plan("--runs", "5").returncode, 0)
        # A comparison of that matrix keeps copies of its runs: they are not counted again.
        again = run_tool("--no-plots", "reports", os.path.join(self.results, "m", "results.json"),
                         results=self.results)
        self.assertEqual(again.returncode, 0, again.stderr)
        done = run_tool("--no-plots", "run", "--check", "0", "--binary", FAKE_BENCH, "--allocators", "system,jemalloc",
                        "--runs", "5", "--dry-run", results=self.results, env=self.env("report"), timeout=GUARD_S)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertRegex(done.stdout, r"time: about \d+ s for 10 runs \(\d+ s a run: the median of 15 earlier "
                                      r"run\(s\) of this binary here\)")

    def test_bad_design_values_are_one_error_line(self):
        rows = [(["--threshold", "-1"], "--threshold -1: must be a percentage from 0 to below 100"),
                (["--threshold", "x"], "--threshold x: not a percentage"),
                (["--runs", "5", "--max-runs", "3"], "--max-runs 3 is below --runs 5: it is the largest number of runs"),
                (["--budget", "soon"], "--budget soon: not a duration (like 90m, 2h, 1h30m or 45s)"),
                (["--budget", "0m"], "--budget 0m: must be longer than nothing")]
        for extra, message in rows:
            with self.subTest(message):
                done = self.plan(*extra)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(done.stderr.splitlines(), [f"compare-runs: error: {message}"])
                self.assertEqual(os.listdir(self.results), [])


class BusyMachine(StandIn):
    def test_a_run_beside_other_work_is_named_loudly_and_marked(self):
        """A busy loop beside the matrix keeps about one CPU of two busy through runs of some 15 s:
        every run is warned of as it ends, marked in the tables, and among the page's alerts, with
        the CPUs and load it had."""
        burner = subprocess.Popen([sys.executable, "-c", "while True: pass"])
        try:
            done = run_tool("--name", "m", "--no-plots", "run", "--check", "0", "--binary", FAKE_BENCH, "--allocators", "system,system",
                            "--runs", "1", "--yes", results=self.results,
                            env={**self.env("paced"), "FAKE_BENCH_PACE": "1.0"}, timeout=GUARD_S)
        finally:
            burner.kill()
            burner.wait()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("ran on a BUSY machine", done.stderr)
        self.assertIn("its times are NOT this configuration's alone", done.stderr)
        self.assertIn("⚠ machine busy", done.stdout)
        self.assertIn("run(s) ran on a BUSY machine", done.stdout)
        runs = self.document()["runs"]
        self.assertTrue(all(run["record"]["others_busy_s"] > 0 and run["record"]["load_average"] is not None
                            for run in runs), [run["record"]["others_busy_s"] for run in runs])
        with open(os.path.join(self.folder(), "report.html"), encoding="utf-8") as f:
            page = f.read()
        self.assertIn("BUSY", page.split('class="alerts"')[1].split("</div>")[0])

    def test_a_change_of_load_between_sittings_is_a_fact_that_changed(self):
        from compare_runs import history
        rows = [{"folder": name, "started": name, "facts": {"kernel": "k"}, "binaries": ["b"],
                 "values": [100.0 * (1 + i / 100) for i in range(5)], "conditions": {"others_busy": busy, "load": load}}
                for name, busy, load in (("quiet", [0.01] * 5, [1.0] * 5), ("busy", [1.2] * 5, [4.4] * 5),
                                         ("quiet-again", [0.02] * 5, [1.1] * 5))]
        steps = history.analyse("m", "system", "read_ms_total", rows).steps
        self.assertEqual(steps[0].changed, {"machine busy": ["0.01 CPUs", "1.20 CPUs (BUSY)"], "load": ["1.0", "4.4"]})
        self.assertEqual(set(steps[1].changed), {"machine busy", "load"})


class Identity(unittest.TestCase):
    """A configuration's identity covers everything that changes what runs: each part changed
    alone makes another plan, and a change of label or description alone does not."""

    def test_every_part_of_a_configuration_is_part_of_its_identity(self):
        config = Config("arena", "arena", Settings("system", {"MALLOC_ARENA_MAX": "1"}), None, None, "glibc 2.36",
                        "/b/bucketbench", "a" * 64)
        jemalloc = dataclasses.replace(config, settings=Settings("jemalloc"), library="/lib/libjemalloc.so.2",
                                       library_sha256="b" * 64)
        rows = [
            ("allocator", config, dataclasses.replace(config, settings=Settings("jemalloc", {"MALLOC_ARENA_MAX": "1"}))),
            ("environment", config, dataclasses.replace(config, settings=Settings("system", {"MALLOC_ARENA_MAX": "2"}))),
            ("huge pages", config, dataclasses.replace(config, settings=dataclasses.replace(config.settings,
                                                                                             huge_pages=True))),
            ("compiler", config, dataclasses.replace(config, settings=dataclasses.replace(
                config.settings, build=Build("clang++")))),
            ("CMake flags", dataclasses.replace(config, settings=dataclasses.replace(config.settings,
                                                                                      build=Build("g++"))),
             dataclasses.replace(config, settings=dataclasses.replace(config.settings, build=Build("g++", ("-O2",))))),
            ("binary by content", config, dataclasses.replace(config, binary_sha256="c" * 64)),
            ("library by content", jemalloc, dataclasses.replace(jemalloc, library_sha256="d" * 64)),
            ("library", jemalloc, dataclasses.replace(jemalloc, library="/opt/libjemalloc.so.2")),
        ]
        for what, saved, wanted in rows:
            with self.subTest(what):
                self.assertIsNotNone(session.plan_difference(plan_of(saved), plan_of(wanted)))
        same = dataclasses.replace(config, library_version="glibc 2.37", binary="/elsewhere/bucketbench")
        self.assertIsNone(session.plan_difference(plan_of(config), plan_of(same)))


def plan_of(config):
    return Plan("/b/bucketbench", "a" * 64, (config,), 1, 7, ((config.label,),))


class SettingsTakeEffect(StandIn):
    def config_file(self):
        path = os.path.join(self.state, "configs.toml")
        with open(path, "w") as f:
            f.write('[configs.arena]\nallocator = "system"\nenv = { MALLOC_ARENA_MAX = "1" }\n\n'
                    '[configs.thp]\nallocator = "system"\nenv = { MALLOC_ARENA_MAX = "2" }\n'
                    'huge_pages = true\n')  # asks for huge pages, with a setting that cannot give any
        return path

    def test_each_configuration_gets_its_settings_and_unproven_ones_are_marked(self):
        env = {**self.env("report"), "MALLOC_CONF": "narenas:7"}
        done = run_tool("--name", "m", "--no-plots", "run", "--check", "0", "--binary", FAKE_BENCH, "--configs", self.config_file(),
                        "--allocators", "arena,thp", "--runs", "1", "--yes", results=self.results, env=env, timeout=GUARD_S)
        self.assertEqual(done.returncode, 0, done.stderr)
        seen = []
        for start in (1, 2):
            with open(os.path.join(self.state, f"env-{start}.json")) as f:
                seen.append(json.load(f))
        self.assertCountEqual(seen, [{"MALLOC_ARENA_MAX": "1"}, {"MALLOC_ARENA_MAX": "2"}])
        doc = self.document()
        verified = {run["label"]: run["record"]["huge_pages_verified"] for run in doc["runs"]}
        self.assertEqual(verified, {"arena": None, "thp": False})
        sentence = "thp: no huge pages in run(s) 1: these runs count, but the setting did NOT take effect"
        self.assertIn(f"WARNING: {sentence}", done.stderr)  # the moment the run ended
        texts = "\n".join(w["text"] for w in doc["warnings"])
        self.assertIn(sentence, texts)
        self.assertIn({"kind": "not_verified", "label": "thp", "run": None, "figure": None,
                       "values": {"setting": "huge_pages", "runs": [1]}, "text": sentence}, doc["warnings"])
        self.assertIn("MALLOC_CONF", texts)  # inherited, not passed on
        self.assertEqual(doc["context"]["environment"], {"MALLOC_CONF": "narenas:7"})
        self.assertIn("| thp ⚠ no huge pages |", done.stdout)

    def test_a_pinned_run_is_proven_on_its_cpu_or_marked(self):
        cpus = sorted(os.sched_getaffinity(0))
        if len(cpus) < 2:
            self.skipTest("one CPU: nothing to pin apart")
        done = self.run_matrix("report", "--pin", runs="1")
        self.assertEqual(done.returncode, 0, done.stderr)
        records = [run["record"] for run in self.document()["runs"]]
        self.assertEqual({(r["cpus_allowed"], r["pin_verified"], r["tool_cpus"]) for r in records},
                         {(str(cpus[-1]), True, str(cpus[0]))})
        # With one CPU to run on there is nothing to pin apart: every run is marked, loudly.
        self.setUp()
        done = subprocess.run(["taskset", "-c", str(cpus[0]), sys.executable, TOOL, "--results", self.results,
                               "--name", "m", "--no-plots", "run", "--check", "0", "--binary", FAKE_BENCH, "--allocators",
                               "system,system", "--runs", "1", "--yes", "--pin"], capture_output=True, text=True,
                              env=self.env("report"), timeout=GUARD_S)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual({run["record"]["pin_verified"] for run in self.document()["runs"]}, {False})
        self.assertIn("WARNING: system: not pinned in run(s) 1", done.stderr)
        self.assertIn("system: not pinned in run(s) 1", "\n".join(w["text"] for w in self.document()["warnings"]))
        self.assertIn("| system ⚠ not pinned |", done.stdout)
        self.assertEqual(runner.cpus_allowed("Name:\tx\nCpus_allowed:\t2\nCpus_allowed_list:\t1\n"), "1")

    def test_each_memory_sample_is_taken_while_its_pass_runs(self):
        # The stand-in grows its resident set by 8 MiB after each pass's reads. Sampled while each
        # pass's reads run, the samples climb by 8 MiB a pass; sampled late (a report held back
        # in a buffer, or read after the run) they would be equal or missing.
        done = self.run_matrix("paced", runs="1")
        self.assertEqual(done.returncode, 0, done.stderr)
        for run in self.document()["runs"]:
            samples = run["record"]["smaps"]
            self.assertEqual(len(samples), 15)
            self.assertTrue(all(sample and sample["rss_kib"] for sample in samples), samples)
            steps = [b["rss_kib"] - a["rss_kib"] for a, b in zip(samples, samples[1:])]
            self.assertTrue(all(7 << 10 <= step <= 9 << 10 for step in steps), steps)

    def test_the_peak_is_the_benchmarks_own_read_as_it_exits(self):
        # This process holds 256 MiB; the stand-in about 62. The kernel's ru_maxrss of the run would
        # be this process's (at least 256 MiB): the peak recorded is the stand-in's own, read from
        # its status as it stopped at its exit. Where the kernel refuses the trace (a request it
        # does not know stands in for a refusal), the peak is read as the last pass's reads begin,
        # or the run has none: never ru_maxrss.
        held = bytearray(256 << 20)
        held[::4096] = b"\1" * (len(held) // 4096)
        config = Config("system", "system", Settings("system"), None, None, None, FAKE_BENCH, None)
        with mock.patch.dict(os.environ, self.env("report")):
            _, _, record = runner.run_once(config, lambda message: None, 60)
            self.assertEqual((record.peak_rss_from, record.peak_rss_at), ("VmHWM", "exit"))
            self.assertTrue(48 << 10 < record.peak_rss_kib < 200 << 10, record.peak_rss_kib)
            with mock.patch.object(runner.child, "PTRACE_TRACEME", 0x7FFF):
                _, _, record = runner.run_once(config, lambda message: None, 60)
        self.assertIn(record.peak_rss_at, ("last reads", None))
        self.assertTrue(record.peak_rss_kib is None or 48 << 10 < record.peak_rss_kib < 200 << 10, record)
        self.assertEqual(record.peak_rss_from, "VmHWM" if record.peak_rss_kib else None)
        del held

    def test_a_setting_the_allocator_rejects_is_never_counted_silently(self):
        done = self.run_matrix("report complain", runs="1")
        self.assertEqual(done.returncode, 1)
        causes = [f["cause"] for f in self.document()["failed_runs"]]
        self.assertEqual(causes, ["the allocator rejected or ignored a setting: "
                                  "<jemalloc>: Invalid conf pair: bogus_option:1"])


class Causes(unittest.TestCase):
    def test_failure_cause_in_words(self):
        rows = [
            (0, "", None),
            (3 << 8, "first\nbucketbench: std::bad_alloc\n\n", "exited with status 3: bucketbench: std::bad_alloc"),
            (1 << 8, "", "exited with status 1"),
            (signal.SIGKILL, "", "killed by SIGKILL (the kernel's out-of-memory killer sends this)"),
            (signal.SIGSEGV, "oops", "killed by SIGSEGV: oops"),
            (signal.SIGRTMIN + 2, "", f"killed by signal {signal.SIGRTMIN + 2}"),  # a real-time signal has no name
        ]
        for status_word, stderr, cause in rows:
            with self.subTest(cause):
                self.assertEqual(runner.failure_cause(status_word, stderr), cause)

    def test_a_failed_write_is_one_line_and_leaves_no_partial_file(self):
        folder = tempfile.mkdtemp()
        path = os.path.join(folder, "results.json")
        with mock.patch("os.fsync", side_effect=OSError(28, "No space left on device")):
            with self.assertRaises(ToolError) as caught:
                files.write_atomically(path, "{}")
        self.assertEqual(str(caught.exception), f"cannot write {path}: No space left on device")
        self.assertEqual(os.listdir(folder), [])


class Libraries(unittest.TestCase):
    def test_found_through_the_loader_cache_first(self):
        library = tempfile.NamedTemporaryFile(suffix=".so.2")
        self.assertEqual(configs.find_library(("libx.so.2",), {"libx.so.2": library.name}),
                         os.path.realpath(library.name))
        with mock.patch.object(configs, "library_dirs", return_value=[tempfile.mkdtemp()]):
            self.assertIsNone(configs.find_library(("libx.so.2",), {"libx.so.2": "/nonexistent/libx.so.2"}))

    def test_preload_check_reads_the_maps(self):
        maps = ("55d0c0000000-55d0c0001000 r--p 00000000 fe:01 123 /usr/bin/bucketbench\n"
                "7f0000000000-7f0000001000 r-xp 00000000 fe:01 456 /usr/lib/x86_64-linux-gnu/libc.so.6\n"
                "7ffd00000000-7ffd00021000 rw-p 00000000 00:00 0 [stack]\n")
        self.assertTrue(proof.library_mapped(maps, "/usr/lib/x86_64-linux-gnu/libc.so.6"))
        self.assertFalse(proof.library_mapped(maps, "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2"))


if __name__ == "__main__":
    unittest.main()
