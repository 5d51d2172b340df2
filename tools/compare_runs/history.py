"""A machine's history of one configuration: each sitting's median and interval, and each step
from one sitting to the next (or to a sitting named) judged against the variation between
sittings as well as within them.

A sitting (a matrix) is a level of variation of its own: the machine's speed moves between
sittings more than the runs of one sitting show. So a step is judged with the variance of the
difference of two sittings' mean logs, 2·σ_between² + σ_within²·(1/n_a + 1/n_b), both
variances taken from a one-way random-effects fit (statsmodels' MixedLM, REML) of every sitting
up to the earlier of the two; the interval is Student's with one degree of freedom fewer than
those sittings. With fewer than MIN_SITTINGS sittings the between part cannot be told: the step
gets no verdict and its within-sitting interval is shown as what it is, a lower bound on the width.
"""

import dataclasses
import math
from dataclasses import dataclass

import numpy as np
from scipy import stats as scipy_stats

from . import proof, reach, stats
from .stats import changes as change_points, random_effects
from .defaults import DEFAULT_THRESHOLD, SHOWN_STEPS
from .model.results import Described
from .verdicts import Verdict, shown_interval

MIN_SITTINGS = 3  # sittings up to the earlier side of a step, for the between-sitting variance
# The sittings that tell it: the most recent, since a machine's between-sitting part grows over weeks.
LOOKBACK = 30


@dataclass(frozen=True)
class Sitting:
    folder: str
    started: str
    facts: dict
    binaries: tuple[str, ...]
    described: Described  # its runs: the median, its interval where the runs allow one, the range
    conditions: dict = None  # the median of each condition of its runs (figures.CONDITIONS): the machine busy, load
    alarm: "Alarm | None" = None  # what the history said when this sitting was the newest


@dataclass(frozen=True)
class Alarm:
    """A change found when a sitting was the newest: its direction, the first sitting after it, the
    ratio of the new segment's geometric mean to the old one's with its interval, and the facts that
    changed across it."""
    direction: str  # "higher" or "lower"
    first: str
    ratio: float
    ci: tuple[float, float]
    changed: dict


@dataclass(frozen=True)
class Segment:
    """Sittings between two changes: the first and the last, how many, and the geometric mean of
    their sitting means with its interval (Student's, over the sittings; None for one sitting)."""
    first: str
    last: str
    sittings: int
    level: float
    ci: tuple[float, float] | None
    start: int = 0  # the first sitting's place in the history


@dataclass(frozen=True)
class Step:
    """One sitting against an earlier one: the ratio of their geometric means, its interval,
    the verdict; the variances it was judged with; the facts that changed between them."""
    sitting: str
    against: str
    ratio: float
    ci: tuple[float, float] | None  # None: no verdict (too few earlier sittings)
    within_ci: tuple[float, float] | None  # the within-sitting interval alone, a lower bound on the width;
    # None where the two sittings have one run each
    verdict: Verdict | None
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
    horizon: int = change_points.HORIZON
    detect: Detect | None = None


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
    verdict = stats.verdict_of(ci, equivalence, threshold)
    return d, shown_interval(verdict, ci, equivalence) or ci, within_ci, verdict, len(earlier), between_sd, within_sd


LOAD_STEP = 1.0  # a change of the load average by this much is a fact that changed between two sittings


def conditions_changed(before, after):
    """The machine's conditions that changed between two sittings, as facts: how busy the rest of
    the machine was where either sitting was busy, and the load where it moved by LOAD_STEP."""
    before, after = before or {}, after or {}
    changed = {}
    busy = [before.get("others_busy"), after.get("others_busy")]
    if None not in busy and max(busy) > proof.BUSY_LIMIT:
        changed["machine busy"] = [f"{b:.2f} CPUs" + (" (BUSY)" if b > proof.BUSY_LIMIT else "") for b in busy]
    load = [before.get("load"), after.get("load")]
    if None not in load and (abs(load[1] - load[0]) >= LOAD_STEP or "machine busy" in changed):
        changed["load"] = [f"{v:.1f}" for v in load]
    return changed


def analyse(machine, label, figure, rows, against=None, threshold=DEFAULT_THRESHOLD, last=SHOWN_STEPS,
            judged=True, difference=None):
    """The history from the store's rows (Store.history): each sitting described, the steps into
    the `last` sittings judged (all, for None; none, without `judged`); with a `difference`, what
    a change of it needs."""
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
        d, ci, within_ci, verdict, used, between_sd, within_sd = judge(upto, logs[j], logs[i], threshold=threshold)
        steps.append(Step(names[i], names[j], stats.ratio(d), stats.ratio_interval(ci),
                          stats.ratio_interval(within_ci), verdict, used, between_sd, within_sd,
                          facts_changed(rows[j], rows[i], sittings[j], sittings[i]), i))
    sittings, segments = found_changes(rows, sittings, logs)
    found = History(machine, label, figure, tuple(sittings), tuple(steps), float(reach.ALPHA), threshold,
                    segments=segments)
    return found if difference is None else dataclasses.replace(found, detect=detect(found, logs, difference))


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
    found = tuple((runs, change_points.found_within(shift, math.sqrt(between + within / runs)))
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


def found_changes(rows, sittings, logs):
    """The sittings with the alarm each raised as the newest, and the segments between the changes."""
    means = np.array([float(np.mean(x)) for x in logs])
    found = change_points.changes(means)
    raised = {change.raised: change for change in found}
    marked = []
    for i, sitting in enumerate(sittings):
        change = raised.get(i)
        alarm = None if change is None else Alarm(
            "higher" if change.shift > 0 else "lower", sittings[change.at].folder, stats.ratio(change.shift),
            stats.ratio_interval(change.ci), facts_changed(rows[change.at - 1], rows[change.at],
                                                           sittings[change.at - 1], sittings[change.at]))
        marked.append(dataclasses.replace(sitting, alarm=alarm))
    return marked, tuple(segment(sittings, means, a, b) for a, b in change_points.segments(len(means), found))


def segment(sittings, means, a, b):
    """The segment of sittings a to b − 1: its level, the geometric mean of its sitting means, with
    Student's interval over them at the history's level."""
    mine = means[a:b]
    level = float(np.mean(mine))
    ci = None
    if len(mine) > 1:
        half = float(scipy_stats.t.isf(float(reach.ALPHA) / 2, len(mine) - 1)) * float(np.std(mine, ddof=1)) / \
            math.sqrt(len(mine))
        ci = (math.exp(level - half), math.exp(level + half))
    return Segment(sittings[a].folder, sittings[b - 1].folder, b - a, math.exp(level), ci, a)
