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
        lines.append(f"Against {baseline}: ratio of medians ×r [95% interval], verdict (uncorrected p; "
                     "the verdict is Holm-corrected):")
        lines.append("")
        lines.append("| | " + " | ".join(FIGURE_BY_KEY[k].title for k in keys) + " | efficiency (points) |")
        lines.append("|---|" + "---|" * len(keys) + "---:|")
        by_key = {(row.label, row.figure): row for row in results.comparisons}
        points = {row.label: row.points for row in results.efficiency_points}
        for label in others:
            cells = [comparison_cell(by_key[(label, k)]) if (label, k) in by_key else "n/a" for k in keys]
            eff = f"{points[label]:+.2f}" if label in points and not math.isnan(points[label]) else "n/a"
            lines.append(f"| {label} | " + " | ".join(cells) + f" | {eff} |")
        lines.append("")
    counts = ", ".join(f"{label} {runs_of(results, label)}" for label in labels)
    lines.append(f"Method: two-sided Mann–Whitney U test per figure, Holm-corrected over the {len(others)} "
                 f"label(s) compared with {baseline} at α = {results.method.alpha}; `lower`/`higher` only when "
                 "the corrected test rejects, `~` when it does not, `too few runs` when no data of that size could "
                 "have. Ratio interval: percentile bootstrap of the ratio of medians. "
                 f"Runs per label: {counts}. Efficiency is shown as a difference in points, with no verdict "
                 "(it follows the working set). "
                 f"Every finished run's fixed figures agree ({results.fixed_figures} per report).")
    if results.warnings:
        lines += ["", "Warnings:", ""]
        lines += [f"- {warning}" for warning in results.warnings]
    return ("\n".join(lines) + "\n").encode("utf-8")
