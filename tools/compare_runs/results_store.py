"""The results store: every finished run kept with its machine, its sitting and its configuration,
in one SQLite file (by default layout.STORE_NAME in the results root) or on a PostgreSQL server
(store_backends), so that questions that span machines and sittings can be answered. The folders
stay the record of each matrix: the store can always be rebuilt from them with `store add`.

A machine is its host, its processor and CPUs, and its installation (context.machine_identity),
or several such identities where the user says they are one machine; the software facts of a
sitting (kernel, glibc, huge pages, governor, the noise sources) belong to the sitting, so that a
kernel update is a fact that changed between two sittings of one machine. A run is keyed by its
content (its report and start), so adding it again never makes a second copy.

Store is the writer (opening, bringing the schema up to date, adding sittings in one transaction
each) over the readers (store_reads); the schema and its migrations are store_schema's.
"""

import contextlib
import hashlib
import json
import os

from . import ToolError, context as machine_context, layout, results_json
from .figures import CONDITIONS, DESCRIBED
from .model.codec import to_json
from .store_backends import open_backend
from .store_reads import (  # noqa: F401  (what the store's users read from here)
    Readers, StoredSitting, _damage_told, check_folder_name)
from .store_schema import (  # noqa: F401
    KEY_FIELDS, MIGRATIONS, SCHEMA_VERSION, _free_name, _number, run_key)

# The facts of a sitting, listed beside a step of a machine's history where they change.
SITTING_FACTS = tuple(name for name, _ in machine_context.MACHINE_FACTS if name not in ("processor", "CPUs", "memory"))


class Store(Readers):
    """An open store: an SQLite file or a PostgreSQL server (store_backends); a context manager
    that closes it. Every write is one transaction."""

    def __init__(self, address, create=True):
        """create: a store that is written (made where it is not there yet); otherwise one that is
        only read, and brought up to date in memory where it cannot be written."""
        self.backend = open_backend(address, create)
        self.path = self.backend.name  # as it may be shown: without a password
        self.checked = False  # whether the file's structure was checked before the first write
        try:
            self._migrate(create)
        except BaseException:
            self.backend.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.backend.close()

    def _migrate(self, writing):
        with self.backend.errors():
            version, foreign = self.backend.version()
        if foreign:
            raise ToolError(f"{self.path}: not a bucketbench results store (it holds tables of something else)")
        if version > SCHEMA_VERSION:
            raise ToolError(f"{self.path}: a results store of version {version}, newer than this tool reads (up to "
                            f"{SCHEMA_VERSION}): update the tool")
        if version == SCHEMA_VERSION:
            return
        if not writing and self.backend.shared:  # a hard link's other names keep the file as it is
            with self.backend.errors():
                self.backend.in_memory()
        try:
            self._bring_up_to_date()
        except ToolError:
            if writing:
                raise
            with self.backend.errors():  # read-only media: the same steps on a copy in memory
                self.backend.in_memory()
            self._bring_up_to_date()

    def _bring_up_to_date(self):
        with _damage_told(self), self.transaction():
            version = self.backend.version()[0]  # another writer may have brought it up meanwhile
            for step in range(version + 1, SCHEMA_VERSION + 1):
                MIGRATIONS[step](self.backend)
            self.backend.set_version(SCHEMA_VERSION)

    @contextlib.contextmanager
    def transaction(self):
        """One write, whole or not at all (its commit too); writers queue for each other."""
        with self.backend.errors(), self.backend.transaction():
            yield self

    def check_sound(self):
        """Before the first write: a store whose file SQLite finds damaged is refused, and nothing
        is written into it."""
        if self.checked:
            return
        with self.backend.errors():
            damage = self.backend.damage()
        if damage:
            raise ToolError(f"{self.path}: a damaged store ({damage}): nothing was written into it; keep it aside and "
                            "make a new one with `compare-runs store add` of the results folders")
        self.checked = True

    def execute(self, sql, params=()):
        return self.backend.execute(sql, params)

    def insert(self, sql, params):
        """An INSERT's new row's id."""
        return self.backend.execute(sql + " RETURNING id", params).fetchone()[0]

    # --- adding ---------------------------------------------------------------------------------

    def add_sitting(self, folder, context, runs, labels=None, machine=None):
        """The finished runs of one sitting, with its machine and context (and its plan's labels
        in order, where known); runs already in the store are left as they are. `machine`: the
        store's machine they ran on, by its name, where the user says so (another installation
        of it). Returns how many were new."""
        if context is None:
            raise ToolError(f"{folder}: no context recorded, so no machine to keep its runs under")
        finished = [run for run in runs if run.finished]
        if not finished:
            return 0  # no sitting without a run
        self.check_sound()
        with self.transaction() as db:
            machine = self._machine(db, context, folder, machine)
            sitting = self._sitting(db, machine, folder, context, labels)
            return sum(self._run(db, sitting, run) for run in finished)

    def _machine(self, db, context, folder, said=None):
        """The store's machine of the context: the one that has its identity; or the machine the
        user named, which takes the identity on (its later runs go there too); or a new one."""
        identity = json.dumps(machine_context.machine_identity(context))
        row = db.execute("SELECT i.machine, m.name FROM machine_identities i JOIN machines m ON m.id = i.machine "
                         "WHERE i.identity = ?", (identity,)).fetchone()
        if row and said is not None and row[1] != said:
            raise ToolError(f"{folder}: its runs are of the store's machine {row[1]} already, not {said}")
        if row:
            return row[0]
        if said is not None:
            named = db.execute("SELECT id FROM machines WHERE name = ?", (said,)).fetchone()
            if named is None:
                known = ", ".join(n for (n,) in db.execute("SELECT name FROM machines ORDER BY id")) or "none"
                raise ToolError(f"--machine {said}: no such machine in the store (machines: {known})")
            db.execute("INSERT INTO machine_identities (identity, machine) VALUES (?, ?)", (identity, named[0]))
            return named[0]
        name = context.host or context.processor or "unknown"
        taken = {other for (other,) in db.execute("SELECT name FROM machines WHERE name = ? OR name LIKE ?",
                                                  (name, name + " #%"))}
        machine = db.insert("INSERT INTO machines (identity, name, host, processor, cpus, memory_kib) "
                            "VALUES (?, ?, ?, ?, ?, ?)",
                            (identity, _free_name(name, taken), context.host, context.processor, context.cpus,
                             context.memory_kib))
        db.execute("INSERT INTO machine_identities (identity, machine) VALUES (?, ?)", (identity, machine))
        return machine

    def _sitting(self, db, machine, folder, context, labels):
        name, started = os.path.basename(os.path.normpath(folder)), context.date or ""
        ordered = None if labels is None else json.dumps(list(labels))
        row = db.execute("SELECT id, labels FROM sittings WHERE machine = ? AND folder = ? AND started = ?",
                         (machine, name, started)).fetchone()
        if row:
            if row[1] is None and ordered is not None:
                db.execute("UPDATE sittings SET labels = ? WHERE id = ?", (ordered, row[0]))
            if context.load_average_end is not None:  # the context as the sitting ended: it knows the most
                db.execute("UPDATE sittings SET context = ?, facts = ? WHERE id = ?",
                           (json.dumps(to_json(context)), json.dumps(_sitting_facts(context)), row[0]))
            return row[0]
        facts = _sitting_facts(context)
        return db.insert("INSERT INTO sittings (machine, folder, started, facts, context, labels) "
                         "VALUES (?, ?, ?, ?, ?, ?)",
                         (machine, name, started, json.dumps(facts), json.dumps(to_json(context)), ordered))

    def _configuration(self, db, run):
        c = run.config
        settings = None if c is None else json.dumps(to_json(c.settings), sort_keys=True)
        parts = (run.label, settings, c and c.library_sha256, c and c.binary_sha256)
        identity = hashlib.sha256(json.dumps(parts).encode()).hexdigest()
        row = db.execute("SELECT id FROM configurations WHERE identity = ?", (identity,)).fetchone()
        if row:
            return row[0]
        return db.insert("INSERT INTO configurations (identity, label, settings, library_sha256, binary_sha256) "
                         "VALUES (?, ?, ?, ?, ?)", (identity, *parts))

    def _run(self, db, sitting, run):
        key = run_key(run)
        if db.execute("SELECT 1 FROM runs WHERE key = ?", (key,)).fetchone():
            return 0
        configuration = self._configuration(db, run)
        run_id = db.insert("INSERT INTO runs (key, sitting, configuration, label, run, paired, started_at, record, "
                           "report, report_text) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           (key, sitting, configuration, run.label, run.index, int(run.record.pairing is not None),
                            run.record.started_at,
                            json.dumps(to_json(run.record)), json.dumps(to_json(run.report)), run.report_text))
        for figure in DESCRIBED + CONDITIONS:
            db.execute("INSERT INTO figures (run, figure, value) VALUES (?, ?, ?)",
                       (run_id, figure.key, _number(figure.value(run))))
        return 1

    def holds(self, runs):
        """Whether every one of these runs is in the store (after an interruption, what a write left)."""
        keys = [run_key(run) for run in runs]
        with self.backend.errors():
            chunks = (keys[i:i + 500] for i in range(0, len(keys), 500))
            found = sum(self.execute(f"SELECT count(*) FROM runs WHERE key IN ({', '.join('?' for _ in chunk)})",
                                     chunk).fetchone()[0] for chunk in chunks)
        return found == len(keys)

def _sitting_facts(context):
    return {fact: str(read(context)) for fact, read in machine_context.MACHINE_FACTS if fact in SITTING_FACTS}


def sources(item):
    """The sittings of an item given to `store add`: a matrix's results folder, a results.json
    of one, or a folder of such folders (a results root, a fleet's folder): [(folder, context,
    runs, the plan's labels in order)]."""
    if layout.is_matrix(item):
        plan = layout.load_plan(item)
        return [(item, layout.load_context(item), layout.load_runs(item, plan)[0], [c.label for c in plan.configs])]
    if item.endswith(".json") and os.path.isfile(item):
        runs, context, plan = results_json.read(item)
        if plan is None:
            raise ToolError(f"{item}: a comparison of saved results, not the results of a matrix: add the matrices "
                            "it came from")
        return [(os.path.dirname(os.path.abspath(item)), context, runs, [c.label for c in plan.configs])]
    if os.path.isdir(item):
        inner = sorted(os.path.join(item, name) for name in os.listdir(item)
                       if layout.is_matrix(os.path.join(item, name)))
        if inner:
            return [source for folder in inner for source in sources(folder)]
    raise ToolError(f"{item}: not a matrix's results folder, its results.json, or a folder of such folders")
