"""The results store's contract, the same for every backend (BACKENDS below: an SQLite file
always, a PostgreSQL server where one can be started, which the test starts and always stops): a
new store carries this tool's schema version; a sitting added once however often; read back as it
went in; a write that fails half-way leaves nothing; a store of a newer version is refused. A new
backend is a row here."""

import os
import shutil
import tempfile
import unittest
from unittest import mock

import pg_server
from test_boundaries import runs_at
from compare_runs import ToolError, results_store, store_backends
from compare_runs.model.plan import Context


class SQLiteFile:
    why_not = None

    def __enter__(self):
        self.folder = tempfile.mkdtemp()
        self.count = 0
        return self

    def address(self):
        self.count += 1
        return os.path.join(self.folder, f"store-{self.count}.sqlite")

    def __exit__(self, *exc):
        shutil.rmtree(self.folder)


class PostgreSQLServer:
    why_not = pg_server.WHY_NOT

    def __enter__(self):
        self.server = pg_server.Server()
        self.count = 0
        try:
            self.server.start()
            self.server.make_roles()
        except BaseException:
            self.server.remove()
            raise
        return self

    def address(self):
        self.count += 1
        name = f"contract{self.count}"
        self.server.database(name)
        os.environ["PGPASSWORD"] = self.server.passwords["writer"]
        return self.server.url("writer", name, password=False)

    def __exit__(self, *exc):
        os.environ.pop("PGPASSWORD", None)
        left = self.server.remove()
        assert not left, f"the server's processes run on: {left}"


BACKENDS = (("sqlite", SQLiteFile), ("postgresql", PostgreSQLServer))
CONTEXT = Context(date="2027-03-01T02:00:00", host="node7", processor="cpu", cpus=2, kernel="6.1")


class Contract(unittest.TestCase):
    def each_backend(self):
        """(name, an address maker) of every backend that can run here; one skipped visibly otherwise."""
        for name, backend in BACKENDS:
            if backend.why_not:
                print(f"{name}: skipped: {backend.why_not}")
                continue
            with backend() as made:
                yield name, made.address

    def test_the_contract_of_every_backend(self):
        for name, address in self.each_backend():
            with self.subTest(backend=name):
                self.check(address)

    def check(self, address):
        runs = runs_at(1.0, 0, count=3) + runs_at(1.1, 0, "jemalloc", count=3, seed=7)
        store = address()
        with results_store.Store(store) as opened:  # a new store carries this tool's version
            self.assertEqual(opened.backend.version(), (results_store.SCHEMA_VERSION, False))
            self.assertEqual(opened.add_sitting("night", CONTEXT, runs, ["system", "jemalloc"]), 6)
            for _ in range(2):  # added once however often
                self.assertEqual(opened.add_sitting("night", CONTEXT, runs, ["system", "jemalloc"]), 0)
            self.assertEqual(opened.counts(), {"machines": 1, "configurations": 2, "sittings": 1, "runs": 6})
            (back,) = opened.sittings("night", exact=True)  # read back as it went in
            self.assertEqual([(r.label, r.index, r.report, r.record) for r in back.runs],
                             [(r.label, r.index, r.report, r.record) for r in runs])
            self.assertEqual((back.machine, back.context, back.started), ("node7", CONTEXT, CONTEXT.date))
            before = opened.counts()
            failing = results_store.Store._run

            def half_way(store, db, sitting, run):
                if run.label == "jemalloc":
                    raise ToolError("the disk is full")
                return failing(store, db, sitting, run)
            later = Context(date="2027-03-02T02:00:00", host="node8", processor="cpu", cpus=2)
            with mock.patch.object(results_store.Store, "_run", half_way), self.assertRaises(ToolError):
                opened.add_sitting("next", later, runs_at(1.0, 1) + runs_at(1.0, 1, "jemalloc"), None)
            self.assertEqual(opened.counts(), before)  # a write that fails half-way leaves nothing
            with opened.transaction():
                opened.backend.set_version(results_store.SCHEMA_VERSION + 1)
        with self.assertRaises(ToolError) as caught:  # a store of a newer version: refused
            results_store.Store(store, create=False)
        self.assertIn(f"version {results_store.SCHEMA_VERSION + 1}, newer than this tool reads", str(caught.exception))

    def test_every_backend_is_in_the_contract(self):
        self.assertEqual(sorted(backend.name for backend in store_backends.BACKENDS), sorted(name for name, _ in BACKENDS))


if __name__ == "__main__":
    unittest.main()
