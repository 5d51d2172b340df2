"""Every output of a comparison, by file name, and the one place that writes them.

A renderer takes the Results and returns the file's bytes (or None when it has nothing to
show); adding an output is one renderer and one line here.
"""

import os

from . import csvs, html, markdown, plots, results_json, warn
from .files import write_atomically

OUTPUTS = {
    "summary.md": markdown.render,
    "results.json": results_json.render,
    "passes.csv": csvs.passes_csv,
    "runs.csv": csvs.runs_csv,
}
PLOTS = {f"{name}.{fmt}": plots.renderer(name, fmt) for name in plots.TITLES for fmt in plots.FORMATS}
WRITTEN = []  # the outputs written so far, for a message when a signal ends the writing


def write_outputs(results, folder, with_plots=True):
    """Renders every output into the folder; returns the names written."""
    chosen = dict(OUTPUTS)
    lacking = html.missing()
    if lacking:
        warn(f"no report.html: {lacking}")
    else:
        chosen["report.html"] = html.render
    if with_plots:
        if plots.available():
            chosen.update(PLOTS)
        else:
            warn("matplotlib is not available to this interpreter: no plots. Install "
                 "Debian's python3-matplotlib and run the tool with /usr/bin/python3")
    WRITTEN.clear()
    for name, render in chosen.items():
        data = render(results)
        if data is not None:
            write_atomically(os.path.join(folder, name), data)
            WRITTEN.append(name)
    # An output of an earlier writing that this one has not written (plots left out, a chart with
    # nothing to draw now) would be taken for these runs': removed.
    for name in [*OUTPUTS, *PLOTS, "report.html"]:
        path = os.path.join(folder, name)
        if name not in WRITTEN and os.path.lexists(path):
            os.unlink(path)
    return list(WRITTEN)
