"""Running the benchmark: one run watched from its start to its end, and a matrix of runs round
by round, losing no finished run.

Each run's report, stderr and record are written into the results folder the moment the run
ends (layout.save_run), with the tool's signals held while they are written, so an interrupted
or failed matrix keeps every finished run whole, and `--resume` runs only the runs that have no
record yet. The benchmark dies with the tool (the kernel's parent-death signal), and a run that
stays silent for longer than its limit is ended and recorded as failed.
"""

import ctypes
import contextlib
import os
import random
import selectors
import signal
import subprocess
import time

from . import formatting as fmt
from . import layout, proof, warn, words
from .context import STEERING, cpu_list, file_sha256, machine_cpu_times
from .model import Plan, Record, run_from_text
from .report_format import PASS_BUILT, PASS_COUNT, READ_PHASE_BEGINS

SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)  # each ends a matrix, keeping what it has
PR_SET_PDEATHSIG = 1  # prctl: the signal a child gets when its parent dies
STDOUT_LIMIT = 1 << 20  # a whole report is 3 KiB: a run that writes more is not the benchmark
STDERR_KEEP = 8 << 20  # of a run's stderr, kept; the rest is counted and marked
STDERR_LIMIT = 1 << 30  # a run that writes more on stderr is ended
SILENCE_MULTIPLE = 10  # a run is hung when silent this many times the longest silence of a run seen
SILENCE_FLOOR_S = 60.0  # and never sooner than this
SILENCE_UNKNOWN_S = 1800.0  # when no run of this binary has been seen: a whole run takes 2-3 minutes here


class Interrupted(Exception):
    """Ctrl-C, SIGTERM or SIGHUP: the matrix stops, keeping what it has."""

    def __init__(self, signal_number):
        super().__init__(signal.Signals(signal_number).name)
        self.signal_number = signal_number


def raise_interrupted(signal_number, _frame):
    raise Interrupted(signal_number)


@contextlib.contextmanager
def signals_held():
    """The ending signals held back (and delivered after) while a run's files are written, so a
    run that has ended is always kept whole."""
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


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


_libc = None


def _child_setup(cpu):
    """What the child does between fork and exec: ask to be killed when the tool dies (and die
    at once if the tool died before that took hold), and take its CPU when it is pinned."""
    global _libc
    if _libc is None:
        _libc = ctypes.CDLL(None, use_errno=True)
    parent = os.getpid()

    def setup():
        _libc.prctl(PR_SET_PDEATHSIG, int(signal.SIGKILL), 0, 0, 0)
        if os.getppid() != parent:
            os._exit(1)
        if cpu is not None:
            os.sched_setaffinity(0, {cpu})
    return setup


class _Watch:
    """What the tool sees of a run while it goes on: its output as it comes, its markers counted
    on the new bytes only, the memory sampled as each pass's reads begin, and its silences."""
    MARKERS = (READ_PHASE_BEGINS, PASS_BUILT)

    def __init__(self, proc, config, progress, started):
        self.proc, self.config, self.progress, self.started = proc, config, progress, started
        self.out, self.err = bytearray(), bytearray()
        self.err_total = 0
        self.counts = dict.fromkeys(self.MARKERS, 0)
        self.samples = []
        self.high_water = []  # VmHWM as each pass's reads began: the last is the run's peak
        self.allowed = None
        self.preload = None  # not applicable without a library
        self.preload_pending = config.library is not None
        self.binary_real = os.path.realpath(config.binary)
        self.last_output = started
        self.longest_silence = 0.0
        self.failed = None

    def stdout(self, chunk):
        start = max(0, len(self.out) - max(map(len, self.MARKERS)) + 1)  # a marker may span two chunks
        self.out.extend(chunk)
        if len(self.out) > STDOUT_LIMIT:
            self.failed = f"wrote more than {STDOUT_LIMIT >> 20} MiB on stdout: not a bucketbench report; ended"
            del self.out[STDOUT_LIMIT:]
            return
        if self.allowed is None:  # past exec: the first output is the benchmark's
            self.allowed = cpus_allowed(proof.read_proc(self.proc.pid, "status")) or ""
        if self.preload_pending:
            maps = proof.read_proc(self.proc.pid, "maps")
            if proof.library_mapped(maps, self.binary_real):  # past exec: the maps are the benchmark's
                self.preload = proof.library_mapped(maps, self.config.library)
                self.preload_pending = False
        passes_before = self.counts[PASS_BUILT]
        for marker in self.MARKERS:
            self.counts[marker] += self.out.count(marker, start)
        while self.counts[READ_PHASE_BEGINS] > len(self.samples):  # the reads of a pass have begun
            self.samples.append(proof.parse_smaps_rollup(proof.read_proc(self.proc.pid, "smaps_rollup")))
            high_water = proof.high_water_kib(proof.read_proc(self.proc.pid, "status"))
            if high_water is not None:
                self.high_water.append(high_water)
        if self.counts[PASS_BUILT] != passes_before:
            self.progress(f"pass {self.counts[PASS_BUILT]}/{PASS_COUNT}, {time.monotonic() - self.started:.0f} s")

    def stderr(self, chunk):
        self.err_total += len(chunk)
        self.err.extend(chunk[:max(0, STDERR_KEEP - len(self.err))])
        if self.err_total > STDERR_LIMIT:
            self.failed = f"wrote more than {STDERR_LIMIT >> 30} GiB on stderr; ended"

    def stderr_text(self):
        text = self.err.decode("utf-8", "replace")
        if self.err_total > len(self.err):
            text += (f"\n[compare-runs: {self.err_total - len(self.err)} more bytes of stderr were written and not "
                     "kept]\n")
        return text


def run_once(config, progress, silence_limit=SILENCE_UNKNOWN_S):
    """Runs the benchmark once; returns its stdout, stderr and record. Both streams are read as
    they come, so a child that floods stderr cannot block on a full pipe. While each pass's
    reads run (the store does not change then), the process's smaps_rollup is sampled. A pinned
    configuration runs the benchmark on one CPU and the tool, with its sampling, on another. A
    run silent for silence_limit seconds is ended, its process group killed."""
    pinning = pinning_cpus() if config.settings.pin else None
    tool_cpus = os.sched_getaffinity(0)
    if pinning:
        os.sched_setaffinity(0, {pinning[1]})
    try:
        return _run_and_watch(config, child_environment(config), pinning, progress, silence_limit)
    finally:
        os.sched_setaffinity(0, tool_cpus)


def _run_and_watch(config, env, pinning, progress, silence_limit):
    tool_cpus = cpu_list(os.sched_getaffinity(0))
    started_at, started = time.time(), time.monotonic()
    busy_before = machine_cpu_times()
    proc = subprocess.Popen([config.binary], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=env, start_new_session=True,
                            preexec_fn=_child_setup(pinning[0] if pinning else None))
    watch = _Watch(proc, config, progress, started)
    try:
        with selectors.DefaultSelector() as selector:
            selector.register(proc.stdout, selectors.EVENT_READ, watch.stdout)
            selector.register(proc.stderr, selectors.EVENT_READ, watch.stderr)
            while selector.get_map() and watch.failed is None:
                events = selector.select(timeout=max(0.0, silence_limit - (time.monotonic() - watch.last_output)))
                now = time.monotonic()
                if not events and now - watch.last_output >= silence_limit:
                    watch.failed = f"no output for {silence_limit:.0f} s: hung, and ended"
                    break
                for key, _ in events:
                    chunk = os.read(key.fileobj.fileno(), 1 << 16)
                    if not chunk:
                        selector.unregister(key.fileobj)
                        continue
                    watch.longest_silence = max(watch.longest_silence, now - watch.last_output)
                    watch.last_output = now
                    key.data(chunk)
        if watch.failed:
            _kill_group(proc)
        _, status_word, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status_word)
    except BaseException:
        _kill_group(proc)
        proc.wait()
        raise
    finally:
        proc.stdout.close()
        proc.stderr.close()
    busy_after = machine_cpu_times()
    stdout, stderr = watch.out.decode("utf-8", "replace"), watch.stderr_text()
    failed = watch.failed or failure_cause(status_word, stderr)
    complaints = proof.allocator_complaints(stderr)
    if complaints and not failed:
        # The configuration did not run as asked: never counted silently.
        failed = f"the allocator rejected or ignored a setting: {complaints[0]}"
    if config.settings.huge_pages:
        # Asked for and not seen in any read phase (or never sampled) is not proven.
        huge_pages = proof.huge_pages_verified(watch.samples) is True
    else:
        huge_pages = None
    if config.settings.pin:
        # Asked for and not seen as the benchmark's only CPU (or no second CPU to pin to) is not proven.
        pinned = pinning is not None and watch.allowed == str(pinning[0])
    else:
        pinned = None
    record = Record(
        status=proc.returncode, failed=failed, allocator_complaints=tuple(complaints),
        preload_verified=False if watch.preload_pending else watch.preload, huge_pages_verified=huge_pages,
        cpus_allowed=watch.allowed or None, tool_cpus=tool_cpus, pin_verified=pinned, smaps=tuple(watch.samples),
        # The kernel's ru_maxrss of a child counts the resident set of the tool that started it; the
        # benchmark's own high-water mark, read while its last pass's reads ran, does not.
        wall_s=round(time.monotonic() - started, 3),
        peak_rss_kib=max(watch.high_water) if watch.high_water else usage.ru_maxrss,
        peak_rss_from="VmHWM" if watch.high_water else "ru_maxrss",
        user_s=round(usage.ru_utime, 3), system_s=round(usage.ru_stime, 3),
        minor_faults=usage.ru_minflt, major_faults=usage.ru_majflt,
        voluntary_switches=usage.ru_nvcsw, involuntary_switches=usage.ru_nivcsw,
        started_at=round(started_at, 3), longest_silence_s=round(watch.longest_silence, 3),
        machine_busy_s=None if busy_before is None or busy_after is None else round(busy_after - busy_before, 2))
    return stdout, stderr, record


def _kill_group(proc):
    """The benchmark and anything it started: killed (the caller reaps it), never left running."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


# --- the matrix ----------------------------------------------------------------------------

class Estimate:
    """The time left, from the wall times of the runs finished so far (or of earlier matrices
    of the same binary on this machine until then). Failed runs say nothing of it."""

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
        text = f"about {fmt.duration(per_run * runs_left)} left"
        if more_at_most:
            text += f" (up to {fmt.duration(per_run * (runs_left + more_at_most))} if rounds are added)"
        return text


def silence_limit(runs, earlier_silence=None):
    """How long a run may stay silent: SILENCE_MULTIPLE times the longest silence of the runs of
    this matrix that ended well, or of earlier runs of the binary, or SILENCE_UNKNOWN_S."""
    seen = [run.record.longest_silence_s for run in runs if run.finished and run.record.longest_silence_s]
    longest = max(seen) if seen else earlier_silence
    return SILENCE_UNKNOWN_S if not longest else max(SILENCE_FLOOR_S, SILENCE_MULTIPLE * longest)


def run_matrix(plan, folder, progress, note, still_open=None, earlier=None, run_timeout=None):
    """Runs every run of the plan that has no record in the folder yet: the first `plan.runs`
    rounds, then, up to `plan.largest`, one more round at a time while still_open(runs) counts
    open comparisons and the budget allows another round. Returns the runs of the whole plan
    that are done (earlier ones included), the signal that interrupted the matrix (or None),
    and why it stopped adding rounds (or None). earlier: what earlier results of the binary
    tell (planning.Earlier), or None."""
    os.makedirs(os.path.join(folder, layout.RUNS), exist_ok=True)
    configs = {config.label: config for config in plan.configs}
    done_runs, _ = layout.load_runs(folder, plan, strict=False)
    done = {(run.label, run.index) for run in done_runs}
    estimate = Estimate((run.record.wall_s for run in done_runs if run.finished and run.record.wall_s),
                        earlier.seconds_per_run if earlier else None)
    spent_before = sum(run.record.wall_s or 0 for run in done_runs)
    session_start = time.monotonic()
    interrupted = stopped = None
    open_now = None
    try:
        for round_index in range(1, plan.largest + 1):
            if round_index > plan.runs:
                open_now = still_open(layout.load_runs(folder, plan)[0]) if still_open else 0
                if not open_now:
                    stopped = f"every comparison is decided after {round_index - 1} rounds"
                    break
                spent = spent_before + time.monotonic() - session_start
                if plan.budget_s is not None and spent + (estimate.per_run() or 0) * len(configs) > plan.budget_s:
                    stopped = (f"the budget of {fmt.duration(plan.budget_s)} allows no further round "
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
                limit = run_timeout or silence_limit(done_runs, earlier.longest_silence_s if earlier else None)
                stdout, stderr, record = run_once(config, step, limit)
                run = run_from_text(label, round_index, config, record, stdout, stderr)
                with signals_held():
                    layout.save_run(folder, run)
                    done.add((label, round_index))
                    done_runs.append(run)
                if run.finished and record.wall_s:
                    estimate.walls.append(record.wall_s)
                note(f"{where} finished in {fmt.duration(record.wall_s or 0)}; "
                     + estimate.left(max(0, minimum_left - 1), at_most))
                if run.record.failed:
                    warn(f"{run.name} FAILED: {run.record.failed}; the matrix goes on")
                for finding in proof.run_checks(run):
                    warn(words.finding(finding))
    except Interrupted as e:
        interrupted = e.signal_number
    except KeyboardInterrupt:
        interrupted = signal.SIGINT
    return layout.load_runs(folder, plan)[0], interrupted, stopped
