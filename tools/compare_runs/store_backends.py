"""The one small layer under the results store: an SQLite file (the default, one machine) or a
PostgreSQL server (a lab's fleet, many writers at once), each with the same statements, the same
version check and a write that is whole or nothing. The store's SQL is written once, with `?`
for parameters and SQLite's types; the server's connection turns them into its own.

A store file is refused where it cannot keep what is written into it (":memory:", a device, a
symbolic link, which a write would follow out of the results root), as every other file the tool
writes is. A server's address is a postgresql:// URL or a libpq key=value string, read by libpq's
own parser. Its password comes from BUCKETBENCH_STORE, PGPASSWORD or a PGPASSFILE, never from the
command line, and the address is only ever shown rebuilt from its parts, without it.
"""

import contextlib
import os
import re
import sqlite3
import stat
import urllib.parse
from dataclasses import dataclass
from typing import Callable

from . import ToolError

WAIT_S = 30.0  # how long a write waits for another writer before it fails
APPLICATION_ID = 0x62756B74  # "bukt": tells a bucketbench store from any other SQLite file
# Every writer of a server store takes this lock for its transaction: writers queue, as SQLite's do.
WRITERS_LOCK = APPLICATION_ID
# The files SQLite keeps beside a store while it writes: none of them may be a link either.
SIDECARS = ("", "-journal", "-wal", "-shm")
KEEPS_NOTHING = ("", ":memory:")  # SQLite's names of a store that lives and dies with its connection
SERVER_SCHEMES = ("postgresql://", "postgres://")
# A URL's scheme, as RFC 3986 spells it (two letters at least: "C:" is a drive); any case.
_SCHEME = re.compile(r"([A-Za-z][A-Za-z0-9+.-]+):")
_CONNINFO = re.compile(r"\w+\s*=")  # libpq's key=value string
# The parts of a server's address that may be shown, each as it may be spelt; any other spelling is
# shown as '*', since a password put in the wrong place (a user of 'name:secret') would be shown.
_SAFE_NAME = re.compile(r"[A-Za-z0-9_.-]+")
_SAFE_HOST = re.compile(r"[A-Za-z0-9_.:/\[\]%-]+")
QUOTES = ("'", '"')


def normalized(address):
    """A store's address as the tool reads it, parsed once: trimmed (and a pair of quotes around it,
    as an env file leaves them, taken off), a server's scheme in lower case. An address that names a
    server or a URL but cannot be one is refused, never taken as a file's path: its text is not
    shown, since it may hold a password."""
    text = address.strip()
    if len(text) >= 2 and text[0] == text[-1] and text[0] in QUOTES:
        text = text[1:-1].strip()
    scheme = _SCHEME.match(text)
    if scheme:
        name, rest = scheme.group(1).lower(), text[scheme.end():]
        if name in ("postgresql", "postgres"):
            if not rest.startswith("//"):
                raise ToolError("the store's address names a PostgreSQL server but is not a URL of one (its text is "
                                "not shown: it may hold a password): postgresql://USER@HOST/DB")
            return f"{name}:{rest}"
        if name == "file":
            raise ToolError("the store's address is an SQLite URI (its text is not shown: it may hold a password); "
                            "name the store's file by its path")
        if rest.startswith("//"):
            raise ToolError(f"the store's address is a {name}: URL (its text is not shown: it may hold a password); "
                            "a store is an SQLite file's path or a postgresql:// URL")
    return text


def is_server(address):
    return address.startswith(SERVER_SCHEMES) or bool(_CONNINFO.match(address))


# --- a server's address --------------------------------------------------------------------------

class Address:
    """A PostgreSQL server's address read by libpq's own parser: its parameters, whether it
    carries a password, and how it may be shown (its user, hosts, ports, database and service,
    nothing else). An address that libpq reads otherwise than it looks (a password holding '/',
    '?', '#' or '@' unencoded), or whose database is itself an address (which libpq would read
    again, password and all), is refused: its parts would carry pieces of a password."""

    def __init__(self, text):
        try:
            from psycopg.conninfo import conninfo_to_dict
        except ImportError:
            raise ToolError("a PostgreSQL store needs psycopg 3 (Debian: python3-psycopg)") from None
        try:
            self.params = conninfo_to_dict(text)
        except Exception:  # libpq's message quotes the text, which may hold a password
            raise ToolError("the store's PostgreSQL address cannot be read by libpq (its text is not shown: it may "
                            "hold a password); see libpq's connection strings") from None
        intended = _url_password(text)
        if intended is not None and self.params.get("password") != intended:
            raise ToolError("the store's PostgreSQL address carries a password that libpq reads otherwise (its text "
                            "is not shown): percent-encode '/', '?', '#' and '@' in it, or give it in PGPASSFILE or "
                            "PGPASSWORD")
        dbname = self.params.get("dbname") or ""
        if "=" in dbname or _SCHEME.match(dbname):
            raise ToolError("the store's PostgreSQL address names a database that is itself an address, which libpq "
                            "would read again (its text is not shown: it may hold a password): give that address "
                            "itself")
        self.text = text

    @property
    def password_given(self):
        return "password" in self.params

    @property
    def shown(self):
        p = self.params
        user = f"{_part(p['user'], _SAFE_NAME)}@" if p.get("user") else ""
        hosts = (p.get("host") or p.get("hostaddr") or "").split(",")
        ports = (p.get("port") or "").split(",")
        where = ",".join(_part(host, _SAFE_HOST) + (f":{_part(ports[min(i, len(ports) - 1)], _SAFE_NAME)}"
                                                     if ports != [""] else "")
                         for i, host in enumerate(hosts) if host or len(hosts) == 1)
        service = f"?service={_part(p['service'], _SAFE_NAME)}" if p.get("service") else ""
        return f"postgresql://{user}{where}/{_part(p.get('dbname') or '', _SAFE_NAME)}{service}"


def _part(text, safe):
    return text if not text or safe.fullmatch(text) else "*"


def _url_password(text):
    """The password a URL's author meant: what stands between the first ':' and the last '@' of
    its authority, read as far as that last '@' wherever it stands; None without one."""
    if not text.startswith(SERVER_SCHEMES):
        return None
    rest = text.split("://", 1)[1]
    userinfo, at, _ = rest.rpartition("@")
    if not at or ":" not in userinfo:
        return None
    return urllib.parse.unquote(userinfo.split(":", 1)[1])


def shown(address):
    """A store's address as it may be shown anywhere: a file's path, a server's address without
    its password."""
    try:
        address = normalized(address)
        return backend_of(address).shown(address)
    except ToolError:
        return "a store whose address cannot be read"


def check_address(address):
    """The address, parsed (normalized), where a store could keep runs; refused before anything
    runs where it could never: one that keeps nothing, a link, a folder or a device in place of a
    file; a server address libpq cannot read."""
    address = normalized(address)
    backend_of(address).check(address)
    return address


def refuse_command_line_password(given):
    """A password on the command line is visible to every user of the machine (ps): refused,
    in any spelling libpq takes, and the address shown without it."""
    if not given:
        return
    given = normalized(given)
    if is_server(given):
        address = Address(given)
        if address.password_given:
            raise ToolError(f"--store {address.shown}: a password on the command line is visible to every user of "
                            "this machine; give it in PGPASSFILE or PGPASSWORD, or the whole address in "
                            "BUCKETBENCH_STORE")


def open_backend(address, create):
    address = normalized(address)
    return backend_of(address).open(address, create)


# --- SQLite --------------------------------------------------------------------------------------

def _regular_file(path):
    """The file's (device, inode, how many names it has) when it is a regular file and no symbolic
    link; None when it is absent; ToolError otherwise."""
    for sidecar in SIDECARS:
        if os.path.islink(path + sidecar):
            raise ToolError(f"{path + sidecar}: a symbolic link where the results store is kept, and the tool writes "
                            "only files of its own (a write would follow it elsewhere): remove it")
    try:
        info = os.lstat(path)
    except (FileNotFoundError, NotADirectoryError):
        return None
    except OSError as e:
        raise ToolError(f"{path}: cannot reach the results store: {e.strerror}") from None
    if stat.S_ISDIR(info.st_mode):
        raise ToolError(f"{path}: a folder, not a results store")
    if not stat.S_ISREG(info.st_mode):
        raise ToolError(f"{path}: not a regular file, so it cannot keep a results store")
    return info.st_dev, info.st_ino, info.st_nlink


def _uri(path):
    """The store file as an SQLite URI of the tool's own making: SQLite reads nothing of the path's
    text as parameters, whatever it holds ('?', '#', a 'file:' of its own)."""
    return "file:" + urllib.parse.quote(os.path.abspath(path)) + "?mode=rw"


class SQLite:
    @staticmethod
    def check_path(path):
        """The file's (device, inode, names), None when it is not there yet; ToolError where no store
        can be kept."""
        if path.strip() in KEEPS_NOTHING:
            raise ToolError(f"--store {path or '(empty)'}: a store that keeps nothing once the tool ends; name a file")
        return _regular_file(path)

    def __init__(self, path, create):
        self.name = path
        found = self.check_path(path)
        if found is None:
            if not create:
                raise ToolError(f"{path}: no results store here (`compare-runs store add FOLDER` makes one)")
            found = self._create(path)
        # A file of several names (a hard link): a write would reach the others too. It is read, and
        # brought up to date in memory where it is of an earlier version, but never written.
        self.shared = found[2] > 1
        if self.shared and create:
            raise ToolError(f"{path}: a file with {found[2]} names (a hard link) where the results store is kept, and "
                            "a write would reach its other names too: copy it to a file of its own")
        with self.errors():
            self.db = sqlite3.connect(_uri(path), timeout=WAIT_S, isolation_level=None, uri=True)
        try:
            if (_regular_file(path) or ())[:2] != found[:2]:  # replaced between the check and the connection
                raise ToolError(f"{path}: the results store was replaced while it was opened: open it again")
            with self.errors():
                self.db.execute("PRAGMA foreign_keys = ON")
        except BaseException:
            self.db.close()
            raise

    @staticmethod
    def _create(path):
        """An empty file of the tool's own making (an empty file is a store of version 0)."""
        try:
            if os.path.dirname(path):
                os.makedirs(os.path.dirname(path), exist_ok=True)
            os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644))
        except FileExistsError:
            pass  # another writer made it meanwhile: checked as any store is
        except OSError as e:
            raise ToolError(f"{path}: cannot make the results store: {e.strerror}") from None
        found = _regular_file(path)
        if found is None:
            raise ToolError(f"{path}: the results store vanished as it was made")
        return found

    def execute(self, sql, params=()):
        return self.db.execute(sql, params)

    def ddl(self, statement):
        return statement

    def version(self):
        """(the store's version, whether the file holds something other than a store), read in one
        statement: one snapshot, so a store another writer makes meanwhile is seen whole or not at all."""
        application, version, tables = self.db.execute(
            "SELECT (SELECT application_id FROM pragma_application_id), "
            "(SELECT user_version FROM pragma_user_version), "
            "(SELECT count(*) FROM sqlite_master WHERE type = 'table')").fetchone()
        return version, application not in (0, APPLICATION_ID) or (application == 0 and tables > 0)

    def set_version(self, version):
        self.db.execute(f"PRAGMA application_id = {APPLICATION_ID}")
        self.db.execute(f"PRAGMA user_version = {int(version)}")

    def damage(self):
        """What SQLite's own check finds wrong in the file's structure; None when it is sound."""
        rows = [row[0] for row in self.db.execute("PRAGMA quick_check").fetchall()]
        return None if rows == ["ok"] else "; ".join(map(str, rows[:3]))

    def in_memory(self):
        """This store copied into memory (to bring a store that cannot be written up to date for
        reading)."""
        copy = sqlite3.connect(":memory:", isolation_level=None)
        self.db.backup(copy)
        self.db.close()
        self.db = copy

    @contextlib.contextmanager
    def transaction(self):
        """The lock taken at the start, so that two writers wait for each other, not fail half-way."""
        self.db.execute("BEGIN IMMEDIATE")
        try:
            yield
            self.db.execute("COMMIT")
        except BaseException:
            if self.db.in_transaction:
                with contextlib.suppress(sqlite3.Error):
                    self.db.execute("ROLLBACK")
            raise

    @contextlib.contextmanager
    def errors(self):
        """SQLite's errors as one line each, named for what the user can do about them."""
        try:
            yield
        except sqlite3.Error as e:
            text = str(e)[:160]  # a message may quote a whole damaged value
            if "locked" in text or "busy" in text:
                raise ToolError(f"{self.name}: the store is locked by another writer or reader, still after "
                                f"{WAIT_S:.0f} s") from None
            if "readonly" in text or "read-only" in text:
                raise ToolError(f"{self.name}: the store cannot be written here (read-only)") from None
            if "full" in text or "I/O" in text or "unable to open" in text:
                raise ToolError(f"{self.name}: the store cannot be written ({text})") from None
            raise ToolError(f"{self.name}: a damaged store, or not a bucketbench results store ({text})") from None

    def close(self):
        with contextlib.suppress(sqlite3.Error):
            self.db.close()


# --- PostgreSQL ----------------------------------------------------------------------------------

class PostgreSQL:
    def __init__(self, address):
        import psycopg  # Address has checked that it is there
        self.name = address.shown
        self.psycopg = psycopg
        with self.errors():
            self.db = psycopg.connect(address.text, autocommit=True, connect_timeout=int(WAIT_S),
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

    def damage(self):
        return None  # the server keeps its own files sound

    shared = False  # a server's store is its own

    def in_memory(self):
        raise ToolError(f"{self.name}: the store is of an earlier version and the role cannot bring it up to date; "
                        "run any writing command once with a role that can")

    @contextlib.contextmanager
    def transaction(self):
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
            raise ToolError(f"{self.name}: the role lacks a right the store needs ({_first_line(e)})") from None
        except psycopg.errors.LockNotAvailable:
            raise ToolError(f"{self.name}: the store is locked by another writer, still after {WAIT_S:.0f} s") \
                from None
        except psycopg.OperationalError as e:
            raise ToolError(f"{self.name}: the server cannot be reached or refused the connection "
                            f"({_first_line(e)})") from None
        except psycopg.Error as e:
            raise ToolError(f"{self.name}: {_first_line(e)}") from None

    def close(self):
        with contextlib.suppress(Exception):
            self.db.close()


def _first_line(e):
    text = str(e).strip().splitlines()
    return text[0] if text else type(e).__name__


# --- the backends --------------------------------------------------------------------------------

@dataclass(frozen=True)
class Backend:
    """A kind of store: which addresses are its (normalized), how one is opened (made where `create`),
    checked before anything runs, and shown. A new backend is a class of the statements above
    (execute, ddl, version, set_version, damage, in_memory, transaction, errors, close, shared) and an
    entry here, before SQLite's, which takes every address the others do not."""
    name: str
    claims: Callable
    open: Callable
    check: Callable
    shown: Callable


BACKENDS = (
    Backend("postgresql", is_server, lambda address, create: PostgreSQL(Address(address)), Address,
            lambda address: Address(address).shown),
    Backend("sqlite", lambda address: True, SQLite, SQLite.check_path, lambda address: address),
)


def backend_of(address):
    return next(backend for backend in BACKENDS if backend.claims(address))
