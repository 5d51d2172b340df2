"""What a machine's noise is made of, from the runs of one or more matrices: how much of it lies
between runs and how much between the passes of a run, whether it drifts across a matrix, the
base test's levels, what pinning changes, and whether a figure that the configurations hardly
change can explain the rest (regression adjustment on a covariate, as CUPED does).

The spread between runs against the spread within a run tells at which level repetitions help
(Kalibera and Jones, "Rigorous benchmarking in reasonable time"): noise between runs shrinks
only with more runs. All the tests are scipy's. The analysis is computed once, into Noise;
views/noise.py shows it."""

from dataclasses import dataclass

import numpy as np
from scipy import stats as scipy_stats

from . import proof, reach
from .analysis import logs, run_figures
from .figures import TIME_FIGURES
from .stats import ratio_interval, shift_analysis, verdict_of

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
class Busy:
    """How busy the machine was around a matrix's runs: the range over its runs of the share of its
    time a run waited for a CPU, of the CPUs the rest of the machine kept busy, and of the load at
    the end; and how many runs were flagged busy."""
    matrix: str
    runs: int
    waited: tuple[float, float] | None
    others: tuple[float, float] | None
    load: tuple[float, float] | None
    flagged: int


@dataclass(frozen=True)
class Noise:
    spread: tuple[Spread, ...]
    levels: tuple[Levels, ...]
    drift: tuple[Drift, ...]
    base_levels: tuple[BaseLevel, ...]
    pinning: tuple[Pinning, ...]
    adjusted: tuple[Adjusted, ...]
    busy: tuple[Busy, ...] = ()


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
                    shift = shift_analysis(x, y, float(reach.ALPHA))
                    interval = ratio_interval(shift.ci)
                    cells += [interval, verdict_of(shift.ci, shift.equivalence_ci, threshold).value]
                rows.append(Adjusted(name, key, theta, r, what, *cells))
    return rows


def busy(matrices):
    """Each matrix's machine around its runs (Busy)."""
    found = []
    for name, _, runs in matrices:
        records = [run.record for run in runs if run.finished]

        def span(values):
            values = [v for v in values if v is not None]
            return (min(values), max(values)) if values else None
        found.append(Busy(name, len(records), span(proof.waited(r) for r in records),
                          span(proof.others_busy(r) for r in records), span(r.load_average for r in records),
                          sum(proof.busy(r) for r in records)))
    return found


def analyse(matrices, threshold):
    """Every table's figures, once. matrices: (name, plan, runs) of each matrix."""
    runs = [r for name, plan, mine in matrices for r in noise_runs(name, plan, mine)]
    pairs = [pair for name, plan, _ in matrices for pair in pairs_of(name, plan) if plan.design.alone]
    return Noise(tuple(spread(runs)), tuple(levels(runs)), tuple(drift(runs)), tuple(base_levels(runs)),
                 tuple(pinning(runs)), tuple(adjusted(runs, pairs, threshold)), tuple(busy(matrices)))
