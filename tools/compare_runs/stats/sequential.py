"""Several looks at one comparison: each interval the intersection of its looks', and looks whose
intervals are disjoint said so instead of a verdict."""

from dataclasses import dataclass

from ..verdicts import Verdict, shown_interval
from .intervals import clamp, intersect, shift_analysis, verdict_of


@dataclass(frozen=True)
class Sequential:
    """A comparison over its looks: the estimate (inside the interval shown), the intervals
    intersected over the looks, the verdict, the look from which it has held, and the two looks
    whose intervals are disjoint, when they are."""
    estimate: float | None
    ci: tuple[float, float] | None
    equivalence_ci: tuple[float, float] | None
    p: float | None
    level: float | None
    verdict: Verdict
    n: int
    baseline_n: int
    decided_at: int | None
    looks: tuple[int, int] | None
    look_intervals: tuple[tuple[int, tuple[float, float]], ...]


EMPTY = object()  # the looks' intervals are disjoint


def _meet(a, b):
    """The intersection so far (None: no interval yet; EMPTY: the looks' intervals are disjoint)
    with a look's interval."""
    if a is EMPTY or b is None:
        return a
    joint = intersect(a, b)
    return EMPTY if joint is None else joint


def _disjoint(a, b):
    """Whether two looks' intervals, each (interval, excludes 0), share no shift: their closures
    are disjoint, or meet only at 0, which one of them excludes."""
    joint = intersect(a[0], b[0])
    return joint is None or (joint == (0.0, 0.0) and (a[1] or b[1]))


def _look(seen, rounds, shift, ci, excludes):
    """A look's interval taken in: (the looks that disagree, or None; the intervals' meet; whether
    the meet excludes 0), and the look noted in `seen`."""
    mine = (shift.ci, shift.excludes_zero)
    earlier = next((r for r, interval, out in seen if _disjoint((interval, out), mine)), None)
    seen.append((rounds, shift.ci, shift.excludes_zero))
    if earlier is not None:
        return (earlier, rounds), ci, excludes
    return None, _meet(ci, shift.ci), excludes or shift.excludes_zero


def _decided_at(verdicts, verdict):
    """The look from which on the last verdict held, where it decides (or the looks disagree)."""
    decided_at = None
    if verdict.decided or verdict is Verdict.LOOKS_DISAGREE:
        for rounds, v in reversed(verdicts):
            if v != verdict:
                break
            decided_at = rounds
    return decided_at


def sequential(samples, compared, threshold, analyse=shift_analysis):
    """One comparison over its looks. samples: (runs per label at the look, the look's alpha, x,
    y) of each look reached, x and y the logs of the runs up to it (for a paired design,
    `analyse` takes the pairs' differences as x, and y is ignored). Each look's intervals are
    at its alpha / compared; each is intersected with the earlier looks'. Two-sided intervals
    that are disjoint cannot all cover the truth, which the design promises with 1 - alpha: the
    looks disagree, and that is the verdict from then on. (Equivalence intervals that are
    disjoint only leave no `same`.)"""
    ci = equivalence = None
    excludes = False
    shift = level = None
    n = baseline_n = 0
    verdicts, seen = [], []
    conflict = None
    for rounds, alpha, x, y in samples:
        if x is None or y is None or len(x) == 0 or len(y) == 0:
            continue
        n, baseline_n = len(x), len(y)
        look_level = float(alpha) / compared
        shift = analyse(x, y, look_level)
        if alpha <= 0:
            continue  # a look that spends nothing decides nothing
        level = look_level
        if conflict is None and shift.ci is not None:
            conflict, ci, excludes = _look(seen, rounds, shift, ci, excludes)
        equivalence = _meet(equivalence, shift.equivalence_ci)
        verdicts.append((rounds, Verdict.LOOKS_DISAGREE if conflict else
                         verdict_of(ci, None if equivalence is EMPTY else equivalence, threshold, excludes)))
    if shift is None:
        return Sequential(None, None, None, None, None, Verdict.TOO_FEW, 0, 0, None, None, ())
    verdict = verdicts[-1][1] if verdicts else Verdict.TOO_FEW
    decided_at = _decided_at(verdicts, verdict)
    if conflict or equivalence is EMPTY:
        equivalence = None
    if conflict:
        ci = None
    shown = shown_interval(verdict, ci, equivalence)
    return Sequential(clamp(shift.estimate, shown), ci, equivalence, shift.p, level, verdict, n, baseline_n,
                      decided_at, conflict, tuple((r, interval) for r, interval, _ in seen))
