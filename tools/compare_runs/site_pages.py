"""The lab's site's pages, a table of kinds (KINDS): each kind the pages the store has of it, each
page its path, the inputs that make it stale and the job that renders it, and how a job is
rendered (its view, through the one page template or the comparison's page). A new kind is one
entry here and its view.

  assets/charts.js             the chart library, once for the whole site
  sittings/MACHINE/SITTING.html each sitting compared as `reports store:SITTING` compares it, with
                               links to the sittings before and after it on the same machine (rendered
                               by the workers, each reading its sitting from the store)
  history/MACHINE/CONFIG.html  each history's own page: its figures, segments, changes and alarms
  machines/CONFIG.html         each configuration on several machines: their newest sittings
                               compared, machine against machine
  index.html                   the machines and a grid of configurations by machine, last"""

import dataclasses
import re
from dataclasses import dataclass, field
from typing import Callable

from . import ToolError, analysis, history, html, reports
from .blocks import Page
from .figures import READS
from .model.codec import to_json
from .site_folder import SLUG
from .views import comparison, history as history_view, site as site_view

LIBRARY = "assets/charts.js"


@dataclass(frozen=True)
class SitePage:
    """A page of the site: its path, the inputs that make it stale, and what renders it."""
    path: str
    inputs: object
    job: tuple


@dataclass(frozen=True)
class Kind:
    """A kind of page: the pattern of its paths (SLUG a name made safe), its pages (of what the build
    read of the store, and of the site so far), and how one is rendered; `workers`: by the worker
    processes, each reading its store itself; `last`: after every other page is keyed."""
    name: str
    pattern: str
    pages: Callable
    render: Callable
    workers: bool = False
    last: bool = False  # its inputs are the other pages' keys


@dataclass
class Read:
    """What a build read of the store, once, and what it has analysed of it."""
    address: str
    shown: str
    store: object
    machines: list
    index: list
    rows: dict  # (machine, label) -> {figure: Store.history rows}
    contexts: dict  # machine -> its newest sitting's context
    names: object  # site.PageNames, every page's name claimed
    threshold: float  # of `same`, in the sittings' comparisons
    method: str  # that finds the histories' changes
    found: dict = field(default_factory=dict)  # (machine, label) -> its history as analysed here

    def by_machine(self):
        """Each machine's sittings, in the order they started: (folder, started, runs)."""
        mine = {}
        for folder, started, machine, runs in self.index:
            mine.setdefault(machine, []).append((folder, started, runs))
        return mine

    def charted(self):
        """The (machine, label) whose history some sitting tells the figure of the index."""
        return {key for key, figures in self.rows.items() if any(row["values"] for row in figures[READS])}

    def history(self, machine, label, judged):
        """The history of the index's figure, analysed once a build (judged: with its steps, for its page)."""
        known = self.found.get((machine, label))
        if known is None or (judged and not known[1]):
            known = self.found[(machine, label)] = (
                history.analyse(machine, label, READS, self.rows[(machine, label)][READS], judged=judged,
                                method=self.method), judged)
        return known[0]

    def history_jobs(self):
        """Each charted history's analysis, as a job a worker can do (`analysed`): (key, job)."""
        return [(key, (*key, self.rows[key][READS], self.method)) for key in self.rows if key in self.charted()]

    def analysed_by_worker(self, key, found):
        """A history that a worker analysed, judged, from this build's rows of the store."""
        self.found[key] = (found, True)


def analysed(_read, job):
    """A history of the index's figure, judged: a worker's job (Read.history_jobs)."""
    machine, label, rows, method = job
    return history.analyse(machine, label, READS, rows, judged=True, method=method)


def up(path):
    """The way from a page at `path` back to the site's root."""
    return "../" * path.count("/")


# --- the kinds -----------------------------------------------------------------------------------

def _library(read, _site):
    return [SitePage(LIBRARY, ["library"], ())]


def _render_library(read, job):
    return html.chart_library()


def _sittings(read, _site):
    """Each sitting's page; it leads to the sittings before and after it, and to the history of each of
    its configurations that has one."""
    from .site import history_path, sitting_path
    charted, pages = read.charted(), []
    for machine, mine in read.by_machine().items():
        for i, (folder, started, runs) in enumerate(mine):
            path = sitting_path(machine, folder, started, read.names)
            back = up(path)
            nav = [("all machines", back + "index.html")]
            for text, j in (("before", i - 1), ("after", i + 1)):
                if 0 <= j < len(mine):
                    nav.append((f"{text}: {mine[j][0]}", back + sitting_path(machine, mine[j][0], mine[j][1],
                                                                             read.names)))
            nav += [(f"history of {label}", back + history_path(machine, label, read.names))
                    for label in sorted({label for label, _, _, _ in runs}) if (machine, label) in charted]
            pages.append(SitePage(path, [folder, started, machine, runs, nav, read.threshold],
                                  (read.address, folder, started, machine, back, nav, read.threshold)))
    return pages


_WORKER_STORE = None  # a worker's own connection to the store, opened by its first sitting


def _render_sitting(read, job):
    """A sitting read from the store and its page rendered (in a worker: with its own connection,
    and a fault of the store comes back as the task's ToolError, one line in the tool)."""
    global _WORKER_STORE
    address, folder, started, machine, back, nav, threshold = job
    if read is None:
        from .results_store import Store
        if _WORKER_STORE is None:
            _WORKER_STORE = Store(address, create=False)
        store = _WORKER_STORE
    else:
        store = read.store
    sitting = stored_sitting(store, folder, started, machine)
    try:
        return compared(reports.stored([sitting]), back, nav, threshold)
    except ToolError as e:
        return html.page(Page(f"sitting {sitting.folder} on {sitting.machine}", str(e), nav=tuple(nav)),
                         [back + LIBRARY])


def _histories(read, _site):
    from .site import history_path
    return [SitePage(history_path(machine, label, read.names), [read.shown, read.rows[(machine, label)], read.method],
                     (machine, label)) for machine, label in read.rows if (machine, label) in read.charted()]


def _render_history(read, job):
    """A history's page: its figure of the index judged, every other figure charted."""
    from .site import history_path, sitting_path
    machine, label = job
    figures = read.rows[(machine, label)]
    found = read.history(machine, label, judged=True)
    every = {key: found if key == READS else history.analyse(machine, label, key, rows, judged=False, nights=False)
             for key, rows in figures.items() if any(row["values"] for row in rows)}
    back = up(history_path(machine, label, read.names))
    nav = (("all machines", back + "index.html"),
           *((f"sitting {s.folder}", back + sitting_path(machine, s.folder, s.started, read.names))
             for s in found.sittings[-1:]))
    return html.page(dataclasses.replace(history_view.page(found, every, read.shown), nav=nav), [back + LIBRARY])


def _sides(read, site):
    """Each configuration on several machines: their newest sittings of it, machine against machine."""
    from .site import side_path
    newest = {}
    for machine, mine in read.by_machine().items():
        for folder, started, runs in reversed(mine):
            for label in {label for label, _, _, paired in runs if not paired}:
                newest.setdefault(label, {}).setdefault(machine, (folder, started, runs))
    return [SitePage(side_path(label, read.names), [label, sorted(on.items()), read.threshold],
                     (label, tuple((machine, folder, started) for machine, (folder, started, _) in on.items())))
            for label, on in sorted(newest.items()) if len(on) >= 2]


def _render_side(read, job):
    from .site import side_path
    label, on = job
    chosen = [stored_sitting(read.store, folder, started, machine) for machine, folder, started in on]
    back = up(side_path(label, read.names))
    return compared(reports.stored(chosen, (label,)), back, [("all machines", back + "index.html")], read.threshold)


def _index(read, site):
    return [SitePage("index.html", [read.shown, read.method, sorted(site.pages.items()),
                                    {m: to_json(c) for m, c in read.contexts.items()}], ())]


def _render_index(read, job):
    from .site import history_path
    cells = {key: site_view.cell_of(read.history(*key, judged=False)) for key in read.rows if key in read.charted()}
    links = {key: history_path(*key, read.names) for key in cells}
    nav = tuple((f"machines side by side: {page.job[0]}", page.path) for page in sorted(
        _sides(read, None), key=lambda p: p.job[0]))
    return html.page(site_view.index(read.shown, read.contexts, cells, links, nav), [LIBRARY])


KINDS = (
    Kind("library", re.escape(LIBRARY), _library, _render_library),
    Kind("sitting", rf"sittings/{SLUG}/{SLUG}\.html", _sittings, _render_sitting, workers=True),
    Kind("history", rf"history/{SLUG}/{SLUG}\.html", _histories, _render_history),
    Kind("side by side", rf"machines/{SLUG}\.html", _sides, _render_side),
    Kind("index", r"index\.html", _index, _render_index, last=True),
)
PATHS = re.compile("|".join(f"(?:{kind.pattern})" for kind in KINDS))  # a manifest lists only these


def alarms(read):
    """Each history's newest sitting's alarm as (direction, line), or (None, None): --fail-on's answer."""
    cells = [site_view.cell_of(read.history(*key, judged=False)) for key in read.rows if key in read.charted()]
    return [cell.get("newest") or (None, None) for cell in cells]


def stored_sitting(store, folder, started, machine):
    found = [s for s in store.sittings(folder, exact=True) if s.machine == machine and s.started == started]
    if not found:
        raise ToolError(f"{store.path}: sitting {folder} on {machine} went from the store while the site was built")
    return found[0]


def compared(collected, back, nav, threshold):
    """The comparison's page of collected runs, as `reports` gives it, lean: the ratio charts alone."""
    return html.page(comparison.screen_page(analysis.compared(collected, threshold=threshold), lean=True, nav=nav),
                     [back + LIBRARY])

