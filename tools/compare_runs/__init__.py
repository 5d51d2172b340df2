"""compare_runs: bucketbench's comparison tool. tools/compare-runs is the command.

What flows through it is typed in model. The modules, one concern each:
  report_format  the benchmark's report, line by line: parser, renderer, markers, fixed figures
  model          configurations, runs, plan, context and results, and their JSON
  configs        built-in configurations, the configuration file, libraries and builds
  context        what the machine had: kernel, huge-page mode, CPU, binaries, libraries
  proof          proof that a setting took effect: preload, huge pages, allocator complaints
  matrix         running the benchmark under each configuration, losing no finished run
  planning       before a matrix runs: what its plan can decide and how long it takes
  stats          the statistics on plain arrays: intervals, tests, verdicts, the design's looks
  analysis       a comparison computed once from the runs: figures, statistics, warnings
  noise          what a machine's noise is made of: levels, drift, pinning, a covariate
  markdown, results_json, csvs, plots, html   the renderers: results in, bytes out (html: report.html,
                 from templates/ with the scripts in vendor/)
  outputs        every output by file name, written in one place
  files          whole-file writes and reads with one error line
  cli            the command line
"""


import sys


def warn(message):
    """A loud warning on stderr: something did not run, or did not run as asked."""
    print(f"compare-runs: WARNING: {message}", file=sys.stderr, flush=True)


class ToolError(Exception):
    """A failure the user can act on: reported as one line, no traceback."""
