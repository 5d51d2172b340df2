"""The cluster path on a real Slurm. The test starts a one-node cluster of its own (munged with a
key made for the run; slurmctld and slurmd from a slurm.conf written for this machine, its CPUs
and memory as slurmd reads them) and always stops it, whatever happens. It submits the fleet's
job script (tools/slurm/submit) with the stand-in benchmark as an array of three small matrices
and the merge after them: one task runs through, one fails on purpose, one is cancelled with
scancel in the middle of its matrix and then resubmitted to resume it. Where PostgreSQL is
installed, the fleet has a results store on a server of the test's own, which each task fills as
its runs finish. Skipped, visibly, where Slurm and munge are not installed or the test is not root."""

import glob
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import pg_server
from support import FAKE_BENCH, GUARD_S, TOOL, TOOLS, text_of

SUBMIT = os.path.join(TOOLS, "slurm", "submit")
# The merge's log and the merged summary of each merge are kept here, to be read after the test.
ARTIFACTS = os.path.join(os.environ.get("BUCKETBENCH_ARTIFACTS") or tempfile.gettempdir(), "bucketbench-fleet")
COMMANDS = ("munged", "slurmctld", "slurmd", "sbatch", "squeue", "scontrol", "scancel", "sinfo")
MISSING = [command for command in COMMANDS if shutil.which(command) is None]
WHY_NOT = (f"no Slurm here ({', '.join(MISSING)} missing; Debian: apt-get install slurm-wlm munge)" if MISSING else
           "the cluster's daemons need root" if os.geteuid() != 0 else None)

# The stand-in behind a wrapper that plays each task's part: task 2 fails on every run; task 3
# finishes its first run, then waits to be cancelled, until the test marks it as resubmitted.
WRAPPER = """#!/bin/sh
state="{state}/task-$SLURM_ARRAY_TASK_ID"
mkdir -p "$state"
export FAKE_BENCH_DIR="$state" FAKE_BENCH_SCRIPT=report
case "$SLURM_ARRAY_TASK_ID" in
  2) echo "task 2 fails, on purpose" >&2; exit 3 ;;
  3) [ -e "$state/again" ] || export FAKE_BENCH_SCRIPT="report wait" ;;
esac
exec {bench}
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def ours(conf):
    """The processes that run under this cluster's slurm.conf: its daemons, their step daemons
    and the jobs, found by the environment they inherit."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if f"SLURM_CONF={conf}".encode() in f.read().split(b"\0"):
                    found.append(int(pid))
        except OSError:
            continue
    return found


class Cluster:
    """A one-node Slurm cluster in a folder of its own, on this machine's loopback address."""

    def __init__(self, folder):
        self.folder = folder
        self.conf = os.path.join(folder, "slurm.conf")
        self.env = {**os.environ, "SLURM_CONF": self.conf}
        self.daemons = []

    def path(self, name):
        return os.path.join(self.folder, name)

    def start(self):
        for sub in ("state", "spool", "munge"):
            os.makedirs(self.path(sub), mode=0o700)
        key = self.path("munge/munge.key")
        with open(key, "wb") as f:
            f.write(os.urandom(1024))
        os.chmod(key, 0o400)
        socket_path = self.path("munge/munge.socket")
        self.daemon(["munged", "--foreground", "--force", f"--key-file={key}", f"--socket={socket_path}",
                     f"--pid-file={self.path('munge/munged.pid')}", f"--log-file={self.path('munge/munged.log')}",
                     f"--seed-file={self.path('munge/munged.seed')}"])
        self.wait_for(lambda: os.path.exists(socket_path), "munged's socket")
        node = subprocess.run(["slurmd", "-C"], capture_output=True, text=True, env=self.env, timeout=GUARD_S)
        node_line = next(line for line in node.stdout.splitlines() if line.startswith("NodeName="))
        host = node_line.split()[0].split("=", 1)[1]
        memory = int(node_line.split("RealMemory=", 1)[1].split()[0])
        node_line = node_line.replace(f"RealMemory={memory}", f"RealMemory={memory * 9 // 10}")
        with open(self.conf, "w") as f:
            f.write(f"""ClusterName=fleet-test
SlurmctldHost={host}(127.0.0.1)
SlurmUser=root
SlurmdUser=root
SlurmctldPort={free_port()}
SlurmdPort={free_port()}
AuthType=auth/munge
AuthInfo=socket={socket_path}
CredType=cred/munge
StateSaveLocation={self.path('state')}
SlurmdSpoolDir={self.path('spool')}
SlurmctldPidFile={self.path('slurmctld.pid')}
SlurmdPidFile={self.path('slurmd.pid')}
SlurmctldLogFile={self.path('slurmctld.log')}
SlurmdLogFile={self.path('slurmd.log')}
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
SwitchType=switch/none
SchedulerType=sched/builtin
SchedulerParameters=sched_interval=1
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
JobRequeue=1
KillWait=10
MinJobAge=600
{node_line} NodeAddr=127.0.0.1 State=UNKNOWN
PartitionName=fleet Nodes={host} Default=YES MaxTime=INFINITE State=UP
""")
        self.daemon(["slurmctld", "-D", "-c", "-f", self.conf])
        self.daemon(["slurmd", "-D", "-f", self.conf])
        self.wait_for(lambda: self.run("sinfo", "-h", "-o", "%t").stdout.strip() == "idle", "the node to be idle")
        self.host = host
        return self

    def daemon(self, command):
        with open(self.path(os.path.basename(command[0]) + ".out"), "w") as log:  # the daemon keeps its own copy
            self.daemons.append(subprocess.Popen(command, env=self.env, stdout=log, stderr=subprocess.STDOUT,
                                                 start_new_session=True))

    def run(self, *command):
        return subprocess.run(list(command), capture_output=True, text=True, env=self.env, timeout=GUARD_S)

    def wait_for(self, ready, what, timeout=GUARD_S):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if ready():
                return
            for daemon in self.daemons:
                if daemon.poll() is not None:
                    raise AssertionError(f"{daemon.args[0]} ended while waiting for {what}: {self.logs()}")
            time.sleep(0.2)
        raise AssertionError(f"no {what} within {timeout} s: {self.logs()}")

    def logs(self):
        text = []
        for name in sorted(glob.glob(self.path("*.log")) + glob.glob(self.path("*.out"))):
            with open(name, errors="replace") as f:
                text.append(f"--- {os.path.basename(name)}\n" + "".join(f.readlines()[-15:]))
        return "\n".join(text)

    def stop(self):
        """Every process of this cluster ended: the jobs, the step daemons and the daemons."""
        self.run("scancel", "--full", "--user", "root") if self.daemons else None
        for daemon in self.daemons:
            try:
                os.killpg(daemon.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + 10
        while any(d.poll() is None for d in self.daemons) and time.monotonic() < deadline:
            time.sleep(0.1)
        for pid in ours(self.conf) + [d.pid for d in self.daemons]:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for daemon in self.daemons:
            daemon.wait()


@unittest.skipIf(WHY_NOT, WHY_NOT)
class Fleet(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="fleet-")
        os.chmod(cls.folder, 0o755)
        cls.cluster = Cluster(os.path.join(cls.folder, "cluster"))
        os.makedirs(cls.cluster.folder)
        # The fleet's results store: a PostgreSQL server of the test's own, where one is installed.
        cls.server = None if pg_server.WHY_NOT else pg_server.Server()
        try:
            if cls.server:
                cls.server.start()
                cls.server.make_roles()
                cls.server.database("fleet")
                cls.store = cls.server.url("writer", "fleet", password=False)
                cls.cluster.env["PGPASSWORD"] = cls.server.passwords["writer"]  # never on a command line
            cls.cluster.start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.cluster.stop()
        left = cls.server.remove() if cls.server else []
        remaining = ours(cls.cluster.conf)
        assert not remaining, f"processes of the cluster still running: {remaining}"
        assert not left, f"the fleet's PostgreSQL server is still running: {left}"

    def submit(self, *extra):
        store = ("--store", self.store) if self.server else ()
        done = self.cluster.run(SUBMIT, "--tasks", "1-3", "--results", self.results, *store, *extra, "--",
                                "--binary", self.wrapper, "--allocators", "system,system", "--runs", "2", "--seed",
                                "7", "--yes")
        self.assertEqual(done.returncode, 0, done.stderr + self.cluster.logs())
        ids = dict(line.split() for line in done.stdout.splitlines())
        return ids["array"], ids["merge"]

    def state_of(self, job):
        done = self.cluster.run("scontrol", "show", "job", job)
        return [part.split("=", 1)[1] for part in done.stdout.split() if part.startswith("JobState=")]

    def wait_until_ended(self, job, timeout=GUARD_S):
        self.cluster.wait_for(lambda: self.cluster.run("squeue", "-h", "-j", job).stdout.strip() == "",
                              f"job {job} to end", timeout)

    def folder_of(self, job, task):
        return os.path.join(self.results, f"{job}-{task}-{self.cluster.host}")

    def test_a_fleet_of_three_matrices_merged_with_a_failure_and_a_cancel(self):
        self.results = os.path.join(self.folder, "results")
        state = os.path.join(self.folder, "state")
        self.wrapper = os.path.join(self.folder, "bench")
        with open(self.wrapper, "w") as f:
            f.write(WRAPPER.format(state=state, bench=FAKE_BENCH))
        os.chmod(self.wrapper, 0o755)
        started = time.monotonic()
        array, merge = self.submit()

        # Task 3 finishes its first run and then waits: cancelled there, in the middle of its matrix.
        waiting = os.path.join(state, "task-3", "waiting")
        self.cluster.wait_for(lambda: os.path.exists(waiting), "task 3 to reach its second run", 180)
        self.assertEqual(self.cluster.run("scancel", f"{array}_3").returncode, 0)
        self.wait_until_ended(merge)
        merged = self.merged(array)

        # Every task's folder names the job, the task and the host, and records the scheduler's facts.
        for task in (1, 2, 3):
            with open(os.path.join(self.folder_of(array, task), "context.json")) as f:
                facts = json.load(f)["scheduler"]
            self.assertEqual((facts["kind"], facts["array_job"], facts["array_task"], facts["node"],
                              facts["partition"]), ("slurm", array, str(task), self.cluster.host, "fleet"))
        # The failed task is named by the merge, which goes on with the others: every folder is read
        # from its runs' records, whatever results.json it has or lacks.
        with open(os.path.join(self.results, f"compare-merge-{merge}.out")) as f:
            merge_log = f.read()
        self.assertIn(f"fleet-merge: merging 3 matrices into {self.results}/{array}-merged", merge_log)
        self.assertIn(f"{self.folder_of(array, 2)}: no finished run in it, so nothing of it is compared",
                      [w["text"] for w in merged["warnings"]])
        # The cancelled task kept its finished run, whole, and said it was interrupted.
        task3 = self.results_of(self.folder_of(array, 3))
        self.assertTrue(task3["interrupted"])
        self.assertEqual(task3["runs_finished"], 1)
        self.assertEqual(len(merged["runs"]), 4 + 1)
        self.same_figures(merged, [self.results_of(self.folder_of(array, task)) for task in (1, 3)])

        # Resubmitted, the cancelled task resumes its matrix: only its missing runs run.
        open(os.path.join(state, "task-3", "again"), "w").close()
        starts = int(text_of(os.path.join(state, "task-3", "starts")))
        checked = ("--fail-on", "any") if self.server else ()  # with a store: the site's alarms checked too
        again, merge_again = self.submit("--again", array, "--tasks", "3", *checked)
        self.wait_until_ended(merge_again)
        self.assertEqual(int(text_of(os.path.join(state, "task-3", "starts"))) - starts, 3)
        task3 = self.results_of(self.folder_of(array, 3))
        self.assertEqual((task3["interrupted"], task3["runs_finished"]), (False, 4))
        merged = self.merged(array)
        self.assertEqual(len(merged["runs"]), 8)
        self.same_figures(merged, [self.results_of(self.folder_of(array, task)) for task in (1, 3)])
        print(f"fleet: three tasks, a cancel, a resubmission and two merges in {time.monotonic() - started:.0f} s",
              file=sys.stderr)
        self.keep(merge, merge_again)
        if self.server:
            self.same_in_the_store(array, merge_again)
        else:
            print(f"fleet: without a results store ({pg_server.WHY_NOT})", file=sys.stderr)

    def same_in_the_store(self, array, merge_again):
        """Each task's runs went into the server's store as they finished, each once (the resumed
        task's too), and the store's sittings compare as the merge of the folders does."""
        done = subprocess.run([sys.executable, TOOL, "--results", self.folder, "--no-plots", "reports",
                               f"store:{array}-*"], capture_output=True, text=True, timeout=GUARD_S,
                              env={**self.cluster.env, "BUCKETBENCH_STORE": self.store})
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn(self.server.passwords["writer"], done.stdout + done.stderr)
        folders = sorted(glob.glob(os.path.join(self.results, f"{array}-merged*")), key=os.path.getmtime)
        merged = text_of(os.path.join(folders[-1], "summary.md"))
        self.assertEqual([line for line in done.stdout.splitlines() if line.startswith("|")],
                         [line for line in merged.splitlines() if line.startswith("|")])
        self.assertIn("8 finished runs agree", done.stderr)
        # the merge job brought the lab's site up to date from the store: a page for each task's sitting
        sittings = glob.glob(os.path.join(self.results, "site", "sittings", "*", f"{array}-*.html"))
        self.assertTrue(os.path.isfile(os.path.join(self.results, "site", "index.html")))
        self.assertGreaterEqual(len(sittings), 2, sittings)
        # the second merge checked every history's newest sitting for an alarm (too few sittings to raise one)
        merge_log = text_of(os.path.join(self.results, f"compare-merge-{merge_again}.out"))
        self.assertIn("site:", merge_log)
        self.assertNotIn("ALARM", merge_log)

    def keep(self, *merges):
        shutil.rmtree(ARTIFACTS, ignore_errors=True)
        os.makedirs(ARTIFACTS)
        for number, merge in enumerate(merges, 1):
            shutil.copy(os.path.join(self.results, f"compare-merge-{merge}.out"),
                        os.path.join(ARTIFACTS, f"merge-{number}.out"))
        for folder in glob.glob(os.path.join(self.results, "*-merged*")):
            shutil.copy(os.path.join(folder, "summary.md"),
                        os.path.join(ARTIFACTS, f"{os.path.basename(folder).split('-', 1)[1]}-summary.md"))
        print(f"fleet: the merges' logs and summaries kept in {ARTIFACTS}", file=sys.stderr)

    def results_of(self, folder):
        with open(os.path.join(folder, "results.json")) as f:
            return json.load(f)

    def merged(self, job):
        folders = sorted(glob.glob(os.path.join(self.results, f"{job}-merged*")), key=os.path.getmtime)
        self.assertTrue(folders, self.cluster.logs())
        return self.results_of(folders[-1])

    def same_figures(self, merged, tasks):
        """Each merged run has the very figures it has in its task's own results."""
        own = {run["record"]["started_at"]: run["figures"] for doc in tasks for run in doc["runs"] if run["figures"]}
        for run in merged["runs"]:
            self.assertEqual(run["figures"], own[run["record"]["started_at"]])


if __name__ == "__main__":
    unittest.main()


try:
    import yaml
except ImportError:
    yaml = None


@unittest.skipIf(yaml is None, "no YAML reader (Debian: apt-get install python3-yaml)")
class GitHubActions(unittest.TestCase):
    """The GitHub Actions fleet is an example the project does not run: it must at least be
    valid YAML, name its folders as the Slurm job script does, and merge as the Slurm fleet does."""

    def test_the_example_is_valid_and_names_and_merges_as_the_job_script_does(self):
        path = os.path.join(os.path.dirname(TOOLS), "docs", "fleet", "github-actions.yml")
        with open(path) as f:
            workflow = yaml.safe_load(f)
        self.assertEqual(set(workflow["jobs"]), {"measure", "merge"})
        measure = " ".join(step.get("run", "") for step in workflow["jobs"]["measure"]["steps"])
        merge = workflow["jobs"]["merge"]
        self.assertIn('name="${{ github.run_id }}-${{ matrix.task }}-$(hostname -s)"', measure)
        self.assertIn("--pin", measure)
        self.assertEqual(merge["needs"], "measure")
        self.assertEqual(merge["if"], "always()")
        self.assertIn('tools/fleet-merge results "${{ github.run_id }}" 1 2 3',
                      [step.get("run") for step in merge["steps"]])
        with open(os.path.join(TOOLS, "slurm", "compare-matrix.sbatch")) as f:
            self.assertIn('name="$job-$task-$(hostname -s)"', f.read())
