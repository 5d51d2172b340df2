"""An ended run made into its record: how it ended and why it failed, what was proven of its
settings, what it cost, and how busy the machine around it was."""

import os
import signal

from .. import proof
from ..system import signal_name
from ..model.runs import Record


def failure_cause(status_word, stderr_text):
    """In words, why a run failed; None when it ended well."""
    last = next((line.strip() for line in reversed(stderr_text.splitlines()) if line.strip()), None)
    if os.WIFSIGNALED(status_word):
        number = os.WTERMSIG(status_word)
        cause = f"killed by {signal_name(number)}"
        if number == signal.SIGKILL:
            cause += " (the kernel's out-of-memory killer sends this)"
    else:
        status = os.WEXITSTATUS(status_word)
        if status == 0:
            return None
        cause = f"exited with status {status}"
    return f"{cause}: {last}" if last else cause


def record_of(child, pinning=None, partner=None):
    """An ended run's (stdout, stderr, record): what it wrote, how it ended, what was proven of its
    settings, what it cost, and how busy the machine around it was."""
    watch, usage = child.watch, child.usage
    stdout, stderr = watch.out.decode("utf-8", "replace"), watch.stderr_text()
    failed = watch.failed or failure_cause(child.status_word, stderr)
    complaints = proof.allocator_complaints(stderr)
    if complaints and not failed:
        # The configuration did not run as asked: never counted silently.
        failed = f"the allocator rejected or ignored a setting: {complaints[0]}"
    before, after = child.busy_before, child.busy_after
    busy = None if before is None or after is None else after[0] - before[0]
    peak, peak_at = ((child.exit_high_water, "exit") if child.exit_high_water is not None else
                     (watch.last_reads_high_water, "last reads") if watch.last_reads_high_water is not None else
                     (None, None))
    huge_pages, pinned = _proven(child, pinning)
    record = Record(
        status=child.proc.returncode, failure=failed, allocator_complaints=tuple(complaints),
        preload_verified=False if watch.preload_pending else watch.preload, huge_pages_verified=huge_pages,
        cpus_allowed=watch.allowed or None, tool_cpus=child.tool_cpus, pin_verified=pinned,
        smaps=tuple(watch.samples),
        # The kernel's ru_maxrss of a child is at least the resident set of the tool that started it;
        # the benchmark's own high-water mark is its alone: read as it stopped at its exit or, where it
        # could not be traced, as its last pass's reads began. Neither read: no peak.
        wall_s=round(child.ended - child.started, 3),
        peak_rss_kib=peak, peak_rss_from="VmHWM" if peak is not None else None, peak_rss_at=peak_at,
        user_s=round(usage.ru_utime, 3), system_s=round(usage.ru_stime, 3),
        minor_faults=usage.ru_minflt, major_faults=usage.ru_majflt,
        voluntary_switches=usage.ru_nvcsw, involuntary_switches=usage.ru_nivcsw,
        started_at=round(child.started_at, 3), longest_silence_s=round(watch.longest_silence, 3),
        machine_busy_s=None if busy is None else round(busy, 2),
        machine_steal_s=None if before is None or after is None else round(after[1] - before[1], 2),
        others_busy_s=None if busy is None else round(busy - child.own_cpu() - child.partner_cpu(partner), 2),
        cpu_wait_s=None if child.exit_wait_s is None else round(child.exit_wait_s, 3),
        load_average=child.load_at_end[0] if child.load_at_end else None, pairing=pinning)
    return stdout, stderr, record


def _proven(child, pinning):
    """(huge pages, pinned): each True where asked for and seen, False where asked for and not
    seen (or never sampled, or no CPU to pin to), None where not asked for."""
    settings = child.config.settings
    huge_pages = (proof.huge_pages_verified(child.watch.samples) is True) if settings.huge_pages else None
    asked = settings.pin or pinning is not None
    pinned = (child.cpu is not None and child.watch.allowed == str(child.cpu)) if asked else None
    return huge_pages, pinned
