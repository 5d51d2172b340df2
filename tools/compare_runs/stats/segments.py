"""A series of sitting means (logs) split into segments with hindsight: the whole series each time.

A sitting far from the level on both its sides (OUTLIER_SDS sds beyond the median of its
NEIGHBOURS on each side, the same way) is an outlier, left out of everything else. Between the
changes it must keep (those the nightly looks alarmed on), the series is split where the squared
deviations from each segment's level, in sds, plus a penalty for each change (penalty(): it grows
with the series' length, so that a long history holds its false changes as a short one does) are
least: the exact optimum over every split (optimal partitioning), a segment MIN_SEGMENT sittings
long at least but the newest. Neighbouring segments that a line fits for less, a drift paying a
change's penalty for its slope, are one drift; so is a segment whose line pays for itself.

The sd is the pooled sd of the sittings about their segments (the split found with the sd of
neighbours' differences first, whose median a step or an outlier moves little), widened for their
lag-1 autocorrelation: a segment's mean varies by (1 + ρ)/(1 − ρ) more than independent sittings'."""

import math
from dataclasses import dataclass

import numpy as np
from scipy import stats

MIN_SEGMENT = 2  # sittings of a segment inside the series: one alone is an outlier, or the newest
PENALTY = (4.0, 2.0)  # a change costs PENALTY[0] + PENALTY[1]·ln(sittings), in squared sds
DRIFT_MIN = 8  # sittings a drift spans at least
OUTLIER_SDS = 4.0  # how far beyond its neighbours on both sides an outlier lies, in sds
NEIGHBOURS = 3  # the sittings on each side whose median an outlier is measured from
MAD_SD = 1 / (stats.norm.ppf(0.75) * math.sqrt(2))  # a normal's sd from the median |difference| of two


@dataclass(frozen=True)
class Fit:
    """A series split: the first sitting of each segment, its drift (log change a sitting, None for
    a level), the outliers, the sittings' sd as the split used it, its degrees of freedom, the lag-1
    autocorrelation, and how many sittings the series has."""
    starts: tuple[int, ...]
    drifts: tuple[float | None, ...]
    outliers: tuple[int, ...]
    sd: float
    df: int
    rho: float
    count: int

    def segments(self):
        """(first, last + 1) of each segment."""
        return list(zip(self.starts, self.starts[1:] + (self.count,)))

    def kept(self, a, b):
        """The sittings from a to b − 1 that are no outliers."""
        return [i for i in range(a, b) if i not in self.outliers]

    def newest(self):
        """The sittings of the newest segment that are no outliers."""
        return self.kept(*self.segments()[-1])


def penalty(count):
    """What a change costs in a series of `count` sittings, in squared sds."""
    return PENALTY[0] + PENALTY[1] * math.log(max(count, 2))


def difference_sd(values):
    """The sittings' sd from the median absolute difference of neighbours; nan with fewer than 3."""
    d = np.diff(values)
    return float(np.median(np.abs(d)) * MAD_SD) if len(d) >= 2 else math.nan


def outliers(y, sd):
    """The sittings far beyond the median of their neighbours on both sides, the same way."""
    y = np.asarray(y, dtype=float)
    n = len(y)
    if n < 3:
        return []
    inner = np.arange(1, n - 1)
    low = y[inner] - _medians(y, inner - NEIGHBOURS, inner)
    high = y[inner] - _medians(y, inner + 1, inner + 1 + NEIGHBOURS)
    far = (low * high > 0) & (np.minimum(np.abs(low), np.abs(high)) > OUTLIER_SDS * sd)
    return [int(i) for i in inner[far]]


def _medians(y, starts, ends):
    """The median of each y[start:end] (clipped to y), as np.median gives it: the windows of one
    length sorted at once, a night's thousands of small medians in a few array operations."""
    starts, ends = np.clip(starts, 0, len(y)), np.clip(ends, 0, len(y))
    out = np.empty(len(starts))
    for size in np.unique(ends - starts):
        chosen = np.flatnonzero(ends - starts == size)
        windows = np.sort(y[starts[chosen, None] + np.arange(size)], axis=1)
        middle = size // 2
        # np.median's own arithmetic: the middle value, or the mean of the middle two
        out[chosen] = windows[:, middle] if size % 2 else np.mean(windows[:, middle - 1:middle + 1], axis=1)
    return out


def partition(y, sd, cost, kept_starts=()):
    """The optimal split of y into level segments: the starts that make the squared deviations (in
    sds) plus `cost` a change least, each segment MIN_SEGMENT long at least but the last, the
    starts in `kept_starts` kept (a block between them is split on its own)."""
    bounds = sorted({0, *kept_starts, len(y)})
    starts = []
    for a, b in zip(bounds, bounds[1:]):
        starts += [a + s for s in _partition(y[a:b], sd, cost, last=b == len(y))]
    return starts


def _partition(y, sd, cost, last=True):
    m = len(y)
    c = y - y.mean()
    s1, s2 = np.concatenate([[0.0], np.cumsum(c)]), np.concatenate([[0.0], np.cumsum(c * c)])
    best, back = np.full(m + 1, np.inf), np.zeros(m + 1, dtype=int)
    best[0] = -cost  # the first segment pays no change
    for t in range(1, m + 1):
        s = np.arange(0, t - (1 if t == m and last else MIN_SEGMENT) + 1)
        if not len(s):
            continue
        ssr = (s2[t] - s2[s]) - (s1[t] - s1[s]) ** 2 / (t - s)
        total = best[s] + np.maximum(ssr, 0.0) / (sd * sd) + cost
        k = int(np.argmin(total))
        best[t], back[t] = total[k], s[k]
    if not np.isfinite(best[m]):  # a block too short to split: one segment
        return [0]
    starts, t = [], m
    while t > 0:
        t = int(back[t])
        starts.append(t)
    return sorted(starts)


def _ssr(y, x=None):
    """The squared deviations of y from its mean, or (x) from its least-squares line."""
    r = y - y.mean()
    if x is None:
        return float(r @ r)
    dx = x - x.mean()
    return float(r @ r - (dx @ r) ** 2 / (dx @ dx))


def _slope(y, x):
    dx = x - x.mean()
    return float((dx @ (y - y.mean())) / (dx @ dx))


def drifts(y, x, starts, sd, cost):
    """Neighbouring segments merged into one drift where a line fits them, its slope costing a change,
    for less than their levels and changes, and for less than one level alone; a segment alone is a
    drift where its line pays for its slope: (starts, each segment's slope or None)."""
    bounds = list(starts) + [len(y)]
    merged, slopes, i = [], [], 0
    while i < len(starts):
        best, j = None, i
        for k in range(i, len(starts)):
            a, b = bounds[i], bounds[k + 1]
            if x[b - 1] - x[a] + 1 < DRIFT_MIN:
                continue
            levels = sum(_ssr(y[bounds[s]:bounds[s + 1]]) for s in range(i, k + 1)) / sd ** 2 + cost * (k - i)
            line = _ssr(y[a:b], x[a:b]) / sd ** 2 + cost
            if line < levels and line < _ssr(y[a:b]) / sd ** 2:  # a slope that one level does not fit as well
                best, j = _slope(y[a:b], x[a:b]), k
        merged.append(bounds[i])
        slopes.append(best)
        i = j + 1
    return merged, slopes


def _residuals(y, starts):
    bounds = list(starts) + [len(y)]
    return [y[a:b] - y[a:b].mean() for a, b in zip(bounds, bounds[1:])]


def _rho(pieces):
    """The lag-1 autocorrelation of the residuals within segments; 0 at least, 0.9 at most."""
    den = sum(float(r @ r) for r in pieces)
    num = sum(float(r[:-1] @ r[1:]) for r in pieces if len(r) > 1)
    return 0.0 if den <= 0 else min(max(num / den, 0.0), 0.9)


def fit(y, floor=0.0, kept_starts=()):
    """The series split into segments (Fit), outliers set aside, the changes in `kept_starts` kept;
    `floor`: the least sd the figure can have (its resolution), so that a figure that never moves
    is not split by a hair."""
    y = np.asarray(y, dtype=float)
    n = len(y)
    first = max(difference_sd(y) if n >= 3 else 0.0, floor, 1e-12)
    out = outliers(y, first) if n >= 4 else []
    kept = np.array([i for i in range(n) if i not in out], dtype=int)
    yk = y[kept]
    where = {int(i): k for k, i in enumerate(kept)}
    forced = sorted({where[s] for s in kept_starts if s in where and where[s] > 0})
    cost = penalty(n)
    sd = max(difference_sd(yk) if len(yk) >= 3 else first, floor, 1e-12)
    starts = partition(yk, sd, cost, forced)
    pieces = _residuals(yk, starts)
    rho = _rho(pieces)
    df = len(yk) - len(starts)
    if df > 0:
        pooled = math.sqrt(sum(float(r @ r) for r in pieces) / df)
        sd = max(pooled * math.sqrt((1 + rho) / (1 - rho)), floor, 1e-12)
        starts = partition(yk, sd, cost, forced)
        df = len(yk) - len(starts)
    merged, slopes = drifts(yk, kept.astype(float), starts, sd, cost)
    return Fit(tuple(int(kept[s]) for s in merged), tuple(slopes), tuple(out), sd, max(df, 1), rho, n)


def directions(y, fit):
    """Each change's direction: +1 where the new segment lies above the one before it, -1 below."""
    found = []
    for (a, b), (c, d) in zip(fit.segments(), fit.segments()[1:]):
        before, after = fit.kept(a, b), fit.kept(c, d)
        found.append(1 if before and after and np.mean(y[after]) > np.mean(y[before]) else -1)
    return found
