"""Pairs: a paired matrix's label against the baseline through its pairs, and each pair's ratio."""

import numpy as np
from scipy import stats as scipy_stats

from .. import stats
from ..figures import FIGURES
from ..model.results import PairRatio, Paired
from .rows import _row
from .runs import logs, varies


def _pair_rows(j):
    """A label against the baseline through its pairs: the signed-rank test of the pairs' log
    ratios, which holds whether the two sides of a pair share the machine's speed or compete
    for it."""
    d = np.log([r.ratio for r in j.pairs.ratios]) if j.pairs and j.pairs.ratios else None
    s = stats.sequential([(rounds, alpha, d, d) for rounds, alpha in j.looks], j.compared, j.threshold,
                         analyse=stats.paired_analysis)
    return [_row(s, j)], {}


MIN_OVERLAP_SHARE = 0.5  # a pair whose sides ran together for less of the longer one's time is no pair


def paired(table, plan, baseline):
    """Per label and figure, the pairs of a paired matrix: each pair's ratio (the label's side
    over the baseline's), their geometric mean, the spread of their logs and the correlation of
    the sides. A pair counts when both sides finished and ran together for at least
    MIN_OVERLAP_SHARE of the longer side's time."""
    finished = {(run.label, run.index): (run, figures) for label in table.labels
                for run, figures in zip(table.runs[label], table.figures[label])}
    for label in [c.label for c in plan.configs[1:]]:
        pairs = [p for p in plan.planned_pairs() if p.label == label]
        for figure in FIGURES:
            rows, left_out, sides = [], [], []
            for pair in pairs:
                a, b = finished.get((label, pair.round)), finished.get((baseline, pair.baseline_run))
                if a is None or b is None:
                    if a is not None or b is not None:
                        left_out.append(pair.number)
                    continue
                (run_a, fig_a), (run_b, fig_b) = a, b
                longest = max(run_a.record.wall_s or 0, run_b.record.wall_s or 0)
                overlap = (run_a.record.pairing.overlap_s or 0) if run_a.record.pairing else 0
                share = overlap / longest if longest else 0.0
                if share < MIN_OVERLAP_SHARE or fig_a[figure.key] is None or fig_b[figure.key] is None:
                    left_out.append(pair.number)
                    continue
                x, y = (float(logs(np.array([fig[figure.key]]))[0]) for fig in (fig_a, fig_b))
                rows.append(PairRatio(pair.number, pair.round, pair.baseline_run, float(np.exp(x - y)),
                                      round(share, 3)))
                sides.append((x, y))
            if not rows and not left_out:
                continue
            diffs = np.array([x - y for x, y in sides])
            correlation = None
            if len(sides) >= 3 and varies([x for x, _ in sides]) and varies([y for _, y in sides]):
                correlation = float(scipy_stats.pearsonr([x for x, _ in sides], [y for _, y in sides])[0])
            yield Paired(label, figure.key, tuple(rows), float(np.exp(diffs.mean())) if len(diffs) else None,
                         float(np.std(diffs, ddof=1)) if len(diffs) > 1 else None, correlation, tuple(left_out))
