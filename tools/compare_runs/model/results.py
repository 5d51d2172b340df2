"""What a comparison found: the runs collected for it, and its results (statistics, comparisons,
the findings beside them), computed once; every output renders from them."""

from __future__ import annotations

import dataclasses
import enum
import typing
from dataclasses import dataclass, field

from ..verdicts import Verdict, shown_interval
from .plan import Context, Plan
from .runs import Run


UNKNOWN_MACHINE = "unknown"  # the name of runs whose machine no context tells, among several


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


def in_sitting(runs, context):
    """The runs, each that has no sitting yet given this one: a matrix's, which all ran in it."""
    return tuple(run if run.sitting is not None else dataclasses.replace(run, sitting=context) for run in runs)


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
    MACHINES_CONFOUNDED = "machines_confounded"      # label; values: machines, baseline_machine, facts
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
    ROUNDS_DROPPED = "rounds_dropped"                # label, figure; values: rounds, kept, fell_back
    NOT_STORED = "not_stored"                        # values: runs, store, folder, causes
    MACHINE_BUSY = "machine_busy"                    # label, run; values: cpus, seconds, load, limit, machine
    OTHER_SYSTEMS = "other_systems"                  # values: systems (label -> the systems its runs ran on)


# Findings that the page's header shows as alerts: the comparison cannot be taken as it stands.
LOUD = frozenset({Kind.RUN_FAILED, Kind.NOT_VERIFIED, Kind.NOT_RELEASE, Kind.RESULTS_DIFFER, Kind.PEAK_SOURCES_DIFFER,
                  Kind.BUILD_TYPES_DIFFER, Kind.LOOKS_DISAGREE, Kind.MACHINES_DISAGREE, Kind.MACHINES_DIFFER,
                  Kind.MACHINES_CONFOUNDED,
                  Kind.THRESHOLD_CHANGED, Kind.DESIGN_NOT_KEPT, Kind.DUPLICATE_RUNS, Kind.STALE_RESULTS,
                  Kind.MISSING_RECORDS, Kind.NOTHING_COMPARED, Kind.NOT_STORED,
                  Kind.MACHINE_BUSY, Kind.OTHER_SYSTEMS})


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
    baseline_machine: str | None = None  # the baseline's machine, where it is not `machine`

    @property
    def shown_ci(self):
        """The interval the verdict is read from: the equivalence interval for `same`."""
        return shown_interval(self.verdict, self.ci, self.equivalence_ci)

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
class Answer:
    """What one question's runs answer (a label against the baseline, or a configuration's machine
    against another): each verdict's figures with their ratios, the runs behind them, and, where the
    sum of read times is still open, what these runs find of a `difference` in it and how many runs
    a label would find it with 80% power (None: more than the tool allows)."""
    name: str
    verdicts: dict[str, tuple[tuple[str, float | None], ...]]  # verdict word -> (figure, ratio), in order
    runs: int
    difference: float | None = None
    found: float | None = None
    needed: int | None = None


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
    blocked: bool = False  # rounds as blocks: each label by the signed-rank test of its within-round log ratios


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
    findings: tuple[Finding, ...] = field(metadata={"json": "warnings"})  # beside the verdicts
    marks: dict[str, tuple[str, ...]]  # per label, the settings that did not take effect
    decisions: tuple[Decision, ...]
    answers: tuple[Answer, ...]  # a question's answer in a sentence, first on every output
    machines: tuple[str, ...]  # the machines the runs came from, when more than one
    runs: tuple[Run, ...]
    pairs: tuple[Paired, ...] = ()
    # Per label ran on several machines, each machine's description: machines are never pooled.
    machine_statistics: dict[str, dict[str, dict[str, Described | None]]] = field(default_factory=dict)
    baseline_machine: str | None = None  # the machine the others are compared with, where there are several
    figures: tuple[RunFigures, ...] = field(default=(), metadata={"transient": True})
    pass_series: dict[str, dict[str, PassSeries]] = field(default_factory=dict, metadata={"transient": True})
    folder: str = field(default="", metadata={"transient": True})
    interrupted_by: int | None = field(default=None, metadata={"transient": True})

    def runs_of(self, label, machine=...):
        """The finished runs behind a label's figures (on `machine`, by name, where given)."""
        return sum(1 for f in self.figures
                   if f.label == label and (machine is ... or (f.machine or UNKNOWN_MACHINE) == machine))
