"""Every output of a comparison, by file name, and the one place that writes them.

A renderer takes the Results and returns the file's bytes (or None when it has nothing to
show); adding an output is one renderer and one line here.
"""

import os

from . import csvs, html, markdown, plots, results_json, warn
from .figures import PASS_FIGURES
from .files import write_atomically
from .layout import HISTORY_FILES, PAGE, PASSES_CSV, RESULTS, RUNS_CSV, SUMMARY
from .views import comparison


def summary(results):
    """summary.md: the comparison's view, as Markdown bytes."""
    return markdown.page(comparison.page(results))


def report_page(results):
    """report.html: the comparison's page, as HTML bytes."""
    return html.page(comparison.screen_page(results))


OUTPUTS = {
    SUMMARY: summary,
    RESULTS: results_json.render,
    PASSES_CSV: csvs.passes_csv,
    RUNS_CSV: csvs.runs_csv,
}
PLOTS = {f"{figure.key}.{fmt}": plots.renderer(figure.key, fmt) for figure in PASS_FIGURES for fmt in plots.FORMATS}


class Writer:
    """Writes every output of a comparison into its folder, and knows which it has written so far
    (for a message when a signal ends the writing)."""

    def __init__(self, folder, with_plots=True):
        self.folder, self.with_plots = folder, with_plots
        self.written = []

    def chosen(self):
        """The outputs to write here: the page where its parts are there, the plots where asked
        for and matplotlib is there."""
        chosen = dict(OUTPUTS)
        lacking = html.missing()
        if lacking:
            warn(f"no {PAGE}: {lacking}")
        else:
            chosen[PAGE] = report_page
        if self.with_plots:
            if plots.available():
                chosen.update(PLOTS)
            else:
                warn("matplotlib is not available to this interpreter: no plots. Install "
                     "Debian's python3-matplotlib and run the tool with /usr/bin/python3")
        return chosen

    def write(self, results):
        """Renders every output into the folder; returns the names written."""
        return self.write_each({name: (render, results) for name, render in self.chosen().items()},
                               [*OUTPUTS, *PLOTS, PAGE])

    def write_each(self, renders, known=()):
        """Each output of {name: (render, its subject)} written (where its render has something to
        show); an output of an earlier writing, of the `known` names, that this one has not written
        (plots left out, a chart with nothing to draw now) would be taken for these runs': removed."""
        for name, (render, subject) in renders.items():
            data = render(subject)
            if data is not None:
                write_atomically(os.path.join(self.folder, name), data)
                self.written.append(name)
        for name in known:
            path = os.path.join(self.folder, name)
            if name not in self.written and os.path.lexists(path):
                os.unlink(path)
        return list(self.written)

    def history(self, found, page):
        """A history's outputs: its page (where the page's parts are there), its text and its data."""
        markdown_name, json_name, page_name = HISTORY_FILES
        renders = {markdown_name: (markdown.page, page), json_name: (results_json.history, found)}
        lacking = html.missing()
        if lacking:
            warn(f"no {page_name}: {lacking}")
        else:
            renders[page_name] = (html.page, page)
        return self.write_each(renders, HISTORY_FILES)
