"""Changes in a series of sitting means, found as a nightly check would find them: each time a
sitting is added, the newest WINDOWS sittings against every sitting since the last change found
(at least MIN_BEFORE of them), by the pooled two-sample t test on sitting means, whose variance
carries the sitting level. A look whose p (as a normal score) passes the history's limit times its
window's WEIGHT raises an alarm; the change then starts a new segment, and later sittings are
judged against it alone.

The limit is fixed once for the whole history: by construction, the weighted score that A/A
histories of HORIZON sittings pass at some look with probability ALPHA, counted on independent
normal sitting means (the pooled t is pivotal: the same whatever the variances). So at most ALPHA
of A/A histories of HORIZON sittings raise any alarm, however often they are re-judged. The
weights spend most of ALPHA on the newest 3 sittings, which see a change three times over: a
large change still alarms at once, a smaller one more often within 3 sittings."""

import functools
from dataclasses import dataclass

import numpy as np
from scipy import stats

WINDOWS = (1, 2, 3)  # the newest sittings judged together: a large change at once, a smaller one in 3
WEIGHTS = (1.3, 1.15, 1.0)  # each window's share of the limit: measured best for a change within 3 sittings
MIN_BEFORE = 6  # sittings since the last change that a look needs: fewer tell the sitting level too loosely
HORIZON = 20  # the history over which false alarms are held to ALPHA
ALPHA = 0.05
CALIBRATION_HISTORIES = 40_000
CALIBRATION_SEED = 20261217
CRITICAL = 2.8809  # critical(HORIZON, ALPHA), counted once: the calibration takes a second or two
DETECT_HISTORIES = 4000  # generated histories a power is counted on: within ±1.6% at 50%
DETECT_SEED = 20261218


@dataclass(frozen=True)
class Change:
    """An alarm: raised when sitting `raised` was the newest; the change starts at sitting `at`
    (both positions in the series); the log ratio of the new segment's mean to the old one's,
    with its interval at the look's level, and its normal score."""
    raised: int
    at: int
    shift: float
    ci: tuple[float, float]
    score: float


def _pooled(before, after):
    """(log shift, standard error, degrees of freedom) of the sitting means `after` against
    `before`: the pooled two-sample t's parts."""
    before, after = np.asarray(before, dtype=float), np.asarray(after, dtype=float)
    df = len(before) + len(after) - 2
    ss = float(((before - before.mean()) ** 2).sum() + ((after - after.mean()) ** 2).sum())
    return float(after.mean() - before.mean()), float(np.sqrt(ss / df * (1 / len(before) + 1 / len(after)))), df


def look(before, after):
    """(normal score, log shift, standard error, degrees of freedom) of the sitting means `after`
    against `before`: the pooled two-sample t, its p as a normal score with the t's sign."""
    shift, se, df = _pooled(before, after)
    if se <= 0:
        return (0.0 if shift == 0 else np.copysign(np.inf, shift)), shift, 0.0, df
    t = shift / se
    return float(np.copysign(stats.norm.isf(stats.t.sf(abs(t), df)), t)), shift, float(se), df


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
def critical(horizon=HORIZON, alpha=ALPHA):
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


def _passes(before, after, level):
    """Whether the look's |t| passes its limit: found without a p, as most looks do not."""
    shift, se, df = _pooled(before, after)
    return shift != 0 and abs(shift) > _t_limit(level, df) * se


def changes(means, horizon=HORIZON, alpha=ALPHA):
    """Every alarm over the series, as it would have been raised sitting by sitting: [Change]."""
    c = CRITICAL if (horizon, alpha) == (HORIZON, ALPHA) else critical(horizon, alpha)
    levels = [float(2 * stats.norm.sf(c * weight)) for weight in WEIGHTS]  # the p each window's look must reach
    found, start = [], 0
    for newest in range(len(means)):
        best = None
        for k, weight, level in zip(WINDOWS, WEIGHTS, levels):
            split = newest - k + 1
            if split - start < MIN_BEFORE or not _passes(means[start:split], means[split:newest + 1], level):
                continue
            score, shift, se, df = look(means[start:split], means[split:newest + 1])
            if abs(score) > c * weight and (best is None or abs(score) / weight > abs(best[0]) / best[4]):
                half = _t_limit(level, df) * se
                best = (score, split, shift, (shift - half, shift + half), weight)
        if best is not None:
            found.append(Change(newest, best[1], best[2], best[3], best[0]))
            start = best[1]
    return found


def first_alarms(scores, limit):
    """Each series' first sitting with a look past `limit` (-1 where none), from every look's
    weighted score (as _scores gives them; a series' first alarm needs no segments)."""
    with np.errstate(invalid="ignore"):
        alarmed = (np.abs(scores) > limit).any(axis=2)
    return np.where(alarmed.any(axis=1), alarmed.argmax(axis=1), -1)


def found_within(shift, sd, after=len(WINDOWS), horizon=HORIZON):
    """The shares of generated histories of `horizon` sittings (normal sitting means of this sd, a
    change of `shift` from the middle sitting on) whose first alarm comes within 1, 2, ... `after`
    sittings of the change: an alarm before it counts as a miss."""
    rng = np.random.default_rng(DETECT_SEED)
    means = rng.normal(0.0, sd, (DETECT_HISTORIES, horizon))
    at = horizon // 2
    means[:, at:] += shift
    first = first_alarms(_scores(means), CRITICAL if horizon == HORIZON else critical(horizon))
    return tuple(float(np.mean((first >= at) & (first < at + d))) for d in range(1, after + 1))


def segments(count, found):
    """The segments of a series of `count` sittings split at each change: [(first, last + 1)]."""
    edges = [0] + [change.at for change in found] + [count]
    return [(a, b) for a, b in zip(edges, edges[1:]) if b > a]
