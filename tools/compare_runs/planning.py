"""Before a matrix runs: what its plan can decide, how long it will take, and --dry-run's account
of it. All of it from the plan alone and from earlier results; nothing runs."""

import json
import os
import re
import statistics

from . import ToolError, stats
from .matrix import minutes

_DURATION = re.compile(r"(?:(\d+(?:\.\d+)?)h)?(?:(\d+(?:\.\d+)?)m)?(?:(\d+(?:\.\d+)?)s)?")


def parse_duration(text):
    """Seconds of a duration such as 90m, 2h, 1h30m or 45s; ToolError for anything else."""
    m = _DURATION.fullmatch(text.strip()) if text else None
    if not m or not any(m.groups()):
        raise ToolError(f"--budget {text}: not a duration (like 90m, 2h, 1h30m or 45s)")
    hours, mins, secs = (float(g) if g else 0.0 for g in m.groups())
    seconds = hours * 3600 + mins * 60 + secs
    if seconds <= 0:
        raise ToolError(f"--budget {text}: must be longer than nothing")
    return seconds


def decidability(runs, largest, compared):
    """Whether any verdict is reachable with `runs` rounds, and up to `largest` rounds added one
    at a time, when `compared` labels are compared with the baseline: (the runs per label of
    the first look that can give a verdict, or None; the fewest runs per label with which a
    fixed design could). Every verdict needs an interval, and an interval needs a smallest
    possible p at or below the look's level."""
    if compared < 1:
        return None, None
    for n, alpha in zip(range(runs, largest + 1), stats.look_alphas(runs, largest)):
        if stats.smallest_possible_p(n, n) <= alpha / compared:
            return n, stats.fewest_runs(compared)
    return None, stats.fewest_runs(compared)


def decidability_line(runs, largest, compared):
    """One line on what the plan can decide; (line, whether a verdict is reachable)."""
    first, fewest = decidability(runs, largest, compared)
    design = f"{runs} runs per label" + (f", up to {largest}" if largest > runs else "")
    if compared < 1:
        return "one configuration: nothing to compare it with, only its own figures", True
    if first is None:
        return (f"NO verdict is reachable with {design} and {compared} label(s) compared at α = {stats.ALPHA}: even "
                f"runs that differ in every pair cannot get there; a fixed design needs --runs {fewest} or more"), False
    if first > runs:
        return (f"verdicts are reachable from {first} runs per label on ({design}, {compared} label(s) compared; "
                f"a fixed design would need --runs {fewest})"), True
    return (f"verdicts are reachable with {design} ({compared} label(s) compared at α = {stats.ALPHA}; "
            f"the smallest possible p of {runs} against {runs} runs is {stats.smallest_possible_p(runs, runs):.2g})"), True


def earlier_seconds_per_run(results_root, binary_sha256, host):
    """The median wall time of the earlier runs of this binary on this host under results_root,
    and how many there were; None when there are none."""
    walls = []
    try:
        folders = sorted(os.listdir(results_root))
    except OSError:
        return None
    for name in folders:
        try:
            with open(os.path.join(results_root, name, "results.json"), encoding="utf-8") as f:
                document = json.load(f)
            if (document.get("context") or {}).get("host") != host:
                continue
            for run in document.get("runs") or []:
                config, record = run.get("config") or {}, run.get("record") or {}
                wall = record.get("wall_s")
                if config.get("binary_sha256") == binary_sha256 and not record.get("failed") and \
                        isinstance(wall, (int, float)) and wall > 0:
                    walls.append(float(wall))
        except (OSError, ValueError, AttributeError, TypeError):
            continue  # not a results folder, or not one of this tool's
    return (statistics.median(walls), len(walls)) if walls else None


def describe_config(config):
    if config.library:
        version = f" ({config.library_version})" if config.library_version else ""
        parts = [f"{config.settings.allocator}: {config.library}{version}, preloaded"]
    else:
        parts = [f"the system allocator ({config.library_version or 'glibc'})"]
    parts += [f"{k}={v}" for k, v in config.settings.env.items()]
    if config.settings.huge_pages:
        parts.append("huge pages asked for and checked")
    if config.settings.pin:
        parts.append("pinned to a CPU of its own")
    if config.built:
        parts.append(f"built with {config.built.compiler_version or config.built.compiler}"
                     + (f" {' '.join(config.built.cmake_flags)}" if config.built.cmake_flags else "")
                     + f" in {config.built.build_folder}")
    else:
        parts.append(f"binary {config.binary}")
    return "; ".join(parts)


def dry_run_text(plan, compared, estimate):
    """What --dry-run prints: the configurations, the order with its seed, what can be decided
    and the time it would take."""
    lines = ["compare-runs: dry run: nothing is run, built or written", "", "configurations:"]
    width = max(len(config.label) for config in plan.configs)
    lines += [f"  {config.label:<{width}}  {describe_config(config)}" for config in plan.configs]
    lines += ["", f"order (shuffle seed {plan.seed}):"]
    lines += [f"  round {index:>2}: {', '.join(labels)}" + ("  (only while comparisons are open)"
                                                         if index > plan.runs else "")
              for index, labels in enumerate(plan.order, start=1)]
    line, _ = decidability_line(plan.runs, plan.largest, compared)
    lines += ["", f"what it can decide: {line}"]
    runs_now = plan.runs * len(plan.configs)
    more = (plan.largest - plan.runs) * len(plan.configs)
    if estimate is None:
        lines.append(f"time: unknown ({runs_now} runs{f', up to {runs_now + more}' if more else ''}; no earlier "
                     "results of this binary on this machine)")
    else:
        per_run, count = estimate
        lines.append(f"time: about {minutes(per_run * runs_now)} for {runs_now} runs"
                     + (f", up to {minutes(per_run * (runs_now + more))} for {runs_now + more}" if more else "")
                     + f" ({minutes(per_run)} a run, the median of {count} earlier run(s) of this binary here)")
    return "\n".join(lines) + "\n"
