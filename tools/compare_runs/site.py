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
import hashlib
import json
import os
import re

from . import site_pages
from .defaults import DEFAULT_THRESHOLD
from .figures import FIGURES
from .history_methods import DEFAULT_METHOD
from .results_store import Store
from .site_folder import MANIFEST, SiteFolder, check_out  # noqa: F401  (MANIFEST: the tests read it)
from .site_pages import KINDS, LIBRARY, up  # noqa: F401  (up, LIBRARY: a page's way back, the library)
from .system import FORKS, Lifeline, cpus, worker_started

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


def build(store_address, out, threshold=DEFAULT_THRESHOLD, method=DEFAULT_METHOD):
    """The site of the store in `out`; (pages in all, pages written, each history's newest sitting's
    alarm as (direction, line), or None); the sittings compared at `threshold`, the histories' changes
    found by `method`. Every alarm, like every fact, is the store's, read and
    analysed by this build: the folder's manifest only tells which pages are current. Each kind of
    page (site_pages.KINDS) is rendered where stale, the workers' kinds by the workers meanwhile."""
    check_out(out, store_address)
    with Store(store_address, create=False) as store:
        read = _read(store, store_address, threshold, method)
        with SiteFolder(out, store_address, site_pages.PATHS) as folder:
            site = Site(folder)
            jobs = {kind.name: [page for page in kind.pages(read, site) if site.stale(page.path, page.inputs)]
                    for kind in KINDS if kind.workers}
            with _Workers(jobs, read.history_jobs()) as workers:
                for key, found in workers.histories():
                    read.analysed_by_worker(key, found)
                for kind in (kind for kind in KINDS if not kind.workers and not kind.last):
                    _render(site, read, kind)
                for name in jobs:
                    for path, data in workers.pages(name):
                        site.put(path, data)
            for kind in (kind for kind in KINDS if kind.last):
                _render(site, read, kind)
            site.finish()
    return len(site.pages), site.written, site_pages.alarms(read)


def _render(site, read, kind):
    for page in kind.pages(read, site):
        site.page(page.path, page.inputs, lambda: kind.render(read, page.job))


def _read(store, address, threshold, method):
    """What the build reads of the store, once (site_pages.Read)."""
    machines, index = store.machines(), store.sitting_index()
    rows = {(m, label): {figure.key: store.history(m, label, figure.key) for figure in FIGURES}
            for m in machines for label in store.labels(m)}
    contexts = {machine: store.newest_context(machine) for machine in dict.fromkeys(m for _, _, m, _ in index)}
    return site_pages.Read(address, store.path, store, machines, index, rows, contexts,
                           _claimed(machines, rows, index), threshold, method)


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


class _Workers:
    """The pages of the workers' kinds and the histories' analyses, each done by a process of its own
    on every CPU the tool may use (a page's worker reads what it needs from the store, a history's is
    given the build's rows), while the tool renders the other kinds; in the tool itself where it
    cannot fork or has one CPU. The workers end with the tool, however it ends
    (system.Lifeline)."""

    def __init__(self, jobs, history_jobs=()):
        self.jobs, self.history_jobs, self.pool, self.lifeline, self.results = jobs, history_jobs, None, None, {}
        self.analysed, self.mine = None, 0

    def __enter__(self):
        every = [(name, page) for name, pages in self.jobs.items() for page in pages]
        workers = min(len(every) + len(self.history_jobs), len(cpus())) if FORKS else 1
        if workers >= 2:
            self.lifeline = Lifeline()
            self.pool = concurrent.futures.ProcessPoolExecutor(
                workers, initializer=worker_started, initargs=(self.lifeline.read_fd, self.lifeline.write_fd))
            # The histories first: every history page and the index wait for them, no sitting's page
            # does; the tool analyses its share of them itself meanwhile (histories()).
            self.mine = len(self.history_jobs) // (workers + 1)
            theirs = self.history_jobs[self.mine:]
            self.analysed = self.pool.map(site_pages.analysed, [None] * len(theirs), [job for _, job in theirs])
            for name, pages in self.jobs.items():
                render = next(kind.render for kind in KINDS if kind.name == name)
                self.results[name] = self.pool.map(render, [None] * len(pages), [p.job for p in pages], chunksize=4)
        return self

    def histories(self):
        """(key, history) of each history the workers analysed; none where there are no workers (the
        tool analyses each as it needs it)."""
        if self.analysed is not None:
            for key, job in self.history_jobs[:self.mine]:
                yield key, site_pages.analysed(None, job)
            yield from zip((key for key, _ in self.history_jobs[self.mine:]), self.analysed)

    def pages(self, name):
        """(path, page) of the kind's stale pages, in order."""
        pages = self.jobs.get(name, [])
        if name in self.results:
            yield from zip((page.path for page in pages), self.results[name])
            return
        render = next((kind.render for kind in KINDS if kind.name == name), None)
        for page in pages:
            yield page.path, render(None, page.job)

    def __exit__(self, *exc):
        if self.pool is not None:
            self.pool.shutdown(cancel_futures=True)
        if self.lifeline is not None:
            self.lifeline.close()
