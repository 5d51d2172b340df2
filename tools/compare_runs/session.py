"""A matrix session: from the run request to the collected runs. It resolves the configurations,
makes the plan and checks what it can decide, asks before a plan that can decide nothing, makes
or resumes the results folder and holds its lock, writes the plan and the context before the
first run, runs the matrix, and writes the context again at the end. It yields the collected
runs while the folder is still locked, so that their outputs are written by the one writer."""

import contextlib
import dataclasses
import json
import os
import secrets
import sys

from . import ToolError, configs, console, context, layout, machine_check, matrix, planning, results_store, warn, words
from . import formatting as fmt
from .model.codec import to_json
from .model.plan import Moment
from .model.results import Collected, Finding, Kind, in_sitting
from .model.runs import Settings
from .runner import base_test_ms
from .store_backends import shown
from .system import cpus

PROGRAM_MAGIC = (b"\x7fELF", b"#!")  # what the kernel runs: an ELF binary or a script with its interpreter


def check_program(binary):
    """ToolError for a file the kernel cannot start as a program, before anything is made."""
    if not (os.path.isfile(binary) and os.access(binary, os.X_OK)):
        raise ToolError(f"{binary}: no benchmark binary here (build it first, or give --binary)")
    try:
        with open(binary, "rb") as f:
            head = f.read(4)
    except OSError as e:
        raise ToolError(f"{binary}: cannot read it: {e.strerror}") from None
    if not head.startswith(PROGRAM_MAGIC):
        raise ToolError(f"{binary}: not a program (neither an ELF binary nor a script with #!): it cannot be started")


def confirm(line, yes, refused="this plan cannot give a verdict"):
    """A plan that can decide nothing, or a busy machine, runs only with --yes, or after a yes at a
    terminal."""
    warn(line)
    if yes:
        return
    if sys.stdin.isatty() and sys.stderr.isatty():
        print("compare-runs: run it anyway? [y/N] ", end="", file=sys.stderr, flush=True)
        if sys.stdin.readline().strip().lower() in ("y", "yes"):
            return
    raise ToolError(f"not started: {refused} (pass --yes to run it all the same)")


def timed(request, earlier, machine):
    """How long a run takes: earlier runs of this binary, this machine's runs in the store, or its base test."""
    if earlier is not None:
        return planning.timing(earlier)
    stored = []
    if request.store is not None:
        with contextlib.suppress(ToolError):
            with results_store.Store(request.store, create=False) as store:
                stored = store.walls(machine)
    return planning.timing(None, stored, None if stored else base_test_ms(os.path.abspath(request.binary)))


@dataclasses.dataclass(frozen=True)
class Planned:
    """What a request plans before anything is made: the plan, the machine, what earlier runs of
    the binary tell, the line on what it can decide, and the findings so far."""
    plan: object
    machine: object
    earlier: object
    line: str
    reachable: bool
    findings: tuple
    timing: object = None  # planning.Timing: how long a run takes, and from what


def planned(request):
    """The configurations resolved and the plan made and checked; ToolError where it cannot run."""
    binary = os.path.abspath(request.binary)
    check_program(binary)
    file_configs = configs.load_file(request.configs_file) if request.configs_file else {}
    machine = context.machine_context()
    chosen, dropped = configs.resolve(list(request.allocators), file_configs, list(request.compilers), binary,
                                      request.builds, machine, console.progress, build=not request.dry_run)
    if request.pin:
        chosen = [dataclasses.replace(c, settings=dataclasses.replace(c.settings, pin=True)) for c in chosen]
    labels = [config.label for config in chosen]
    baseline = request.comparing.baseline
    if baseline is not None and baseline not in labels:
        raise ToolError(f"--baseline {baseline}: no such label (labels: {', '.join(labels)})")
    findings = []
    if len(chosen) == 1 and dropped:
        finding = Finding(Kind.NOTHING_COMPARED, values={"dropped": dropped})
        if not request.yes:
            raise ToolError(f"not started: {words.finding(finding)} (pass --yes to run it alone)")
        warn(words.finding(finding))
        findings.append(finding)
    design = request.design
    problem = design.request_problem(chosen, request.runs, request.max_runs, baseline,
                                     request.pin or any(c.settings.pin for c in chosen))
    if problem:
        raise ToolError(problem)
    seed = secrets.randbelow(2**32) if request.seed is None else request.seed
    earlier = planning.earlier_runs(request.comparing.results, context.file_sha256(binary), machine.host)
    runs, largest = request.runs, request.max_runs
    if request.detect is not None:
        runs = planning.runs_to_detect(request.detect, earlier, len(chosen) - 1, request.runs, request.max_runs)
        largest = runs  # a fixed design of the runs the power asks for
        console.note(f"--detect {fmt.percent(request.detect, 0)}: {runs} runs a label find it with 80% power")
    plan = matrix.make_plan(binary, chosen, runs, seed, largest, request.budget_s, request.threshold, design)
    problem = design.machine_problem(earlier, len(cpus()), context.memory_available_kib())
    if problem:
        raise ToolError(f"not started: {problem}")
    line, reachable = planning.decidability_line(plan.runs, plan.largest, len(chosen) - 1, plan.design)
    return Planned(plan, machine, earlier, line, reachable, tuple(findings), timed(request, earlier, machine))


@contextlib.contextmanager
def run(request):
    """A matrix session, as a context: it yields the collected runs (None for a dry run) while
    the folder is still locked, and lets go of the folder when the context ends."""
    p = planned(request)
    watched = machine_check.check(request.check_s) if request.check_s else None
    if request.dry_run:
        sys.stdout.write(planning.dry_run_text(p.plan, len(p.plan.configs) - 1, p.earlier, p.timing, watched))
        yield None
        return
    if watched is not None and watched.busy:
        confirm(watched.warning(), request.yes, "the machine is busy")
    if request.resume:
        folder = request.resume
        if not os.path.isdir(folder):
            raise ToolError(f"--resume {folder}: no such results folder")
        lock = layout.Lock(folder)
    else:
        if not p.reachable:
            confirm(p.line, request.yes)
        folder, lock = layout.new_locked_folder(request.comparing.results, request.comparing.name,
                                                request.comparing.numbered)
    with lock:
        plan, machine = begin(request, p, folder)
        console.note(f"results folder {folder} ({plan.runs_in(plan.runs)} runs planned"
                     + (f", up to {plan.runs_in(plan.largest)} while comparisons are open"
                        if plan.largest > plan.runs else "")
                     + f", shuffle seed {plan.seed}); {p.line}")
        judging = matrix.Judging(request.comparing.baseline or plan.configs[0].label, request.threshold) \
            if plan.largest > plan.runs else None
        try:
            done = matrix.run_matrix(plan, folder, judging, p.earlier, request.run_timeout_s, store=request.store,
                                     seconds_per_run=p.timing.seconds_per_run)
        except ToolError as e:  # a run's files could not be written: a full disk, a folder gone
            raise ToolError(f"{e}; every finished run is kept: --resume {folder} once that is mended") from None
        if done.stopped:
            console.note(f"no more rounds: {done.stopped}")
        machine = dataclasses.replace(finished_context(machine, plan), load_average_end=context.load_average())
        layout.save_context(folder, machine)
        # An interrupted matrix ends at once: what the store lacks is named, and `store add` adds it.
        missing = {} if not done.interrupted and _ended_in_store(request.store, folder, machine, done.runs, plan) \
            else done.unstored
        unstored = (Finding(Kind.NOT_STORED, values={"runs": sorted(missing), "store": shown(request.store),
                                                     "folder": folder, "causes": sorted(set(missing.values()))}),
                    ) if missing else ()
        yield Collected("run", in_sitting(done.runs, machine), machine, folder, plan, done.interrupted,
                        findings=p.findings + unstored)


def _ended_in_store(store, folder, machine, runs, plan):
    """The sitting's context as it ended (its load at the end, the runs' binaries) taken into the
    store, whose sitting has the context it started with, with any run it could not take before;
    whether it took them. A store that cannot take them keeps what it has."""
    finished = [run for run in runs if run.finished]
    if store is None or not finished:
        return False
    try:
        with results_store.Store(store) as opened:
            opened.add_sitting(folder, machine, finished, [config.label for config in plan.configs])
    except ToolError:
        return False
    return True  # every finished run is in the store now, those it could not take before too


def begin(request, p, folder):
    """The plan written (a resumed folder's own, checked against this request's) and the context,
    before the first run: any folder with a finished run can then be analysed."""
    machine, plan = p.machine, p.plan
    now = Moment(machine.date, machine.load_average_start)
    if request.resume:
        saved = layout.load_plan(folder)
        difference = plan_difference(saved, plan)
        if difference:
            raise ToolError(f"{folder}: not the same plan, so not resumed: {difference}")
        if not p.reachable:
            confirm(p.line, request.yes)
        # Its shuffle seed and order; the matrix started with the first session, and each resume
        # is recorded beside it. What runs is what this command resolved and checked by content,
        # never a path the folder names.
        plan = dataclasses.replace(saved, binary=plan.binary, configs=plan.configs, resumes=saved.resumes + (now,))
        started = plan.started or now
        machine = dataclasses.replace(machine, date=started.date, load_average_start=started.load_average,
                                      resumes=plan.resumes)
    else:
        plan = dataclasses.replace(plan, started=now)
    try:
        layout.save_plan(folder, plan)
    except ToolError:
        if not request.resume:
            layout.discard(folder)
        raise
    machine = finished_context(machine, plan)
    try:
        layout.save_context(folder, machine)
    except ToolError as e:
        raise ToolError(f"{e}; --resume {folder} goes on once that is mended") from None
    return plan, machine


def plan_difference(saved, plan):
    """None when `plan` runs the same matrix as the saved one; otherwise what differs, in words,
    naming the setting and its two values."""
    if saved.binary_sha256 != plan.binary_sha256:
        return f"the binary differs ({saved.binary} there, {plan.binary} here, by content)"
    there, here = [c.label for c in saved.configs], [c.label for c in plan.configs]
    if there != here:
        return f"the configurations differ ({', '.join(there)} there, {', '.join(here)} here)"
    for a, b in zip(saved.configs, plan.configs):
        if a.identity() != b.identity():
            return f"the configuration {a.label} differs: {_what_differs(a, b)}"
    for what, mine, theirs in (("runs", saved.runs, plan.runs), ("largest number of runs", saved.largest, plan.largest),
                               ("threshold", saved.threshold, plan.threshold),
                               ("design", saved.design.name, plan.design.name)):
        if mine != theirs:
            return f"the {what} differ{'s' if what != 'runs' else ''} ({mine} there, {theirs} here)"
    return None


def _what_differs(a, b):
    """Which part of two configurations' identities differs, and its two values."""
    def shown(value):
        return json.dumps(to_json(value))
    for f in dataclasses.fields(Settings):
        mine, theirs = getattr(a.settings, f.name), getattr(b.settings, f.name)
        if mine != theirs:
            return f"{f.name}: {shown(mine)} there, {shown(theirs)} here"
    if a.library != b.library:
        return f"library: {a.library} there, {b.library} here"
    if a.library_sha256 != b.library_sha256:
        return f"the library {a.library} differs by content"
    return f"its binary differs by content ({a.binary} there, {b.binary} here)"


def finished_context(machine, plan):
    """The context with the binaries and libraries of the plan."""
    binaries = {config.binary: config.built for config in plan.configs}
    return dataclasses.replace(
        machine, builds=tuple(context.binary_info(path, built) for path, built in binaries.items()),
        libraries=context.library_info(plan.configs))
