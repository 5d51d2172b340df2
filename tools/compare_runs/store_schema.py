"""The results store's schema: its tables, its version and the steps that bring a store of any
earlier version up to this one (MIGRATIONS, one function a version), and the key that makes a run
the run it is, whichever way it comes into the store."""

import hashlib
import json

from .figures import CONDITIONS
from .model.codec import from_json, to_json
from .model.runs import Record, Run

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


