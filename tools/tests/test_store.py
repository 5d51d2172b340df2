"""The results store and a machine's history: the committed findings added once however often they
are given; a file that is no store, a store of a newer version and a store locked by another writer
each end in one line and change nothing; the history of this machine's committed sittings; and the
history's test holding its false-alarm rate on generated sittings where a z-score does not."""

import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import unittest

import numpy as np

from support import GUARD_S, HERE, TOOL, TOOLS
from compare_runs import ToolError, results_store, store_backends
from test_stats import within

FINDINGS = os.path.join(os.path.dirname(TOOLS), "docs", "findings")


def tables_of(text):
    """The tables of a command's Markdown, a blank line between two."""
    return "\n".join(re.findall(r"(?:^\|.*\n)+", text, re.M))


def tool(*args):
    return subprocess.run([sys.executable, TOOL, *args], capture_output=True, text=True, timeout=GUARD_S)


def content(path):
    with open(path, "rb") as f:
        return f.read()


def one_error_line(test, done, *parts):
    test.assertEqual(done.returncode, 1, done.stdout + done.stderr)
    test.assertNotIn("Traceback", done.stderr)
    lines = done.stderr.strip().splitlines()
    test.assertEqual(len(lines), 1, done.stderr)
    for part in parts:
        test.assertIn(part, lines[0])


def two_machines(into):
    """The rows of `reports` that compare glibc's malloc on this machine with a stand-in second
    machine: the pairing experiment's first solo block with its context's host renamed."""
    stand_in = shutil.copytree(os.path.join(FINDINGS, "pairing-aa-1-solo"), os.path.join(into, "stand-in"))
    path = os.path.join(stand_in, "context.json")
    with open(path) as f:
        context = json.load(f)
    with open(path, "w") as f:
        json.dump({**context, "host": "stand-in"}, f)
    done = tool("--results", into, "--no-plots", "reports", os.path.join(FINDINGS, "allocators"), stand_in)
    if done.returncode != 0:
        raise AssertionError(done.stderr)
    shown, table = [], []
    for line in done.stdout.splitlines() + [""]:
        if line.startswith("|"):
            table.append(line)
            continue
        rows = [row for row in table[2:] if row.startswith("| system on ")]
        if rows:  # a table that has glibc's malloc on either machine: its header and those rows
            shown += table[:2] + rows + [""]
        table = []
    return "\n".join(shown)


class Store(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp()
        cls.store = os.path.join(cls.folder, "store.sqlite")
        cls.added = tool("store", "add", FINDINGS, "--store", cls.store)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder)

    def listing(self, store=None):
        done = tool("store", "list", "--json", "--store", store or self.store)
        self.assertEqual(done.returncode, 0, done.stderr)
        return json.loads(done.stdout)

    def test_the_committed_findings_go_in_once_however_often_they_are_given(self):
        self.assertEqual(self.added.returncode, 0, self.added.stderr)
        counts = {key: value for key, value in self.listing().items() if not key.endswith("_list")}
        # One machine, though its kernel and reported memory moved between the sittings.
        self.assertEqual(counts, {"machines": 1, "configurations": 13, "sittings": 13, "runs": 166})
        copy = os.path.join(self.folder, "again.sqlite")
        shutil.copy(self.store, copy)
        allocators = os.path.join(FINDINGS, "allocators")
        done = tool("store", "add", allocators, allocators, FINDINGS, "--store", copy)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(f"{allocators}: 0 new run(s) of 30, the rest already in the store (given twice: counted once)",
                      done.stdout)
        self.assertEqual(self.listing(copy)["runs"], 166)

    def test_what_is_no_store_or_a_newer_one_is_one_line_and_left_as_it_was(self):
        text = os.path.join(self.folder, "notes.txt")
        with open(text, "w") as f:
            f.write("not a database, but long enough to look like a file of some kind\n" * 20)
        other = os.path.join(self.folder, "other.sqlite")
        with sqlite3.connect(other) as db:
            db.execute("CREATE TABLE t (x)")
        newer = os.path.join(self.folder, "newer.sqlite")
        shutil.copy(self.store, newer)
        with sqlite3.connect(newer) as db:
            db.execute(f"PRAGMA user_version = {results_store.SCHEMA_VERSION + 1}")
        for path, says in ((text, "not a bucketbench results store"), (other, "it holds tables of something else"),
                           (newer, "newer than this tool reads")):
            with self.subTest(store=os.path.basename(path)):
                before = content(path)
                one_error_line(self, tool("store", "add", os.path.join(FINDINGS, "allocators"), "--store", path),
                               path, says)
                self.assertEqual(content(path), before)
        one_error_line(self, tool("store", "list", "--store", os.path.join(self.folder, "none.sqlite")),
                       "no results store here")

    def test_a_writer_waits_for_another_then_fails_in_one_line_and_writes_nothing(self):
        path = os.path.join(self.folder, "locked.sqlite")
        with results_store.Store(path):
            pass
        holder = sqlite3.connect(path, isolation_level=None)
        holder.execute("BEGIN IMMEDIATE")
        waited = store_backends.WAIT_S
        store_backends.WAIT_S = 0.2
        try:
            source = results_store.sources(os.path.join(FINDINGS, "allocators"))[0]
            with self.assertRaises(ToolError) as caught, results_store.Store(path) as store:
                store.add_sitting(*source)
            self.assertIn("locked by another writer", str(caught.exception))
            self.assertNotIn("\n", str(caught.exception))
        finally:
            store_backends.WAIT_S = waited
            holder.execute("ROLLBACK")
            holder.close()
        with results_store.Store(path) as store:
            self.assertEqual(store.counts()["runs"], 0)

    def test_a_store_of_the_first_version_is_brought_up_to_date_and_keeps_its_runs(self):
        self.assertEqual(sorted(results_store.MIGRATIONS), list(range(1, results_store.SCHEMA_VERSION + 1)))
        path = os.path.join(self.folder, "first.sqlite")
        with sqlite3.connect(path, isolation_level=None) as db:  # as the first version left a store
            backend = store_backends.SQLite.__new__(store_backends.SQLite)
            backend.db = db
            results_store.MIGRATIONS[1](backend)
            backend.set_version(1)
            db.execute("INSERT INTO machines (identity, name) VALUES ('[]', 'old')")
        done = tool("store", "add", os.path.join(FINDINGS, "allocators"), "--store", path)
        self.assertEqual(done.returncode, 0, done.stderr)
        with results_store.Store(path, create=False) as store:
            self.assertEqual(store.backend.version(), (results_store.SCHEMA_VERSION, False))
            self.assertEqual(store.counts()["runs"], 30)
            self.assertIn("old", store.machines())

    def test_sittings_read_back_from_the_store_compare_as_their_folders_do(self):
        tables = []
        for items in (["store:pairing-aa-*-solo"], [os.path.join(FINDINGS, f"pairing-aa-{i}-solo") for i in (1, 2, 3)]):
            done = tool("--results", self.folder, "--no-plots", "reports", *items, "--store", self.store)
            self.assertEqual(done.returncode, 0, done.stderr)
            tables.append([line for line in done.stdout.splitlines() if line.startswith("|")])
        self.assertEqual(tables[0], tables[1])
        one_error_line(self, tool("--results", self.folder, "reports", "store:nowhere", "--store", self.store),
                       "store:nowhere: no sitting of that name", "noise-aa")

    def test_the_history_of_this_machine_from_the_committed_sittings(self):
        out = os.path.join(self.folder, "results")
        done = tool("history", "--store", self.store, "--results", out, "--config", "system")
        self.assertEqual(done.returncode, 0, done.stderr)
        folder = done.stdout.strip().splitlines()[-1].removeprefix("results: ").split(" (")[0]
        with open(os.path.join(folder, "history.json")) as f:
            h = json.load(f)
        # Glibc's malloc ran alone in 8 sittings; the paired matrices' runs are left out.
        self.assertEqual([s["folder"] for s in h["sittings"]],
                         ["noise-aa", "thp-adaptive", "allocators"] + [f"pairing-aa-{i}-solo" for i in (1, 2, 3)]
                         + [f"pairing-jemalloc-{i}-solo" for i in (1, 2)])
        steps = h["steps"]
        # Before three sittings, no interval but the within-sitting one, said as a lower bound; then each
        # step with its interval, the kernel's update beside its step; and no change found in 8 sittings.
        self.assertEqual([s["ci"] for s in steps[:2]], [None, None])
        self.assertIn("a lower bound on the width", done.stdout)
        self.assertIn("kernel", steps[2]["changed"])
        self.assertTrue(all(s["ci"][0] < s["ratio"] < s["ci"][1] for s in steps[2:]))
        self.assertEqual([s["alarm"] for s in h["sittings"]], [None] * 8)
        self.assertIn("No change found as of the newest sitting", done.stdout)

    def test_detect_says_how_soon_a_change_is_alarmed_at_each_count_of_runs(self):
        """More runs a sitting, or more sittings after the change, never find it less often; the
        history's own count of runs is among the rows; too few sittings or a bad size is one line."""
        done = tool("history", "--store", self.store, "--results", os.path.join(self.folder, "d"), "--config",
                    "system", "--detect", "10%")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("What a 10% change needs", done.stdout)
        folder = done.stdout.strip().splitlines()[-1].removeprefix("results: ").split(" (")[0]
        with open(os.path.join(folder, "history.json")) as f:
            detect = json.load(f)["detect"]
        runs = [row[0] for row in detect["found"]]
        shares = np.array([row[1] for row in detect["found"]])
        self.assertIn(detect["runs_now"], runs)
        self.assertEqual(runs, sorted(runs))
        self.assertTrue((np.diff(shares, axis=0) >= 0).all() and (np.diff(shares, axis=1) >= 0).all(), shares)
        self.assertTrue(0 < shares[-1, -1] < 1)
        for config, size, says in (("mimalloc", "10%", "3 are needed"), ("system", "0%", "above 0%"),
                                   ("system", "100%", "below 100%"), ("system", "ten", "not a percentage")):
            with self.subTest(config=config, size=size):
                one_error_line(self, tool("history", "--store", self.store, "--results", self.folder, "--config",
                                          config, "--detect", size), says)

    def test_the_history_in_the_docs_is_the_one_the_committed_sittings_give(self):
        page = os.path.join(os.path.dirname(TOOLS), "docs", "history.md")
        with open(page, encoding="utf-8") as f:
            text = f.read()
        blocks = re.findall(r"<!-- compare-runs (history [^>]*) -->\n(.*?)<!-- end -->", text, re.S)
        self.assertTrue(blocks)
        for args, shown in blocks:
            with self.subTest(args=args):
                done = tool(*args.split(), "--store", self.store, "--results", os.path.join(self.folder, "docs"))
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(shown, tables_of(done.stdout))

    def test_the_two_machines_in_the_docs_are_the_ones_the_stand_in_gives(self):
        with open(os.path.join(os.path.dirname(TOOLS), "docs", "history.md"), encoding="utf-8") as f:
            text = f.read()
        shown = re.search(r"<!-- two machines: allocators and a stand-in -->\n(.*?)<!-- end -->", text, re.S)
        self.assertIsNotNone(shown)
        self.assertEqual(shown.group(1), two_machines(tempfile.mkdtemp(dir=self.folder)))

    def test_a_machine_configuration_or_sitting_not_in_the_store_is_one_line_naming_those_that_are(self):
        for args, says in ((("--machine", "elsewhere"), "(machines: vm)"),
                           (("--config", "nothing"), "jemalloc"),
                           (("--config", "system", "--against", "nowhere"), "noise-aa, thp-adaptive"),
                           (("--figure", "speed"), "read_ms_total")):
            with self.subTest(args=args):
                one_error_line(self, tool("history", "--store", self.store, "--results", self.folder, *args), says)


class HistoryLevel(unittest.TestCase):
    """On generated sittings like this machine's (8% within, 4% between): A/A steps are called lower
    or higher at most α of the time by the history's test, where the within-sitting interval and a
    z-score at 1.96 are not; a 10% step is found more often with more earlier sittings."""

    def test_false_alarms_of_the_history_against_a_z_score(self):
        sys.path.insert(0, HERE)
        import design_evidence as evidence
        cases = 300
        rates = {earlier: evidence.history_rates(41, cases, earlier, 1.0) for earlier in (3, 10)}
        for earlier, r in rates.items():
            with self.subTest(earlier=earlier):
                self.assertTrue(within(r["history"], 0.05, cases), r)
                self.assertGreater(r["within only"], 0.05 + 2 * (0.05 * 0.95 / cases) ** 0.5)
                self.assertGreater(r["z > 1.96"], 0.05 + 2 * (0.05 * 0.95 / cases) ** 0.5)
        power = [evidence.history_rates(43, cases, earlier, 1.1)["history"] for earlier in (3, 10)]
        self.assertLess(power[0], power[1])


if __name__ == "__main__":
    unittest.main()
