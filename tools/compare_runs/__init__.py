"""compare_runs: bucketbench's comparison tool. tools/compare-runs is the command.

What flows through it is typed in the model package (codec, report, runs, plan, results); the
registries that every output derives from are figures and verdicts. The modules, one concern each:
  report_format  the benchmark's report, line by line: parser, renderer, markers, fixed figures
  figures        every figure compared or drawn: its title, unit, kind and how it is read
  verdicts       every verdict: its meaning, its interval, its cell, its line and its colours
  designs        solo and paired: the rounds' labels, the slots, the runs of a plan, what they need
  configs        built-in configurations, the configuration file, libraries and builds
  context        what the machine had: kernel, huge-page mode, CPU, binaries, libraries
  proof          proof that a setting took effect: preload, huge pages, allocator complaints
  layout         the results folder: every file's name, every read and write of it, its lock
  runner         the benchmark's processes, a package: a slot's runs, the ending signals, the child
                 process (started, traced at exit, ended), its watching, its record
  matrix         a matrix round by round: its slots run, rounds added while open, no run lost
  session        a matrix session: plan, confirm, resume, lock, context; it yields the runs
  reports        reports mode's input: saved reports, earlier results, folders; each run once
  reach          what a design's sizes can reach: alpha over the looks, the smallest p
  planning       before a matrix runs: what its plan can decide and how long it takes
  machine_check  before a matrix runs: how busy the machine is, watched for a few seconds
  power          how likely a plan is to find a difference, and the runs a difference needs
  stats          the statistics on plain arrays, a package: described runs, ranks, the signed-rank
                 test, intervals by inversion, sequential looks, machines as strata
  analysis       a comparison computed once from the runs, a package by what it compares: labels,
                 rows, rounds, pairs, machines; the runs read, the findings, the answers
  noise          what a machine's noise is made of: levels, drift, pinning, a covariate
  results_store  every finished run kept by machine, sitting and configuration: the writer
  store_schema   the store's tables, their versions and migrations, a run's key
  store_reads    what the store is asked: sittings, series, machines; its checks on what it reads
  store_backends the store's one layer, a table of backends: an SQLite file or a PostgreSQL server
  history        a machine's sittings of a configuration: its changes found night by night, its
                 segments, drifts and outliers, and each step's interval with the sitting level
  history_methods  the history's methods of finding changes, a table: each a module of stats
  series_csv     any series in: a plain CSV read as a machine's sittings of a configuration
  words          the tool's words: findings, the method, the context
  formatting     how every number is written
  tables         the comparison's tables, as rows of cells
  blocks         what a view shows, in no format: sections of sentences, lists, tables and charts
  site           the lab's site: the store as a static folder, every page rebuilt only when stale
  site_pages     the site's pages, a table of kinds: each its paths, what makes a page stale, its view
  site_folder    the site's folder, owned by one build: its lock, no link followed, its manifest checked
  system         what the tool needs of the operating system that not every one has: locks, signals,
                 CPUs, workers that end with the tool
  views          one view a subject (comparison, history, noise, site): its analysis turned into blocks,
                 one composition a page
  markdown, html   any view's blocks in, bytes out; they know no subject (html: one page template,
                 templates/page.html.j2, with the scripts in vendor/)
  results_json, csvs, plots   the comparison's other renderers: results in, bytes out
  outputs        every output by file name, written in one place
  files          whole-file writes and bounded reads, with one error line; where the project is
  defaults       the defaults the command line and the analysis share: the threshold, the steps
  console        the tool's own output on stdout and stderr; a closed pipe ends only that
  options        every option once, and the typed request of each mode built from them
  cli            the command line: the request built, its command run (commands/), its end told
"""


from . import console


def warn(message):
    """A loud warning on stderr: something did not run, or did not run as asked."""
    console.warn_line(message)


class ToolError(Exception):
    """A failure the user can act on: reported as one line, no traceback."""
