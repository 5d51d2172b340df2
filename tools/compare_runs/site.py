"""The lab's site: a results store as a static folder that opens offline, with no server.

  index.html                   the machines and a grid of configurations by machine
  history/MACHINE/CONFIG.html  each history's own page: its figures, segments, changes and alarms
  sittings/MACHINE/SITTING.html each sitting compared as `reports store:SITTING` compares it, with
                               links to the sittings before and after it on the same machine
  machines/CONFIG.html         each configuration on several machines: their newest sittings
                               compared, machine against machine
  assets/charts.js             the chart library, once for the whole site

A name from the store becomes a file's name only as a slug with a hash of the name (never a path
of its own). A second build renders only the pages whose inputs changed (site.json keeps a key per
page), writes each page whole, and the index and site.json last."""

import concurrent.futures
import dataclasses
import hashlib
import json
import os
import re
import signal

from . import ToolError, analysis, history, html, reports
from .defaults import DEFAULT_THRESHOLD
from .figures import FIGURES
from .files import read_text, write_atomically
from .results_store import Store
from .runner import SIGNALS
from .views import history as history_view
from .blocks import Page
from .model.codec import from_json, to_json
from .model.plan import Context
from .views import site as site_view

MANIFEST = "site.json"
LIBRARY = "assets/charts.js"
FIGURE = "read_ms_total"
FORMAT = 1


def slug(name):
    """A file name for a name from the store: its safe characters and a hash of the whole."""
    safe = re.sub(r"[^A-Za-z0-9._+-]", "_", name).strip("._")[:60] or "x"
    return f"{safe}-{hashlib.sha256(name.encode('utf-8')).hexdigest()[:8]}"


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
    """A site being built: the pages rendered or kept, by path, with their keys."""

    def __init__(self, out):
        self.out = out
        self.tool = _tool_key()
        try:
            manifest = json.loads(read_text(os.path.join(out, MANIFEST), "the site's manifest"))
            self.before, self.cells = dict(manifest["pages"]), dict(manifest["cells"])
            self.contexts = dict(manifest["contexts"])
        except (ToolError, ValueError, KeyError, TypeError):
            self.before, self.cells, self.contexts = {}, {}, {}
        self.pages, self.written, self.side = {}, [], []

    def page(self, path, inputs, render):
        """The page at `path`, rendered again only where its inputs (or the tool) changed."""
        if self.stale(path, inputs):
            self.put(path, render())

    def stale(self, path, inputs):
        """Whether the page at `path` must be rendered again: its inputs (or the tool) changed."""
        key = hashlib.sha256(json.dumps([self.tool, inputs], sort_keys=True, default=str).encode()).hexdigest()
        self.pages[path] = key
        return self.before.get(path) != key or not os.path.exists(os.path.join(self.out, path))

    def put(self, path, data):
        target = os.path.join(self.out, path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        write_atomically(target, data)
        self.written.append(path)

    def finish(self):
        """Pages of sittings no longer in the store taken away; the manifest written last."""
        for path in set(self.before) - set(self.pages):
            try:
                os.remove(os.path.join(self.out, path))
            except OSError:
                pass
        write_atomically(os.path.join(self.out, MANIFEST),
                         (json.dumps({"format": FORMAT, "pages": self.pages, "contexts": self.contexts,
                                      "cells": {path: cell for path, cell in self.cells.items() if path in self.pages}},
                                     indent=1, sort_keys=True) + "\n"))


def up(path):
    """The way from a page at `path` back to the site's root."""
    return "../" * path.count("/")


def build(store_address, out):
    """The site of the store in `out`; (pages in all, pages written, each history's newest sitting's
    alarm as (direction, line), or None)."""
    os.makedirs(out, exist_ok=True)
    site = Site(out)
    site.page(LIBRARY, ["library"], html.chart_library)
    with Store(store_address, create=False) as store:
        shown = store.path
        by_machine = {}
        for folder, machine, runs in store.sitting_index():
            by_machine.setdefault(machine, []).append((folder, runs))
        rows = {(m, label): {figure.key: store.history(m, label, figure.key) for figure in FIGURES}
                for m in store.machines() for label in store.labels(m)}
        charted = {key for key, figures in rows.items() if any(row["values"] for row in figures[FIGURE])}
        stale = [item for machine, mine in by_machine.items()
                 for item in _stale_sittings(site, store, machine, mine, charted)]
        side = _side_by_side(site, store, by_machine)
    with _Sittings(store_address, stale) as sittings:  # rendered beside the histories, which the tool analyses here
        grid, links = {}, {}
        for (machine, label), figures in rows.items():
            if (machine, label) in charted:
                path = links[(machine, label)] = history_path(machine, label)
                fresh = site.stale(path, [shown, figures]) or path not in site.cells
                grid[(machine, label)] = _history(site, path, machine, label, figures, shown) if fresh else \
                    site.cells[path]
        for path, data in sittings:
            site.put(path, data)
    for path, (chosen, label, nav) in side.items():
        site.put(path, _compared(reports.stored(chosen, (label,)), up(path), nav))
    nav = tuple((f"machines side by side: {label}", path) for label, path in sorted(site.side))
    site.page("index.html", [shown, sorted(site.pages.items()), site.contexts], lambda: html.page(
        site_view.index(shown, {machine: from_json(Context, context, "the site's manifest")
                                for machine, context in site.contexts.items()}, grid, links, nav), [LIBRARY]))
    site.finish()
    return len(site.pages), site.written, [cell.get("newest") or (None, None) for cell in grid.values()]


def sitting_path(machine, folder):
    return f"sittings/{slug(machine)}/{slug(folder)}.html"


def history_path(machine, label):
    return f"history/{slug(machine)}/{slug(label)}.html"


def _history(site, path, machine, label, figures, shown):
    """A history's page; its cell of the index, kept in the manifest for the builds after."""
    found = history.analyse(machine, label, FIGURE, figures[FIGURE])
    every = {key: found if key == FIGURE else history.analyse(machine, label, key, figure_rows, judged=False)
             for key, figure_rows in figures.items() if any(row["values"] for row in figure_rows)}
    back = up(path)
    nav = (("all machines", back + "index.html"),
           *((f"sitting {s.folder}", back + sitting_path(machine, s.folder)) for s in found.sittings[-1:]))
    site.put(path, html.page(dataclasses.replace(history_view.page(found, every, shown), nav=nav), [back + LIBRARY]))
    site.cells[path] = site_view.cell_of(found)
    return site.cells[path]


def _stale_sittings(site, store, machine, mine, charted):
    """[(path, (folder, machine, back, nav))] of the machine's sittings whose page is stale; its newest
    context noted. A page leads to the sittings before and after it, and to the history of each of its
    configurations that has one (`charted`: (machine, label))."""
    stale = []
    for i, (folder, runs) in enumerate(mine):
        path = sitting_path(machine, folder)
        back = up(path)
        nav = [("all machines", back + "index.html")]
        nav += [(f"before: {mine[i - 1][0]}", back + sitting_path(machine, mine[i - 1][0]))] if i else []
        nav += [(f"after: {mine[i + 1][0]}", back + sitting_path(machine, mine[i + 1][0]))] \
            if i + 1 < len(mine) else []
        nav += [(f"history of {label}", back + history_path(machine, label))
                for label in sorted({label for label, _, _, _ in runs}) if (machine, label) in charted]
        page_stale = site.stale(path, [folder, machine, runs, nav])
        if page_stale:
            stale.append((path, (folder, machine, back, nav)))
        if i + 1 == len(mine) and (page_stale or machine not in site.contexts):
            site.contexts[machine] = to_json(_sitting(store, folder, machine).context)
    return stale


def _sitting(store, folder, machine):
    return next(s for s in store.sittings(folder, exact=True) if s.machine == machine)


def _side_by_side(site, store, by_machine):
    """Per configuration on several machines, their newest sittings of it, where the page comparing
    them is stale: {path: (sittings, label, nav)}; every such page's (label, path) in site.side."""
    newest = {}
    for machine, mine in by_machine.items():
        for folder, runs in reversed(mine):
            for label in {label for label, _, _, paired in runs if not paired}:
                newest.setdefault(label, {}).setdefault(machine, (folder, runs))
    stale = {}
    for label, on in sorted(newest.items()):
        if len(on) < 2:
            continue
        path = f"machines/{slug(label)}.html"
        site.side.append((label, path))
        if site.stale(path, [label, sorted(on.items())]):
            chosen = [_sitting(store, folder, machine) for machine, (folder, _) in on.items()]
            stale[path] = (chosen, label, [("all machines", up(path) + "index.html")])
    return stale


class _Sittings:
    """The stale sittings' pages, each read from the store and rendered by a process of its own on
    every CPU the tool may use (each is an analysis of its own): iterated as (path, page) in order."""

    def __init__(self, store_address, stale):
        self.address, self.stale, self.pool = store_address, stale, None

    def __enter__(self):
        workers = min(len(self.stale), len(os.sched_getaffinity(0)))
        if workers >= 2:
            self.pool = concurrent.futures.ProcessPoolExecutor(workers, initializer=_quiet)
            self.pages = self.pool.map(_read_and_render, [self.address] * len(self.stale),
                                       *zip(*(args for _, args in self.stale)), chunksize=4)
        return self

    def __iter__(self):
        if self.pool is not None:
            yield from zip((path for path, _ in self.stale), self.pages)
            return
        with Store(self.address, create=False) as store:
            for path, (folder, machine, back, nav) in self.stale:
                yield path, _compared_or_said(_sitting(store, folder, machine), back, nav)

    def __exit__(self, *exc):
        if self.pool is not None:
            self.pool.shutdown(cancel_futures=True)


_WORKER_STORE = None  # a worker's own connection to the store, opened by its first sitting


def _quiet():
    """A worker leaves a signal to the tool, which ends the build and the pool with it."""
    for sig in SIGNALS:
        signal.signal(sig, signal.SIG_IGN)


def _read_and_render(address, folder, machine, back, nav):
    """A sitting read and its page rendered, in a worker: a fault of the store comes back as the
    task's ToolError, one line in the tool."""
    global _WORKER_STORE
    if _WORKER_STORE is None:
        _WORKER_STORE = Store(address, create=False)
    return _compared_or_said(_sitting(_WORKER_STORE, folder, machine), back, nav)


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


