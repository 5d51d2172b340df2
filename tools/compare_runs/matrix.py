"""A matrix of runs, round by round: its plan, the slots of each round run in turn (by the
runner), a round added while comparisons are open, and no finished run lost.

Each run's report, stderr and record are written into the results folder the moment the run
ends (layout.save_run), with the tool's signals held while they are written, so an interrupted
or failed matrix keeps every finished run whole, and `--resume` runs only the runs that have no
record yet. The benchmark dies with the tool (the kernel's parent-death signal), and a run that
stays silent for longer than its limit is ended and recorded as failed.
"""

import os
import random
import signal
import time
from dataclasses import dataclass

from . import ToolError, analysis, console, layout, proof, warn, words
from . import formatting as fmt
from .context import file_sha256
from .designs import SOLO
from .model.plan import Context, Plan
from .model.results import Collected
from .report_format import run_from_text
from .results_store import Store
from .runner import ENDING, RUNNER, Interrupted, signals_held

SILENCE_MULTIPLE = 10  # a run is hung when silent this many times the longest silence of a run seen
SILENCE_FLOOR_S = 60.0  # and never sooner than this
SILENCE_UNKNOWN_S = 1800.0  # when no run of this binary has been seen: a whole run takes 2-3 minutes here


# --- the plan -----------------------------------------------------------------------------

def make_plan(binary, configs, runs, seed, max_runs=None, budget_s=None, threshold=None, design=SOLO):
    """What a matrix runs: the default binary and each configuration's (by content), the
    configurations, the runs of each (and the most it may add) and, from the seed, the
    shuffled order of every round up to the most: of the labels that the design's rounds hold."""
    shuffler = random.Random(seed)
    order = []
    for _ in range(max(runs, max_runs or runs)):
        labels = design.round_labels([config.label for config in configs])
        shuffler.shuffle(labels)
        order.append(tuple(labels))
    return Plan(binary, file_sha256(binary), tuple(configs), runs, seed, tuple(order),
                max_runs=max_runs if max_runs and max_runs > runs else None, budget_s=budget_s, threshold=threshold,
                paired=design.paired)


# --- the matrix ----------------------------------------------------------------------------

class Estimate:
    """The time left, from the wall times of the slots finished so far (a slot's time is that of
    its longest run), or of earlier matrices of the same binary on this machine until then.
    Failed runs say nothing of it."""

    def __init__(self, walls, earlier=None):
        self.walls = list(walls)
        self.earlier = earlier  # seconds per run from earlier results, or None

    def per_slot(self):
        if self.walls:
            return sum(self.walls) / len(self.walls)
        return self.earlier

    def left(self, slots_left, more_at_most=0):
        per_slot = self.per_slot()
        if per_slot is None:
            return "time left unknown"
        text = f"about {fmt.duration(per_slot * slots_left)} left"
        if more_at_most:
            text += f" (up to {fmt.duration(per_slot * (slots_left + more_at_most))} if rounds are added)"
        return text


def check_files(config):
    """The binary about to run, and the library it preloads, are the ones the plan named by their
    content; ToolError otherwise (rebuilt, updated or replaced since the plan was made)."""
    files = [("binary", config.binary, config.binary_sha256)]
    if config.library:
        files.append(("library", config.library, config.library_sha256))
    for what, path, planned in files:
        try:
            sha = file_sha256(path)
        except OSError as e:
            raise ToolError(f"{path}: cannot read the {what} of {config.label}: {e.strerror}") from None
        if sha != planned:
            raise ToolError(f"{path}: the {what} of {config.label} is not the one the plan names (its sha256 "
                            f"is {sha[:16]}…, the plan's {str(planned)[:16]}…): rebuilt, updated or replaced "
                            "since, so not run")


def silence_limit(runs, earlier_silence=None):
    """How long a run may stay silent: SILENCE_MULTIPLE times the longest silence of the runs of
    this matrix that ended well, or of earlier runs of the binary, or SILENCE_UNKNOWN_S."""
    seen = [run.record.longest_silence_s for run in runs if run.finished and run.record.longest_silence_s]
    longest = max(seen) if seen else earlier_silence
    return SILENCE_UNKNOWN_S if not longest else max(SILENCE_FLOOR_S, SILENCE_MULTIPLE * longest)


@dataclass(frozen=True)
class Judging:
    """What a matrix that adds rounds judges its open comparisons by."""
    baseline: str
    threshold: float


class Matrix:
    """A matrix under way: its plan and folder, the runs done (those of earlier sessions too), the
    time estimate, the limits, and the runner that starts the slots' processes. earlier: what
    earlier results of the binary tell (planning.Earlier), or None."""

    def __init__(self, plan, folder, earlier=None, run_timeout=None, runner=RUNNER, store=None, seconds_per_run=None):
        self.plan, self.folder, self.earlier, self.run_timeout, self.runner = plan, folder, earlier, run_timeout, runner
        self.configs = {config.label: config for config in plan.configs}
        self.done_runs, _ = layout.load_runs(folder, plan, strict=False)
        self.done = {(run.label, run.index) for run in self.done_runs}
        self.estimate = Estimate((run.record.wall_s for run in self.done_runs if run.finished and run.record.wall_s),
                                 earlier.seconds_per_run if earlier else seconds_per_run)
        self.spent_before = sum(run.record.wall_s or 0 for run in self.done_runs)
        self.started = time.monotonic()
        self.store = store  # the results store the finished runs go to, if any
        self.unstored = {}  # the finished runs the store could not take: name -> why

    def keep(self, runs):
        """The finished runs added to the results store, where there is one. The folder is the
        record: a store that cannot take them is a warning and the matrix goes on; an
        interruption while they are added ends the matrix. Either way the runs not added are
        remembered, for the last line to name."""
        finished = [run for run in runs if run.finished]
        if self.store is None or not finished:
            return
        stored = False
        try:
            with Store(self.store) as store:
                store.add_sitting(self.folder, layout.load_context(self.folder), finished,
                                  [config.label for config in self.plan.configs])
                stored = True
        except ToolError as e:
            warn(f"{', '.join(run.name for run in finished)} NOT added to the results store: {e}; the matrix goes on, "
                 f"and `compare-runs store add {self.folder}` adds them later")
            self.unstored.update((run.name, str(e)) for run in finished)
            return
        except Interrupted:
            if not stored and not self._held(finished):
                self.unstored.update((run.name, "interrupted while it was added") for run in finished)
            raise
        for run in finished:
            self.unstored.pop(run.name, None)

    def _held(self, runs):
        """Whether an interrupted write left the runs in the store (a signal during its commit comes
        after it), read from the store with the ending signals held."""
        try:
            with signals_held(), Store(self.store) as store:
                return store.holds(runs)
        except ToolError:
            return False

    def limit(self):
        """How long a run may stay silent, the one place it is decided: --run-timeout, or from the
        silences seen."""
        return self.run_timeout or silence_limit(self.done_runs,
                                                 self.earlier.longest_silence_s if self.earlier else None)

    def left(self, round_index):
        """The slots left within the rounds that will run, and at most how many more may be added."""
        rounds = max(self.plan.runs, round_index)
        slots = [slot for r in range(1, rounds + 1) for slot in self.plan.design.slots(self.plan, r)]
        left = sum(1 for slot in slots if not all(run in self.done for run in slot.runs))
        per_round = len(self.plan.design.slots(self.plan, 1))
        return left, (self.plan.largest - rounds) * per_round

    def run_slot(self, slot, round_index, open_now):
        """One slot: its runs started together, each written the moment they have all ended (the
        ending signals held meanwhile), so a slot is kept whole or run again whole."""
        left, at_most = self.left(round_index)
        where = self.plan.design.slot_name(self.plan, slot, len(self.done))
        status = (f"{open_now} open, " if open_now else "") + self.estimate.left(left, at_most)

        def step(message):
            console.progress(f"{where}: {message}; {status}")
        step("starting")
        configs = [self.configs[label] for label, _ in slot.runs]
        for config in configs:
            check_files(config)
        results = self.runner.run(slot, configs, step, self.limit())
        runs = [run_from_text(label, index, config, record, stdout, stderr)
                for (label, index), config, (stdout, stderr, record) in zip(slot.runs, configs, results)]
        with ENDING.kept(), signals_held():
            for run in runs:
                layout.save_run(self.folder, run)
                self.done.add((run.label, run.index))
                self.done_runs.append(run)
        self.keep(runs)
        walls = [run.record.wall_s or 0 for run in runs]
        if all(run.finished for run in runs) and max(walls):
            self.estimate.walls.append(max(walls))
        console.note(f"{where} finished in {fmt.duration(max(walls))}{self.plan.design.slot_note(runs)}; "
                     + self.estimate.left(max(0, left - 1), at_most))
        for run in runs:
            if run.record.failure:
                warn(f"{run.name} FAILED: {run.record.failure}; the matrix goes on")
            for finding in proof.run_checks(run):
                warn(words.finding(finding))

    def why_stop(self, round_index, judging):
        """Before a round beyond the first `runs`: why no more rounds are added (None: add it), and
        how many comparisons are still open."""
        open_now = open_comparisons(self.plan, self.folder, judging) if judging else 0
        if not open_now:
            return f"every comparison is decided after {round_index - 1} rounds", 0
        spent = self.spent_before + time.monotonic() - self.started
        per_round = len(self.plan.design.slots(self.plan, round_index))
        if self.plan.budget_s is not None and spent + (self.estimate.per_slot() or 0) * per_round > self.plan.budget_s:
            return (f"the budget of {fmt.duration(self.plan.budget_s)} allows no further round ({open_now} "
                    f"comparison(s) still open after {round_index - 1} rounds)"), open_now
        return None, open_now


def open_comparisons(plan, folder, judging):
    """How many comparisons of the runs so far more runs could still decide."""
    runs = layout.load_runs(folder, plan)[0]
    if not any(run.finished and run.label == judging.baseline for run in runs):
        return 1
    collected = Collected("run", tuple(runs), Context(), folder, plan)
    return sum(row.verdict.wants_runs for row in analysis.comparisons_only(collected, judging.baseline,
                                                                            judging.threshold))


@dataclass(frozen=True)
class Done:
    """How a matrix ended: the runs of the whole plan that are done (earlier ones included), the
    signal that interrupted it (or None), why it stopped adding rounds (or None), and the
    finished runs that the results store could not take (name -> why)."""
    runs: list
    interrupted: int | None
    stopped: str | None
    unstored: dict


def run_matrix(plan, folder, judging=None, earlier=None, run_timeout=None, runner=RUNNER, store=None,
               seconds_per_run=None):
    """Runs every run of the plan that has no record in the folder yet: the first `plan.runs`
    rounds, then, up to `plan.largest`, one more round at a time while comparisons (judged by
    `judging`) are open and the budget allows another round. Returns how it ended (Done)."""
    try:
        os.makedirs(os.path.join(folder, layout.RUNS), exist_ok=True)
    except OSError as e:
        raise ToolError(f"{os.path.join(folder, layout.RUNS)}: cannot make the runs' folder: {e.strerror}") from None
    matrix = Matrix(plan, folder, earlier, run_timeout, runner, store, seconds_per_run)
    interrupted = stopped = open_now = None
    try:
        if store is not None:  # runs of an earlier session that the store lacks (a resume): kept first
            matrix.keep(matrix.done_runs)
        for round_index in range(1, plan.largest + 1):
            if round_index > plan.runs:
                stopped, open_now = matrix.why_stop(round_index, judging)
                if stopped:
                    break
                console.note(f"round {round_index}: {open_now} comparison(s) still open, so every configuration runs "
                             "again")
            for slot in plan.design.slots(plan, round_index):
                if not all(run in matrix.done for run in slot.runs):
                    matrix.run_slot(slot, round_index, open_now)
    except Interrupted as e:
        interrupted = e.signal_number
    except KeyboardInterrupt:
        interrupted = signal.SIGINT
    return Done(layout.load_runs(folder, plan)[0], interrupted, stopped, dict(matrix.unstored))
