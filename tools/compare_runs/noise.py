"""What a machine's noise is made of, from the runs of one or more matrices: how much of it lies
between runs and how much between the passes of a run, whether it drifts across a matrix, the
base test's levels, what pinning changes, and whether a figure that the configurations hardly
change can explain the rest (regression adjustment on a covariate, as CUPED does).

The spread between runs against the spread within a run tells at which level repetitions help
(Kalibera and Jones, "Rigorous benchmarking in reasonable time"): noise between runs shrinks
only with more runs. All the tests are scipy's."""

from dataclasses import dataclass

import numpy as np
from scipy import stats as scipy_stats

from .analysis import FIGURE_BY_KEY, run_figures
from .stats import ALPHA, shift_analysis, verdict_of

TIME_FIGURES = ("read_ms_total", "build_ms", "base_test_ms", "phase_ms")
LARGE_PASSES = range(8, 16)  # passes whose store no longer fits in a cache: 2 MiB of values and more
COVARIATES = {
    "first reads": ("the read times of passes 1 to 4 (a store that fits in cache)",
                    lambda run: sum(p.read_ms for p in run.report.passes[:4])),
    "base test": ("the base test (2^24 generator draws)", lambda run: run.report.base_test_ms),
}


@dataclass(frozen=True)
class Sample:
    """A finished run of a matrix: its label, its place in the matrix's order, its pinning."""
    matrix: str
    label: str
    position: int
    pinned: bool
    run: object


def samples_of(name, plan, runs):
    """The finished runs of a matrix, each with its place in the order the matrix ran them."""
    position = {(label, index): at for at, (index, label) in enumerate(plan.planned_runs(), start=1)}
    pinned = {config.label: config.settings.pin for config in plan.configs}
    return [Sample(name, run.label, position[(run.label, run.index)], pinned[run.label], run)
            for run in runs if run.finished]


def _pct(value):
    return f"{100 * value:.1f}%"


def _p(value):
    return f"{value:.2g}"


def spread_table(samples):
    """Per label and time figure: the coefficient of variation over runs."""
    labels = list(dict.fromkeys((s.matrix, s.label) for s in samples))
    lines = ["| matrix | label | pinned | runs | " + " | ".join(FIGURE_BY_KEY[k].title for k in TIME_FIGURES) + " |",
             "|---|---|---|---:|" + "---:|" * len(TIME_FIGURES)]
    for matrix, label in labels:
        mine = [s for s in samples if (s.matrix, s.label) == (matrix, label)]
        cells = []
        for key in TIME_FIGURES:
            values = np.array([run_figures(s.run)[key] for s in mine], dtype=float)
            cells.append(_pct(scipy_stats.variation(values, ddof=1)) if len(values) > 1 else "n/a")
        lines.append(f"| {matrix} | {label} | {'yes' if mine[0].pinned else 'no'} | {len(mine)} | "
                     + " | ".join(cells) + " |")
    return lines


def levels_table(samples):
    """Between runs against within a run, on the log read times of the large passes: each
    run's mean less the passes' means is its level; what is left is the noise within a run."""
    lines = ["| matrix | label | runs | between runs (SD of the run levels) | within a run (SD of a pass "
             "about its run's level) | F test that the run levels differ (p) |", "|---|---|---:|---:|---:|---:|"]
    for matrix, label in dict.fromkeys((s.matrix, s.label) for s in samples):
        mine = [s for s in samples if (s.matrix, s.label) == (matrix, label)]
        if len(mine) < 3:
            continue
        y = np.log([[s.run.report.passes[p - 1].read_ms for p in LARGE_PASSES] for s in mine])
        centred = y - y.mean(axis=0)  # the passes' own means taken out
        run_levels = centred.mean(axis=1)
        residual = centred - run_levels[:, None]
        dof = (len(mine) - 1) * (len(LARGE_PASSES) - 1)
        within = np.sqrt((residual ** 2).sum() / dof)
        test = scipy_stats.f_oneway(*centred)
        lines.append(f"| {matrix} | {label} | {len(mine)} | {_pct(np.std(run_levels, ddof=1))} | {_pct(within)} | "
                     f"{_p(test.pvalue)} |")
    return lines


def drift_table(samples):
    """Per time figure: Spearman's rank correlation of each run's figure (less its label's
    median) with its place in the matrix's order."""
    lines = ["| matrix | figure | runs | Spearman's ρ with the run's place | p |", "|---|---|---:|---:|---:|"]
    for matrix in dict.fromkeys(s.matrix for s in samples):
        mine = [s for s in samples if s.matrix == matrix]
        for key in TIME_FIGURES:
            values = np.log([max(run_figures(s.run)[key], 0.5) for s in mine])
            medians = {label: np.median([v for v, s in zip(values, mine) if s.label == label])
                       for label in {s.label for s in mine}}
            relative = [v - medians[s.label] for v, s in zip(values, mine)]
            rho, p = scipy_stats.spearmanr([s.position for s in mine], relative)
            lines.append(f"| {matrix} | {FIGURE_BY_KEY[key].title} | {len(mine)} | {rho:+.2f} | {_p(p)} |")
    return lines


def base_levels(samples):
    """The base test's values, each with how many runs had it, pinned or not: whether they fall
    on separate levels shows at a glance."""
    values = sorted({s.run.report.base_test_ms for s in samples})
    lines = ["| base test (ms) | runs | pinned | not pinned |", "|---:|---:|---:|---:|"]
    for value in values:
        mine = [s for s in samples if s.run.report.base_test_ms == value]
        pinned = sum(s.pinned for s in mine)
        lines.append(f"| {value} | {len(mine)} | {pinned} | {len(mine) - pinned} |")
    return lines


def pinning_table(samples):
    """Pinned against unpinned runs of the same configuration, within each matrix that has both
    (they ran interleaved): each figure's spread, and Brown-Forsythe's test (scipy's levene
    about the median) that the spreads differ."""
    lines = ["| matrix | figure | CV pinned | CV not pinned | runs (pinned, not) | Brown–Forsythe p |",
             "|---|---|---:|---:|---:|---:|"]
    for matrix in dict.fromkeys(s.matrix for s in samples):
        mine = [s for s in samples if s.matrix == matrix]
        pinned, free = [s for s in mine if s.pinned], [s for s in mine if not s.pinned]
        if not pinned or not free:
            continue
        for key in TIME_FIGURES:
            groups = [_about_label_medians(group, key) for group in (pinned, free)]
            test = scipy_stats.levene(*groups, center="median")
            lines.append(f"| {matrix} | {FIGURE_BY_KEY[key].title} | {_pct(np.std(groups[0], ddof=1))} | "
                         f"{_pct(np.std(groups[1], ddof=1))} | {len(groups[0])}, {len(groups[1])} | {_p(test.pvalue)} |")
    return lines if len(lines) > 2 else []


def _about_label_medians(group, key):
    """The logs of a figure, each about its label's median, so that labels can be pooled."""
    values = np.log([max(run_figures(s.run)[key], 0.5) for s in group])
    labels = [s.label for s in group]
    for label in set(labels):
        mask = np.array([lab == label for lab in labels])
        values[mask] -= np.median(values[mask])
    return values


def adjusted(samples, key, covariate):
    """The logs of a figure adjusted on a covariate, as CUPED does: less θ times the covariate's
    log about its mean over all the runs, with θ the slope of the figure on the covariate
    within labels (scipy's linregress on values centred in each label, so that a difference
    between configurations does not enter the slope). One mean for all runs: the adjustment
    then takes the machine's momentary speed out of the difference of two labels as well as
    out of their spread. Returns the adjusted logs, the logs, θ and r."""
    ys = np.log([max(run_figures(s.run)[key], 0.5) for s in samples])
    xs = np.log([max(covariate(s.run), 0.5) for s in samples])
    labels = [(s.matrix, s.label) for s in samples]
    xc, yc = xs.copy(), ys.copy()
    for label in set(labels):
        mask = np.array([lab == label for lab in labels])
        xc[mask] -= xs[mask].mean()
        yc[mask] -= ys[mask].mean()
    fit = scipy_stats.linregress(xc, yc)
    return ys - fit.slope * (xs - xs.mean()), ys, fit.slope, fit.rvalue


def cuped_table(samples, pairs, threshold):
    """For each covariate and time figure: how much of the run-to-run variance it explains, and
    each pair's interval (ratio of the second label to the first) without and with the
    adjustment. pairs: (matrix, baseline label, other label, what the pair is)."""
    lines = ["| covariate | figure | θ | r | variance explained | pair | interval as measured | verdict | "
             "interval adjusted | verdict |", "|---|---|---:|---:|---:|---|---|---|---|---|"]
    for name, (_, covariate) in COVARIATES.items():
        for key in ("read_ms_total", "build_ms"):
            adjusted_logs, logs, theta, r = adjusted(samples, key, covariate)
            by_label = {}
            for value, raw, s in zip(adjusted_logs, logs, samples):
                by_label.setdefault((s.matrix, s.label), []).append((value, raw))
            for matrix, base, other, what in pairs:
                if (matrix, base) not in by_label or (matrix, other) not in by_label:
                    continue
                cells = []
                for column in (1, 0):  # as measured, then adjusted
                    x = np.array([v[column] for v in by_label[(matrix, other)]])
                    y = np.array([v[column] for v in by_label[(matrix, base)]])
                    _, interval, _ = shift_analysis(x, y, ALPHA)
                    cells.append("none" if interval is None else
                                 f"[{np.exp(interval[0]):.3f}, {np.exp(interval[1]):.3f}]")
                    cells.append(verdict_of(interval, threshold))
                lines.append(f"| {name} | {FIGURE_BY_KEY[key].title} | {theta:.2f} | {r:+.2f} | {_pct(r * r)} | "
                             f"{what} | " + " | ".join(cells) + " |")
    return lines


def render(matrices, pairs, threshold):
    """noise.md: every table of the noise structure, as Markdown bytes. matrices: (name, plan,
    runs) of each matrix; pairs as cuped_table takes them."""
    samples = [s for name, plan, runs in matrices for s in samples_of(name, plan, runs)]
    sections = [
        ("Spread over runs (coefficient of variation)", spread_table(samples)),
        ("Between runs and within a run (log read times of passes 8 to 15)", levels_table(samples)),
        ("Drift across a matrix", drift_table(samples)),
        ("The base test's values", base_levels(samples)),
        ("Pinned and not pinned, in the same matrix (each label about its own median)", pinning_table(samples)),
        ("A within-run control (regression on a covariate, CUPED)", cuped_table(samples, pairs, threshold)),
    ]
    out = []
    for title, lines in sections:
        if lines:
            out += [f"### {title}", ""] + lines + [""]
    return ("\n".join(out)).encode("utf-8")
