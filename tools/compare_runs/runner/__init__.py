"""Running the benchmark: one process, or the two sides of a pair, started, watched from its start
to its end, and made into its record. The runner owns everything about a process: how it is
started (its environment, its CPU, its death with the tool, the trace that stops it at its exit),
its output read as it comes and its markers counted, the memory sampled while each pass's reads
run, its silence limit, and how it ends (exited, failed, ended from outside, given up on). Signals
that end a matrix are handled here, so that a run that has ended is always kept whole.

A matrix asks a Runner for a slot's runs (runner.run); a test that must not start processes
gives it one of its own.

Its modules: runs (a slot's runs), signals, child (the process), watch (what is seen of it while
it goes on) and records (what it is made into once it has ended).
"""

from .runs import (  # noqa: F401
    RUNNER, Runner, base_test_ms, pair_cpus, run_once, run_pair)
from .signals import (  # noqa: F401
    ENDING, SIGNALS, Ending, Interrupted, raise_interrupted, signals_held)
from .child import (  # noqa: F401
    PR_SET_PDEATHSIG, PTRACE_CONT, PTRACE_EVENT_EXIT, PTRACE_O_EXITKILL, PTRACE_O_TRACEEXIT, PTRACE_SETOPTIONS,
    PTRACE_TRACEME, STOP_SIGNALS, child_environment, libc, pinning_cpus, ptrace)
from .watch import (  # noqa: F401
    EXIT_POLL_S, STDERR_KEEP, STDERR_LIMIT, STDOUT_LIMIT, TRACE_POLL_S, cpus_allowed)
from .records import (  # noqa: F401
    failure_cause, record_of)
