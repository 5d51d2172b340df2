"""Every output of a comparison, by file name, and the one place that writes them.

A renderer takes the Results and returns the file's bytes (or None when it has nothing to
show); adding an output is one renderer and one line here.
"""

import os

from . import csvs, html, markdown, plots, results_json, warn
from .figures import PASS_FIGURES
from .files import write_atomically

OUTPUTS = {
    "summary.md": markdown.render,
    "results.json": results_json.render,
    "passes.csv": csvs.passes_csv,
    "runs.csv": csvs.runs_csv,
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
            warn(f"no report.html: {lacking}")
        else:
            chosen["report.html"] = html.render
        if self.with_plots:
            if plots.available():
                chosen.update(PLOTS)
            else:
                warn("matplotlib is not available to this interpreter: no plots. Install "
                     "Debian's python3-matplotlib and run the tool with /usr/bin/python3")
        return chosen

    def write(self, results):
        """Renders every output into the folder; returns the names written."""
        for name, render in self.chosen().items():
            data = render(results)
            if data is not None:
                write_atomically(os.path.join(self.folder, name), data)
                self.written.append(name)
        # An output of an earlier writing that this one has not written (plots left out, a chart with
        # nothing to draw now) would be taken for these runs': removed.
        for name in [*OUTPUTS, *PLOTS, "report.html"]:
            path = os.path.join(self.folder, name)
            if name not in self.written and os.path.lexists(path):
                os.unlink(path)
        return list(self.written)
