"""compare-runs noise: what the noise of matrices' runs is made of, as Markdown on stdout."""

import os

from .. import ToolError, console, layout, markdown, noise
from ..views import noise as view


def main(request):
    matrices = []
    for folder in request.folders:
        if not layout.is_matrix(folder):
            raise ToolError(f"{folder}: not a results folder of a matrix (no {layout.PLAN})")
        plan = layout.load_plan(folder)
        runs = layout.load_runs(folder, plan)[0]
        if not any(run.finished for run in runs):
            raise ToolError(f"{folder}: no finished run in it, so nothing to tell of its noise")
        matrices.append((os.path.basename(os.path.normpath(folder)), plan, runs))
    console.write(markdown.page(view.page(noise.analyse(matrices, request.threshold), request.tables)).decode("utf-8"))
    return 0
