"""What flows through the tool: configurations, runs and their records, the plan of a matrix,
the machine's context, and the results of a comparison. Each is built in one place; each goes
to JSON and comes back from it through to_json and from_json, which check every value's type so
that a damaged file ends in one error line naming where it is damaged.
"""

from __future__ import annotations

import dataclasses
import enum
import functools
import json
import math
import re
import types
import typing
from dataclasses import dataclass, field

from . import ToolError
from .report_format import Pass, Report, parse_report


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


# --- JSON ---------------------------------------------------------------------------------

def _json_name(f):
    return f.metadata.get("json", f.name)


@functools.lru_cache(maxsize=None)
def _hints(cls):
    return typing.get_type_hints(cls)


def to_json(value):
    """Plain JSON data of a model value; a non-finite float becomes null (JSON has no NaN)."""
    if dataclasses.is_dataclass(value):
        return {_json_name(f): to_json(getattr(value, f.name)) for f in dataclasses.fields(value)
                if not f.metadata.get("transient")}
    if isinstance(value, dict):
        return {(k.value if isinstance(k, enum.Enum) else str(k)): to_json(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [to_json(v) for v in value]
    if isinstance(value, enum.Enum):
        return value.value
    if isinstance(value, float) and not math.isfinite(value):
        return None
    return value


MAX_NUMBER = 2**63  # no count, size, time or date a run records comes near it


def _shown(value):
    text = repr(value)
    return text if len(text) <= 30 else f"{text[:12]}…({len(text)} characters)"


def _type_name(kind):
    return getattr(kind, "__name__", str(kind))


def from_json(kind, value, where):
    """A value of type `kind` from JSON data; ToolError naming `where` when it is not one."""
    origin = typing.get_origin(kind)
    args = typing.get_args(kind)
    if kind is typing.Any:
        return value
    if origin in (typing.Union, types.UnionType):
        if value is None and type(None) in args:
            return None
        options = [a for a in args if a is not type(None)]
        if len(options) == 1:
            return from_json(options[0], value, where)
        for option in options:  # the first that fits
            try:
                return from_json(option, value, where)
            except ToolError:
                continue
        raise ToolError(f"{where}: expected one of {', '.join(map(_type_name, options))}, got {value!r:.60}")
    if dataclasses.is_dataclass(kind):
        if not isinstance(value, dict):
            raise ToolError(f"{where}: expected an object, got {value!r:.60}")
        hints, found = _hints(kind), {}
        for f in dataclasses.fields(kind):
            name = _json_name(f)
            if f.metadata.get("transient"):
                continue
            if name not in value:
                if f.default is dataclasses.MISSING and f.default_factory is dataclasses.MISSING:
                    raise ToolError(f"{where}: no {name}")
                continue
            found[f.name] = from_json(hints[f.name], value[name], f"{where}.{name}")
        return kind(**found)
    if origin in (list, tuple):
        if not isinstance(value, list):
            raise ToolError(f"{where}: expected a list, got {value!r:.60}")
        if origin is tuple and args and args[-1] is not Ellipsis:
            if len(value) != len(args):
                raise ToolError(f"{where}: expected {len(args)} values, got {len(value)}")
            return tuple(from_json(a, v, f"{where}[{i}]") for i, (a, v) in enumerate(zip(args, value)))
        items = [from_json(args[0] if args else typing.Any, v, f"{where}[{i}]") for i, v in enumerate(value)]
        return tuple(items) if origin is tuple else items
    if origin is dict:
        if not isinstance(value, dict):
            raise ToolError(f"{where}: expected an object, got {value!r:.60}")
        return {k: from_json(args[1], v, f"{where}.{k}") for k, v in value.items()}
    if kind is float:
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            if value is None:
                return math.nan  # written from a non-finite value
            raise ToolError(f"{where}: expected a number, got {value!r:.60}")
        if abs(value) > MAX_NUMBER:
            raise ToolError(f"{where}: {_shown(value)} is out of range")
        return float(value)
    if kind is int:
        if isinstance(value, bool) or not isinstance(value, int):
            raise ToolError(f"{where}: expected a whole number, got {value!r:.60}")
        if abs(value) > MAX_NUMBER:
            raise ToolError(f"{where}: {_shown(value)} is out of range")
        return value
    if isinstance(kind, type) and issubclass(kind, enum.Enum):
        try:
            return kind(value)
        except ValueError:
            raise ToolError(f"{where}: expected one of {', '.join(repr(v.value) for v in kind)}, got {value!r:.60}") \
                from None
    if kind in (str, bool):
        if not isinstance(value, kind):
            raise ToolError(f"{where}: expected {'text' if kind is str else 'true or false'}, got {value!r:.60}")
        return value
    raise TypeError(f"no JSON reading for {kind}")  # a fault of the model, not of the file


# --- configurations --------------------------------------------------------------------------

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


def _what_differs(a, b):
    """Which part of two configurations' identities differs, and its two values."""
    def shown(value):
        return json.dumps(to_json(value))
    for f in dataclasses.fields(Settings):
        mine, theirs = getattr(a.settings, f.name), getattr(b.settings, f.name)
        if mine != theirs:
            return f"{f.name}: {shown(mine)} there, {shown(theirs)} here"
    if a.library != b.library:
        return f"library: {a.library} there, {b.library} here"
    if a.library_sha256 != b.library_sha256:
        return f"the library {a.library} differs by content"
    return f"its binary differs by content ({a.binary} there, {b.binary} here)"


# --- runs ---------------------------------------------------------------------------------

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
    failed: str | None = None  # None, or why the run does not count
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

    @property
    def finished(self):
        return self.report is not None

    @property
    def name(self):
        return f"{self.label} run {self.index}"

    def sampled_passes(self):
        samples = self.record.smaps
        return [SampledPass(p, samples[i] if i < len(samples) else None) for i, p in enumerate(self.report.passes)]


def run_from_text(label, index, config, record, text, stderr=None, source=None, strict=False):
    """A run from the text of its report: parsed when the record does not already say it
    failed. A report that is not whole fails the run or, when strict, raises ToolError."""
    source = source or f"{label} run {index}"
    report = None
    if record.failed is None:
        try:
            report = parse_report(text, source)
        except ToolError as e:
            if strict:
                raise
            record = dataclasses.replace(record, failed=f"its report is not whole: {e}")
    return Run(label, index, source, config, record, report, report_text=text, stderr=stderr)


# --- the plan and the context ----------------------------------------------------------------

@dataclass(frozen=True)
class Moment:
    date: str
    load_average: tuple[float, ...] | None


@dataclass(frozen=True)
class Plan:
    """What a matrix runs: the configurations, the runs of each, and the shuffled order of
    every round from the seed; when it started and each resume."""
    binary: str
    binary_sha256: str
    configs: tuple[Config, ...]
    runs: int
    seed: int
    order: tuple[tuple[str, ...], ...]  # every round up to max_runs
    started: Moment | None = None
    resumes: tuple[Moment, ...] = ()
    max_runs: int | None = None  # rounds are added while a comparison is open, up to this many
    budget_s: float | None = None  # and while the matrix has run for less than this
    threshold: float | None = None  # the practical threshold the open comparisons are judged by
    paired: bool = False  # each run of a label starts together with a run of the baseline

    @property
    def largest(self):
        return self.max_runs or self.runs

    def difference(self, other):
        """None when `other` runs the same matrix; otherwise what differs, in words, naming the
        setting and its two values."""
        if self.binary_sha256 != other.binary_sha256:
            return f"the binary differs ({self.binary} there, {other.binary} here, by content)"
        there, here = [c.label for c in self.configs], [c.label for c in other.configs]
        if there != here:
            return f"the configurations differ ({', '.join(there)} there, {', '.join(here)} here)"
        for a, b in zip(self.configs, other.configs):
            if a.identity() != b.identity():
                return f"the configuration {a.label} differs: {_what_differs(a, b)}"
        for what, mine, theirs in (("runs", self.runs, other.runs), ("largest number of runs", self.largest,
                                                                       other.largest),
                                   ("threshold", self.threshold, other.threshold), ("design", self.design,
                                                                                    other.design)):
            if mine != theirs:
                return f"the {what} differ{'s' if what != 'runs' else ''} ({mine} there, {theirs} here)"
        return None

    @property
    def design(self):
        return "paired" if self.paired else "solo"

    def planned_runs(self):
        """(run number, label) in the order the plan runs them: a solo run's number is its round; in
        a paired plan each entry of a round is a pair, and its baseline side is a run of the
        baseline of its own number."""
        if not self.paired:
            return [(index + 1, label) for index, labels in enumerate(self.order) for label in labels]
        found = []
        for pair in self.planned_pairs():
            found += [(pair.round, pair.label), (pair.baseline_run, self.configs[0].label)]
        return found

    def round_of(self, label, index):
        """The round of a run: its own number, but for the baseline of a paired plan, its pair's."""
        if not self.paired or label != self.configs[0].label:
            return index
        return next(p.round for p in self.planned_pairs() if p.baseline_run == index)

    def runs_in(self, rounds):
        """How many runs the first `rounds` rounds hold."""
        return rounds * (2 * (len(self.configs) - 1) if self.paired else len(self.configs))

    def planned_pairs(self):
        """Every pair of a paired plan, in the order it runs them."""
        others = [c.label for c in self.configs[1:]]
        pairs = []
        for round_index, labels in enumerate(self.order, start=1):
            for label in labels:
                number = len(pairs) + 1
                pairs.append(PlannedPair(number, round_index, label,
                                         (round_index - 1) * len(others) + others.index(label) + 1))
        return pairs


@dataclass(frozen=True)
class PlannedPair:
    """A pair of a paired plan: its number, its round, the label's side (the label's run of that
    round) and the number of the baseline's run beside it. The sides take the two CPUs in turn
    from pair to pair, and the start in turn every two pairs, so that four pairs meet every
    combination of CPU and start order."""
    number: int
    round: int
    label: str
    baseline_run: int

    @property
    def label_cpu(self):
        """The label's side runs on the first of the two CPUs (0) or the second (1)."""
        return (self.number - 1) % 2

    @property
    def label_first(self):
        return (self.number - 1) // 2 % 2 == 0


@dataclass(frozen=True)
class BinaryInfo:
    binary: str
    binary_sha256: str | None
    build_type: str | None
    compiler: str | None
    built: BuildRecord | None = None


@dataclass(frozen=True)
class LibraryInfo:
    library: str
    sha256: str | None
    version: str | None


@dataclass(frozen=True)
class HugePageMode:
    enabled: str | None
    defrag: str | None


@dataclass(frozen=True)
class NoiseSources:
    """What else on the machine can take time from a run, as far as the tool can see it."""
    damon: tuple[str, ...] = ()  # each running DAMON monitor: what it watches and does, how often
    khugepaged: str | None = None  # how much the huge-page collapser scans, how often
    numa_balancing: str | None = None
    swap_kib: int | None = None
    cpu_quota: str | None = None  # of the tool's cgroup


@dataclass(frozen=True)
class Scheduler:
    """Where a batch scheduler ran the matrix: Slurm's job, array task, node and partition."""
    kind: str
    job: str | None = None
    array_job: str | None = None
    array_task: str | None = None
    node: str | None = None
    partition: str | None = None


@dataclass(frozen=True)
class Context:
    """What the machine had when the runs ran: what decides a comparison beside the runs."""
    date: str | None = None
    system: str | None = None
    kernel: str | None = None
    transparent_hugepage: HugePageMode = HugePageMode(None, None)
    aslr: int | None = None
    cpu_governor: str | None = None
    glibc: str | None = None
    processor: str | None = None
    cpus: int | None = None
    memory_kib: int | None = None
    load_average_start: tuple[float, ...] | None = None
    load_average_end: tuple[float, ...] | None = None
    python: str | None = None
    host: str | None = None
    tool_cpus: str | None = None  # the CPUs the tool itself may run on
    environment: dict[str, str] = field(default_factory=dict)  # allocator and loader settings inherited
    builds: tuple[BinaryInfo, ...] = ()
    libraries: tuple[LibraryInfo, ...] = ()
    resumes: tuple[Moment, ...] = ()
    earlier_results: tuple[EarlierResults, ...] = ()
    noise: NoiseSources | None = None
    scheduler: Scheduler | None = None


@dataclass(frozen=True)
class EarlierResults:
    results: str
    context: Context | None


@dataclass(frozen=True)
class Collected:
    """What either mode hands on: the runs and what they ran on."""
    mode: str
    runs: tuple[Run, ...]
    context: Context
    folder: str
    plan: Plan | None = None  # the design the runs ran with: re-analysis keeps it
    interrupted: int | None = None  # the signal that stopped the matrix
    findings: tuple[Finding, ...] = ()  # what collecting the runs found: duplicates, missing records, ...


# --- results of a comparison -----------------------------------------------------------------

@dataclass(frozen=True)
class Figure:
    """A figure compared between labels. An outlier must stray by `outlier_share` of the median
    (and by more than the figure's `resolution`) besides the MAD rule: a 0.1% step of a memory
    figure whose runs hardly vary is no outlier anyone cares about."""
    key: str
    title: str
    unit: str
    is_time: bool
    resolution: float
    outlier_share: float


# The figures compared, in the order every table shows them.
FIGURES = (
    Figure("final_mem_mb", "final working set", "MiB", False, resolution=1.0, outlier_share=0.01),
    Figure("peak_rss_mb", "peak resident set", "MiB", False, resolution=1.0, outlier_share=0.01),
    Figure("read_ms_total", "sum of read times", "ms", True, resolution=1.0, outlier_share=0.05),
    Figure("build_ms", "build time", "ms", True, resolution=1.0, outlier_share=0.05),
    Figure("base_test_ms", "base test", "ms", True, resolution=1.0, outlier_share=0.05),
    Figure("phase_ms", "data phase", "ms", True, resolution=1.0, outlier_share=0.05),
)
FIGURE_BY_KEY = {figure.key: figure for figure in FIGURES}


class Verdict(str, enum.Enum):
    """What a comparison says. Only `lower`, `higher` and `same` are findings; `~` and `too few
    runs` say that these runs cannot tell; the two disagreements say that something is wrong
    with the runs themselves, and no verdict stands."""
    LOWER = "lower"
    HIGHER = "higher"
    SAME = "same"
    OPEN = "~"
    TOO_FEW = "too few runs"
    LOOKS_DISAGREE = "looks disagree"
    MACHINES_DISAGREE = "machines disagree"

    @property
    def decided(self):
        return self in (Verdict.LOWER, Verdict.HIGHER, Verdict.SAME)

    @property
    def open(self):
        """More runs could decide it: an adaptive design adds a round for it."""
        return self in (Verdict.OPEN, Verdict.TOO_FEW)


class Kind(str, enum.Enum):
    """The kinds of finding beside the verdicts. Each carries its label, run, figure and values
    as data; words.py says each in a sentence."""
    RUN_FAILED = "run_failed"                        # run; values: cause
    NOT_VERIFIED = "not_verified"                    # label; values: setting, runs
    NOT_RELEASE = "not_release"                      # values: binary, build_type
    ENVIRONMENT_NOT_PASSED = "environment_not_passed"  # values: names
    RESULTS_DIFFER = "results_differ"                # values: what, sources (value -> results)
    BUILD_TYPES_DIFFER = "build_types_differ"        # values: build_types
    OUTLIER = "outlier"                              # label, run, figure; values: value, median, mads, share
    WARM_UP = "warm_up"                              # label; values: figures (figure, value, median)
    SPREAD = "spread"                                # label, figure; values: cv, runs, limit
    UNEQUAL_SPREAD = "unequal_spread"                # label, figure; values: ratio, label_mad, baseline_mad
    LOOKS_DISAGREE = "looks_disagree"                # label, figure; values: looks, intervals
    MACHINES_DISAGREE = "machines_disagree"          # label, figure; values: p, verdicts
    MACHINES_DIFFER = "machines_differ"              # label, figure; values: p, ratios, common
    FIGURE_MISSING = "figure_missing"                # label, figure; values: runs
    PEAK_SOURCES_DIFFER = "peak_sources_differ"      # figure; values: sources (source -> runs)
    THRESHOLD_CHANGED = "threshold_changed"          # values: recorded, used
    DESIGN_NOT_KEPT = "design_not_kept"              # values: sources
    DUPLICATE_RUNS = "duplicate_runs"                # values: pairs (dropped, kept)
    STALE_RESULTS = "stale_results"                  # values: results, listed, on_disk, folder
    NOTHING_FINISHED = "nothing_finished"            # values: source
    MISSING_RECORDS = "missing_records"              # values: runs
    STRAY_FILES = "stray_files"                      # values: files
    NOTHING_COMPARED = "nothing_compared"            # values: dropped


# Findings that the page's header shows as alerts: the comparison cannot be taken as it stands.
LOUD = frozenset({Kind.RUN_FAILED, Kind.NOT_VERIFIED, Kind.NOT_RELEASE, Kind.RESULTS_DIFFER, Kind.PEAK_SOURCES_DIFFER,
                  Kind.BUILD_TYPES_DIFFER, Kind.LOOKS_DISAGREE, Kind.MACHINES_DISAGREE, Kind.MACHINES_DIFFER,
                  Kind.THRESHOLD_CHANGED,
                  Kind.DESIGN_NOT_KEPT, Kind.DUPLICATE_RUNS, Kind.STALE_RESULTS, Kind.MISSING_RECORDS, Kind.NOTHING_COMPARED})


@dataclass(frozen=True)
class Finding:
    """One warning, as data: its kind, the label, run and figure it is about (where it is about
    one), and its values."""
    kind: Kind
    label: str | None = None
    run: int | None = None
    figure: str | None = None
    values: dict[str, typing.Any] = field(default_factory=dict)

    @property
    def loud(self):
        return self.kind in LOUD


@dataclass(frozen=True)
class Described:
    """One figure of one label: n, median, its interval (None below the runs it needs), range, CV."""
    n: int
    median: float
    ci: tuple[float, float] | None
    min: float
    max: float
    cv: float | None


@dataclass(frozen=True)
class Comparison:
    """A label against the baseline on one figure. `ci` is the two-sided interval at `level`,
    from which `lower` and `higher` are read; `equivalence_ci` the one at twice the level (the
    two one-sided tests), from which `same` is read; each intersected over the looks. `ratio` is
    the Hodges-Lehmann estimate, kept inside the interval shown. `p` is the uncorrected
    two-sided p; `decided_at` the runs per label at the look from which the verdict shown has
    held; `machine` names the machine of a per-machine entry (None for the entry of all runs);
    `looks` the two looks whose intervals are disjoint, when they are; `heterogeneity_p` the
    test that the machines agree, for the entry of all runs of several."""
    label: str
    baseline: str
    figure: str
    ratio: float | None
    ci: tuple[float, float] | None
    p: float | None
    level: float | None
    verdict: Verdict
    n: int
    baseline_n: int
    decided_at: int | None = None
    machine: str | None = None
    equivalence_ci: tuple[float, float] | None = None
    looks: tuple[int, int] | None = None
    heterogeneity_p: float | None = None

    @property
    def shown_ci(self):
        """The interval the verdict is read from: the equivalence interval for `same`."""
        return self.equivalence_ci if self.verdict is Verdict.SAME else self.ci

    @property
    def open_ends(self):
        """Which ends of the interval shown are open: an end at exactly 1 beside `lower` or `higher`,
        where the test rejected a ratio of 1 itself."""
        ci = self.shown_ci
        if ci is None:
            return False, False
        return self.verdict is Verdict.HIGHER and ci[0] == 1.0, self.verdict is Verdict.LOWER and ci[1] == 1.0


@dataclass(frozen=True)
class EfficiencyPoints:
    label: str
    baseline: str
    points: float


@dataclass(frozen=True)
class FailedRun:
    run: str
    cause: str


@dataclass(frozen=True)
class RunFigures:
    """The compared figures of one finished run, computed once."""
    label: str
    run: int
    machine: str | None
    values: dict[str, float | None]


@dataclass(frozen=True)
class PassSeries:
    """One per-pass figure of one label: the x values (items), each run's values and, per pass,
    the median, smallest and largest. The plots draw from these."""
    items: tuple[int, ...]
    run_numbers: tuple[int, ...]
    runs: tuple[tuple[float, ...], ...]
    median: tuple[float, ...]
    low: tuple[float, ...]
    high: tuple[float, ...]


@dataclass(frozen=True)
class PairRatio:
    """One pair's ratio on one figure: the label's side over the baseline's."""
    pair: int
    label_run: int
    baseline_run: int
    ratio: float
    overlap_share: float  # of the longer side's time, how much both ran at once


@dataclass(frozen=True)
class Paired:
    """The pairs of a label on one figure: each pair's ratio, their geometric mean, the spread of
    their logs, and how the two sides moved together; the pairs left out (a side failed, or
    the sides did not run at the same time)."""
    label: str
    figure: str
    ratios: tuple[PairRatio, ...]
    mean: float | None
    sd_log: float | None
    correlation: float | None
    left_out: tuple[int, ...] = ()


@dataclass(frozen=True)
class Decision:
    """What the runs decide for one label: the figures of each verdict, in the figures' order."""
    label: str
    figures: dict[str, tuple[str, ...]]


@dataclass(frozen=True)
class Method:
    """How the verdicts were reached, as data; words.py says it in sentences."""
    alpha: float
    threshold: float
    compared: int  # labels compared with the baseline on a figure (Bonferroni's m)
    design: str  # "fixed" or "adaptive"
    looks: tuple[tuple[int | None, float], ...]  # (runs per label, alpha spent) of each look reached
    first_look: int | None = None
    largest: int | None = None
    machines: int = 1
    exact_limit: int | None = None  # runs a side (n against n) up to which the rank test's distribution is exact
    median_confidence: float | None = None
    median_min_runs: int | None = None
    paired: bool = False


@dataclass(frozen=True)
class Results:
    """A comparison, computed once; every output renders from it."""
    mode: str
    context: Context
    plan: Plan | None
    interrupted: bool
    runs_planned: int
    runs_finished: int
    failed_runs: tuple[FailedRun, ...]
    fixed_figures: int
    baseline: str
    threshold: float
    method: Method
    statistics: dict[str, dict[str, Described | None]]
    comparisons: tuple[Comparison, ...]
    efficiency_points: tuple[EfficiencyPoints, ...]
    warnings: tuple[Finding, ...]
    marks: dict[str, tuple[str, ...]]  # per label, the settings that did not take effect
    decisions: tuple[Decision, ...]
    machines: tuple[str, ...]  # the machines the runs came from, when more than one
    runs: tuple[Run, ...]
    pairs: tuple[Paired, ...] = ()
    figures: tuple[RunFigures, ...] = field(default=(), metadata={"transient": True})
    pass_series: dict[str, dict[str, PassSeries]] = field(default_factory=dict, metadata={"transient": True})
    folder: str = field(default="", metadata={"transient": True})
    interrupted_by: int | None = field(default=None, metadata={"transient": True})

    def runs_of(self, label):
        """The finished runs behind a label's figures."""
        return sum(1 for f in self.figures if f.label == label)
