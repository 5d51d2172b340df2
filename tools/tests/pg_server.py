"""A PostgreSQL server of a test's own: initdb into a temporary folder (as the unprivileged
`postgres` user where the test runs as root), a free loopback port and a socket folder of its own,
password logins over TCP; stopped in every ending, with a check that nothing of it runs on."""

import glob
import os
import pwd
import shutil
import socket
import subprocess
import tempfile
import time

BINARIES = sorted(glob.glob("/usr/lib/postgresql/*/bin"), key=lambda p: int(p.split("/")[-2]))
BIN = BINARIES[-1] if BINARIES else None
RUNS_AS = "postgres" if os.geteuid() == 0 else None  # a server refuses to run as root


def _user_exists(name):
    try:
        pwd.getpwnam(name)
        return True
    except KeyError:
        return False


WHY_NOT = None
if BIN is None:
    WHY_NOT = "no PostgreSQL server here (Debian: apt-get install postgresql)"
elif RUNS_AS and not _user_exists(RUNS_AS):
    WHY_NOT = "the test runs as root and there is no `postgres` user to run the server as"

ADMIN = "admin"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="bucketbench-pg-")
        os.chmod(self.folder, 0o755)
        self.data, self.sockets = os.path.join(self.folder, "data"), os.path.join(self.folder, "sockets")
        self.port = free_port()
        self.admin_password = "admin-" + os.urandom(6).hex()
        self.started = False

    def _as_server(self, *command, **kwargs):
        prefix = ["runuser", "-u", RUNS_AS, "--"] if RUNS_AS else []
        return subprocess.run(prefix + list(command), capture_output=True, text=True, timeout=120, **kwargs)

    def start(self):
        """The server made (once) and started."""
        if not os.path.exists(self.data):
            self._make()
        options = (f"-p {self.port} -k {self.sockets} -c listen_addresses=127.0.0.1 -c fsync=off "
                   "-c unix_socket_permissions=0777")
        done = self._as_server(os.path.join(BIN, "pg_ctl"), "-D", self.data, "-l", os.path.join(self.folder, "log"),
                               "-o", options, "-w", "start")
        if done.returncode != 0:
            raise RuntimeError(f"pg_ctl start: {done.stderr} {self.log()}")
        self.started = True

    def _make(self):
        os.makedirs(self.sockets)
        pwfile = os.path.join(self.folder, "pw")
        with open(pwfile, "w") as f:
            f.write(self.admin_password + "\n")
        if RUNS_AS:
            user = pwd.getpwnam(RUNS_AS)
            for path in (self.folder, self.sockets, pwfile):
                os.chown(path, user.pw_uid, user.pw_gid)
        done = self._as_server(os.path.join(BIN, "initdb"), "-D", self.data, "-U", ADMIN, "--pwfile", pwfile,
                               "--auth-local=trust", "--auth-host=scram-sha-256", "-E", "UTF8", "--no-sync")
        if done.returncode != 0:
            raise RuntimeError(f"initdb: {done.stderr}")

    def log(self):
        try:
            with open(os.path.join(self.folder, "log")) as f:
                return f.read()[-2000:]
        except OSError:
            return ""

    def admin(self, sql, database="postgres"):
        """Runs statements as the server's superuser, over its socket."""
        import psycopg
        with psycopg.connect(host=self.sockets, port=self.port, user=ADMIN, dbname=database,
                             autocommit=True) as db:
            for statement in [s for s in sql.split(";") if s.strip()]:
                db.execute(statement)

    def url(self, user, database, password=True):
        secret = f":{self.passwords[user]}" if password else ""
        return f"postgresql://{user}{secret}@127.0.0.1:{self.port}/{database}"

    def make_roles(self):
        """writer: may create the store's tables once, then insert and select; reader: no rights."""
        self.passwords = {"writer": "w-" + os.urandom(8).hex(), "reader": "r-" + os.urandom(8).hex()}
        self.admin(f"CREATE ROLE writer LOGIN PASSWORD '{self.passwords['writer']}';"
                   f"CREATE ROLE reader LOGIN PASSWORD '{self.passwords['reader']}'")

    def database(self, name):
        self.admin(f"CREATE DATABASE {name} OWNER {ADMIN}")
        self.admin("GRANT CREATE, USAGE ON SCHEMA public TO writer; GRANT CONNECT ON DATABASE "
                   f"{name} TO reader", database=name)

    def stop(self):
        if self.started:
            self._as_server(os.path.join(BIN, "pg_ctl"), "-D", self.data, "-m", "fast", "-w", "stop")
            self.started = False

    def running(self):
        """The processes of this server, by its data folder on their command line."""
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if self.data.encode() in f.read():
                        found.append(int(pid))
            except OSError:
                continue
        return found

    def remove(self):
        self.stop()
        deadline = time.monotonic() + 10
        while self.running() and time.monotonic() < deadline:
            time.sleep(0.1)
        left = self.running()
        shutil.rmtree(self.folder, ignore_errors=True)
        return left
