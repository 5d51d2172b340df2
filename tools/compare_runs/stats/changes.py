"""Changes in a series of sitting means (logs), told night by night as a nightly check tells them.

Each night, the newest WINDOWS sittings are looked at against every sitting of the newest segment
(the night before's split, its outliers left out, at least MIN_BEFORE of them), by the pooled
two-sample t test on sitting means, whose variance carries the sitting level. A look whose p, as
a normal score, passes one limit for the whole history times its window's weight raises an
alarm; the change it found is then kept by every later split, at the sitting where the newest
sittings put it. The limit is fixed by construction: A/A histories
of HORIZON sittings pass it at some look with probability ALPHA (counted on independent normal
sitting means: the pooled t is pivotal).

Then the whole series is split again with hindsight (segments.fit): a change further back than
the newest RECENT sittings that no night told, whose two segments lie as far apart as a look must
find, is that night's alarm too, said as found late; a drift at the newest sittings that no night
told, its slope as strong, too. The looks spend LOOKS_ALPHA of the history's ALPHA, the hindsight
the rest (counted on generated histories: tools/tests/design_evidence.py changes). A sitting
whose look alarmed that the next nights show to be an outlier starts no segment: the split
leaves it out, and says so.

The method is the history's "looks" (history_methods.py): this module offers what a method must.

An alarm's kind: "newest" (the newest sitting alone: a step, or an outlier that the next sittings
tell), "change", "late" or "drift"."""

import functools
from dataclasses import dataclass

import numpy as np
from scipy import stats

from . import segments

WINDOWS = (1, 2, 3)  # the newest sittings judged together: a large change at once, a smaller one in 3
WEIGHTS = (1.15, 1.1, 1.0)  # each window's share of the limit: a large change the night it lands, a smaller one in 3
MIN_BEFORE = 8  # sittings of the newest segment that a look needs: fewer tell the sitting level too loosely
HORIZON = 20  # the history over which false alarms are held to ALPHA
ALPHA = 0.05
LOOKS_ALPHA = 0.042  # of ALPHA, what the looks spend: the rest is the hindsight's (changes found late, drifts)
CALIBRATION_HISTORIES = 40_000
CALIBRATION_SEED = 20261217
CRITICAL = 2.9447  # critical(HORIZON, LOOKS_ALPHA), counted once: the calibration takes a second or two
TOLERANCE = 2  # a change placed within this many sittings of a known one is that one
DRIFT_TOLERANCE = 10  # a drift that starts within this many sittings of one told is that one
LATE_WEIGHT = 1.5  # of the limit, what a change the split found, or a drift, must pass: the split chose it
WINDOW = 100  # the newest sittings a night splits again: a change further back was found by then, or is told at the end
HINDSIGHT_FROM = 10  # sittings before the hindsight's split alarms: fewer tell too little
RECENT = 3  # a change among the newest this many sittings is a change; further back, found late
DETECT_HISTORIES = 600  # generated histories --detect counts a power on: within ±4% at 50%
DETECT_SEED = 20261218


@dataclass(frozen=True)
class Alarm:
    """What a night found that the night before had not: its kind, the newest sitting then
    (`raised`), the first sitting of what was found (`at`), its direction (+1 or -1), and, for a
    look's, the log shift and its interval at the look's level."""
    raised: int
    at: int
    kind: str
    direction: int
    shift: float | None = None
    ci: tuple[float, float] | None = None


def _pooled(before, after):
    """(log shift, standard error, degrees of freedom) of the sitting means `after` against
    `before`: the pooled two-sample t's parts."""
    before, after = np.asarray(before, dtype=float), np.asarray(after, dtype=float)
    df = len(before) + len(after) - 2
    ss = float(((before - before.mean()) ** 2).sum() + ((after - after.mean()) ** 2).sum())
    return float(after.mean() - before.mean()), float(np.sqrt(ss / df * (1 / len(before) + 1 / len(after)))), df


def look(before, after, widen=1.0):
    """(normal score, log shift, standard error, degrees of freedom) of the sitting means `after`
    against `before`: the pooled two-sample t (its error widened by `widen`), its p as a normal
    score with the t's sign."""
    shift, se, df = _pooled(before, after)
    return _score(shift, se * widen, df), shift, float(se * widen), df


def _score(shift, se, df):
    """A shift's t (of standard error `se`) as a normal score: its p's, with the t's sign."""
    if se <= 0:
        return 0.0 if shift == 0 else float(np.copysign(np.inf, shift))
    t = shift / se
    return float(np.copysign(stats.norm.isf(stats.t.sf(abs(t), df)), t))


def _scores(means):
    """Every look's weighted score over a block of series (rows) with no change found: (rows, sittings, windows)."""
    rows, count = means.shape
    out = np.full((rows, count, len(WINDOWS)), np.nan)
    for newest in range(count):
        for j, k in enumerate(WINDOWS):
            split = newest - k + 1
            if split < MIN_BEFORE:
                continue
            a, b = means[:, :split], means[:, split:newest + 1]
            df = a.shape[1] + b.shape[1] - 2
            ss = ((a - a.mean(1, keepdims=True)) ** 2).sum(1) + ((b - b.mean(1, keepdims=True)) ** 2).sum(1)
            t = (b.mean(1) - a.mean(1)) / (np.sqrt(ss / df) * np.sqrt(1 / a.shape[1] + 1 / b.shape[1]))
            out[:, newest, j] = np.sign(t) * stats.norm.isf(stats.t.sf(np.abs(t), df)) / WEIGHTS[j]
    return out


@functools.lru_cache(maxsize=None)
def critical(horizon=HORIZON, alpha=LOOKS_ALPHA):
    """The weighted normal score a look must pass: A/A histories of `horizon` sittings pass it at
    some look with probability `alpha` (counted, with a fixed seed, on CALIBRATION_HISTORIES of them)."""
    means = np.random.default_rng(CALIBRATION_SEED).standard_normal((CALIBRATION_HISTORIES, horizon))
    with np.errstate(invalid="ignore"):
        largest = np.nanmax(np.abs(_scores(means)), axis=(1, 2), initial=0.0)
    return float(np.quantile(largest, 1 - alpha))


@functools.lru_cache(maxsize=None)
def _t_limit(level, df):
    """The |t| a look of `df` degrees of freedom must pass: its p below `level`."""
    return float(stats.t.isf(level / 2, df))


LEVELS = tuple(float(2 * stats.norm.sf(CRITICAL * weight)) for weight in WEIGHTS)  # the p each window's look must reach


def looks(y, kept, newest, widen=1.0):
    """The looks of the night whose newest sitting is `newest`, against the sittings `kept` (the
    newest segment's, outliers left out): the alarm of the one that passes its limit by most, or None."""
    best = None
    for k, weight, level in zip(WINDOWS, WEIGHTS, LEVELS):
        split = newest - k + 1
        before = [i for i in kept if i < split]
        if len(before) < MIN_BEFORE:
            continue
        a, b = y[before], y[split:newest + 1]
        shift, se, df = _pooled(a, b)
        if shift == 0 or abs(shift) <= _t_limit(level, df) * se * widen:
            continue
        score = _score(shift, se * widen, df)
        if abs(score) > CRITICAL * weight and (best is None or abs(score) / weight > abs(best[0]) / best[1]):
            half = _t_limit(level, df) * se * widen
            at = placed(y, kept, split, newest)
            best = (score, weight, Alarm(newest, at, "newest" if at == newest else "change", 1 if shift > 0 else -1,
                                         shift, (shift - half, shift + half)))
    return None if best is None else best[2]


def placed(y, kept, split, newest):
    """Where the newest sittings put a change a look found at `split`: of the sittings within
    TOLERANCE of it, the one that splits the segment's sittings (and the newest) into the two most
    different levels, MIN_BEFORE before it at least."""
    pool = [i for i in kept if i < split] + list(range(split, newest + 1))
    best, where = -1.0, split
    for at in range(max(split - TOLERANCE, 0), min(split + TOLERANCE, newest) + 1):
        a, b = [y[i] for i in pool if i < at], [y[i] for i in pool if i >= at]
        if len(a) < MIN_BEFORE or not b:
            continue
        gain = len(a) * len(b) / (len(a) + len(b)) * (np.mean(b) - np.mean(a)) ** 2
        if gain > best:
            best, where = gain, at
    return where


def nightly(y, floor=0.0, first=0):
    """Each night's split of the series up to it and what it found that no night before had told:
    [(segments.Fit, [Alarm])], a night from sitting `first` on (the nights before it are told too,
    for what they alarmed on)."""
    y = np.asarray(y, dtype=float)
    nights, told, before = [], [], None
    for k in range(1, len(y) + 1):
        now, found = _night(y[:k], floor, told, before)
        told += found
        if k > first:
            nights.append((now, found))
        before = now
    return nights


def _night(y, floor, told, before):
    """A night: the looks against the night before's newest segment, then the whole series split
    again, keeping the changes looks alarmed on (those the split now calls outliers aside)."""
    newest = len(y) - 1
    found = []
    if before is not None and not _drifting(before):
        alarm = looks(y, _reference(before, told), newest)
        if alarm is not None:
            found.append(alarm)
    now = window_fit(y, floor, kept_changes([*told, *found]))
    if before is not None and len(y) >= HINDSIGHT_FROM:
        found += _hindsight(y, now, before, [*told, *found])
    return now, found


def final(y, floor, nights):
    """The whole series' split after its nights (nightly's): the newest night's, where its window
    held every sitting; else split once more, keeping every change the looks alarmed on."""
    if len(y) <= WINDOW:
        return nights[-1][0]
    return segments.fit(np.asarray(y, dtype=float), floor, kept_changes([a for _, found in nights for a in found]))


def kept_changes(told):
    """The changes every later split keeps: those the looks alarmed on."""
    return [a.at for a in told if a.kind in ("newest", "change")]


def window_fit(y, floor, kept):
    """A night's split: of the newest WINDOW sittings (the whole series where it is no longer),
    the sittings before them one segment with the first of the window's."""
    start = max(0, len(y) - WINDOW)
    if start == 0:
        return segments.fit(y, floor, kept)
    sub = segments.fit(y[start:], floor, [k - start for k in kept if k >= start])
    return segments.Fit((0,) + tuple(s + start for s in sub.starts[1:]), sub.drifts,
                        tuple(o + start for o in sub.outliers), sub.sd, sub.df, sub.rho, len(y))


def _reference(fit, told):
    """The sittings the looks judge the newest against: those since the last change told (a look's
    or one found late; a told sitting that the split calls an outlier starts nothing), within the
    newest WINDOW, outliers left out."""
    starts = [a.at for a in told if a.kind != "drift" and a.at not in fit.outliers]
    return fit.kept(max([*starts, fit.count - 1 - WINDOW, 0]), fit.count)


def _drifting(fit):
    """Whether the newest segment drifts: its sittings step on in the drift's direction, which the
    drift says, not a look each night."""
    return fit.drifts[-1] is not None


def _hindsight(y, now, before, told):
    """What the night's split has that no night told, as strong as a look must be: a change further
    back than the newest RECENT sittings (found late), its two segments' sittings apart by the pooled
    t; a drift at the newest sittings, by its slope's t."""
    newest = len(y) - 1
    known = list(zip(before.starts[1:], segments.directions(y[:-1], before))) + \
        [(a.at, a.direction) for a in told if a.kind != "drift"]
    bounds = now.segments()
    new = []
    for k, direction in enumerate(segments.directions(y, now), start=1):
        start = now.starts[k]
        if start > newest - RECENT or any(abs(start - other) <= TOLERANCE and d == direction for other, d in known):
            continue
        a, b = now.kept(*bounds[k - 1]), now.kept(*bounds[k])
        if len(a) >= 2 and len(b) >= 2 and abs(look(y[a], y[b])[0]) > CRITICAL * LATE_WEIGHT:
            new.append(Alarm(newest, start, "late", direction))
    drift = now.drifts[-1]
    if drift is not None and _slope_score(y, now.newest()) > CRITICAL * LATE_WEIGHT and \
            not any(a.kind == "drift" and abs(a.at - now.starts[-1]) <= DRIFT_TOLERANCE
                    and a.direction == (1 if drift > 0 else -1) for a in told):
        new.append(Alarm(newest, now.starts[-1], "drift", 1 if drift > 0 else -1))
    return new


def _slope_score(y, kept):
    """A drift's slope over its sittings as a normal score: its t's p, as looks score theirs."""
    x = np.asarray(kept, dtype=float)
    v = y[kept]
    dx = x - x.mean()
    slope = float(dx @ (v - v.mean())) / float(dx @ dx)
    r = v - v.mean() - slope * dx
    df = len(v) - 2
    if df < 1:
        return 0.0
    se = float(np.sqrt((r @ r) / df / (dx @ dx)))
    return float(stats.norm.isf(stats.t.sf(abs(slope) / se, df))) if se > 0 else float("inf")


def first_alarm(y, floor=0.0, last=None):
    """The first sitting whose night raised an alarm (-1 where none did), the nights up to `last`."""
    y = np.asarray(y, dtype=float)
    end = len(y) if last is None else min(len(y), last + 1)
    return next((k for k, (_, found) in enumerate(nightly(y[:end], floor)) if found), -1)


def found_within(shift, sd, after=RECENT, horizon=HORIZON, histories=DETECT_HISTORIES):
    """The shares of generated histories of `horizon` sittings (normal sitting means of this sd, a
    change of `shift` from the middle sitting on) whose first alarm comes within 1, 2, ... `after`
    sittings of the change: an alarm before it counts as a miss."""
    rng = np.random.default_rng(DETECT_SEED)
    at = horizon // 2
    first = []
    for _ in range(histories):
        means = rng.normal(0.0, sd, horizon)
        means[at:] += shift
        first.append(first_alarm(means, last=at + after - 1))
    first = np.array(first)
    return tuple(float(np.mean((first >= at) & (first < at + d))) for d in range(1, after + 1))


TEXT = (  # the method in words, for a history's page
    f"Changes: each night (each sitting as the newest), the newest 1, 2 and 3 sittings are compared with every "
    f"sitting since the last change told (at least {MIN_BEFORE} of them, outliers left out) by the "
    f"two-sample t test on the sittings' mean logs, pooled, so that the variance carries the level of a sitting as "
    f"well as its runs. A look alarms when its p, as a normal score, passes one limit for the whole history times its "
    f"window's weight ({', '.join(f'{w:g}' for w in WEIGHTS)} for the newest 1, 2, 3 sittings); the "
    f"change is placed where the newest sittings split the segment best (within {TOLERANCE} sittings) "
    f"and kept from then on. Then the whole series is split again with hindsight: a sitting more than "
    f"{segments.OUTLIER_SDS:g} sds beyond the median of its {segments.NEIGHBOURS} neighbours on each side, the same "
    "way, is an outlier, named and left out of everything else (it never starts a segment); the split is the one that "
    "makes the squared deviations from each segment's level, in sds of the sittings about their segments (widened "
    "for their lag-1 autocorrelation), plus a penalty for each change, least over every possible split (the exact "
    f"optimum; the penalty, {segments.PENALTY[0]:g} + {segments.PENALTY[1]:g}·ln(sittings) squared sds, grows with "
    "the series' length so that a long history holds its false changes as a short one does); segments that a line fits "
    "for less are one drift, said with its ratio a sitting. A change further back than the newest "
    f"{RECENT} sittings that no night told, as far from the segment before it as {LATE_WEIGHT:g} "
    "times the limit, is alarmed as found late; a drift at the newest sittings, its slope as strong, as a drift. The "
    f"limit is the one at which A/A histories of {HORIZON} sittings, re-judged every night, raise any "
    f"alarm at most {ALPHA:.0%} of the time, the looks {LOOKS_ALPHA:.1%} of it (counted "
    "once on generated histories: the pooled t is the same whatever the variances). A segment's level is the "
    "geometric mean of its sittings' geometric means, outliers left out, with Student's interval over them; a "
    "drift's, its line's value at its newest sitting.")
