"""Running the benchmark: one process, or the two sides of a pair, started, watched from its start
to its end, and made into its record. The runner owns everything about a process: how it is
started (its environment, its CPU, its death with the tool, the trace that stops it at its exit),
its output read as it comes and its markers counted, the memory sampled while each pass's reads
run, its silence limit, and how it ends (exited, failed, ended from outside, given up on). Signals
that end a matrix are handled here, so that a run that has ended is always kept whole.

A matrix asks a Runner for a slot's runs (runner.run); a test that must not start processes
gives it one of its own.
"""

import contextlib
import ctypes
import os
import selectors
import signal
import subprocess
import time

from . import ToolError, layout, proof
from .context import STEERING, cpu_list, load_average, machine_cpu_times
from .model.runs import Pairing, Record
from .report_format import PASS_BUILT, PASS_COUNT, READ_PHASE_BEGINS

SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)  # each ends a matrix, keeping what it has
PR_SET_PDEATHSIG = 1  # prctl: the signal a child gets when its parent dies
# ptrace: the benchmark stops as it exits, its memory still there, so that its own peak (VmHWM)
# is read then; nothing else of it is traced.
PTRACE_TRACEME, PTRACE_CONT, PTRACE_SETOPTIONS = 0, 7, 0x4200
PTRACE_O_TRACEEXIT, PTRACE_O_EXITKILL = 0x40, 0x100000
PTRACE_EVENT_EXIT = 6
TRACE_POLL_S = 0.1  # how often a traced run's stops are looked for (the kernel signals none of them)
STOP_SIGNALS = frozenset({signal.SIGSTOP, signal.SIGTSTP, signal.SIGTTIN, signal.SIGTTOU})
STDOUT_LIMIT = 1 << 20  # a whole report is 3 KiB: a run that writes more is not the benchmark
STDERR_KEEP = 8 << 20  # of a run's stderr, kept; the rest is counted and marked
STDERR_LIMIT = 1 << 30  # a run that writes more on stderr is ended
EXIT_POLL_S = 0.5  # how often a run's end is looked for where the kernel cannot signal it (no pidfd)


class Interrupted(Exception):
    """Ctrl-C, SIGTERM or SIGHUP: the matrix stops, keeping what it has."""

    def __init__(self, signal_number, context=None):
        super().__init__(signal.Signals(signal_number).name)
        self.signal_number = signal_number
        self.context = context  # what it interrupted, in words, where the usual words do not fit


class Ending:
    """The ending signals' handler. A run that has ended is kept whole: from the moment every
    process of it has been reaped until its files are written, an ending signal is held as
    pending, and raised once they are (kept())."""

    def __init__(self):
        self.keeping = False
        self.pending = None

    def handle(self, signal_number, _frame):
        if self.keeping:
            self.pending = self.pending or signal_number
            return
        raise Interrupted(signal_number)

    def release(self):
        """Ends the keeping; the signal held meanwhile, if any."""
        pending, self.keeping, self.pending = self.pending, False, None
        return pending

    @contextlib.contextmanager
    def kept(self):
        """While a finished run is written: then the signal held meanwhile is raised."""
        try:
            yield
        finally:
            pending = self.release()
            if pending:
                raise Interrupted(pending)


ENDING = Ending()


def raise_interrupted(signal_number, frame):
    ENDING.handle(signal_number, frame)


@contextlib.contextmanager
def signals_held():
    """The ending signals held back (and delivered after) while a run's files are written, so a
    run that has ended is always kept whole."""
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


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
    libraries = proof.preloads(config)
    if libraries:
        env["LD_PRELOAD"] = ":".join(libraries)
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


def libc():
    global _libc
    if _libc is None:
        _libc = ctypes.CDLL(None, use_errno=True)
        _libc.ptrace.restype = ctypes.c_long
        _libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
    return _libc


def ptrace(request, pid, data=0):
    return libc().ptrace(request, pid, None, ctypes.c_void_p(data))


def _child_setup(cpu, told):
    """What the child does between fork and exec: ask to be killed when the tool dies (and die
    at once if the tool died before that took hold), take its CPU when it is pinned, and ask to
    be traced, writing to `told` whether the kernel allows it."""
    lib = libc()
    parent = os.getpid()

    def setup():
        signal.pthread_sigmask(signal.SIG_UNBLOCK, SIGNALS)  # the tool held them while it started the child
        lib.prctl(PR_SET_PDEATHSIG, int(signal.SIGKILL), 0, 0, 0)
        if os.getppid() != parent:
            os._exit(1)
        if cpu is not None:
            os.sched_setaffinity(0, {cpu})
        os.write(told, b"1" if ptrace(PTRACE_TRACEME, 0) == 0 else b"0")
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
        self.last_reads_high_water = None  # VmHWM as the last pass's reads began: the store is whole then
        self.allowed = None
        self.preload = None  # not applicable without a library
        self.libraries = proof.preloads(config)
        self.preload_pending = bool(self.libraries)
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
        if self.preload_pending:  # past exec (only the benchmark writes on its stdout): the maps are its own
            maps = proof.read_proc(self.proc.pid, "maps")
            self.preload = all(proof.library_mapped(maps, library) for library in self.libraries)
            self.preload_pending = False
        passes_before = self.counts[PASS_BUILT]
        for marker in self.MARKERS:
            self.counts[marker] += self.out.count(marker, start)
        while self.counts[READ_PHASE_BEGINS] > len(self.samples):  # the reads of a pass have begun
            self.samples.append(proof.parse_smaps_rollup(proof.read_proc(self.proc.pid, "smaps_rollup")))
            if len(self.samples) == PASS_COUNT:
                self.last_reads_high_water = proof.high_water_kib(proof.read_proc(self.proc.pid, "status"))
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


class _Child:
    """One benchmark process: started, watched while its output comes, and made into its
    record once it has ended."""

    def __init__(self, config, progress, cpu, limit):
        self.config, self.cpu, self.limit = config, cpu, limit
        self.tool_cpus = cpu_list(os.sched_getaffinity(0))
        self.started_at, self.started = time.time(), time.monotonic()
        self.busy_before = machine_cpu_times()
        self.busy_after = self.load_at_end = None
        told, tell = os.pipe()
        try:
            self.proc = subprocess.Popen([config.binary], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, env=child_environment(config), start_new_session=True,
                                         preexec_fn=_child_setup(cpu, tell))
            self.traced = os.read(told, 1) == b"1"
        except OSError as e:  # not a program (ENOEXEC), gone, not executable
            raise ToolError(f"{config.binary}: cannot be started: {e.strerror}") from None
        finally:
            os.close(tell)
            os.close(told)
        self.watch = _Watch(self.proc, config, progress, self.started)
        self.siblings = (self,)  # the processes of one run: one, or the two sides of a pair
        self.ended = None
        self.status_word = self.usage = None
        self.exit_high_water = None  # VmHWM read as the benchmark stopped at its exit
        if self.traced:  # stopped at its exec: asked to stop again at its exit, and let go
            pid, status_word, _ = os.wait4(self.proc.pid, 0)
            if os.WIFSTOPPED(status_word):
                ptrace(PTRACE_SETOPTIONS, self.proc.pid, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL)
                ptrace(PTRACE_CONT, self.proc.pid, 0)
        self.streams = 2
        self.selector = None
        try:  # readable once the benchmark has exited, whoever still holds its streams
            self.pidfd = os.pidfd_open(self.proc.pid)
        except (AttributeError, OSError):
            self.pidfd = None

    def register(self, selector):
        self.selector = selector
        selector.register(self.proc.stdout, selectors.EVENT_READ, (self, self.watch.stdout))
        selector.register(self.proc.stderr, selectors.EVENT_READ, (self, self.watch.stderr))
        if self.pidfd is not None:
            selector.register(self.pidfd, selectors.EVENT_READ, (self, None))

    def has_exited(self):
        """The benchmark has exited (not yet reaped: its pid cannot be reused meanwhile)."""
        try:
            info = os.waitid(os.P_PID, self.proc.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
        except ChildProcessError:
            return True
        return info is not None and info.si_code != os.CLD_TRAPPED

    def handle_stops(self):
        """Lets a traced benchmark go on from each of its stops (its exit, a signal on its way),
        leaving its end to be reaped where its streams are read."""
        while self.traced and self.ended is None:
            try:
                info = os.waitid(os.P_PID, self.proc.pid, os.WEXITED | os.WSTOPPED | os.WNOHANG | os.WNOWAIT)
            except ChildProcessError:
                return
            if info is None or info.si_code != os.CLD_TRAPPED:
                return
            pid, status_word, _ = os.wait4(self.proc.pid, os.WNOHANG)
            if pid and os.WIFSTOPPED(status_word):
                self.resume(status_word)

    def resume(self, status_word):
        """At the exit stop, the benchmark's own peak is read; a signal on its way is delivered (a
        stop signal is not: nothing of a run is job-controlled)."""
        sig = os.WSTOPSIG(status_word)
        if sig == signal.SIGTRAP and status_word >> 16 == PTRACE_EVENT_EXIT:
            self.exit_high_water = proof.high_water_kib(proof.read_proc(self.proc.pid, "status"))
        if sig == signal.SIGTRAP or sig in STOP_SIGNALS:
            sig = 0
        ptrace(PTRACE_CONT, self.proc.pid, sig)

    def exited(self):
        """The benchmark has exited while something it started may still hold its streams: what
        is in the pipes is read, anything left of its process group killed, and the run ends."""
        for stream, handle in ((self.proc.stdout, self.watch.stdout), (self.proc.stderr, self.watch.stderr)):
            if stream not in self.selector.get_map():
                continue
            os.set_blocking(stream.fileno(), False)
            with contextlib.suppress(BlockingIOError):
                while self.watch.failed is None and (chunk := os.read(stream.fileno(), 1 << 16)):
                    handle(chunk)
        _kill_group(self.proc)
        self.end_watching()
        self.reap()

    def deadline(self):
        return self.watch.last_output + self.limit

    def closed(self, selector, stream):
        selector.unregister(stream)
        self.streams -= 1
        if self.streams == 0:
            self.reap(wait=False)

    def end(self, why):
        """Ends a run the tool gives up on: its process group killed, its streams closed."""
        self.watch.failed = why
        _kill_group(self.proc)
        self.end_watching()
        self.reap()

    def end_watching(self):
        watched = self.selector.get_map() if self.selector is not None else None  # None once the watch is over
        for handle in (self.proc.stdout, self.proc.stderr, self.pidfd):
            if watched is not None and handle is not None and handle in watched:
                self.selector.unregister(handle)
        self.streams = 0

    def reap(self, wait=True):
        """Takes the ended process's status and rusage; without wait, only if it has exited (a
        process can close its streams a moment before it ends). A traced process's stops on the
        way are let go. Once the last process of the run is reaped, an ending signal waits until
        the run is written (Ending): the signals are held across the reap so none slips between."""
        held = signal.pthread_sigmask(signal.SIG_BLOCK, SIGNALS)
        try:
            while True:
                pid, status_word, usage = os.wait4(self.proc.pid, 0 if wait else os.WNOHANG)
                if pid == 0:
                    return
                if not os.WIFSTOPPED(status_word):
                    break
                self.resume(status_word)
            self.ended = time.monotonic()
            if all(child.ended is not None for child in self.siblings):
                ENDING.keeping = True
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, held)
        self.status_word, self.usage = status_word, usage
        self.proc.returncode = os.waitstatus_to_exitcode(self.status_word)
        self.busy_after = machine_cpu_times()
        self.load_at_end = load_average()
        if self.selector is not None:
            self.end_watching()
        self.close()

    def close(self):
        self.proc.stdout.close()
        self.proc.stderr.close()
        if self.pidfd is not None:
            os.close(self.pidfd)
            self.pidfd = None

    def ended_badly(self):
        """The benchmark has ended, and not as a run that counts: given up on, failed, or signalled."""
        return self.ended is not None and (self.watch.failed is not None or self.status_word is None or
                                           failure_cause(self.status_word, "") is not None)

    def ended_from_outside(self):
        """The signal that ended the run, when it is one that ends a session (a scheduler's
        cancel signals every process of the job, the benchmark too): an interruption, to be run
        again, not a failed measurement. The benchmark itself never sends one."""
        if self.status_word is not None and os.WIFSIGNALED(self.status_word) and \
                os.WTERMSIG(self.status_word) in SIGNALS:
            return os.WTERMSIG(self.status_word)
        return None

    def own_cpu(self):
        return self.usage.ru_utime + self.usage.ru_stime

    def partner_cpu(self, partner):
        """What the other side of a pair took while this side ran: its CPU time in the share of its
        own run that the two ran together."""
        if partner is None or partner.usage is None:
            return 0.0
        overlap = max(0.0, min(self.ended, partner.ended) - max(self.started, partner.started))
        return partner.own_cpu() * overlap / max(partner.ended - partner.started, 1e-9)

    def kill(self):
        """The benchmark and anything it started: killed and reaped, never left running."""
        if self.ended is None:
            _kill_group(self.proc)
            self.reap()

    def result(self, pinning=None, partner=None):
        watch, usage, config = self.watch, self.usage, self.config
        stdout, stderr = watch.out.decode("utf-8", "replace"), watch.stderr_text()
        failed = watch.failed or failure_cause(self.status_word, stderr)
        complaints = proof.allocator_complaints(stderr)
        if complaints and not failed:
            # The configuration did not run as asked: never counted silently.
            failed = f"the allocator rejected or ignored a setting: {complaints[0]}"
        # Asked for and not seen in any read phase (or never sampled) is not proven.
        huge_pages = (proof.huge_pages_verified(watch.samples) is True) if config.settings.huge_pages else None
        if config.settings.pin or pinning is not None:
            # Asked for and not seen as the benchmark's only CPU (or no CPU to pin to) is not proven.
            pinned = self.cpu is not None and watch.allowed == str(self.cpu)
        else:
            pinned = None
        before, after = self.busy_before, self.busy_after
        busy = None if before is None or after is None else after[0] - before[0]
        peak, peak_at = ((self.exit_high_water, "exit") if self.exit_high_water is not None else
                         (watch.last_reads_high_water, "last reads") if watch.last_reads_high_water is not None else
                         (None, None))
        record = Record(
            status=self.proc.returncode, failure=failed, allocator_complaints=tuple(complaints),
            preload_verified=False if watch.preload_pending else watch.preload, huge_pages_verified=huge_pages,
            cpus_allowed=watch.allowed or None, tool_cpus=self.tool_cpus, pin_verified=pinned,
            smaps=tuple(watch.samples),
            # The kernel's ru_maxrss of a child is at least the resident set of the tool that started it;
            # the benchmark's own high-water mark is its alone: read as it stopped at its exit or, where it
            # could not be traced, as its last pass's reads began. Neither read: no peak.
            wall_s=round(self.ended - self.started, 3),
            peak_rss_kib=peak, peak_rss_from="VmHWM" if peak is not None else None, peak_rss_at=peak_at,
            user_s=round(usage.ru_utime, 3), system_s=round(usage.ru_stime, 3),
            minor_faults=usage.ru_minflt, major_faults=usage.ru_majflt,
            voluntary_switches=usage.ru_nvcsw, involuntary_switches=usage.ru_nivcsw,
            started_at=round(self.started_at, 3), longest_silence_s=round(watch.longest_silence, 3),
            machine_busy_s=None if busy is None else round(busy, 2),
            machine_steal_s=None if before is None or after is None else round(after[1] - before[1], 2),
            others_busy_s=None if busy is None else round(busy - self.own_cpu() - self.partner_cpu(partner), 2),
            load_average=self.load_at_end[0] if self.load_at_end else None, pairing=pinning)
        return stdout, stderr, record


def _watch(children):
    """Reads every child's streams as they come, so that none can block on a full pipe, until
    every child has ended; a child silent for its limit is ended, and so is a pair whose one side
    ended badly."""
    with selectors.DefaultSelector() as selector:
        for child in children:
            child.siblings = tuple(children)
            child.register(selector)
        while any(child.ended is None for child in children):
            for child in children:
                if child.ended is None and child.streams == 0:
                    child.reap(wait=False)  # its streams are closed; it is about to end
            waiting = [child for child in children if child.ended is None]
            if not waiting:
                break
            events = selector.select(timeout=_timeout(waiting)) if selector.get_map() else \
                time.sleep(_timeout(waiting)) or []
            now = time.monotonic()
            for child in waiting:
                child.handle_stops()
                if child.ended is None and now >= child.deadline() and child.watch.failed is None:
                    child.end(f"no output for {child.limit:.0f} s: hung, and ended")
                elif child.ended is None and child.pidfd is None and child.streams and child.has_exited():
                    child.exited()
            for key, _ in events:
                _event(selector, key, now)
            _end_with_its_pair(children)


def _timeout(waiting):
    """How long to wait for output: until the nearest silence limit, and briefly where an end or a
    stop must be looked for."""
    timeout = max(0.0, min(child.deadline() for child in waiting) - time.monotonic())
    if any(child.streams == 0 for child in waiting):
        timeout = min(timeout, 0.01)
    if any(child.pidfd is None for child in waiting):
        timeout = min(timeout, EXIT_POLL_S)
    if any(child.traced for child in waiting):
        timeout = min(timeout, TRACE_POLL_S)
    return timeout


def _event(selector, key, now):
    """A child's stream readable (its bytes handled, or its end), or its pidfd (it has exited)."""
    child, handle = key.data
    if child.ended is not None or key.fileobj not in selector.get_map():
        return
    if handle is None:  # the benchmark has exited
        child.exited()
        return
    chunk = os.read(key.fileobj.fileno(), 1 << 16)
    if not chunk:
        child.closed(selector, key.fileobj)
        return
    child.watch.longest_silence = max(child.watch.longest_silence, now - child.watch.last_output)
    child.watch.last_output = now
    handle(chunk)
    if child.watch.failed:  # a flood: the tool gives up on it
        child.end(child.watch.failed)


def _end_with_its_pair(children):
    """A pair whose one side ended badly is lost: its other side ends too."""
    for child in children:
        if child.ended_badly():
            for other in children:
                if other.ended is None:
                    other.end(f"ended with its pair: the other side, {child.config.label}, ended first "
                              f"({child.watch.failed or failure_cause(child.status_word, '')})")


def _kept_or_raised(keep):
    """After a run has ended: with keep, an ending signal waits until the caller has written the run
    (ENDING.kept()); without, one that came meanwhile is raised now."""
    if not keep:
        pending = ENDING.release()
        if pending:
            raise Interrupted(pending)


def run_once(config, progress, limit, keep=False):
    """Runs the benchmark once; returns its stdout, stderr and record. While each pass's reads
    run (the store does not change then), the process's smaps_rollup is sampled. A pinned
    configuration runs the benchmark on one CPU and the tool, with its sampling, on another. A
    run silent for `limit` seconds is ended, its process group killed. keep: the caller
    writes the run inside ENDING.kept()."""
    pinning = pinning_cpus() if config.settings.pin else None
    tool_cpus = os.sched_getaffinity(0)
    if pinning:
        os.sched_setaffinity(0, {pinning[1]})
    child = None
    try:
        with signals_held():  # a signal while the process starts is taken once it is known, and ends it
            child = _Child(config, progress, pinning[0] if pinning else None, limit)
        _watch([child])
        if child.ended_from_outside():
            raise Interrupted(child.ended_from_outside())
        found = child.result()
    except BaseException:
        if child:
            child.kill()
        ENDING.release()
        raise
    finally:
        os.sched_setaffinity(0, tool_cpus)
    _kept_or_raised(keep)
    return found


def pair_cpus():
    """The two CPUs a pair runs on: the first two this process may use; None with fewer."""
    cpus = sorted(os.sched_getaffinity(0))
    return (cpus[0], cpus[1]) if len(cpus) > 1 else None


def run_pair(pair, label_config, baseline_config, progress, limit, keep=False):
    """Runs both sides of a pair at once, each pinned to a CPU of its own; the sides take the
    CPUs and the start in turn (PlannedPair). Returns (stdout, stderr, record) of the label's
    side and of the baseline's; each record says how the pair ran, and how long the sides
    overlapped. A side that ends badly (a failure, a signal) ends the other at once: the pair
    is lost either way, and the other side's silence limit is not waited out. keep: as
    run_once."""
    cpus = pair_cpus()
    if cpus is None:
        raise ToolError("a pair needs two CPUs, and this process may use one")
    first, second = (label_config, baseline_config) if pair.label_first else (baseline_config, label_config)
    cpu_of = {id(label_config): cpus[pair.label_cpu], id(baseline_config): cpus[1 - pair.label_cpu]}
    children = []
    try:
        for config in (first, second):
            def side(message, label=config.label):  # two sides report: each names itself
                progress(f"{label} {message}")
            with signals_held():  # as in run_once
                children.append(_Child(config, side, cpu_of[id(config)], limit))
        _watch(children)
        for child in children:
            if child.ended_from_outside():
                raise Interrupted(child.ended_from_outside())
    except BaseException:
        for child in children:
            child.kill()
        ENDING.release()
        raise
    a, b = children
    overlap = max(0.0, min(a.ended, b.ended) - max(a.started, b.started))
    names = {id(label_config): layout.run_id(pair.label, pair.round),
             id(baseline_config): layout.run_id(baseline_config.label, pair.baseline_run)}
    results = {}
    for child, partner in ((a, b), (b, a)):
        pinning = Pairing(names[id(partner.config)], pair.number, child is a, child.cpu, round(overlap, 3))
        results[id(child.config)] = child.result(pinning, partner)
    _kept_or_raised(keep)
    return results[id(label_config)], results[id(baseline_config)]


def _kill_group(proc):
    """The benchmark and anything it started: killed (the caller reaps it), never left running."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


class Runner:
    """What a matrix runs its slots with: the benchmark's own processes."""

    def run(self, slot, configs, progress, limit):
        """The (stdout, stderr, record) of each run of the slot, in its order, with the ending
        signals kept until the caller has written them (ENDING.kept()): one process alone, or
        the two sides of a pair at once."""
        if len(slot.runs) == 1:
            return [run_once(configs[0], progress, limit, keep=True)]
        return list(run_pair(slot.pair, *configs, progress, limit, keep=True))


RUNNER = Runner()
