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

from support import FAKE_BENCH, GUARD_S, TOOL, fixture, read, run_tool, text_of
from test_matrix import StandIn, running
from compare_runs import ToolError, cli, files, layout, matrix, outputs, proof, results_store, runner
from compare_runs.context import file_sha256
from compare_runs.model.runs import Config, Settings


def wait_for(path, timeout=GUARD_S):
    deadline = time.monotonic() + timeout
    while not os.path.exists(path) and time.monotonic() < deadline:
        time.sleep(0.02)
    with open(path) as f:
        return f.read()


def gone(pid, timeout=GUARD_S):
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
        return subprocess.Popen([sys.executable, TOOL, "--results", self.results, "--name", name, "--no-plots", "run", "--check", "0",
                                 "--binary", FAKE_BENCH, "--allocators", "system,system", "--runs", "2", "--seed", "7",
                                 "--yes", *extra], env=self.env(script), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

    def resume(self, script="report", *extra):
        return run_tool("--no-plots", "run", "--check", "0", "--binary", FAKE_BENCH, "--allocators", "system,system", "--runs", "2",
                        "--yes", "--resume", self.folder(), *extra, results=self.results, env=self.env(script),
                        timeout=GUARD_S)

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
        done = run_tool("--no-plots", "run", "--check", "0", "--binary", FAKE_BENCH, "--configs", configs, "--allocators",
                        "system,system,system-2", "--runs", "3", "--yes", results=self.results,
                        env=self.env("report"), timeout=GUARD_S)
        self.one_error_line(done, "two configurations would share the label system-2: 'system' given a second time "
                                  "and 'system-2'")
        self.assertFalse(os.path.exists(os.path.join(self.state, "starts")))
        self.assertEqual(os.listdir(self.results), [])

    def test_runs_given_twice_count_once_and_are_named(self):
        self.assertEqual(self.run_matrix("report", runs="5").returncode, 0)
        matrix_json = os.path.join(self.folder(), "results.json")
        first = run_tool("--no-plots", "--name", "again", "reports", matrix_json, results=self.results, timeout=GUARD_S)
        self.assertEqual(first.returncode, 0, first.stderr)
        copies = os.path.join(self.results, "again", "results.json")
        # The same file twice, and a glob that also finds an earlier comparison's copies of the runs.
        for items in ([matrix_json, matrix_json], [matrix_json, copies]):
            with self.subTest(items=[os.path.relpath(i, self.results) for i in items]):
                done = run_tool("--no-plots", "reports", *items, results=self.results, timeout=GUARD_S)
                self.assertEqual(done.returncode, 0, done.stderr)
                doc = json.loads(text_of(os.path.join(done.stdout.splitlines()[-1].removeprefix("results: "),
                                                      "results.json")))
                self.assertEqual({label: v["phase_ms"]["n"] for label, v in doc["statistics"].items()},
                                 {"system": 5, "system-2": 5})
                duplicates = [w for w in doc["warnings"] if w["kind"] == "duplicate_runs"]
                self.assertEqual(len(duplicates), 1)
                self.assertEqual(len(duplicates[0]["values"]["pairs"]), 10)
                self.assertIn("is counted ONCE", duplicates[0]["text"])


class Merged(Faults):
    def test_a_report_given_beside_the_results_that_hold_it_counts_once(self):
        self.assertEqual(self.run_matrix("report", runs="3").returncode, 0)
        results = os.path.join(self.folder(), "results.json")
        reports = [f"system={os.path.join(self.folder(), 'runs', f'system-{n}.txt')}" for n in (1, 2, 3)]
        done = run_tool("--no-plots", "reports", results, *reports, results=self.results, timeout=GUARD_S)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("Runs per label: system 3, system-2 3.", done.stdout)
        self.assertIn("the same run was given more than once and is counted ONCE", done.stdout)

    def test_folders_are_read_from_their_records_and_a_stale_results_json_is_named(self):
        self.assertEqual(self.run_matrix("report", runs="3").returncode, 0)
        path = os.path.join(self.folder(), "results.json")
        doc = json.loads(text_of(path))
        doc["runs"] = doc["runs"][:4]  # written before the last two runs, as by a matrix killed after its resume
        with open(path, "w") as f:
            json.dump(doc, f)
        done = run_tool("--no-plots", "reports", path, results=self.results, timeout=GUARD_S)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(f"{path} lists 4 finished run(s), but its folder holds 6 on disk", done.stdout)
        other = os.path.join(self.results, "n")
        shutil.copytree(self.folder(), other)
        os.remove(os.path.join(other, "results.json"))  # killed before its outputs
        done = run_tool("--no-plots", "--name", "both", "reports", self.folder(), other, results=self.results,
                        timeout=GUARD_S)
        self.assertEqual(done.returncode, 0, done.stderr)
        counted = json.loads(text_of(os.path.join(self.results, "both", "results.json")))
        self.assertEqual(counted["runs_finished"], 6)  # the copy's runs are the same runs: counted once
        self.assertEqual({label: v["phase_ms"]["n"] for label, v in counted["statistics"].items()},
                         {"system": 3, "system-2": 3})


class Links(Faults):
    """A results folder may be shared; the tool, perhaps run as root, writes only inside it."""

    def test_links_planted_in_a_folder_are_refused_and_never_written_through(self):
        outside = os.path.join(self.state, "outside")
        with open(outside, "w") as f:
            f.write("precious\n")
        for planted in (".lock", "summary.md.partial", os.path.join("runs", "system-2.txt.partial"), "runs"):
            with self.subTest(planted=planted):
                self.setUp()
                with open(os.path.join(self.state, "outside"), "w") as f:
                    f.write("precious\n")
                outside = os.path.join(self.state, "outside")
                self.assertEqual(self.run_matrix("report", runs="1").returncode, 0)
                path = os.path.join(self.folder(), planted)
                if os.path.isdir(path):
                    shutil.rmtree(path)
                elif os.path.lexists(path):
                    os.remove(path)
                os.symlink(outside, path)
                self.one_error_line(self.resume(), f"{path}: a symbolic link")
                self.assertEqual(text_of(outside), "precious\n")

    def test_a_write_replaces_a_link_rather_than_following_it(self):
        folder = tempfile.mkdtemp()
        outside = os.path.join(self.state, "outside")
        with open(outside, "w") as f:
            f.write("precious\n")
        for name in ("summary.md", "summary.md.partial"):
            path = os.path.join(folder, "summary.md")
            os.symlink(outside, os.path.join(folder, name))
            files.write_atomically(path, "new\n")
            self.assertEqual((text_of(outside), text_of(path), os.path.islink(path)), ("precious\n", "new\n", False))
            os.remove(path)


class Checked(Faults):
    def test_resume_runs_the_binary_it_checked_and_checks_it_again_as_each_run_starts(self):
        first = os.path.join(self.state, "first")
        with open(first, "w") as f:
            f.write(f"#!/bin/sh\nexec {FAKE_BENCH}\n")
        os.chmod(first, 0o755)
        tool = self.start("report wait", "--binary", first)
        wait_for(os.path.join(self.state, "waiting"))
        tool.send_signal(signal.SIGTERM)
        tool.communicate(timeout=GUARD_S)
        # The first binary is rebuilt; its old content is copied to a second path, and resumed from there.
        second = os.path.join(self.state, "second")
        shutil.copy(first, second)
        with open(first, "a") as f:
            f.write("# rebuilt\n")
        self.one_error_line(self.resume("report", "--binary", first), "not the same plan, so not resumed: the binary "
                                                                       "differs")
        done = self.resume("report", "--binary", second)
        self.assertEqual(done.returncode, 0, done.stderr)
        plan = json.loads(text_of(os.path.join(self.folder(), "plan.json")))
        self.assertEqual({c["binary"] for c in plan["configs"]}, {second})
        self.assertEqual([b["binary"] for b in self.document()["context"]["builds"]], [second])
        # A binary replaced between two runs of a matrix is not run.
        config = Config("system", "system", Settings("system"), None, None, None, first, "0" * 64)
        with self.assertRaisesRegex(ToolError, "the binary of system is not the one the plan names"):
            matrix.check_files(config)

    def test_a_preload_asked_for_in_env_is_proven_or_the_configuration_left_out(self):
        configs = os.path.join(self.state, "c.toml")
        jemalloc = "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2"
        with open(configs, "w") as f:
            f.write('[configs.gone]\nallocator = "system"\nenv = { LD_PRELOAD = "/nonexistent/libx.so" }\n'
                    f'[configs.je]\nallocator = "system"\nenv = {{ LD_PRELOAD = "{jemalloc}" }}\n')
        done = run_tool("--no-plots", "--name", "m", "run", "--check", "0", "--binary", FAKE_BENCH, "--configs", configs,
                        "--allocators", "system,gone", "--runs", "1", "--yes", results=self.results,
                        env=self.env("report"), timeout=GUARD_S)
        self.assertIn("gone: library /nonexistent/libx.so in its LD_PRELOAD does NOT exist: it will NOT be run",
                      done.stderr)
        self.assertEqual(runner.child_environment(Config("x", "x", Settings("system", {"LD_PRELOAD": "/a.so"}),
                                                         "/b.so", None, None, "/bin/true", None))["LD_PRELOAD"],
                         "/b.so:/a.so")
        self.assertEqual(proof.allocator_complaints("ERROR: ld.so: object '/x.so' from LD_PRELOAD cannot be "
                                                    "preloaded (cannot open shared object file): ignored.\n"),
                         ["ERROR: ld.so: object '/x.so' from LD_PRELOAD cannot be preloaded (cannot open shared "
                          "object file): ignored."])
        if not os.path.exists(jemalloc):
            self.skipTest("no jemalloc to preload")
        self.setUp()
        done = run_tool("--no-plots", "--name", "m", "run", "--check", "0", "--binary", FAKE_BENCH, "--configs", configs,
                        "--allocators", "system,je", "--runs", "1", "--yes", results=self.results,
                        env=self.env("report"), timeout=GUARD_S)
        self.assertEqual(done.returncode, 0, done.stderr)
        verified = {run["label"]: run["record"]["preload_verified"] for run in self.document()["runs"]}
        self.assertEqual(verified, {"system": None, "je": True})


class OneWriter(Faults):
    def test_a_second_writer_is_refused_and_a_killed_ones_lock_does_not_block(self):
        tool = self.start("report wait")
        bench, _ = map(int, wait_for(os.path.join(self.state, "waiting")).split())
        done = self.resume()
        self.one_error_line(done, f"{self.folder()}: another compare-runs is writing this folder (pid {tool.pid}, "
                                  "started 20")
        # The writer killed outright: its benchmark dies with it, and its lock with its process.
        tool.send_signal(signal.SIGKILL)
        tool.communicate(timeout=GUARD_S)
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
        # The hung run says nothing of how long a run takes: the estimate stays the base test's guess
        # (minutes a run, from the fixture's 13 ms) until a run has finished, not its second.
        first = next(line for line in done.stderr.splitlines() if "[1] " in line and " finished in " in line)
        self.assertRegex(first, r"about \d+ min left$")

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
                    stdout, _, record = runner.run_once(config, lambda message: None, 60)
                self.assertLess(time.monotonic() - started, 30)  # not the silence limit
                self.assertIsNone(record.failure)
                self.assertEqual(stdout, read("linux-glibc-1.txt"))
                self.assertTrue(gone(int(text_of(os.path.join(self.state, "orphan")))))

    def test_the_silence_allowed_grows_with_the_longest_silence_seen(self):
        def run(silence, failed=None):
            from compare_runs.model.runs import Record, Run
            return Run("a", 1, "a", None, Record(longest_silence_s=silence, failure=failed),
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
        out, err = tool.communicate(timeout=GUARD_S)
        self.assertEqual(tool.returncode, 129, err)
        self.assertTrue(gone(bench))
        self.assertIn(f"interrupted by SIGHUP: 1 of 4 runs finished; resume with --resume {self.folder()}", err)
        self.assertIn("INTERRUPTED: 1 of 4 runs finished", text_of(os.path.join(self.folder(), "summary.md")))

    def test_a_benchmark_ended_from_outside_is_an_interruption_not_a_failure(self):
        # A scheduler's cancel signals every process of the job: the benchmark may see it first.
        tool = self.start("report wait")
        bench, _ = map(int, wait_for(os.path.join(self.state, "waiting")).split())
        os.kill(bench, signal.SIGTERM)
        out, err = tool.communicate(timeout=GUARD_S)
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
        tool.communicate(timeout=GUARD_S)
        done = run_tool("--no-plots", "reports", self.folder(), results=self.results, timeout=GUARD_S)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("planned run(s) with NO record in the folder, left out: ", done.stdout)

    def test_a_reader_that_goes_away_stops_the_output_not_the_matrix(self):
        tool = subprocess.Popen([sys.executable, TOOL, "--results", self.results, "--name", "m", "--no-plots", "run", "--check", "0",
                                 "--binary", FAKE_BENCH, "--allocators", "system,system", "--runs", "2", "--seed",
                                 "7", "--yes"], env=self.env("paced"), stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        tool.stdout.readline()
        tool.stdout.readline()
        tool.stdout.close()  # as `| head -2` does
        self.assertEqual(tool.wait(timeout=GUARD_S), 0)
        self.assertEqual(len(self.records()), 4)
        self.assertTrue(os.path.exists(os.path.join(self.folder(), "summary.md")))

    def test_a_signal_while_a_run_is_written_keeps_it_whole(self):
        config = Config("system", "system", Settings("system"), None, None, None, FAKE_BENCH, file_sha256(FAKE_BENCH))
        plan = matrix.make_plan(FAKE_BENCH, [config], 2, 7)
        os.makedirs(self.folder())
        real = files.write_atomically

        def interrupted_write(path, data):
            real(path, data)
            if path.endswith(".txt"):  # the report is written; the stderr and the record are not yet
                os.kill(os.getpid(), signal.SIGTERM)
        previous = signal.signal(signal.SIGTERM, runner.raise_interrupted)
        try:
            with mock.patch.dict(os.environ, self.env("report")), \
                    mock.patch.object(layout, "write_atomically", interrupted_write):
                done = matrix.run_matrix(plan, self.folder())
                runs, interrupted = done.runs, done.interrupted
        finally:
            signal.signal(signal.SIGTERM, previous)
        self.assertEqual(interrupted, signal.SIGTERM)
        self.assertEqual(len(runs), 1)
        self.assertEqual(sorted(os.listdir(os.path.join(self.folder(), "runs"))),
                         ["system-1.json", "system-1.stderr", "system-1.txt"])

    def test_a_signal_just_after_a_run_ends_keeps_it(self):
        # SIGTERM the moment the benchmark is reaped, before its files are written: the run is kept,
        # then the matrix stops.
        config = Config("system", "system", Settings("system"), None, None, None, FAKE_BENCH, file_sha256(FAKE_BENCH))
        plan = matrix.make_plan(FAKE_BENCH, [config], 2, 7)
        os.makedirs(self.folder())
        real = runner.child._Child.reap

        def reaped_then_signalled(child, wait=True):
            real(child, wait)
            if child.ended is not None:
                os.kill(os.getpid(), signal.SIGTERM)
        previous = signal.signal(signal.SIGTERM, runner.raise_interrupted)
        try:
            with mock.patch.dict(os.environ, self.env("report")), \
                    mock.patch.object(runner.child._Child, "reap", reaped_then_signalled):
                done = matrix.run_matrix(plan, self.folder())
                runs, interrupted = done.runs, done.interrupted
        finally:
            signal.signal(signal.SIGTERM, previous)
        self.assertEqual(interrupted, signal.SIGTERM)
        self.assertEqual([(run.label, run.index, run.finished) for run in runs], [("system", 1, True)])
        self.assertFalse(runner.ENDING.keeping)

    def test_a_signal_before_any_run_finished_is_an_interruption(self):
        tool = self.start("wait")
        wait_for(os.path.join(self.state, "waiting"))
        tool.send_signal(signal.SIGTERM)
        out, err = tool.communicate(timeout=GUARD_S)
        self.assertEqual(tool.returncode, 128 + signal.SIGTERM, err)
        self.assertIn(f"interrupted by SIGTERM before any run finished; --resume {self.folder()} runs the plan", err)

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
                for sig in runner.SIGNALS:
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
            status = cli.main(["--results", self.results, "--name", "m", "--no-plots", "run", "--check", "0", "--binary", FAKE_BENCH,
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
            (lambda p: p.update(runs=0), "runs 0 and max_runs None must lie from 1 to 100"),
            (lambda p: p.update(threshold=-1), "threshold -1.0 is not a share from 0 to below 1"),
            (lambda p: p.update(threshold=5), "threshold 5.0 is not a share from 0 to below 1"),
            (lambda p: p.update(budget_s=-3), "budget_s -3.0 is not a length of time"),
            (lambda p: p.update(binary_sha256="/usr/bin/yes"), "binary_sha256 '/usr/bin/yes' is not a sha256"),
        ]
        for change, message in rows:
            with self.subTest(message):
                path = self.damaged(change)
                starts = self.starts()
                self.one_error_line(self.resume(), f"{path}: {message}")
                self.assertEqual(self.starts(), starts)
                self.one_error_line(run_tool("--no-plots", "reports", self.folder(), results=self.results,
                                             timeout=GUARD_S), f"{path}: {message}")

    def test_missing_and_stray_files_are_named_and_a_lost_report_runs_again(self):
        self.assertEqual(self.run_matrix("report", runs="2").returncode, 0)
        runs = os.path.join(self.folder(), "runs")
        os.remove(os.path.join(runs, "system-2-1.json"))
        open(os.path.join(runs, "notes.txt"), "w").close()
        done = run_tool("--no-plots", "reports", self.folder(), results=self.results, timeout=GUARD_S)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("planned run(s) with NO record in the folder, left out: system-2-1", done.stdout)
        self.assertIn("files in the folder that belong to no planned run, not read: runs/notes.txt", done.stdout)
        os.remove(os.path.join(runs, "system-1.txt"))
        self.one_error_line(run_tool("--no-plots", "reports", self.folder(), results=self.results, timeout=GUARD_S),
                            "system-1.txt: missing, though the run's record says it ended; --resume runs it again")
        starts = self.starts()
        done = self.resume()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.starts() - starts, 2)  # system-1, whose report was lost, and system-2-1
        self.assertTrue(os.path.exists(os.path.join(runs, "system-1.txt")))


class Bounded(Faults):
    """Every file the tool reads is read within bounds, and what is not one of its files is one line."""

    def test_what_is_no_file_of_the_tool_is_one_line(self):
        big = os.path.join(self.state, "big.txt")
        with open(big, "w") as f:
            f.write("x" * (2 << 20))
        fifo = os.path.join(self.state, "fifo")
        os.mkfifo(fifo)
        script = os.path.join(self.state, "script")
        with open(script, "w") as f:
            f.write("echo not a program\n")  # no #! line: the kernel cannot run it
        os.chmod(script, 0o755)
        rows = [
            (["reports", "a=/dev/zero", f"b={fixture('linux-glibc-1.txt')}"], "/dev/zero: not a regular file"),
            (["reports", f"a={big}", f"b={fixture('linux-glibc-1.txt')}"], f"{big}: larger than 1 MiB"),
            (["reports", f"a={fifo}", f"b={fixture('linux-glibc-1.txt')}"], f"{fifo}: not a regular file"),
            (["run", "--check", "0", "--binary", script, "--allocators", "system,system", "--runs", "1", "--yes"],
             f"{script}: not a program (neither an ELF binary nor a script with #!)"),
            (["run", "--check", "0", "--binary", FAKE_BENCH, "--allocators", "system", "--runs", "1", "--paired", "--yes"],
             "--paired pairs each configuration with the first: give at least two"),
            (["run", "--check", "0", "--binary", FAKE_BENCH, "--allocators", "system", "--runs", "1", "--yes", "--name", "x" * 300],
             "--name: xxxxxxxx"),
        ]
        for args, message in rows:
            with self.subTest(message):
                done = run_tool("--no-plots", *args, results=self.results, env=self.env("report"), timeout=GUARD_S)
                self.one_error_line(done, message)

    def test_a_plan_of_another_kind_in_place_of_plan_json_is_one_line(self):
        self.assertEqual(self.run_matrix("report", runs="1").returncode, 0)
        plan = os.path.join(self.folder(), "plan.json")
        os.remove(plan)
        os.mkfifo(plan)
        self.one_error_line(run_tool("--no-plots", "reports", self.folder(), results=self.results, timeout=GUARD_S),
                            f"{plan}: not a regular file")
        os.remove(plan)
        with open(plan, "w") as f:
            f.write("[" * 100_000 + "]" * 100_000)
        self.one_error_line(self.resume(), f"{plan}: not a plan: nested too deeply")

    def test_closed_standard_streams_cost_only_what_they_would_show(self):
        for fd in (1, 2):
            with self.subTest(closed=fd):
                self.setUp()
                done = subprocess.run([sys.executable, TOOL, "--results", self.results, "--name", "m", "--no-plots",
                                       "run", "--check", "0", "--binary", FAKE_BENCH, "--allocators", "system,system", "--runs", "1",
                                       "--yes"], env=self.env("report"), timeout=GUARD_S, pass_fds=(),
                                      stdout=subprocess.PIPE if fd == 2 else None,
                                      stderr=subprocess.PIPE if fd == 1 else None,
                                      preexec_fn=lambda fd=fd: os.close(fd))
                self.assertEqual(done.returncode, 0, done.stderr or done.stdout)
                self.assertTrue(os.path.exists(os.path.join(self.folder(), "summary.md")))

    def test_the_noise_of_a_matrix_too_small_to_vary_is_what_it_can_tell(self):
        self.assertEqual(self.run_matrix("report", runs="1").returncode, 0)
        done = run_tool("noise", self.folder(), results=self.results, timeout=GUARD_S)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("The base test's values", done.stdout)
        for record in os.listdir(os.path.join(self.folder(), "runs")):
            if record.endswith(".json"):
                os.remove(os.path.join(self.folder(), "runs", record))
        self.one_error_line(run_tool("noise", self.folder(), results=self.results, timeout=GUARD_S),
                            f"{self.folder()}: no finished run in it")


class Sizes(Faults):
    def test_any_plan_size_answers_at_once_and_a_bound_is_one_line(self):
        done = run_tool("--no-plots", "run", "--check", "0", "--binary", FAKE_BENCH, "--allocators", "system,system,system",
                        "--runs", "100", "--dry-run", results=self.results, env=self.env("report"), timeout=GUARD_S)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("verdicts are reachable with 100 runs per label", done.stdout)
        for args, message in ((["--runs", "500"], "--runs 500: must be from 1 to 100"),
                              (["--runs", "5", "--max-runs", "10000000"], "--max-runs 10000000: must be at most 100")):
            with self.subTest(message):
                done = run_tool("--no-plots", "run", "--check", "0", "--binary", FAKE_BENCH, "--dry-run", *args, results=self.results,
                                env=self.env("report"), timeout=GUARD_S)
                self.one_error_line(done, message)


class Folders(Faults):
    def test_results_that_name_a_file_and_folders_in_the_way(self):
        a_file = os.path.join(self.results, "a-file")
        open(a_file, "w").close()
        done = run_tool("--no-plots", "reports", f"a={fixture('linux-glibc-1.txt')}", results=a_file, timeout=GUARD_S)
        self.one_error_line(done, f"--results {a_file}: a file, not a folder")
        os.mkdir(self.folder())
        self.one_error_line(self.run_matrix("report"), f"{self.folder()}: an empty results folder is in the way")
        self.one_error_line(self.resume(), f"{self.folder()}: an empty folder (a matrix that never started)")

    def test_a_folder_another_tool_is_starting_in_is_named_as_such(self):
        # Two matrices raced for one --name: the loser finds the winner's folder, still empty, locked.
        os.makedirs(self.folder())
        with layout.Lock(self.folder()):
            self.one_error_line(self.run_matrix("report"), f"{self.folder()}: another compare-runs is starting a "
                                                            "matrix in this folder (pid ")
        self.one_error_line(self.run_matrix("report"), "an empty results folder is in the way (a matrix that never "
                                                       "started, and no compare-runs holds it)")

    def test_a_lock_that_cannot_be_written_leaves_no_folder(self):
        with mock.patch.object(layout, "clear_partials", side_effect=OSError(28, "No space left on device")), \
                mock.patch.dict(os.environ, self.env("report")), contextlib.redirect_stderr(io.StringIO()):
            status = cli.main(["--results", self.results, "--name", "m", "--no-plots", "run", "--check", "0", "--binary", FAKE_BENCH,
                               "--allocators", "system,system", "--runs", "2", "--yes"])
        self.assertEqual(status, 1)
        self.assertEqual(os.listdir(self.results), [])

    def test_a_context_that_cannot_be_written_names_resume(self):
        real = files.write_atomically

        def no_context(path, data):
            if path.endswith("context.json"):
                raise ToolError(f"cannot write {path}: No space left on device")
            return real(path, data)
        err = io.StringIO()
        with mock.patch.object(layout, "write_atomically", no_context), mock.patch.dict(os.environ, self.env("report")), \
                contextlib.redirect_stderr(err):
            status = cli.main(["--results", self.results, "--name", "m", "--no-plots", "run", "--check", "0", "--binary", FAKE_BENCH,
                               "--allocators", "system,system", "--runs", "2", "--yes"])
        self.assertEqual(status, 1)
        self.assertIn(f"No space left on device; --resume {self.folder()} goes on once that is mended", err.getvalue())

    def test_what_a_killed_writer_left_is_cleared_and_no_output_outlives_its_runs(self):
        self.assertEqual(self.run_matrix("report", runs="1", extra_plots=True).returncode, 0)
        self.assertTrue(os.path.exists(os.path.join(self.folder(), "read_time.svg")))
        stale = [os.path.join(self.folder(), "read_time.svg.partial"),
                 os.path.join(self.folder(), "runs", "system-1.json.partial")]
        for path in stale:
            open(path, "w").close()
        done = self.resume("report", "--runs", "1")  # --no-plots: the earlier plots are not these runs' any more
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertFalse([path for path in stale if os.path.exists(path)])
        self.assertFalse([name for name in os.listdir(self.folder()) if name.endswith((".svg", ".png"))])

    def test_a_plan_that_cannot_be_written_leaves_no_folder(self):
        real = files.write_atomically

        def no_plan(path, data):
            if path.endswith("plan.json"):
                raise ToolError(f"cannot write {path}: No space left on device")
            return real(path, data)
        with mock.patch.object(layout, "write_atomically", no_plan), mock.patch.dict(os.environ, self.env("report")), \
                contextlib.redirect_stderr(io.StringIO()):
            status = cli.main(["--results", self.results, "--name", "m", "--no-plots", "run", "--check", "0", "--binary", FAKE_BENCH,
                               "--allocators", "system,system", "--runs", "2", "--yes"])
        self.assertEqual(status, 1)
        self.assertEqual(os.listdir(self.results), [])

    def test_matrices_started_in_the_same_second_get_their_own_folders(self):
        tools = [subprocess.Popen([sys.executable, TOOL, "--results", self.results, "--no-plots", "run", "--check", "0", "--binary",
                                   FAKE_BENCH, "--allocators", "system", "--runs", "1", "--yes"],
                                  env=self.env("report"), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                 for _ in range(3)]
        for tool in tools:
            out, err = tool.communicate(timeout=GUARD_S)
            self.assertEqual(tool.returncode, 0, err)
        self.assertEqual(len([name for name in os.listdir(self.results) if name != "store.sqlite"]), 3)
        # Three writers of one store at once: each run in it once, in its own sitting.
        with results_store.Store(os.path.join(self.results, "store.sqlite"), create=False) as store:
            self.assertEqual(store.counts(), {"machines": 1, "configurations": 1, "sittings": 3, "runs": 3})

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
        base = ["--no-plots", "run", "--check", "0", "--binary", FAKE_BENCH, "--configs", configs, "--allocators", "system,gone",
                "--runs", "1"]
        done = run_tool(*base, results=self.results, env=self.env("report"), timeout=GUARD_S)
        self.one_error_line(done, "not started: every other configuration was left out (gone): the baseline ran "
                                  "alone and NOTHING was compared (pass --yes to run it alone)")
        done = run_tool(*base, "--yes", results=self.results, env=self.env("report"), timeout=GUARD_S)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("NOTHING was compared", done.stdout)


if __name__ == "__main__":
    unittest.main()
