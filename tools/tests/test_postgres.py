"""The results store on a real PostgreSQL server that the test starts and always stops: the same
store, commands and history as the SQLite file; eight writers adding overlapping sittings at once,
none lost or counted twice; a server that is down, a wrong password, a database of another
version and a role without rights each one line naming the store without its password, with
nothing written; a matrix whose server goes away keeps its runs, and `store add` adds them later.
Skipped, visibly, where no PostgreSQL server is installed."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import pg_server
from support import FAKE_BENCH, GUARD_S, TOOL, TOOLS

FINDINGS = os.path.join(os.path.dirname(TOOLS), "docs", "findings")
SITTINGS = sorted(os.path.join(FINDINGS, name) for name in os.listdir(FINDINGS))
WRITERS = 8


def tool(*args, store=None, env=None, timeout=GUARD_S):
    environment = {**os.environ, **(env or {})}
    if store is not None:
        environment["BUCKETBENCH_STORE"] = store
    return subprocess.run([sys.executable, TOOL, *args], capture_output=True, text=True, env=environment,
                          timeout=timeout)


@unittest.skipIf(pg_server.WHY_NOT, pg_server.WHY_NOT)
class Server(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = pg_server.Server()
        cls.addClassCleanup(cls.stopped_and_gone)
        cls.server.start()
        cls.server.make_roles()
        cls.folder = tempfile.mkdtemp()

    @classmethod
    def stopped_and_gone(cls):
        left = cls.server.remove()
        shutil.rmtree(cls.folder, ignore_errors=True)
        if left:
            raise AssertionError(f"the test's PostgreSQL server is still running: {left}")

    def store(self, database, user="writer"):
        return self.server.url(user, database)

    def counts(self, database):
        done = tool("store", "list", "--json", store=self.store(database))
        self.assertEqual(done.returncode, 0, done.stderr)
        return {k: v for k, v in json.loads(done.stdout).items() if not k.endswith("_list")}

    def no_password(self, *texts):
        for text in texts:
            for secret in self.server.passwords.values():
                self.assertNotIn(secret, text)

    def test_the_same_store_and_history_as_the_file_and_the_time_to_fill_each(self):
        self.server.database("same")
        sqlite = os.path.join(self.folder, "same.sqlite")
        times = {}
        for name, store in (("PostgreSQL", self.store("same")), ("SQLite", sqlite)):
            started = time.monotonic()
            done = tool("store", "add", FINDINGS, store=store)
            times[name] = time.monotonic() - started
            self.assertEqual(done.returncode, 0, done.stderr)
            self.no_password(done.stdout, done.stderr)
        print(f"adding the committed findings: {', '.join(f'{k} {v:.2f} s' for k, v in times.items())}",
              file=sys.stderr)
        self.assertEqual(self.counts("same"), {"machines": 1, "configurations": 13, "sittings": 13, "runs": 166})
        tables = []
        for store in (self.store("same"), sqlite):
            done = tool("history", "--config", "system", "--results", self.folder, store=store)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.no_password(done.stdout)
            tables.append([line for line in done.stdout.splitlines() if line.startswith("|")])
            folder = done.stdout.strip().splitlines()[-1].removeprefix("results: ").split(" (")[0]
            for name in os.listdir(folder):
                with open(os.path.join(folder, name), encoding="utf-8") as f:
                    self.no_password(f.read())
        self.assertEqual(tables[0], tables[1])

    def test_eight_writers_at_once_lose_nothing_and_count_nothing_twice(self):
        self.server.database("many")
        store = self.store("many")
        # Each writer adds 6 of the 13 sittings, from its own place in the list: every sitting by several.
        shares = [[SITTINGS[(i + k) % len(SITTINGS)] for k in range(6)] for i in range(WRITERS)]
        environment = {**os.environ, "BUCKETBENCH_STORE": store}
        writers = [subprocess.Popen([sys.executable, TOOL, "store", "add", *share], env=environment,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for share in shares]
        outcomes = [writer.communicate(timeout=GUARD_S) for writer in writers]
        for writer, (out, err) in zip(writers, outcomes):
            self.assertEqual(writer.returncode, 0, err)
        self.assertEqual(self.counts("many"), {"machines": 1, "configurations": 13, "sittings": 13, "runs": 166})
        # Each run was new to exactly one writer.
        new = sum(int(line.split(": ", 1)[1].split(" new")[0]) for out, _ in outcomes for line in out.splitlines()
                  if " new run(s) of " in line)
        self.assertEqual(new, 166)
        print(f"{WRITERS} writers, {sum(len(s) for s in shares)} sittings given, 166 runs kept", file=sys.stderr)

    def test_each_fault_is_one_line_naming_the_store_without_its_password(self):
        self.server.database("faults")
        down = f"postgresql://writer:{self.server.passwords['writer']}@127.0.0.1:{pg_server.free_port()}/faults"
        wrong = f"postgresql://writer:not-the-password@127.0.0.1:{self.server.port}/faults"
        self.server.database("newer")
        self.server.admin("CREATE TABLE bucketbench_schema (version BIGINT NOT NULL);"
                          "INSERT INTO bucketbench_schema VALUES (99);"
                          "GRANT SELECT ON bucketbench_schema TO writer", database="newer")
        cases = ((down, "cannot be reached"), (wrong, "password authentication failed"),
                 (self.store("newer"), "version 99, newer than this tool reads"),
                 (self.store("faults", "reader"), "lacks a right"))
        for store, says in cases:
            with self.subTest(says=says):
                done = tool("store", "add", os.path.join(FINDINGS, "allocators"), store=store)
                self.assertEqual(done.returncode, 1, done.stdout)
                lines = done.stderr.strip().splitlines()
                self.assertEqual(len(lines), 1, done.stderr)
                self.assertIn(says, lines[0])
                self.assertIn("127.0.0.1", lines[0])
                self.no_password(done.stdout, done.stderr)
                self.assertNotIn("not-the-password", done.stderr)
        self.assertEqual(self.counts("faults"), {"machines": 0, "configurations": 0, "sittings": 0, "runs": 0})
        # A password on the command line is refused before anything connects.
        done = tool("store", "list", "--store", self.store("faults"))
        self.assertEqual(done.returncode, 1)
        self.assertIn("visible to every user", done.stderr)
        self.no_password(done.stderr)

    def test_a_matrix_whose_server_is_gone_keeps_its_runs_and_store_add_adds_them_later(self):
        self.server.database("gone")
        store = self.store("gone")
        self.assertEqual(self.counts("gone")["runs"], 0)  # the schema made while the server is up
        results, state = tempfile.mkdtemp(dir=self.folder), tempfile.mkdtemp(dir=self.folder)
        self.server.stop()
        try:
            done = tool("--results", results, "--name", "m", "--no-plots", "run", "--check", "0", "--binary", FAKE_BENCH,
                        "--allocators", "system,system", "--runs", "2", "--seed", "3", "--yes", store=store,
                        env={"FAKE_BENCH_DIR": state, "FAKE_BENCH_SCRIPT": "report"}, timeout=GUARD_S)
        finally:
            self.server.start()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("NOT added to the results store", done.stderr)
        self.no_password(done.stdout, done.stderr)
        folder = os.path.join(results, "m")
        for name in os.listdir(folder):
            path = os.path.join(folder, name)
            if os.path.isfile(path):
                with open(path, encoding="utf-8", errors="replace") as f:
                    self.no_password(f.read())
        done = tool("store", "add", folder, store=store)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.counts("gone")["runs"], 4)


if __name__ == "__main__":
    unittest.main()
