"""A comparison, computed once from the collected runs: each run's figures, each label's
statistics, each label against the baseline, the warnings, and the per-pass series that the
plots draw. Every output renders from the Results this returns and computes nothing of its own.
"""

import warnings

import numpy as np
from scipy import stats as scipy_stats

from . import ToolError, stats
from .model import (Comparison, EfficiencyPoints, FailedRun, Figure, Method, PassSeries, Results)
from .report_format import BASE_TEST_SUM, BASE_LINE, first_difference, fixed_figures

FIGURES = (
    Figure("final_mem_mb", "final working set", "MiB", False),
    Figure("peak_rss_mb", "peak resident set", "MiB", False),
    Figure("read_ms_total", "sum of read times", "ms", True),
    Figure("build_ms", "build time", "ms", True),
    Figure("base_test_ms", "base test", "ms", True),
    Figure("phase_ms", "data phase", "ms", True),
)
FIGURE_BY_KEY = {figure.key: figure for figure in FIGURES}
EFFICIENCY = "final_efficiency"

# Per-pass figures of the plots: key -> (axis title, value of a sampled pass or NaN).
PASS_FIGURES = {
    "working_set": ("working set growth (MiB)", lambda p, s: p.mem_mb),
    "read_time": ("time of 2^24 random reads (ms)", lambda p, s: p.read_ms),
    # After pass k the store holds the counter less k values.
    "bytes_per_value": ("working set per stored value (bytes)", lambda p, s: p.mem_mb * 2**20 / (p.items - p.number)),
    "huge_pages": ("share of the resident set in huge pages (%)",
                   lambda p, s: 100 * s.anon_huge_pages_kib / s.rss_kib
                   if s and s.rss_kib and s.anon_huge_pages_kib is not None else float("nan")),
}


def run_figures(run):
    """The compared figures of one finished run; None where the run cannot tell."""
    report = run.report
    read_total = sum(p.read_ms for p in report.passes)
    peak_kib = run.record.peak_rss_kib
    return {
        "final_mem_mb": report.passes[-1].mem_mb,
        "peak_rss_mb": None if peak_kib is None else peak_kib / 1024,
        "read_ms_total": read_total,
        # The phase time includes the reads; the build alone is the rest.
        "build_ms": report.phase_ms - read_total,
        "base_test_ms": report.base_test_ms,
        "phase_ms": report.phase_ms,
        EFFICIENCY: report.passes[-1].efficiency,
    }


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


class _Table:
    """The finished runs of each label, in run order, and their figures, taken once."""

    def __init__(self, runs):
        finished = [run for run in runs if run.finished]
        self.labels = list(dict.fromkeys(run.label for run in finished))
        self.runs = {label: sorted((run for run in finished if run.label == label), key=lambda run: run.index)
                     for label in self.labels}
        self.figures = {label: [run_figures(run) for run in mine] for label, mine in self.runs.items()}

    def values(self, label, key):
        """The figure of each of the label's runs, in the order of self.runs[label]; None when
        a run cannot tell it."""
        values = [figures[key] for figures in self.figures.get(label, [])]
        return None if not values or any(v is None for v in values) else np.array(values, dtype=float)


def analyse(collected, baseline, fixed_count):
    table = _Table(collected.runs)
    if baseline not in table.labels:
        raise ToolError(f"--baseline {baseline}: no finished run has this label (labels: {', '.join(table.labels)})"
                        f"; the runs are in {collected.folder}")
    failed = tuple(FailedRun(run.name, run.record.failed) for run in collected.runs if run.record.failed)
    plan = collected.plan
    planned = len(plan.order) * len(plan.configs) if plan else len(collected.runs)
    setting_warnings, marks = setting_checks(collected, table)
    return Results(
        mode=collected.mode, context=collected.context, plan=plan, interrupted=collected.interrupted is not None,
        runs_planned=planned, runs_finished=sum(len(mine) for mine in table.runs.values()),
        failed_runs=failed, fixed_figures=fixed_count, baseline=baseline,
        method=Method("two-sided Mann-Whitney U (exact without ties)", "Holm", stats.ALPHA,
                      "order statistics, 95%, from 6 runs", "percentile bootstrap, 95%",
                      {"resamples": stats.BOOTSTRAP_RESAMPLES, "seed": stats.BOOTSTRAP_SEED}),
        statistics=statistics(table),
        comparisons=tuple(compare(table, baseline)),
        efficiency_points=tuple(efficiency_differences(table, baseline)),
        warnings=tuple(setting_warnings + spread_warnings(table) + [f"{f.run} FAILED: {f.cause}" for f in failed]),
        marks=marks, pass_series=pass_series(table), runs=tuple(collected.runs),
        folder=collected.folder, interrupted_by=collected.interrupted)


def statistics(table):
    """Per label and figure, the description of its values (None where a run cannot tell)."""
    result = {}
    for label in table.labels:
        result[label] = {}
        for key in [figure.key for figure in FIGURES] + [EFFICIENCY]:
            values = table.values(label, key)
            result[label][key] = None if values is None else stats.describe(values)
    return result


def compare(table, baseline):
    """Every label against the baseline on every figure."""
    others = [label for label in table.labels if label != baseline]
    for figure in FIGURES:
        base = table.values(baseline, figure.key)
        if base is None:
            continue
        samples = {label: table.values(label, figure.key) for label in others}
        samples = {label: values for label, values in samples.items() if values is not None}
        for (label, other), (p, p_holm, verdict) in zip(samples.items(), stats.verdicts(base, list(samples.values()))):
            enough = verdict != "too few runs"
            yield Comparison(
                label=label, baseline=baseline, figure=figure.key,
                ratio=float(np.median(other) / np.median(base)) if np.median(base) else None,
                # No interval that could read as a finding where no verdict was possible.
                ci=stats.ratio_interval(base, other) if enough else None,
                p=p, p_holm=p_holm, verdict=verdict, n=len(other), baseline_n=len(base))


def efficiency_differences(table, baseline):
    """Median final efficiency of each label minus the baseline's, in points."""
    base = table.values(baseline, EFFICIENCY)
    for label in table.labels:
        other = table.values(label, EFFICIENCY)
        if label != baseline and base is not None and other is not None:
            yield EfficiencyPoints(label, baseline, float(100 * (np.nanmedian(other) - np.nanmedian(base))))


def spread_warnings(table):
    """Outliers (median/MAD rule), a first run that is the slowest, and time figures that vary
    by more than 10%: one sentence each."""
    found = []
    for label in table.labels:
        mine = table.runs[label]
        if len(mine) < 3:
            continue
        first_slowest = []
        for figure in FIGURES:
            values = table.values(label, figure.key)  # in the order of `mine`
            if values is None:
                continue
            median = float(np.median(values))
            mad = float(scipy_stats.median_abs_deviation(values, scale="normal"))
            if len(values) >= stats.OUTLIER_MIN_RUNS and mad > 0:
                for run, value in zip(mine, values):
                    distance = abs(value - median) / mad
                    if distance > stats.OUTLIER_MADS:
                        found.append(f"{run.name}: {figure.title} {value:.0f} {figure.unit} is an outlier "
                                     f"({distance:.1f} MADs from the median {median:.0f})")
            if not figure.is_time:
                continue
            if values[0] > np.max(values[1:]):
                first_slowest.append(f"{figure.title} {values[0]:.0f} {figure.unit} against a median of {median:.0f}")
            cv = scipy_stats.variation(values, ddof=1)
            if cv > stats.TIME_CV_LIMIT:
                found.append(f"{label}: {figure.title} varies by {cv:.0%} (coefficient of variation) over "
                             f"{len(values)} runs: above {stats.TIME_CV_LIMIT:.0%}, so only large differences can show")
        if first_slowest:
            found.append(f"{label}: its first run is the slowest in " + "; ".join(first_slowest)
                         + " (a warm-up effect?)")
    return found


def setting_checks(collected, table):
    """Warnings for every setting that was not proven to take effect, and per label a short
    mark for the tables: a preload not seen in the maps, huge pages asked for and not found, a
    build that is not Release, results taken under different huge-page modes or build types."""
    found, problems_of = [], {}
    for label, mine in table.runs.items():
        for run in mine:
            problems = []
            if run.record.preload_verified is False:
                problems.append("preload not verified")
            if run.record.huge_pages_verified is False:
                problems.append("no huge pages")
            for problem in problems:
                problems_of.setdefault(label, {}).setdefault(problem, []).append(run.index)
    for label, problems in problems_of.items():
        for problem, numbers in problems.items():
            found.append(f"{label}: {problem} in run(s) {', '.join(map(str, numbers))}: these runs count, but "
                         "the setting did NOT take effect")
    context = collected.context
    for build in context.builds:
        if build.build_type != "Release":
            found.append(f"binary {build.binary} is a {build.build_type or 'build of unknown type'}, "
                         "NOT a Release build: its times are not the benchmark's")
    if collected.mode == "run" and context.environment:
        found.append("allocator or loader settings in the environment were NOT passed to the benchmark (each "
                     "configuration gets only its own): " + ", ".join(context.environment))
    found += mixed_warnings([(source.results, source.context) for source in context.earlier_results])
    build_types = {str(build.build_type) for build in context.builds}
    if len(build_types) > 1:
        found.append(f"the binaries compared differ in build type: {', '.join(sorted(build_types))}")
    marks = {label: "; ".join(problems) for label, problems in problems_of.items()}
    return found, marks


def mixed_warnings(contexts):
    """A warning for each thing that decides a comparison and differs between the given
    (source, context) pairs: the huge-page mode and the build type."""
    checks = (("transparent huge pages", lambda c: c.transparent_hugepage.enabled),
              ("THP defrag", lambda c: c.transparent_hugepage.defrag),
              ("build type", lambda c: ", ".join(sorted({str(b.build_type) for b in c.builds})) or None))
    found = []
    for what, get in checks:
        seen = {}
        for source, context in contexts:
            value = get(context) if context else None
            if value is not None:
                seen.setdefault(value, []).append(source)
        if len(seen) > 1:
            found.append(f"the results compared differ in {what}: "
                         + "; ".join(f"{value} in {', '.join(sources)}" for value, sources in seen.items()))
    return found


def pass_series(table):
    """Per plot and label: each run's value per pass, and per pass the median, smallest and
    largest of the runs. The huge-page share only for the runs whose memory was sampled."""
    series = {}
    for name, (_, value) in PASS_FIGURES.items():
        series[name] = {}
        for label, mine in table.runs.items():
            rows = {run.index: [value(sp.report, sp.sample) for sp in run.sampled_passes()] for run in mine}
            rows = {index: row for index, row in rows.items() if not np.isnan(row).all()}
            if not rows:
                continue
            matrix = np.array(list(rows.values()), dtype=float)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", RuntimeWarning)  # a pass that no run sampled stays NaN
                median, low, high = (np.nanmedian(matrix, axis=0), np.nanmin(matrix, axis=0),
                                     np.nanmax(matrix, axis=0))
            series[name][label] = PassSeries(
                tuple(p.items for p in mine[0].report.passes), tuple(rows),
                tuple(tuple(map(float, row)) for row in matrix),
                tuple(map(float, median)), tuple(map(float, low)), tuple(map(float, high)))
    return series
