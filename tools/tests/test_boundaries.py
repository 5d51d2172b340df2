"""The store and the site as trust boundaries: whoever can write the published site, or a node of a
fleet that writes the lab's store, spoils its own data and nothing else. Nothing is written or
removed outside the folder given; a manifest read back from the site steers no removal and
silences no alarm; a name read back from the store is checked as a folder's is and never becomes a
path; no link inside the site is followed; builds take turns; workers end with the tool however it
ends; a store's address is parsed once and its password never shown; and a value the store holds
that no run can have is one line naming its sitting."""

import contextlib
import dataclasses
import glob
import io
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

from hypothesis import HealthCheck, given, settings, strategies as st

import test_properties  # noqa: F401  (the suite's Hypothesis profile)
from support import GUARD_S, TOOL, fixture_report
from test_store import FINDINGS, one_error_line, tool
from test_store_faults import error_lines, in_process
from compare_runs import ToolError, cli, options, results_store, site, site_folder, store_backends, system
from compare_runs.model.plan import Context
from compare_runs.model.runs import Record, Run

ALLOCATORS = os.path.join(FINDINGS, "allocators")
CHARTS = re.compile(r'<script type="application/json" id="charts">(.*?)</script>', re.S)


def runs_at(level, sitting, label="system", count=3, seed=0):
    """Finished runs of the fixture report with their reads at `level` times its own, a little noise
    each, and distinct starts (so that each is a run of its own)."""
    template = fixture_report()
    made = []
    for index in range(1, count + 1):
        scale = level * (1 + 0.01 * ((seed + sitting * 7 + index * 3) % 5 - 2))
        passes = tuple(dataclasses.replace(p, read_ms=int(p.read_ms * scale)) for p in template.passes)
        reads = sum(p.read_ms for p in passes)
        report = dataclasses.replace(template, passes=passes,
                                     phase_ms=template.phase_ms - sum(p.read_ms for p in template.passes) + reads)
        record = Record(status=0, wall_s=100.0 + index, started_at=1.8e9 + 86400 * sitting + 300 * index + seed)
        made.append(Run(label, index, f"{label} run {index}", None, record, report))
    return made


def add_history(store, levels, host="node7", folder=lambda i: f"night-{i:02d}", label="system", **context):
    """Sittings of one configuration on one machine, a sitting a night at each level, added to the store."""
    facts = {"processor": "cpu", "cpus": 2, "memory_kib": 24 << 20, "kernel": "6.1", **context}
    with results_store.Store(store) as opened:
        for i, level in enumerate(levels):
            when = Context(date=f"2027-01-{1 + i // 24:02d}T{i % 24:02d}:00:00", host=host, **facts)
            opened.add_sitting(folder(i), when, runs_at(level, i, label), [label])


def listing(root):
    """Every path under root, with each file's bytes: what a test compares before and after."""
    found = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            if os.path.isdir(path) or os.path.islink(path):
                found[os.path.relpath(path, root)] = None
                continue
            with open(path, "rb") as f:
                found[os.path.relpath(path, root)] = f.read()
    return found


def charts_of(text):
    """A page's charts, read as the page reads them; an AssertionError where the script would not
    hold them whole."""
    m = CHARTS.search(text)
    if m is None:
        return {}
    body = m.group(1)
    assert "<" not in body and ">" not in body, body[:200]
    return json.loads(body)


class Place(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp()
        self.inside = os.path.join(self.root, "lab")
        os.mkdir(self.inside)
        self.outside = os.path.join(self.root, "outside")
        os.mkdir(self.outside)
        with open(os.path.join(self.outside, "precious"), "w") as f:
            f.write("precious\n")
        self.store = os.path.join(self.inside, "store.sqlite")
        self.out = os.path.join(self.inside, "site")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def site(self, *extra, out=None, store=None):
        return tool("site", "--store", store or self.store, "--out", out or self.out, *extra)


class Manifest(Place):
    def test_a_manifest_that_lists_paths_outside_the_site_removes_nothing_and_is_one_line(self):
        add_history(self.store, [1.0] * 4)
        self.assertEqual(self.site().returncode, 0)
        before = listing(self.root)
        path = os.path.join(self.out, site_folder.MANIFEST)
        with open(path) as f:
            manifest = json.load(f)
        for foreign in ("../outside/precious", os.path.join(self.outside, "precious"), "../store.sqlite",
                        "sittings/../../store.sqlite", "index.html/..", "history/x/y.html"):
            with self.subTest(foreign=foreign):
                with open(path, "w") as f:
                    json.dump({**manifest, "pages": {**manifest["pages"], foreign: "0" * 64}}, f)
                one_error_line(self, self.site(), "which is no page of a site")
                after = listing(self.root)
                after.pop(os.path.relpath(path, self.root))
                self.assertEqual(after, {k: v for k, v in before.items() if k != os.path.relpath(path, self.root)})

    def test_a_manifest_changed_by_hand_cannot_silence_an_alarm(self):
        add_history(self.store, [1.0] * 10 + [1.5])
        first = self.site("--fail-on", "higher")
        self.assertEqual(first.returncode, 1, first.stderr)
        self.assertIn("ALARM: system on node7", first.stderr)
        path = os.path.join(self.out, site_folder.MANIFEST)
        with open(path) as f:
            manifest = json.load(f)
        # what an older build kept beside its pages, set to say nothing; and a page key left as it was
        with open(path, "w") as f:
            json.dump({**manifest, "cells": {p: None for p in manifest["pages"]}, "contexts": {}}, f)
        again = self.site("--fail-on", "higher")
        self.assertEqual(again.returncode, 1, again.stderr)
        self.assertIn("ALARM: system on node7", again.stderr)
        self.assertRegex(again.stdout, r"site: 0 of \d+ page\(s\) written")

    def test_a_manifest_that_cannot_be_read_renders_every_page_again(self):
        add_history(self.store, [1.0] * 4)
        self.assertEqual(self.site().returncode, 0)
        for text in ("", "{", "[]", '{"pages": 3}', '{"pages": {"index.html": 7}}'):
            with self.subTest(text=text):
                with open(os.path.join(self.out, site_folder.MANIFEST), "w") as f:
                    f.write(text)
                done = self.site()
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertRegex(done.stdout, r"site: (\d+) of \1 page")


class Folder(Place):
    def test_no_link_inside_the_site_is_followed(self):
        add_history(self.store, [1.0] * 4)
        self.assertEqual(self.site().returncode, 0)
        before = listing(self.outside)
        for planted in ("sittings", "history", "assets", "history/" + os.listdir(os.path.join(self.out, "history"))[0],
                        ".lock"):
            with self.subTest(planted=planted):
                where = os.path.join(self.out, planted)
                if os.path.isdir(where) and not os.path.islink(where):
                    shutil.rmtree(where)
                elif os.path.lexists(where):
                    os.remove(where)
                os.symlink(self.outside, where)
                done = self.site()
                one_error_line(self, done, "a symbolic link or a file where the site keeps")
                self.assertEqual(listing(self.outside), before)
                os.remove(where)
                self.assertEqual(self.site().returncode, 0)

    def test_out_is_never_the_root_the_stores_folder_or_a_file(self):
        add_history(self.store, [1.0] * 4)
        afile = os.path.join(self.inside, "afile")
        with open(afile, "w") as f:
            f.write("x")
        before = listing(self.root)
        for out, says in (("/", "the root of the file system"), (self.inside, "holds the results store"),
                          (self.root, "holds the results store"), (afile, "a file, not a folder"),
                          (os.path.join(afile, "sub"), "cannot make the site's folder")):
            with self.subTest(out=out):
                one_error_line(self, self.site(out=out), says)
                self.assertEqual(listing(self.root), before)
        named_like_a_page = os.path.join(self.inside, "index.html")
        shutil.copy(self.store, named_like_a_page)
        one_error_line(self, self.site(out=self.inside, store=named_like_a_page), "holds the results store")

    def test_a_hard_link_at_the_store_is_read_and_never_written(self):
        empty = os.path.join(self.outside, "empty")
        open(empty, "w").close()
        linked = os.path.join(self.inside, "linked.sqlite")
        os.link(empty, linked)
        self.assertEqual(self.site(store=linked).returncode, 0)
        one_error_line(self, tool("store", "add", ALLOCATORS, "--store", linked), "a file with 2 names")
        self.assertEqual(os.path.getsize(empty), 0)

    def test_builds_take_turns_and_a_clean_end_leaves_no_lock_and_no_partial_file(self):
        add_history(self.store, [1.0] * 4)
        self.assertEqual(self.site().returncode, 0)
        self.assertFalse(os.path.exists(os.path.join(self.out, site_folder.LOCK)))
        stray = os.path.join(self.out, "index.html.123-abcd.partial")
        open(stray, "w").close()
        with open(os.path.join(self.out, site_folder.LOCK), "w") as held:
            self.assertTrue(system.try_lock(held))
            held.write("pid 1, started then\n")
            held.flush()
            one_error_line(self, self.site(), "another compare-runs site is building this folder (pid 1")
            self.assertTrue(os.path.exists(stray))  # the build that holds the folder may be writing it
        done = self.site()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertFalse(glob.glob(os.path.join(self.out, "**", "*.partial"), recursive=True))
        self.assertFalse(os.path.exists(os.path.join(self.out, site_folder.LOCK)))


def children(pid):
    done = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True)
    return [int(p) for p in done.stdout.split()]


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


@unittest.skipUnless(sys.platform.startswith("linux") and len(system.cpus()) >= 2, "needs Linux and 2 CPUs: "
                     "the site's workers")
class Workers(Place):
    def test_the_sites_workers_end_when_the_tool_is_killed(self):
        add_history(self.store, [1.0] * 12)
        started = subprocess.Popen([sys.executable, TOOL, "site", "--store", self.store, "--out", self.out],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        workers = []
        while started.poll() is None and not workers:
            workers = children(started.pid)
        if not workers:
            self.skipTest("the build ended before its workers could be seen")
        started.kill()
        out, err = started.communicate(timeout=GUARD_S)  # the workers held its stdout and stderr too
        end = time.monotonic() + GUARD_S
        while any(alive(w) for w in workers) and time.monotonic() < end:
            time.sleep(0.05)
        self.assertFalse([w for w in workers if alive(w)])


class Reads(Place):
    def damage(self, statement, *params):
        with contextlib.closing(sqlite3.connect(self.store, isolation_level=None)) as db:
            db.execute(statement, params)

    def test_a_label_or_folder_read_back_from_the_store_is_checked_and_never_a_path(self):
        add_history(self.store, [1.0] * 4)
        results = os.path.join(self.inside, "results")
        for statement, says in (("UPDATE runs SET label = '../../outside/x' WHERE id = 1", "is not a plain name"),
                                ("UPDATE sittings SET folder = '../outside' WHERE id = 1", "is not a folder's name")):
            with self.subTest(statement=statement):
                add_history(self.store, [1.0] * 4)
                self.damage(statement)
                before = listing(self.outside)
                one_error_line(self, tool("--results", results, "--no-plots", "reports", "store:*", "--store",
                                          self.store), says)
                one_error_line(self, self.site(), says)
                self.assertEqual(listing(self.outside), before)
                os.remove(self.store)

    def test_a_value_no_run_can_have_is_one_line_naming_its_sitting(self):
        """A time of 0 ms can be a run's (whole milliseconds); a working set of 0 MiB cannot."""
        for figure, value, facts, fine in (("read_ms_total", "'fast'", None, False), ("read_ms_total", "0", None, True),
                                           ("final_mem_mb", "0", None, False), ("read_ms_total", "-5", None, False),
                                           ("read_ms_total", "1e300", None, False), ("build_ms", "'NaN'", None, False),
                                           ("others_busy", "'busy'", None, False), (None, None, "'[]'", False),
                                           (None, None, "'null'", False), (None, None, "'{\"kernel\": 6}'", False)):
            with self.subTest(figure=figure, value=value, facts=facts):
                add_history(self.store, [1.0] * 8)
                if value is not None:
                    self.damage(f"UPDATE figures SET value = {value} WHERE figure = '{figure}' AND run = 4")
                else:
                    self.damage(f"UPDATE sittings SET facts = {facts} WHERE id = 2")
                for args in (("history", "--config", "system"), ("site", "--out", self.out)):
                    done = tool("--results", os.path.join(self.inside, "r"), *args, "--store", self.store)
                    if fine:
                        self.assertEqual(done.returncode, 0, done.stderr)
                    else:
                        one_error_line(self, done, "night-01", "a damaged store")
                os.remove(self.store)

    def test_a_report_whose_phases_do_not_add_up_is_refused_by_check_and_store_add(self):
        folder = shutil.copytree(ALLOCATORS, os.path.join(self.inside, "m"))
        report = os.path.join(folder, "runs", "system-1.txt")
        with open(report) as f:
            text = f.read()
        text = re.sub(r"^data: \d+  ms$", "data: 1000  ms", text, flags=re.M)
        with open(report, "w") as f:
            f.write(text)
        one_error_line(self, tool("check", report), "less than the", "do not add up")
        done = tool("store", "add", folder, "--store", self.store)
        self.assertEqual(done.returncode, 0, done.stderr)  # the run counts as failed: its report is not whole
        with results_store.Store(self.store, create=False) as opened:
            self.assertEqual(opened.counts()["runs"], 29)


class Names(Place):
    def test_sittings_that_share_a_name_or_a_hash_each_keep_a_page(self):
        add_history(self.store, [1.0] * 6 + [1.3] * 3, folder=lambda i: "nightly")
        done = self.site()
        self.assertEqual(done.returncode, 0, done.stderr)
        pages = glob.glob(os.path.join(self.out, "sittings", "*", "*.html"))
        self.assertEqual(len(pages), 9)
        done = tool("--results", os.path.join(self.inside, "r"), "history", "--config", "system", "--store",
                    self.store)
        self.assertEqual(done.returncode, 0, done.stderr)
        steps = [line for line in done.stdout.splitlines() if line.startswith("| nightly | 2027-")]
        self.assertEqual(len(steps), 9)
        self.assertEqual(len(set(steps)), 9, "each sitting's own row")
        one_error_line(self, tool("--results", os.path.join(self.inside, "r"), "history", "--config", "system",
                                  "--against", "nightly", "--store", self.store), "9 sittings", "have that name")
        with mock.patch.object(site, "slug", lambda name, identity=None: "same-0123456789abcdef"):
            shutil.rmtree(self.out)
            status, out, err = in_process("site", "--store", self.store, "--out", self.out)
        self.assertEqual(status, 0, err)
        self.assertEqual(len(glob.glob(os.path.join(self.out, "sittings", "*", "*.html"))), 9)
        written, total = map(int, re.search(r"site: (\d+) of (\d+)", out).groups())
        self.assertEqual(written, total)


class Addresses(unittest.TestCase):
    SECRET = "S3cr%2Fet"

    def test_every_spelling_of_a_server_is_a_server_or_one_line_and_never_a_file(self):
        results = tempfile.mkdtemp()
        try:
            for address in (f" postgresql://u:{self.SECRET}@127.0.0.1:1/db", f"\tpostgresql://u:{self.SECRET}@127.0.0.1:1/db",
                            f'"postgresql://u:{self.SECRET}@127.0.0.1:1/db"', f"'postgresql://u:{self.SECRET}@127.0.0.1:1/db'",
                            f"POSTGRESQL://u:{self.SECRET}@127.0.0.1:1/db", f"Postgres://u:{self.SECRET}@127.0.0.1:1/db",
                            f"postgresql:/u:{self.SECRET}@127.0.0.1:1/db", f"postgresql:u:{self.SECRET}@127.0.0.1/db",
                            f"dbname=postgresql://u:{self.SECRET}@127.0.0.1:1/db", f"mysql://u:{self.SECRET}@h/db",
                            f"file:{results}/s.sqlite?{self.SECRET}", "file::memory:?cache=shared"):
                for args in (("store", "list"), ("store", "add", ALLOCATORS), ("history",), ("site",)):
                    with self.subTest(address=address, command=" ".join(args[:2])):
                        done = subprocess.run([sys.executable, TOOL, "--results", results, *args], capture_output=True,
                                              text=True, timeout=GUARD_S, env={**os.environ, "BUCKETBENCH_STORE": address})
                        self.assertEqual(done.returncode, 1, done.stdout)
                        self.assertEqual(len(error_lines(done.stderr)), 1, done.stderr)
                        self.assertNotIn("S3cr", done.stderr + done.stdout)
                        self.assertEqual(os.listdir(results), [])  # no store made under a folder named as the URL
        finally:
            shutil.rmtree(results)

    def test_an_address_is_shown_by_its_parts_only(self):
        for address, shown in (("service=lab", "postgresql:///?service=lab"),
                               ("postgresql://u%3Apw@h/db", "postgresql://*@h/db"),
                               ("host=h dbname=db user=u", "postgresql://u@h/db"),
                               ("  /tmp/s.sqlite ", "/tmp/s.sqlite")):
            with self.subTest(address=address):
                self.assertEqual(store_backends.shown(address), shown)


class Commit(Place):
    def test_a_signal_during_the_commit_says_the_sitting_is_in_the_store(self):
        """The signal lands as the commit returns: the sitting is in the store, and the line says so."""
        transaction = store_backends.SQLite.transaction
        count = []

        @contextlib.contextmanager
        def signalled_at_commit(backend):
            with transaction(backend):
                yield
            count.append(1)
            if len(count) == 2:  # the second sitting's commit (the first made the store's tables)
                os.kill(os.getpid(), signal.SIGTERM)
        noise = os.path.join(FINDINGS, "noise-aa")
        with mock.patch.object(store_backends.SQLite, "transaction", signalled_at_commit):
            status, out, err = in_process("store", "add", ALLOCATORS, noise, "--store", self.store)
        self.assertEqual(status, 128 + signal.SIGTERM, err)
        self.assertIn("while adding", err)
        with results_store.Store(self.store, create=False) as opened:
            kept = [name for name in opened.sitting_names()]
        for name in kept:
            self.assertRegex(err, rf"{name}.*(which is in the store|before it were added)")
        self.assertNotIn("nothing was written", err)


# The probe's payloads: what a name from a store may hold, and what a page or a path would make of it.
PAYLOADS = ("../x", "../../outside/precious", "/etc/passwd", "<!--<script>", "</script><script>alert(1)</script>",
            "a\u2028b", "&amp;", "\"'`", "${x}", "{{x}}", "%s%n", "x" * 300, "..", ".", "-rf", "名前", "\x1b[31m",
            "a\nb", "C:\\x", "nightly")
NAME = st.one_of(st.sampled_from(PAYLOADS), st.text(min_size=1, max_size=40).filter(lambda t: "\0" not in t))


class Payloads(Place):
    @settings(max_examples=25, suppress_health_check=[HealthCheck.too_slow], deadline=None)
    @given(st.lists(NAME, min_size=1, max_size=3), NAME, NAME)
    def test_any_name_through_store_add_site_and_reports_writes_nothing_outside_and_every_chart_holds(
            self, folders, host, fact):
        self.setUp()
        with results_store.Store(self.store) as opened:
            for i, folder in enumerate(folders):
                when = Context(date=f"2027-01-01T{i:02d}:00:00", host=host, processor=fact, cpus=2, kernel=fact)
                try:
                    opened.add_sitting(folder, when, runs_at(1.0 + 0.1 * i, i), ["system"])
                except ToolError:
                    pass
        before = listing(self.outside)
        for argv in (("site", "--store", self.store, "--out", self.out),
                     ("--results", os.path.join(self.inside, "r"), "--no-plots", "reports", "store:*", "--store",
                      self.store)):
            status, out, err = in_process(*argv)
            self.assertIn(status, (0, 1), err)
            if status:
                self.assertEqual(len(error_lines(err)), 1, err)
        self.assertEqual(listing(self.outside), before)
        for page in glob.glob(os.path.join(self.inside, "**", "*.html"), recursive=True):
            with open(page, encoding="utf-8") as f:
                text = f.read()
            charts_of(text)
            self.assertNotIn("<script>alert", text)
        self.tearDown()


class Identity(unittest.TestCase):
    def test_a_machine_is_one_machine_across_boots_and_another_installation_is_another(self):
        from compare_runs.context import machine_identity, machine_names
        boot = Context(host="vm", processor="cpu", cpus=2, memory_kib=24 * 2**20 - 128 * 1024 - 2)
        for other, same in ((dataclasses.replace(boot, memory_kib=boot.memory_kib + 4), True),
                            (dataclasses.replace(boot, memory_kib=boot.memory_kib + 2**20), True),
                            (dataclasses.replace(boot, installation="ab12"), False),
                            (dataclasses.replace(boot, cpus=4), False)):
            with self.subTest(other=other):
                self.assertEqual(machine_identity(boot) == machine_identity(other), same)
        names = machine_names([boot, dataclasses.replace(boot, installation="ab12")])
        self.assertEqual(sorted(names.values()), ["vm", "vm #2"])

    def test_a_store_whose_machine_was_two_across_a_memory_edge_is_one_and_the_user_can_say_two_are_one(self):
        folder = tempfile.mkdtemp()
        try:
            store = os.path.join(folder, "s.sqlite")
            add_history(store, [1.0] * 2, memory_kib=None)
            with contextlib.closing(sqlite3.connect(store, isolation_level=None)) as db:  # as version 3 kept it
                db.execute("DROP TABLE machine_identities")
                db.execute("UPDATE machines SET identity = '[\"node7\", \"cpu\", 2, 96]'")
                db.execute("INSERT INTO machines (identity, name, host, processor, cpus) "
                           "VALUES ('[\"node7\", \"cpu\", 2, 97]', 'node7 #2', 'node7', 'cpu', 2)")
                db.execute("UPDATE sittings SET machine = 2 WHERE folder = 'night-01'")
                db.execute("PRAGMA user_version = 3")
            with results_store.Store(store, create=False) as opened:
                self.assertEqual(opened.machines(), ["node7"])
                self.assertEqual(len(opened.sitting_index()), 2)
            add_history(store, [1.0], installation="ab12", folder=lambda i: "new-install")
            self.assertEqual(json.loads(tool("store", "list", "--json", "--store", store).stdout)["machines"], 2)
            moved = os.path.join(folder, "again.sqlite")
            add_history(moved, [1.0] * 2)
            with results_store.Store(moved) as opened:
                opened.add_sitting("new-install", Context(date="2027-02-01T00:00:00", host="node7", processor="cpu",
                                                          cpus=2, installation="ab12"), runs_at(1.0, 40),
                                   ["system"], machine="node7")
                self.assertEqual(opened.machines(), ["node7"])
                with self.assertRaises(ToolError):
                    opened.add_sitting("x", Context(date="2027-02-02T00:00:00", host="other"), runs_at(1.0, 41),
                                       ["system"], machine="nowhere")
        finally:
            shutil.rmtree(folder)


class Messages(unittest.TestCase):
    def test_a_percentage_is_read_once_and_said_as_given(self):
        for flag, text in (("--detect", "10%%"), ("--threshold", "2%%"), ("--detect", "%")):
            with self.subTest(text=text):
                with self.assertRaises(ToolError):
                    options.request(["history", flag, text, "--store", "/tmp/x.sqlite"]) if flag == "--detect" else \
                        options.request(["noise", "f", flag, text])
        from compare_runs import formatting
        self.assertEqual([formatting.given_percent(v) for v in (0.004, 0.1, 0.125)], ["0.4%", "10%", "12.5%"])

    def test_one_run_a_sitting_is_judged_and_its_cause_said_once(self):
        folder = tempfile.mkdtemp()
        try:
            store = os.path.join(folder, "s.sqlite")
            with results_store.Store(store) as opened:
                for i in range(8):
                    when = Context(date=f"2027-01-01T{i:02d}:00:00", host="node7", processor="cpu", cpus=2)
                    opened.add_sitting(f"n{i}", when, runs_at(1.0 + 0.02 * (i % 3), i, count=1), ["system"])
            done = tool("--results", os.path.join(folder, "r"), "history", "--config", "system", "--store", store)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertRegex(done.stdout, r"The newest sitting, n7 \(.*\): ×[0-9.]+ \[[0-9.]+, [0-9.]+\] against n6, ")
            self.assertNotIn("within alone", done.stdout)
            detect = tool("--results", os.path.join(folder, "r"), "history", "--config", "system", "--detect", "10%",
                          "--store", store)
            one_error_line(self, detect, "every sitting of system on node7 has one run")
        finally:
            shutil.rmtree(folder)


if __name__ == "__main__":
    unittest.main()
