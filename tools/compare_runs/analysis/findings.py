"""What the runs tell beside the verdicts: figures some runs cannot tell, spread and outliers,
settings not proven to take effect, and what differs between the sources compared."""

import math

import numpy as np
from scipy import stats as scipy_stats

from .. import proof, stats
from ..figures import FIGURES, PEAK
from ..model.results import Finding, Kind


def lacking_findings(table):
    """A finding for each label and figure that some of its runs cannot tell (a peak never
    sampled): those runs are left out of that figure; and one where the peaks' sources differ."""
    if table.peak_sources:
        yield Finding(Kind.PEAK_SOURCES_DIFFER, figure=PEAK, values={
            "sources": {source: len(runs) for source, runs in table.peak_sources.items()}})
    for label in table.labels:
        for figure in FIGURES:
            runs = table.lacking(label, figure.key)
            if runs:
                yield Finding(Kind.FIGURE_MISSING, label, figure=figure.key, values={"runs": runs})


def spread_findings(table):
    """Outliers (the MAD rule, and a share of the median that matters for the figure), a first
    run that is the slowest, and time figures that vary by more than TIME_CV_LIMIT; among the
    runs of one label on one machine."""
    found = []
    for label in table.labels:
        for machine in table.machines():
            mine = [run for run in table.runs[label] if run.machine == machine]
            if len(mine) >= 3:
                found += _spread_of(table, label, machine, mine)
    return found


def _spread_of(table, label, machine, mine):
    found, first_slowest = [], []
    for figure in FIGURES:
        values = table.values(label, figure.key, machine=machine)  # in the order of `mine`
        if values is None:
            continue
        median = float(np.median(values))
        mad = float(scipy_stats.median_abs_deviation(values, scale="normal"))
        if len(values) >= stats.OUTLIER_MIN_RUNS and mad > 0:
            for run, value in zip(mine, values):
                distance, gap = abs(value - median) / mad, abs(value - median)
                share = gap / abs(median) if median else math.inf
                if distance > stats.OUTLIER_MADS and share > figure.outlier_share and gap > figure.resolution:
                    found.append(Finding(Kind.OUTLIER, label, run.index, figure.key,
                                         {"value": float(value), "median": median, "mads": distance,
                                          "share": share, "limit_mads": stats.OUTLIER_MADS,
                                          "limit_share": figure.outlier_share, "machine": machine}))
        if not figure.is_time:
            continue
        if values[0] > np.max(values[1:]):
            first_slowest.append([figure.key, float(values[0]), median])
        cv = float(scipy_stats.variation(values, ddof=1))
        if cv > stats.TIME_CV_LIMIT:
            found.append(Finding(Kind.SPREAD, label, figure=figure.key,
                                 values={"cv": cv, "runs": len(values), "limit": stats.TIME_CV_LIMIT,
                                         "machine": machine}))
    if first_slowest:
        found.append(Finding(Kind.WARM_UP, label, values={"figures": first_slowest, "machine": machine}))
    return found


def setting_checks(collected, table):
    """Findings for every setting that was not proven to take effect, and per label the
    settings to mark in the tables: a preload not seen in the maps, huge pages asked for and not
    found, a pinning not seen in the benchmark's CPUs, a machine busy with other work during a run;
    a build that is not Release; results taken under different huge-page modes or build types."""
    found, problems_of = [], {}
    for label, mine in table.runs.items():
        for run in mine:
            for setting in proof.unproven_settings(run.record):
                problems_of.setdefault(label, {}).setdefault(setting, []).append(run.index)
    for label, problems in problems_of.items():
        for setting, numbers in problems.items():
            found.append(Finding(Kind.NOT_VERIFIED, label, values={"setting": setting, "runs": numbers}))
    for label, mine in table.runs.items():  # the machine was not the run's alone: marked as a setting is
        busy = [run for run in mine if proof.busy(run.record)]
        found += [proof.busy_finding(run) for run in busy]
        if busy:
            problems_of.setdefault(label, {})["busy"] = [run.index for run in busy]
    context = collected.context
    for build in context.builds:
        if build.build_type != "Release":
            found.append(Finding(Kind.NOT_RELEASE, values={"binary": build.binary, "build_type": build.build_type}))
    if collected.mode == "run" and context.environment:
        found.append(Finding(Kind.ENVIRONMENT_NOT_PASSED, values={"names": sorted(context.environment)}))
    found += mixed_findings([(source.results, source.context) for source in context.earlier_results])
    build_types = {str(build.build_type) for build in context.builds}
    if len(build_types) > 1:
        found.append(Finding(Kind.BUILD_TYPES_DIFFER, values={"build_types": sorted(build_types)}))
    marks = {label: tuple(problems) for label, problems in problems_of.items()}
    return found, marks


def mixed_findings(contexts):
    """A finding for each thing that decides a comparison and differs between the given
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
            found.append(Finding(Kind.RESULTS_DIFFER, values={"what": what, "sources": seen}))
    return found
