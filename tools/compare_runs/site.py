"""The lab's site: a results store as a static folder that opens offline, with no server.

  index.html                   the machines and a grid of configurations by machine
  history/MACHINE/CONFIG.html  each history's own page: its figures, segments, changes and alarms
  sittings/SITTING.html        each sitting compared as `reports store:SITTING` compares it, with
                               links to the sittings before and after it on the same machine
  machines/CONFIG.html         each configuration on several machines: their newest sittings
                               compared, machine against machine
  assets/charts.js             the chart library, once for the whole site

A name from the store becomes a file's name only as a slug with a hash of the name (never a path
of its own). A second build renders only the pages whose inputs changed (site.json keeps a key per
page), writes each page whole, and the index and site.json last."""

import dataclasses
import hashlib
import json
import os
import re

from . import ToolError, analysis, history, html, reports
from .defaults import DEFAULT_THRESHOLD
from .figures import FIGURES
from .files import read_text, write_atomically
from .results_store import Store
from .views import history as history_view
from .blocks import Page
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
            self.before = json.loads(read_text(os.path.join(out, MANIFEST), "the site's manifest"))["pages"]
        except (ToolError, ValueError, KeyError, TypeError):
            self.before = {}
        self.pages, self.written = {}, []

    def page(self, path, inputs, render):
        """The page at `path`, rendered again only where its inputs (or the tool) changed."""
        key = hashlib.sha256(json.dumps([self.tool, inputs], sort_keys=True, default=str).encode()).hexdigest()
        self.pages[path] = key
        if self.before.get(path) == key and os.path.exists(os.path.join(self.out, path)):
            return
        target = os.path.join(self.out, path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        write_atomically(target, render())
        self.written.append(path)

    def finish(self):
        """Pages of sittings no longer in the store taken away; the manifest written last."""
        for path in set(self.before) - set(self.pages):
            try:
                os.remove(os.path.join(self.out, path))
            except OSError:
                pass
        write_atomically(os.path.join(self.out, MANIFEST),
                         (json.dumps({"format": FORMAT, "pages": self.pages}, indent=1, sort_keys=True) + "\n"))


def up(path):
    """The way from a page at `path` back to the site's root."""
    return "../" * path.count("/")


def build(store_address, out):
    """The site of the store in `out`; (pages in all, pages written)."""
    os.makedirs(out, exist_ok=True)
    site = Site(out)
    site.page(LIBRARY, ["library"], lambda: html.chart_library().encode("utf-8"))
    with Store(store_address, create=False) as store:
        shown = store.path
        machines = store.machines()
        sittings = store.sittings("*")
        rows = {(m, label): {figure.key: store.history(m, label, figure.key) for figure in FIGURES}
                for m in machines for label in store.labels(m)}
    grid, links = {}, {}
    for (machine, label), figures in rows.items():
        if not figures[FIGURE] or not any(row["values"] for row in figures[FIGURE]):
            continue
        path = f"history/{slug(machine)}/{slug(label)}.html"
        grid[(machine, label)] = _history(site, path, machine, label, figures, shown)
        links[(machine, label)] = path
    by_machine = {}
    for sitting in sittings:
        by_machine.setdefault(sitting.machine, []).append(sitting)
    for machine, mine in by_machine.items():
        for i, sitting in enumerate(mine):
            _sitting(site, sitting, mine[i - 1] if i else None, mine[i + 1] if i + 1 < len(mine) else None)
    side = _side_by_side(site, by_machine)
    newest = {machine: mine[-1].context for machine, mine in by_machine.items()}
    nav = tuple((f"machines side by side: {label}", path) for label, path in side.items())
    site.page("index.html", [shown, sorted(site.pages.items())], lambda: html.page(
        site_view.index(shown, newest, grid, links, nav), [LIBRARY]))
    site.finish()
    return len(site.pages), site.written


def _history(site, path, machine, label, figures, shown):
    found = history.analyse(machine, label, FIGURE, figures[FIGURE])
    every = {key: found if key == FIGURE else history.analyse(machine, label, key, figure_rows, judged=False)
             for key, figure_rows in figures.items() if any(row["values"] for row in figure_rows)}
    back = up(path)
    nav = ((f"all machines", back + "index.html"),
           *((f"sitting {s.folder}", f"{back}sittings/{slug(s.folder)}.html") for s in found.sittings[-1:]))
    site.page(path, [shown, figures], lambda: html.page(
        _with_nav(history_view.page(found, every, shown), nav), [back + LIBRARY]))
    return found


def _with_nav(page, nav):
    return dataclasses.replace(page, nav=nav)


def _sitting(site, sitting, before, after):
    path = f"sittings/{slug(sitting.folder)}.html"
    back = up(path)
    nav = [("all machines", back + "index.html")]
    nav += [(f"before: {before.folder}", f"{slug(before.folder)}.html")] if before else []
    nav += [(f"after: {after.folder}", f"{slug(after.folder)}.html")] if after else []
    inputs = [sitting.folder, sitting.machine, [(r.label, r.index, r.record.started_at) for r in sitting.runs],
              nav]
    site.page(path, inputs, lambda: _compared_or_said(sitting, back, nav))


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


def _side_by_side(site, by_machine):
    """Per configuration on several machines, their newest sittings of it compared: {label: path}."""
    newest = {}
    for machine, mine in by_machine.items():
        for sitting in reversed(mine):
            for label in {run.label for run in sitting.runs if run.finished and run.record.pairing is None}:
                newest.setdefault(label, {}).setdefault(machine, sitting)
    pages = {}
    for label, on in sorted(newest.items()):
        if len(on) < 2:
            continue
        path = f"machines/{slug(label)}.html"
        chosen = list(on.values())
        nav = [("all machines", up(path) + "index.html")]
        inputs = [label, [(s.machine, s.folder, [(r.label, r.index, r.record.started_at) for r in s.runs])
                          for s in chosen]]
        try:
            site.page(path, inputs, lambda: _compared(reports.stored(chosen, (label,)), up(path), nav))
        except ToolError:
            continue  # the machines' runs did not do the same work: no page compares them
        pages[label] = path
    return pages
