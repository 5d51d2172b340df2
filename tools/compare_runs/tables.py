"""The tables that more than one output shows, built once as rows of cells; each markup (the
summary's Markdown, the page's HTML) then decides only its syntax. A cell carries its text and,
for a comparison, its parts and verdict, so that a renderer never takes a text apart."""

from . import formatting as fmt
from .blocks import Cell, Table
from . import verdicts, words
from .figures import FIGURE_BY_KEY, FIGURES
from .verdicts import ENTRY


def shown_keys(results):
    """The figures that some label has."""
    described = list(results.statistics.values()) + [figures for machines in results.machine_statistics.values()
                                                      for figures in machines.values()]
    return [f.key for f in FIGURES if any(figures.get(f.key) for figures in described)]


def median_cell(described, unit):
    """'median [low, high]' where there is an interval, 'median (min–max)' otherwise."""
    if described is None:
        return "n/a"
    median = fmt.number(described.median, unit)
    if described.n == 1:
        return f"{median} (one run)"
    if described.ci:
        low, high = described.ci
        return f"{median} [{fmt.number(low, unit)}, {fmt.number(high, unit)}]"
    return f"{median} ({fmt.number(described.min, unit)}–{fmt.number(described.max, unit)})"


def medians(results):
    """Per label: its runs and the median of each figure."""
    keys = shown_keys(results)
    rows = []
    for label, figures in results.statistics.items():
        mark = f" ⚠ {words.mark(results.marks[label])}" if label in results.marks else ""
        # A label ran on several machines: a row per machine, never one of them pooled.
        for machine, mine in results.machine_statistics.get(label, {None: figures}).items():
            name = label if machine is None else f"{label} on {machine}"
            rows.append((Cell(name + mark), Cell(str(results.runs_of(label, ... if machine is None else machine))),
                         *(Cell(median_cell(mine[k], FIGURE_BY_KEY[k].unit)) for k in keys)))
    return Table(("", "runs", *(f"{FIGURE_BY_KEY[k].title} ({FIGURE_BY_KEY[k].unit})" for k in keys)), tuple(rows),
                 (False,) + (True,) * (len(keys) + 1))


def row_name(row):
    """How a comparison's row is named: the label, on its machine, against another machine."""
    if row.machine is None:
        return row.label
    if row.baseline_machine is None:
        return f"{row.label} on {row.machine}"
    against = row.baseline_machine if row.label == row.baseline else f"{row.baseline} on {row.baseline_machine}"
    return f"{row.label} on {row.machine} against {against}"


def comparison_cell(row):
    """A comparison as a cell, as its verdict's entry says it: the ratio, the interval its verdict is
    read from, the verdict and p; or the word alone, with what disagrees."""
    note = (f"level {fmt.level(row.level)}; " if row.level else "") + f"{row.n} against {row.baseline_n} runs" \
        + (f"; decided at {row.decided_at} runs" if row.decided_at else "")
    return CELLS[ENTRY[row.verdict].cell](row, note)


def _ratio_cell(row, note):
    ratio, interval, p = fmt.ratio(row.ratio), fmt.interval(row.shown_ci, open_ends=row.open_ends), fmt.p_value(row.p)
    return Cell(f"{ratio}{' ' + interval if interval else ''} {row.verdict.value} (p={p})", row.verdict, ratio,
                interval, f"p = {p}", note)


def _looks_cell(row, note):
    return Cell(f"{row.verdict.value} (after {row.looks[0]} and {row.looks[1]} runs)", row.verdict, note=note)


def _heterogeneity_cell(row, note):
    p = fmt.p_value(row.heterogeneity_p)
    return Cell(f"{row.verdict.value} (p={p})", row.verdict, p=f"heterogeneity p = {p}", note=note)


CELLS = {
    verdicts.RATIO: _ratio_cell,
    verdicts.WORD: lambda row, note: Cell(row.verdict.value, row.verdict, note=note),
    verdicts.LOOKS: _looks_cell,
    verdicts.HETEROGENEITY: _heterogeneity_cell,
}


def comparisons(results, per_machine=False):
    """Each label (per machine, or of all runs) against the baseline, a column per figure, and
    the efficiency in points."""
    keys = shown_keys(results)
    chosen = [row for row in results.comparisons if (row.machine is not None) == per_machine]
    by_key = {(row_name(row), row.figure): row for row in chosen}
    points = {row.label: row.points for row in results.efficiency_points}
    rows = []
    for name, label, machine in dict.fromkeys((row_name(row), row.label, row.machine) for row in chosen):
        cells = [comparison_cell(by_key[(name, k)]) if (name, k) in by_key else Cell("n/a") for k in keys]
        eff = fmt.points(points[label]) if machine is None and label in points else ""
        rows.append((Cell(name), *cells, Cell(eff)))
    return Table(("", *(FIGURE_BY_KEY[k].title for k in keys), "efficiency (points)"), tuple(rows),
                 (False,) * (len(keys) + 1) + (True,))


def pairs(results):
    """Each label's pairs on each figure: every pair's ratio (with how much of the longer side
    both ran together, where that is under 90%), their geometric mean, the spread of their logs,
    the correlation of the two sides."""
    rows = []
    for p in results.pairs:
        each = ", ".join(fmt.ratio(r.ratio) + ("" if r.overlap_share >= 0.9 else
                                               f" ({fmt.percent(r.overlap_share, 0)} together)") for r in p.ratios)
        rows.append((Cell(p.label), Cell(FIGURE_BY_KEY[p.figure].title), Cell(str(len(p.ratios))),
                     Cell(each or "none"), Cell(fmt.ratio(p.mean)), Cell(fmt.percent(p.sd_log)),
                     Cell("n/a" if p.correlation is None else f"{p.correlation:+.2f}"),
                     Cell(", ".join(map(str, p.left_out)) or "none")))
    return Table(("label", "figure", "pairs", "each pair's ratio", "geometric mean",
                  "spread of the ratios (SD of the logs)", "correlation of the sides", "pairs left out"), tuple(rows),
                 (False, False, True, False, True, True, True, False))


# --- the noise tables --------------------------------------------------------------------------
