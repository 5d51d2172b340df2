"""The command line of compare-runs: it parses, hands the work to its mode, and reports how it
ended. Every option and its default is defined once, in OPTIONS, and the help is built from it.

Nothing here loads numpy or scipy: the modes that compute statistics load them when they run,
so --help and `check` start at once and work without them.
"""

import argparse
import os
import signal
import sys
from dataclasses import dataclass, field

from . import ToolError, console, layout

DESCRIPTION = """Compare bucketbench runs: under several heap allocators, or from saved reports.

  compare-runs run [options]          run the built benchmark under each configuration, N rounds
  compare-runs reports ITEM ...       compare saved reports (LABEL=FILE), earlier results.json, or a
                                      matrix's results folder again
  compare-runs check REPORT           check one report against the benchmark's reference
  compare-runs noise FOLDER ...       what the noise of matrices' runs is made of

Every comparison first proves that the same workload ran: the fixed figures of all reports
(base-test sum and state, counters, read sums, store shape) must agree. Each label gets its
medians with intervals; each label against the baseline gets a ratio with its interval, a
p-value and a verdict: lower, higher, same (within the threshold), ~ (these runs cannot tell)
or too few runs; or, where the runs contradict themselves, looks disagree or machines
disagree, with no verdict."""


@dataclass(frozen=True)
class Option:
    """One option: its flag, the modes that take it ("common": every comparing mode), its
    default, its help, how the default reads in the help, and argparse's other arguments."""
    flag: str
    modes: tuple[str, ...]
    default: object
    help: str
    shown: str | None = None
    extra: dict = field(default_factory=dict)

    @property
    def dest(self):
        return self.flag.lstrip("-").replace("-", "_")


OPTIONS = (
    Option("--results", ("common",), "results", "folder that receives the results folder"),
    Option("--name", ("common",), None, "name of the results folder", "MODE-DATE-TIME, with -2, -3, ... when taken"),
    Option("--baseline", ("common",), None, "label the others are compared with", "the first"),
    Option("--no-plots", ("common",), False, "write the tables only; the plots take seconds", "plots too",
           {"action": "store_true"}),
    Option("--threshold", ("common", "noise"), "2%",
           "a ratio whose equivalence interval lies within 1 ± this is called `same`",
           "2%; in reports mode, the threshold the runs were planned with", {"metavar": "PERCENT"}),
    Option("--binary", ("run",), "build/bucketbench", "the built benchmark"),
    Option("--allocators", ("run",), "system,jemalloc,mimalloc,tcmalloc",
           "comma-separated configurations, built in (system, jemalloc, mimalloc, tcmalloc and their +thp forms) or "
           "from --configs; a name given twice gets a second label (NAME-2), for the noise floor"),
    Option("--configs", ("run",), None, "a TOML file of your own configurations: [configs.NAME] with allocator, env, "
           "huge_pages, pin, build", "none", {"metavar": "FILE"}),
    Option("--compilers", ("run",), None, "comma-separated compilers: build the benchmark with each (CMake, Release) "
           "and run every configuration with every build", "none", {"metavar": "LIST"}),
    Option("--builds", ("run",), "build-compare", "where those builds go, a folder per compiler and flags"),
    Option("--runs", ("run",), 5, "runs of each configuration, in shuffled rounds", extra={"type": int}),
    Option("--max-runs", ("run",), None, "add a shuffled round of every configuration while a comparison is open, "
           "up to M runs each", "--runs, a fixed design", {"type": int, "metavar": "M"}),
    Option("--budget", ("run",), None, "add no round that would end after this much time, like 90m or 2h", "none",
           {"metavar": "DURATION"}),
    Option("--run-timeout", ("run",), None, "end a run that writes nothing for this long, like 10m, and record it as "
           "failed", "10 times the longest silence of a run of this binary seen, at least 60 s; 30 min when none "
           "was seen", {"metavar": "DURATION"}),
    Option("--paired", ("run",), False, "start each run of a label together with a run of the baseline (the first "
           "configuration), each on a CPU of its own, and record every pair", "solo runs", {"action": "store_true"}),
    Option("--pin", ("run",), False, "run the benchmark on a CPU of its own and the tool on another, and prove it",
           "not pinned", {"action": "store_true"}),
    Option("--dry-run", ("run",), False, "print the configurations, the order, what the plan can decide and how long "
           "it takes; run, build and write nothing", "off", {"action": "store_true"}),
    Option("--yes", ("run",), False, "run a plan even when no verdict is reachable with it, or when every other "
           "configuration was left out", "refuse, or ask at a terminal", {"action": "store_true"}),
    Option("--seed", ("run",), None, "seed of the rounds' shuffle", "a random one, recorded", {"type": int}),
    Option("--resume", ("run",), None, "run only the missing runs of this results folder's plan (the same binary, "
           "configurations and runs)", "none", {"metavar": "FOLDER"}),
    Option("--tables", ("noise",), "all", "comma-separated tables to show: spread, levels, drift, base, pinning, "
           "covariate, pairing, pairing-ratio", extra={"metavar": "LIST"}),
    Option("--reference", ("check",), None, "the reference report with placeholders for times and memory figures",
           "tests/whole_run.expected of this source tree", {"metavar": "FILE"}),
    Option("--ends-early", ("check",), False, "the run ended early (out of memory): every line it has must be right",
           "off", {"action": "store_true"}),
    Option("--prompt", ("check",), False, "the pause prompt must follow the report", "off", {"action": "store_true"}),
)


def _add(parser, option, suppress):
    shown = option.shown if option.shown is not None else option.default
    parser.add_argument(option.flag, default=argparse.SUPPRESS if suppress else option.default,
                        help=f"{option.help} (default: {shown})".replace("%", "%%"), **option.extra)


def parse_args(argv):
    # The common options may stand before or after the mode's name: each parser takes them with
    # no default of its own, and the defaults are filled in once parsing is done.
    common = argparse.ArgumentParser(add_help=False)
    for option in OPTIONS:
        if "common" in option.modes:
            _add(common, option, suppress=True)
    parser = argparse.ArgumentParser(prog="compare-runs", description=DESCRIPTION, parents=[common],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog="'compare-runs MODE --help' lists the options of each mode.")
    modes = parser.add_subparsers(dest="mode", required=True)
    run = modes.add_parser("run", help="run the benchmark under each configuration", parents=[common])
    reports = modes.add_parser("reports", help="compare saved reports or earlier results", parents=[common])
    reports.add_argument("reports", nargs="+", metavar="ITEM",
                         help="LABEL=FILE for a saved report; a results.json (its labels), or LABEL=results.json; a "
                              "matrix's results folder, read from its runs' records (alone: analysed again with its "
                              "own design)")
    noise = modes.add_parser("noise", help="what the noise of matrices' runs is made of, as Markdown")
    noise.add_argument("folders", nargs="+", metavar="FOLDER", help="results folders of matrices")
    check = modes.add_parser("check", help="check one report against the benchmark's reference")
    check.add_argument("report", metavar="REPORT", help="a report as the benchmark wrote it")
    for mode, sub in (("run", run), ("noise", noise), ("check", check)):
        for option in OPTIONS:
            if mode in option.modes and not (mode == "noise" and "common" in option.modes and option.flag !=
                                             "--threshold"):
                _add(sub, option, suppress="common" in option.modes and mode != "noise")
    args = parser.parse_args(argv)
    args.threshold_given = hasattr(args, "threshold")
    for option in OPTIONS:
        if not hasattr(args, option.dest):
            setattr(args, option.dest, option.default)
    return args


def percentage(text):
    """--threshold: a percentage, 0 or more, as a fraction."""
    try:
        value = float(text.rstrip("%"))
    except ValueError:
        raise ToolError(f"--threshold {text}: not a percentage") from None
    if not value == value or value in (float("inf"), float("-inf")) or value < 0 or value >= 100:
        raise ToolError(f"--threshold {text}: must be a percentage from 0 to below 100")
    return value / 100


def threshold_of(args, recorded):
    """The threshold to judge by, and the finding when it is not the one the runs were planned
    with: the one given on the command line, else the recorded one, else the default."""
    from .model import Finding, Kind
    if not args.threshold_given:
        return (recorded if recorded is not None else percentage(args.threshold)), []
    given = percentage(args.threshold)
    changed = recorded is not None and abs(given - recorded) > 1e-12
    return given, [Finding(Kind.THRESHOLD_CHANGED, values={"recorded": recorded, "used": given})] if changed else []


def check_mode(args):
    """One report against the benchmark's reference: every line of the right kind and every
    fixed figure the reference's. Prints one line; ToolError at the first fault."""
    from . import report_format
    from .files import read_text
    reference_path = args.reference or report_format.REFERENCE
    reference = report_format.read_report(report_format.reference_text(reference_path), reference_path)
    reading = report_format.read_report(read_text(args.report, "a bucketbench report"), args.report,
                                        whole=not args.ends_early)
    report_format.first_difference(reference.fixed, reading.fixed, args.report, reference_path)
    if args.ends_early:
        if reading.report is not None:
            raise ToolError(f"{args.report}: the report is whole, but the run was expected to end early")
        console.out(f"{args.report}: {reading.intact_lines} intact lines, then it ends (expected "
                    f"{reading.ended_early}); their {len(reading.fixed)} fixed figures equal the reference's")
        return 0
    if args.prompt and not reading.prompt:
        raise ToolError(f"{args.report}:{reading.intact_lines + 1}: no pause prompt after the report")
    console.out(f"{args.report}: a whole report; its {len(reading.fixed)} fixed figures equal the reference's"
                + ("; the pause prompt follows it" if reading.prompt else ""))
    return 0


def noise_mode(args):
    """The noise structure of matrices' results folders, as Markdown on stdout."""
    from . import markdown, noise
    from .tables import NOISE_SECTIONS
    chosen = NOISE_SECTIONS if args.tables == "all" else tuple(t.strip() for t in args.tables.split(","))
    unknown = [t for t in chosen if t not in NOISE_SECTIONS]
    if unknown:
        raise ToolError(f"--tables {args.tables}: no table {', '.join(unknown)} (the tables: "
                        f"{', '.join(NOISE_SECTIONS)})")
    matrices = []
    for folder in args.folders:
        if not layout.is_matrix(folder):
            raise ToolError(f"{folder}: not a results folder of a matrix (no {layout.PLAN})")
        plan = layout.load_plan(folder)
        runs = layout.load_runs(folder, plan)[0]
        if not any(run.finished for run in runs):
            raise ToolError(f"{folder}: no finished run in it, so nothing to tell of its noise")
        matrices.append((os.path.basename(os.path.normpath(folder)), plan, runs))
    console.write(markdown.render_noise(noise.analyse(matrices, percentage(args.threshold)), chosen).decode("utf-8"))
    return 0


def compare(collected, args, findings=()):
    """Proves the same work, analyses once, writes every output; returns the results."""
    import dataclasses
    from . import analysis, outputs
    fixed_count = analysis.check_same_workload(collected.runs)
    finished = [run for run in collected.runs if run.finished]
    if not finished:
        if collected.interrupted:
            from .matrix import Interrupted
            raise Interrupted(collected.interrupted, f"before any run finished; --resume {collected.folder} runs the "
                                                     "plan")
        raise ToolError(f"no run finished; the records are in {collected.folder}")
    console.note(f"the fixed figures of all {len(finished)} finished runs agree")
    recorded = collected.plan.threshold if collected.plan else None
    threshold, changed = threshold_of(args, recorded)
    collected = dataclasses.replace(collected, findings=tuple(collected.findings) + tuple(findings) + tuple(changed))
    results = analysis.analyse(collected, args.baseline or finished[0].label, fixed_count, threshold)
    try:
        outputs.write_outputs(results, collected.folder, with_plots=not args.no_plots)
    except ToolError as e:
        if collected.mode != "run":
            raise
        raise ToolError(f"{e}; every run is kept: the same command with --resume {collected.folder} writes the "
                        "outputs into it again once that is mended") from None
    return results


def collect_and_compare(args):
    """The mode's runs, compared; None for a dry run."""
    name = args.name or layout.default_name(args.mode)
    from .model import check_label
    check_label(name, "--name")
    numbered = args.name is None
    if args.mode == "run":
        from . import session
        threshold = percentage(args.threshold)
        return session.run(args, name, numbered, threshold, console.progress, console.note,
                           lambda collected: compare(collected, args))
    from . import reports
    return compare(reports.collect(args.reports, args.results, name, numbered, args.baseline), args)


def main(argv=None):
    console.ensure_streams()
    args = parse_args(argv)
    from .matrix import SIGNALS, Interrupted, raise_interrupted
    for sig in SIGNALS:
        signal.signal(sig, raise_interrupted)
    try:
        if args.mode == "check":
            return check_mode(args)
        if args.mode == "noise":
            return noise_mode(args)
        results = collect_and_compare(args)
        if results is None:  # a dry run
            return 0
    except ToolError as e:
        console.error(str(e))
        return 1
    except Interrupted as e:
        from . import outputs
        console.done()
        written = outputs.WRITTEN
        console.error(f"interrupted by {signal.Signals(e.signal_number).name}"
                      + (f" {e.context}" if e.context else
                         f" while writing the outputs (written: {', '.join(written)}); every finished run is kept"
                         if written else "; every finished run is kept"), "")
        return 128 + e.signal_number
    except KeyboardInterrupt:
        console.error("interrupted", "")
        return 130
    return report_end(results)


def report_end(results):
    """The summary on stdout, the results folder, and the exit status: non-zero for an
    interrupted matrix (with how to resume it) and for failed runs."""
    from . import markdown
    console.done()
    console.write(markdown.render(results).decode("utf-8"))
    if results.warnings:
        console.warn_line(f"{len(results.warnings)} warning(s), listed under the tables")
    console.out(f"results: {results.folder}")
    if results.interrupted_by:
        console.error(f"interrupted by {signal.Signals(results.interrupted_by).name}: {results.runs_finished} of "
                      f"{results.runs_planned} runs finished; resume with --resume {results.folder}", "")
        return 128 + results.interrupted_by
    if results.failed_runs:
        console.error(f"{len(results.failed_runs)} run(s) FAILED: "
                      + "; ".join(f"{f.run}: {f.cause}" for f in results.failed_runs), "")
        return 1
    return 0
