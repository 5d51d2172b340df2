"""results.json: written from the results, and read back into runs for a later comparison.

The history of the format is in docs/comparing.md; FORMAT is the one this tool writes, and it
reads that one and every earlier one that it names in READABLE.
"""

import dataclasses
import json

from . import ToolError, layout, words
from .files import read_json
from .model.codec import from_json, to_json
from .model.plan import Context, Plan
from .model.runs import Run, check_label
from .report_format import PASS_COUNT, parse_report, render_report

TOOL = "compare-runs"
FORMAT = 5
READABLE = (2, 3, 4, 5)


def render(results):
    """The results as data: each finding with its kind and values and, beside them, its
    sentence; each run with its figures; the method with its sentence."""
    document = {"tool": TOOL, "format": FORMAT, **to_json(results)}
    for entry, finding in zip(document["warnings"], results.findings):
        entry["text"] = words.finding(finding)
    document["method"]["text"] = words.method(results)
    figures = {(f.label, f.run): f.values for f in results.figures}
    for entry, run in zip(document["runs"], results.runs):
        entry["figures"] = to_json(figures.get((run.label, run.index)))
    return (json.dumps(document, indent=2) + "\n").encode("utf-8")


def history(found):
    """A machine's history as data (history.json): every sitting with its alarm and what the whole
    series makes of it, the segments, the steps, and what a change needs where asked."""
    return (json.dumps(to_json(found), indent=1, allow_nan=False) + "\n").encode("utf-8")


def read(path, label=None):
    """The finished runs of an earlier results.json, with their labels (or all under `label`
    when the file has one label, else `label.original`), the context they ran in, and the plan
    of the matrix they came from (None for saved reports, and for format 2), its labels renamed
    as the runs'."""
    document, version = _document(path)
    entries = document.get("runs")
    if not isinstance(entries, list):
        raise ToolError(f"{path}: runs: expected a list")
    if version == 2:
        entries = [_run_from_format_2(entry, f"{path}: runs[{i}]") for i, entry in enumerate(entries)]
        document["context"] = _context_from_format_2(document.get("context"))
    finished = [(i, entry) for i, entry in enumerate(entries) if isinstance(entry, dict) and entry.get("report")]
    if not finished:
        raise ToolError(f"{path}: no finished run in it")
    originals = [check_label(entry.get("label"), f"{path}: runs[{i}].label") for i, entry in finished]
    plan = document.get("plan") if version >= 3 else None
    plan = None if plan is None else layout.check_plan(from_json(Plan, plan, f"{path}: plan"), f"{path}: plan")
    several = len(set(originals) | {c.label for c in (plan.configs if plan else ())}) > 1
    planned = set(plan.planned_runs()) if plan is not None else set()
    runs = []
    for (i, entry), original in zip(finished, originals):
        where = f"{path}: runs[{i}]"
        run = from_json(Run, entry, where)
        _check_whole(run, where)
        if plan is not None and (run.index, original) not in planned:
            raise ToolError(f"{where}: {original} run {run.index} is no run of its plan")
        if plan is not None and plan.design.record_problem(run.record):
            raise ToolError(f"{where}: {original} run {run.index} {plan.design.record_problem(run.record)}")
        new_label = original if label is None else (f"{label}.{original}" if several else label)
        runs.append(dataclasses.replace(run, label=new_label, source=f"{path} ({original} run {run.index})",
                                        origin=path))
    context = document.get("context")
    if plan is not None and label is not None:
        plan = relabelled(plan, lambda old: label if not several else f"{label}.{old}")
    return runs, None if context is None else from_json(Context, context, f"{path}: context"), plan


def _document(path):
    """The document and its format, once it is a results.json of a format this tool reads."""
    document = read_json(path, "a results.json")
    if not isinstance(document, dict) or document.get("tool") != TOOL:
        raise ToolError(f"{path}:1: not a results.json written by {TOOL}")
    version = document.get("format")
    if isinstance(version, int) and not isinstance(version, bool) and version > FORMAT:
        raise ToolError(f"{path}: results.json format {version} is newer than this {TOOL} reads (up to {FORMAT}): "
                        "update the tool")
    if version not in READABLE:
        raise ToolError(f"{path}: unknown results.json format {version!r} (this {TOOL} reads "
                        f"{', '.join(map(str, READABLE))})")
    return document, version


def relabelled(plan, rename):
    configs = tuple(dataclasses.replace(c, label=rename(c.label)) for c in plan.configs)
    return dataclasses.replace(plan, configs=configs, order=tuple(tuple(map(rename, r)) for r in plan.order))


def _check_whole(run, where):
    """A report read from JSON must be one the benchmark could have written."""
    if len(run.report.passes) != PASS_COUNT:
        raise ToolError(f"{where}.report: {len(run.report.passes)} passes, not {PASS_COUNT}")
    if [p.number for p in run.report.passes] != list(range(1, PASS_COUNT + 1)):
        raise ToolError(f"{where}.report: the passes are not numbered 1 to {PASS_COUNT}")
    parse_report(render_report(run.report), f"{where}.report")  # every figure of the right kind


# --- format 2 --------------------------------------------------------------------------------

SAMPLE_KEYS = ("rss_kib", "pss_kib", "anonymous_kib", "anon_huge_pages_kib")


def _run_from_format_2(entry, where):
    """A run entry of format 2 in the shape of format 3: the configuration's settings nested,
    the memory samples in the record instead of the passes."""
    if not isinstance(entry, dict):
        return entry
    entry = dict(entry)
    report, record = entry.get("report"), entry.get("record")
    if isinstance(report, dict) and isinstance(report.get("passes"), list):
        passes = [p if isinstance(p, dict) else {} for p in report["passes"]]
        samples = [{k: p[k] for k in SAMPLE_KEYS if k in p} or None for p in passes]
        entry["report"] = {**report, "passes": [{k: v for k, v in p.items() if k not in SAMPLE_KEYS} for p in passes]}
        if isinstance(record, dict):
            entry["record"] = {**record, "smaps": samples}
    config = entry.get("config")
    if isinstance(config, dict):
        build = config.get("build") if isinstance(config.get("build"), dict) else None
        allocator = config.get("library") if config.get("allocator") == "library" else config.get("allocator")
        entry["config"] = {
            "label": config.get("label"), "name": config.get("name", config.get("label")),
            "settings": {"allocator": allocator, "env": config.get("env") or {},
                         "huge_pages": bool(config.get("huge_pages")),
                         "build": build and {"compiler": build.get("compiler"),
                                             "cmake_flags": build.get("cmake_flags") or []}},
            "library": config.get("library"), "library_sha256": config.get("library_sha256"),
            "library_version": config.get("version"), "binary": config.get("binary"),
            "binary_sha256": config.get("binary_sha256"),
            "built": build and {"compiler": build.get("compiler"), "compiler_version": build.get("compiler_version"),
                                "cmake_flags": build.get("cmake_flags") or [],
                                "build_folder": build.get("build_folder"), "build_type": build.get("build_type")}}
    return entry


def _context_from_format_2(context):
    """Format 2 wrote a tool-made build's record into its binary's entry."""
    if not isinstance(context, dict) or not isinstance(context.get("builds"), list):
        return context
    builds = []
    for build in context["builds"]:
        if isinstance(build, dict) and "build_folder" in build:
            record = {k: build.get(k) for k in ("compiler", "compiler_version", "cmake_flags", "build_folder",
                                                 "build_type")}
            build = {**{k: build.get(k) for k in ("binary", "binary_sha256", "build_type", "compiler")},
                     "built": record}
        builds.append(build)
    return {**context, "builds": builds}

