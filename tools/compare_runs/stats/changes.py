"""Changes in a series of sitting means, found as a nightly check would find them: each time a
sitting is added, the newest WINDOWS sittings against every sitting since the last change found
(at least MIN_BEFORE of them), by the pooled two-sample t test on sitting means, whose variance
carries the sitting level. A look whose p is below the history's level raises an alarm; the change
then starts a new segment, and later sittings are judged against it alone.

The level of one look is fixed once for the whole history: by construction, the largest p (as a
normal score) that A/A histories of HORIZON sittings reach at any look with probability ALPHA,
counted on independent normal sitting means (the pooled t is pivotal: the same whatever the
variances). So at most ALPHA of A/A histories of HORIZON sittings raise any alarm, however often
they are re-judged."""

import functools
from dataclasses import dataclass

import numpy as np
from scipy import stats

WINDOWS = (1, 2, 3)  # the newest sittings judged together: a large change at once, a smaller one in 3
MIN_BEFORE = 4  # sittings since the last change that a look needs: fewer cannot tell the sitting level
HORIZON = 20  # the history over which false alarms are held to ALPHA
ALPHA = 0.05
CALIBRATION_HISTORIES = 40_000
CALIBRATION_SEED = 20261217
CRITICAL = 3.1923  # critical(HORIZON, ALPHA), counted once: the calibration takes a second or two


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
    """Every look's score over a block of series (rows) with no change found: (rows, sittings, windows)."""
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
            out[:, newest, j] = np.sign(t) * stats.norm.isf(stats.t.sf(np.abs(t), df))
    return out


@functools.lru_cache(maxsize=None)
def critical(horizon=HORIZON, alpha=ALPHA):
    """The normal score a look must pass: A/A histories of `horizon` sittings pass it at some look
    with probability `alpha` (counted, with a fixed seed, on CALIBRATION_HISTORIES of them)."""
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
    level = float(2 * stats.norm.sf(c))  # the p a look must reach
    found, start = [], 0
    for newest in range(len(means)):
        best = None
        for k in WINDOWS:
            split = newest - k + 1
            if split - start < MIN_BEFORE or not _passes(means[start:split], means[split:newest + 1], level):
                continue
            score, shift, se, df = look(means[start:split], means[split:newest + 1])
            if abs(score) > c and (best is None or abs(score) > abs(best[0])):
                half = float(stats.t.isf(level / 2, df)) * se
                best = (score, split, shift, (shift - half, shift + half))
        if best is not None:
            found.append(Change(newest, best[1], best[2], best[3], best[0]))
            start = best[1]
    return found


def segments(count, found):
    """The segments of a series of `count` sittings split at each change: [(first, last + 1)]."""
    edges = [0] + [change.at for change in found] + [count]
    return [(a, b) for a, b in zip(edges, edges[1:]) if b > a]
