"""A matrix session: from the options to the collected runs. It resolves the configurations,
makes the plan and checks what it can decide, asks before a plan that can decide nothing,
makes or resumes the results folder and holds its lock, writes the plan and the context
before the first run, runs the matrix with a look after each round where the design adds
rounds, and writes the context again at the end."""

import dataclasses
import os
import secrets
import sys

from . import ToolError, configs, context, design, layout, matrix, planning, warn
from .model import Collected, Finding, Kind, Moment


def confirm(line, yes):
    """A plan that can decide nothing runs only with --yes, or after a yes at a terminal."""
    warn(line)
    if yes:
        return
    if sys.stdin.isatty() and sys.stderr.isatty():
        print("compare-runs: run it anyway? [y/N] ", end="", file=sys.stderr, flush=True)
        if sys.stdin.readline().strip().lower() in ("y", "yes"):
            return
    raise ToolError("not started: this plan cannot give a verdict (pass --yes to run it all the same)")


PROGRAM_MAGIC = (b"\x7fELF", b"#!")  # what the kernel runs: an ELF binary or a script with its interpreter


def check_program(binary):
    """ToolError for a file the kernel cannot start as a program, before anything is made."""
    try:
        with open(binary, "rb") as f:
            head = f.read(4)
    except OSError as e:
        raise ToolError(f"{binary}: cannot read it: {e.strerror}") from None
    if not head.startswith(PROGRAM_MAGIC):
        raise ToolError(f"{binary}: not a program (neither an ELF binary nor a script with #!): it cannot be started")


def check_runs(runs, max_runs):
    if not 1 <= runs <= design.MAX_RUNS:
        raise ToolError(f"--runs {runs}: must be from 1 to {design.MAX_RUNS} (a run takes minutes: {design.MAX_RUNS} "
                        "runs of a configuration take hours)")
    if max_runs < runs:
        raise ToolError(f"--max-runs {max_runs} is below --runs {runs}: it is the largest number of runs")
    if max_runs > design.MAX_RUNS:
        raise ToolError(f"--max-runs {max_runs}: must be at most {design.MAX_RUNS}")


def check_paired(args, max_runs, chosen):
    if len(chosen) < 2:
        raise ToolError("--paired pairs each configuration with the first: give at least two in --allocators")
    if max_runs > args.runs:
        raise ToolError("--paired takes a fixed number of pairs (--runs): the paired design records its pairs, and "
                        "adds no rounds")
    if args.baseline is not None and args.baseline != chosen[0].label:
        raise ToolError("--paired pairs every configuration with the first: give the baseline first in --allocators")
    if args.pin or any(c.settings.pin for c in chosen):
        raise ToolError("--paired pins each side of a pair to a CPU of its own: leave out --pin and pin = true")


def run(args, name, numbered, threshold, progress, note, finish):
    """Runs a matrix session and hands its collected runs to finish (which writes the outputs)
    while the folder is still locked; returns what finish returns, or None for a dry run."""
    binary = os.path.abspath(args.binary)
    if not (os.path.isfile(binary) and os.access(binary, os.X_OK)):
        raise ToolError(f"{args.binary}: no benchmark binary here (build it first, or give --binary)")
    check_program(binary)
    max_runs = args.runs if args.max_runs is None else args.max_runs
    check_runs(args.runs, max_runs)
    budget = planning.parse_duration(args.budget) if args.budget else None
    run_timeout = planning.parse_duration(args.run_timeout, "--run-timeout") if args.run_timeout else None
    file_configs = configs.load_file(args.configs) if args.configs else {}
    compilers = [c.strip() for c in (args.compilers or "").split(",") if c.strip()]
    machine = context.machine_context()
    names = [a.strip() for a in args.allocators.split(",") if a.strip()]
    chosen, dropped = configs.resolve(names, file_configs, compilers, binary, args.builds, machine, progress,
                                      build=not args.dry_run)
    if args.pin:
        chosen = [dataclasses.replace(c, settings=dataclasses.replace(c.settings, pin=True)) for c in chosen]
    labels = [config.label for config in chosen]
    if args.baseline is not None and args.baseline not in labels:
        raise ToolError(f"--baseline {args.baseline}: no such label (labels: {', '.join(labels)})")
    findings = []
    if len(chosen) == 1 and dropped:
        finding = Finding(Kind.NOTHING_COMPARED, values={"dropped": dropped})
        from .words import finding as sentence
        if not args.yes:
            raise ToolError(f"not started: {sentence(finding)} (pass --yes to run it alone)")
        warn(sentence(finding))
        findings.append(finding)
    seed = secrets.randbelow(2**32) if args.seed is None else args.seed
    if args.paired:
        check_paired(args, max_runs, chosen)
    plan = matrix.make_plan(binary, chosen, args.runs, seed, max_runs, budget, threshold, args.paired)
    compared = len(chosen) - 1
    earlier = planning.earlier_runs(args.results, plan.binary_sha256, machine.host)
    if args.paired:
        why = planning.paired_check(earlier, len(os.sched_getaffinity(0)), context.memory_available_kib())
        if why:
            raise ToolError(f"not started: {why}")
    if args.dry_run:
        sys.stdout.write(planning.dry_run_text(plan, compared, earlier))
        return None
    line, reachable = planning.decidability_line(plan.runs, plan.largest, compared, plan.paired)
    if args.resume:
        folder = args.resume
        if not os.path.isdir(folder):
            raise ToolError(f"--resume {folder}: no such results folder")
        lock = layout.Lock(folder)
    else:
        if not reachable:
            confirm(line, args.yes)
        folder, lock = layout.new_locked_folder(args.results, name, numbered)
    with lock:
        now = Moment(machine.date, machine.load_average_start)
        if args.resume:
            saved = layout.load_plan(folder)
            difference = saved.difference(plan)
            if difference:
                raise ToolError(f"{folder}: not the same plan, so not resumed: {difference}")
            if not reachable:
                confirm(line, args.yes)
            # Its shuffle seed and order; the matrix started with the first session, and each resume
            # is recorded beside it. What runs is what this command resolved and checked by content,
            # never a path the folder names.
            plan = dataclasses.replace(saved, binary=plan.binary, configs=plan.configs,
                                       resumes=saved.resumes + (now,))
            started = plan.started or now
            machine = dataclasses.replace(machine, date=started.date, load_average_start=started.load_average,
                                          resumes=plan.resumes)
        else:
            plan = dataclasses.replace(plan, started=now)
        try:
            layout.save_plan(folder, plan)
        except ToolError:
            if not args.resume:
                layout.discard(folder)
            raise
        machine = finished_context(machine, plan)
        try:
            layout.save_context(folder, machine)  # any folder with a finished run can be analysed
        except ToolError as e:
            raise ToolError(f"{e}; --resume {folder} goes on once that is mended") from None
        note(f"results folder {folder} ({len(plan.configs) * plan.runs} runs planned"
             + (f", up to {len(plan.configs) * plan.largest} while comparisons are open"
                if plan.largest > plan.runs else "")
             + f", shuffle seed {plan.seed}); {line}")
        baseline = args.baseline or plan.configs[0].label
        try:
            runs, interrupted, stopped = matrix.run_matrix(
                plan, folder, progress, note, open_comparisons(machine, folder, plan, baseline, threshold)
                if plan.largest > plan.runs else None, earlier, run_timeout)
        except ToolError as e:  # a run's files could not be written: a full disk, a folder gone
            raise ToolError(f"{e}; every finished run is kept: --resume {folder} once that is mended") from None
        if stopped:
            note(f"no more rounds: {stopped}")
        machine = dataclasses.replace(finished_context(machine, plan), load_average_end=context.load_average())
        layout.save_context(folder, machine)
        return finish(Collected("run", tuple(runs), machine, folder, plan, interrupted, findings=tuple(findings)))


def finished_context(machine, plan):
    """The context with the binaries and libraries of the plan."""
    binaries = {config.binary: config.built for config in plan.configs}
    return dataclasses.replace(
        machine, builds=tuple(context.binary_info(path, built) for path, built in binaries.items()),
        libraries=context.library_info(plan.configs))


def open_comparisons(machine, folder, plan, baseline, threshold):
    """How many comparisons more runs could still decide, for a design that adds rounds."""
    def count(runs):
        from . import analysis
        finished = [run for run in runs if run.finished]
        if not any(run.label == baseline for run in finished):
            return 1
        collected = Collected("run", tuple(runs), machine, folder, plan)
        return sum(row.verdict.open for row in analysis.comparisons_only(collected, baseline, threshold))
    return count
