"""A matrix that survives its users: runs never counted twice, one writer per folder, a hung
benchmark ended, every way the tool can end, a killed matrix analysed, a plan checked rather
than trusted, any plan size, and the folder's smaller faults. The stand-in benchmark plays
each fault in milliseconds to seconds."""

import contextlib
import io
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

from support import FAKE_BENCH, TOOL, fixture, read, run_tool, text_of
from test_matrix import StandIn, running
from compare_runs import ToolError, cli, files, layout, matrix, outputs
from compare_runs.model import Config, Settings


def wait_for(path, timeout=30):
    deadline = time.monotonic() + timeout
    while not os.path.exists(path) and time.monotonic() < deadline:
        time.sleep(0.02)
    with open(path) as f:
        return f.read()


def gone(pid, timeout=5):
    deadline = time.monotonic() + timeout
    while running(pid) and time.monotonic() < deadline:
        time.sleep(0.02)
    return not running(pid)


class Faults(StandIn):
    def tearDown(self):
        # What a killed stand-in started (its own child sleeps in its process group): never left behind.
        waiting = os.path.join(self.state, "waiting")
        if os.path.exists(waiting):
            with contextlib.suppress(ProcessLookupError, ValueError):
                os.killpg(int(text_of(waiting).split()[0]), signal.SIGKILL)

    def start(self, script, *extra, name="m"):
        return subprocess.Popen([sys.executable, TOOL, "--results", self.results, "--name", name, "--no-plots", "run",
                                 "--binary", FAKE_BENCH, "--allocators", "system,system", "--runs", "2", "--seed", "7",
                                 "--yes", *extra], env=self.env(script), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

    def resume(self, script="report", *extra):
        return run_tool("--no-plots", "run", "--binary", FAKE_BENCH, "--allocators", "system,system", "--runs", "2",
                        "--yes", "--resume", self.folder(), *extra, results=self.results, env=self.env(script),
                        timeout=60)

    def one_error_line(self, done, text):
        self.assertEqual(done.returncode, 1, done.stderr)
        lines = [line for line in done.stderr.splitlines() if not line.startswith("compare-runs: WARNING")]
        self.assertEqual(len(lines), 1, done.stderr)
        self.assertTrue(lines[0].startswith("compare-runs: error: "), lines[0])
        self.assertIn(text, lines[0])


class CountedOnce(Faults):
    def test_two_configurations_with_one_label_are_refused(self):
        configs = os.path.join(self.state, "c.toml")
        with open(configs, "w") as f:
            f.write('[configs.system-2]\nallocator = "system"\nenv = { FOO = "1" }\n')
        done = run_tool("--no-plots", "run", "--binary", FAKE_BENCH, "--configs", configs, "--allocators",
                        "system,system,system-2", "--runs", "3", "--yes", results=self.results,
                        env=self.env("report"), timeout=60)
        self.one_error_line(done, "two configurations would share the label system-2: 'system' given a second time "
                                  "and 'system-2'")
        self.assertFalse(os.path.exists(os.path.join(self.state, "starts")))
        self.assertEqual(os.listdir(self.results), [])

    def test_runs_given_twice_count_once_and_are_named(self):
        self.assertEqual(self.run_matrix("report", runs="5").returncode, 0)
        matrix_json = os.path.join(self.folder(), "results.json")
        first = run_tool("--no-plots", "--name", "again", "reports", matrix_json, results=self.results, timeout=60)
        self.assertEqual(first.returncode, 0, first.stderr)
        copies = os.path.join(self.results, "again", "results.json")
        # The same file twice, and a glob that also finds an earlier comparison's copies of the runs.
        for items in ([matrix_json, matrix_json], [matrix_json, copies]):
            with self.subTest(items=[os.path.relpath(i, self.results) for i in items]):
                done = run_tool("--no-plots", "reports", *items, results=self.results, timeout=60)
                self.assertEqual(done.returncode, 0, done.stderr)
                doc = json.loads(text_of(os.path.join(done.stdout.splitlines()[-1].removeprefix("results: "),
                                                      "results.json")))
                self.assertEqual({label: v["phase_ms"]["n"] for label, v in doc["statistics"].items()},
                                 {"system": 5, "system-2": 5})
                duplicates = [w for w in doc["warnings"] if w["kind"] == "duplicate_runs"]
                self.assertEqual(len(duplicates), 1)
                self.assertEqual(len(duplicates[0]["values"]["pairs"]), 10)
                self.assertIn("is counted ONCE", duplicates[0]["text"])


class OneWriter(Faults):
    def test_a_second_writer_is_refused_and_a_killed_ones_lock_does_not_block(self):
        tool = self.start("report wait")
        bench, _ = map(int, wait_for(os.path.join(self.state, "waiting")).split())
        done = self.resume()
        self.one_error_line(done, f"{self.folder()}: another compare-runs is writing this folder (pid {tool.pid}, "
                                  "started 20")
        # The writer killed outright: its benchmark dies with it, and its lock with its process.
        tool.send_signal(signal.SIGKILL)
        tool.communicate(timeout=30)
        self.assertTrue(gone(bench), "the benchmark outlived the tool that started it")
        done = self.resume()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(len(self.records()), 4)


class Hangs(Faults):
    def test_a_silent_run_is_ended_and_the_matrix_goes_on(self):
        done = self.run_matrix("hang report", "--run-timeout", "1s")
        self.assertEqual(done.returncode, 1, done.stderr)
        hung = int(text_of(os.path.join(self.state, "hanging")))
        self.assertTrue(gone(hung))
        doc = self.document()
        self.assertEqual([f["cause"] for f in doc["failed_runs"]], ["no output for 1 s: hung, and ended"])
        self.assertEqual(doc["runs_finished"], 3)
        # The hung run says nothing of how long a run takes: the estimate waits for a finished one.
        first = next(line for line in done.stderr.splitlines() if "[1] " in line and " finished in " in line)
        self.assertTrue(first.endswith("time left unknown"), first)

    def test_a_run_ends_when_the_benchmark_exits_whatever_it_leaves_holding_its_streams(self):
        # Seen by the kernel (a pidfd), or looked for every half second where there is none.
        for pidfd in (True, False):
            with self.subTest(pidfd=pidfd), mock.patch.dict(os.environ, self.env("orphan")):
                os.makedirs(self.state, exist_ok=True)
                config = Config("system", "system", Settings("system"), None, None, None, FAKE_BENCH, "a" * 64)
                no_pidfd = mock.patch.object(os, "pidfd_open", side_effect=OSError) if not pidfd \
                    else contextlib.nullcontext()
                started = time.monotonic()
                with no_pidfd:
                    stdout, _, record = matrix.run_once(config, lambda message: None, silence_limit=60)
                self.assertLess(time.monotonic() - started, 30)  # not the silence limit
                self.assertIsNone(record.failed)
                self.assertEqual(stdout, read("linux-glibc-1.txt"))
                self.assertTrue(gone(int(text_of(os.path.join(self.state, "orphan")))))

    def test_the_silence_allowed_grows_with_the_longest_silence_seen(self):
        def run(silence, failed=None):
            from compare_runs.model import Record, Run
            return Run("a", 1, "a", None, Record(longest_silence_s=silence, failed=failed),
                       object() if failed is None else None)
        rows = [([], None, matrix.SILENCE_UNKNOWN_S), ([run(20.0)], None, 200.0), ([run(2.0)], None, 60.0),
                ([], 30.0, 300.0), ([run(20.0), run(500.0, failed="hung")], None, 200.0)]
        for runs, earlier, limit in rows:
            with self.subTest(runs=len(runs), earlier=earlier):
                self.assertEqual(matrix.silence_limit(runs, earlier), limit)


class Endings(Faults):
    def test_sighup_ends_the_matrix_as_sigterm_does(self):
        tool = self.start("report wait")
        bench, _ = map(int, wait_for(os.path.join(self.state, "waiting")).split())
        tool.send_signal(signal.SIGHUP)
        out, err = tool.communicate(timeout=30)
        self.assertEqual(tool.returncode, 129, err)
        self.assertTrue(gone(bench))
        self.assertIn(f"interrupted by SIGHUP: 1 of 4 runs finished; resume with --resume {self.folder()}", err)
        self.assertIn("INTERRUPTED: 1 of 4 runs finished", text_of(os.path.join(self.folder(), "summary.md")))

    def test_a_benchmark_ended_from_outside_is_an_interruption_not_a_failure(self):
        # A scheduler's cancel signals every process of the job: the benchmark may see it first.
        tool = self.start("report wait")
        bench, _ = map(int, wait_for(os.path.join(self.state, "waiting")).split())
        os.kill(bench, signal.SIGTERM)
        out, err = tool.communicate(timeout=30)
        self.assertEqual(tool.returncode, 128 + signal.SIGTERM, err)
        self.assertEqual(len(self.records()), 1)  # only the run that finished, no failed one
        self.assertEqual(self.document()["failed_runs"], [])
        done = self.resume()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(len(self.records()), 4)

    def test_a_killed_matrix_can_be_analysed(self):
        tool = self.start("report wait")
        wait_for(os.path.join(self.state, "waiting"))
        tool.send_signal(signal.SIGKILL)
        tool.communicate(timeout=30)
        done = run_tool("--no-plots", "reports", self.folder(), results=self.results, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("planned run(s) with NO record in the folder, left out: ", done.stdout)

    def test_a_reader_that_goes_away_stops_the_output_not_the_matrix(self):
        tool = subprocess.Popen([sys.executable, TOOL, "--results", self.results, "--name", "m", "--no-plots", "run",
                                 "--binary", FAKE_BENCH, "--allocators", "system,system", "--runs", "2", "--seed",
                                 "7", "--yes"], env=self.env("paced"), stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        tool.stdout.readline()
        tool.stdout.readline()
        tool.stdout.close()  # as `| head -2` does
        self.assertEqual(tool.wait(timeout=120), 0)
        self.assertEqual(len(self.records()), 4)
        self.assertTrue(os.path.exists(os.path.join(self.folder(), "summary.md")))

    def test_a_signal_while_a_run_is_written_keeps_it_whole(self):
        config = Config("system", "system", Settings("system"), None, None, None, FAKE_BENCH, "a" * 64)
        plan = matrix.make_plan(FAKE_BENCH, [config], 2, 7)
        os.makedirs(self.folder())
        real = files.write_atomically

        def interrupted_write(path, data):
            real(path, data)
            if path.endswith(".txt"):  # the report is written; the stderr and the record are not yet
                os.kill(os.getpid(), signal.SIGTERM)
        previous = signal.signal(signal.SIGTERM, matrix.raise_interrupted)
        try:
            with mock.patch.dict(os.environ, self.env("report")), \
                    mock.patch.object(layout, "write_atomically", interrupted_write):
                runs, interrupted, _ = matrix.run_matrix(plan, self.folder(), lambda m: None, lambda m: None)
        finally:
            signal.signal(signal.SIGTERM, previous)
        self.assertEqual(interrupted, signal.SIGTERM)
        self.assertEqual(len(runs), 1)
        self.assertEqual(sorted(os.listdir(os.path.join(self.folder(), "runs"))),
                         ["system-1.json", "system-1.stderr", "system-1.txt"])

    def test_a_signal_while_the_outputs_are_written_says_what_was_written(self):
        def interrupting(results):
            os.kill(os.getpid(), signal.SIGTERM)
            return b"{}"
        err = io.StringIO()
        with mock.patch.dict(outputs.OUTPUTS, {"results.json": interrupting}), contextlib.redirect_stderr(err), \
                contextlib.redirect_stdout(io.StringIO()):
            try:
                status = cli.main(["--results", self.results, "--no-plots", "reports",
                                   f"a={fixture('linux-glibc-1.txt')}", f"b={fixture('linux-glibc-2.txt')}"])
            finally:
                for sig in matrix.SIGNALS:
                    signal.signal(sig, signal.default_int_handler if sig == signal.SIGINT else signal.SIG_DFL)
        self.assertEqual(status, 128 + signal.SIGTERM)
        self.assertIn("interrupted by SIGTERM while writing the outputs (written: summary.md); every finished run "
                      "is kept", err.getvalue())

    def test_a_full_disk_names_resume(self):
        real = files.write_atomically
        calls = []

        def full_disk(path, data):
            calls.append(path)
            if path.endswith("system-2-1.json"):
                raise ToolError(f"cannot write {path}: No space left on device")
            return real(path, data)
        err = io.StringIO()
        with mock.patch.object(layout, "write_atomically", full_disk), mock.patch.dict(os.environ, self.env("report")), \
                contextlib.redirect_stderr(err), contextlib.redirect_stdout(io.StringIO()):
            status = cli.main(["--results", self.results, "--name", "m", "--no-plots", "run", "--binary", FAKE_BENCH,
                               "--allocators", "system,system", "--runs", "2", "--seed", "7", "--yes"])
        self.assertEqual(status, 1)
        self.assertIn("No space left on device; every finished run is kept: --resume "
                      f"{self.folder()} once that is mended", err.getvalue())


class Plans(Faults):
    def damaged(self, change):
        self.setUp()
        self.assertEqual(self.run_matrix("report", runs="2").returncode, 0)
        path = os.path.join(self.folder(), "plan.json")
        plan = json.loads(text_of(path))
        change(plan)
        with open(path, "w") as f:
            json.dump(plan, f)
        return path

    def test_a_damaged_plan_is_one_line_before_any_run(self):
        rows = [
            (lambda p: p.update(order=p["order"][:1]), "the order has 1 rounds, not the 2 of the plan"),
            (lambda p: p["order"][1].__setitem__(0, "nosuch"), "round 2 of the order runs nosuch"),
            (lambda p: p.update(runs=3), "the order has 2 rounds, not the 3 of the plan"),
            (lambda p: p["configs"][1].update(label="../../res/f1/runs/system"),
             "a configuration's label: '../../res/f1/runs/system' is not a plain name"),
            (lambda p: p.update(runs=100000), "runs 100000 and max_runs None must lie from 1 to 100"),
        ]
        for change, message in rows:
            with self.subTest(message):
                path = self.damaged(change)
                starts = self.starts()
                self.one_error_line(self.resume(), f"{path}: {message}")
                self.assertEqual(self.starts(), starts)
                self.one_error_line(run_tool("--no-plots", "reports", self.folder(), results=self.results,
                                             timeout=60), f"{path}: {message}")

    def test_missing_and_stray_files_are_named_and_a_lost_report_runs_again(self):
        self.assertEqual(self.run_matrix("report", runs="2").returncode, 0)
        runs = os.path.join(self.folder(), "runs")
        os.remove(os.path.join(runs, "system-2-1.json"))
        open(os.path.join(runs, "notes.txt"), "w").close()
        done = run_tool("--no-plots", "reports", self.folder(), results=self.results, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("planned run(s) with NO record in the folder, left out: system-2-1", done.stdout)
        self.assertIn("files in the folder that belong to no planned run, not read: runs/notes.txt", done.stdout)
        os.remove(os.path.join(runs, "system-1.txt"))
        self.one_error_line(run_tool("--no-plots", "reports", self.folder(), results=self.results, timeout=60),
                            "system-1.txt: missing, though the run's record says it ended; --resume runs it again")
        starts = self.starts()
        done = self.resume()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.starts() - starts, 2)  # system-1, whose report was lost, and system-2-1
        self.assertTrue(os.path.exists(os.path.join(runs, "system-1.txt")))


class Sizes(Faults):
    def test_any_plan_size_answers_at_once_and_a_bound_is_one_line(self):
        done = run_tool("--no-plots", "run", "--binary", FAKE_BENCH, "--allocators", "system,system,system",
                        "--runs", "100", "--dry-run", results=self.results, env=self.env("report"), timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("verdicts are reachable with 100 runs per label", done.stdout)
        for args, message in ((["--runs", "500"], "--runs 500: must be from 1 to 100"),
                              (["--runs", "5", "--max-runs", "10000000"], "--max-runs 10000000: must be at most 100")):
            with self.subTest(message):
                done = run_tool("--no-plots", "run", "--binary", FAKE_BENCH, "--dry-run", *args, results=self.results,
                                env=self.env("report"), timeout=60)
                self.one_error_line(done, message)


class Folders(Faults):
    def test_results_that_name_a_file_and_folders_in_the_way(self):
        a_file = os.path.join(self.results, "a-file")
        open(a_file, "w").close()
        done = run_tool("--no-plots", "reports", f"a={fixture('linux-glibc-1.txt')}", results=a_file, timeout=60)
        self.one_error_line(done, f"--results {a_file}: a file, not a folder")
        os.mkdir(self.folder())
        self.one_error_line(self.run_matrix("report"), f"{self.folder()}: an empty results folder is in the way")
        self.one_error_line(self.resume(), f"{self.folder()}: an empty folder (a matrix that never started)")

    def test_a_plan_that_cannot_be_written_leaves_no_folder(self):
        real = files.write_atomically

        def no_plan(path, data):
            if path.endswith("plan.json"):
                raise ToolError(f"cannot write {path}: No space left on device")
            return real(path, data)
        with mock.patch.object(layout, "write_atomically", no_plan), mock.patch.dict(os.environ, self.env("report")), \
                contextlib.redirect_stderr(io.StringIO()):
            status = cli.main(["--results", self.results, "--name", "m", "--no-plots", "run", "--binary", FAKE_BENCH,
                               "--allocators", "system,system", "--runs", "2", "--yes"])
        self.assertEqual(status, 1)
        self.assertEqual(os.listdir(self.results), [])

    def test_matrices_started_in_the_same_second_get_their_own_folders(self):
        tools = [subprocess.Popen([sys.executable, TOOL, "--results", self.results, "--no-plots", "run", "--binary",
                                   FAKE_BENCH, "--allocators", "system", "--runs", "1", "--yes"],
                                  env=self.env("report"), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                 for _ in range(3)]
        for tool in tools:
            out, err = tool.communicate(timeout=60)
            self.assertEqual(tool.returncode, 0, err)
        self.assertEqual(len(os.listdir(self.results)), 3)

    def test_a_benchmark_that_writes_without_end_is_ended(self):
        done = self.run_matrix("yes report", runs="1")
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertEqual([f["cause"] for f in self.document()["failed_runs"]],
                         ["wrote more than 1 MiB on stdout: not a bucketbench report; ended"])
        self.assertLessEqual(os.path.getsize(os.path.join(self.folder(), "runs", "system-1.txt")), 1 << 20)

    def test_a_baseline_left_alone_is_refused_without_yes(self):
        configs = os.path.join(self.state, "c.toml")
        with open(configs, "w") as f:
            f.write('[configs.gone]\nallocator = "/nonexistent/libx.so"\n')
        base = ["--no-plots", "run", "--binary", FAKE_BENCH, "--configs", configs, "--allocators", "system,gone",
                "--runs", "1"]
        done = run_tool(*base, results=self.results, env=self.env("report"), timeout=60)
        self.one_error_line(done, "not started: every other configuration was left out (gone): the baseline ran "
                                  "alone and NOTHING was compared (pass --yes to run it alone)")
        done = run_tool(*base, "--yes", results=self.results, env=self.env("report"), timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("NOTHING was compared", done.stdout)


if __name__ == "__main__":
    unittest.main()
