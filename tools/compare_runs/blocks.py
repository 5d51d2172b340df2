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


@dataclass(frozen=True)
class Table:
    header: tuple[str, ...]
    rows: tuple[tuple[Cell, ...], ...]
    numeric: tuple[bool, ...]  # per column: numbers, aligned right
    kind: ClassVar[str] = "table"  # what a template tells blocks apart by


@dataclass(frozen=True)
class Text:
    """A paragraph. `loud`: an alert, never missed; `lead`: the answer the section leads with;
    `aside`: a note beside it, in a quieter voice."""
    text: str
    loud: bool = False
    lead: bool = False
    aside: bool = False
    kind: ClassVar[str] = "text"


@dataclass(frozen=True)
class Items:
    items: tuple[str, ...]
    loud: bool = False
    kind: ClassVar[str] = "items"


@dataclass(frozen=True)
class Charts:
    """Vega-Lite charts by id, drawn on a page; text outputs leave them out and
    say what stands in for them."""
    by_id: dict
    instead: str  # what a reader without scripts is told
    kind: ClassVar[str] = "charts"


@dataclass(frozen=True)
class Section:
    id: str
    title: str | None
    blocks: tuple = ()
    lede: str | None = None
    level: int = 2  # of its heading
    filter: bool = False  # a page offers to show only the rows of its tables that name something


@dataclass(frozen=True)
class Page:
    title: str | None
    lede: str | None
    sections: tuple[Section, ...] = field(default_factory=tuple)
    nav: tuple[tuple[str, str], ...] = ()  # (text, link): the pages around it on a site

    def charts(self):
        """Every chart of the page, by id."""
        return {key: chart for section in self.sections for block in section.blocks if isinstance(block, Charts)
                for key, chart in block.by_id.items()}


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
