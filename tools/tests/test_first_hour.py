"""The first hour of a newcomer with a busy laptop: the machine checked before a matrix and a busy
one said in one line, with what to do, before the first run; the time said before the first run,
never unknown; a busy measure that grows with every load beside a run and is never negative;
runs of another system compared with a warning and a mark; the tool and its modes that only
read and write files usable where POSIX's modules are absent; a history's folder of its own,
brought up to date; and no lock left behind."""

import contextlib
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

from support import FAKE_BENCH, GUARD_S, HERE, TOOL, fixture, run_tool
from test_matrix import StandIn
from test_store import FINDINGS, one_error_line, tool
from test_store_faults import error_lines, in_process
from compare_runs import machine_check, proof
from compare_runs.model.runs import Record


def checked(busy_cpus):
    """A machine check that read `busy_cpus` of 2 CPUs busy, without watching the machine."""
    return mock.patch.object(machine_check, "check", lambda seconds=0: machine_check.Check(busy_cpus, 2, 3.0, 1.5))


class Check(StandIn):
    def matrix(self, *extra, busy=None):
        with checked(busy):
            return in_process("--results", self.results, "--name", "m", "--no-plots", "run", "--binary", FAKE_BENCH,
                              "--allocators", "system,system", "--runs", "2", "--seed", "7", *extra,
                              env=self.env("report"))

    def test_a_busy_machine_is_one_line_before_the_first_run_and_yes_goes_on(self):
        for extra, busy, status, runs in ((("--yes",), 0.02, 0, 4), ((), 1.4, 1, 0), (("--yes",), 1.4, 0, 4)):
            with self.subTest(extra=extra, busy=busy):
                self.setUp()
                code, out, err = self.matrix(*extra, busy=busy)
                self.assertEqual(code, status, err)
                said = [line for line in err.splitlines() if "the machine is BUSY" in line]
                self.assertEqual(len(said), int(busy > proof.BUSY_LIMIT), err)
                if said:
                    self.assertIn("1.40 of its 2 CPUs", said[0])
                    self.assertIn("stop that work", said[0])
                if status:
                    self.assertIn("not started: the machine is busy (pass --yes", error_lines(err)[0])
                folder = os.path.join(self.results, "m", "runs")
                self.assertEqual(len([n for n in os.listdir(folder) if n.endswith(".json")])
                                 if os.path.isdir(folder) else 0, runs)

    def test_a_dry_run_shows_the_check_and_a_time_on_the_first_use(self):
        for busy, says in ((0.02, "quiet enough"), (1.4, "BUSY, so its runs would be flagged busy")):
            with self.subTest(busy=busy):
                code, out, err = self.matrix("--dry-run", busy=busy)
                self.assertEqual(code, 0, err)
                self.assertIn(f"machine: {busy:.2f} of 2 CPUs busy with other work over 3 s, load 1.5: {says}", out)
                self.assertRegex(out, r"time: about .* a first guess from this machine's base test, 13 ms, timed once")
                self.assertNotIn("unknown", out)
        self.assertFalse(os.path.exists(os.path.join(self.results, "m")))
        self.assertFalse(os.path.exists(os.path.join(self.state, "starts")))  # the timing is no start of the matrix

    def test_the_time_comes_from_this_machines_stored_runs_where_there_are_some(self):
        store = os.path.join(self.results, "store.sqlite")
        self.assertEqual(tool("store", "add", os.path.join(FINDINGS, "allocators"), "--store", store).returncode, 0)
        with open(os.path.join(FINDINGS, "allocators", "context.json")) as f:
            there = json.load(f)  # this machine, as the store has it: the committed findings' machine
        with mock.patch("compare_runs.context.installation_id", lambda: there.get("installation")), \
                mock.patch("platform.node", lambda: there["host"]), \
                mock.patch("compare_runs.context.cpu_model", lambda: there["processor"]), \
                mock.patch("os.cpu_count", lambda: there["cpus"]):
            code, out, err = self.matrix("--dry-run", "--store", store, busy=0.0)
        self.assertEqual(code, 0, err)
        self.assertIn("of this machine in the results store, of other builds of the benchmark", out)

    def test_a_clean_end_leaves_no_lock(self):
        code, _, err = self.matrix("--yes", busy=0.0)
        self.assertEqual(code, 0, err)
        self.assertFalse(os.path.exists(os.path.join(self.results, "m", ".lock")))


class Busy(unittest.TestCase):
    def test_the_wait_grows_with_every_load_and_no_figure_is_negative(self):
        """A run's own wait for a CPU, where the machine's busy CPUs cannot pass those the run leaves
        free; a tick's difference below 0 reads 0."""
        rows = (  # wall, user, system, CPU wait, the rest of the machine busy (CPU s), busy?
            (100.0, 99.9, 0.0, 0.05, -3.0, False),
            (100.0, 98.0, 0.0, 1.8, 100.0, True),
            (100.0, 97.0, 0.0, 2.7, 101.0, True),
            (100.0, 60.0, 0.0, 40.0, 0.0, True),
            (100.0, 99.0, 0.0, None, 0.0, False),
        )
        waits = []
        for wall, user, system, wait, others, busy in rows:
            record = Record(wall_s=wall, user_s=user, system_s=system, cpu_wait_s=wait, others_busy_s=others)
            with self.subTest(wait=wait, others=others):
                self.assertGreaterEqual(proof.others_busy(record), 0.0)
                self.assertGreaterEqual(proof.waited(record), 0.0)
                self.assertEqual(proof.busy(record), busy)
            waits.append(proof.waited(record))
        self.assertEqual(waits[:4], sorted(waits[:4]))
        self.assertAlmostEqual(waits[4], 0.01)  # no schedstat: what its CPU time leaves of its wall time

    def test_the_measured_table_is_the_one_its_runs_give(self):
        """docs/noise.md's busy table, from the runs committed in docs/busy (test_findings checks the
        text; here, what it must show): the wait grows from 0 to 1 to 2 loops, the rest does not."""
        from compare_runs import layout
        waits, others = [], []
        for loops in (0, 1, 2):
            folder = os.path.join(os.path.dirname(os.path.dirname(HERE)), "docs", "busy", f"loops-{loops}")
            runs, _ = layout.load_runs(folder, layout.load_plan(folder))
            waits.append(max(proof.waited(run.record) for run in runs))
            others.append(max(proof.others_busy(run.record) for run in runs))
        self.assertEqual(waits, sorted(waits))
        self.assertLess(others[2] - others[1], 0.05)


class Systems(unittest.TestCase):
    def test_a_report_of_another_system_is_compared_with_a_warning_and_a_mark(self):
        folder = tempfile.mkdtemp()
        try:
            windows = os.path.join(folder, "windows.txt")
            with open(fixture("linux-glibc-2.txt")) as f, open(windows, "w", newline="") as out:
                out.write(f.read().replace("\n", "\r\n"))
            for other, system in ((fixture("windows-wine-1.txt"), "wine"), (windows, "Windows")):
                with self.subTest(system=system):
                    done = tool("--results", folder, "--no-plots", "reports", f"linux={fixture('linux-glibc-1.txt')}",
                                f"other={other}")
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertIn(f"runs of different systems are compared: linux on Linux; other on {system}",
                                  done.stdout)
                    self.assertIn(f"| other on {system} against linux on Linux |", done.stdout)
            same = tool("--results", folder, "--no-plots", "reports", f"a={fixture('linux-glibc-1.txt')}",
                        f"b={fixture('linux-jemalloc-1.txt')}")
            self.assertNotIn("different systems", same.stdout)
        finally:
            shutil.rmtree(folder)


WITHOUT_POSIX = os.path.join(HERE, "without_posix.py")


class Windows(unittest.TestCase):
    """The modes that only read and write files, where fcntl, SIGHUP, fork and the runner's system
    calls are absent (as on Windows); a matrix says in one line that it needs Linux."""

    def test_the_tool_runs_its_file_modes_without_posix_modules(self):
        folder = tempfile.mkdtemp()
        try:
            store = os.path.join(folder, "s.sqlite")
            for args, status, says in (
                    (("check", fixture("linux-glibc-1.txt")), 0, "a whole report"),
                    (("--no-plots", "reports", f"a={fixture('linux-glibc-1.txt')}", f"a={fixture('linux-glibc-2.txt')}",
                      f"b={fixture('linux-jemalloc-1.txt')}"), 0, "results:"),
                    (("store", "add", os.path.join(FINDINGS, "allocators"), "--store", store), 0, "30 run(s)"),
                    (("history", "--config", "system", "--store", store), 0, "history.md"),
                    (("site", "--store", store, "--out", os.path.join(folder, "site")), 0, "index.html"),
                    (("run", "--binary", FAKE_BENCH, "--yes"), 1, "a matrix needs Linux")):
                with self.subTest(mode=args[0] if args[0] != "--no-plots" else "reports"):
                    done = subprocess.run([sys.executable, WITHOUT_POSIX, "--results", folder, *args],
                                          capture_output=True, text=True, timeout=GUARD_S)
                    self.assertEqual(done.returncode, status, done.stderr)
                    self.assertNotIn("Traceback", done.stderr)
                    self.assertIn(says, done.stdout + done.stderr)
        finally:
            shutil.rmtree(folder)


class HistoryFolder(unittest.TestCase):
    def test_a_history_keeps_one_folder_of_its_own_brought_up_to_date(self):
        folder = tempfile.mkdtemp()
        try:
            store = os.path.join(folder, "s.sqlite")
            self.assertEqual(tool("store", "add", FINDINGS, "--store", store).returncode, 0)
            for _ in range(2):
                done = tool("--results", folder, "history", "--config", "system", "--store", store)
                self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(sorted(n for n in os.listdir(folder) if n.startswith("history")), ["history-system-on-vm"])
        finally:
            shutil.rmtree(folder)


if __name__ == "__main__":
    unittest.main()
