"""compare_runs: bucketbench's comparison tool.

One module per concern: reports (reading reports and earlier results), matrix (running the
benchmark under each configuration), stats (figures, intervals, tests and verdicts), outputs
(summary.md, results.json, passes.csv, plots) and cli (the command line). tools/compare-runs is
the command.
"""


class ToolError(Exception):
    """A failure the user can act on: reported as one line, no traceback."""
