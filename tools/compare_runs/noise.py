"""What a machine's noise is made of, from the runs of one or more matrices: how much of it lies
between runs and how much between the passes of a run, whether it drifts across a matrix, the
base test's levels, what pinning changes, and whether a figure that the configurations hardly
change can explain the rest (regression adjustment on a covariate, as CUPED does).

The spread between runs against the spread within a run tells at which level repetitions help
(Kalibera and Jones, "Rigorous benchmarking in reasonable time"): noise between runs shrinks
only with more runs. All the tests are scipy's. The analysis is computed once, into Noise;
tables.noise_tables and the Markdown renderer show it."""

from dataclasses import dataclass

import numpy as np
from scipy import stats as scipy_stats

from . import design
from .analysis import logs, run_figures, varies
from .stats import shift_analysis, verdict_of

TIME_FIGURES = ("read_ms_total", "build_ms", "base_test_ms", "phase_ms")
LARGE_STORE_BYTES = 8 << 20  # a store of 8 MiB of values or more is read from memory, not from a cache
FIRST_PASSES = 4  # the passes whose store is still small: the covariate's
BYTES_PER_VALUE = 4
COVARIATES = {
    "first reads": (f"the read times of passes 1 to {FIRST_PASSES} (a store that fits in cache)",
                    lambda run: sum(p.read_ms for p in run.report.passes[:FIRST_PASSES])),
    "base test": ("the base test (2^24 generator draws)", lambda run: run.report.base_test_ms),
}
ADJUSTED_FIGURES = ("read_ms_total", "build_ms")


@dataclass(frozen=True)
class NoiseRun:
    """A finished run of a matrix: its label, its place in the matrix's order, its pinning and
    its figures (taken once)."""
    matrix: str
    label: str
    position: int
    pinned: bool
    run: object
    figures: dict


@dataclass(frozen=True)
class Spread:
    matrix: str
    label: str
    pinned: bool
    runs: int
    cv: dict  # figure -> coefficient of variation (None below 2 runs)


@dataclass(frozen=True)
class Levels:
    matrix: str
    label: str
    runs: int
    passes: tuple[int, ...]
    between: float
    within: float
    p: float


@dataclass(frozen=True)
class Drift:
    matrix: str
    figure: str
    runs: int
    rho: float
    p: float


@dataclass(frozen=True)
class BaseLevel:
    value: int
    runs: int
    pinned: int


@dataclass(frozen=True)
class Pinning:
    matrix: str
    figure: str
    cv_pinned: float
    cv_free: float
    runs: tuple[int, int]
    p: float


@dataclass(frozen=True)
class Adjusted:
    covariate: str
    figure: str
    theta: float
    r: float
    pair: str
    measured: tuple[float, float] | None
    measured_verdict: str
    adjusted: tuple[float, float] | None
    adjusted_verdict: str


@dataclass(frozen=True)
class Noise:
    spread: tuple[Spread, ...]
    levels: tuple[Levels, ...]
    drift: tuple[Drift, ...]
    base_levels: tuple[BaseLevel, ...]
    pinning: tuple[Pinning, ...]
    adjusted: tuple[Adjusted, ...]
    pairing: tuple = ()  # PairingBlock of each block and figure
    pairing_pooled: tuple = ()  # and of all blocks


def noise_runs(name, plan, runs):
    """The finished runs of a matrix, each with its place in the order the matrix ran them."""
    position = {(label, index): at for at, (index, label) in enumerate(plan.planned_runs(), start=1)}
    pinned = {config.label: config.settings.pin for config in plan.configs}
    return [NoiseRun(name, run.label, position[(run.label, run.index)], pinned[run.label], run, run_figures(run))
            for run in runs if run.finished]


def pairs_of(name, plan):
    """The comparisons of a matrix for the covariate table: (matrix, baseline label, other label,
    what the pair is). Labels of the same configuration form A/A pairs; every other label is
    paired with the matrix's first."""
    pairs, first_of = [], {}
    for config in plan.configs:
        twin = first_of.setdefault(config.identity(), config.label)
        if twin != config.label:
            pairs.append((name, twin, config.label, f"{config.label} against {twin} (A/A)"))
        elif config.label != plan.configs[0].label:
            pairs.append((name, plan.configs[0].label, config.label, f"{config.label} against {plan.configs[0].label}"))
    return pairs


def _groups(runs, key):
    return {k: [r for r in runs if key(r) == k] for k in dict.fromkeys(key(r) for r in runs)}


def spread(runs):
    """Per label and time figure: the coefficient of variation over runs."""
    rows = []
    for (matrix, label), mine in _groups(runs, lambda r: (r.matrix, r.label)).items():
        cv = {key: float(scipy_stats.variation([r.figures[key] for r in mine], ddof=1)) if len(mine) > 1 else None
              for key in TIME_FIGURES}
        rows.append(Spread(matrix, label, mine[0].pinned, len(mine), cv))
    return rows


def large_passes(report):
    """The passes whose counter's worth of values fills LARGE_STORE_BYTES or more (8 to 15)."""
    return tuple(p.number for p in report.passes if p.items * BYTES_PER_VALUE >= LARGE_STORE_BYTES)


def levels(runs):
    """Between runs against within a run, on the log read times of the large passes: each
    run's mean less the passes' means is its level; what is left is the noise within a run."""
    rows = []
    for (matrix, label), mine in _groups(runs, lambda r: (r.matrix, r.label)).items():
        if len(mine) < 3:
            continue
        passes = large_passes(mine[0].run.report)
        y = logs(np.array([[r.run.report.passes[p - 1].read_ms for p in passes] for r in mine], dtype=float))
        centred = y - y.mean(axis=0)  # the passes' own means taken out
        run_levels = centred.mean(axis=1)
        residual = centred - run_levels[:, None]
        within = np.sqrt((residual ** 2).sum() / ((len(mine) - 1) * (len(passes) - 1)))
        test = scipy_stats.f_oneway(*centred)
        rows.append(Levels(matrix, label, len(mine), passes, float(np.std(run_levels, ddof=1)), float(within),
                           float(test.pvalue)))
    return rows


def drift(runs):
    """Per time figure: Spearman's rank correlation of each run's figure (less its label's
    median) with its place in the matrix's order."""
    rows = []
    for matrix, mine in _groups(runs, lambda r: r.matrix).items():
        if len(mine) < 3:
            continue  # no order to speak of
        for key in TIME_FIGURES:
            relative = _about_label_medians(mine, key)
            rho, p = scipy_stats.spearmanr([r.position for r in mine], relative)
            rows.append(Drift(matrix, key, len(mine), float(rho), float(p)))
    return rows


def base_levels(runs):
    """The base test's values, each with how many runs had it and how many of them were pinned:
    whether they fall on separate levels shows at a glance."""
    rows = []
    for value in sorted({r.run.report.base_test_ms for r in runs}):
        mine = [r for r in runs if r.run.report.base_test_ms == value]
        rows.append(BaseLevel(value, len(mine), sum(r.pinned for r in mine)))
    return rows


def pinning(runs):
    """Pinned against unpinned runs of the same configuration, within each matrix that has both
    (they ran interleaved): each figure's spread, and Brown-Forsythe's test (scipy's levene
    about the median) that the spreads differ."""
    rows = []
    for matrix, mine in _groups(runs, lambda r: r.matrix).items():
        pinned, free = [r for r in mine if r.pinned], [r for r in mine if not r.pinned]
        if len(pinned) < 2 or len(free) < 2:
            continue
        for key in TIME_FIGURES:
            groups = [_about_label_medians(group, key) for group in (pinned, free)]
            test = scipy_stats.levene(*groups, center="median")
            rows.append(Pinning(matrix, key, float(np.std(groups[0], ddof=1)), float(np.std(groups[1], ddof=1)),
                                (len(groups[0]), len(groups[1])), float(test.pvalue)))
    return rows


def _about_label_medians(runs, key):
    """The logs of a figure, each about its label's median, so that labels can be pooled."""
    values = logs(np.array([r.figures[key] for r in runs], dtype=float))
    labels = [r.label for r in runs]
    for label in set(labels):
        mask = np.array([lab == label for lab in labels])
        values[mask] -= np.median(values[mask])
    return values


def adjust(runs, key, covariate):
    """The logs of a figure adjusted on a covariate, as CUPED does: less θ times the covariate's
    log about its mean over all the runs, with θ the slope of the figure on the covariate
    within labels (scipy's linregress on values centred in each label, so that a difference
    between configurations does not enter the slope). One mean for all runs: the adjustment
    then takes the machine's momentary speed out of the difference of two labels as well as
    out of their spread. Returns the adjusted logs, the logs, θ and r; None where nothing varies
    within the labels to fit a slope to."""
    ys = logs(np.array([r.figures[key] for r in runs], dtype=float))
    xs = logs(np.array([covariate(r.run) for r in runs], dtype=float))
    labels = [(r.matrix, r.label) for r in runs]
    xc, yc = xs.copy(), ys.copy()
    for label in set(labels):
        mask = np.array([lab == label for lab in labels])
        xc[mask] -= xs[mask].mean()
        yc[mask] -= ys[mask].mean()
    if len(runs) < 3 or not np.ptp(xc) or not np.ptp(yc):
        return None  # a covariate or figure that does not vary within a label explains nothing
    fit = scipy_stats.linregress(xc, yc)
    return ys - fit.slope * (xs - xs.mean()), ys, float(fit.slope), float(fit.rvalue)


def adjusted(runs, pairs, threshold):
    """For each covariate and time figure: how much of the run-to-run variance it explains, and
    each pair's interval (ratio of the second label to the first) without and with the
    adjustment, at the full alpha."""
    rows = []
    for name, (_, covariate) in COVARIATES.items():
        for key in ADJUSTED_FIGURES:
            found = adjust(runs, key, covariate)
            if found is None:
                continue
            adjusted_logs, raw_logs, theta, r = found
            by_label = {}
            for value, raw, run in zip(adjusted_logs, raw_logs, runs):
                by_label.setdefault((run.matrix, run.label), []).append((value, raw))
            for matrix, base, other, what in pairs:
                if (matrix, base) not in by_label or (matrix, other) not in by_label:
                    continue
                cells = []
                for column in (1, 0):  # as measured, then adjusted
                    x = np.array([v[column] for v in by_label[(matrix, other)]])
                    y = np.array([v[column] for v in by_label[(matrix, base)]])
                    shift = shift_analysis(x, y, float(design.ALPHA))
                    interval = None if shift.ci is None else (float(np.exp(shift.ci[0])), float(np.exp(shift.ci[1])))
                    cells += [interval, verdict_of(shift.ci, shift.equivalence_ci, threshold).value]
                rows.append(Adjusted(name, key, theta, r, what, *cells))
    return rows


def analyse(matrices, threshold):
    """Every table's figures, once. matrices: (name, plan, runs) of each matrix."""
    runs = [r for name, plan, mine in matrices for r in noise_runs(name, plan, mine)]
    pairs = [pair for name, plan, _ in matrices for pair in pairs_of(name, plan) if not plan.paired]
    blocks, pooled = pairing(matrices)
    return Noise(tuple(spread(runs)), tuple(levels(runs)), tuple(drift(runs)), tuple(base_levels(runs)),
                 tuple(pinning(runs)), tuple(adjusted(runs, pairs, threshold)), blocks, pooled)


def spread_ranges(noise):
    """Per time figure, the lowest and the highest coefficient of variation of any label: the
    one range that the docs quote for this machine's run-to-run noise."""
    return {key: (min(s.cv[key] for s in noise.spread if s.cv[key] is not None),
                  max(s.cv[key] for s in noise.spread if s.cv[key] is not None)) for key in TIME_FIGURES}


# --- pairing against solo runs ------------------------------------------------------------------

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
            blocks.setdefault(block, {})["paired" if plan.paired else "solo"] = (plan, [r for r in runs if r.finished])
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
        shift = shift_analysis(sa, sb, float(design.ALPHA))
        solo_ratio = float(np.exp(shift.estimate))
        solo_ci = None if shift.ci is None else (float(np.exp(shift.ci[0])), float(np.exp(shift.ci[1])))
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
