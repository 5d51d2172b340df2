"""The statistics of the comparison, on plain arrays of one figure's values (their logs).

The method, in short (docs/comparing.md says why):
- a label's median comes with a distribution-free 95% interval from order statistics where the
  number of runs allows one, and with its range otherwise;
- against the baseline, on the log of the values: the Hodges-Lehmann shift estimates the ratio,
  and the Wilcoxon-Mann-Whitney rank test with mid-ranks gives the p and, inverted, the
  interval: every shift that the test does not reject. Its null distribution is the exact one
  given the ties (every arrangement of the pooled mid-ranks counted) wherever that count is
  cheap (reach.exact_rank_test), its normal approximation with the ties' variance beyond;
- lower and higher are read off the two-sided interval at the comparison's level, same off the
  interval at twice that level (the two one-sided tests of equivalence);
- over several looks each interval is the intersection of its looks'; looks whose intervals
  are disjoint cannot all hold, and say so instead of a verdict;
- over several machines, van Elteren's stratified test: the sum of the machines' rank
  statistics, each over its runs plus one, exact (the convolution of the machines' exact
  distributions) where that is small, normal beyond; and the test that the machines share one
  shift, at the shift that fits them best;
- over the pairs of a paired matrix, the signed-rank test of the pairs' log ratios, exact with
  mid-ranks, which holds whatever the two sides of a pair share.

An interval is the closure of the shifts the test does not reject: its ends are shifts at
which some runs tie. Where the test rejects a shift of 0 that is itself an end, that end is
open: the interval excludes 0, and the verdict is the test's.
"""

# The package's modules, one concern each; what the comparison uses, by its name here.
from .describe import (  # noqa: F401
    MEDIAN_CONFIDENCE, OUTLIER_MADS, OUTLIER_MIN_RUNS, SPREAD_FLOOR, SPREAD_RATIO_LIMIT, TIME_CV_LIMIT, describe,
    median_coverage, median_interval, median_min_runs)
from .ranks import (  # noqa: F401
    Null, doubled_ranks, pairwise_differences, rank_p, rank_sum_moments, subset_sum_null)
from .signed_rank import (  # noqa: F401
    paired_analysis, paired_shift_analysis, signed_rank_null, signed_rank_p, walsh_averages)
from .intervals import (  # noqa: F401
    NO_SHIFT, Shift, agreeing, clamp, closure, gaps_closure, intersect, ratio, ratio_interval, shift_analysis,
    verdict_of)
from .sequential import (  # noqa: F401
    EMPTY, Sequential, sequential)
from .stratified import (  # noqa: F401
    HETEROGENEITY_SCAN, STRATIFIED_GRID, Stratified, heterogeneity_p, stratified_estimate, stratified_p,
    stratified_shift_analysis)
