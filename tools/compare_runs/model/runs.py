"""The configurations a matrix runs, and its runs: each with what the tool recorded of it and its
report."""

from __future__ import annotations

import json
import re
from dataclasses import dataclass, field

from .. import ToolError
from .codec import to_json
from .report import Pass, Report


# Labels name files in a results folder: no separators, no leading dot, and short enough that
# LABEL-N.stderr.partial fits in a file name (255 bytes) with room to spare.
LABEL_PATTERN = re.compile(r"[A-Za-z0-9_+-][A-Za-z0-9_.+-]*")
LABEL_LIMIT = 120


def check_label(label, what):
    if not isinstance(label, str) or not LABEL_PATTERN.fullmatch(label):
        raise ToolError(f"{what}: {label!r:.80} is not a plain name (letters, digits, '_', '+', '-' "
                        "or '.', not first)")
    if len(label) > LABEL_LIMIT:
        raise ToolError(f"{what}: {label[:40]}… is {len(label)} characters long; a name has at most {LABEL_LIMIT}")
    return label


@dataclass(frozen=True)
class Build:
    """A build of the benchmark from this source tree: the compiler and its CMake flags."""
    compiler: str
    cmake_flags: tuple[str, ...] = ()


@dataclass(frozen=True)
class Settings:
    """What a configuration asks for: the keys of a [configs.NAME] table. Every field changes
    what runs, so every field is part of a configuration's identity; `toml` says how the
    configuration file gives it. pin: the benchmark on a CPU of its own, the tool on another."""
    allocator: str = field(metadata={"toml": "a built-in allocator name or a library path"})
    env: dict[str, str] = field(default_factory=dict, metadata={"toml": "a table of strings"})
    huge_pages: bool = field(default=False, metadata={"toml": "true or false"})
    pin: bool = field(default=False, metadata={"toml": "true or false"})
    build: Build | None = field(default=None, metadata={
        "toml": "a table with 'compiler' and, optionally, 'cmake_flags' (a list of strings)"})


@dataclass(frozen=True)
class BuildRecord:
    """What a build made by the tool was."""
    compiler: str
    compiler_version: str | None
    cmake_flags: tuple[str, ...]
    build_folder: str
    build_type: str | None


@dataclass(frozen=True)
class Config:
    """One configuration of a matrix, resolved on this machine: its settings, the library that
    they preload and the binary that runs."""
    label: str
    name: str
    settings: Settings
    library: str | None
    library_sha256: str | None
    library_version: str | None
    binary: str
    binary_sha256: str | None  # None: a build that a dry run has not made
    built: BuildRecord | None = None

    def identity(self):
        """Everything that changes what runs: two configurations with the same identity run the
        same thing. The settings as a whole (so a new setting counts without a change here), the
        library by content and the binary by content."""
        return (json.dumps(to_json(self.settings), sort_keys=True), self.library, self.library_sha256,
                self.binary_sha256)


@dataclass(frozen=True)
class Sample:
    """/proc/PID/smaps_rollup, sampled while one pass's reads ran (KiB)."""
    rss_kib: int | None = None
    pss_kib: int | None = None
    anonymous_kib: int | None = None
    anon_huge_pages_kib: int | None = None


@dataclass(frozen=True)
class Pairing:
    """How a run of a paired matrix ran beside its partner: both started together, each on a CPU
    of its own. `overlap_s` is how long both ran at once."""
    partner: str  # the other side's run, LABEL-N
    pair: int  # the pair's number in the matrix, from 1
    first: bool  # this side was started first
    cpu: int  # the CPU this side was pinned to
    overlap_s: float | None = None


@dataclass(frozen=True)
class Record:
    """What the tool saw of one run besides its report."""
    status: int | None = None
    failure: str | None = field(default=None, metadata={"json": "failed"})  # None, or why the run does not count
    allocator_complaints: tuple[str, ...] = ()
    preload_verified: bool | None = None  # None: nothing was preloaded
    huge_pages_verified: bool | None = None  # None: huge pages were not asked for
    cpus_allowed: str | None = None  # the benchmark's Cpus_allowed_list, as the kernel had it
    tool_cpus: str | None = None  # the CPUs the tool, and its sampling, ran on meanwhile
    pin_verified: bool | None = None  # None: pinning was not asked for
    smaps: tuple[Sample | None, ...] = ()  # one per pass whose reads began, None where unreadable
    wall_s: float | None = None
    peak_rss_kib: int | None = None
    peak_rss_from: str | None = None  # "VmHWM": the benchmark's own; earlier records: "ru_maxrss", or none named
    peak_rss_at: str | None = None  # "exit": read as the benchmark stopped at its exit; "last reads": as they began
    user_s: float | None = None
    system_s: float | None = None
    minor_faults: int | None = None
    major_faults: int | None = None
    voluntary_switches: int | None = None
    involuntary_switches: int | None = None
    started_at: float | None = None  # when the run started, in seconds since the epoch
    longest_silence_s: float | None = None  # the longest time the benchmark wrote nothing
    machine_busy_s: float | None = None  # CPU time the whole machine was busy during the run (/proc/stat)
    machine_steal_s: float | None = None  # CPU time the hypervisor took from the machine during the run
    others_busy_s: float | None = None  # of machine_busy_s, what neither this run nor its partner took
    cpu_wait_s: float | None = None  # how long the run was ready to run but waited for a CPU (its schedstat)
    load_average: float | None = None  # the machine's load average over a minute, as the run ended
    pairing: Pairing | None = None  # a run of a paired matrix


@dataclass(frozen=True)
class SampledPass:
    """A pass of a report with what the tool sampled while its reads ran."""
    report: Pass
    sample: Sample | None


@dataclass(frozen=True)
class Run:
    """One run: its configuration (None for a saved report), what the tool recorded, and its
    report, parsed (None when the run failed)."""
    label: str
    index: int = field(metadata={"json": "run"})
    source: str
    config: Config | None
    record: Record
    report: Report | None
    report_text: str | None = None
    machine: str | None = None  # where it ran, when runs from several machines are compared
    origin: str | None = None  # the earlier results.json it came from, in reports mode
    stderr: str | None = field(default=None, metadata={"transient": True})
    # The context of the sitting it ran in (a Context; None where nothing recorded it): a figure reads
    # the machine from here, in every mode.
    sitting: object = field(default=None, metadata={"transient": True})

    @property
    def finished(self):
        return self.report is not None

    @property
    def name(self):
        return f"{self.label} run {self.index}"

    def sampled_passes(self):
        samples = self.record.smaps
        return [SampledPass(p, samples[i] if i < len(samples) else None) for i, p in enumerate(self.report.passes)]
