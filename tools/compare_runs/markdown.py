"""summary.md: the tables a person reads, rendered from the results."""

import math

from .analysis import FIGURE_BY_KEY, FIGURES


def _number(value, unit):
    if value is None:
        return "n/a"
    if unit == "MiB" and abs(value) < 100:
        return f"{value:.1f}"
    return f"{value:.0f}"


def median_cell(described, unit):
    """'median [low, high]' where there is an interval, 'median (min–max)' otherwise."""
    if described is None:
        return "n/a"
    median = _number(described.median, unit)
    if described.n == 1:
        return f"{median} (one run)"
    if described.ci:
        low, high = described.ci
        return f"{median} [{_number(low, unit)}, {_number(high, unit)}]"
    return f"{median} ({_number(described.min, unit)}–{_number(described.max, unit)})"


def comparison_cell(row):
    if row.verdict == "too few runs":
        return "too few runs"
    ratio = f"×{row.ratio:.3f}" if row.ratio is not None else "n/a"
    ci = f" [{row.ci[0]:.3f}, {row.ci[1]:.3f}]" if row.ci else ""
    return f"{ratio}{ci} {row.verdict} (p={row.p:.3g})"


def comparison_table(results, keys, rows, first_column):
    """A table of comparisons, a row per (label, machine) in the order given."""
    by_key = {(row.label, row.machine, row.figure): row for row in rows}
    points = {row.label: row.points for row in results.efficiency_points}
    lines = ["| " + first_column + " | " + " | ".join(FIGURE_BY_KEY[k].title for k in keys)
             + " | efficiency (points) |", "|---|" + "---|" * len(keys) + "---:|"]
    for label, machine in dict.fromkeys((row.label, row.machine) for row in rows):
        cells = [comparison_cell(by_key[(label, machine, k)]) if (label, machine, k) in by_key else "n/a" for k in keys]
        eff = f"{points[label]:+.2f}" if machine is None and label in points and not math.isnan(points[label]) else ""
        name = label if machine is None else f"{label} on {machine}"
        lines.append(f"| {name} | " + " | ".join(cells) + f" | {eff} |")
    return lines


def method_text(results, compared):
    method = results.method
    looks = method.looks
    if compared == 0:
        return ("Method: one label, so nothing is compared: each figure's median comes with its 95% interval from "
                "order statistics from 6 runs on, and its range below that.")
    text = (f"Method: per figure, the ratio is the Hodges–Lehmann estimate (the median of all pairwise ratios of "
            f"the label's runs to the baseline's) and its interval inverts the exact Mann–Whitney test at level "
            f"1 − {method.alpha}/{compared} for the {compared} label(s) compared (Bonferroni), so every interval "
            f"holds at once; the verdict is read off the interval: `same` inside 1 ± {results.threshold:.0%} (the "
            "threshold), `lower`/`higher` when it excludes 1, `~` when these runs cannot tell, `too few runs` when no "
            "data of this size could give an interval at that level.")
    if len(looks) > 1 or (results.plan and results.plan.largest > results.plan.runs):
        text += (f" The design looks after round {results.plan.runs} and after every round up to "
                 f"{results.plan.largest}, spending α in proportion to the rounds (union bound over the looks); "
                 f"{len(looks)} look(s) were made, and each interval is the intersection of those of all looks.")
    if results.machines:
        text += (" The runs come from several machines and are never pooled: each machine has its own rows, and "
                 "the rows of all runs come from van Elteren's stratified rank test (the machines as strata), "
                 "inverted in the same way.")
    return text


def context_lines(context):
    """The parts of the context that decide a comparison, as a Markdown list."""
    thp = context.transparent_hugepage
    load = (context.load_average_start, context.load_average_end)
    lines = [
        f"- kernel {context.kernel}; transparent huge pages: enabled `{thp.enabled}`, "
        f"defrag `{thp.defrag}`; ASLR {context.aslr}; CPU governor "
        f"{context.cpu_governor or 'none (not exposed)'}",
        f"- {context.processor} × {context.cpus}; "
        f"{(context.memory_kib or 0) / 2**20:.1f} GiB; {context.glibc}; load average "
        f"{' / '.join(str(v[0]) if v else '?' for v in load)} (1 min, start / end)"
        + "".join(f"; resumed {r.date} at load {(r.load_average or ['?'])[0]}" for r in context.resumes),
        "- allocator and loader environment: "
        + (", ".join(f"`{k}={v}`" for k, v in context.environment.items()) or "none"),
    ]
    for build in context.builds:
        # A build made by the tool names the compiler's own version line, not just its command.
        built = build.built
        compiler = (built and built.compiler_version) or build.compiler or "compiler unknown"
        flags = " ".join(built.cmake_flags) if built else ""
        lines.append(f"- binary {build.binary}: sha256 {str(build.binary_sha256)[:16]}…, "
                     f"build type {build.build_type or 'unknown'}, {compiler}"
                     + (f", CMake flags `{flags}`" if flags else ""))
    for lib in context.libraries:
        sha = f"{lib.sha256[:16]}…" if lib.sha256 else "unknown"
        lines.append(f"- {lib.library}: sha256 {sha}, package version {lib.version or 'unknown'}")
    return lines


def runs_of(results, label):
    described = (results.statistics[label][figure.key] for figure in FIGURES)
    return max((d.n for d in described if d), default=0)


def render(results):
    """summary.md: what the runs had, medians with their intervals, then each label against the
    baseline, then the method, the numbers of runs and every warning."""
    table, baseline = results.statistics, results.baseline
    labels = list(table)
    keys = [f.key for f in FIGURES if any(table[label][f.key] for label in labels)]
    context = results.context
    if results.mode == "run":
        lines = ["What the runs had:", ""] + context_lines(context) + [""]
    else:
        lines = []
        for source in context.earlier_results:
            lines += [f"What the runs of {source.results} had:", ""] + \
                (context_lines(source.context) if source.context else ["- not recorded"]) + [""]
    if results.interrupted:
        lines += [f"**INTERRUPTED: {results.runs_finished} of {results.runs_planned} runs finished.** "
                  "The figures below stand on those runs only.", ""]
    if results.failed_runs:
        lines += ["**Failed runs** (left out of every figure):", ""]
        lines += [f"- {f.run}: {f.cause}" for f in results.failed_runs]
        lines.append("")
    lines.append("Median per label, with its 95% interval [low, high] or, for fewer than 6 runs, its range (min–max):")
    lines.append("")
    lines.append("| | runs | " + " | ".join(f"{FIGURE_BY_KEY[k].title} ({FIGURE_BY_KEY[k].unit})" for k in keys) + " |")
    lines.append("|---|---:|" + "---:|" * len(keys))
    for label in labels:
        cells = [median_cell(table[label][k], FIGURE_BY_KEY[k].unit) for k in keys]
        mark = f" ⚠ {results.marks[label]}" if label in results.marks else ""
        lines.append(f"| {label}{mark} | {runs_of(results, label)} | " + " | ".join(cells) + " |")
    lines.append("")
    others = [label for label in labels if label != baseline]
    if others:
        lines.append(f"Against {baseline}: ratio ×r [interval], verdict (uncorrected p):")
        lines.append("")
        combined = [row for row in results.comparisons if row.machine is None]
        lines += comparison_table(results, keys, combined, "")
        lines.append("")
        if results.machines:
            lines.append(f"Per machine ({', '.join(results.machines)}), each against {baseline} on that machine:")
            lines.append("")
            lines += comparison_table(results, keys, [row for row in results.comparisons if row.machine], "")
            lines.append("")
        lines.append("What these runs decide:")
        lines.append("")
        lines += [f"- {label}: {line}" for label, line in results.decisions.items()]
        lines.append("")
    counts = ", ".join(f"{label} {runs_of(results, label)}" for label in labels)
    lines.append(method_text(results, len(others)) + f" Runs per label: {counts}. Efficiency is shown as a "
                 "difference in points, with no verdict (it follows the working set). "
                 f"Every finished run's fixed figures agree ({results.fixed_figures} per report).")
    if results.warnings:
        lines += ["", "Warnings:", ""]
        lines += [f"- {warning}" for warning in results.warnings]
    return ("\n".join(lines) + "\n").encode("utf-8")
