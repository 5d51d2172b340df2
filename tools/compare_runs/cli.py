"""The command line of compare-runs."""

import argparse
import dataclasses
import datetime
import json
import math
import os
import secrets
import signal
import sys

from . import ToolError, configs, context, matrix, planning, report_format, stats, warn
from .files import read_text, write_atomically
from . import model
from .model import Collected, Moment, Record, check_label, run_from_text

DEFAULTS = {"binary": "build/bucketbench", "allocators": ",".join(configs.DEFAULT_NAMES), "runs": 5, "threshold": "2%",
            "results": "results", "builds": os.path.join(configs.PROJECT_ROOT, "build-compare")}

DESCRIPTION = """Compare bucketbench runs: under several heap allocators, or from saved reports.

  compare-runs run [options]          run the built benchmark under each allocator, N rounds
  compare-runs reports ITEM ...       compare saved reports (LABEL=FILE) or earlier results.json
  compare-runs check REPORT           check one report against the benchmark's reference
  compare-runs noise FOLDER ...       what the noise of matrices' runs is made of

Every comparison first proves that the same workload ran: the fixed figures of all reports
(base-test sum and state, counters, read sums, store shape) must agree. Each label gets its
medians with intervals; each label against the baseline gets a ratio with its interval, a
p-value and a verdict (lower, higher, ~ or too few runs)."""


def check_baseline(baseline, labels):
    if baseline is not None and baseline not in labels:
        raise ToolError(f"--baseline {baseline}: no such label (labels: {', '.join(labels)})")


def default_name(results_root, stem):
    """MODE-DATE-TIME, with -2, -3, ... when a folder of that second exists already."""
    name, number = stem, 1
    while os.path.exists(os.path.join(results_root, name)):
        number += 1
        name = f"{stem}-{number}"
    return name


def make_folder(results_root, name):
    """Creates the results folder before any work, so an unwritable place fails at once."""
    folder = os.path.join(results_root, name)
    try:
        os.makedirs(results_root, exist_ok=True)
        os.mkdir(folder)
    except FileExistsError:
        raise ToolError(f"{folder}: results folder exists already (use --name, or --resume it)") from None
    except OSError as e:
        raise ToolError(f"cannot create the results folder {folder}: {e.strerror}") from None
    return folder


def progress_printer():
    """(progress, note, done): progress rewrites one line on a terminal and writes a line per
    step in a log; note writes a line that stays; done ends the progress line."""
    interactive = sys.stderr.isatty()
    shown = [False]

    def progress(message):
        if interactive:
            print(f"\r\033[K{message}", end="", file=sys.stderr, flush=True)
            shown[0] = True
        else:
            print(message, file=sys.stderr, flush=True)

    def note(message):
        if interactive and shown[0]:
            print("\r\033[K", end="", file=sys.stderr)
            shown[0] = False
        print(f"compare-runs: {message}", file=sys.stderr, flush=True)

    def done():
        if interactive and shown[0]:
            print(file=sys.stderr)
    return progress, note, done


def percentage(text):
    """--threshold: a percentage, 0 or more, as a fraction."""
    try:
        value = float(text.rstrip("%"))
    except ValueError:
        raise ToolError(f"--threshold {text}: not a percentage") from None
    if not math.isfinite(value) or value < 0 or value >= 100:
        raise ToolError(f"--threshold {text}: must be a percentage from 0 to below 100")
    return value / 100


def confirm(line, args):
    """A plan that can decide nothing runs only with --yes, or after a yes at a terminal."""
    warn(line)
    if args.yes:
        return
    if sys.stdin.isatty() and sys.stderr.isatty():
        print("compare-runs: run it anyway? [y/N] ", end="", file=sys.stderr, flush=True)
        if sys.stdin.readline().strip().lower() in ("y", "yes"):
            return
    raise ToolError("not started: this plan cannot give a verdict (pass --yes to run it all the same)")


def run_mode(args, folder_name):
    from . import analysis
    binary = os.path.abspath(args.binary)
    if not (os.path.isfile(binary) and os.access(binary, os.X_OK)):
        raise ToolError(f"{args.binary}: no benchmark binary here (build it first, or give --binary)")
    if args.runs < 1:
        raise ToolError("--runs must be 1 or more")
    max_runs = args.runs if args.max_runs is None else args.max_runs
    if max_runs < args.runs:
        raise ToolError(f"--max-runs {max_runs} is below --runs {args.runs}: it is the largest number of runs")
    budget = planning.parse_duration(args.budget) if args.budget else None
    threshold = percentage(args.threshold)
    file_configs = configs.load_file(args.configs) if args.configs else {}
    compilers = [c.strip() for c in (args.compilers or "").split(",") if c.strip()]
    machine = context.machine_context()
    progress, note, done = progress_printer()
    chosen = configs.resolve([a.strip() for a in args.allocators.split(",") if a.strip()], file_configs, compilers,
                             binary, args.builds, machine.transparent_hugepage.enabled, progress,
                             build=not args.dry_run)
    if args.pin:
        chosen = [dataclasses.replace(c, settings=dataclasses.replace(c.settings, pin=True)) for c in chosen]
    check_baseline(args.baseline, [config.label for config in chosen])
    seed = secrets.randbelow(2**32) if args.seed is None else args.seed
    plan = matrix.make_plan(binary, chosen, args.runs, seed, max_runs, budget, threshold)
    compared = len(chosen) - 1
    earlier = planning.earlier_seconds_per_run(args.results, plan.binary_sha256, machine.host)
    if args.dry_run:
        sys.stdout.write(planning.dry_run_text(plan, compared, earlier))
        return None
    saved = matrix.load_plan(args.resume) if args.resume else None
    difference = saved.difference(plan) if saved else None
    if difference:
        raise ToolError(f"{args.resume}: not the same plan, so not resumed: {difference}")
    line, reachable = planning.decidability_line(plan.runs, plan.largest, compared)
    if not reachable:
        confirm(line, args)
    now = Moment(machine.date, machine.load_average_start)
    if saved:
        folder = args.resume
        # Its shuffle seed and order; the matrix started with the first session, and each resume
        # is recorded beside it.
        plan = dataclasses.replace(saved, resumes=saved.resumes + (now,))
        started = plan.started or now
        machine = dataclasses.replace(machine, date=started.date, load_average_start=started.load_average,
                                      resumes=plan.resumes)
    else:
        folder = make_folder(args.results, folder_name)
        plan = dataclasses.replace(plan, started=now)
    matrix.save_plan(folder, plan)
    note(f"results folder {folder} ({len(plan.configs) * plan.runs} runs planned"
         + (f", up to {len(plan.configs) * plan.largest} while comparisons are open" if plan.largest > plan.runs else "")
         + f", shuffle seed {plan.seed}); {line}")

    def still_open(runs):
        collected = Collected("run", tuple(runs), machine, folder, plan)
        finished = [run for run in runs if run.finished]
        if not finished or not any(run.label == (args.baseline or plan.configs[0].label) for run in finished):
            return 1
        results = analysis.comparisons_only(collected, args.baseline or plan.configs[0].label, threshold)
        return sum(row.verdict not in stats.DECIDED for row in results)

    runs, interrupted, stopped = matrix.run_matrix(plan, folder, progress, note,
                                                   still_open if plan.largest > plan.runs else None,
                                                   earlier[0] if earlier else None)
    done()
    if stopped:
        note(f"no more rounds: {stopped}")
    binaries = {config.binary: config.built for config in plan.configs}
    machine = dataclasses.replace(
        machine, load_average_end=context.load_average(),
        builds=tuple(context.binary_info(path, built) for path, built in binaries.items()),
        libraries=context.library_info(plan.configs))
    write_atomically(os.path.join(folder, CONTEXT_FILE), json.dumps(model.to_json(machine), indent=2) + "\n")
    return Collected("run", tuple(runs), machine, folder, plan, interrupted)


CONTEXT_FILE = "context.json"


def matrix_folder(item):
    """Whether a reports item is a matrix's results folder (it has a plan)."""
    return os.path.isdir(item) and os.path.exists(os.path.join(item, matrix.PLAN_FILE))


def rerender_mode(args, folder_name):
    """A matrix's results folder analysed again from its plan, records and context, as when it
    ran: the same looks, the same tables."""
    (source,) = args.reports
    plan = matrix.load_plan(source)
    path = os.path.join(source, CONTEXT_FILE)
    try:
        machine = model.from_json(model.Context, json.loads(read_text(path, "a context.json")), path)
    except ValueError as e:
        raise ToolError(f"{path}: not a context.json: {e}") from None
    runs = matrix.load_runs(source, plan)
    folder = make_folder(args.results, folder_name)
    return Collected("run", tuple(runs), machine, folder, plan)


def reports_mode(args, folder_name):
    from . import analysis, results_json
    if any(matrix_folder(item) for item in args.reports):
        if len(args.reports) > 1:
            raise ToolError("a matrix's results folder is analysed again on its own; give its results.json to "
                            "compare it with other runs")
        return rerender_mode(args, folder_name)
    runs, sources = [], []
    for item in args.reports:
        label, sep, path = item.partition("=")
        if not sep:
            label, path = None, item
        if path.endswith(".json"):
            if label is not None:
                check_label(label, item)
            earlier, earlier_context = results_json.read(path, label)
            runs += [(run, earlier_context) for run in earlier]
            sources.append(model.EarlierResults(path, earlier_context))
            continue
        if not label or not path:
            raise ToolError(f"{item}: expected LABEL=FILE (a report) or a results.json")
        check_label(label, item)
        runs.append((run_from_text(label, 0, None, Record(), read_text(path, "a bucketbench report"), source=path,
                                   strict=True), None))
    # Runs from several machines are told apart by their context; each keeps its machine.
    names = context.machine_names([run_context for _, run_context in runs])
    several = len(names) > 1
    numbered = []  # per label in the order given
    for run, run_context in runs:
        machine = names.get(context.machine_identity(run_context)) if several and run_context else None
        numbered.append(dataclasses.replace(run, index=1 + sum(other.label == run.label for other in numbered),
                                            machine=machine if several else None))
    analysis.check_same_workload(numbered)  # before the folder: bad input leaves nothing behind
    check_baseline(args.baseline, list(dict.fromkeys(run.label for run in numbered)))
    folder = make_folder(args.results, folder_name)
    for run in numbered:
        write_atomically(os.path.join(folder, f"{run.label}-{run.index}.txt"), run.report_text or "")
    machine = dataclasses.replace(context.machine_context(), earlier_results=tuple(sources))
    return Collected("reports", tuple(numbered), machine, folder)


def check_mode(args):
    """One report against the benchmark's reference: every line of the right kind and every
    fixed figure the reference's. Prints one line; ToolError at the first fault."""
    reference_path = args.reference or report_format.REFERENCE
    reference = report_format.read_report(report_format.reference_text(reference_path), reference_path)
    reading = report_format.read_report(read_text(args.report, "a bucketbench report"), args.report,
                                        whole=not args.ends_early)
    report_format.first_difference(reference.fixed, reading.fixed, args.report, reference_path)
    if args.ends_early:
        if reading.report is not None:
            raise ToolError(f"{args.report}: the report is whole, but the run was expected to end early")
        print(f"{args.report}: {reading.intact_lines} intact lines, then it ends (expected {reading.ended_early}); "
              f"their {len(reading.fixed)} fixed figures equal the reference's")
        return 0
    if args.prompt and not reading.prompt:
        raise ToolError(f"{args.report}:{reading.intact_lines + 1}: no pause prompt after the report")
    print(f"{args.report}: a whole report; its {len(reading.fixed)} fixed figures equal the reference's"
          + ("; the pause prompt follows it" if reading.prompt else ""))
    return 0


def noise_mode(args):
    """The noise structure of matrices' results folders, as Markdown on stdout. Each matrix's
    labels of the same configuration form A/A pairs; every other label is paired with the
    matrix's first."""
    from . import noise
    matrices, pairs = [], []
    for folder in args.folders:
        if not matrix_folder(folder):
            raise ToolError(f"{folder}: not a results folder of a matrix (no {matrix.PLAN_FILE})")
        plan = matrix.load_plan(folder)
        name = os.path.basename(os.path.normpath(folder))
        matrices.append((name, plan, matrix.load_runs(folder, plan)))
        first_of = {}
        for config in plan.configs:
            twin = first_of.setdefault(config.identity(), config.label)
            if twin != config.label:
                pairs.append((name, twin, config.label, f"{config.label} against {twin} (A/A)"))
            elif config.label != plan.configs[0].label:
                pairs.append((name, plan.configs[0].label, config.label, f"{config.label} against "
                                                                          f"{plan.configs[0].label}"))
    sys.stdout.write(noise.render(matrices, pairs, percentage(args.threshold)).decode("utf-8"))
    return 0


def compare(collected, args):
    """Proves the same work, analyses once, writes every output; returns the results."""
    from . import analysis, outputs
    fixed_count = analysis.check_same_workload(collected.runs)
    finished = [run for run in collected.runs if run.finished]
    if not finished:
        raise ToolError(f"no run finished; the records are in {collected.folder}")
    print(f"compare-runs: the fixed figures of all {len(finished)} finished runs agree", file=sys.stderr)
    results = analysis.analyse(collected, args.baseline or finished[0].label, fixed_count, percentage(args.threshold))
    outputs.write_outputs(results, collected.folder, with_plots=not args.no_plots)
    return results


def parse_args(argv):
    # The options of every mode may stand before or after the mode's name.
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--results", default=argparse.SUPPRESS,
                        help=f"folder that receives the results folder (default: {DEFAULTS['results']})")
    common.add_argument("--name", default=argparse.SUPPRESS,
                        help="name of the results folder (default: MODE-DATE-TIME)")
    common.add_argument("--baseline", default=argparse.SUPPRESS,
                        help="label the others are compared with (default: the first)")
    common.add_argument("--no-plots", action="store_true", default=argparse.SUPPRESS,
                        help="write the tables only; the plots take seconds (default: plots too)")
    common.add_argument("--threshold", metavar="PERCENT", default=argparse.SUPPRESS,
                        help="a ratio whose interval lies within 1 ± this is called `same` "
                             "(default: 2%%)")
    parser = argparse.ArgumentParser(prog="compare-runs", description=DESCRIPTION, parents=[common],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog="'compare-runs run --help' and 'compare-runs reports --help' "
                                            "list the options of each mode.")
    modes = parser.add_subparsers(dest="mode", required=True)
    formatter = argparse.ArgumentDefaultsHelpFormatter
    run = modes.add_parser("run", help="run the benchmark under each allocator", parents=[common],
                           formatter_class=formatter)
    run.add_argument("--binary", default=DEFAULTS["binary"], help="the built benchmark")
    run.add_argument("--allocators", default=DEFAULTS["allocators"],
                     help="comma-separated configurations, built in (" + ", ".join(configs.BUILT_IN)
                          + ") or from --configs; a name given twice gets a second label (NAME-2), for the noise floor")
    run.add_argument("--configs", metavar="FILE", default=argparse.SUPPRESS,
                     help="a TOML file of your own configurations: [configs.NAME] with allocator, env, build")
    run.add_argument("--compilers", metavar="LIST", default=argparse.SUPPRESS,
                     help="comma-separated compilers: build the benchmark with each (CMake, Release) and run "
                          "every configuration with every build")
    run.add_argument("--builds", default=DEFAULTS["builds"], help="where those builds go, a folder per compiler and flags")
    run.add_argument("--runs", type=int, default=DEFAULTS["runs"], help="runs of each allocator, in shuffled rounds")
    run.add_argument("--max-runs", metavar="M", type=int, default=argparse.SUPPRESS,
                     help="add a shuffled round of every configuration while a comparison is open, up to M runs "
                          "each (default: --runs, a fixed design)")
    run.add_argument("--budget", metavar="DURATION", default=argparse.SUPPRESS,
                     help="add no round that would end after this much time, like 90m or 2h (default: none)")
    run.add_argument("--pin", action="store_true", default=argparse.SUPPRESS,
                     help="run the benchmark on a CPU of its own and the tool on another, and prove it "
                          "(default: not pinned)")
    run.add_argument("--dry-run", action="store_true", default=argparse.SUPPRESS,
                     help="print the configurations, the order, what the plan can decide and how long it takes; "
                          "run, build and write nothing")
    run.add_argument("--yes", action="store_true", default=argparse.SUPPRESS,
                     help="run a plan even when no verdict is reachable with it (default: refuse, or ask at a "
                          "terminal)")
    run.add_argument("--seed", type=int, default=argparse.SUPPRESS,
                     help="seed of the rounds' shuffle (default: a random one, recorded)")
    run.add_argument("--resume", metavar="FOLDER", default=argparse.SUPPRESS,
                     help="run only the missing runs of this results folder's plan (same binary, allocators, runs)")
    rep = modes.add_parser("reports", help="compare saved reports or earlier results", parents=[common],
                           formatter_class=formatter)
    rep.add_argument("reports", nargs="+", metavar="ITEM",
                     help="LABEL=FILE for a saved report; a results.json (its labels), or LABEL=results.json; or, "
                          "alone, a matrix's results folder, analysed again from its records")
    noise = modes.add_parser("noise", help="what the noise of matrices' runs is made of, as Markdown",
                             formatter_class=formatter)
    noise.add_argument("folders", nargs="+", metavar="FOLDER", help="results folders of matrices")
    noise.add_argument("--threshold", metavar="PERCENT", default=DEFAULTS["threshold"],
                       help="the threshold of `same`")
    check = modes.add_parser("check", help="check one report against the benchmark's reference",
                             formatter_class=formatter)
    check.add_argument("report", metavar="REPORT", help="a report as the benchmark wrote it")
    check.add_argument("--reference", metavar="FILE", default=None,
                       help="the reference report with placeholders for times and memory figures "
                            f"(default: {os.path.relpath(report_format.REFERENCE, configs.PROJECT_ROOT)} "
                            "of this source tree)")
    check.add_argument("--ends-early", action="store_true",
                       help="the run ended early (out of memory): every line it has must be right")
    check.add_argument("--prompt", action="store_true", help="the pause prompt must follow the report")
    args = parser.parse_args(argv)
    for key, value in (("results", DEFAULTS["results"]), ("name", None), ("baseline", None), ("no_plots", False),
                       ("seed", None), ("resume", None), ("configs", None), ("compilers", None),
                       ("threshold", DEFAULTS["threshold"]), ("max_runs", None), ("budget", None), ("pin", False),
                       ("dry_run", False), ("yes", False)):
        if not hasattr(args, key):
            setattr(args, key, value)
    return args


def main(argv=None):
    args = parse_args(argv)
    try:
        if args.mode == "check":
            return check_mode(args)
        if args.mode == "noise":
            return noise_mode(args)
        name = args.name or default_name(args.results, f"{args.mode}-{datetime.datetime.now():%Y%m%d-%H%M%S}")
        check_label(name, "--name")
        collected = run_mode(args, name) if args.mode == "run" else reports_mode(args, name)
        if collected is None:  # a dry run
            return 0
        results = compare(collected, args)
    except ToolError as e:
        print(f"compare-runs: error: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("\ncompare-runs: interrupted", file=sys.stderr)
        return 130
    from . import markdown
    sys.stdout.write(markdown.render(results).decode("utf-8"))
    if results.warnings:
        print(f"compare-runs: WARNING: {len(results.warnings)} warning(s), listed under the tables", file=sys.stderr)
    print(f"results: {collected.folder}")
    if collected.interrupted:
        print(f"compare-runs: interrupted by {signal.Signals(collected.interrupted).name}: {results.runs_finished} of "
              f"{results.runs_planned} runs finished; resume with --resume {collected.folder}", file=sys.stderr)
        return 128 + collected.interrupted
    if results.failed_runs:
        print(f"compare-runs: {len(results.failed_runs)} run(s) FAILED: "
              + "; ".join(f"{f.run}: {f.cause}" for f in results.failed_runs), file=sys.stderr)
        return 1
    return 0
