"""The command line of compare-runs."""

import argparse
import datetime
import os
import secrets
import signal
import sys

from . import ToolError, configs, context, matrix, outputs, reports

DEFAULTS = {"binary": "build/bucketbench", "allocators": ",".join(configs.DEFAULT_NAMES), "runs": 5,
            "results": "results", "builds": os.path.join(configs.PROJECT_ROOT, "build-compare")}

DESCRIPTION = """Compare bucketbench runs: under several heap allocators, or from saved reports.

  compare-runs run [options]          run the built benchmark under each allocator, N rounds
  compare-runs reports ITEM ...       compare saved reports (LABEL=FILE) or earlier results.json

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
    interactive = sys.stderr.isatty()

    def progress(message):
        # On a terminal one line rewritten in place; in a log, a line per step.
        if interactive:
            print(f"\r\033[K{message}", end="", file=sys.stderr, flush=True)
        else:
            print(message, file=sys.stderr, flush=True)

    def done():
        if interactive:
            print(file=sys.stderr)
    return progress, done


def run_mode(args, folder_name):
    binary = os.path.abspath(args.binary)
    if not (os.path.isfile(binary) and os.access(binary, os.X_OK)):
        raise ToolError(f"{args.binary}: no benchmark binary here (build it first, or give --binary)")
    if args.runs < 1:
        raise ToolError("--runs must be 1 or more")
    file_configs = configs.load_file(args.configs) if args.configs else {}
    compilers = [c.strip() for c in (args.compilers or "").split(",") if c.strip()]
    machine = context.machine_context()
    progress, done = progress_printer()
    chosen = configs.resolve([a.strip() for a in args.allocators.split(",") if a.strip()], file_configs, compilers,
                             binary, args.builds, machine["transparent_hugepage"]["enabled"], progress)
    check_baseline(args.baseline, [config["label"] for config in chosen])
    seed = secrets.randbelow(2**32) if args.seed is None else args.seed
    plan = matrix.make_plan(binary, chosen, args.runs, seed)
    now = {"date": machine["date"], "load_average": machine["load_average_start"]}
    if args.resume:
        folder = args.resume
        saved = matrix.load_plan(folder)
        difference = matrix.plan_difference(saved, plan)
        if difference:
            raise ToolError(f"{folder}: not the same plan, so not resumed: {difference}")
        plan = saved  # its shuffle seed and order
        # The matrix started with the first session; each resume is recorded beside it.
        plan["resumes"] = plan.get("resumes", []) + [now]
        matrix.save_plan(folder, plan)
        started = plan.get("started") or {}
        machine["date"] = started.get("date", machine["date"])
        machine["load_average_start"] = started.get("load_average", machine["load_average_start"])
        machine["resumes"] = plan["resumes"]
    else:
        folder = make_folder(args.results, folder_name)
        plan["started"] = now
        matrix.save_plan(folder, plan)
    print(f"compare-runs: results folder {folder} ({len(matrix.planned_runs(plan))} runs planned, "
          f"shuffle seed {plan['seed']})", file=sys.stderr, flush=True)
    runs, interrupted = matrix.run_matrix(plan, folder, progress)
    done()
    machine["load_average_end"] = context.load_average()
    binaries = dict.fromkeys(config.get("binary") or binary for config in plan["configs"])
    machine["builds"] = [{**context.binary_context(path),
                          **next((c["build"] for c in plan["configs"] if c.get("binary") == path and c.get("build")),
                                 {})} for path in binaries]
    machine["libraries"] = [{"library": c["library"], "sha256": c.get("library_sha256"), "version": c.get("version")}
                            for c in {c["library"]: c for c in plan["configs"] if c.get("library")}.values()]
    return runs, machine, folder, plan, interrupted


def reports_mode(args, folder_name):
    runs, sources = [], []
    for item in args.reports:
        label, sep, path = item.partition("=")
        if not sep:
            label, path = None, item
        if path.endswith(".json"):
            if label is not None:
                reports.check_label(label, item)
            earlier, earlier_context = reports.runs_from_results(path, label)
            runs += earlier
            sources.append({"results": path, "context": earlier_context})
            continue
        if not label or not path:
            raise ToolError(f"{item}: expected LABEL=FILE (a report) or a results.json")
        reports.check_label(label, item)
        text = reports.read_text(path)
        runs.append({"label": label, "run": None, "source": path, "config": None,
                     "report": reports.parse_report(text, path), "record": {}, "report_text": text})
    for position, run in enumerate(runs):  # numbered per label in the order given
        run["run"] = sum(1 for other in runs[:position + 1] if other["label"] == run["label"])
    reports.check_same_workload(runs)  # before the folder: bad input leaves nothing behind
    check_baseline(args.baseline, list(dict.fromkeys(run["label"] for run in runs)))
    folder = make_folder(args.results, folder_name)
    for run in runs:
        matrix.write_atomically(os.path.join(folder, f"{run['label']}-{run['run']}.txt"), run["report_text"] or "")
    machine = context.machine_context()
    machine["earlier_results"] = sources
    return runs, machine, folder, None, None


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
    run.add_argument("--seed", type=int, default=argparse.SUPPRESS,
                     help="seed of the rounds' shuffle (default: a random one, recorded)")
    run.add_argument("--resume", metavar="FOLDER", default=argparse.SUPPRESS,
                     help="run only the missing runs of this results folder's plan (same binary, allocators, runs)")
    rep = modes.add_parser("reports", help="compare saved reports or earlier results", parents=[common],
                           formatter_class=formatter)
    rep.add_argument("reports", nargs="+", metavar="ITEM",
                     help="LABEL=FILE for a saved report; a results.json (its labels), or LABEL=results.json")
    args = parser.parse_args(argv)
    for key, value in (("results", DEFAULTS["results"]), ("name", None), ("baseline", None), ("no_plots", False),
                       ("seed", None), ("resume", None), ("configs", None), ("compilers", None)):
        if not hasattr(args, key):
            setattr(args, key, value)
    return args


def main(argv=None):
    args = parse_args(argv)
    try:
        name = args.name or default_name(args.results, f"{args.mode}-{datetime.datetime.now():%Y%m%d-%H%M%S}")
        reports.check_label(name, "--name")
        if args.mode == "run":
            runs, machine, folder, plan, interrupted = run_mode(args, name)
        else:
            runs, machine, folder, plan, interrupted = reports_mode(args, name)
        fixed_count = reports.check_same_workload(runs)
        done_runs = [run for run in runs if run.get("report")]
        labels = list(dict.fromkeys(run["label"] for run in done_runs))
        if not done_runs:
            raise ToolError(f"no run finished; the records are in {folder}")
        baseline = args.baseline or labels[0]
        if baseline not in labels:
            raise ToolError(f"--baseline {baseline}: no finished run has this label (labels: {', '.join(labels)}); "
                            f"the runs are in {folder}")
        print(f"compare-runs: the fixed figures of all {len(done_runs)} finished runs agree", file=sys.stderr)
        doc = outputs.build_document(runs, machine, args.mode, baseline, fixed_count, plan, interrupted)
        outputs.write_outputs(doc, runs, folder, plots=not args.no_plots)
    except ToolError as e:
        print(f"compare-runs: error: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("\ncompare-runs: interrupted", file=sys.stderr)
        return 130
    sys.stdout.write(outputs.summary_markdown(doc))
    if doc["warnings"]:
        print(f"compare-runs: WARNING: {len(doc['warnings'])} warning(s), listed under the tables", file=sys.stderr)
    print(f"results: {folder}")
    if interrupted:
        print(f"compare-runs: interrupted by {signal.Signals(interrupted).name}: {doc['runs_finished']} of "
              f"{doc['runs_planned']} runs finished; resume with --resume {folder}", file=sys.stderr)
        return 128 + interrupted
    if doc["failed_runs"]:
        print(f"compare-runs: {len(doc['failed_runs'])} run(s) FAILED: "
              + "; ".join(f"{f['run']}: {f['cause']}" for f in doc["failed_runs"]), file=sys.stderr)
        return 1
    return 0
