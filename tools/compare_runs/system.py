"""What the tool needs of the operating system that not every system has, in one place: a file's
lock, the signals that end the tool, the CPUs it may use, and a worker process that ends with the
tool however the tool ends. Every other module asks here, so the tool imports, and its modes that
only read and write files run, where POSIX's modules (fcntl, SIGHUP, fork) are absent."""

import contextlib
import os
import signal
import sys
import threading

try:
    import fcntl
except ImportError:  # Windows
    fcntl = None
try:
    import msvcrt
except ImportError:
    msvcrt = None

POSIX = fcntl is not None
FORKS = hasattr(os, "fork")  # where workers can be forked, and end with the tool (Lifeline)
# Where a matrix can run the benchmark: its process is traced to its exit and read through /proc.
RUNS_BENCHMARK = sys.platform.startswith("linux") and FORKS and hasattr(os, "wait4")
# The signals that end the tool as an interruption (Ctrl-C, SIGTERM and, where there is one, SIGHUP).
SIGNALS = tuple(getattr(signal, name) for name in ("SIGINT", "SIGTERM", "SIGHUP") if hasattr(signal, name))


def signal_name(number):
    """A signal's name (SIGTERM), or its number where it has none (a real-time signal)."""
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


@contextlib.contextmanager
def signals_held():
    """The ending signals held back (and delivered after) meanwhile; nothing where signals cannot be held."""
    if not hasattr(signal, "pthread_sigmask"):
        yield
        return
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


def cpus():
    """The CPUs the tool may run on: its affinity where the system has one, else every CPU."""
    if hasattr(os, "sched_getaffinity"):
        return set(os.sched_getaffinity(0))
    return set(range(os.cpu_count() or 1))


# --- locks ------------------------------------------------------------------------------------------

def try_lock(f, shared=False):
    """Takes the open file's lock without waiting: True, or False where another process holds it.
    OSError for any other failure. The lock goes with the file's descriptor."""
    try:
        if fcntl is not None:
            fcntl.flock(f, (fcntl.LOCK_SH if shared else fcntl.LOCK_EX) | fcntl.LOCK_NB)
        elif msvcrt is not None:
            f.seek(0)
            msvcrt.locking(f.fileno(), msvcrt.LK_NBLCK, 1)
        return True
    except BlockingIOError:
        return False
    except PermissionError:  # what Windows, and some file systems, say of a lock held elsewhere
        return False


# --- workers that end with the tool -----------------------------------------------------------------

PR_SET_PDEATHSIG = 1


class Lifeline:
    """A pipe whose writing end only the tool holds: a worker watches the reading end, and ends
    itself when it closes, which the kernel does however the tool ends (SIGKILL, the OOM killer);
    on Linux the kernel's parent-death signal kills it too. Where workers are not forked (Windows),
    the pool's own management ends them."""

    def __init__(self):
        self.read_fd, self.write_fd = os.pipe() if POSIX else (None, None)

    def close(self):
        for fd in (self.read_fd, self.write_fd):
            if fd is not None:
                with contextlib.suppress(OSError):
                    os.close(fd)
        self.read_fd = self.write_fd = None


def worker_started(read_fd, write_fd):
    """In a worker, first thing: the ending signals left to the tool (which ends the pool with the
    build), and the worker's end bound to the tool's."""
    for sig in SIGNALS:
        signal.signal(sig, signal.SIG_IGN)
    if read_fd is None:
        return
    with contextlib.suppress(OSError):
        os.close(write_fd)  # the fork's copy: the pipe closes only with the tool's
    if sys.platform.startswith("linux"):
        with contextlib.suppress(Exception):
            import ctypes
            ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)

    def watch():
        try:
            while os.read(read_fd, 1):
                pass
        except OSError:
            pass
        os._exit(1)
    threading.Thread(target=watch, daemon=True).start()
