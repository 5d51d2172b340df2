"""What the tool sees of a run while it goes on: its output read as it comes with its markers
counted, the memory sampled while each pass's reads run, and the silence limit."""

import os
import selectors
import time

from .. import proof
from ..report_format import PASS_BUILT, PASS_COUNT, READ_PHASE_BEGINS
from .records import failure_cause


TRACE_POLL_S = 0.1  # how often a traced run's stops are looked for (the kernel signals none of them)
STDOUT_LIMIT = 1 << 20  # a whole report is 3 KiB: a run that writes more is not the benchmark
STDERR_KEEP = 8 << 20  # of a run's stderr, kept; the rest is counted and marked
STDERR_LIMIT = 1 << 30  # a run that writes more on stderr is ended
EXIT_POLL_S = 0.5  # how often a run's end is looked for where the kernel cannot signal it (no pidfd)


def cpus_allowed(status_text):
    """Cpus_allowed_list of a /proc/PID/status text, or None."""
    for line in status_text.splitlines():
        if line.startswith("Cpus_allowed_list:"):
            return line.split(":", 1)[1].strip()
    return None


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
