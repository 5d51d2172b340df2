"""What a matrix's sizes can reach: how alpha is spent over its looks and which looks can give a
verdict at all. Plain arithmetic, no statistics library: the command line and the plan check use
it before anything runs, so it loads nothing heavy and answers at once for any plan size.

The smallest two-sided p of the rank test of n against m runs is that of a complete separation:
2 / C(n+m, n) where its null distribution is exact (the one arrangement of the ranks in C(n+m, n),
on either side), the normal approximation's tail beyond. The test is exact wherever its
distribution is cheap to count (exact_rank_test), so the plan check and the analysis always use
the same test. The signed-rank test of n pairs (a paired design's) is always exact: 2 / 2^n.
"""

import math
from fractions import Fraction

ALPHA = Fraction(1, 20)
# scipy's exact p-values are sums of floats: a p that equals a level in exact arithmetic (2/210
# against 0.05 * 4/7 / 3) may come out a few units in the last place above it. This relative
# slack is far below the step between two neighbouring p-values at any size the exact test is
# used at (1e-4 of a p or more), so it only mends rounding.
P_TOLERANCE = 1e-9
MAX_RUNS = 100  # runs of a configuration: 100 take over four hours here, per configuration
# A solo design compares round by round from this many rounds at its first look on: below it the
# signed-rank test's floor (2 / 2^rounds) costs more than the drift between rounds removes.
BLOCKED_FROM = 8
# Cells of the count of a rank sum's distribution (runs × the smaller side's runs × the sums)
# up to which the rank test is exact: about 40 against 40 runs, a tenth of a second a count.
EXACT_CELLS = 30_000_000


def reaches(p, level):
    """Whether a p-value is at or below a level, rounding mended (P_TOLERANCE)."""
    return p <= float(level) * (1 + P_TOLERANCE)


def rank_sum_cells(n, m):
    """The cells of the count of the rank sum's distribution of n against m runs: for each run, the
    sums (of twice the ranks) of each number of the smaller side's runs."""
    small, total = min(n, m), n + m
    return total * (small + 1) * (small * (2 * total - small + 1) + 1)


def exact_rank_test(n, m):
    """Whether the rank test of n against m runs counts its exact distribution."""
    return rank_sum_cells(n, m) <= EXACT_CELLS


def exact_runs():
    """The most runs a side with which the rank test of n against n runs is exact."""
    n = 1
    while exact_rank_test(n + 1, n + 1):
        n += 1
    return n


def smallest_possible_p(n, m, signed_rank=False):
    """The smallest two-sided p of the rank test of n against m runs (of the signed-rank test of
    n pairs): exact where the test is, the normal approximation's otherwise."""
    if n < 1 or m < 1:
        return Fraction(1)
    if signed_rank:
        return min(Fraction(1), Fraction(2, 2 ** n))
    if exact_rank_test(n, m):
        return min(Fraction(1), Fraction(2, math.comb(n + m, n)))
    # Complete separation: U = nm, at nm/2 + 0.5 standard deviations with the continuity correction.
    sigma = math.sqrt(n * m * (n + m + 1) / 12)
    return min(Fraction(1), Fraction(math.erfc((n * m / 2 - 0.5) / sigma / math.sqrt(2))))


def look_alphas(runs, largest, compared, alpha=ALPHA, signed_rank=False):
    """The alpha spent at each look of a design that looks after round `runs` and then after
    every round up to `largest`, with `compared` labels compared on a figure. Alpha is earned in
    proportion to the rounds (alpha * k / largest by round k); a look spends all it has earned
    and not spent, but only where its sizes can reach its level (the smallest possible p of k
    against k runs at most its alpha / compared). A look that cannot spends nothing, and its
    share passes to the next. The looks add up to at most alpha, so by the union bound the
    chance of any false verdict at any look stays within alpha, whatever the looks' correlation.
    Exact fractions: no look is lost to rounding."""
    spent, alphas = Fraction(0), []
    for k in range(runs, largest + 1):
        available = alpha * k / largest - spent
        if compared >= 1 and smallest_possible_p(k, k, signed_rank) <= available / compared:
            alphas.append(available)
            spent += available
        else:
            alphas.append(Fraction(0))
    return alphas


def first_decisive_look(runs, largest, compared, signed_rank=False):
    """The runs per label of the first look that can give a verdict, or None."""
    for k, alpha in zip(range(runs, largest + 1), look_alphas(runs, largest, compared, signed_rank=signed_rank)):
        if alpha > 0:
            return k
    return None


def fewest_runs(compared, alpha=ALPHA, signed_rank=False):
    """The fewest runs per label (pairs, for the signed-rank test) with which a fixed design
    comparing this many labels can give a verdict against the baseline."""
    level = alpha / max(1, compared)
    n = 1
    while smallest_possible_p(n, n, signed_rank) > level:
        n += 1
    return n
