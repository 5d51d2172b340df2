"""A comparison, computed once from the collected runs: each run's figures, each label's
statistics, each label against the baseline, the findings, and the per-pass series that the
plots draw. Every output renders from the Results this returns and computes nothing of its own.
"""

import math
import warnings
from dataclasses import dataclass, field

import numpy as np
from scipy import stats as scipy_stats

from . import ToolError, power, proof, reach, stats
from .context import facts_differing
from .defaults import DEFAULT_THRESHOLD
from .designs import PAIRED, SOLO
from .figures import DESCRIBED, EFFICIENCY, FIGURES, PASS_FIGURES, PEAK, READS
from .model.results import (UNKNOWN_MACHINE, Answer, Comparison, Decision, EfficiencyPoints, FailedRun, Finding, Kind,
                            Method, PairRatio, Paired, PassSeries, Results, RunFigures)
from .verdicts import Verdict, shown_interval
from .report_format import BASE_LINE, BASE_TEST_SUM, first_difference, fixed_figures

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

    def __init__(self, runs, plan=None, contexts=None, baseline_machine=None):
        finished = [run for run in runs if run.finished]
        self.contexts = contexts or {}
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


BLOCKED_FROM = reach.BLOCKED_FROM


def blocked(plan, machines=1):
    """Whether the plan's runs are compared round by round: a solo design whose first look has
    BLOCKED_FROM rounds or more, on one machine."""
    return plan is not None and not plan.design.signed_rank and plan.runs >= BLOCKED_FROM and machines <= 1


def compared_count(plan, labels):
    """Bonferroni's m: the labels compared with the baseline, fixed by the plan where there is one."""
    return max(1, (len(plan.configs) if plan else len(labels)) - 1)


def blocks_and_looks(plan, table, compared):
    """Whether the runs are compared round by round, and the looks reached, their α spent for
    the test that compares them."""
    by_round = blocked(plan, len(table.machines()))
    return by_round, looks_of(plan, table.reached(), compared, signed_rank=True if by_round else None)


def looks_of(plan, reached, compared, signed_rank=None):
    """(rounds, alpha spent) of each look that the runs have reached: one look with all of alpha
    for saved runs and for a fixed design, a look after every round from `runs` on for a design
    that adds rounds (reach.look_alphas). A matrix stopped before its first look gets that
    look's share."""
    if plan is None:
        return [(None, reach.ALPHA)]
    signed_rank = plan.design.signed_rank if signed_rank is None else signed_rank
    alphas = reach.look_alphas(plan.runs, plan.largest, compared, signed_rank=signed_rank)
    looks = [(rounds, alpha) for rounds, alpha in zip(range(plan.runs, plan.largest + 1), alphas)
             if rounds <= reached]
    return looks or [(reached, alphas[0])]


def analyse(collected, baseline, fixed_count, threshold=DEFAULT_THRESHOLD, baseline_machine=None):
    plan = collected.plan
    table = RunTable(collected.runs, plan, collected.machine_contexts, baseline_machine)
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
    adaptive = plan is not None and plan.largest > plan.runs
    return Results(
        mode=collected.mode, context=collected.context, plan=plan, interrupted=collected.interrupted is not None,
        runs_planned=planned, runs_finished=sum(len(mine) for mine in table.runs.values()),
        failed_runs=failed, fixed_figures=fixed_count, baseline=baseline, threshold=threshold,
        method=Method(alpha=float(reach.ALPHA), threshold=threshold, compared=compared,
                      design="adaptive" if adaptive else "fixed",
                      looks=tuple((r, float(a)) for r, a in looks),
                      first_look=plan.runs if adaptive else None, largest=plan.largest if adaptive else None,
                      machines=max(1, len(machines)), exact_limit=reach.exact_runs(),
                      median_confidence=stats.MEDIAN_CONFIDENCE, median_min_runs=stats.median_min_runs(),
                      paired=plan is not None and plan.paired, blocked=by_round),
        statistics=statistics(table),
        comparisons=comparisons,
        efficiency_points=tuple(efficiency_differences(table, baseline)),
        findings=tuple(collected.findings) + tuple(setting_findings) + tuple(comparison_findings)
        + tuple(lacking_findings(table)) + tuple(spread_findings(table))
        + tuple(Finding(Kind.RUN_FAILED, run.label, run.index, values={"cause": run.record.failure})
                for run in collected.runs if run.record.failure),
        marks=marks, decisions=decisions(comparisons), answers=answers(comparisons, table),
        machines=tuple(m for m in machines if m) if len(machines) > 1 else (),
        pairs=pairs,
        machine_statistics=machine_statistics(table) if len(machines) > 1 else {},
        baseline_machine=table.machine_of(baseline) if len(machines) > 1 else None,
        figures=table.run_figures(), pass_series=pass_series(table), runs=tuple(collected.runs),
        folder=collected.folder, interrupted_by=collected.interrupted)


def comparisons_only(collected, baseline, threshold):
    """The comparisons of the runs so far, for a matrix deciding whether to add a round."""
    plan = collected.plan
    table = RunTable(collected.runs, plan)
    compared = compared_count(plan, table.labels)
    by_round, looks = blocks_and_looks(plan, table, compared)
    return compare(table, baseline, looks, compared, threshold,
                   sampled=BLOCKS if by_round else SOLO.sampled)[0]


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


def machine_statistics(table):
    """Per label ran on several machines, per machine and figure, the description of its values."""
    result = {}
    for label in table.labels:
        if len(table.machines(label)) > 1:
            result[label] = {machine or UNKNOWN_MACHINE: {
                figure.key: _described(table.values(label, figure.key, machine=machine)) for figure in DESCRIBED}
                for machine in table.machines(label)}
    return result


def _described(values):
    return None if values is None else stats.describe(values)


def logs(values):
    """The logs the ratios are taken on; a figure of 0 (or below, in a damaged file) counts as
    half its unit, so that it has a log."""
    return None if values is None else np.log(np.maximum(values, 0.5))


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


@dataclass(frozen=True)
class Judged:
    """One label against the baseline on one figure, with what judges it: the looks (rounds,
    alpha), the labels compared (Bonferroni's m), the threshold, and its pairs where it has them."""
    table: object
    baseline: str
    label: str
    figure: object
    looks: list
    compared: int
    threshold: float
    pairs: object = None
    dropped: list = field(default_factory=list)  # rounds left out of a blocked comparison: (rounds, kept, fell back)


def _row(s, j):
    return Comparison(j.label, j.baseline, j.figure.key, stats.ratio(s.estimate), stats.ratio_interval(s.ci), s.p,
                      s.level, s.verdict, s.n, s.baseline_n, s.decided_at,
                      equivalence_ci=stats.ratio_interval(s.equivalence_ci), looks=s.looks)


def _run_rows(j):
    """The rows of runs: of all of them over the looks, or of each machine and all machines."""
    if len(j.table.machines()) > 1:
        return list(_across_machines(j)), {}
    samples = [(rounds, alpha, logs(j.table.values(j.label, j.figure.key, rounds)),
                logs(j.table.values(j.baseline, j.figure.key, rounds))) for rounds, alpha in j.looks]
    s = stats.sequential(samples, j.compared, j.threshold)
    return [_row(s, j)], {rounds: list(stats.ratio_interval(interval)) for rounds, interval in s.look_intervals}


def _pair_rows(j):
    """A label against the baseline through its pairs: the signed-rank test of the pairs' log
    ratios, which holds whether the two sides of a pair share the machine's speed or compete
    for it."""
    d = np.log([r.ratio for r in j.pairs.ratios]) if j.pairs and j.pairs.ratios else None
    s = stats.sequential([(rounds, alpha, d, d) for rounds, alpha in j.looks], j.compared, j.threshold,
                         analyse=stats.paired_analysis)
    return [_row(s, j)], {}


def round_ratios(table, label, baseline, key, up_to):
    """The log ratio of the label's run to the baseline's run of the same round, of each round up
    to `up_to` that has both; and the rounds left out for lacking one."""
    mine, theirs = ({table.round(run): figures[key] for run, figures in zip(table.runs[name], table.figures[name])
                     if figures[key] is not None and table.round(run) <= up_to} for name in (label, baseline))
    whole = sorted(set(mine) & set(theirs))
    return (logs(np.array([mine[r] for r in whole])) - logs(np.array([theirs[r] for r in whole]))
            if whole else None), sorted(set(mine) ^ set(theirs))


def _block_rows(j):
    """A label against the baseline round by round: the exact signed-rank test of each round's log
    ratio, which takes the machine's drift between rounds out. Rounds without both runs are left
    out; with fewer than BLOCKED_FROM whole rounds left, the runs are compared as a whole."""
    samples, dropped = [], []
    for rounds, alpha in j.looks:
        d, missing = round_ratios(j.table, j.label, j.baseline, j.figure.key, rounds)
        samples.append((rounds, alpha, d, d))
        dropped = missing
    whole = 0 if samples[-1][2] is None else len(samples[-1][2])
    if whole < BLOCKED_FROM:
        rows, intervals = _run_rows(j)
        j.dropped.append((dropped, whole, True))
        return rows, intervals
    if dropped:
        j.dropped.append((dropped, whole, False))
    s = stats.sequential(samples, j.compared, j.threshold, analyse=stats.paired_analysis)
    return [_row(s, j)], {}


BLOCKS = "blocks"  # a solo design's runs compared round by round
ROWS = {SOLO.sampled: _run_rows, PAIRED.sampled: _pair_rows, BLOCKS: _block_rows}


def _across_machines(j):
    """A label against the baseline where the runs come from several machines: on each machine
    both ran on, and over all of them by the stratified test. The machines' own rows are a family
    of their own, at Bonferroni's level over them; where only one machine has both, its row is the
    one answer."""
    level = float(reach.ALPHA) / j.compared
    strata = [(machine, x, y) for machine in j.table.machines()
              for x, y in [(logs(j.table.values(j.label, j.figure.key, machine=machine)),
                            logs(j.table.values(j.baseline, j.figure.key, machine=machine)))]
              if x is not None and y is not None]
    if not strata:
        yield from _as_machines(j, level)
        return
    if len(strata) == 1:
        _, x, y = strata[0]
        yield _machine_row(j.label, j.baseline, j.figure, x, y, level, j.threshold, ALL_RUNS, ALL_RUNS)
        return
    verdicts, estimates = [], []
    for machine, x, y in strata:
        row = _machine_row(j.label, j.baseline, j.figure, x, y, level / len(strata), j.threshold, machine, ALL_RUNS)
        verdicts.append(row.verdict)
        estimates.append(math.log(row.ratio))
        yield row
    strata = [(x, y) for _, x, y in strata]
    combined = stats.stratified_shift_analysis(strata, level)
    verdict = combined.verdict(j.threshold)
    n, baseline_n = sum(len(x) for x, _ in strata), sum(len(y) for _, y in strata)
    if disagree(verdicts, estimates, combined.heterogeneity_p):
        yield Comparison(j.label, j.baseline, j.figure.key, None, None, combined.p, level, Verdict.MACHINES_DISAGREE,
                         n, baseline_n, heterogeneity_p=combined.heterogeneity_p)
        return
    shown = shown_interval(verdict, combined.ci, combined.equivalence_ci)
    yield Comparison(j.label, j.baseline, j.figure.key, stats.ratio(stats.clamp(combined.estimate, shown)),
                     stats.ratio_interval(combined.ci), combined.p, level, verdict, n, baseline_n,
                     equivalence_ci=stats.ratio_interval(combined.equivalence_ci),
                     heterogeneity_p=combined.heterogeneity_p)


ALL_RUNS = object()  # the machine of the row of all runs (None is a machine whose name no context tells)


def _machine_row(label, baseline, figure, x, y, level, threshold, machine, baseline_machine):
    """x's runs against y's by the exact rank test at `level`: on `machine` (ALL_RUNS: the row of
    all runs), against `baseline_machine` where that is another machine."""
    shift = stats.shift_analysis(x, y, level)
    verdict = stats.verdict_of(shift.ci, shift.equivalence_ci, threshold, shift.excludes_zero)
    shown = shown_interval(verdict, shift.ci, shift.equivalence_ci)
    return Comparison(label, baseline, figure.key, stats.ratio(stats.clamp(shift.estimate, shown)),
                      stats.ratio_interval(shift.ci), shift.p, level, verdict, len(x), len(y),
                      machine=None if machine is ALL_RUNS else machine or UNKNOWN_MACHINE,
                      equivalence_ci=stats.ratio_interval(shift.equivalence_ci),
                      baseline_machine=None if baseline_machine is ALL_RUNS else baseline_machine or UNKNOWN_MACHINE)


def _as_machines(j, level):
    """A label that shares no machine with the baseline: each of its machines against the
    baseline's machine, a comparison that takes in everything that differs between them; at
    Bonferroni's level over the label's machines, so that its rows hold at once."""
    where = j.table.machine_of(j.baseline)
    y = logs(j.table.values(j.baseline, j.figure.key, machine=where))
    sides = [(machine, logs(j.table.values(j.label, j.figure.key, machine=machine)))
             for machine in j.table.machines(j.label)]
    sides = [(machine, x) for machine, x in sides if x is not None and y is not None]
    for machine, x in sides:
        yield _machine_row(j.label, j.baseline, j.figure, x, y, level / len(sides), j.threshold, machine, where)


def machine_rows(table, threshold):
    """Each configuration ran on several machines: each other machine against the configuration's
    baseline machine on every figure, by the exact rank test, Bonferroni over the comparisons made."""
    made = [(label, machine) for label in table.labels if len(table.machines(label)) > 1
            for machine in table.machines(label) if machine != table.machine_of(label)]
    if not made:
        return
    level = float(reach.ALPHA) / len(made)
    for figure in FIGURES:
        for label, machine in made:
            where = table.machine_of(label)
            x = logs(table.values(label, figure.key, machine=machine))
            y = logs(table.values(label, figure.key, machine=where))
            if x is not None and y is not None:
                yield _machine_row(label, label, figure, x, y, level, threshold, machine, where)


def disagree(verdicts, estimates, heterogeneity_p):
    """Whether machines disagree on the direction of a difference: their own verdicts are
    opposite, or the test that they share one ratio rejects and their estimates lie on both
    sides of 1. Machines that differ only in the amount, none pointing the other way, keep the
    combined verdict, with a warning that the amounts differ."""
    if {Verdict.LOWER, Verdict.HIGHER} <= set(verdicts):
        return True
    both_sides = min(estimates) < 0 < max(estimates)
    return len(estimates) > 1 and heterogeneity_p <= float(reach.ALPHA) and both_sides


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


def _confounded(table, row):
    """The loud note of a label compared with the baseline across machines: the facts that differ."""
    where = row.baseline_machine
    facts = {machine: facts_differing(table.contexts.get(machine), table.contexts.get(where))
             for machine in table.machines(row.label)}
    return Finding(Kind.MACHINES_CONFOUNDED, row.label, values={
        "machines": [str(m) for m in table.machines(row.label)], "baseline": row.baseline,
        "baseline_machine": where, "facts": facts})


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


def varies(values):
    """Whether values vary by more than their floats' rounding: a correlation needs them to."""
    return len(values) > 1 and float(np.ptp(values)) > 1e-9 * max(1.0, float(np.max(np.abs(values))))


MIN_OVERLAP_SHARE = 0.5  # a pair whose sides ran together for less of the longer one's time is no pair


def paired(table, plan, baseline):
    """Per label and figure, the pairs of a paired matrix: each pair's ratio (the label's side
    over the baseline's), their geometric mean, the spread of their logs and the correlation of
    the sides. A pair counts when both sides finished and ran together for at least
    MIN_OVERLAP_SHARE of the longer side's time."""
    finished = {(run.label, run.index): (run, figures) for label in table.labels
                for run, figures in zip(table.runs[label], table.figures[label])}
    for label in [c.label for c in plan.configs[1:]]:
        pairs = [p for p in plan.planned_pairs() if p.label == label]
        for figure in FIGURES:
            rows, left_out, sides = [], [], []
            for pair in pairs:
                a, b = finished.get((label, pair.round)), finished.get((baseline, pair.baseline_run))
                if a is None or b is None:
                    if a is not None or b is not None:
                        left_out.append(pair.number)
                    continue
                (run_a, fig_a), (run_b, fig_b) = a, b
                longest = max(run_a.record.wall_s or 0, run_b.record.wall_s or 0)
                overlap = (run_a.record.pairing.overlap_s or 0) if run_a.record.pairing else 0
                share = overlap / longest if longest else 0.0
                if share < MIN_OVERLAP_SHARE or fig_a[figure.key] is None or fig_b[figure.key] is None:
                    left_out.append(pair.number)
                    continue
                x, y = (float(logs(np.array([fig[figure.key]]))[0]) for fig in (fig_a, fig_b))
                rows.append(PairRatio(pair.number, pair.round, pair.baseline_run, float(np.exp(x - y)),
                                      round(share, 3)))
                sides.append((x, y))
            if not rows and not left_out:
                continue
            diffs = np.array([x - y for x, y in sides])
            correlation = None
            if len(sides) >= 3 and varies([x for x, _ in sides]) and varies([y for _, y in sides]):
                correlation = float(scipy_stats.pearsonr([x for x, _ in sides], [y for _, y in sides])[0])
            yield Paired(label, figure.key, tuple(rows), float(np.exp(diffs.mean())) if len(diffs) else None,
                         float(np.std(diffs, ddof=1)) if len(diffs) > 1 else None, correlation, tuple(left_out))


def question(row):
    """The question a row answers, by name: the label (its row of all runs), or a configuration's
    machine against another; None for a machine's own row beside the row of all runs."""
    if row.machine is None:
        return row.label
    if row.baseline_machine is not None:  # a comparison of machines: said as one
        return f"{row.label} on {row.machine} against " + ("" if row.label == row.baseline else
                                                          f"{row.baseline} on ") + row.baseline_machine
    return None


def decisions(comparisons):
    """Per question: the figures of each verdict, in the figures' order."""
    found = {}
    for row in comparisons:
        if question(row) is not None:
            found.setdefault(question(row), {}).setdefault(row.verdict.value, []).append(row.figure)
    return tuple(Decision(label, {v: tuple(keys) for v, keys in verdicts.items()}) for label, verdicts in found.items())


ANSWER_DIFFERENCE = 0.10  # what an open answer says these runs find, and how many runs would
ANSWER_SAMPLES = 1000  # generated matrices behind that power: a sentence's rounded figure


def answers(comparisons, table):
    """Per question, its verdicts with their ratios; where the sum of read times is open, the power
    of these runs for a 10% difference in it, and the runs a label that would find it, from the
    spread of these runs (power.measured: its upper bound)."""
    rows = {}
    for row in comparisons:
        if question(row) is not None:
            rows.setdefault(question(row), []).append(row)
    found = []
    for name, mine in rows.items():
        verdicts = {}
        for row in mine:
            verdicts.setdefault(row.verdict.value, []).append((row.figure, row.ratio))
        reads = next((row for row in mine if row.figure == READS and row.verdict.wants_runs and row.level), None)
        power_of = _reads_power(table, reads) if reads is not None else {}
        found.append(Answer(name, {verdict: tuple(items) for verdict, items in verdicts.items()}, mine[0].n,
                            **power_of))
    return tuple(found)


def _reads_power(table, row):
    """What the runs of a row find of ANSWER_DIFFERENCE in the sum of read times, and the runs that
    would find it with 80% power, at the row's level; nothing where the runs give no spread."""
    if row.machine is None:  # each machine's runs a group of their own: machines are never pooled
        sides = [(machine, machine) for machine in table.machines()] if len(table.machines()) > 1 else [(..., ...)]
    else:
        sides = [(row.machine, row.baseline_machine or row.machine)]
    groups = [logs(table.values(label, READS, machine=machine)) for mine, theirs in sides
              for label, machine in ((row.label, mine), (row.baseline, theirs))]
    groups = [values for values in groups if values is not None]
    spread = power.measured(groups)
    if spread is None:
        return {}
    n = max(2, min(row.n, row.baseline_n))
    ratio = 1 + ANSWER_DIFFERENCE
    return {"difference": ANSWER_DIFFERENCE,
            "found": power.detection(n, spread, ratio, row.level, samples=ANSWER_SAMPLES),
            "needed": power.runs_for(ANSWER_DIFFERENCE, spread, row.level, 2, reach.MAX_RUNS,
                                     samples=ANSWER_SAMPLES)}


def efficiency_differences(table, baseline):
    """Median final efficiency of each label minus the baseline's, in points."""
    base = _finite(table.values(baseline, EFFICIENCY.key))
    for label in table.labels:
        other = _finite(table.values(label, EFFICIENCY.key))
        if label != baseline and base is not None and other is not None:
            yield EfficiencyPoints(label, baseline, float(100 * (np.median(other) - np.median(base))))


def _finite(values):
    """The values a report could tell (a damaged one's efficiency reads as NaN); None for none."""
    kept = None if values is None else values[np.isfinite(values)]
    return kept if kept is not None and len(kept) else None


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
