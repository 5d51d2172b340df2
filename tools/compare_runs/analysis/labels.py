"""Labels: the comparison computed once, each label against the baseline on every figure, the
rows it is judged by and what they tell beside their verdicts."""

import numpy as np
from scipy import stats as scipy_stats

from .. import ToolError, reach, stats
from ..defaults import DEFAULT_THRESHOLD
from ..designs import PAIRED, SOLO
from ..figures import EFFICIENCY, FIGURES
from ..model.results import EfficiencyPoints, FailedRun, Finding, Kind, Method, Results
from ..verdicts import Verdict
from .answers import answers, decisions
from .findings import lacking_findings, setting_checks, spread_findings
from .machines import machine_rows, machine_statistics, _confounded
from .pairs import paired, _pair_rows
from .rounds import BLOCKS, blocks_and_looks, compared_count, _block_rows
from .rows import Judged, _run_rows
from .runs import RunTable, check_same_workload, logs, pass_series, statistics, _finite


def compared(collected, baseline=None, threshold=DEFAULT_THRESHOLD, baseline_machine=None):
    """Collected runs compared, as every comparing mode and the site compare them: proven to have
    done the same work, then analysed once against the baseline (the first finished run's label,
    unless named); ToolError where no run finished."""
    fixed_count = check_same_workload(collected.runs)
    finished = [run for run in collected.runs if run.finished]
    if not finished:
        raise ToolError("no finished run to compare")
    return analyse(collected, baseline or finished[0].label, fixed_count, threshold, baseline_machine)


def analyse(collected, baseline, fixed_count, threshold=DEFAULT_THRESHOLD, baseline_machine=None):
    plan = collected.plan
    table = RunTable(collected.runs, plan, baseline_machine)
    if baseline_machine is not None and baseline_machine not in table.machines():
        known = [m for m in table.machines() if m]
        raise ToolError(f"--baseline-machine {baseline_machine}: no finished run ran there (machines: "
                        f"{', '.join(known) if known else 'one, unnamed'})")
    if baseline not in table.labels:
        raise ToolError(f"--baseline {baseline}: no finished run has this label (labels: {', '.join(table.labels)})"
                        f"; the runs are in {collected.folder}")
    failed = tuple(FailedRun(run.name, run.record.failure) for run in collected.runs if run.record.failure)
    compared = compared_count(plan, table.labels)
    machines = table.machines()
    by_round, looks = blocks_and_looks(plan, table, compared)
    rounds = max([plan.runs] + [look[0] for look in looks]) if plan else None
    planned = plan.runs_in(rounds) if plan else len(collected.runs)
    pairs = tuple(paired(table, plan, baseline)) if plan else ()
    comparisons, comparison_findings = compare(table, baseline, looks, compared, threshold, pairs,
                                               BLOCKS if by_round else plan.design.sampled if plan else SOLO.sampled)
    comparisons += tuple(machine_rows(table, threshold)) if len(machines) > 1 else ()
    setting_findings, marks = setting_checks(collected, table)
    return Results(
        mode=collected.mode, context=collected.context, plan=plan, interrupted=collected.interrupted is not None,
        runs_planned=planned, runs_finished=sum(len(mine) for mine in table.runs.values()),
        failed_runs=failed, fixed_figures=fixed_count, baseline=baseline, threshold=threshold,
        method=method_of(plan, threshold, compared, looks, machines, by_round),
        statistics=statistics(table),
        comparisons=comparisons,
        efficiency_points=tuple(efficiency_differences(table, baseline)),
        findings=tuple(collected.findings) + tuple(setting_findings) + tuple(comparison_findings)
        + tuple(lacking_findings(table)) + tuple(spread_findings(table)) + failure_findings(collected.runs),
        marks=marks, decisions=decisions(comparisons), answers=answers(comparisons, table),
        machines=tuple(m for m in machines if m) if len(machines) > 1 else (),
        pairs=pairs,
        machine_statistics=machine_statistics(table) if len(machines) > 1 else {},
        baseline_machine=table.machine_of(baseline) if len(machines) > 1 else None,
        figures=table.run_figures(), pass_series=pass_series(table), runs=tuple(collected.runs),
        folder=collected.folder, interrupted_by=collected.interrupted)


def method_of(plan, threshold, compared, looks, machines, by_round):
    """How the comparison was made: the level, the threshold, the labels compared, the looks."""
    adaptive = plan is not None and plan.largest > plan.runs
    return Method(alpha=float(reach.ALPHA), threshold=threshold, compared=compared,
                  design="adaptive" if adaptive else "fixed", looks=tuple((r, float(a)) for r, a in looks),
                  first_look=plan.runs if adaptive else None, largest=plan.largest if adaptive else None,
                  machines=max(1, len(machines)), exact_limit=reach.exact_runs(),
                  median_confidence=stats.MEDIAN_CONFIDENCE, median_min_runs=stats.median_min_runs(),
                  paired=plan is not None and plan.paired, blocked=by_round)


def failure_findings(runs):
    return tuple(Finding(Kind.RUN_FAILED, run.label, run.index, values={"cause": run.record.failure})
                 for run in runs if run.record.failure)


def comparisons_only(collected, baseline, threshold):
    """The comparisons of the runs so far, for a matrix deciding whether to add a round."""
    plan = collected.plan
    table = RunTable(collected.runs, plan)
    compared = compared_count(plan, table.labels)
    by_round, looks = blocks_and_looks(plan, table, compared)
    return compare(table, baseline, looks, compared, threshold,
                   sampled=BLOCKS if by_round else SOLO.sampled)[0]


def compare(table, baseline, looks, compared, threshold, pairs=(), sampled=SOLO.sampled):
    """Every label against the baseline on every figure, and the findings of the comparisons,
    the rows made as the design's comparisons are sampled (ROWS): from runs (one machine: the
    intervals of each look, intersected over the looks; several: an entry per machine and one of
    all of them from the stratified test), or from pairs (the signed-rank test of each label's)."""
    others = [label for label in table.labels if label != baseline]
    by_figure = {(p.label, p.figure): p for p in pairs}
    rows, findings, as_machines = [], [], {}
    for figure in FIGURES:
        if table.values(baseline, figure.key) is None:
            continue
        for label in [label for label in others if table.values(label, figure.key) is not None]:
            judged = Judged(table, baseline, label, figure, looks, compared, threshold,
                            by_figure.get((label, figure.key)))
            mine, intervals = ROWS[sampled](judged)
            rows += mine
            if mine and mine[-1].baseline_machine is not None:  # compared as machines: said once a label
                as_machines.setdefault(label, mine[-1])
                continue
            findings += _comparison_findings(table, baseline, mine, figure, intervals)
            findings += [Finding(Kind.ROUNDS_DROPPED, label, figure=figure.key,
                                 values={"rounds": rounds, "kept": kept, "fell_back": fell_back})
                         for rounds, kept, fell_back in judged.dropped if rounds or fell_back]
    return tuple(rows), findings + [_confounded(table, row) for row in as_machines.values()]


ROWS = {SOLO.sampled: _run_rows, PAIRED.sampled: _pair_rows, BLOCKS: _block_rows}


def _comparison_findings(table, baseline, rows, figure, intervals):
    """What a comparison's own rows tell beside their verdict (the row of all runs is the last,
    after a row per machine where there are several): looks or machines that disagree, and
    spreads so unequal that a shift interval may be too narrow."""
    if not rows:
        return []
    row, found = rows[-1], []
    if row.verdict is Verdict.LOOKS_DISAGREE:
        found.append(Finding(Kind.LOOKS_DISAGREE, row.label, figure=figure.key, values={"looks": list(row.looks),
                                     "intervals": [intervals[look] for look in row.looks]}))
    if row.verdict is Verdict.MACHINES_DISAGREE:
        verdicts = {c.machine: c.verdict.value for c in rows[:-1]}
        found.append(Finding(Kind.MACHINES_DISAGREE, row.label, figure=figure.key,
                             values={"p": row.heterogeneity_p, "verdicts": verdicts}))
    elif row.heterogeneity_p is not None and row.heterogeneity_p <= float(reach.ALPHA):
        ratios = {c.machine: c.ratio for c in rows[:-1]}
        found.append(Finding(Kind.MACHINES_DIFFER, row.label, figure=figure.key,
                             values={"p": row.heterogeneity_p, "ratios": ratios, "common": row.ci is not None}))
    x, y = logs(table.values(row.label, figure.key)), logs(table.values(baseline, figure.key))
    if x is not None and y is not None and min(len(x), len(y)) >= stats.OUTLIER_MIN_RUNS:
        spreads = [float(scipy_stats.median_abs_deviation(v, scale="normal")) for v in (x, y)]
        if max(spreads) >= stats.SPREAD_FLOOR and max(spreads) > stats.SPREAD_RATIO_LIMIT * min(spreads):
            found.append(Finding(Kind.UNEQUAL_SPREAD, row.label, figure=figure.key,
                                 values={"label_mad": spreads[0], "baseline_mad": spreads[1],
                                         "ratio": max(spreads) / max(min(spreads), 1e-12),
                                         "floor": stats.SPREAD_FLOOR}))
    return found


def efficiency_differences(table, baseline):
    """Median final efficiency of each label minus the baseline's, in points."""
    base = _finite(table.values(baseline, EFFICIENCY.key))
    for label in table.labels:
        other = _finite(table.values(label, EFFICIENCY.key))
        if label != baseline and base is not None and other is not None:
            yield EfficiencyPoints(label, baseline, float(100 * (np.median(other) - np.median(base))))
