"""What a view shows, in no format: a page of sections, each of blocks (a sentence, a list, a
table, charts). A view (views/) turns a subject's analysis into blocks; the renderers (markdown,
html) turn any blocks into their syntax and know no subject. A cell carries its text and, for a
comparison, its parts and verdict, so that a renderer never takes a text apart."""

from dataclasses import dataclass, field
from typing import ClassVar

from . import formatting as fmt
from .verdicts import Verdict

VEGA_LITE = "https://vega.github.io/schema/vega-lite/v5.json"


@dataclass(frozen=True)
class Cell:
    text: str
    verdict: Verdict | None = None  # a comparison's cell
    ratio: str = ""
    interval: str = ""
    p: str = ""
    note: str = ""  # what a reader may want on hover: level, runs, the look that decided
    link: str = ""  # a page the cell leads to, relative to the page it is on
    bad: bool = False  # a value that failed its check: shown loudly
    details: tuple[tuple[str, str], ...] = ()  # (summary, text) that a page opens in place: long texts


@dataclass(frozen=True)
class Table:
    header: tuple[str, ...]
    rows: tuple[tuple[Cell, ...], ...]
    numeric: tuple[bool, ...]  # per column: numbers, aligned right
    css: str = ""  # what kind of table a page shows: "" plain, "verdicts" (cards on a phone), "runs" (sortable)
    kind: ClassVar[str] = "table"  # what a template tells blocks apart by


@dataclass(frozen=True)
class Strong:
    """A part of a Text shown strongly."""
    text: str


@dataclass(frozen=True)
class Text:
    """A paragraph (a string, or parts of which a Strong is shown strongly). `loud`: an alert,
    never missed; `lead`: the answer the section leads with; `aside`: a note beside it, in a
    quieter voice; `plain`: a sentence in the text's own voice; else the method's small print."""
    text: str | tuple
    loud: bool = False
    lead: bool = False
    aside: bool = False
    plain: bool = False
    kind: ClassVar[str] = "text"


@dataclass(frozen=True)
class Heading:
    """A heading inside a section, of the section's own level."""
    text: str
    kind: ClassVar[str] = "heading"


@dataclass(frozen=True)
class Items:
    """A list; `loud`: alerts, each item with the items under it (`under`, where given);
    `css`: what kind of list a page shows ("facts", "answers")."""
    items: tuple[str, ...]
    loud: bool = False
    under: tuple[tuple[str, ...], ...] = ()
    css: str = ""
    kind: ClassVar[str] = "items"


@dataclass(frozen=True)
class Charts:
    """Vega-Lite charts by id, drawn on a page; text outputs leave them out and
    say what stands in for them."""
    by_id: dict
    instead: str | None  # what a reader without scripts is told (None: what stands before them told it)
    wide: bool = True  # a chart a row, rather than several beside each other
    legend: tuple[tuple[str, str, str], ...] = ()  # (meaning, name, colour) of the colours, above the charts
    band: str | None = None  # what the shaded band of the charts means, in the legend
    kind: ClassVar[str] = "charts"


@dataclass(frozen=True)
class Section:
    id: str
    title: str | None
    blocks: tuple = ()
    lede: str | None = None
    level: int = 2  # of its heading
    filter: bool = False  # a page offers to show only the rows of its tables that name something
    controls: bool = False  # its lede tells how to use the page's controls: not printed


@dataclass(frozen=True)
class Page:
    title: str | None
    lede: str | None
    sections: tuple[Section, ...] = field(default_factory=tuple)
    nav: tuple[tuple[str, str], ...] = ()  # (text, link): the pages around it on a site
    header: tuple = ()  # blocks under the title: what the page's data ran on, and its alerts

    def charts(self):
        """Every chart of the page, by id."""
        return {key: chart for section in self.sections for block in section.blocks if isinstance(block, Charts)
                for key, chart in block.by_id.items()}

    def has(self, test):
        """Whether any block of the page passes the test."""
        return any(test(block) for section in self.sections for block in section.blocks)


def axis_domain(values, least_share):
    """A chart's y axis: the values' range, widened about its middle to at least `least_share` of
    the middle either way, so that a figure that hardly varies (a working set of 2,499 to 2,500
    MiB) is not blown up to fill the chart."""
    values = [v for v in values if v is not None]
    if not values:
        return None
    low, high = min(values), max(values)
    middle = (low + high) / 2
    half = max((high - low) / 2, abs(middle) * least_share) * 1.05  # and a margin, so that no point sits on an edge
    return [fmt.rounded(middle - half, 5), fmt.rounded(middle + half, 5)]
