"""The lab's site: a results store as a static folder that opens offline, with no server.

  index.html                   the machines and a grid of configurations by machine
  history/MACHINE/CONFIG.html  each history's own page: its figures, segments, changes and alarms
  sittings/MACHINE/SITTING.html each sitting compared as `reports store:SITTING` compares it, with
                               links to the sittings before and after it on the same machine
  machines/CONFIG.html         each configuration on several machines: their newest sittings
                               compared, machine against machine
  assets/charts.js             the chart library, once for the whole site

A name from the store becomes a file's name only as a slug with a hash of the name (never a path
of its own), one page a sitting however names collide. A second build renders only the pages whose
inputs changed (site.json keeps a key per page), writes each page whole, and the index and
site.json last; every alarm, and every fact the index shows, is read from the store by the build
(site_folder: the folder, which the build trusts for nothing)."""

import concurrent.futures
import dataclasses
import hashlib
import json
import os
import re

from . import ToolError, analysis, history, html, reports
from .defaults import DEFAULT_THRESHOLD
from .figures import FIGURES
from .results_store import Store
from .site_folder import MANIFEST, SiteFolder, check_out  # noqa: F401  (MANIFEST: the tests read it)
from .system import FORKS, Lifeline, cpus, worker_started
from .views import history as history_view
from .blocks import Page
from .model.codec import to_json
from .views import site as site_view

LIBRARY = "assets/charts.js"
FIGURE = "read_ms_total"
FORMAT = 2
HASH_DIGITS = 16  # of a name's hash in a file's name: no two names of a store share one by chance


def slug(name, identity=None):
    """A file name for a name from the store: its safe characters, and a hash of what tells it
    apart (the name itself, unless told)."""
    safe = re.sub(r"[^A-Za-z0-9._+-]", "_", name).strip("._")[:60] or "x"
    whole = name if identity is None else identity
    return f"{safe}-{hashlib.sha256(whole.encode('utf-8')).hexdigest()[:HASH_DIGITS]}"


def _tool_key():
    """What the pages were rendered with: the tool's own sources, so that a new tool renders again."""
    digest = hashlib.sha256(str(FORMAT).encode())
    here = os.path.dirname(os.path.abspath(__file__))
    for folder, _, files in sorted(os.walk(here)):
        for name in sorted(f for f in files if f.endswith((".py", ".j2"))):
            with open(os.path.join(folder, name), "rb") as f:
                digest.update(name.encode() + f.read())
    return digest.hexdigest()


class Site:
    """A site being built in its folder: the pages rendered or kept, by path, with their keys."""

    def __init__(self, folder):
        self.folder = folder
        self.tool = _tool_key()
        self.before = folder.manifest()
        self.pages, self.written, self.side = {}, [], []

    def page(self, path, inputs, render):
        """The page at `path`, rendered again only where its inputs (or the tool) changed."""
        if self.stale(path, inputs):
            self.put(path, render())

    def stale(self, path, inputs):
        """Whether the page at `path` must be rendered again: its inputs (or the tool) changed."""
        key = hashlib.sha256(json.dumps([self.tool, inputs], sort_keys=True, default=str).encode()).hexdigest()
        self.pages[path] = key
        return self.before.get(path) != key or not self.folder.holds(path)

    def put(self, path, data):
        self.folder.write(path, data)
        self.written.append(path)

    def finish(self):
        """Pages of sittings no longer in the store taken away; the manifest written last."""
        for path in sorted(set(self.before) - set(self.pages)):
            self.folder.remove(path)
        self.folder.write(MANIFEST, json.dumps({"format": FORMAT, "pages": self.pages}, indent=1, sort_keys=True)
                          + "\n")


def up(path):
    """The way from a page at `path` back to the site's root."""
    return "../" * path.count("/")


class PageNames:
    """Each name's file name, unique in its folder however names, or their hashes, collide: the
    first to claim a file name (in the store's order) has it, the next -2, -3, ..."""

    def __init__(self):
        self.owner, self.given = {}, {}

    def __call__(self, folder, name, identity=None):
        key = (folder, name if identity is None else identity)
        if key not in self.given:
            base, number = slug(name, identity), 1
            while (folder, base if number == 1 else f"{base}-{number}") in self.owner:
                number += 1
            chosen = base if number == 1 else f"{base}-{number}"
            self.owner[(folder, chosen)], self.given[key] = key, chosen
        return self.given[key]


def _sitting_identity(machine, folder, started):
    return "\n".join((machine, folder, started))


def sitting_path(machine, folder, started, names=None):
    """The page of a sitting: one a sitting, however many share its folder's name."""
    names = names or PageNames()
    return (f"sittings/{names('machines', machine)}/"
            f"{names('sittings/' + machine, folder, _sitting_identity(machine, folder, started))}.html")


def history_path(machine, label, names=None):
    names = names or PageNames()
    return f"history/{names('machines', machine)}/{names('history/' + machine, label)}.html"


def side_path(label, names=None):
    return f"machines/{(names or PageNames())('side', label)}.html"


def build(store_address, out):
    """The site of the store in `out`; (pages in all, pages written, each history's newest sitting's
    alarm as (direction, line), or None). Every alarm, like every fact, is the store's, read and
    analysed by this build: the folder's manifest only tells which pages are current."""
    check_out(out, store_address)
    with Store(store_address, create=False) as store:
        shown, machines, index = store.path, store.machines(), store.sitting_index()
        rows = {(m, label): {figure.key: store.history(m, label, figure.key) for figure in FIGURES}
                for m in machines for label in store.labels(m)}
        contexts = {machine: store.newest_context(machine) for machine in dict.fromkeys(m for _, _, m, _ in index)}
        names = _claimed(machines, rows, index)
        by_machine = {}
        for folder_name, started, machine, runs in index:
            by_machine.setdefault(machine, []).append((folder_name, started, runs))
        charted = {key for key, figures in rows.items() if any(row["values"] for row in figures[FIGURE])}
        with SiteFolder(out, store_address) as folder:
            site = Site(folder)
            site.page(LIBRARY, ["library"], html.chart_library)
            stale = [item for machine, mine in by_machine.items()
                     for item in _stale_sittings(site, names, machine, mine, charted)]
            side = _side_by_side(site, store, names, by_machine)
            grid, links = _pages(site, store_address, stale, rows, charted, shown, names)
            for path, (chosen, label, nav) in side.items():
                site.put(path, _compared(reports.stored(chosen, (label,)), up(path), nav))
            nav = tuple((f"machines side by side: {label}", path) for label, path in sorted(site.side))
            site.page("index.html", [shown, sorted(site.pages.items()), {m: to_json(c) for m, c in contexts.items()}],
                      lambda: html.page(site_view.index(shown, contexts, grid, links, nav), [LIBRARY]))
            site.finish()
    return len(site.pages), site.written, [cell.get("newest") or (None, None) for cell in grid.values()]


def _pages(site, store_address, stale, rows, charted, shown, names):
    """The stale sittings' pages, rendered by the workers while the histories are analysed here:
    each history's page where stale, and every history's cell of the index; (grid, links)."""
    with _Sittings(store_address, stale) as sittings:
        grid, links = {}, {}
        for (machine, label), figures in rows.items():
            if (machine, label) in charted:
                path = links[(machine, label)] = history_path(machine, label, names)
                grid[(machine, label)] = _history(site, path, machine, label, figures, shown, names) \
                    if site.stale(path, [shown, figures]) else \
                    site_view.cell_of(history.analyse(machine, label, FIGURE, figures[FIGURE], judged=False))
        for path, data in sittings:
            site.put(path, data)
    return grid, links


def _claimed(machines, rows, index):
    """Every page's name claimed in the store's order, so that where names collide the same page
    keeps its name from one build to the next."""
    names = PageNames()
    for machine in machines:
        names("machines", machine)
    for machine, label in rows:
        history_path(machine, label, names)
    for folder, started, machine, _ in index:
        sitting_path(machine, folder, started, names)
    for label in sorted({label for _, _, _, runs in index for label, _, _, _ in runs}):
        side_path(label, names)
    return names


def _history(site, path, machine, label, figures, shown, names):
    """A history's page; its cell of the index."""
    found = history.analyse(machine, label, FIGURE, figures[FIGURE])
    every = {key: found if key == FIGURE else history.analyse(machine, label, key, figure_rows, judged=False,
                                                               nights=False)
             for key, figure_rows in figures.items() if any(row["values"] for row in figure_rows)}
    back = up(path)
    nav = (("all machines", back + "index.html"),
           *((f"sitting {s.folder}", back + sitting_path(machine, s.folder, s.started, names))
             for s in found.sittings[-1:]))
    site.put(path, html.page(dataclasses.replace(history_view.page(found, every, shown), nav=nav), [back + LIBRARY]))
    return site_view.cell_of(found)


def _stale_sittings(site, names, machine, mine, charted):
    """[(path, (folder, started, machine, back, nav))] of the machine's sittings whose page is stale.
    A page leads to the sittings before and after it, and to the history of each of its
    configurations that has one (`charted`: (machine, label))."""
    stale = []
    for i, (folder, started, runs) in enumerate(mine):
        path = sitting_path(machine, folder, started, names)
        back = up(path)
        nav = [("all machines", back + "index.html")]
        for text, j in (("before", i - 1), ("after", i + 1)):
            if 0 <= j < len(mine):
                nav.append((f"{text}: {mine[j][0]}", back + sitting_path(machine, mine[j][0], mine[j][1], names)))
        nav += [(f"history of {label}", back + history_path(machine, label, names))
                for label in sorted({label for label, _, _, _ in runs}) if (machine, label) in charted]
        if site.stale(path, [folder, started, machine, runs, nav]):
            stale.append((path, (folder, started, machine, back, nav)))
    return stale


def _sitting(store, folder, started, machine):
    found = [s for s in store.sittings(folder, exact=True) if s.machine == machine and s.started == started]
    if not found:
        raise ToolError(f"{store.path}: sitting {folder} on {machine} went from the store while the site was built")
    return found[0]


def _side_by_side(site, store, names, by_machine):
    """Per configuration on several machines, their newest sittings of it, where the page comparing
    them is stale: {path: (sittings, label, nav)}; every such page's (label, path) in site.side."""
    newest = {}
    for machine, mine in by_machine.items():
        for folder, started, runs in reversed(mine):
            for label in {label for label, _, _, paired in runs if not paired}:
                newest.setdefault(label, {}).setdefault(machine, (folder, started, runs))
    stale = {}
    for label, on in sorted(newest.items()):
        if len(on) < 2:
            continue
        path = side_path(label, names)
        site.side.append((label, path))
        if site.stale(path, [label, sorted(on.items())]):
            chosen = [_sitting(store, folder, started, machine) for machine, (folder, started, _) in on.items()]
            stale[path] = (chosen, label, [("all machines", up(path) + "index.html")])
    return stale


class _Sittings:
    """The stale sittings' pages, each read from the store and rendered by a process of its own on
    every CPU the tool may use (each is an analysis of its own): iterated as (path, page) in order.
    The workers end with the tool, however it ends (system.Lifeline)."""

    def __init__(self, store_address, stale):
        self.address, self.stale, self.pool, self.lifeline = store_address, stale, None, None

    def __enter__(self):
        workers = min(len(self.stale), len(cpus())) if FORKS else 1
        if workers >= 2:
            self.lifeline = Lifeline()
            self.pool = concurrent.futures.ProcessPoolExecutor(
                workers, initializer=worker_started, initargs=(self.lifeline.read_fd, self.lifeline.write_fd))
            self.pages = self.pool.map(_read_and_render, [self.address] * len(self.stale),
                                       *zip(*(args for _, args in self.stale)), chunksize=4)
        return self

    def __iter__(self):
        if self.pool is not None:
            yield from zip((path for path, _ in self.stale), self.pages)
            return
        with Store(self.address, create=False) as store:
            for path, (folder, started, machine, back, nav) in self.stale:
                yield path, _compared_or_said(_sitting(store, folder, started, machine), back, nav)

    def __exit__(self, *exc):
        if self.pool is not None:
            self.pool.shutdown(cancel_futures=True)
        if self.lifeline is not None:
            self.lifeline.close()


_WORKER_STORE = None  # a worker's own connection to the store, opened by its first sitting


def _read_and_render(address, folder, started, machine, back, nav):
    """A sitting read and its page rendered, in a worker: a fault of the store comes back as the
    task's ToolError, one line in the tool."""
    global _WORKER_STORE
    if _WORKER_STORE is None:
        _WORKER_STORE = Store(address, create=False)
    return _compared_or_said(_sitting(_WORKER_STORE, folder, started, machine), back, nav)


def _compared_or_said(sitting, back, nav):
    """The sitting compared; or, where its runs cannot be (none finished alone), a page that says so."""
    try:
        return _compared(reports.stored([sitting]), back, nav)
    except ToolError as e:
        return html.page(Page(f"sitting {sitting.folder} on {sitting.machine}", str(e), nav=tuple(nav)),
                         [back + LIBRARY])


def _compared(collected, back, nav):
    """The comparison's page of collected runs, as `reports` gives it, lean: the ratio charts alone."""
    finished = [run for run in collected.runs if run.finished]
    if not finished:
        raise ToolError("no finished run to compare")
    fixed_count = analysis.check_same_workload(collected.runs)
    results = analysis.analyse(collected, finished[0].label, fixed_count, DEFAULT_THRESHOLD)
    return html.render(results, [back + LIBRARY], tuple(nav), lean=True)


