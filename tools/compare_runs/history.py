"""A machine's history of one configuration: each sitting's median and interval; the changes
found night by night (stats.changes: the alarm each sitting raised as the newest, and what the
whole series' split makes of it: segments, drifts, outliers), the one answer a sitting; and each
step from one sitting to the next (or to a sitting named) with its interval, judged against the
variation between sittings as well as within them.

A sitting (a matrix) is a level of variation of its own: the machine's speed moves between
sittings more than the runs of one sitting show. So a step's interval comes from the variance of
the difference of two sittings' mean logs, 2·σ_between² + σ_within²·(1/n_a + 1/n_b), both
variances from a one-way random-effects fit (stats.random_effects, REML at its exact optimum) of
the sittings up to the earlier of the two; Student's, with one degree of freedom fewer than those
sittings. With fewer than MIN_SITTINGS sittings the between part cannot be told, and the step's
within-sitting interval is shown as what it is, a lower bound on the width.
"""

import dataclasses
import math
from dataclasses import dataclass, field

import numpy as np
from scipy import stats as scipy_stats

from . import proof, reach, stats
from .stats import random_effects, segments as splits
from .defaults import DEFAULT_THRESHOLD, SHOWN_STEPS
from .figures import figure_of
from .history_methods import DEFAULT_METHOD, module_of
from .model.results import Described

MIN_SITTINGS = 3  # sittings up to the earlier side of a step, for the between-sitting variance
# The sittings that tell it: the most recent, since a machine's between-sitting part grows over weeks.
LOOKBACK = 30
CHANGE_LEVEL = 0.95  # of a change's interval, and a segment's


@dataclass(frozen=True)
class Sitting:
    folder: str
    started: str
    facts: dict
    binaries: tuple[str, ...]
    described: Described  # its runs: the median, its interval where the runs allow one, the range
    conditions: dict = None  # the median of each condition of its runs (figures.CONDITIONS): the machine busy, load
    alarm: "Alarm | None" = None  # what the history said when this sitting was the newest
    found: str = ""  # what the whole history's fit makes of it: "higher", "lower" (a change starts), "outlier", "drift"


@dataclass(frozen=True)
class Alarm:
    """What a night found that the night before had not, as of the sitting that was the newest:
    its kind ("newest": the newest sitting alone far from the level, a step or an outlier that the
    next sittings tell; "change"; "late": a change further back, found late; "drift"), its
    direction, the first sitting of what was found and how many sittings before the newest it
    lies, the ratio of the new level to the old (a drift: its ratio a sitting) with its interval,
    and the facts that changed there."""
    direction: str  # "higher" or "lower"
    first: str
    ratio: float
    ci: tuple[float, float]
    changed: dict
    kind: str = "change"
    ago: int = 0


@dataclass(frozen=True)
class Segment:
    """Sittings between two changes: the first and the last, how many, and the geometric mean of
    their sitting means with its interval (Student's, over the sittings; None for one sitting);
    for a drift, its level at its newest sitting, and its ratio a sitting with its interval. Its
    outliers are in its count and left out of its level."""
    first: str
    last: str
    sittings: int
    level: float
    ci: tuple[float, float] | None
    start: int = 0  # the first sitting's place in the history
    drift: float | None = None  # the ratio a sitting, for a drift
    drift_ci: tuple[float, float] | None = None
    outliers: int = 0


@dataclass(frozen=True)
class Step:
    """One sitting against an earlier one: the ratio of their geometric means and its interval (no
    word of its own: whether the machine changed is the changes' answer); the variances it was
    judged with; the facts that changed between them."""
    sitting: str
    against: str
    ratio: float
    ci: tuple[float, float] | None  # None: too few earlier sittings to tell how much the machine moves between them
    within_ci: tuple[float, float] | None  # the within-sitting interval alone, a lower bound on the width;
    # None where the two sittings have one run each
    sittings_used: int
    between_sd: float | None
    within_sd: float | None
    changed: dict  # fact: [before, after]
    index: int = 0  # the later sitting's place in the history (names may repeat)


DETECT_RUNS = (3, 5, 10, 20, 40)  # runs a sitting that `history --detect` shows, beside the history's own


@dataclass(frozen=True)
class Detect:
    """What a change of `difference` needs on this machine: the sitting level's sd and the runs'
    it was counted with (from the newest segment), and for each count of runs a sitting, the share
    of generated histories of `horizon` sittings that alarm within 1, 2, 3 sittings after it."""
    difference: float
    between_sd: float
    within_sd: float
    sittings_used: int
    runs_now: int  # the median runs a sitting of this history
    found: tuple[tuple[int, tuple[float, ...]], ...]


@dataclass(frozen=True)
class History:
    machine: str
    label: str
    figure: str
    sittings: tuple[Sitting, ...]
    steps: tuple[Step, ...]
    alpha: float
    threshold: float
    min_sittings: int = MIN_SITTINGS
    lookback: int = LOOKBACK
    segments: tuple[Segment, ...] = ()
    horizon: int = 20  # the histories --detect counts on
    detect: Detect | None = None
    sd: float | None = None  # the sittings' sd as the changes' fit took it (of the logs)
    rho: float = 0.0  # the lag-1 autocorrelation of the sitting means about their segments
    held: bool = True  # whether rho is within what chance gives independent sittings (2 of its sds, 1/√sittings)
    method: str = field(default=DEFAULT_METHOD, metadata={"transient": True})  # that found its changes


def judge(earlier, a, b, alpha=float(reach.ALPHA), threshold=DEFAULT_THRESHOLD):
    """Sitting b's logs against sitting a's, with `earlier` (the sittings before the later of the
    two, the earlier among them) telling the between-sitting variance: (log ratio, interval or
    None, within-only interval or None, verdict or None, sittings used, between sd, within sd).
    Where every earlier sitting has one run, the two parts cannot be told apart, and the spread of
    those sittings is taken whole for each side's (between and within sds None then)."""
    d = float(np.mean(b) - np.mean(a))
    pooled = np.concatenate([a - np.mean(a), b - np.mean(b)])
    within_ci = None
    if len(pooled) > 2:  # the runs of the two sittings tell their own noise
        within_only = float(np.sqrt(np.sum(pooled ** 2) / (len(pooled) - 2)) * math.sqrt(1 / len(a) + 1 / len(b)))
        q = float(scipy_stats.t.ppf(1 - alpha / 2, len(pooled) - 2))
        within_ci = (d - q * within_only, d + q * within_only)
    if len(earlier) < MIN_SITTINGS:
        return d, None, within_ci, None, len(earlier), None, None
    fitted = random_effects.variances(earlier)
    if fitted is None:  # one run a sitting: each sitting's value varies by both parts at once
        se, between_sd, within_sd = math.sqrt(2 * float(np.var([x[0] for x in earlier], ddof=1))), None, None
    else:
        between, within = fitted
        se = math.sqrt(2 * between + within * (1 / len(a) + 1 / len(b)))
        between_sd, within_sd = math.sqrt(between), math.sqrt(within)
    df = len(earlier) - 1
    half, eq_half = (float(scipy_stats.t.ppf(1 - level / 2, df)) * se for level in (alpha, 2 * alpha))
    ci, equivalence = (d - half, d + half), (d - eq_half, d + eq_half)
    verdict = stats.verdict_of(ci, equivalence, threshold)  # what the interval alone would say (the evidence's)
    return d, ci, within_ci, verdict, len(earlier), between_sd, within_sd


LOAD_STEP = 1.0  # a change of the load average by this much is a fact that changed between two sittings


def conditions_changed(before, after):
    """The machine's conditions that changed between two sittings, as facts: how long the runs
    waited for a CPU and how busy the rest of the machine was, where either sitting was busy, and
    the load where it moved by LOAD_STEP."""
    before, after = before or {}, after or {}
    changed = {}
    sides = [_busy_fact(before), _busy_fact(after)]
    if None not in sides and any(busy for _, busy in sides):
        changed["machine busy"] = [text for text, _ in sides]
    load = [before.get("load"), after.get("load")]
    if None not in load and (abs(load[1] - load[0]) >= LOAD_STEP or "machine busy" in changed):
        changed["load"] = [f"{v:.1f}" for v in load]
    return changed


def _busy_fact(conditions):
    """(how busy a sitting's machine was, in words; whether busy), or None where unknown."""
    others, waited = conditions.get("others_busy"), conditions.get("waited")
    if others is None and waited is None:
        return None
    busy = (others is not None and others > proof.BUSY_LIMIT) or (waited is not None and waited > proof.WAIT_LIMIT)
    parts = ([] if waited is None else [f"waited {waited:.0%} for a CPU"]) + \
        ([] if others is None else [f"{max(others, 0.0):.2f} CPUs"])
    return ", ".join(parts) + (" (BUSY)" if busy else ""), busy


def analyse(machine, label, figure, rows, against=None, threshold=DEFAULT_THRESHOLD, last=SHOWN_STEPS,
            judged=True, difference=None, nights=True, method=DEFAULT_METHOD):
    """The history from the store's rows (Store.history): each sitting described, the steps into
    the `last` sittings judged (all, for None; none, without `judged`); the changes found night by
    night by `method` (`nights`; else the segments of one split alone); with a `difference`, what a
    change of it needs."""
    rows = [row for row in rows if row["values"]]
    sittings = []
    for row in rows:
        conditions = {key: float(np.median(values)) if values else None
                      for key, values in row.get("conditions", {}).items()}
        sittings.append(Sitting(row["folder"], row["started"], row["facts"], tuple(row["binaries"]),
                                stats.describe(np.array(row["values"], dtype=float)), conditions))
    logs = [np.log(np.maximum(np.array(row["values"], dtype=float), 0.5)) for row in rows]
    steps = []
    names = [row["folder"] for row in rows]
    for i in [] if not judged else range(max(1, len(rows) - last) if last else 1, len(rows)):
        j = names.index(against) if against is not None else i - 1
        if j == i:
            continue
        upto = logs[max(0, max(i, j) - LOOKBACK):max(i, j)]  # the sittings before the later of the two
        d, ci, within_ci, _, used, between_sd, within_sd = judge(upto, logs[j], logs[i], threshold=threshold)
        steps.append(Step(names[i], names[j], stats.ratio(d), stats.ratio_interval(ci),
                          stats.ratio_interval(within_ci), used, between_sd, within_sd,
                          facts_changed(rows[j], rows[i], sittings[j], sittings[i]), i))
    found = History(machine, label, figure, (), tuple(steps), float(reach.ALPHA), threshold, method=method)
    found = found_changes(found, rows, sittings, logs, nights, floor(figure, sittings))
    return found if difference is None else dataclasses.replace(found, detect=detect(found, logs, difference))


def floor(figure, sittings):
    """The least sd of a figure's sitting means, as a log: its resolution at its level, so that a
    figure that hardly moves (a working set in whole MiB) is not split by one unit."""
    level = float(np.median([s.described.median for s in sittings])) if sittings else 0.0
    return 0.0 if level <= 0 else math.log1p(figure_of(figure).resolution / level)


def detect(h, logs, difference):
    """What a change of `difference` needs, counted with the variances of the newest segment's
    sittings (all of them where it has fewer than MIN_SITTINGS); None where they cannot tell them."""
    newest = h.segments[-1].sittings if h.segments else 0
    used = logs[-newest:] if newest >= MIN_SITTINGS else logs
    fitted = random_effects.variances(used) if len(used) >= MIN_SITTINGS else None
    if fitted is None:
        return None
    between, within = fitted
    now = int(np.median([len(x) for x in logs]))
    shift = math.log1p(difference)
    found = tuple((runs, module_of(h.method).found_within(shift, math.sqrt(between + within / runs)))
                  for runs in sorted(set(DETECT_RUNS) | {now}))
    return Detect(difference, math.sqrt(between), math.sqrt(within), len(used), now, found)


def facts_changed(row_a, row_b, a, b):
    """The facts, binaries and conditions that differ from sitting a to sitting b: fact: [before, after]."""
    changed = {fact: [row_a["facts"].get(fact), row_b["facts"].get(fact)] for fact in row_b["facts"]
               if row_a["facts"].get(fact) != row_b["facts"].get(fact)}
    if row_a["binaries"] != row_b["binaries"]:
        changed["binary"] = [", ".join(x[:12] for x in row_a["binaries"]), ", ".join(x[:12] for x in row_b["binaries"])]
    changed.update(conditions_changed(a.conditions, b.conditions))
    return changed


def found_changes(h, rows, sittings, logs, nights=True, least=0.0):
    """The history with its changes: each sitting with the alarm it raised as the newest (with
    `nights`; else none: a chart of another figure needs only its segments, from one split) and what
    the whole series' split makes of it, the segments, the sittings' sd and their autocorrelation."""
    means = np.array([float(np.mean(x)) for x in logs])
    if not len(means):
        return h
    if nights:
        method = module_of(h.method)
        told = method.nightly(means, least)
        marked = [dataclasses.replace(sitting, alarm=_alarm(rows, sittings, means, *told[i], i) if told[i][1] else None)
                  for i, sitting in enumerate(sittings)]
        final = method.final(means, least, told)
    else:  # a chart's segments alone: the whole series split once, no night told
        marked, final = list(sittings), splits.fit(means, least)
    words = {start: ("higher" if d > 0 else "lower") for start, d in
             zip(final.starts[1:], splits.directions(means, final))}
    words.update({start: "drift" for start, slope in zip(final.starts, final.drifts) if slope is not None})
    words.update({i: "outlier" for i in final.outliers})
    marked = [dataclasses.replace(s, found=words.get(i, "")) for i, s in enumerate(marked)]
    segments = tuple(segment(marked, means, a, b, final, slope)
                     for (a, b), slope in zip(final.segments(), final.drifts))
    return dataclasses.replace(h, sittings=tuple(marked), segments=segments, sd=final.sd, rho=final.rho,
                               held=final.rho <= 2 / math.sqrt(max(final.count - len(final.outliers), 1)))


KINDS = ("change", "newest", "late", "drift")  # a night's alarm said first, where it found several


def _alarm(rows, sittings, means, fit, found, newest):
    """A night's alarm (the first of its kinds in KINDS): the ratio of what it found, with its
    interval (a look's own; else the night's split's)."""
    chosen = min(found, key=lambda a: KINDS.index(a.kind))
    at = chosen.at
    if chosen.shift is not None:
        shift, (low, high) = chosen.shift, chosen.ci
    elif chosen.kind == "drift":
        slope, half = _drift(means, fit, len(fit.starts) - 1)
        shift, low, high = slope, slope - half, slope + half
    else:
        shift, half = _shift(means, fit, at)
        low, high = shift - half, shift + half
    ratio, ci = math.exp(shift), (math.exp(low), math.exp(high))
    changed = facts_changed(rows[at - 1], rows[at], sittings[at - 1], sittings[at]) if at > 0 else {}
    return Alarm("higher" if chosen.direction > 0 else "lower", sittings[at].folder, ratio, ci, changed, chosen.kind,
                 newest - at)


def _t(fit):
    """Student's quantile of a change's interval, at the degrees of freedom of the split's sd."""
    return float(scipy_stats.t.isf((1 - CHANGE_LEVEL) / 2, fit.df))


def _shift(means, fit, at):
    """The log ratio of the segment from `at` on to the one before it, at the change, with its half
    interval: where a segment drifts, its line's value next to the change."""
    bounds = fit.segments()
    k = next(i for i, (a, b) in enumerate(bounds) if a <= at < b)
    if k == 0:  # a change the split no longer has: the sittings on either side of it
        return float(np.mean(means[at:])) - float(np.mean(means[:at])), math.inf
    before, after = fit.kept(*bounds[k - 1]), fit.kept(*bounds[k])
    old = _value(means, before, fit.drifts[k - 1], at - 1)
    new = _value(means, after, fit.drifts[k], at)
    return new - old, _t(fit) * fit.sd * math.sqrt(1 / len(before) + 1 / len(after))


def _value(means, kept, slope, x):
    """A segment's level, or its line's value at sitting x where it drifts."""
    level = float(np.mean(means[kept]))
    return level if slope is None else level + slope * (x - float(np.mean(kept)))


def _drift(means, fit, k):
    """A drift's slope a sitting (log) and its half interval."""
    kept = np.array(fit.kept(*fit.segments()[k]), dtype=float)
    return fit.drifts[k], _t(fit) * fit.sd / math.sqrt(float(((kept - kept.mean()) ** 2).sum()))


def segment(sittings, means, a, b, fit, slope):
    """The segment of sittings a to b − 1, its outliers left out: its level, the geometric mean of
    its sitting means, with Student's interval over them at the history's level; for a drift, its
    line's value at its newest sitting, with the line's interval there, and its ratio a sitting."""
    kept = fit.kept(a, b)
    mine = means[kept]
    level, ci, drift, drift_ci = float(np.mean(mine)), None, None, None
    if slope is not None:
        x = np.array(kept, dtype=float)
        sxx = float(((x - x.mean()) ** 2).sum())
        level = level + slope * (b - 1 - x.mean())
        half = _t(fit) * fit.sd * math.sqrt(1 / len(x) + (b - 1 - x.mean()) ** 2 / sxx)
        ci = (math.exp(level - half), math.exp(level + half))
        _, slope_half = _drift(means, fit, fit.starts.index(a))
        drift, drift_ci = math.exp(slope), (math.exp(slope - slope_half), math.exp(slope + slope_half))
    elif len(mine) > 1:
        half = float(scipy_stats.t.isf(float(reach.ALPHA) / 2, len(mine) - 1)) * float(np.std(mine, ddof=1)) / \
            math.sqrt(len(mine))
        ci = (math.exp(level - half), math.exp(level + half))
    return Segment(sittings[a].folder, sittings[b - 1].folder, b - a, math.exp(level), ci, a, drift, drift_ci,
                   b - a - len(kept))
