"""A slot's runs: the benchmark once, or the two sides of a pair at once, each on a CPU of its own."""

import os
import select
import signal
import subprocess
import time

from .. import ToolError, layout
from ..model.runs import Pairing
from ..report_format import base_test_of
from .child import pinning_cpus, _Child
from .records import record_of
from .signals import ENDING, Interrupted, signals_held, _kept_or_raised
from .watch import _watch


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
        found = record_of(child)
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
        results[id(child.config)] = record_of(child, pinning, partner)
    _kept_or_raised(keep)
    return results[id(label_config)], results[id(baseline_config)]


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


CALIBRATION_LIMIT_S = 60.0  # the base test takes some 15 ms here; a binary silent this long is no benchmark
CALIBRATION = "BUCKETBENCH_CALIBRATION"  # set for the timing run: the benchmark reads no environment, a stand-in may


def base_test_ms(binary):
    """The benchmark's base test timed once: the binary started, read until it has told its base
    test's time, and ended before its data phase takes memory; None where it does not tell it."""
    try:
        proc = subprocess.Popen([binary], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, start_new_session=True,
                                env={**os.environ, CALIBRATION: "1"})
    except OSError:
        return None
    found, text, end = None, b"", time.monotonic() + CALIBRATION_LIMIT_S
    try:
        while found is None and time.monotonic() < end:
            ready, _, _ = select.select([proc.stdout], [], [], max(0.0, end - time.monotonic()))
            chunk = os.read(proc.stdout.fileno(), 4096) if ready else b""
            if not chunk:
                break
            text += chunk
            found = next((base_test_of(line) for line in text.decode("ascii", "replace").split("\n")[:-1]
                          if base_test_of(line) is not None), None)
    finally:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        proc.wait()
        proc.stdout.close()
    return found
