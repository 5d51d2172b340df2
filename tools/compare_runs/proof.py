"""Proof that a setting took effect: the preloaded library in the process's maps, the huge
pages in its smaps_rollup while the store is read, and no complaint from the allocator."""

import os
import re

from .files import read_if_present
from .model.results import Finding, Kind
from .model.runs import Sample

# The fields of /proc/PID/smaps_rollup sampled during each read phase, as they are named in results.
SMAPS_FIELDS = {"Rss": "rss_kib", "Pss": "pss_kib", "Anonymous": "anonymous_kib",
                "AnonHugePages": "anon_huge_pages_kib"}

# What the allocators write on stderr when they reject or ignore a setting, and what the loader
# writes when it ignores a library it was asked to preload.
COMPLAINTS = re.compile(r"^(<jemalloc>: .*|mimalloc: (warning|error): .*|tcmalloc: .*(invalid|unknown|ignor).*|"
                        r"(ERROR: )?ld\.so: object .* cannot be preloaded.*)$", re.IGNORECASE | re.MULTILINE)


def preloads(config):
    """Every library a configuration preloads: its allocator's, and each that its own LD_PRELOAD
    names (separated by colons or spaces, as the loader reads it). Each must show in the maps."""
    named = re.split(r"[:\s]+", config.settings.env.get("LD_PRELOAD", ""))
    return [path for path in [config.library, *named] if path]


def library_mapped(maps_text, library):
    """Whether the library file appears in the text of a /proc/PID/maps."""
    real = os.path.realpath(library)
    for line in maps_text.splitlines():
        fields = line.split(maxsplit=5)
        if len(fields) == 6 and os.path.realpath(fields[5].strip()) == real:
            return True
    return False


def read_proc(pid, name):
    """A file of /proc/PID; empty text once the process is gone."""
    return read_if_present(f"/proc/{pid}/{name}") or ""


def parse_smaps_rollup(text):
    """The sampled fields of a smaps_rollup text, in KiB; None when the text has none of them."""
    found = {}
    for line in text.splitlines():
        m = re.match(r"(\w+):\s+(\d+) kB$", line.strip())
        if m and m.group(1) in SMAPS_FIELDS:
            found[SMAPS_FIELDS[m.group(1)]] = int(m.group(2))
    return Sample(**found) if found else None


def high_water_kib(status_text):
    """VmHWM of a /proc/PID/status text: the process's own peak resident set (KiB), or None."""
    m = re.search(r"^VmHWM:\s+(\d+) kB$", status_text, re.M)
    return int(m.group(1)) if m else None


def huge_pages_verified(samples):
    """Whether any sample of a run found anonymous huge pages; None without samples."""
    values = [s.anon_huge_pages_kib for s in samples if s]
    values = [v for v in values if v is not None]
    return None if not values else any(v > 0 for v in values)


def allocator_complaints(stderr_text):
    """The lines in which an allocator rejects or ignores a setting."""
    return [m.group(0).strip() for m in COMPLAINTS.finditer(stderr_text or "")]


def unproven_settings(record):
    """The settings a run asked for and did not show: preload, huge_pages, pin."""
    return [setting for setting, verified in (("preload", record.preload_verified),
                                              ("huge_pages", record.huge_pages_verified),
                                              ("pin", record.pin_verified)) if verified is False]


def run_checks(run):
    """The findings of one run's settings and of the machine around it, as the matrix warns of them
    the moment it ends."""
    return [Finding(Kind.NOT_VERIFIED, run.label, values={"setting": setting, "runs": [run.index]})
            for setting in unproven_settings(run.record)] + ([busy_finding(run)] if busy(run.record) else [])


# The rest of the machine busy during a run, in CPUs on average, above which the run's times are not
# its configuration's alone: the committed runs alone show at most 0.04, and the reading itself moves
# by some 0.06 either way (the kernel's clock ticks against the run's own accounting).
BUSY_LIMIT = 0.25
# The share of its time a run waited for a CPU, above which its times are not its configuration's
# alone: the committed runs alone waited at most 0.3%, and runs of a pair, on both CPUs, 2.6%.
WAIT_LIMIT = 0.05
# ... and in CPU-seconds, below which a short run's share is the tool's own start and a moment's noise.
BUSY_SECONDS = 10.0


def run_queue_wait_s(schedstat_text):
    """The seconds a process has waited, ready to run, for a CPU: the second field of /proc/PID/schedstat
    (nanoseconds); None where it cannot be read."""
    fields = schedstat_text.split()
    return int(fields[1]) / 1e9 if len(fields) >= 2 and fields[1].isdigit() else None


def others_busy(record):
    """How many CPUs the rest of the machine kept busy on average while the run ran, never below 0
    (the kernel's ticks and the run's own accounting differ by a little either way); None where
    unknown (a record of a paired run from before the partner's share was recorded). It cannot
    pass the CPUs the run leaves free: where the machine is busier, waited() says how much."""
    if not record.wall_s or record.wall_s <= 0:
        return None
    seconds = record.others_busy_s
    if seconds is None and record.pairing is None and None not in (record.machine_busy_s, record.user_s):
        seconds = record.machine_busy_s - record.user_s - (record.system_s or 0.0)
    return None if seconds is None else max(0.0, seconds / record.wall_s)


def waited(record):
    """The share of its wall time the run waited for a CPU, ready to run: its own schedstat, read
    at its exit; else what its CPU time leaves of its wall time (the benchmark never sleeps). It
    grows with every other task that competes for the CPUs, however busy they already were."""
    if not record.wall_s or record.wall_s <= 0:
        return None
    if record.cpu_wait_s is not None:
        return min(1.0, record.cpu_wait_s / record.wall_s)
    if record.user_s is None:
        return None
    return min(1.0, max(0.0, 1 - (record.user_s + (record.system_s or 0.0)) / record.wall_s))


def busy(record):
    """Whether the run's times are not its configuration's alone: the rest of the machine kept more
    than BUSY_LIMIT CPUs busy, or the run waited more than WAIT_LIMIT of its time for a CPU (for at
    least BUSY_SECONDS either way)."""
    share, wait = others_busy(record), waited(record)
    return bool(share is not None and share > BUSY_LIMIT and share * record.wall_s >= BUSY_SECONDS or
                wait is not None and wait > WAIT_LIMIT and wait * record.wall_s >= BUSY_SECONDS)


def busy_finding(run):
    share, wait = others_busy(run.record), waited(run.record)
    return Finding(Kind.MACHINE_BUSY, run.label, run.index,
                   values={"cpus": share, "seconds": None if share is None else share * run.record.wall_s,
                           "waited": wait, "load": run.record.load_average, "limit": BUSY_LIMIT,
                           "wait_limit": WAIT_LIMIT, "least": BUSY_SECONDS, "machine": run.machine})
