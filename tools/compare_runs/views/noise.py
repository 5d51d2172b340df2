"""The view of a machine's noise: each chosen table of the noise analysis that has rows, in order."""

from .. import formatting as fmt
from ..blocks import Cell, Page, Section, Table
from ..figures import FIGURE_BY_KEY, TIME_FIGURES


def _row(*texts):
    return tuple(Cell(t) for t in texts)


def _spread(noise):
    titles = [FIGURE_BY_KEY[k].title for k in TIME_FIGURES]
    return "Spread over runs (coefficient of variation)", Table(
        ("matrix", "label", "pinned", "runs", *titles),
        tuple(_row(s.matrix, s.label, "yes" if s.pinned else "no", str(s.runs),
                   *(fmt.percent(s.cv[k]) for k in TIME_FIGURES)) for s in noise.spread),
        (False, False, False, True) + (True,) * len(titles))


def _levels(noise):
    passes = noise.levels[0].passes if noise.levels else ()
    return (f"Between runs and within a run (log read times of passes {passes[0] if passes else '?'} to "
            f"{passes[-1] if passes else '?'})", Table(
                ("matrix", "label", "runs", "between runs (SD of the run levels)",
                 "within a run (SD of a pass about its run's level)", "F test that the run levels differ (p)"),
                tuple(_row(s.matrix, s.label, str(s.runs), fmt.percent(s.between), fmt.percent(s.within),
                           f"{s.p:.2g}") for s in noise.levels),
                (False, False, True, True, True, True)))


def _drift(noise):
    return "Drift across a matrix", Table(
        ("matrix", "figure", "runs", "Spearman's ρ with the run's place", "p"),
        tuple(_row(d.matrix, FIGURE_BY_KEY[d.figure].title, str(d.runs), f"{d.rho:+.2f}", f"{d.p:.2g}")
              for d in noise.drift),
        (False, False, True, True, True))


def _base(noise):
    return "The base test's values", Table(
        ("base test (ms)", "runs", "pinned", "not pinned"),
        tuple(_row(str(b.value), str(b.runs), str(b.pinned), str(b.runs - b.pinned)) for b in noise.base_levels),
        (True, True, True, True))


def _pinning(noise):
    return "Pinned and not pinned, in the same matrix (each label about its own median)", Table(
        ("matrix", "figure", "CV pinned", "CV not pinned", "runs (pinned, not)", "Brown–Forsythe p"),
        tuple(_row(p.matrix, FIGURE_BY_KEY[p.figure].title, fmt.percent(p.cv_pinned), fmt.percent(p.cv_free),
                   f"{p.runs[0]}, {p.runs[1]}", f"{p.p:.2g}") for p in noise.pinning),
        (False, False, True, True, True, True))


def _covariate(noise):
    return "A within-run control (regression on a covariate, CUPED)", Table(
        ("covariate", "figure", "θ", "r", "variance explained", "pair", "interval as measured", "verdict",
         "interval adjusted", "verdict"),
        tuple(_row(a.covariate, FIGURE_BY_KEY[a.figure].title, f"{a.theta:.2f}", f"{a.r:+.2f}", fmt.percent(a.r ** 2),
                   a.pair, fmt.interval(a.measured) or "none", a.measured_verdict, fmt.interval(a.adjusted) or "none",
                   a.adjusted_verdict) for a in noise.adjusted),
        (False, False, True, True, True, False, False, False, False, False))


def _busy(noise):
    return "How busy the machine was around the runs (each from its fewest to its most)", Table(
        ("matrix", "runs", "waited for a CPU", "the rest of the machine busy (CPUs)", "load at the end",
         "flagged busy"),
        tuple(_row(b.matrix, str(b.runs), _span(b.waited, lambda v: f"{100 * v:.1f}%"),
                   _span(b.others, lambda v: f"{v:.2f}"), _span(b.load, lambda v: f"{v:.1f}"), str(b.flagged))
              for b in noise.busy),
        (False, True, True, True, True, True))


def _span(span, shown):
    if span is None:
        return "unknown"
    low, high = (shown(v) for v in span)
    return low if low == high else f"{low}–{high}"


# The noise's tables, in the order they are shown: each its key (as --tables names it) and its table.
TABLES = (("spread", _spread), ("levels", _levels), ("drift", _drift), ("base", _base), ("pinning", _pinning),
          ("covariate", _covariate), ("busy", _busy))
NOISE_TABLES = tuple(key for key, _ in TABLES)


def page(noise, chosen=NOISE_TABLES):
    """The chosen tables, a section each (a heading of the third level: the docs quote them)."""
    return Page(None, None, tuple(Section(key, title, (table,), level=3)
                                  for key, title, table in tables(noise, chosen)))


def tables(noise, chosen=NOISE_TABLES):
    """(key, title, table) of each chosen table of the noise analysis that has rows, in order."""
    return [(key, *made) for key, made in ((key, table(noise)) for key, table in TABLES if key in chosen)
            if made[1].rows]
