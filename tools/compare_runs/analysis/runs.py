"""The finished runs and their figures, taken once: the table every comparison reads, each label's
statistics, and the per-pass series the plots draw."""

import math
import warnings

import numpy as np

from .. import ToolError, stats
from ..figures import DESCRIBED, FIGURES, PASS_FIGURES, PEAK
from ..model.results import PassSeries, RunFigures
from ..report_format import BASE_LINE, BASE_TEST_SUM, first_difference, fixed_figures


def peak_source(record):
    """Where a run's peak resident set came from: the benchmark's own high-water mark (VmHWM), or
    the kernel's ru_maxrss, which is at least the resident set of the tool that started the run
    (the tool's earlier records, which name no source, all took it); None without a peak."""
    if record.peak_rss_kib is None:
        return None
    return record.peak_rss_from or "ru_maxrss"


def run_figures(run):
    """The figures of one finished run, compared and described; None where the run cannot tell."""
    return {figure.key: figure.value(run) for figure in DESCRIBED}


def checked_figures(run):
    """run_figures, each compared figure a finite number; ToolError naming the run otherwise (a
    damaged file)."""
    figures = run_figures(run)
    for figure in FIGURES:
        value = figures[figure.key]
        if value is not None and not math.isfinite(value):
            raise ToolError(f"{run.source}: {figure.title} is {value}, not a number a run can have: a damaged file")
    return figures


def check_same_workload(runs):
    """The number of fixed figures per report, once every finished run is proven to have done
    the same work as the first; ToolError at the first figure that differs."""
    done = [run for run in runs if run.finished]
    if not done:
        return 0
    reference = fixed_figures(done[0].report)
    for run in done[1:]:
        first_difference(reference, fixed_figures(run.report), run.source, done[0].source)
    if done[0].report.base_sum != BASE_TEST_SUM:
        raise ToolError(f"{done[0].source}:{BASE_LINE}: base-test sum {done[0].report.base_sum} "
                        f"is not {BASE_TEST_SUM}")
    return len(reference)


class RunTable:
    """The finished runs of each label, in run order, and their figures, taken once; the round of
    each run from the plan (a run's own number without one)."""

    def __init__(self, runs, plan=None, baseline_machine=None):
        finished = [run for run in runs if run.finished]
        self.contexts = {}  # each machine's context: its first run's sitting's
        for run in runs:
            if run.machine is not None and run.sitting is not None:
                self.contexts.setdefault(run.machine, run.sitting)
        self.baseline_machine = baseline_machine
        self.labels = list(dict.fromkeys(run.label for run in finished))
        self.runs = {label: sorted((run for run in finished if run.label == label), key=lambda run: run.index)
                     for label in self.labels}
        self.figures = {label: [checked_figures(run) for run in mine] for label, mine in self.runs.items()}
        self.round = (lambda run: plan.round_of(run.label, run.index)) if plan else (lambda run: run.index)
        # Peaks of different sources are never compared: where the runs mix them, no peak is.
        sources = {}
        for run in finished:
            if peak_source(run.record):
                sources.setdefault(peak_source(run.record), []).append(run.name)
        self.peak_sources = sources if len(sources) > 1 else {}
        if self.peak_sources:
            for figures in (f for mine in self.figures.values() for f in mine):
                figures[PEAK] = None

    def values(self, label, key, up_to=None, machine=...):
        """The figure of each of the label's runs that has it, in the order of self.runs[label], of
        the runs up to round `up_to` and on `machine` where given; None when no run has it."""
        chosen = [figures[key] for run, figures in zip(self.runs.get(label, []), self.figures.get(label, []))
                  if (up_to is None or self.round(run) <= up_to) and (machine is ... or run.machine == machine)
                  and figures[key] is not None]
        return np.array(chosen, dtype=float) if chosen else None

    def lacking(self, label, key):
        """The numbers of the label's runs that cannot tell the figure (all of them, where the peak
        is left out for its mixed sources)."""
        if key == PEAK and self.peak_sources:
            return []
        return [run.index for run, figures in zip(self.runs[label], self.figures[label]) if figures[key] is None]

    def machines(self, label=None):
        """The machines of the runs (of the label's, where given), in the order the runs came."""
        chosen = self.runs.values() if label is None else [self.runs.get(label, [])]
        return list(dict.fromkeys(run.machine for mine in chosen for run in mine))

    def machine_of(self, label):
        """The label's machine that its others are compared with: the one asked for where the
        label ran there, else its first."""
        mine = self.machines(label)
        return self.baseline_machine if self.baseline_machine in mine else mine[0]

    def reached(self):
        return max((self.round(run) for mine in self.runs.values() for run in mine), default=0)

    def run_figures(self):
        return tuple(RunFigures(run.label, run.index, run.machine, {k: _plain(v) for k, v in figures.items()})
                     for label in self.labels for run, figures in zip(self.runs[label], self.figures[label]))


def _plain(value):
    return None if value is None else float(value) if isinstance(value, float) else value


def statistics(table):
    """Per label and figure, the description of its values (None where no run tells it). A label
    that ran on several machines is described per machine only (machine_statistics), never
    pooled: its entry here is empty."""
    result = {}
    for label in table.labels:
        result[label] = {}
        if len(table.machines(label)) > 1:
            continue
        for key in [figure.key for figure in DESCRIBED]:
            values = table.values(label, key)
            result[label][key] = None if values is None else stats.describe(values)
    return result


def _described(values):
    return None if values is None else stats.describe(values)


def logs(values):
    """The logs the ratios are taken on; a figure of 0 (or below, in a damaged file) counts as
    half its unit, so that it has a log."""
    return None if values is None else np.log(np.maximum(values, 0.5))


def varies(values):
    """Whether values vary by more than their floats' rounding: a correlation needs them to."""
    return len(values) > 1 and float(np.ptp(values)) > 1e-9 * max(1.0, float(np.max(np.abs(values))))


def _finite(values):
    """The values a report could tell (a damaged one's efficiency reads as NaN); None for none."""
    kept = None if values is None else values[np.isfinite(values)]
    return kept if kept is not None and len(kept) else None


def pass_series(table):
    """Per plot and label: each run's value per pass, and per pass the median, smallest and
    largest of the runs. The huge-page share only for the runs whose memory was sampled."""
    series = {}
    for figure in PASS_FIGURES:
        series[figure.key] = {}
        for label, mine in table.runs.items():
            rows = {run.index: [figure.value(sp.report, sp.sample) for sp in run.sampled_passes()] for run in mine}
            rows = {index: row for index, row in rows.items() if not np.isnan(row).all()}
            if not rows:
                continue
            matrix = np.array(list(rows.values()), dtype=float)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", RuntimeWarning)  # a pass that no run sampled stays NaN
                median, low, high = (np.nanmedian(matrix, axis=0), np.nanmin(matrix, axis=0),
                                     np.nanmax(matrix, axis=0))
            series[figure.key][label] = PassSeries(
                tuple(p.items for p in mine[0].report.passes), tuple(rows),
                tuple(tuple(map(float, row)) for row in matrix),
                tuple(map(float, median)), tuple(map(float, low)), tuple(map(float, high)))
    # A share of huge pages that is nil in every run of every label says nothing: no such plot.
    if not any(np.nanmax(s.high) > 0 for s in series["huge_pages"].values() if not np.isnan(s.high).all()):
        series["huge_pages"] = {}
    return series
