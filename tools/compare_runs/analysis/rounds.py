"""Rounds: whether a plan's runs are compared round by round, the looks its runs have reached
with the alpha each spends, and a label against the baseline round by round."""

import numpy as np

from .. import reach, stats
from .rows import _row, _run_rows
from .runs import logs


BLOCKED_FROM = reach.BLOCKED_FROM


def blocked(plan, machines=1):
    """Whether the plan's runs are compared round by round: a solo design whose first look has
    BLOCKED_FROM rounds or more, on one machine."""
    return plan is not None and not plan.design.signed_rank and plan.runs >= BLOCKED_FROM and machines <= 1


def compared_count(plan, labels):
    """Bonferroni's m: the labels compared with the baseline, fixed by the plan where there is one."""
    return max(1, (len(plan.configs) if plan else len(labels)) - 1)


def blocks_and_looks(plan, table, compared):
    """Whether the runs are compared round by round, and the looks reached, their α spent for
    the test that compares them."""
    by_round = blocked(plan, len(table.machines()))
    return by_round, looks_of(plan, table.reached(), compared, signed_rank=True if by_round else None)


def looks_of(plan, reached, compared, signed_rank=None):
    """(rounds, alpha spent) of each look that the runs have reached: one look with all of alpha
    for saved runs and for a fixed design, a look after every round from `runs` on for a design
    that adds rounds (reach.look_alphas). A matrix stopped before its first look gets that
    look's share."""
    if plan is None:
        return [(None, reach.ALPHA)]
    signed_rank = plan.design.signed_rank if signed_rank is None else signed_rank
    alphas = reach.look_alphas(plan.runs, plan.largest, compared, signed_rank=signed_rank)
    looks = [(rounds, alpha) for rounds, alpha in zip(range(plan.runs, plan.largest + 1), alphas)
             if rounds <= reached]
    return looks or [(reached, alphas[0])]


def round_ratios(table, label, baseline, key, up_to):
    """The log ratio of the label's run to the baseline's run of the same round, of each round up
    to `up_to` that has both; and the rounds left out for lacking one."""
    mine, theirs = ({table.round(run): figures[key] for run, figures in zip(table.runs[name], table.figures[name])
                     if figures[key] is not None and table.round(run) <= up_to} for name in (label, baseline))
    whole = sorted(set(mine) & set(theirs))
    return (logs(np.array([mine[r] for r in whole])) - logs(np.array([theirs[r] for r in whole]))
            if whole else None), sorted(set(mine) ^ set(theirs))


def _block_rows(j):
    """A label against the baseline round by round: the exact signed-rank test of each round's log
    ratio, which takes the machine's drift between rounds out. Rounds without both runs are left
    out; with fewer than BLOCKED_FROM whole rounds left, the runs are compared as a whole."""
    samples, dropped = [], []
    for rounds, alpha in j.looks:
        d, missing = round_ratios(j.table, j.label, j.baseline, j.figure.key, rounds)
        samples.append((rounds, alpha, d, d))
        dropped = missing
    whole = 0 if samples[-1][2] is None else len(samples[-1][2])
    if whole < BLOCKED_FROM:
        rows, intervals = _run_rows(j)
        j.dropped.append((dropped, whole, True))
        return rows, intervals
    if dropped:
        j.dropped.append((dropped, whole, False))
    s = stats.sequential(samples, j.compared, j.threshold, analyse=stats.paired_analysis)
    return [_row(s, j)], {}


BLOCKS = "blocks"  # a solo design's runs compared round by round
