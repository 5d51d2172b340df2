"""The figures, one registry: what each is called, its unit, whether it is a time or memory, how
finely it is measured, and how its value is read from a run (or from a pass). The comparisons,
tables, plots, the page, runs.csv and the noise tables all take their figures from here, so a
figure added here appears in each of them.
"""

from dataclasses import dataclass
from typing import Callable

from . import proof

TIME, MEMORY = "time", "memory"


@dataclass(frozen=True)
class Figure:
    """A figure of a whole run. An outlier must stray by `outlier_share` of the median (and by more
    than the figure's `resolution`) besides the MAD rule: a 0.1% step of a memory figure whose
    runs hardly vary is no outlier anyone cares about. `value` reads it from a finished run (the
    machine's facts from run.sitting, the context of the sitting it ran in): None where the run
    cannot tell it."""
    key: str
    title: str
    unit: str
    kind: str  # TIME or MEMORY
    resolution: float
    outlier_share: float
    value: Callable

    @property
    def is_time(self):
        return self.kind == TIME


def _reads(run):
    return sum(p.read_ms for p in run.report.passes)


def _peak(run):
    kib = run.record.peak_rss_kib
    return None if kib is None else kib / 1024


# The figures compared, in the order every table shows them.
FIGURES = (
    Figure("final_mem_mb", "final working set", "MiB", MEMORY, 1.0, 0.01, lambda run: run.report.passes[-1].mem_mb),
    Figure("peak_rss_mb", "peak resident set", "MiB", MEMORY, 1.0, 0.01, _peak),
    Figure("read_ms_total", "sum of read times", "ms", TIME, 1.0, 0.05, _reads),
    # The phase time includes the reads; the build alone is the rest.
    Figure("build_ms", "build time", "ms", TIME, 1.0, 0.05, lambda run: run.report.phase_ms - _reads(run)),
    Figure("base_test_ms", "base test", "ms", TIME, 1.0, 0.05, lambda run: run.report.base_test_ms),
    Figure("phase_ms", "data phase", "ms", TIME, 1.0, 0.05, lambda run: run.report.phase_ms),
)
FIGURE_BY_KEY = {figure.key: figure for figure in FIGURES}


def figure_of(key):
    """The figure of a key: the benchmark's own, or a series' of another benchmark (a CSV's), known
    by its key alone: no unit, no resolution."""
    return FIGURE_BY_KEY.get(key) or Figure(key, key, "", TIME, 0.0, 0.05, lambda run: None)


# The largest value a figure can have: a sum of 15 reads of an unsigned 32-bit time each.
LARGEST = 15 * 2.0**32


def possible(figure, value):
    """Whether a value read back from elsewhere (the store) can be this figure's: a finite number,
    never negative, a memory figure above zero, none beyond LARGEST."""
    return (isinstance(value, (int, float)) and not isinstance(value, bool) and 0 <= value <= LARGEST
            and (figure.is_time or value > 0))


TIME_FIGURES = tuple(figure.key for figure in FIGURES if figure.is_time)
PEAK = "peak_rss_mb"
READS = "read_ms_total"  # the figure a plan's power is stated for

# Described for each label but not compared: it follows the working set, so the tables show it as
# a difference in points.
EFFICIENCY = Figure("final_efficiency", "final efficiency", "", MEMORY, 0.0, 0.0,
                    lambda run: run.report.passes[-1].efficiency)
DESCRIBED = FIGURES + (EFFICIENCY,)


@dataclass(frozen=True)
class Condition:
    """A fact of a run about the machine around it, not of the benchmark: kept with each run and
    told beside a machine's history, never compared as a verdict."""
    key: str
    title: str
    unit: str
    value: Callable


CONDITIONS = (
    Condition("others_busy", "the rest of the machine busy", "CPUs", lambda run: proof.others_busy(run.record)),
    Condition("load", "load average", "", lambda run: run.record.load_average),
    Condition("waited", "waited for a CPU", "share", lambda run: proof.waited(run.record)),
)


@dataclass(frozen=True)
class PassFigure:
    """A figure of each pass, drawn per pass: the plot's title and axis, and its value from a pass
    of the report and what was sampled while its reads ran (NaN where it cannot tell)."""
    key: str
    title: str
    axis: str
    value: Callable


def _huge_share(p, s):
    if s and s.rss_kib and s.anon_huge_pages_kib is not None:
        return 100 * s.anon_huge_pages_kib / s.rss_kib
    return float("nan")


PASS_FIGURES = (
    PassFigure("working_set", "Working set against items", "working set growth (MiB)", lambda p, s: p.mem_mb),
    PassFigure("read_time", "Read time per pass", "time of 2^24 random reads (ms)", lambda p, s: p.read_ms),
    # After pass k the store holds the counter less k values.
    PassFigure("bytes_per_value", "Memory cost per 4-byte value", "working set per stored value (bytes)",
               lambda p, s: p.mem_mb * 2**20 / (p.items - p.number)),
    PassFigure("huge_pages", "Huge-page share of the resident set", "share of the resident set in huge pages (%)",
               _huge_share),
)
PASS_FIGURE_BY_KEY = {figure.key: figure for figure in PASS_FIGURES}
