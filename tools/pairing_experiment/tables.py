"""The experiment's two tables, in the tool's order: how precise pairs and solo runs are per hour,
block by block; and the ratio each design estimates."""

from compare_runs import formatting as fmt
from compare_runs.figures import FIGURE_BY_KEY
from compare_runs.tables import Cell, Table

from .analysis import PAIR_FIGURE_TITLES

TABLES = ("pairing", "pairing-ratio")


def _row(*texts):
    return tuple(Cell(t) for t in texts)


def _title(key):
    return PAIR_FIGURE_TITLES.get(key) or FIGURE_BY_KEY[key].title


def tables(blocks, pooled, chosen=TABLES):
    """(title, table) of each chosen table that has rows, in order."""
    rows = blocks + pooled
    sections = [
        ("Pairs against solo runs, block by block", Table(
            ("block", "figure", "pairs", "spread of a pair's ratio (SD of the logs)", "correlation of a pair's sides",
             "solo runs", "spread of the ratio of two solo runs", "minutes per ratio: paired, solo",
             "pairing's precision per hour against solo [90%]"),
            tuple(_row(b.block, _title(b.figure), str(b.pairs), fmt.percent(b.pair_sd),
                       "n/a" if b.correlation is None else f"{b.correlation:+.2f}",
                       f"{b.solo_runs[0]}, {b.solo_runs[1]}",
                       fmt.percent(b.solo_sd),
                       f"{b.pair_minutes:.1f}, {b.solo_minutes:.1f}" if b.pair_minutes and b.solo_minutes else "n/a",
                       ("n/a" if b.gain is None else f"×{b.gain:.2f}")
                       + (f" {fmt.interval(b.gain_interval(), 2)}" if b.block == "all blocks" and b.gain_interval()
                          else "")) for b in rows),
            (False, False, True, True, True, True, True, True, True))),
        ("Pairs against solo runs: the ratio of the two configurations", Table(
            ("block", "figure", "paired: geometric mean [95%]", "solo: Hodges–Lehmann [95%]"),
            tuple(_row(b.block, _title(b.figure), f"{fmt.ratio(b.paired_ratio)} {fmt.interval(b.paired_ci) or '[n/a]'}",
                       f"{fmt.ratio(b.solo_ratio)} {fmt.interval(b.solo_ci) or '[too few runs]'}") for b in rows),
            (False, False, True, True))),
    ]
    return [(title, table) for key, (title, table) in zip(TABLES, sections) if table.rows and key in chosen]
