"""A row of a comparison: one label against the baseline on one figure, what judges it, and the
row of its runs over the looks (or, from several machines, of each machine)."""

from dataclasses import dataclass, field

from .. import stats
from ..model.results import Comparison
from .machines import _across_machines
from .runs import logs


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
