"""How likely a plan is to find a difference: the power of the test the analysis will make (the
exact rank test of each label against the baseline, or the signed-rank test of its rounds or
pairs, at Bonferroni's level over the labels compared), over the plan's looks where it adds
rounds, for runs whose logs spread as this machine's do. And how many runs a difference needs.

The power is the test's own, taken over generated matrices with a fixed seed: each one's statistic
against the exact null distribution that the analysis uses, all matrices at once. A verdict of
lower or higher needs p at or below the look's level, which is what this counts; the test suite
checks it against the analysis itself.

The runs' noise is drawn from a shape measured, not assumed: the standardized residuals of the
committed matrices' runs (or of this machine's earlier runs, where there are enough of them),
resampled and scaled to the spread planned with. The committed
runs' tails are lighter than a normal's (excess kurtosis -0.48; 2.4% of runs beyond 2 sd where a
normal has 4.6%); a machine whose own runs have heavier ones is planned with its own.
"""

import math
from dataclasses import dataclass

import numpy as np
from scipy import stats as scipy_stats

from . import reach, stats

SAMPLES = 4000  # generated matrices per power: its standard error is at most 0.8 points
SEED = 2026
TARGET = 0.8
# The spread of the sum of read times when no earlier run of the binary tells it: the median sd of
# the logs over the 22 labels of the committed matrices of runs alone (3.5-18.2%; a test recomputes it).
COMMITTED_SPREAD = 0.097
# The shape of the committed runs' noise: each run's log of its sum of read times less its label's
# mean (times sqrt(n / (n - 1))), over the pooled sd, sorted (a test recomputes them).
COMMITTED_SHAPE = (
    -2.186, -1.891, -1.799, -1.702, -1.561, -1.558, -1.516, -1.496, -1.453, -1.436, -1.434, -1.424, -1.331, -1.271,
    -1.217, -1.178, -1.162, -1.097, -1.092, -1.052, -0.973, -0.971, -0.933, -0.908, -0.905, -0.884, -0.878, -0.859,
    -0.801, -0.776, -0.763, -0.748, -0.647, -0.643, -0.633, -0.627, -0.618, -0.596, -0.586, -0.570, -0.555, -0.530,
    -0.507, -0.490, -0.467, -0.440, -0.428, -0.420, -0.415, -0.388, -0.350, -0.313, -0.307, -0.297, -0.257, -0.256,
    -0.249, -0.245, -0.217, -0.134, -0.117, -0.093, -0.081, -0.046, -0.019, 0.038, 0.056, 0.086, 0.097, 0.120, 0.121,
    0.129, 0.173, 0.197, 0.253, 0.254, 0.266, 0.269, 0.341, 0.347, 0.348, 0.355, 0.371, 0.401, 0.407, 0.416, 0.428,
    0.438, 0.576, 0.587, 0.624, 0.641, 0.702, 0.712, 0.726, 0.727, 0.745, 0.746, 0.771, 0.775, 0.785, 0.796, 0.838,
    0.957, 1.019, 1.116, 1.135, 1.146, 1.199, 1.270, 1.316, 1.323, 1.368, 1.449, 1.489, 1.509, 1.551, 1.582, 1.601,
    1.706, 1.810, 1.827, 1.847, 1.917, 2.253, 2.740)
OWN_SHAPE_FROM = 30  # earlier runs' residuals from which a machine's own shape is planned with
UPPER = 0.9  # a measured spread is planned with at its one-sided upper confidence bound at this level


@dataclass(frozen=True)
class Spread:
    """The spread a plan's power is stated for: the sd of the logs planned with (a measured one's
    upper bound), where it comes from in words, and the noise's shape (standardized residuals)."""
    sd: float
    source: str
    shape: tuple[float, ...] = COMMITTED_SHAPE


COMMITTED = Spread(COMMITTED_SPREAD, "no earlier runs of this binary here: the committed matrices' median, "
                                     "docs/noise.md")


def measured(values_by_label):
    """The spread of earlier runs (each label's logs): the pooled sd, planned with at its upper
    bound (chi-square, UPPER) so that a spread that happened to come out small does not plan too
    few runs; the machine's own shape where its residuals are enough. None with no label of 2 runs."""
    residuals, squares, df, counted = [], 0.0, 0, 0
    for logs in values_by_label:
        logs = np.asarray(logs, dtype=float)
        if len(logs) < 2:
            continue
        centred = logs - logs.mean()
        squares += float(np.sum(centred ** 2))
        df += len(logs) - 1
        counted += len(logs)
        residuals += list(centred * math.sqrt(len(logs) / (len(logs) - 1)))
    if df == 0 or squares <= 0:
        return None
    sd = math.sqrt(squares / df)
    upper = math.sqrt(squares / float(scipy_stats.chi2.ppf(1 - UPPER, df)))
    own = len(residuals) >= OWN_SHAPE_FROM
    shape = tuple(sorted(r / sd for r in residuals)) if own else COMMITTED_SHAPE
    return Spread(upper, f"the {UPPER:.0%} upper bound of {100 * sd:.1f}% measured over {counted} earlier "
                         f"run(s) of this binary here; "
                         + ("their own shape" if own else "the committed runs' shape"), shape)


JITTER = 1e-6  # of a draw, in sds: two runs never tie by being drawn from one residual


def _noise(rng, spread, size):
    """Draws of the noise: the shape's residuals resampled (the bootstrap), scaled to the spread."""
    shape = np.asarray(spread.shape, dtype=float)
    draws = rng.choice(shape / np.std(shape), size) + rng.uniform(-JITTER, JITTER, size)
    return spread.sd * draws


def _rank_p(x, y):
    """The two-sided p of the rank test of each row of x against y's, as the analysis takes it."""
    n = x.shape[1]
    pooled = np.concatenate([x, y], axis=1)
    ranks = pooled.argsort(axis=1).argsort(axis=1) + 1
    rank_sums = ranks[:, :n].sum(axis=1)
    if reach.exact_rank_test(n, n):
        return stats.subset_sum_null(tuple(range(2, 4 * n + 1, 2)), n).p_many(2 * rank_sums)
    u = rank_sums - n * (n + 1) / 2  # beyond the exact test's sizes: the normal one, with its continuity correction
    mean, variance = stats.rank_sum_moments(n, n, pooled[0])
    return np.minimum(1.0, 2 * scipy_stats.norm.sf((np.abs(u - mean) - 0.5) / np.sqrt(variance)))


def _signed_rank_p(d):
    """The two-sided p of the signed-rank test of each row of differences about 0."""
    n = d.shape[1]
    ranks = np.abs(d).argsort(axis=1).argsort(axis=1) + 1
    null = stats.signed_rank_null(tuple(range(2, 2 * n + 1, 2)))  # doubled ranks, as the analysis counts
    return null.p_many(np.where(d > 0, 2 * ranks, 0).sum(axis=1))


def _sides(n, spread, ratio, samples, seed):
    rng = np.random.default_rng(seed)
    return np.log(ratio) + _noise(rng, spread, (samples, n)), _noise(rng, spread, (samples, n))


def _p(x, y, signed_rank):
    return _signed_rank_p(x - y) if signed_rank else _rank_p(x, y)


def detection(n, spread, ratio, level, signed_rank=None, samples=SAMPLES, seed=SEED):
    """The share of generated matrices of n runs a side, the label `ratio` times the baseline, in
    which the analysis's test rejects at `level`: the rank test of all runs, or the signed-rank
    test of each round's (or pair's) log ratio, which a fixed design uses from reach.BLOCKED_FROM
    rounds on (the sides taken as independent: what a machine's drift shares, only the blocked
    test takes out, so this is a lower bound there)."""
    signed_rank = n >= reach.BLOCKED_FROM if signed_rank is None else signed_rank
    x, y = _sides(n, spread, ratio, samples, seed)
    return float(np.mean(_p(x, y, signed_rank) <= level))


@dataclass(frozen=True)
class PlanPower:
    """What a plan finds of a difference: over all its looks, at its first look alone, and the
    runs a label it takes on average (looks that add rounds stop once it is found)."""
    whole: float
    first: float
    runs: float


def plan_power(runs, largest, compared, spread, ratio, signed_rank=False, samples=SAMPLES, seed=SEED):
    """The power of a plan that looks after round `runs` and after every round up to `largest`,
    each look at its own level (reach.look_alphas), with the test the analysis will use at every
    look; and the runs a label it takes until the difference is found (or the last look)."""
    alphas = reach.look_alphas(runs, largest, compared, signed_rank=signed_rank)
    x, y = _sides(largest, spread, ratio, samples, seed)
    found = np.zeros(samples, dtype=bool)
    taken = np.full(samples, float(largest))
    first = None
    for k, alpha in zip(range(runs, largest + 1), alphas):
        level = float(alpha) / max(1, compared)
        now = (_p(x[:, :k], y[:, :k], signed_rank) <= level * (1 + reach.P_TOLERANCE)) if alpha > 0 else \
            np.zeros(samples, dtype=bool)
        taken[now & ~found] = k
        found |= now
        first = float(np.mean(now)) if first is None else first
    return PlanPower(float(np.mean(found)), first or 0.0, float(np.mean(taken)))


def level_of(compared):
    return float(reach.ALPHA) / max(1, compared)


def runs_for(difference, spread, level, fewest, most, target=TARGET, signed_rank=None, samples=SAMPLES):
    """The fewest runs a label, from `fewest` to `most`, with which a fixed design finds
    `difference` (a share: 0.05) at `level` with the target power; None when even `most` do not."""
    if detection(most, spread, 1 + difference, level, signed_rank, samples) < target:
        return None
    low, high = fewest, most  # power grows with the runs: the first that reaches the target, by halving
    while low < high:
        middle = (low + high) // 2
        if detection(middle, spread, 1 + difference, level, signed_rank, samples) >= target:
            high = middle
        else:
            low = middle + 1
    return low
