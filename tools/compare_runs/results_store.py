"""The results store: every finished run kept with its machine, its sitting and its configuration,
in one SQLite file (by default layout.STORE_NAME in the results root) or on a PostgreSQL server
(store_backends), so that questions that span machines and sittings can be answered. The folders
stay the record of each matrix: the store can always be rebuilt from them with `store add`.

A machine is its host, its processor and CPUs, and its installation (context.machine_identity),
or several such identities where the user says they are one machine; the software facts of a
sitting (kernel, glibc, huge pages, governor, the noise sources) belong to the sitting, so that a
kernel update is a fact that changed between two sittings of one machine. A run is keyed by its content (its
report and start), so adding it again never makes a second copy. The schema carries its version,
and `MIGRATIONS` brings a store of any earlier version up to this one.
"""

import contextlib
import fnmatch
import functools
import hashlib
import json
import math
import os
from dataclasses import dataclass

from . import ToolError, context as machine_context, layout, results_json
from .figures import CONDITIONS, DESCRIBED, FIGURE_BY_KEY, possible
from .model.codec import from_json, to_json
from .model.plan import Context
from .model.report import Report
from .model.runs import Record, Run, check_label
from .report_format import report_fault
from .store_backends import open_backend

SCHEMA_VERSION = 4

# Version 1: machines, sittings, configurations, runs, and each run's figures as rows.
_VERSION_1 = """
CREATE TABLE machines (id INTEGER PRIMARY KEY, identity TEXT NOT NULL UNIQUE, name TEXT NOT NULL,
                       host TEXT, processor TEXT, cpus INTEGER, memory_kib INTEGER);
CREATE TABLE sittings (id INTEGER PRIMARY KEY, machine INTEGER NOT NULL REFERENCES machines(id),
                       folder TEXT NOT NULL, started TEXT NOT NULL, facts TEXT NOT NULL, context TEXT NOT NULL,
                       UNIQUE (machine, folder, started));
CREATE TABLE configurations (id INTEGER PRIMARY KEY, identity TEXT NOT NULL UNIQUE, label TEXT NOT NULL,
                             settings TEXT, library_sha256 TEXT, binary_sha256 TEXT);
CREATE TABLE runs (id INTEGER PRIMARY KEY, key TEXT NOT NULL UNIQUE,
                   sitting INTEGER NOT NULL REFERENCES sittings(id),
                   configuration INTEGER NOT NULL REFERENCES configurations(id),
                   label TEXT NOT NULL, run INTEGER NOT NULL, paired INTEGER NOT NULL, started_at REAL,
                   record TEXT NOT NULL,
                   report TEXT NOT NULL, report_text TEXT);
CREATE TABLE figures (run INTEGER NOT NULL REFERENCES runs(id), figure TEXT NOT NULL, value REAL,
                      PRIMARY KEY (run, figure));
CREATE TABLE passes (run INTEGER NOT NULL REFERENCES runs(id), pass INTEGER NOT NULL, items INTEGER,
                     mem_mb REAL, read_ms REAL, PRIMARY KEY (run, pass));
CREATE INDEX runs_by_sitting ON runs (sitting, label);
"""


def _statements(script):
    # One at a time: sqlite3's executescript would commit the migration's transaction half-way.
    return [statement for statement in script.split(";") if statement.strip()]


def _update_to_1(backend):
    for statement in _statements(_VERSION_1):
        backend.execute(backend.ddl(statement))


# From version N - 1 to N; a store of version 0 is an empty file.
# Version 2: each sitting's configurations in the order of its plan, its baseline first.
_VERSION_2 = "ALTER TABLE sittings ADD COLUMN labels TEXT"


def _update_to_2(backend):
    backend.execute(backend.ddl(_VERSION_2))


# Version 3: every machine a name of its own (two machines once could share one); each run keyed
# by what it cost too (run_key); the conditions of each run (the machine busy, its load) as figures;
# no table of passes (each run's report holds them, and nothing read the table).
def _update_to_3(backend):
    backend.execute(backend.ddl("DROP TABLE IF EXISTS passes"))
    for run, report, record in backend.execute("SELECT id, report, record FROM runs").fetchall():
        backend.execute("UPDATE runs SET key = ? WHERE id = ?", (_key(json.loads(report), json.loads(record)), run))
        conditions = Run("", 0, "", None, from_json(Record, json.loads(record), "a stored run's record"), None)
        for condition in CONDITIONS:
            backend.execute("INSERT INTO figures (run, figure, value) VALUES (?, ?, ?)",
                            (run, condition.key, _number(condition.value(conditions))))
    seen = set()
    for machine, name in backend.execute("SELECT id, name FROM machines ORDER BY id").fetchall():
        if name in seen:
            name = _free_name(name, seen)
            backend.execute("UPDATE machines SET name = ? WHERE id = ?", (name, machine))
        seen.add(name)
    backend.execute(backend.ddl("CREATE UNIQUE INDEX machines_by_name ON machines (name)"))


def _free_name(name, taken):
    """The name, or the first of `name #2`, `name #3`, ... that no machine has."""
    number = 1
    candidate = name
    while candidate in taken:
        number += 1
        candidate = f"{name} #{number}"
    return candidate


# Version 4: a machine is told by its host, processor, CPUs and installation, no longer by its
# memory, which moves from boot to boot across any rounding's edge: machines that the memory alone
# told apart become one. And a machine may have several identities: another installation's
# runs are this machine's where the user says so (`store add --machine`). Each run keeps how long it
# waited for a CPU among its conditions.
_VERSION_4 = ("CREATE TABLE machine_identities (identity TEXT PRIMARY KEY, "
              "machine INTEGER NOT NULL REFERENCES machines(id))")


def _update_to_4(backend):
    backend.execute(backend.ddl(_VERSION_4))
    kept = {}
    for machine, host, processor, cpus in backend.execute(
            "SELECT id, host, processor, cpus FROM machines ORDER BY id").fetchall():
        identity = json.dumps([host, processor, cpus, None])  # no store before this one kept an installation
        if identity in kept:
            _merge(backend, machine, kept[identity])
        else:
            kept[identity] = machine
    for identity, machine in kept.items():
        backend.execute("UPDATE machines SET identity = ? WHERE id = ?", (identity, machine))
        backend.execute("INSERT INTO machine_identities (identity, machine) VALUES (?, ?)", (identity, machine))
    # ... and each run's share of its time waiting for a CPU, a condition it now keeps.
    known = {key for (key,) in backend.execute("SELECT DISTINCT figure FROM figures").fetchall()}
    for condition in (c for c in CONDITIONS if c.key not in known):
        for run, record in backend.execute("SELECT id, record FROM runs").fetchall():
            ran = Run("", 0, "", None, from_json(Record, json.loads(record), "a stored run's record"), None)
            backend.execute("INSERT INTO figures (run, figure, value) VALUES (?, ?, ?)",
                            (run, condition.key, _number(condition.value(ran))))


def _merge(backend, gone, into):
    """Machine `gone`'s sittings made `into`'s (a sitting both have, its runs into one), and `gone` removed."""
    for sitting, folder, started in backend.execute(
            "SELECT id, folder, started FROM sittings WHERE machine = ?", (gone,)).fetchall():
        same = backend.execute("SELECT id FROM sittings WHERE machine = ? AND folder = ? AND started = ?",
                               (into, folder, started)).fetchone()
        if same:
            backend.execute("UPDATE runs SET sitting = ? WHERE sitting = ?", (same[0], sitting))
            backend.execute("DELETE FROM sittings WHERE id = ?", (sitting,))
        else:
            backend.execute("UPDATE sittings SET machine = ? WHERE id = ?", (into, sitting))
    backend.execute("DELETE FROM machines WHERE id = ?", (gone,))


MIGRATIONS = {1: _update_to_1, 2: _update_to_2, 3: _update_to_3, 4: _update_to_4}

# The facts of a sitting, listed beside a step of a machine's history where they change.
SITTING_FACTS = tuple(name for name, _ in machine_context.MACHINE_FACTS if name not in ("processor", "CPUs", "memory"))


@dataclass(frozen=True)
class StoredSitting:
    """A sitting read back from the store: its folder's name, its machine's name in the store, its
    context and its runs, and when it started (which tells apart sittings of one folder's name)."""
    folder: str
    machine: str
    context: Context
    runs: tuple[Run, ...]
    started: str = ""


def check_folder_name(name, where):
    """A sitting's folder's name read back from the store, checked as a folder's own name is: a
    name, never a path."""
    if not isinstance(name, str) or not name or name in (".", "..") or any(c in name for c in "/\\\0") \
            or len(name.encode("utf-8", "surrogatepass")) > 255:
        raise ToolError(f"{where}: a sitting's folder {str(name)[:80]!r} is not a folder's name: a damaged store")
    return name


def _facts(text, where):
    """A sitting's facts read back: an object of fact to text (or null)."""
    facts = json.loads(text)
    if not isinstance(facts, dict) or not all(isinstance(k, str) and (v is None or isinstance(v, str))
                                              for k, v in facts.items()):
        raise ToolError(f"{where}: its facts are {str(facts)[:60]}, not facts of a machine: a damaged store")
    return facts


@contextlib.contextmanager
def _damage_told(store):
    """Whatever a damaged store makes of a read (text that is not UTF-8, JSON that is not JSON, a
    value of another type), as one line naming the store."""
    try:
        with store.backend.errors():
            yield
    except (ValueError, TypeError, KeyError, IndexError, AttributeError) as e:
        raise ToolError(f"{store.path}: a damaged store ({type(e).__name__}: {str(e)[:120]})") from None


def _read(method):
    """A read of the store, its damage told in one line."""
    @functools.wraps(method)
    def read(self, *args, **kwargs):
        with _damage_told(self):
            return method(self, *args, **kwargs)
    return read


class Store:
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
                raise ToolError(f"--machine {said}: no such machine in the store (machines: "
                                f"{', '.join(n for (n,) in db.execute('SELECT name FROM machines ORDER BY id')) or 'none'})")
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
            found = sum(self.execute(f"SELECT count(*) FROM runs WHERE key IN ({', '.join('?' for _ in chunk)})",
                                     chunk).fetchone()[0] for chunk in (keys[i:i + 500] for i in range(0, len(keys), 500)))
        return found == len(keys)

    # --- reading --------------------------------------------------------------------------------

    @_read
    def counts(self):
        return {table: self.execute(f"SELECT count(*) FROM {table}").fetchone()[0]
                for table in ("machines", "configurations", "sittings", "runs")}

    @_read
    def listing(self):
        """The machines, configurations and sittings, each with its runs."""
        machines = [{"name": n, "host": h, "processor": p, "cpus": c, "memory_kib": m, "runs": r}
                    for n, h, p, c, m, r in self.execute(
                        "SELECT m.name, m.host, m.processor, m.cpus, m.memory_kib, count(r.id) FROM machines m "
                        "LEFT JOIN sittings s ON s.machine = m.id LEFT JOIN runs r ON r.sitting = s.id "
                        "GROUP BY m.id ORDER BY m.id")]
        configurations = [{"label": label, "binary_sha256": binary, "runs": r} for label, binary, r in self.execute(
            "SELECT c.label, c.binary_sha256, count(r.id) FROM configurations c LEFT JOIN runs r "
            "ON r.configuration = c.id GROUP BY c.id ORDER BY c.label, c.id")]
        sittings = [{"machine": m, "folder": f, "started": s, "runs": r} for m, f, s, r in self.execute(
            "SELECT m.name, s.folder, s.started, count(r.id) FROM sittings s JOIN machines m ON m.id = s.machine "
            "LEFT JOIN runs r ON r.sitting = s.id GROUP BY s.id, m.name ORDER BY s.started, s.id")]
        return {**self.counts(), "machine_list": machines, "configuration_list": configurations,
                "sitting_list": sittings}

    @_read
    def sitting_names(self):
        return [name for (name,) in self.execute("SELECT folder FROM sittings ORDER BY started, id")]

    @_read
    def sitting_index(self):
        """Every sitting in the order they started, without reading its runs: (folder, started,
        machine, ((label, run, key, paired), ...)), for what needs only to know which runs a sitting
        holds. Sittings that share a folder's name are each a sitting of their own."""
        found = {}
        for sitting, folder, started, machine, label, run, key, paired in self.execute(
                "SELECT s.id, s.folder, s.started, m.name, r.label, r.run, r.key, r.paired FROM sittings s "
                "JOIN machines m ON m.id = s.machine LEFT JOIN runs r ON r.sitting = s.id "
                "ORDER BY s.started, s.id, r.started_at, r.id"):
            where = f"{self.path}: sitting {folder}"
            entry = found.setdefault(sitting, (check_folder_name(folder, where), started, machine, []))
            if label is not None:
                entry[3].append((check_label(label, where), run, key, bool(paired)))
        return [(folder, started, machine, tuple(runs)) for folder, started, machine, runs in found.values()]

    @_read
    def sittings(self, pattern, exact=False):
        """The sittings whose folder's name matches the pattern (fnmatch; `exact`: is it), in the
        order they started: each with its machine's name, its context and its runs as recorded,
        every label, report and figure checked as a folder's are."""
        found = []
        named = ("WHERE s.folder = ? ", (pattern,)) if exact else ("", ())  # a pattern is fnmatch's, below
        for sitting, folder, started, machine in self.execute(
                f"SELECT s.id, s.folder, s.started, m.name FROM sittings s JOIN machines m ON m.id = s.machine "
                f"{named[0]}ORDER BY s.started, s.id", named[1]).fetchall():
            if not exact and not fnmatch.fnmatchcase(folder, pattern):
                continue
            where = f"{self.path}: sitting {folder}"
            check_folder_name(folder, where)
            # The names first, the rest of those that match: a store holds thousands of contexts.
            context_json, labels = self.execute("SELECT context, labels FROM sittings WHERE id = ?",
                                                (sitting,)).fetchone()
            context = from_json(Context, json.loads(context_json), where)
            runs = [self._run_of(folder, where, *row) for row in self.execute(
                "SELECT label, run, record, report, report_text FROM runs WHERE sitting = ? "
                "ORDER BY started_at, id", (sitting,)).fetchall()]
            # As the folder gives them: its plan's configurations in order (the baseline first), then by run.
            order = json.loads(labels) if labels else []
            if not isinstance(order, list):
                raise ToolError(f"{where}: its labels are not a list: a damaged store")
            order += [run.label for run in runs if run.label not in order]
            runs.sort(key=lambda run: (order.index(run.label), run.index))
            found.append(StoredSitting(folder, machine, context, tuple(runs), started))
        return found

    def _run_of(self, folder, where, label, index, record, report, report_text):
        """A run read back, checked: its label a plain name, its number a run's, its report's figures a run's."""
        check_label(label, f"{where}: a run's label")
        named = f"{where}: {label} run {index}"
        if not isinstance(index, int) or not 0 <= index <= 10**6:
            raise ToolError(f"{named}: not a run's number: a damaged store")
        read = from_json(Report, json.loads(report), named)
        fault = report_fault(read)
        if fault:
            raise ToolError(f"{named}: {fault}: a damaged store")
        if report_text is not None and not isinstance(report_text, str):
            raise ToolError(f"{named}: its report's text is not text: a damaged store")
        return Run(label, index, f"store:{folder} ({label} run {index})", None,
                   from_json(Record, json.loads(record), named), read, report_text, origin=f"store:{folder}")

    @_read
    def walls(self, context, most=200):
        """The wall times of the newest finished runs (alone, not beside a partner) of the machine
        of this context: what it takes a run, whatever the build."""
        identity = json.dumps(machine_context.machine_identity(context))
        found = []
        for (record,) in self.execute(
                "SELECT r.record FROM runs r JOIN sittings s ON s.id = r.sitting JOIN machine_identities i "
                "ON i.machine = s.machine WHERE i.identity = ? AND r.paired = 0 ORDER BY r.id DESC LIMIT ?",
                (identity, most)):
            read = json.loads(record)
            wall = read.get("wall_s") if isinstance(read, dict) and not read.get("failed") else None
            if isinstance(wall, (int, float)) and not isinstance(wall, bool) and 0 < wall < 86400:
                found.append(float(wall))
        return found

    @_read
    def newest_context(self, machine):
        """The context of the machine's newest sitting."""
        row = self.execute("SELECT s.folder, s.context FROM sittings s JOIN machines m ON m.id = s.machine "
                           "WHERE m.name = ? ORDER BY s.started DESC, s.id DESC LIMIT 1", (machine,)).fetchone()
        if row is None:
            raise ToolError(f"{self.path}: machine {machine} has no sitting")
        return from_json(Context, json.loads(row[1]), f"{self.path}: sitting {row[0]}")

    @_read
    def machines(self):
        return [name for (name,) in self.execute("SELECT name FROM machines ORDER BY id")]

    @_read
    def labels(self, machine):
        return [label for (label,) in self.execute(
            "SELECT r.label FROM runs r JOIN sittings s ON s.id = r.sitting JOIN machines m ON m.id = s.machine "
            "WHERE m.name = ? GROUP BY r.label ORDER BY count(*) DESC, r.label", (machine,))]

    @_read
    def history(self, machine, label, figure):
        """Each sitting of the machine in which the label ran alone (a run beside a partner, in a
        paired matrix, ran under other conditions), in the order they started: its folder, start,
        facts, binaries, the figure's value of each run, and each run's conditions (the machine busy,
        its load). A value that cannot be the figure's, or facts that are not facts, are one line."""
        rows = self.execute(
            "SELECT s.id, s.folder, s.started, s.facts, c.binary_sha256, f.value FROM runs r "
            "JOIN sittings s ON s.id = r.sitting JOIN machines m ON m.id = s.machine "
            "JOIN configurations c ON c.id = r.configuration JOIN figures f ON f.run = r.id AND f.figure = ? "
            "WHERE m.name = ? AND r.label = ? AND r.paired = 0 ORDER BY s.started, s.id, r.run",
            (figure, machine, label))
        known = FIGURE_BY_KEY.get(figure)
        sittings = {}
        for sitting, folder, started, facts, binary, value in rows:
            where = f"{self.path}: sitting {folder}"
            entry = sittings.get(sitting)
            if entry is None:
                entry = sittings[sitting] = {
                    "folder": check_folder_name(folder, where), "started": _text(started, where),
                    "facts": _facts(facts, where), "binaries": [], "values": [],
                    "conditions": {c.key: [] for c in CONDITIONS}}
            if binary and binary not in entry["binaries"]:
                entry["binaries"].append(_text(binary, where))
            if value is not None:
                if known is not None and not possible(known, value):
                    raise ToolError(f"{where}: {label}'s {known.title} of {str(value)[:40]} cannot be a run's: a "
                                    "damaged store")
                entry["values"].append(float(value))
        for sitting, key, value in self.execute(
                "SELECT s.id, f.figure, f.value FROM runs r JOIN sittings s ON s.id = r.sitting "
                "JOIN machines m ON m.id = s.machine JOIN figures f ON f.run = r.id "
                "WHERE m.name = ? AND r.label = ? AND r.paired = 0 "
                f"AND f.figure IN ({', '.join('?' for _ in CONDITIONS)})",
                (machine, label, *(c.key for c in CONDITIONS))):
            if sitting in sittings and value is not None:
                if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
                    raise ToolError(f"{self.path}: sitting {sittings[sitting]['folder']}: {key} of {str(value)[:40]} "
                                    "is not a number: a damaged store")
                sittings[sitting]["conditions"][key].append(float(value))
        return list(sittings.values())


def _text(value, where):
    if not isinstance(value, str):
        raise ToolError(f"{where}: {str(value)[:40]!r} where the store keeps text: a damaged store")
    return value


def _sitting_facts(context):
    return {fact: str(read(context)) for fact, read in machine_context.MACHINE_FACTS if fact in SITTING_FACTS}


def _number(value):
    return None if value is None else float(value)


# What of a run's record its key holds beside the report: two runs of a stand-in can print the same
# report and start in the same millisecond, never also with the same times and faults.
KEY_FIELDS = ("started_at", "wall_s", "user_s", "system_s", "minor_faults")


def run_key(run):
    """A run's key: the hash of its report's every figure, the moment it started and what it cost,
    so that the same run from a folder or its results.json is one run."""
    return _key(to_json(run.report), to_json(run.record))


def _key(report, record):
    content = json.dumps([report, *(record.get(name) for name in KEY_FIELDS)], sort_keys=True)
    return hashlib.sha256(content.encode("utf-8")).hexdigest()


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
