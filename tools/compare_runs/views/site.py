"""The view of a lab's site's index: every machine with its facts, and a grid of configurations by
machine, each cell the newest sitting's level and what the history says as of it, leading to
the history. (A history page is the history's own view; a sitting, and the machines side by side, are
the comparison's page.)"""

from .. import formatting as fmt
from ..blocks import Cell, Page, Section, Table, Text
from ..context import MACHINE_FACTS
from ..figures import FIGURE_BY_KEY, READS, figure_of
from ..tables import median_cell
from ..verdicts import Verdict
from . import history as history_view


def index(store_shown, machines, grid, links, nav):
    """machines: name -> the newest sitting's context; grid: (machine, label) -> its cell (cell_of);
    links: (machine, label) -> its history page; nav: the machines side by side, (text, page)."""
    labels = sorted({label for _, label in grid})
    names = list(machines)
    facts = Table(("machine", *(name for name, _ in MACHINE_FACTS)),
                  tuple((Cell(name), *(Cell("" if value is None else fmt.path(str(value)))
                                       for value in (read(c) for _, read in MACHINE_FACTS)))
                        for name, c in machines.items()), (False,) * (1 + len(MACHINE_FACTS)))
    rows = tuple((Cell(label), *(_cell(grid.get((m, label)), links.get((m, label))) for m in names))
                 for label in labels)
    figure = FIGURE_BY_KEY[READS]
    return Page(
        "bucketbench: the lab's machines", f"From the results store {store_shown}: {len(names)} machine(s), "
        f"{len(labels)} configuration(s), {sum(cell['sittings'] for cell in grid.values())} sitting(s) of a "
        "configuration.",
        (Section("grid", f"{figure.title}: each configuration on each machine", (
            Text(f"Each cell: the newest sitting's median {figure.title} with its interval (or range), how many "
                 "sittings stand behind the history, and what the history says as of its newest sitting (an alarm, "
                 "coloured by its direction, as the history's page and --fail-on say it); it leads to the history."),
            Table(("configuration", *names), rows, (False,) * (1 + len(names)))), filter=True),
         Section("machines", "The machines", (facts,), filter=True)),
        nav=nav)


def cell_of(h):
    """A history's cell of the index: the newest sitting's median with its interval (or range), the
    sittings, and what the history says as of the newest sitting (its alarm, coloured by its
    direction, as the history's lead and --fail-on say it; else the segment it extends, and when
    the last change was)."""
    unit = figure_of(h.figure).unit
    text = f"{median_cell(h.sittings[-1].described, unit)} {unit}; {len(h.sittings)} sitting(s); "
    newest = h.sittings[-1].alarm
    if newest is not None:
        text += f"ALARM: {newest.direction} from {newest.first}"
    else:
        last = h.segments[-1] if h.segments else None
        plural = "" if last is None or last.sittings == 1 else "s"
        text += "no alarm" + ("" if last is None or last.start == 0 else
                              f"; level since {last.first} ({last.sittings} sitting{plural})")
    return {"text": text, "sittings": len(h.sittings), "alarm": newest.direction if newest else None,
            "newest": [newest.direction, history_view.alarm_line(h)] if newest else None}


def _cell(cell, link):
    if cell is None:
        return Cell("")
    return Cell(cell["text"], Verdict(cell["alarm"]) if cell["alarm"] else None, link=link or "")

