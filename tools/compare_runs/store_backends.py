"""The one small layer under the results store: an SQLite file (the default, one machine) or a
PostgreSQL server (a lab's fleet, many writers at once), each with the same statements, the same
version check and a write that is whole or nothing. The store's SQL is written once, with `?`
for parameters and SQLite's types; the server's connection turns them into its own.

A server's address is a postgresql:// URL or a libpq key=value string. Its password comes from
the URL in BUCKETBENCH_STORE, PGPASSWORD or a PGPASSFILE, never from the command line, and the
address is only ever shown without it.
"""

import contextlib
import os
import re
import sqlite3
import urllib.parse

from . import ToolError

WAIT_S = 30.0  # how long a write waits for another writer before it fails
APPLICATION_ID = 0x62756B74  # "bukt": tells a bucketbench store from any other SQLite file
# Every writer of a server store takes this lock for its transaction: writers queue, as SQLite's do.
WRITERS_LOCK = APPLICATION_ID
NOT_WRITTEN = "nothing was written (the runs stay in their folders: `compare-runs store add` adds them later)"


def is_server(address):
    return address.startswith(("postgresql://", "postgres://")) or bool(re.match(r"^\s*\w+\s*=", address))


def password_given(address):
    """Whether an address carries a password itself."""
    if address.startswith(("postgresql://", "postgres://")):
        parts = urllib.parse.urlsplit(address)
        return parts.password is not None or "password=" in parts.query
    return bool(re.search(r"(^|\s)password\s*=", address))


def shown(address):
    """The address as it may be shown: without a password."""
    if address.startswith(("postgresql://", "postgres://")):
        parts = urllib.parse.urlsplit(address)
        host = parts.hostname or ""
        user = f"{parts.username}@" if parts.username else ""
        port = f":{parts.port}" if parts.port else ""
        query = "&".join(q for q in parts.query.split("&") if q and not q.startswith("password="))
        return urllib.parse.urlunsplit((parts.scheme, f"{user}{host}{port}", parts.path, query, ""))
    return re.sub(r"(^|\s)password\s*=\s*('[^']*'|\S+)", r"\1password=***", address)


def open_backend(address, create):
    return PostgreSQL(address) if is_server(address) else SQLite(address, create)


class SQLite:
    placeholder = "?"

    def __init__(self, path, create):
        self.name = path
        if not create and not os.path.exists(path):
            raise ToolError(f"{path}: no results store here (`compare-runs store add FOLDER` makes one)")
        if os.path.isdir(path):
            raise ToolError(f"{path}: a folder, not a results store")
        if create and os.path.dirname(path):
            os.makedirs(os.path.dirname(path), exist_ok=True)
        with self.errors():
            self.db = sqlite3.connect(path, timeout=WAIT_S, isolation_level=None)
            self.db.execute("PRAGMA foreign_keys = ON")

    def execute(self, sql, params=()):
        return self.db.execute(sql, params)

    def ddl(self, statement):
        return statement

    def version(self):
        """(the store's version, whether the file holds something other than a store)."""
        application, version = (self.db.execute(f"PRAGMA {p}").fetchone()[0] for p in ("application_id",
                                                                                         "user_version"))
        tables = self.db.execute("SELECT count(*) FROM sqlite_master WHERE type = 'table'").fetchone()[0]
        return version, application not in (0, APPLICATION_ID) or (application == 0 and tables > 0)

    def set_version(self, version):
        self.db.execute(f"PRAGMA application_id = {APPLICATION_ID}")
        self.db.execute(f"PRAGMA user_version = {int(version)}")

    @contextlib.contextmanager
    def transaction(self):
        """The lock taken at the start, so that two writers wait for each other, not fail half-way."""
        with self.errors():
            self.db.execute("BEGIN IMMEDIATE")
        try:
            yield
            self.db.execute("COMMIT")
        except BaseException:
            if self.db.in_transaction:
                self.db.execute("ROLLBACK")
            raise

    @contextlib.contextmanager
    def errors(self):
        try:
            yield
        except sqlite3.DatabaseError as e:
            if "locked" in str(e) or "busy" in str(e):
                raise ToolError(f"{self.name}: the store is locked by another writer, still after {WAIT_S:.0f} s; "
                                f"{NOT_WRITTEN}") from None
            raise ToolError(f"{self.name}: not a bucketbench results store ({e})") from None

    def close(self):
        self.db.close()


class PostgreSQL:
    placeholder = "%s"

    def __init__(self, address):
        self.name = shown(address)
        try:
            import psycopg
        except ImportError:
            raise ToolError(f"{self.name}: a PostgreSQL store needs psycopg 3 (Debian: python3-psycopg)") from None
        self.psycopg = psycopg
        with self.errors():
            self.db = psycopg.connect(address, autocommit=True, connect_timeout=int(WAIT_S),
                                      application_name="compare-runs")

    def execute(self, sql, params=()):
        return self.db.execute(sql.replace("?", "%s"), params)

    def ddl(self, statement):
        statement = statement.replace("INTEGER PRIMARY KEY", "BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY")
        return statement.replace("INTEGER", "BIGINT").replace("REAL", "DOUBLE PRECISION")

    def version(self):
        # The catalog read as rows, by this statement's snapshot: a table another writer made while
        # this one waited for the writers' lock is seen (a cached lookup might not see it yet).
        tables = {name for (name,) in self.db.execute(
            "SELECT tablename FROM pg_catalog.pg_tables WHERE schemaname = current_schema() AND tablename IN "
            "('bucketbench_schema', 'runs', 'machines')")}
        if "bucketbench_schema" in tables:
            return self.db.execute("SELECT version FROM bucketbench_schema").fetchone()[0], False
        return 0, bool(tables)

    def set_version(self, version):
        self.db.execute("CREATE TABLE IF NOT EXISTS bucketbench_schema (version BIGINT NOT NULL)")
        self.db.execute("DELETE FROM bucketbench_schema")
        self.db.execute("INSERT INTO bucketbench_schema (version) VALUES (%s)", (int(version),))

    @contextlib.contextmanager
    def transaction(self):
        with self.errors():
            with self.db.transaction():
                self.db.execute(f"SET LOCAL lock_timeout = '{int(WAIT_S * 1000)}ms'")
                self.db.execute("SELECT pg_advisory_xact_lock(%s)", (WRITERS_LOCK,))
                yield

    @contextlib.contextmanager
    def errors(self):
        psycopg = self.psycopg
        try:
            yield
        except psycopg.errors.InsufficientPrivilege as e:
            raise ToolError(f"{self.name}: the role lacks a right the store needs ({_first_line(e)}); "
                            f"{NOT_WRITTEN}") from None
        except psycopg.errors.LockNotAvailable:
            raise ToolError(f"{self.name}: the store is locked by another writer, still after {WAIT_S:.0f} s; "
                            f"{NOT_WRITTEN}") from None
        except psycopg.OperationalError as e:
            raise ToolError(f"{self.name}: the server cannot be reached or refused the connection "
                            f"({_first_line(e)}); {NOT_WRITTEN}") from None
        except psycopg.Error as e:
            raise ToolError(f"{self.name}: {_first_line(e)}; {NOT_WRITTEN}") from None

    def close(self):
        with contextlib.suppress(Exception):
            self.db.close()


def _first_line(e):
    text = str(e).strip().splitlines()
    return text[0] if text else type(e).__name__
