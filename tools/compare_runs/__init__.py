"""compare_runs: bucketbench's comparison tool. tools/compare-runs is the command.

What flows through it is typed in model. The modules, one concern each:
  report_format  the benchmark's report, line by line: parser, renderer, markers, fixed figures
  model          configurations, runs, plan, context, findings and results, and their JSON
  configs        built-in configurations, the configuration file, libraries and builds
  context        what the machine had: kernel, huge-page mode, CPU, binaries, libraries
  proof          proof that a setting took effect: preload, huge pages, allocator complaints
  layout         the results folder: every file's name, every read and write of it, its lock
  matrix         running the benchmark under each configuration, losing no finished run
  session        a matrix session: plan, confirm, resume, lock, looks, context
  reports        reports mode's input: saved reports, earlier results, a folder; each run once
  design         the design's arithmetic from sizes alone: alpha over the looks, reachability
  planning       before a matrix runs: what its plan can decide and how long it takes
  stats          the statistics on plain arrays: intervals, tests, verdicts, machines as strata
  analysis       a comparison computed once from the runs: figures, statistics, findings
  noise          what a machine's noise is made of: levels, drift, pinning, a covariate
  words          the tool's words: verdicts, findings, decisions, the method, the context
  formatting     how every number is written
  tables         the tables shown by more than one output, as rows of cells
  markdown, results_json, csvs, plots, html   the renderers: results in, bytes out (html: report.html,
                 from templates/ with the scripts in vendor/)
  outputs        every output by file name, written in one place
  files          whole-file writes and reads with one error line
  console        the tool's own output on stdout and stderr; a closed pipe ends only that
  cli            the command line: parses, dispatches, reports how it ended
"""



def warn(message):
    """A loud warning on stderr: something did not run, or did not run as asked."""
    from . import console
    console.warn_line(message)


class ToolError(Exception):
    """A failure the user can act on: reported as one line, no traceback."""
