"""The verdicts, one table: each word with what it means, whether it decides, whether more runs
could decide it, the interval it is read from, how a table's cell and a label's line say it, and
how the page colours it (the page's CSS for verdicts is written from this table). The rule that
gives a verdict is stats.verdict_of.
"""

import enum
from dataclasses import dataclass


class Verdict(str, enum.Enum):
    """What a comparison says. Only `lower`, `higher` and `same` are findings; `~` and `too few
    runs` say that these runs cannot tell; the two disagreements say that something is wrong
    with the runs themselves, and no verdict stands."""
    LOWER = "lower"
    HIGHER = "higher"
    SAME = "same"
    OPEN = "~"
    TOO_FEW = "too few runs"
    LOOKS_DISAGREE = "looks disagree"
    MACHINES_DISAGREE = "machines disagree"

    @property
    def decided(self):
        return ENTRY[self].decides

    @property
    def wants_runs(self):
        """More runs could decide it: an adaptive design adds a round for it."""
        return ENTRY[self].more_runs


# How a table's cell says a verdict (tables.comparison_cell writes each):
RATIO = "ratio"  # the ratio, the interval shown, the word and p
WORD = "word"  # the word alone
LOOKS = "looks"  # the word and the two looks that disagree
HETEROGENEITY = "heterogeneity"  # the word and the p of the test that the machines share one ratio

# Which interval a verdict is read from, and shown with it.
TWO_SIDED, EQUIVALENCE = "two-sided", "equivalence"


@dataclass(frozen=True)
class Entry:
    verdict: Verdict
    meaning: str
    decides: bool
    more_runs: bool
    shown: str | None  # TWO_SIDED, EQUIVALENCE or None: no interval stands
    cell: str
    line: str  # how a label's line of what its runs decide says it, of {figures}
    rank: int  # its place in that line
    css_class: str
    colour: str  # the badge's, and the charts' point's
    variable: bool = False  # the colour is a CSS variable of the page
    cell_css: str = ""  # the CSS of the cell itself
    badge_css: str = ""  # more CSS of the badge


# In the order of the page's legend.
TABLE = (
    Entry(Verdict.LOWER, "lower: a real difference, the label below the baseline", True, False, TWO_SIDED, RATIO,
          "lower on {figures}", 0, "better", "#1a7f37", True, "background: #dafbe1;"),
    Entry(Verdict.HIGHER, "higher: a real difference, the label above the baseline", True, False, TWO_SIDED, RATIO,
          "higher on {figures}", 1, "worse", "#cf222e", True, "background: #ffebe9;"),
    Entry(Verdict.SAME, "same: any difference is inside the threshold", True, False, EQUIVALENCE, RATIO,
          "same on {figures}", 2, "same", "#0969da", True, "background: #ddf4ff;"),
    Entry(Verdict.OPEN, "~: these runs cannot tell", False, True, TWO_SIDED, RATIO,
          "open on {figures} (these runs cannot tell)", 5, "open", "#6e7781", True),
    Entry(Verdict.TOO_FEW, "too few runs: no runs of these sizes could give a verdict at this level", False, True,
          TWO_SIDED, WORD, "too few runs for {figures}", 6, "few", "#b0b7bf", cell_css="color: var(--muted);"),
    Entry(Verdict.LOOKS_DISAGREE, "looks disagree: the design's looks contradict each other; no verdict stands", False,
          False, None, LOOKS, "LOOKS DISAGREE on {figures} (no verdict)", 3, "conflict", "#bf8700",
          cell_css="background: #fff8c5;", badge_css="white-space: normal;"),
    Entry(Verdict.MACHINES_DISAGREE, "machines disagree: the machines' differences are not one difference", False,
          False, None, HETEROGENEITY, "MACHINES DISAGREE on {figures} (no verdict)", 4, "conflict", "#bf8700",
          cell_css="background: #fff8c5;", badge_css="white-space: normal;"),
)
ENTRY = {entry.verdict: entry for entry in TABLE}


def shown_interval(verdict, ci, equivalence_ci):
    """The interval a verdict is read from: the equivalence interval for `same`, the two-sided one
    otherwise, none where no verdict stands."""
    return {TWO_SIDED: ci, EQUIVALENCE: equivalence_ci, None: None}[ENTRY[verdict].shown]


def css_variables():
    """The page's CSS variables of the verdicts' colours."""
    return " ".join(f"--{e.css_class}: {e.colour};" for e in _classes() if e.variable)


def css_rules():
    """The page's CSS of the verdicts' cells and badges, a line per class."""
    lines = []
    for e in _classes():
        badge = f"var(--{e.css_class})" if e.variable else e.colour
        rule = f"td.{e.css_class} .verdict {{ background: {badge};{' ' + e.badge_css if e.badge_css else ''} }}"
        lines.append(f"  td.{e.css_class} {{ {e.cell_css} }} {rule}" if e.cell_css else f"  {rule}")
    return "\n".join(lines)


def _classes():
    """The first entry of each class, in the table's order."""
    first = {}
    for entry in TABLE:
        first.setdefault(entry.css_class, entry)
    return list(first.values())
