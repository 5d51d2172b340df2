"""A comparison, computed once from the collected runs: each run's figures, each label's
statistics, each label against the baseline, the warnings, and the per-pass series that the
plots draw. Every output renders from the Results this returns and computes nothing of its own.
"""

import warnings

import numpy as np
from scipy import stats as scipy_stats

from . import ToolError, stats
from .model import Comparison, EfficiencyPoints, FailedRun, Figure, Method, PassSeries, Results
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

    def values(self, label, key, up_to=None, machine=...):
        """The figure of each of the label's runs, in the order of self.runs[label], of the
        runs up to round `up_to` and on `machine` where given; None when a run cannot tell it."""
        chosen = [figures[key] for run, figures in zip(self.runs.get(label, []), self.figures.get(label, []))
                  if (up_to is None or run.index <= up_to) and (machine is ... or run.machine == machine)]
        return None if not chosen or any(v is None for v in chosen) else np.array(chosen, dtype=float)

    def machines(self):
        return list(dict.fromkeys(run.machine for mine in self.runs.values() for run in mine))


def looks_of(plan, table):
    """(runs per label, alpha spent) of each look that the runs have reached: one look with all
    of alpha for saved runs and for a fixed design, a look after every round from `runs` on for
    a design that adds rounds. A matrix stopped before its next look gets that look's share."""
    if plan is None:
        return [(None, stats.ALPHA)]
    alphas = stats.look_alphas(plan.runs, plan.largest)
    reached = max((run.index for mine in table.runs.values() for run in mine), default=0)
    looks = [(rounds, alpha) for rounds, alpha in zip(range(plan.runs, plan.largest + 1), alphas)
             if rounds <= reached]
    return looks or [(reached, alphas[0])]


def analyse(collected, baseline, fixed_count, threshold=stats.DEFAULT_THRESHOLD):
    table = _Table(collected.runs)
    if baseline not in table.labels:
        raise ToolError(f"--baseline {baseline}: no finished run has this label (labels: {', '.join(table.labels)})"
                        f"; the runs are in {collected.folder}")
    failed = tuple(FailedRun(run.name, run.record.failed) for run in collected.runs if run.record.failed)
    plan = collected.plan
    looks = looks_of(plan, table)
    rounds = max([plan.runs] + [look[0] for look in looks]) if plan else None
    planned = rounds * len(plan.configs) if plan else len(collected.runs)
    machines = table.machines()
    comparisons = tuple(compare(table, baseline, looks, threshold))
    setting_warnings, marks = setting_checks(collected, table)
    design = ("fixed: one look with all runs" if len(looks) == 1 and (plan is None or plan.largest == plan.runs) else
              f"adaptive: a look after round {plan.runs} and after every round up to {plan.largest}, "
              "alpha spent in proportion to the rounds (union bound over the looks)")
    return Results(
        mode=collected.mode, context=collected.context, plan=plan, interrupted=collected.interrupted is not None,
        runs_planned=planned, runs_finished=sum(len(mine) for mine in table.runs.values()),
        failed_runs=failed, fixed_figures=fixed_count, baseline=baseline, threshold=threshold,
        method=Method(
            test="two-sided exact Mann-Whitney U on the logs of the values",
            ratio="exp of the Hodges-Lehmann shift of the logs; interval by inverting the exact test",
            correction="Bonferroni over the labels compared on a figure (alpha / m)"
                       + ("; several machines: van Elteren's stratified test (weighted Stouffer of exact "
                          "per-machine p-values), never pooled" if len(machines) > 1 else ""),
            design=design, alpha=stats.ALPHA, threshold=threshold,
            median_interval="order statistics, 95%, from 6 runs", looks=tuple(looks)),
        statistics=statistics(table),
        comparisons=comparisons,
        efficiency_points=tuple(efficiency_differences(table, baseline)),
        warnings=tuple(setting_warnings + spread_warnings(table) + [f"{f.run} FAILED: {f.cause}" for f in failed]),
        marks=marks, decisions=decisions(comparisons), machines=tuple(m for m in machines if m) if len(machines) > 1 else (),
        pass_series=pass_series(table), runs=tuple(collected.runs),
        folder=collected.folder, interrupted_by=collected.interrupted)


def comparisons_only(collected, baseline, threshold):
    """The comparisons of the runs so far, for a matrix deciding whether to add a round."""
    table = _Table(collected.runs)
    return list(compare(table, baseline, looks_of(collected.plan, table), threshold))


def statistics(table):
    """Per label and figure, the description of its values (None where a run cannot tell)."""
    result = {}
    for label in table.labels:
        result[label] = {}
        for key in [figure.key for figure in FIGURES] + [EFFICIENCY]:
            values = table.values(label, key)
            result[label][key] = None if values is None else stats.describe(values)
    return result


def _logs(values):
    """The logs the ratios are taken on; a figure of 0 (or below, in a damaged file) counts as
    half its unit, so that it has a log."""
    return np.log(np.maximum(values, 0.5))


def compare(table, baseline, looks, threshold):
    """Every label against the baseline on every figure. With runs from one machine: the
    interval of each look at its level, intersected over the looks, and the verdict that the
    intersection supports. With runs from several machines: an entry per machine, and one of
    all of them from the stratified test."""
    others = [label for label in table.labels if label != baseline]
    machines = table.machines()
    for figure in FIGURES:
        if table.values(baseline, figure.key) is None:
            continue
        labels = [label for label in others if table.values(label, figure.key) is not None]
        for label in labels:
            if len(machines) > 1:
                yield from _across_machines(table, baseline, label, figure, machines, len(labels), threshold)
            else:
                yield _sequential(table, baseline, label, figure, looks, len(labels), threshold)


def _sequential(table, baseline, label, figure, looks, compared, threshold):
    interval = estimate = p = level = None
    decided_at = n = baseline_n = None
    for rounds, alpha in looks:
        x, y = table.values(label, figure.key, rounds), table.values(baseline, figure.key, rounds)
        if x is None or y is None:
            continue
        level = alpha / compared
        estimate, look_interval, p = stats.shift_analysis(_logs(x), _logs(y), level)
        interval = stats.intersect(interval, look_interval)
        n, baseline_n = len(x), len(y)
        if decided_at is None and stats.verdict_of(interval, threshold) in stats.DECIDED:
            decided_at = n
    return Comparison(label, baseline, figure.key, _ratio(estimate), _ratios(interval), p, level,
                      stats.verdict_of(interval, threshold), n or 0, baseline_n or 0, decided_at)


def _across_machines(table, baseline, label, figure, machines, compared, threshold):
    level = stats.ALPHA / compared
    strata = []
    for machine in machines:
        x, y = (table.values(label, figure.key, machine=machine), table.values(baseline, figure.key, machine=machine))
        if x is None or y is None:
            continue
        estimate, interval, p = stats.shift_analysis(_logs(x), _logs(y), level)
        strata.append((_logs(x), _logs(y)))
        yield Comparison(label, baseline, figure.key, _ratio(estimate), _ratios(interval), p, level,
                         stats.verdict_of(interval, threshold), len(x), len(y), machine=machine or "unknown")
    if strata:
        estimate, interval, p = stats.stratified_shift_analysis(strata, level)
        yield Comparison(label, baseline, figure.key, _ratio(estimate), _ratios(interval), p, level,
                         stats.verdict_of(interval, threshold), sum(len(x) for x, _ in strata),
                         sum(len(y) for _, y in strata))


def _ratio(log_value):
    return None if log_value is None else float(np.exp(log_value))


def _ratios(interval):
    return None if interval is None else (float(np.exp(interval[0])), float(np.exp(interval[1])))


def decisions(comparisons):
    """Per label, one line: the figures decided (lower, higher, same) and those still open."""
    found = {}
    for row in comparisons:
        if row.machine is None:
            found.setdefault(row.label, {}).setdefault(row.verdict, []).append(FIGURE_BY_KEY[row.figure].title)
    lines = {}
    for label, verdicts in found.items():
        parts = [f"{verdict} on {', '.join(titles)}" for verdict, titles in verdicts.items() if verdict in stats.DECIDED]
        open_ = verdicts.get("~", [])
        few = verdicts.get("too few runs", [])
        if open_:
            parts.append(f"open on {', '.join(open_)} (these runs cannot tell)")
        if few:
            parts.append(f"too few runs for {', '.join(few)}")
        lines[label] = "; ".join(parts)
    return lines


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
    pinning not seen in the benchmark's CPUs, a build that is not Release, results taken under different huge-page modes or build types."""
    found, problems_of = [], {}
    for label, mine in table.runs.items():
        for run in mine:
            problems = []
            if run.record.preload_verified is False:
                problems.append("preload not verified")
            if run.record.huge_pages_verified is False:
                problems.append("no huge pages")
            if run.record.pin_verified is False:
                problems.append("not pinned")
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
    # A share of huge pages that is nil in every run of every label says nothing: no such plot.
    if not any(np.nanmax(s.high) > 0 for s in series["huge_pages"].values() if not np.isnan(s.high).all()):
        series["huge_pages"] = {}
    return series
