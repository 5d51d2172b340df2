"""One benchmark process: started with its environment and its CPU, dying with the tool, traced
to stop at its exit so that its own peak is read, ended and reaped, never left running."""

import contextlib
import ctypes
import os
import selectors
import signal
import subprocess
import time

from .. import ToolError, proof
from ..context import STEERING, cpu_list, load_average, machine_cpu_times
from .records import failure_cause
from .signals import ENDING, SIGNALS
from .watch import _Watch


PR_SET_PDEATHSIG = 1  # prctl: the signal a child gets when its parent dies
# ptrace: the benchmark stops as it exits, its memory still there, so that its own peak (VmHWM)
# is read then; nothing else of it is traced.
PTRACE_TRACEME, PTRACE_CONT, PTRACE_SETOPTIONS = 0, 7, 0x4200
PTRACE_O_TRACEEXIT, PTRACE_O_EXITKILL = 0x40, 0x100000
PTRACE_EVENT_EXIT = 6
STOP_SIGNALS = frozenset({signal.SIGSTOP, signal.SIGTSTP, signal.SIGTTIN, signal.SIGTTOU})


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
        self.exit_wait_s = None  # its time waiting for a CPU, read then too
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
            self.exit_wait_s = proof.run_queue_wait_s(proof.read_proc(self.proc.pid, "schedstat"))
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


def _kill_group(proc):
    """The benchmark and anything it started: killed (the caller reaps it), never left running."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass
