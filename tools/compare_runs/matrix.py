"""Running the benchmark under each configuration, round by round, losing no finished run.

The results folder is made and named before the first run. Each run's report, stderr and record
(status, cause, rusage, wall time, preload check) are written into it the moment the run ends,
so an interrupted or failed matrix keeps every finished run, and `--resume` runs only the runs
that have no record yet.
"""

import json
import os
import random
import selectors
import signal
import subprocess
import time

from . import ToolError, warn
from .context import STEERING, cpu_list, file_sha256
from .files import read_if_present, write_atomically
from .model import Plan, Record, from_json, run_from_text, to_json
from .proof import allocator_complaints, huge_pages_verified, library_mapped, parse_smaps_rollup, read_proc
from .report_format import PASS_BUILT, PASS_COUNT, READ_PHASE_BEGINS

PLAN_FILE = "plan.json"
RUNS_DIR = "runs"


class Interrupted(Exception):
    """Ctrl-C or SIGTERM: the matrix stops, keeping what it has."""

    def __init__(self, signal_number):
        super().__init__(signal.Signals(signal_number).name)
        self.signal_number = signal_number


# --- the plan -----------------------------------------------------------------------------

def make_plan(binary, configs, runs, seed, max_runs=None, budget_s=None, threshold=None):
    """What a matrix runs: the default binary and each configuration's (by content), the
    configurations, the runs of each (and the most it may add) and, from the seed, the
    shuffled order of every round up to the most."""
    shuffler = random.Random(seed)
    order = []
    for _ in range(max(runs, max_runs or runs)):
        labels = [config.label for config in configs]
        shuffler.shuffle(labels)
        order.append(tuple(labels))
    return Plan(binary, file_sha256(binary), tuple(configs), runs, seed, tuple(order),
                max_runs=max_runs if max_runs and max_runs > runs else None, budget_s=budget_s, threshold=threshold)


def run_id(label, index):
    return f"{label}-{index}"


# --- the folder ----------------------------------------------------------------------------

def save_run(folder, run):
    """The run's report, stderr and record, the moment it ends; the record is written last, so
    a run counts as done only when all three are there."""
    base = os.path.join(folder, RUNS_DIR, run_id(run.label, run.index))
    write_atomically(base + ".txt", run.report_text or "")
    write_atomically(base + ".stderr", run.stderr or "")
    write_atomically(base + ".json", json.dumps(to_json(run.record), indent=2) + "\n")


def load_runs(folder, plan):
    """Every run of the plan that has a record in the folder, parsed again from its report, in
    the order of the configurations as given (the first is the baseline), then of the runs."""
    runs = []
    for config in plan.configs:
        for index in range(1, len(plan.order) + 1):
            base = os.path.join(folder, RUNS_DIR, run_id(config.label, index))
            if not os.path.exists(base + ".json"):
                continue
            try:
                with open(base + ".json", encoding="utf-8") as f:
                    record = from_json(Record, json.load(f), f"{base}.json")
                with open(base + ".txt", encoding="utf-8") as f:
                    text = f.read()
            except (OSError, ValueError) as e:
                raise ToolError(f"{base}.json: cannot read the run's record: {e}") from None
            runs.append(run_from_text(config.label, index, config, record, text, read_if_present(base + ".stderr")))
    return runs


# --- one run -----------------------------------------------------------------------------

def failure_cause(status_word, stderr_text):
    """In words, why a run failed; None when it ended well."""
    last = next((line.strip() for line in reversed(stderr_text.splitlines()) if line.strip()), None)
    if os.WIFSIGNALED(status_word):
        number = os.WTERMSIG(status_word)
        name = signal.Signals(number).name if number in signal.valid_signals() else f"signal {number}"
        cause = f"killed by {name}"
        if number == signal.SIGKILL:
            cause += " (the kernel's out-of-memory killer sends this)"
    else:
        status = os.WEXITSTATUS(status_word)
        if status == 0:
            return None
        cause = f"exited with status {status}"
    return f"{cause}: {last}" if last else cause


def kill_and_reap(proc):
    """The benchmark and anything it started: killed and waited for, never left running."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass
    proc.wait()


def child_environment(config, environ=None):
    """The tool's environment less every variable that steers an allocator or the loader, plus
    the configuration's own settings and its preload: each configuration gets exactly its own."""
    env = {k: v for k, v in (os.environ if environ is None else environ).items() if not STEERING.match(k)}
    env.update(config.settings.env)
    if config.library:
        env["LD_PRELOAD"] = config.library
    return env


def pinning_cpus():
    """(the benchmark's CPU, the tool's CPU) for a pinned run: the last and the first CPU this
    process may use; None when it may use only one."""
    cpus = sorted(os.sched_getaffinity(0))
    return (cpus[-1], cpus[0]) if len(cpus) > 1 else None


def cpus_allowed(status_text):
    """Cpus_allowed_list of a /proc/PID/status text, or None."""
    for line in status_text.splitlines():
        if line.startswith("Cpus_allowed_list:"):
            return line.split(":", 1)[1].strip()
    return None


def run_once(config, progress):
    """Runs the benchmark once; returns its stdout, stderr and record. Both streams are read as
    they come, so a child that floods stderr cannot block on a full pipe. While each pass's
    reads run (the store does not change then), the process's smaps_rollup is sampled. A pinned
    configuration runs the benchmark on one CPU and the tool, with its sampling, on another."""
    env = child_environment(config)
    pinning = pinning_cpus() if config.settings.pin else None
    tool_cpus = os.sched_getaffinity(0)
    if pinning:
        os.sched_setaffinity(0, {pinning[1]})
    try:
        return _run_pinned(config, env, pinning, progress)
    finally:
        os.sched_setaffinity(0, tool_cpus)


def _run_pinned(config, env, pinning, progress):
    tool_cpus = cpu_list(os.sched_getaffinity(0))
    started = time.monotonic()
    pin_child = (lambda: os.sched_setaffinity(0, {pinning[0]})) if pinning else None
    proc = subprocess.Popen([config.binary], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=env, start_new_session=True, preexec_fn=pin_child)
    allowed = None
    try:
        out, err = bytearray(), bytearray()
        preload = None  # not applicable without a library
        preload_pending = config.library is not None
        binary_real = os.path.realpath(config.binary)
        passes_done = 0
        samples = []
        with selectors.DefaultSelector() as selector:
            selector.register(proc.stdout, selectors.EVENT_READ, out)
            selector.register(proc.stderr, selectors.EVENT_READ, err)
            open_streams = 2
            while open_streams:
                for key, _ in selector.select():
                    chunk = os.read(key.fileobj.fileno(), 1 << 16)
                    if not chunk:
                        selector.unregister(key.fileobj)
                        open_streams -= 1
                        continue
                    key.data.extend(chunk)
                    if key.data is not out:
                        continue
                    if allowed is None:  # past exec: the first output is the benchmark's
                        allowed = cpus_allowed(read_proc(proc.pid, "status")) or ""
                    if preload_pending:
                        maps = read_proc(proc.pid, "maps")
                        if library_mapped(maps, binary_real):  # past exec: the maps are the benchmark's
                            preload = library_mapped(maps, config.library)
                            preload_pending = False
                    while out.count(READ_PHASE_BEGINS) > len(samples):  # the reads of a pass have begun
                        samples.append(parse_smaps_rollup(read_proc(proc.pid, "smaps_rollup")))
                    passes_now = out.count(PASS_BUILT)
                    if passes_now != passes_done:
                        passes_done = passes_now
                        progress(f"pass {passes_done}/{PASS_COUNT}, {time.monotonic() - started:.0f} s")
        _, status_word, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status_word)
    except BaseException:
        kill_and_reap(proc)
        raise
    finally:
        proc.stdout.close()
        proc.stderr.close()
    stdout, stderr = out.decode("utf-8", "replace"), err.decode("utf-8", "replace")
    if preload_pending:
        preload = False  # never saw the benchmark's own maps
    failed = failure_cause(status_word, stderr)
    complaints = allocator_complaints(stderr)
    if complaints and not failed:
        # The configuration did not run as asked: never counted silently.
        failed = f"the allocator rejected or ignored a setting: {complaints[0]}"
    if config.settings.huge_pages:
        # Asked for and not seen in any read phase (or never sampled) is not proven.
        huge_pages = huge_pages_verified(samples) is True
    else:
        huge_pages = None
    if config.settings.pin:
        # Asked for and not seen as the benchmark's only CPU (or no second CPU to pin to) is not proven.
        pinned = pinning is not None and allowed == str(pinning[0])
    else:
        pinned = None
    record = Record(
        status=proc.returncode, failed=failed, allocator_complaints=tuple(complaints),
        preload_verified=preload, huge_pages_verified=huge_pages, cpus_allowed=allowed or None, tool_cpus=tool_cpus,
        pin_verified=pinned, smaps=tuple(samples),
        wall_s=round(time.monotonic() - started, 3), peak_rss_kib=usage.ru_maxrss,
        user_s=round(usage.ru_utime, 3), system_s=round(usage.ru_stime, 3),
        minor_faults=usage.ru_minflt, major_faults=usage.ru_majflt,
        voluntary_switches=usage.ru_nvcsw, involuntary_switches=usage.ru_nivcsw)
    return stdout, stderr, record


# --- the matrix ----------------------------------------------------------------------------

def raise_interrupted(signal_number, _frame):
    raise Interrupted(signal_number)


def minutes(seconds):
    return f"{seconds / 60:.0f} min" if seconds >= 90 else f"{seconds:.0f} s"


class Estimate:
    """The time left, from the wall times of the runs finished so far (or of earlier matrices
    of the same binary on this machine until then)."""

    def __init__(self, walls, earlier=None):
        self.walls = list(walls)
        self.earlier = earlier  # seconds per run from earlier results, or None

    def per_run(self):
        if self.walls:
            return sum(self.walls) / len(self.walls)
        return self.earlier

    def left(self, runs_left, more_at_most=0):
        per_run = self.per_run()
        if per_run is None:
            return "time left unknown"
        text = f"about {minutes(per_run * runs_left)} left"
        if more_at_most:
            text += f" (up to {minutes(per_run * (runs_left + more_at_most))} if rounds are added)"
        return text


def run_matrix(plan, folder, progress, note, still_open=None, earlier_per_run=None):
    """Runs every run of the plan that has no record in the folder yet: the first `plan.runs`
    rounds, then, up to `plan.largest`, one more round at a time while still_open(runs) counts
    open comparisons and the budget allows another round. Returns the runs of the whole plan
    that are done (earlier ones included), the signal that interrupted the matrix (or None),
    and why it stopped adding rounds (or None)."""
    os.makedirs(os.path.join(folder, RUNS_DIR), exist_ok=True)
    configs = {config.label: config for config in plan.configs}
    earlier = load_runs(folder, plan)
    done = {(run.label, run.index) for run in earlier}
    estimate = Estimate((run.record.wall_s for run in earlier if run.record.wall_s), earlier_per_run)
    spent_before = sum(run.record.wall_s or 0 for run in earlier)
    session_start = time.monotonic()
    previous = {sig: signal.signal(sig, raise_interrupted) for sig in (signal.SIGINT, signal.SIGTERM)}
    interrupted = stopped = None
    open_now = None
    try:
        for round_index in range(1, plan.largest + 1):
            if round_index > plan.runs:
                open_now = still_open(load_runs(folder, plan)) if still_open else 0
                if not open_now:
                    stopped = f"every comparison is decided after {round_index - 1} rounds"
                    break
                spent = spent_before + time.monotonic() - session_start
                if plan.budget_s is not None and spent + (estimate.per_run() or 0) * len(configs) > plan.budget_s:
                    stopped = (f"the budget of {minutes(plan.budget_s)} allows no further round "
                               f"({open_now} comparison(s) still open after {round_index - 1} rounds)")
                    break
                note(f"round {round_index}: {open_now} comparison(s) still open, so every configuration runs again")
            for label in plan.order[round_index - 1]:
                if (label, round_index) in done:
                    continue
                minimum_left = sum(1 for index, other in plan.planned_runs()
                                   if index <= max(plan.runs, round_index) and (other, index) not in done)
                at_most = (plan.largest - max(plan.runs, round_index)) * len(configs)
                where = f"[{len(done) + 1}] {label} run {round_index}"
                status = (f"{open_now} open, " if open_now else "") + estimate.left(minimum_left, at_most)

                def step(message, where=where, status=status):
                    progress(f"{where}: {message}; {status}")
                step("starting")
                config = configs[label]
                stdout, stderr, record = run_once(config, step)
                run = run_from_text(label, round_index, config, record, stdout, stderr)
                save_run(folder, run)
                done.add((label, round_index))
                if record.wall_s:
                    estimate.walls.append(record.wall_s)
                note(f"{where} finished in {minutes(record.wall_s or 0)}; "
                     + estimate.left(max(0, minimum_left - 1), at_most))
                if run.record.failed:
                    warn(f"{run.name} FAILED: {run.record.failed}; the matrix goes on")
                elif config.library and not record.preload_verified:
                    warn(f"{run.name}: {config.library} was NOT mapped in the benchmark process: "
                         "this run is marked preload_verified=false")
                if record.huge_pages_verified is False:
                    warn(f"{run.name}: asked for huge pages but had NONE (AnonHugePages 0 in every read phase): "
                         "this run is marked huge_pages_verified=false")
                if record.pin_verified is False:
                    warn(f"{run.name}: asked to be pinned but ran on CPUs {record.cpus_allowed or 'unknown'}: "
                         "this run is marked pin_verified=false")
    except Interrupted as e:
        interrupted = e.signal_number
    except KeyboardInterrupt:
        interrupted = signal.SIGINT
    finally:
        for sig, handler in previous.items():
            signal.signal(sig, handler)
    return load_runs(folder, plan), interrupted, stopped


def save_plan(folder, plan):
    write_atomically(os.path.join(folder, PLAN_FILE), json.dumps(to_json(plan), indent=2) + "\n")


def load_plan(folder):
    path = os.path.join(folder, PLAN_FILE)
    try:
        with open(path, encoding="utf-8") as f:
            document = json.load(f)
    except FileNotFoundError:
        raise ToolError(f"{folder}: not a results folder of a matrix (no {PLAN_FILE})") from None
    except (OSError, ValueError) as e:
        raise ToolError(f"{path}: cannot read the plan: {e}") from None
    return from_json(Plan, document, path)
