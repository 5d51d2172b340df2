"""The design of a matrix, from its sizes alone: how alpha is spent over its looks and which
looks can give a verdict at all. Plain arithmetic, no statistics library: the command line and
the plan check use it before anything runs, so it loads nothing heavy and answers at once for
any plan size.

The smallest two-sided p of the exact rank test of n against m runs is that of a complete
separation, 2 / C(n+m, n): the one arrangement of the ranks in C(n+m, n), on either side.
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


def reaches(p, level):
    """Whether a p-value is at or below a level, rounding mended (P_TOLERANCE)."""
    return p <= float(level) * (1 + P_TOLERANCE)


def smallest_possible_p(n, m):
    """The smallest two-sided p of the exact rank test of n against m runs, exactly."""
    if n < 1 or m < 1:
        return Fraction(1)
    return min(Fraction(1), Fraction(2, math.comb(n + m, n)))


def look_alphas(runs, largest, compared, alpha=ALPHA):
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
        if compared >= 1 and smallest_possible_p(k, k) <= available / compared:
            alphas.append(available)
            spent += available
        else:
            alphas.append(Fraction(0))
    return alphas


def first_decisive_look(runs, largest, compared):
    """The runs per label of the first look that can give a verdict, or None."""
    for k, alpha in zip(range(runs, largest + 1), look_alphas(runs, largest, compared)):
        if alpha > 0:
            return k
    return None


def fewest_runs(compared, alpha=ALPHA):
    """The fewest runs per label with which a fixed design comparing this many labels can give
    a verdict against the baseline."""
    level = alpha / max(1, compared)
    n = 1
    while smallest_possible_p(n, n) > level:
        n += 1
    return n
