"""The plan of a matrix and what the machine had: the configurations, the runs of each, the
shuffled order of every round, its design; the context of the runs."""

from __future__ import annotations

from dataclasses import dataclass, field

from ..designs import design_of
from .runs import BuildRecord, Config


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

    @property
    def design(self):
        """The design its runs follow (designs.py): the one place it is chosen."""
        return design_of(self.paired)

    def planned_runs(self):
        """(run number, label) of every run of the plan, in the order it runs them."""
        return self.design.planned_runs(self)

    def planned_pairs(self):
        """Every pair of a paired plan, in the order it runs them; none in a solo plan."""
        return self.design.planned_pairs(self)

    def round_of(self, label, index):
        """The round a run belongs to."""
        return self.design.round_of(self, label, index)

    def runs_in(self, rounds):
        """How many runs the first `rounds` rounds hold."""
        return self.design.runs_in(self, rounds)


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
    installation: str | None = None  # a hash of the system's machine id: another installation is another machine


@dataclass(frozen=True)
class EarlierResults:
    results: str
    context: Context | None
