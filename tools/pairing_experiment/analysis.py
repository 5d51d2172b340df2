"""The pairing experiment's blocks set side by side: each block's paired matrix against its solo
matrix (folders named BLOCK-paired and BLOCK-solo, the same two configurations), figure by figure,
then the blocks pooled. How much precision an hour of pairs buys against an hour of solo runs,
and whether the two designs estimate the same ratio (docs/noise.md has the experiment)."""

from dataclasses import dataclass

import numpy as np
from scipy import stats as scipy_stats

from compare_runs import reach
from compare_runs.analysis import logs, run_figures, varies
from compare_runs.stats import ratio, ratio_interval, shift_analysis

FIRST_READS, LATE_READS = range(1, 7), range(10, 16)  # passes whose reads are early in a run, and late
PAIR_FIGURES = {
    "read_ms_total": lambda run, figures: figures["read_ms_total"],
    "late_reads": lambda run, figures: sum(run.report.passes[p - 1].read_ms for p in LATE_READS),
    "early_reads": lambda run, figures: sum(run.report.passes[p - 1].read_ms for p in FIRST_READS),
    "build_ms": lambda run, figures: figures["build_ms"],
    "base_test_ms": lambda run, figures: figures["base_test_ms"],
    "phase_ms": lambda run, figures: figures["phase_ms"],
}
PAIR_FIGURE_TITLES = {"late_reads": f"reads of passes {LATE_READS[0]} to {LATE_READS[-1]}",
                      "early_reads": f"reads of passes {FIRST_READS[0]} to {FIRST_READS[-1]}"}
DESIGNS = ("-paired", "-solo")


@dataclass(frozen=True)
class PairingBlock:
    """One block of an experiment on one figure: its paired matrix against its solo one. The
    spreads are of a ratio of the two configurations: within a pair, and of two solo runs taken
    apart (the root of the sum of the two sides' variances of logs); the minutes are the
    machine's per ratio (a pair's longer side; a solo run of each)."""
    block: str
    figure: str
    pairs: int
    pair_sd: float | None
    correlation: float | None
    solo_runs: tuple[int, int]
    solo_sd: float | None
    pair_minutes: float | None
    solo_minutes: float | None
    paired_ratio: float | None  # geometric mean of the pairs' ratios
    solo_ratio: float | None  # the Hodges-Lehmann ratio of the solo runs
    paired_ci: tuple[float, float] | None = None  # 95%: t on the pairs' log ratios
    solo_ci: tuple[float, float] | None = None  # 95%: the inverted rank test of the solo runs
    pair_df: float | None = None
    solo_df: float | None = None  # Satterthwaite's, for the sum of the two sides' variances

    @property
    def gain(self):
        """How much more precision an hour of pairs buys than an hour of solo runs: above 1, pairing
        is the cheaper way to the same interval."""
        if None in (self.pair_sd, self.solo_sd, self.pair_minutes, self.solo_minutes) or not self.pair_sd:
            return None
        return (self.solo_sd ** 2 * self.solo_minutes) / (self.pair_sd ** 2 * self.pair_minutes)

    def gain_interval(self, confidence=0.90):
        """The gain's interval from the F distribution of the ratio of the two variances (scipy's),
        the minutes taken as known."""
        if self.gain is None or not self.pair_df or not self.solo_df:
            return None
        tail = (1 - confidence) / 2
        upper, lower = (float(scipy_stats.f.ppf(q, self.solo_df, self.pair_df)) for q in (1 - tail, tail))
        return self.gain / upper, self.gain / lower


def block_of(name):
    for suffix in DESIGNS:
        if name.endswith(suffix):
            return name[:-len(suffix)]
    return None


def _logs_of(runs, figure):
    return logs(np.array([PAIR_FIGURES[figure](run, run_figures(run)) for run in runs], dtype=float))


def pairing(matrices):
    """Each block's paired matrix against its solo matrix (folders named BLOCK-paired and
    BLOCK-solo, the same two configurations), figure by figure; then the blocks pooled, each
    variance weighted by its degrees of freedom."""
    blocks = {}
    for name, plan, runs in matrices:
        block = block_of(name)
        if block is not None:
            blocks.setdefault(block, {})[plan.design.name] = (plan, [r for r in runs if r.finished])
    rows, pooled = [], {}
    for block, designs in blocks.items():
        if set(designs) != {"paired", "solo"}:
            continue
        (plan, paired_runs), (_, solo_runs) = designs["paired"], designs["solo"]
        label, baseline = plan.configs[1].label, plan.configs[0].label
        by_key = {(r.label, r.index): r for r in paired_runs}
        pairs = [(by_key.get((p.label, p.round)), by_key.get((baseline, p.baseline_run)))
                 for p in plan.planned_pairs() if p.label == label]
        pairs = [(a, b) for a, b in pairs if a is not None and b is not None]
        solo = {side: [r for r in solo_runs if r.label == side] for side in (label, baseline)}
        for figure in PAIR_FIGURES:
            a, b = _logs_of([x for x, _ in pairs], figure), _logs_of([y for _, y in pairs], figure)
            d = a - b
            sa, sb = _logs_of(solo[label], figure), _logs_of(solo[baseline], figure)
            correlation = float(scipy_stats.pearsonr(a, b)[0]) if len(d) >= 3 and varies(a) and varies(b) else None
            pair_minutes = float(np.mean([max(x.record.wall_s, y.record.wall_s) for x, y in pairs])) / 60 \
                if pairs else None
            solo_minutes = (float(np.mean([r.record.wall_s for r in solo[label]])) +
                            float(np.mean([r.record.wall_s for r in solo[baseline]]))) / 60 \
                if solo[label] and solo[baseline] else None
            rows.append(_block(block, figure, [d], [(sa, sb)], correlation, pair_minutes, solo_minutes))
            pooled.setdefault(figure, []).append((d, (sa, sb), pair_minutes, solo_minutes))
    totals = []
    for figure, parts in pooled.items():
        minutes = [float(np.mean([p[k] for p in parts if p[k] is not None])) for k in (2, 3)]
        totals.append(_block("all blocks", figure, [p[0] for p in parts], [p[1] for p in parts], None, *minutes))
    return tuple(rows), tuple(totals)


def _block(block, figure, pair_parts, solo_parts, correlation, pair_minutes, solo_minutes):
    """One row, of one block or of several: the pairs' log ratios of each block, the solo runs'
    logs of each side in each block (variances pooled within blocks, the blocks' levels taken
    out), the sides' correlation and the minutes."""
    all_d = np.concatenate(pair_parts)
    sa, sb = (np.concatenate([part[i] for part in solo_parts]) for i in (0, 1))
    pair_var, pair_df = _pooled_var(pair_parts)
    sides = [_pooled_var([part[i] for part in solo_parts]) for i in (0, 1)]
    solo_var = solo_df = None
    if all(v is not None for v, _ in sides):
        solo_var = sides[0][0] + sides[1][0]
        # Satterthwaite: the degrees of freedom of a sum of two variances estimated apart.
        solo_df = solo_var ** 2 / sum(v ** 2 / df for v, df in sides) if solo_var > 0 else None
    paired_ci = None
    if len(all_d) > 1 and pair_var:
        half = float(scipy_stats.t.ppf(0.975, pair_df)) * np.sqrt(pair_var / len(all_d))
        paired_ci = (float(np.exp(all_d.mean() - half)), float(np.exp(all_d.mean() + half)))
    solo_ratio = solo_ci = None
    if len(sa) and len(sb):
        shift = shift_analysis(sa, sb, float(reach.ALPHA))
        solo_ratio, solo_ci = ratio(shift.estimate), ratio_interval(shift.ci)
    return PairingBlock(block, figure, len(all_d), float(np.sqrt(pair_var)) if pair_var is not None else None,
                        correlation, (len(sa), len(sb)), float(np.sqrt(solo_var)) if solo_var is not None else None,
                        pair_minutes, solo_minutes, float(np.exp(all_d.mean())) if len(all_d) else None, solo_ratio,
                        paired_ci, solo_ci, float(pair_df) if pair_df else None, solo_df)


def _pooled_var(samples):
    """The variance within each sample, pooled over the samples, and its degrees of freedom;
    (None, 0) when no sample has two values."""
    samples = [x for x in samples if len(x) > 1]
    df = sum(len(x) - 1 for x in samples)
    return (sum(np.var(x, ddof=1) * (len(x) - 1) for x in samples) / df, df) if df else (None, 0)
