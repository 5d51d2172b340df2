"""Before a matrix runs: what its plan can decide, how long it will take, and --dry-run's account
of it. All of it from the plan alone and from earlier results; nothing runs. It answers at once
for any plan size: what its sizes can reach is closed-form (reach.py)."""

import math
import os
import statistics
from dataclasses import dataclass

from . import ToolError, formatting as fmt, layout, power, reach, results_json, words
from .designs import SOLO

def decidability_line(runs, largest, compared, design=SOLO):
    """One line on what the plan can decide; (line, whether a verdict is reachable). Every
    verdict needs an interval, and an interval needs a smallest possible p at or below the
    look's level: of the test of the design's comparisons."""
    unit = f"{design.unit} per label"
    design_text = f"{runs} {unit}" + (f", up to {largest}" if largest > runs else "")
    if compared < 1:
        return "one configuration: nothing to compare it with, only its own figures", True
    signed_rank = design.signed_rank or runs >= reach.BLOCKED_FROM  # rounds as blocks from there on
    first = reach.first_decisive_look(runs, largest, compared, signed_rank)
    fewest = reach.fewest_runs(compared, signed_rank=design.signed_rank)
    alpha = float(reach.ALPHA)
    if first is None:
        return (f"NO verdict is reachable with {design_text} and {compared} label(s) compared at α = {alpha:g}: even "
                f"{design.extreme} cannot get there; a fixed design needs --runs {fewest} or more"), False
    if first > runs:
        return (f"verdicts are reachable from {first} {unit} on ({design_text}, {compared} label(s) compared; "
                f"a fixed design would need --runs {fewest})"), True
    smallest = float(reach.smallest_possible_p(runs, runs, signed_rank))
    return (f"verdicts are reachable with {design_text} ({compared} label(s) compared at α = {alpha:g}; the "
            f"smallest possible p {design.sizes(runs)} is {smallest:.2g})"), True


@dataclass(frozen=True)
class Earlier:
    """What earlier runs of a binary on this host tell before a matrix: the median wall time of
    a run, how many runs, and the longest silence of one."""
    seconds_per_run: float
    runs: int
    longest_silence_s: float | None
    peak_rss_kib: int | None = None
    read_logs: tuple[tuple[float, ...], ...] = ()  # per earlier matrix and label, the logs of its sums of read times


def earlier_runs(results_root, binary_sha256, host):
    """What the finished runs of this binary on this host under results_root tell, read through
    the results.json of each matrix's folder; None when there are none."""
    walls, silences, peaks, reads = [], [], [], {}
    try:
        folders = sorted(os.listdir(results_root))
    except OSError:
        return None
    for name in folders:
        path = os.path.join(results_root, name, "results.json")
        # A matrix's own results only: a comparison's folder holds copies of runs counted in theirs.
        if not os.path.isfile(path) or not layout.is_matrix(os.path.join(results_root, name)):
            continue
        try:
            runs, context, _ = results_json.read(path)
        except ToolError:
            continue  # not a results folder of this tool, or a damaged one: it tells nothing
        if context is None or context.host != host:
            continue
        for run in runs:
            if run.config and run.config.binary_sha256 == binary_sha256 and not run.record.failure and \
                    run.record.wall_s:
                walls.append(run.record.wall_s)
                if run.record.longest_silence_s:
                    silences.append(run.record.longest_silence_s)
                if run.record.peak_rss_kib:
                    peaks.append(run.record.peak_rss_kib)
                if run.finished:
                    reads.setdefault((name, run.label), []).append(sum(p.read_ms for p in run.report.passes))
    logs = tuple(tuple(math.log(max(v, 0.5)) for v in values) for values in reads.values())
    return Earlier(statistics.median(walls), len(walls), max(silences) if silences else None,
                   max(peaks) if peaks else None, logs) if walls else None


# A run's wall time per millisecond of its base test, as the committed solo runs went (126 runs on
# this project's 2-core VM: median 8.1 s, from 6.1 to 9.7 between their 10th and 90th percentiles):
# what a first use of the tool times a run by, from this machine's base test alone.
SECONDS_PER_BASE_MS = 8.1
SECONDS_PER_BASE_MS_RANGE = (6.1, 9.7)


@dataclass(frozen=True)
class Timing:
    """How long a run of the plan takes, and where that comes from, in words; None seconds where
    nothing tells it."""
    seconds_per_run: float | None
    source: str


def timing(earlier, stored=None, base_ms=None):
    """A run's time: from earlier runs of this binary here; else from this machine's runs in the
    results store (other builds of the benchmark); else from its base test, timed once (a rough
    guide, said as such)."""
    if earlier is not None:
        return Timing(earlier.seconds_per_run, f"the median of {earlier.runs} earlier run(s) of this binary here")
    if stored:
        return Timing(statistics.median(stored), f"the median of {len(stored)} run(s) of this machine in the results "
                                                 "store, of other builds of the benchmark")
    if base_ms:
        low, high = (base_ms * k for k in SECONDS_PER_BASE_MS_RANGE)
        return Timing(base_ms * SECONDS_PER_BASE_MS,
                      f"a first guess from this machine's base test, {base_ms} ms, timed once: runs took "
                      f"{SECONDS_PER_BASE_MS:g} s per ms of it where this tool was made, so {fmt.duration(low)} to "
                      f"{fmt.duration(high)} a run; the first runs tell")
    return Timing(None, "the binary did not tell its base test's time, so the first runs tell")


def spread_of(earlier):
    """The spread of the sum of read times a plan's power is stated for: earlier runs of this
    binary here (their upper bound), else the committed matrices' (said so)."""
    found = power.measured(earlier.read_logs) if earlier is not None else None
    return found or power.COMMITTED


def runs_to_detect(difference, earlier, compared, fewest, most):
    """--detect: the runs a label that find `difference` in the sum of read times with 80% power,
    at least `fewest` and at most `most`; ToolError, saying what `most` would find, otherwise."""
    if compared < 1:
        raise ToolError("--detect: one configuration, so nothing is compared")
    spread = spread_of(earlier)
    needed = power.runs_for(difference, spread, power.level_of(compared), fewest, most)
    if needed is None:
        found = power.detection(most, spread, 1 + difference, power.level_of(compared))
        raise ToolError(f"--detect {fmt.percent(difference, 0)}: not within --max-runs {most}: {most} runs a label "
                        f"find it {fmt.percent(found, 0)} of the time (spread {fmt.percent(spread.sd)}: "
                        f"{spread.source}); allow more runs, or compare fewer labels")
    return needed


DIFFERENCES = (0.05, 0.10)  # the differences a plan states its power for


def power_lines(plan, compared, earlier, seconds_per_run):
    """What the plan can find of the sum of read times with the test it will use (the rank test,
    or the signed-rank test of its rounds or pairs), over its looks where it adds rounds; and what
    80% would take."""
    if compared < 1:
        return []
    spread = spread_of(earlier)
    signed_rank = plan.design.signed_rank or plan.runs >= reach.BLOCKED_FROM
    test = ("the signed-rank test of each pair's ratio, the sides taken as independent" if plan.design.signed_rank
            else "the signed-rank test of each round's ratio" if signed_rank else "the exact rank test")
    looks = f", looks from {plan.runs} to {plan.largest} runs a label" if plan.largest > plan.runs else ""
    lines = [f"power (sum of read times, spread {fmt.percent(spread.sd)}: {spread.source}; {test} at "
             f"{power.level_of(compared):.3g} over {compared} label(s) compared{looks}):"]
    for difference in DIFFERENCES:
        found = power.plan_power(plan.runs, plan.largest, compared, spread, 1 + difference, signed_rank)
        if plan.largest > plan.runs:
            text = (f"found {fmt.percent(found.whole, 0)} of the time by the whole plan, with {found.runs:.1f} runs a "
                    f"label on average ({fmt.percent(found.first, 0)} at its first look)")
        else:
            text = f"found {fmt.percent(found.whole, 0)} of the time with {plan.runs} {plan.design.unit} a label"
        needed = power.runs_for(difference, spread, power.level_of(compared), 2, reach.MAX_RUNS,
                                signed_rank=True if plan.design.signed_rank else None)
        if needed is None:
            need = f"80% needs more than {reach.MAX_RUNS} runs a label"
        else:
            hours = f", about {fmt.duration(seconds_per_run * needed * len(plan.configs))}" if seconds_per_run else ""
            need = f"80% needs {needed} {plan.design.unit} a label in a fixed design{hours}"
        lines.append(f"  a {fmt.percent(difference, 0)} difference: {text}; {need}")
    return lines


def dry_run_text(plan, compared, earlier, timed, machine=None):
    """What --dry-run prints: the configurations, the order with its seed, what can be decided,
    the time it would take, and the machine's check."""
    lines = ["compare-runs: dry run: nothing is built or written, and no matrix is run", "", "configurations:"]
    width = max(len(config.label) for config in plan.configs)
    lines += [f"  {config.label:<{width}}  {words.configuration(config)}" for config in plan.configs]
    lines += ["", f"order (shuffle seed {plan.seed}):"]
    lines += [f"  round {index:>2}: {', '.join(labels)}" + ("  (only while comparisons are open)"
                                                         if index > plan.runs else "")
              for index, labels in enumerate(plan.order, start=1)]
    line, _ = decidability_line(plan.runs, plan.largest, compared, plan.design)
    lines += ["", f"what it can decide: {line}"]
    lines += power_lines(plan, compared, earlier, timed.seconds_per_run)
    lines.append(time_line(plan, timed))
    if machine is not None:
        lines.append(machine.line())
    return "\n".join(lines) + "\n"


def time_line(plan, timed):
    """How long the plan takes, and from what."""
    runs_now = plan.runs * len(plan.configs)
    more = (plan.largest - plan.runs) * len(plan.configs)
    per_run = timed.seconds_per_run
    if per_run is None:
        return f"time: not known yet ({runs_now} runs{f', up to {runs_now + more}' if more else ''}; {timed.source})"
    return (f"time: about {fmt.duration(per_run * runs_now)} for {runs_now} runs"
            + (f", up to {fmt.duration(per_run * (runs_now + more))} for {runs_now + more}" if more else "")
            + f" ({fmt.duration(per_run)} a run: {timed.source})")
