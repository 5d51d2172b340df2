"""Machines: a label against the baseline where the runs come from several machines, each machine
its own row at its share of the level, and machines against one another."""

import math

from .. import reach, stats
from ..context import facts_differing
from ..figures import DESCRIBED, FIGURES
from ..model.results import Comparison, Finding, Kind, UNKNOWN_MACHINE
from ..verdicts import Verdict, shown_interval
from .runs import logs, _described


def machine_statistics(table):
    """Per label ran on several machines, per machine and figure, the description of its values."""
    result = {}
    for label in table.labels:
        if len(table.machines(label)) > 1:
            result[label] = {machine or UNKNOWN_MACHINE: {
                figure.key: _described(table.values(label, figure.key, machine=machine)) for figure in DESCRIBED}
                for machine in table.machines(label)}
    return result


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


def _confounded(table, row):
    """The loud note of a label compared with the baseline across machines: the facts that differ."""
    where = row.baseline_machine
    facts = {machine: facts_differing(table.contexts.get(machine), table.contexts.get(where))
             for machine in table.machines(row.label)}
    return Finding(Kind.MACHINES_CONFOUNDED, row.label, values={
        "machines": [str(m) for m in table.machines(row.label)], "baseline": row.baseline,
        "baseline_machine": where, "facts": facts})
