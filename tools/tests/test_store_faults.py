"""The results store as safe as the folder: a link at the store is refused and never followed; a
store that keeps nothing is refused; a damaged, read-only or full store is one line and never
written into; a store that cannot take a run is a warning while the matrix goes on, and a run the
store lacks is named in the last line with the command that adds it; a library changed under a
matrix stops it; SIGTERM ends the tool in 143 wherever it lands; machines keep names of their own;
and no password is taken from the command line or shown anywhere, in any spelling."""

import contextlib
import io
import json
import os
import resource
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

from hypothesis import given, settings, strategies as st

import test_properties  # noqa: F401  (the suite's Hypothesis profile)
from support import FAKE_BENCH, GUARD_S, TOOL, fixture, run_tool
from test_matrix import StandIn
from test_store import FINDINGS, one_error_line, tool
from compare_runs import ToolError, cli, options, results_store, runner, store_backends
from compare_runs.figures import CONDITIONS

ALLOCATORS = os.path.join(FINDINGS, "allocators")


def in_process(*argv, env=None):
    """The tool run in this process (quicker than a new one for many cases): its status, stdout
    and stderr. A traceback would be an exception out of cli.main, and fail the test."""
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err), mock.patch.dict(os.environ, env or {}):
        try:
            status = cli.main(list(argv))
        finally:
            for sig in runner.SIGNALS:
                signal.signal(sig, signal.default_int_handler if sig == signal.SIGINT else signal.SIG_DFL)
            runner.ENDING.release()
    return status, out.getvalue(), err.getvalue()


def catches_sigterm(pid):
    """Whether the tool, started as this process, has set its handler for SIGTERM (its status's
    SigCgt mask, once the process runs the tool: before its exec it has this test's handlers)."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            if TOOL.encode() not in f.read():
                return False
        with open(f"/proc/{pid}/status") as f:
            caught = next(line for line in f if line.startswith("SigCgt:"))
    except (OSError, StopIteration):
        return True  # ended, or no longer readable: nothing to wait for
    return bool(int(caught.split()[1], 16) >> (signal.SIGTERM - 1) & 1)


def terminated(test, args, delay, env=None):
    """The tool started with these arguments and sent SIGTERM `delay` seconds after its first line
    has set its handler (before that, the kernel's default action ends it, as it ends any program):
    it ends in 0 (done before the signal) or 143, never with a traceback or a signal it set aside;
    its stderr."""
    started = subprocess.Popen([sys.executable, TOOL, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, env=env)
    while started.poll() is None and not catches_sigterm(started.pid):
        time.sleep(0.002)
    time.sleep(delay)
    started.send_signal(signal.SIGTERM)
    _, err = started.communicate(timeout=GUARD_S)
    test.assertIn(started.returncode, (0, 128 + signal.SIGTERM), err)
    test.assertNotIn("Traceback", err)
    test.assertNotIn("Exception ignored", err)
    return started.returncode, err


def error_lines(err):
    return [line for line in err.splitlines() if line.startswith("compare-runs: error:")]


def copy_sitting(source, into, name, **context):
    """A committed sitting copied under another name, its context's facts changed as given."""
    folder = shutil.copytree(source, os.path.join(into, name))
    path = os.path.join(folder, "context.json")
    with open(path) as f:
        document = json.load(f)
    with open(path, "w") as f:
        json.dump({**document, **context}, f)
    return folder


class Folder(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.folder, name)


class Links(Folder):
    def test_a_link_at_the_store_or_beside_it_is_refused_and_never_followed(self):
        empty = self.path("empty")
        open(empty, "w").close()
        for name, target, beside in (("dangling.sqlite", self.path("nowhere"), ""), ("empty.sqlite", empty, ""),
                                     ("journal.sqlite", empty, "-journal")):
            store = self.path(name)
            os.symlink(target, store + beside)
            for args in (("store", "add", ALLOCATORS), ("store", "list"), ("history",),
                         ("run", "--check", "0", "--binary", FAKE_BENCH, "--allocators", "system,system", "--runs", "1", "--yes")):
                with self.subTest(link=name, command=args[0]):
                    done = tool("--results", self.path("results"), *args, "--store", store)
                    one_error_line(self, done, "a symbolic link where the results store is kept")
                    self.assertFalse(os.path.exists(self.path("nowhere")))  # no target made
                    self.assertEqual(os.path.getsize(empty), 0)  # no store written into the target
                    self.assertFalse(os.path.exists(self.path("results")))  # nothing run

    def test_a_store_that_keeps_nothing_or_is_no_file_is_refused(self):
        for store, says in ((":memory:", "keeps nothing"), (self.folder, "a folder"),
                            ("/dev/null", "not a regular file")):
            for args in (("store", "add", ALLOCATORS), ("store", "list"),
                         ("run", "--check", "0", "--binary", FAKE_BENCH, "--allocators", "system,system", "--runs", "1", "--yes")):
                with self.subTest(store=store, command=args[0]):
                    one_error_line(self, tool("--results", self.path("results"), *args, "--store", store), says)
                    self.assertFalse(os.path.exists(self.path("results")))


@contextlib.contextmanager
def read_only_media():
    """Every store opened as if it lay on read-only media (root writes past file modes, so they
    cannot play it): SQLite's own read-only mode."""
    connect = sqlite3.connect

    def read_only(path, *args, **kwargs):
        return connect(path.replace("?mode=rw", "?mode=ro"), *args, **kwargs)
    with mock.patch.object(store_backends.sqlite3, "connect", read_only):
        yield


def contents(path):
    with open(path, "rb") as f:
        return f.read()


def undo_conditions(db):
    """The runs' conditions taken out, as a store before version 3 held none."""
    db.execute(f"DELETE FROM figures WHERE figure IN ({', '.join(repr(c.key) for c in CONDITIONS)})")


def first_version(path):
    """A store as the tool's first version left it, with the committed allocator matrix in it."""
    with sqlite3.connect(path, isolation_level=None) as db:
        backend = store_backends.SQLite.__new__(store_backends.SQLite)
        backend.db = db
        results_store.MIGRATIONS[1](backend)
        backend.set_version(1)
    with results_store.Store(path) as store:
        store.add_sitting(*results_store.sources(ALLOCATORS)[0])
    with sqlite3.connect(path, isolation_level=None) as db:  # back to version 1: the later steps undone
        db.execute("DROP TABLE machine_identities")
        db.execute("DROP INDEX machines_by_name")
        db.execute("ALTER TABLE sittings DROP COLUMN labels")
        undo_conditions(db)
        db.execute("PRAGMA user_version = 1")


class Rows:
    """A statement's rows, read whole: the statement is done, and holds no lock on the file."""

    def __init__(self, rows):
        self.rows = rows

    def fetchone(self):
        return self.rows[0] if self.rows else None

    def fetchall(self):
        return self.rows


class Racing:
    """A connection that lets another writer in after its first statement."""

    def __init__(self, db, other):
        self.db, self.other = db, other

    def execute(self, *args):
        rows = Rows(self.db.execute(*args).fetchall())
        other, self.other = self.other, None
        if other:
            other()
        return rows

    def __getattr__(self, name):
        return getattr(self.db, name)


class Writers(Folder):
    def test_a_store_another_writer_makes_while_this_one_opens_it_is_a_store(self):
        """Three matrices started at once each make the store if it is not there: one that reads
        what the file holds while another makes it sees the whole store or none of it, never its
        tables without its mark (which it used to call "tables of something else")."""
        path = self.path("store.sqlite")
        version, raced = store_backends.SQLite.version, []

        def other_writer():
            raced.append(True)
            results_store.Store(path).backend.close()

        def racing(backend):
            if raced:  # the other writer opens the store undisturbed
                return version(backend)
            inner, backend.db = backend.db, Racing(backend.db, other_writer)
            try:
                return version(backend)
            finally:
                backend.db = inner

        with mock.patch.object(store_backends.SQLite, "version", racing):
            with results_store.Store(path) as store:
                self.assertEqual(store.backend.version(), (results_store.SCHEMA_VERSION, False))
        self.assertEqual(raced, [True])


class ReadOnly(Folder):
    def test_a_read_only_store_is_read_and_never_called_damaged(self):
        store = self.path("old.sqlite")
        first_version(store)
        before = contents(store)
        with read_only_media():
            status, out, err = in_process("store", "list", "--store", store)
            self.assertEqual(status, 0, err)
            self.assertIn("30 run(s)", out)
            status, out, err = in_process("--results", self.path("r"), "history", "--config", "system", "--store",
                                          store)
            self.assertEqual(status, 0, err)
            status, out, err = in_process("store", "add", os.path.join(FINDINGS, "noise-aa"), "--store", store)
        self.assertEqual(status, 1)
        self.assertEqual(len(error_lines(err)), 1, err)
        self.assertIn("cannot be written here (read-only)", err)
        self.assertNotIn("not a bucketbench results store", err)
        self.assertEqual(contents(store), before)


DAMAGE = st.one_of(
    st.tuples(st.just("bytes"), st.lists(st.tuples(st.floats(0, 1), st.binary(min_size=1, max_size=8)), min_size=1,
                                         max_size=6)),
    st.tuples(st.just("truncate"), st.floats(0.05, 0.95)),
    st.tuples(st.just("page"), st.integers(0, 400)))


def damaged(path, damage):
    """The store file damaged: bytes overwritten at some places, the file cut short, or a page
    of 4 KiB zeroed."""
    data = bytearray(contents(path))
    kind, what = damage
    if kind == "bytes":
        for where, piece in what:
            at = int(where * (len(data) - len(piece)))
            data[at:at + len(piece)] = piece
    elif kind == "truncate":
        data = data[:int(what * len(data))]
    else:
        at = (what * 4096) % len(data)
        data[at:at + 4096] = bytes(min(4096, len(data) - at))
    with open(path, "wb") as f:
        f.write(data)


class Damaged(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp()
        cls.sound = os.path.join(cls.folder, "sound.sqlite")
        with results_store.Store(cls.sound) as store:
            for name in ("allocators", "noise-aa"):
                store.add_sitting(*results_store.sources(os.path.join(FINDINGS, name))[0])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder)

    @settings(max_examples=40)
    @given(DAMAGE)
    def test_a_damaged_store_is_read_or_one_line_and_never_written_while_damaged(self, damage):
        store = os.path.join(self.folder, "damaged.sqlite")
        shutil.copy(self.sound, store)
        damaged(store, damage)
        with sqlite3.connect(store) as db:
            try:
                sound = db.execute("PRAGMA quick_check").fetchall() == [("ok",)]
            except sqlite3.DatabaseError:
                sound = False
        before = contents(store)
        results = tempfile.mkdtemp(dir=self.folder)
        for args in (("store", "list"), ("store", "list", "--json"), ("history", "--config", "system"),
                     ("history", "--config", "system", "--figure", "peak_rss_mb"),
                     ("--no-plots", "reports", "store:*"), ("store", "add", os.path.join(FINDINGS, "thp-adaptive"))):
            status, out, err = in_process("--results", results, *args, "--store", store)
            self.assertIn(status, (0, 1), err)
            if status:
                self.assertEqual(len(error_lines(err)), 1, err)
            if args[:2] == ("store", "add") and not sound:
                self.assertEqual(status, 1, err)
                self.assertEqual(contents(store), before)


class Commands(Folder):
    def test_store_add_takes_its_options_anywhere_and_adds_no_empty_sitting(self):
        store = self.path("s.sqlite")
        done = tool("store", "add", "--store", store, ALLOCATORS)
        self.assertEqual(done.returncode, 0, done.stderr)
        state, results = tempfile.mkdtemp(dir=self.folder), self.path("results")
        failed = run_tool("--name", "failed", "--no-plots", "run", "--no-store", "--binary", FAKE_BENCH, "--allocators",
                          "system,system", "--runs", "1", "--yes", results=results,
                          env={**os.environ, "FAKE_BENCH_DIR": state, "FAKE_BENCH_SCRIPT": "exit3"})
        self.assertEqual(failed.returncode, 1, failed.stderr)
        done = tool("store", "add", os.path.join(results, "failed"), "--store", store)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("no finished run in it, so nothing added", done.stdout)
        with results_store.Store(store, create=False) as opened:
            self.assertEqual(opened.counts()["sittings"], 1)

    def test_a_signal_as_the_tool_starts_ends_it_in_one_line(self):
        store = self.path("s.sqlite")
        for delay in (0.0, 0.1, 0.25, 0.5):  # from the tool's first line on: loading, opening, adding
            with self.subTest(delay=delay):
                status, err = terminated(self, ("store", "add", ALLOCATORS, "--store", store), delay)
                if status:
                    self.assertEqual(len(err.strip().splitlines()), 1, err)
                    self.assertIn("interrupted by SIGTERM", err)

    def test_a_sitting_without_the_figure_and_a_folder_given_as_a_report_are_one_line(self):
        store = self.path("s.sqlite")
        peakless = copy_sitting(ALLOCATORS, self.folder, "peakless")
        for name in os.listdir(os.path.join(peakless, "runs")):
            if name.endswith(".json"):
                path = os.path.join(peakless, "runs", name)
                with open(path) as f:
                    record = json.load(f)
                with open(path, "w") as f:
                    json.dump({**record, "peak_rss_kib": None}, f)
        self.assertEqual(tool("store", "add", os.path.join(FINDINGS, "noise-aa"), peakless, "--store",
                              store).returncode, 0)
        one_error_line(self, tool("--results", self.path("r"), "history", "--config", "system", "--figure",
                                  "peak_rss_mb", "--against", "peakless", "--store", store),
                       "--against peakless: no run of that sitting tells the peak_rss_mb")
        one_error_line(self, tool("--results", self.path("r"), "reports", f"a={fixture('linux-glibc-1.txt')}",
                                  f"b={self.folder}"), "a folder, so not a bucketbench report")


class Machines(Folder):
    def test_the_same_reports_from_two_machines_are_two_machines_runs(self):
        elsewhere = copy_sitting(ALLOCATORS, self.folder, "elsewhere", host="elsewhere")
        done = tool("--results", self.path("r"), "--no-plots", "reports", ALLOCATORS, elsewhere)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn("counted ONCE", done.stdout)
        self.assertIn("| system on vm | 5 |", done.stdout)
        self.assertIn("| system on elsewhere | 5 |", done.stdout)

    def test_machines_keep_names_of_their_own_and_a_history_never_crosses_them(self):
        store = self.path("s.sqlite")
        first = copy_sitting(ALLOCATORS, self.folder, "first", host="node7 #2")
        second = copy_sitting(os.path.join(FINDINGS, "noise-aa"), self.folder, "second", host="node7", cpus=96)
        self.assertEqual(tool("store", "add", first, second, "--store", store).returncode, 0)
        listing = json.loads(tool("store", "list", "--json", "--store", store).stdout)
        self.assertEqual(sorted(m["name"] for m in listing["machine_list"]), ["node7", "node7 #2"])
        for machine, sittings in (("node7 #2", ["first"]), ("node7", ["second"])):
            with self.subTest(machine=machine):
                done = tool("--results", self.path("r"), "history", "--machine", machine, "--config", "system",
                            "--store", store)
                self.assertEqual(done.returncode, 0, done.stderr)
                folder = done.stdout.strip().splitlines()[-1].removeprefix("results: ").split(" (")[0]
                with open(os.path.join(folder, "history.json")) as f:
                    self.assertEqual([s["folder"] for s in json.load(f)["sittings"]], sittings)
        # reports names the machines as the store does, and takes that name for the baseline machine.
        done = tool("--results", self.path("r"), "--no-plots", "reports", "store:*", "--baseline-machine", "node7 #2",
                    "--store", store)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("system on node7 against node7 #2", done.stdout)

    def test_a_store_whose_machines_shared_a_name_is_mended_as_it_is_brought_up_to_date(self):
        store = self.path("s.sqlite")
        with results_store.Store(store) as opened:
            opened.add_sitting(*results_store.sources(ALLOCATORS)[0])
        with sqlite3.connect(store, isolation_level=None) as db:  # as version 2 could leave it
            db.execute("DROP TABLE machine_identities")
            db.execute("DROP INDEX machines_by_name")
            undo_conditions(db)
            db.execute("INSERT INTO machines (identity, name) VALUES ('[\"other\"]', 'vm')")
            db.execute("PRAGMA user_version = 2")
        with results_store.Store(store, create=False) as opened:
            self.assertEqual(opened.machines(), ["vm", "vm #2"])


# Passwords of the characters an address gives a meaning to, each with a mark of X, Y or Z, which
# no message of the tool holds: a piece of four characters with a mark is the password's, if shown.
SECRET_PIECES = st.text(alphabet="abcXYZ019/?#@:%&=' \\+", min_size=6, max_size=16).filter(
    lambda text: any(mark in text for mark in "XYZ"))


def spellings(password, url_password):
    """Every way of putting a password into an address that libpq takes."""
    return [f"postgresql://u:{url_password}@127.0.0.1:1/db", f"postgres://u:{url_password}@h1:1,h2:2/db",
            f"postgresql://u@127.0.0.1:1/db?password={url_password}",
            f"postgresql://u@127.0.0.1:1/db?sslmode=disable&pass%77ord={url_password}",
            "host=127.0.0.1 port=1 password='" + password.replace("\\", "\\\\").replace("'", "\\'") + "' dbname=db"]


class Passwords(unittest.TestCase):
    @given(SECRET_PIECES)
    def test_no_password_is_taken_from_the_command_line_or_shown_in_any_spelling(self, password):
        from urllib.parse import quote
        for address in spellings(password, password) + spellings(password, quote(password, safe="")):
            for mode in (("store", "list"), ("history",), ("run", "--dry-run")):
                with self.assertRaises(ToolError) as caught:
                    options.request([*mode, "--store", address])
                text = str(caught.exception)
                self.assertNotIn("\n", text)
                for piece in {password, quote(password, safe="")}:
                    for start in range(0, len(piece) - 3):  # not even a part of four characters
                        part = piece[start:start + 4]
                        if any(mark in part for mark in "XYZ"):
                            self.assertNotIn(part, text)

    def test_an_address_with_its_password_from_the_environment_is_never_shown(self):
        results = tempfile.mkdtemp()
        try:
            address = "postgresql://u:S3cr%2Fet@127.0.0.1:1/db"
            for args in (("store", "list"), ("history",), ("--no-plots", "reports", "store:*")):
                done = subprocess.run([sys.executable, TOOL, "--results", results, *args], capture_output=True,
                                      text=True, timeout=GUARD_S, env={**os.environ, "BUCKETBENCH_STORE": address})
                with self.subTest(command=args[0]):
                    one_error_line(self, done, "postgresql://u@127.0.0.1:1/db")
                    self.assertNotIn("S3cr", done.stderr + done.stdout)
        finally:
            shutil.rmtree(results)


class Matrices(StandIn):
    def matrix(self, *extra, env=None, store=None, script="report"):
        return in_process("--results", self.results, "--name", "m", "--no-plots", "run", "--check", "0", "--binary", FAKE_BENCH,
                          "--allocators", "system,system", "--runs", "2", "--seed", "7", "--yes",
                          "--store", store or os.path.join(self.results, "store.sqlite"), *extra,
                          env={**self.env(script), **(env or {})})

    def stored(self, store):
        with results_store.Store(store, create=False) as opened:
            return opened.counts()["runs"]

    def test_a_store_held_by_a_reader_is_a_warning_and_the_matrix_goes_on(self):
        store = os.path.join(self.state, "held.sqlite")
        with results_store.Store(store):
            pass
        holder = sqlite3.connect(store, isolation_level=None)
        holder.execute("BEGIN IMMEDIATE")
        try:
            with mock.patch.object(store_backends, "WAIT_S", 0.2):
                status, out, err = self.matrix(store=store)
        finally:
            holder.execute("ROLLBACK")
            holder.close()
        self.assertEqual(status, 0, err)
        self.assertIn("NOT added to the results store", err)
        self.assertEqual(len(self.records()), 4)  # every run ran and is in the folder
        last = err.strip().splitlines()[-1]
        self.assertIn("4 finished run(s) are in the folder but NOT in the results store", last)
        self.assertIn(f"`compare-runs store add {self.folder()}` adds them", last)
        self.assertEqual(tool("store", "add", self.folder(), "--store", store).returncode, 0)
        self.assertEqual(self.stored(store), 4)

    def test_a_full_store_is_a_warning_and_the_matrix_goes_on(self):
        store = os.path.join(self.state, "full.sqlite")
        self.assertEqual(tool("store", "add", FINDINGS, "--store", store).returncode, 0)
        limit = os.path.getsize(store) + 1024  # no room for a run's rows; the folder's files are far smaller

        def small_files():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails, and ends nothing
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        done = subprocess.run([sys.executable, TOOL, "--results", self.results, "--name", "m", "--no-plots", "run", "--check", "0",
                               "--binary", FAKE_BENCH, "--allocators", "system,system", "--runs", "2", "--seed", "7",
                               "--yes", "--store", store], capture_output=True, text=True, timeout=GUARD_S,
                              env=self.env("report"), preexec_fn=small_files)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn("Traceback", done.stderr)
        self.assertIn("the store cannot be written", done.stderr)
        self.assertEqual(len(self.records()), 4)
        self.assertIn("NOT in the results store", done.stderr.strip().splitlines()[-1])
        self.assertEqual(self.stored(store), 166)

    def test_a_signal_while_runs_are_added_names_them_in_the_last_line(self):
        add = results_store.Store.add_sitting
        calls = []

        def interrupted(store, *args, **kwargs):
            calls.append(1)
            if len(calls) == 2:
                os.kill(os.getpid(), signal.SIGTERM)
            return add(store, *args, **kwargs)
        with mock.patch.object(results_store.Store, "add_sitting", interrupted):
            status, out, err = self.matrix()
        self.assertEqual(status, 128 + signal.SIGTERM, err)
        lines = err.strip().splitlines()
        self.assertIn("interrupted by SIGTERM", lines[-2])
        self.assertIn("1 finished run(s) are in the folder but NOT in the results store", lines[-1])
        self.assertIn("interrupted while it was added", lines[-1])
        self.assertIn(f"`compare-runs store add {self.folder()}` adds them", lines[-1])
        self.assertEqual(self.stored(os.path.join(self.results, "store.sqlite")), 1)

    def test_a_library_changed_under_a_matrix_stops_it_before_the_next_run(self):
        library = os.path.join(self.state, "libstand-in.so")
        shutil.copy("/usr/lib/x86_64-linux-gnu/libjemalloc.so.2", library)
        configs = os.path.join(self.state, "c.toml")
        with open(configs, "w") as f:
            f.write(f'[configs.preloaded]\nallocator = "{library}"\n')
        save = results_store.Store.add_sitting

        def changed_after_the_first(store, *args, **kwargs):
            with open(library, "ab") as f:
                f.write(b"\0")  # an update of the library while the matrix runs
            return save(store, *args, **kwargs)
        with mock.patch.object(results_store.Store, "add_sitting", changed_after_the_first):
            status, out, err = in_process("--results", self.results, "--name", "m", "--no-plots", "run", "--check", "0", "--binary",
                                          FAKE_BENCH, "--configs", configs, "--allocators", "system,preloaded",
                                          "--runs", "2", "--seed", "7", "--yes", env=self.env("report"))
        self.assertEqual(status, 1, err)
        (line,) = error_lines(err)
        self.assertIn(f"{library}: the library of preloaded is not the one the plan names", line)
        self.assertIn("--resume", line)
        self.assertLess(len(self.records()), 4)

    @settings(max_examples=12)
    @given(st.floats(0.1, 2.5))
    def test_sigterm_anywhere_ends_the_matrix_in_143_with_no_run_lost_to_the_store(self, delay):
        self.setUp()
        store = os.path.join(self.results, "store.sqlite")
        _, err = terminated(self, ("--results", self.results, "--name", "m", "--no-plots", "run", "--check", "0", "--binary", FAKE_BENCH,
                                   "--allocators", "system,system", "--runs", "3", "--seed", "7", "--yes", "--store",
                                   store), delay, env=self.env("paced"))
        if not os.path.isdir(os.path.join(self.folder(), "runs")):
            return
        kept = {name[:-len(".json")] for name in os.listdir(os.path.join(self.folder(), "runs"))
                if name.endswith(".json")}
        named = err.strip().splitlines()[-1] if err.strip() else ""
        in_store = set()
        if os.path.exists(store):
            with contextlib.closing(sqlite3.connect(store)) as db:
                # a signal as the store is made leaves an empty file: a store of no runs yet
                if db.execute("SELECT 1 FROM sqlite_master WHERE name = 'runs'").fetchone():
                    in_store = {f"{label}-{run}" for label, run in db.execute("SELECT label, run FROM runs")}
        for run in kept - in_store:  # a run of the folder that the store lacks is named, with the command
            label, number = run.rsplit("-", 1)
            self.assertIn(f"{label} run {number}", named, err)
            self.assertIn("store add", named)


if __name__ == "__main__":
    unittest.main()
