"""The one-way random-effects model of sittings: each sitting's runs about its own level, the
levels about the machine's. Its two variances at their exact REML optimum: in closed form where
the sittings are balanced (the ANOVA estimates, the between part held at 0 where the sittings
differ less than their runs say), and by scipy's bounded optimizer over the profiled restricted
likelihood otherwise, which agrees with the closed form where both apply."""

import math

import numpy as np
from scipy import optimize

LARGEST_RATIO = 1e8  # of the between part to the within part: beyond it the runs of a sitting all agree


def variances(groups):
    """(σ_between², σ_within²) of the values in groups at their REML optimum; None where the
    groups cannot tell them (fewer than two, or no group with two values)."""
    groups = [np.asarray(g, dtype=float) for g in groups if len(g)]
    sizes = np.array([len(g) for g in groups])
    if len(groups) < 2 or sizes.sum() <= len(groups):
        return None
    if np.all(sizes == sizes[0]):
        return balanced(groups)
    return fitted(groups)


def balanced(groups):
    """The closed form for sittings of n runs each: σ_within² the pooled within mean square, and
    σ_between² = (MS_between − MS_within) / n where that is positive; at 0 otherwise, and then
    σ_within² from every run about the one level."""
    n, g = len(groups[0]), len(groups)
    means = np.array([x.mean() for x in groups])
    within = sum(float(((x - x.mean()) ** 2).sum()) for x in groups)
    between = n * float(((means - means.mean()) ** 2).sum())
    ms_within, ms_between = within / (g * (n - 1)), between / (g - 1)
    if ms_between > ms_within:
        return (ms_between - ms_within) / n, ms_within
    return 0.0, (within + between) / (g * n - 1)


def _profile(ratio, sizes, means, within_ss):
    """Minus twice the restricted log-likelihood at σ_between² = ratio·σ_within², σ_within² and the
    level profiled out (constants dropped)."""
    weights = sizes / (1 + sizes * ratio)
    level = float((weights * means).sum() / weights.sum())
    q = within_ss + float((weights * (means - level) ** 2).sum())
    runs = float(sizes.sum())
    return (runs - 1) * math.log(q / (runs - 1)) + float(np.log1p(sizes * ratio).sum()) + math.log(weights.sum())


def fitted(groups):
    """Any sittings: the ratio of the variances by scipy's bounded scalar optimizer on its log,
    and the boundary (no between part) where that is better."""
    sizes = np.array([len(g) for g in groups], dtype=float)
    means = np.array([g.mean() for g in groups])
    within_ss = sum(float(((g - g.mean()) ** 2).sum()) for g in groups)
    found = optimize.minimize_scalar(lambda t: _profile(math.exp(t), sizes, means, within_ss),
                                     bounds=(-30.0, math.log(LARGEST_RATIO)), method="bounded",
                                     options={"xatol": 1e-10})
    ratio = math.exp(found.x)
    if _profile(0.0, sizes, means, within_ss) <= _profile(ratio, sizes, means, within_ss):
        ratio = 0.0
    weights = sizes / (1 + sizes * ratio)
    level = float((weights * means).sum() / weights.sum())
    within = (within_ss + float((weights * (means - level) ** 2).sum())) / (sizes.sum() - 1)
    return ratio * within, within
