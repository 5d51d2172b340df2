"""The outputs of a comparison: summary.md, results.json, passes.csv and the plots."""

import csv
import io
import json
import math
import os

from . import ToolError, stats, warn
from .context import header_lines, mixed_warnings
from .matrix import write_atomically
from .proof import SMAPS_FIELDS
from .stats import ALPHA, FIGURES, labels_in_order, finished, run_figures

FIGURE_TITLES = {key: (title, unit) for key, title, unit, _ in FIGURES}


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
    median = _number(described["median"], unit)
    if described["n"] == 1:
        return f"{median} (one run)"
    if described["ci"]:
        low, high = described["ci"]
        return f"{median} [{_number(low, unit)}, {_number(high, unit)}]"
    return f"{median} ({_number(described['min'], unit)}–{_number(described['max'], unit)})"


def comparison_cell(row):
    if row["verdict"] == "too few runs":
        return "too few runs"
    ratio = f"×{row['ratio']:.3f}" if row["ratio"] is not None else "n/a"
    ci = f" [{row['ci'][0]:.3f}, {row['ci'][1]:.3f}]" if row["ci"] else ""
    return f"{ratio}{ci} {row['verdict']} (p={row['p']:.3g})"


def summary_markdown(doc):
    """The tables a person reads: medians with their intervals, then each label against the
    baseline, then the method, the numbers of runs and every warning."""
    stats_table, comparisons = doc["statistics"], doc["comparisons"]
    labels = list(stats_table)
    baseline = doc["baseline"]
    keys = [key for key, _, _, _ in FIGURES if any(stats_table[label][key] for label in labels)]
    ctx = doc.get("context") or {}
    if doc.get("mode") == "run":
        lines = ["What the runs had:", ""] + header_lines(ctx) + [""]
    else:
        lines = []
        for source in ctx.get("earlier_results") or []:
            lines += [f"What the runs of {source['results']} had:", ""] + header_lines(source["context"] or {}) + [""]
    if doc.get("interrupted"):
        lines += [f"**INTERRUPTED: {doc['runs_finished']} of {doc['runs_planned']} runs finished.** "
                  "The figures below stand on those runs only.", ""]
    if doc.get("failed_runs"):
        lines += ["**Failed runs** (left out of every figure):", ""]
        lines += [f"- {f['run']}: {f['cause']}" for f in doc["failed_runs"]]
        lines.append("")
    lines.append("Median per label, with its 95% interval [low, high] or, for fewer than 6 runs, its range (min–max):")
    lines.append("")
    lines.append("| | runs | " + " | ".join(f"{FIGURE_TITLES[k][0]} ({FIGURE_TITLES[k][1]})" for k in keys) + " |")
    lines.append("|---|---:|" + "---:|" * len(keys))
    unproven = doc.get("unproven") or {}
    for label in labels:
        n = max((stats_table[label][k] or {}).get("n", 0) for k in keys)
        cells = [median_cell(stats_table[label][k], FIGURE_TITLES[k][1]) for k in keys]
        mark = f" ⚠ {unproven[label]}" if label in unproven else ""
        lines.append(f"| {label}{mark} | {n} | " + " | ".join(cells) + " |")
    lines.append("")
    others = [label for label in labels if label != baseline]
    if others:
        lines.append(f"Against {baseline}: ratio of medians ×r [95% interval], verdict (uncorrected p; "
                     "the verdict is Holm-corrected):")
        lines.append("")
        lines.append("| | " + " | ".join(FIGURE_TITLES[k][0] for k in keys) + " | efficiency (points) |")
        lines.append("|---|" + "---|" * len(keys) + "---:|")
        by_key = {(row["label"], row["figure"]): row for row in comparisons}
        points = {row["label"]: row["points"] for row in doc["efficiency_points"]}
        for label in others:
            cells = [comparison_cell(by_key[(label, k)]) if (label, k) in by_key else "n/a" for k in keys]
            eff = f"{points[label]:+.2f}" if label in points and not math.isnan(points[label]) else "n/a"
            lines.append(f"| {label} | " + " | ".join(cells) + f" | {eff} |")
        lines.append("")
    counts = ", ".join(f"{label} {max((stats_table[label][k] or {}).get('n', 0) for k in keys)}" for label in labels)
    lines.append(f"Method: two-sided Mann–Whitney U test per figure, Holm-corrected over the {len(others)} "
                 f"label(s) compared with {baseline} at α = {ALPHA}; `lower`/`higher` only when the corrected "
                 "test rejects, `~` when it does not, `too few runs` when no data of that size could have. "
                 "Ratio interval: percentile bootstrap of the ratio of medians. "
                 f"Runs per label: {counts}. Efficiency is shown as a difference in points, with no verdict "
                 "(it follows the working set). "
                 f"Every finished run's fixed figures agree ({doc['fixed_figures']} per report).")
    if doc["warnings"]:
        lines += ["", "Warnings:", ""]
        lines += [f"- {warning}" for warning in doc["warnings"]]
    return "\n".join(lines) + "\n"


def _clean(value):
    """JSON has no NaN: a non-finite figure becomes null."""
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, dict):
        return {k: _clean(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_clean(v) for v in value]
    return value


def sampled_passes(run):
    """The passes of a finished run, each with what the tool sampled while its reads ran."""
    samples = (run.get("record") or {}).get("smaps") or []
    return [{**p, **(samples[i] or {} if i < len(samples) else {})} for i, p in enumerate(run["report"]["passes"])]


def run_entry(run):
    record = run.get("record") or {}
    report = run["report"] and {**run["report"], "passes": sampled_passes(run)}
    entry = {"label": run["label"], "run": run["run"], "source": run["source"], "config": run.get("config"),
             "record": {k: v for k, v in record.items() if k != "smaps"}, "report": report,
             "report_text": run.get("report_text")}
    if report:
        entry["figures"] = run_figures(run)
    return entry


SMAPS_COLUMNS = tuple(SMAPS_FIELDS.values())
RUSAGE_COLUMNS = ("status", "failed", "wall_s", "user_s", "system_s", "peak_rss_kib", "minor_faults", "major_faults",
                  "voluntary_switches", "involuntary_switches", "preload_verified", "huge_pages_verified")


def write_csv(runs):
    """passes.csv: a row per run and pass, with the memory sampled during the pass's reads."""
    text = io.StringIO()
    out = csv.writer(text, lineterminator="\n")
    out.writerow(["label", "run", "pass", "items", "mem_mb", "efficiency", "read_ms", "read_sum", *SMAPS_COLUMNS])
    for run in finished(runs):
        for p in sampled_passes(run):
            out.writerow([run["label"], run["run"], p["pass"], p["items"], p["mem_mb"], p["efficiency"],
                          p["read_ms"], p["read_sum"], *(p.get(c, "") for c in SMAPS_COLUMNS)])
    return text.getvalue()


def write_runs_csv(runs):
    """runs.csv: a row per run with its record: status, times and the kernel's rusage."""
    text = io.StringIO()
    out = csv.writer(text, lineterminator="\n")
    out.writerow(["label", "run", *RUSAGE_COLUMNS])
    for run in runs:
        record = run.get("record") or {}
        out.writerow([run["label"], run["run"], *("" if record.get(c) is None else record.get(c)
                                                  for c in RUSAGE_COLUMNS)])
    return text.getvalue()


def write_plots(runs, folder):
    """Per pass, the median of each label with a band from the smallest to the largest run: the
    working set, the read time, and the bytes of working set per stored value. Returns False
    (with a warning) when matplotlib is missing. SVGs carry no date, so the same runs give the
    same bytes."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        matplotlib.rcParams["svg.hashsalt"] = "bucketbench"
        import matplotlib.pyplot as plt
        import numpy as np
    except ImportError:
        warn("matplotlib is not available to this interpreter: no plots. Install "
             "Debian's python3-matplotlib and run the tool with /usr/bin/python3")
        return False

    def mem(p):
        return p["mem_mb"]

    def read(p):
        return p["read_ms"]

    def bytes_per_value(p):
        # After pass k the store holds the counter less k values.
        return p["mem_mb"] * 2**20 / (p["items"] - p["pass"])

    def huge_page_share(p):
        rss = p.get("rss_kib")
        return float("nan") if not rss or p.get("anon_huge_pages_kib") is None else 100 * p["anon_huge_pages_kib"] / rss

    sampled = [run for run in finished(runs) if "rss_kib" in sampled_passes(run)[-1]]
    plots = [("working_set", mem, "working set growth (MiB)", "Working set against items", finished(runs)),
             ("read_time", read, "time of 2^24 random reads (ms)", "Read time per pass", finished(runs)),
             ("bytes_per_value", bytes_per_value, "working set per stored value (bytes)",
              "Memory cost per 4-byte value", finished(runs))]
    if sampled:
        plots.append(("huge_pages", huge_page_share, "share of the resident set in huge pages (%)",
                      "Huge-page share of the resident set", sampled))
    for name, value, ylabel, title, chosen in plots:
        fig, ax = plt.subplots(figsize=(8, 5))
        for label in labels_in_order(chosen):
            mine = [run for run in chosen if run["label"] == label]
            items = [p["items"] for p in mine[0]["report"]["passes"]]
            matrix = np.array([[value(p) for p in sampled_passes(run)] for run in mine], dtype=float)
            line, = ax.plot(items, np.median(matrix, axis=0), marker="o", markersize=3,
                            label=f"{label} (median of {len(mine)})")
            if len(mine) > 1:
                ax.fill_between(items, matrix.min(axis=0), matrix.max(axis=0), color=line.get_color(), alpha=0.2)
        ax.set_xscale("log", base=2)
        ax.set_xlabel("items inserted (log scale)")
        ax.set_ylabel(ylabel)
        ax.set_title(f"{title} (band: smallest to largest run)")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend()
        fig.tight_layout()
        try:
            fig.savefig(os.path.join(folder, f"{name}.png"), metadata={"Software": None})
            fig.savefig(os.path.join(folder, f"{name}.svg"), metadata={"Date": None, "Creator": None})
        except OSError as e:
            raise ToolError(f"cannot write {os.path.join(folder, name)}: {e.strerror}") from None
        finally:
            plt.close(fig)
    return True


def write_outputs(doc, runs, folder, plots=True):
    """results.json, passes.csv, summary.md and the plots, into the folder."""
    write_atomically(os.path.join(folder, "results.json"), json.dumps(_clean(doc), indent=2) + "\n")
    write_atomically(os.path.join(folder, "passes.csv"), write_csv(runs))
    write_atomically(os.path.join(folder, "runs.csv"), write_runs_csv(runs))
    write_atomically(os.path.join(folder, "summary.md"), summary_markdown(doc))
    if plots and finished(runs):
        write_plots(runs, folder)


def build_document(runs, context, mode, baseline, fixed_count, plan=None, interrupted=False):
    """Everything results.json holds, statistics and comparisons included."""
    planned = len(plan["order"]) * len(plan["configs"]) if plan else len(runs)
    failed = [{"run": stats.run_name(run), "cause": run["record"]["failed"]}
              for run in runs if (run.get("record") or {}).get("failed")]
    setting_warnings, unproven = setting_checks(runs, context, mode)
    return {
        "tool": "compare-runs", "format": 2, "mode": mode, "context": context,
        "plan": plan, "shuffle_seed": plan["seed"] if plan else None,
        "interrupted": bool(interrupted), "runs_planned": planned, "runs_finished": len(finished(runs)),
        "failed_runs": failed, "same_workload": True, "fixed_figures": fixed_count, "baseline": baseline,
        "method": {"test": "two-sided Mann-Whitney U (exact without ties)", "correction": "Holm",
                   "alpha": stats.ALPHA, "median_interval": "order statistics, 95%, from 6 runs",
                   "ratio_interval": "percentile bootstrap, 95%",
                   "bootstrap": {"resamples": stats.BOOTSTRAP_RESAMPLES, "seed": stats.BOOTSTRAP_SEED}},
        "statistics": stats.statistics(runs),
        "comparisons": stats.compare(runs, baseline),
        "efficiency_points": stats.efficiency_differences(runs, baseline),
        "warnings": setting_warnings + stats.warnings_for(runs) + [f"{f['run']} FAILED: {f['cause']}" for f in failed],
        "unproven": unproven,
        "runs": [run_entry(run) for run in runs],
    }


def setting_checks(runs, context, mode):
    """Warnings for every setting that was not proven to take effect, and per label a short
    mark for the table: a preload not seen in the maps, huge pages asked for and not found, a
    build that is not Release, results taken under different huge-page modes or build types."""
    found, marks = [], {}
    for run in finished(runs):
        record = run.get("record") or {}
        problems = []
        if record.get("preload_verified") is False:
            problems.append("preload not verified")
        if record.get("huge_pages_verified") is False:
            problems.append("no huge pages")
        for problem in problems:
            marks.setdefault(run["label"], {}).setdefault(problem, []).append(run["run"])
    for label, problems in marks.items():
        for problem, numbers in problems.items():
            found.append(f"{label}: {problem} in run(s) {', '.join(map(str, numbers))}: these runs count, but "
                         "the setting did NOT take effect")
    for build in context.get("builds") or []:
        if build.get("build_type") != "Release":
            found.append(f"binary {build.get('binary')} is a {build.get('build_type') or 'build of unknown type'}, "
                         "NOT a Release build: its times are not the benchmark's")
    if mode == "run" and context.get("environment"):
        found.append("allocator or loader settings in the environment were NOT passed to the benchmark (each "
                     "configuration gets only its own): " + ", ".join(context["environment"]))
    sources = [(source["results"], source["context"]) for source in context.get("earlier_results") or []]
    found += mixed_warnings(sources)
    builds = {str(b.get("build_type")) for b in context.get("builds") or []}
    if len(builds) > 1:
        found.append(f"the binaries compared differ in build type: {', '.join(sorted(builds))}")
    short = {label: "; ".join(problems) for label, problems in marks.items()}
    return found, short
