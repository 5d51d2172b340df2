"""compare_runs: bucketbench's comparison tool.

One module per concern: reports (reading reports and earlier results), matrix (running the
benchmark under each configuration), stats (figures, intervals, tests and verdicts), outputs
(summary.md, results.json, passes.csv, plots) and cli (the command line). tools/compare-runs is
the command.
"""


import sys


def warn(message):
    """A loud warning on stderr: something did not run, or did not run as asked."""
    print(f"compare-runs: WARNING: {message}", file=sys.stderr, flush=True)


class ToolError(Exception):
    """A failure the user can act on: reported as one line, no traceback."""
