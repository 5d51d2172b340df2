"""report.html: one self-contained page of the results, to open from the file system.

The tables are plain HTML, readable without scripts; the charts are Vega-Lite chart
descriptions, drawn by the vendored Vega scripts, which travel inside the page gzip-compressed
and base64-encoded, a third of their size, and are unpacked by the browser (vendor/MANIFEST.json
names their versions, licenses and sha256). The charts draw the same per-pass series and comparisons as
the static plots and the Markdown, so no view can disagree with another.
"""

import base64
import gzip
import importlib.util
import json
import math
import os

from . import ToolError
from .analysis import FIGURES, FIGURE_BY_KEY, PASS_FIGURES
from .markdown import context_lines, method_text, median_cell, runs_of
from .plots import TITLES

HERE = os.path.dirname(os.path.abspath(__file__))
VENDOR = os.path.join(HERE, "vendor")
SCRIPTS = ("vega.min.js", "vega-lite.min.js", "vega-embed.min.js")
STDERR_LINES = 200  # of a run's stderr shown in the page; the whole file is beside it

# Verdict -> the class that colours it; lower is better for every figure compared.
VERDICT_CLASS = {"lower": "better", "higher": "worse", "same": "same", "~": "open", "too few runs": "few"}
VERDICT_COLOURS = {"lower": "#1a7f37", "higher": "#cf222e", "same": "#0969da", "~": "#6e7781",
                   "too few runs": "#b0b7bf"}


def missing():
    """What the page needs and does not have here, in words; None when it has everything."""
    if importlib.util.find_spec("jinja2") is None:
        return ("jinja2 is not available to this interpreter: install Debian's python3-jinja2 and run the tool "
                "with /usr/bin/python3")
    absent = [name for name in SCRIPTS + ("MANIFEST.json",) if not os.path.exists(os.path.join(VENDOR, name))]
    if absent:
        return f"{VENDOR} lacks {', '.join(absent)}: tools/vendor-scripts fetches them"
    return None


def vendored_scripts():
    """The vendored scripts, checked against their manifest, each gzip-compressed (with no
    time stamp, so that the same scripts give the same bytes) and base64-encoded; ToolError when
    one is missing or is not the file the manifest names."""
    import hashlib
    try:
        with open(os.path.join(VENDOR, "MANIFEST.json"), encoding="utf-8") as f:
            manifest = json.load(f)
        texts = []
        for name in SCRIPTS:
            with open(os.path.join(VENDOR, name), "rb") as f:
                data = f.read()
            if hashlib.sha256(data).hexdigest() != manifest["files"][name]["sha256"]:
                raise ToolError(f"{os.path.join(VENDOR, name)}: not the file its manifest names (sha256 differs); "
                                "tools/vendor-scripts fetches it again")
            texts.append(base64.b64encode(gzip.compress(data, compresslevel=9, mtime=0)).decode("ascii"))
    except (OSError, KeyError, ValueError) as e:
        raise ToolError(f"{VENDOR}: the page's scripts are missing or damaged ({e}); tools/vendor-scripts fetches "
                        "them") from None
    return texts


def _number(value, digits=3):
    if value is None or (isinstance(value, float) and not math.isfinite(value)):
        return None
    return round(value, digits)


def comparison_rows(results):
    """The verdict table: per label (and machine), per figure, the cell text and its class."""
    rows = []
    for label, machine in dict.fromkeys((c.label, c.machine) for c in results.comparisons):
        cells = []
        for figure in FIGURES:
            row = next((c for c in results.comparisons
                        if c.label == label and c.machine == machine and c.figure == figure.key), None)
            if row is None:
                cells.append({"text": "n/a", "verdict": "", "cls": ""})
                continue
            interval = f"[{row.ci[0]:.3f}, {row.ci[1]:.3f}]" if row.ci else ""
            ratio = f"×{row.ratio:.3f}" if row.ratio is not None else ""
            p = f"p = {row.p:.2g}" if row.p is not None else ""
            cells.append({"ratio": ratio, "interval": interval, "p": p, "verdict": row.verdict,
                          "cls": VERDICT_CLASS[row.verdict],
                          "title": f"level {row.level:.4g}; {row.n} against {row.baseline_n} runs"
                                   + (f"; decided at {row.decided_at} runs" if row.decided_at else "")})
        rows.append({"label": label, "machine": machine, "cells": cells})
    return rows


def ratio_chart(results, figure):
    """Each label's ratio with its interval on one figure, a rule at 1 and the threshold band."""
    data = [{"label": c.label if c.machine is None else f"{c.label} on {c.machine}", "ratio": _number(c.ratio, 4),
             "low": _number(c.ci[0], 4) if c.ci else None, "high": _number(c.ci[1], 4) if c.ci else None,
             "verdict": c.verdict, "interval": f"[{c.ci[0]:.3f}, {c.ci[1]:.3f}]" if c.ci else "none"}
            for c in results.comparisons if c.figure == figure.key and c.ratio is not None]
    if not data:
        return None
    t = results.threshold
    # One legend of the verdicts stands above all these charts, in the page.
    colour = {"field": "verdict", "type": "nominal", "legend": None,
              "scale": {"domain": list(VERDICT_COLOURS), "range": list(VERDICT_COLOURS.values())}}
    layers = [
        {"mark": {"type": "rule", "color": "#57606a", "strokeDash": [4, 3]}, "encoding": {"x": {"datum": 1}}},
        {"mark": {"type": "rule", "strokeWidth": 2},
         "encoding": {"y": {"field": "label", "type": "nominal", "title": None, "sort": None},
                      "x": {"field": "low", "type": "quantitative"}, "x2": {"field": "high"}, "color": colour}},
        {"mark": {"type": "point", "filled": True, "size": 70},
         "encoding": {"y": {"field": "label", "type": "nominal", "sort": None},
                      "x": {"field": "ratio", "type": "quantitative", "title": "ratio to the baseline",
                            "scale": {"zero": False}, "axis": {"tickCount": 5, "labelOverlap": True}},
                      "color": colour,
                      "tooltip": [{"field": "label"}, {"field": "ratio", "format": ".3f"},
                                  {"field": "interval"}, {"field": "verdict"}]}},
    ]
    if t > 0:
        layers.insert(0, {"mark": {"type": "rect", "color": "#0969da", "opacity": 0.12},
                          "encoding": {"x": {"datum": 1 - t}, "x2": {"datum": 1 + t}}})
    return {"$schema": "https://vega.github.io/schema/vega-lite/v5.json",
            "title": {"text": figure.title, "fontSize": 13}, "width": "container", "height": {"step": 26},
            "data": {"values": data}, "layer": layers}


def pass_chart(results, name):
    """One per-pass figure: each run a thin line, each label's median a thick one, a legend
    that hides and shows a label, and the values on hover."""
    series = results.pass_series.get(name) or {}
    if not series:
        return None
    title, _ = PASS_FIGURES[name]
    values = []
    for label, s in series.items():
        for number, row in zip(s.run_numbers, s.runs):
            values += [{"label": label, "line": f"{label} run {number}", "kind": "run", "items": items,
                        "pass": i + 1, "value": _number(v)} for i, (items, v) in enumerate(zip(s.items, row))
                       if _number(v) is not None]
        values += [{"label": label, "line": f"{label} median", "kind": "median", "items": items, "pass": i + 1,
                    "value": _number(v)} for i, (items, v) in enumerate(zip(s.items, s.median))
                   if _number(v) is not None]
    # A click on a label in the legend hides its series, a second shows it again.
    pick = {"name": f"pick_{name}", "select": {"type": "point", "fields": ["label"], "toggle": "true"},
            "bind": "legend"}
    encoding = {
        "x": {"field": "items", "type": "quantitative", "scale": {"type": "log", "base": 2},
              "title": "items inserted (log scale)", "axis": {"format": ".3~s", "labelOverlap": True}},
        "y": {"field": "value", "type": "quantitative", "title": title},
        "color": {"field": "label", "type": "nominal", "sort": None,
                  "legend": {"orient": "top", "direction": "horizontal", "title": None, "symbolStrokeWidth": 3}},
        "detail": {"field": "line"},
        "opacity": {"condition": {"param": f"pick_{name}", "empty": False, "value": 0.06}, "value": 1},
        "tooltip": [{"field": "line", "title": "run"}, {"field": "pass"}, {"field": "items", "format": ","},
                    {"field": "value", "title": title, "format": ",.4~g"}],
    }
    return {"$schema": "https://vega.github.io/schema/vega-lite/v5.json",
            "title": {"text": TITLES[name], "fontSize": 13}, "width": "container", "height": 260,
            "data": {"values": values}, "encoding": encoding,
            "layer": [
                {"params": [pick], "transform": [{"filter": "datum.kind == 'run'"}],
                 "mark": {"type": "line", "strokeWidth": 1, "point": {"size": 12}}},
                {"transform": [{"filter": "datum.kind == 'median'"}],
                 "mark": {"type": "line", "strokeWidth": 3.5, "point": {"size": 40, "filled": True}}},
            ]}


def history_chart(results, figure, points):
    """Each run's figure against where its results came from (a date or a machine)."""
    values = [p for p in points if p[figure.key] is not None]
    if len({p["origin"] for p in values}) < 2:
        return None
    return {"$schema": "https://vega.github.io/schema/vega-lite/v5.json",
            "title": {"text": f"{figure.title} by date and machine", "fontSize": 13},
            "width": "container", "height": 200,
            "data": {"values": [{**p, "value": p[figure.key]} for p in values]},
            "mark": {"type": "point", "filled": True, "size": 60},
            "encoding": {"x": {"field": "origin", "type": "nominal", "title": None, "sort": None,
                               "axis": {"labelAngle": -20}},
                         "y": {"field": "value", "type": "quantitative", "title": f"{figure.title} ({figure.unit})",
                               "scale": {"zero": False}},
                         "color": {"field": "label", "type": "nominal", "sort": None},
                         "xOffset": {"field": "label", "type": "nominal"},
                         "tooltip": [{"field": "label"}, {"field": "run"}, {"field": "origin"},
                                     {"field": "value", "format": ",.4~g"}]}}


def origins(results):
    """Per run, where its results came from: the earlier results' date and machine."""
    from .analysis import run_figures
    by_path = {source.results: source.context for source in results.context.earlier_results}
    points = []
    for run in results.runs:
        if not run.finished:
            continue
        context = by_path.get(run.origin) if run.origin else None
        origin = " · ".join(part for part in ((context.date or "")[:16] if context else "",
                                               run.machine or "") if part) or (run.origin or "this machine")
        figures = run_figures(run)
        points.append({"label": run.label, "run": run.index, "origin": origin,
                       **{f.key: _number(figures[f.key], 1) for f in FIGURES}})
    return points


def alerts(results):
    """What the header marks loudly."""
    found = []
    if results.interrupted:
        found.append(f"INTERRUPTED: {results.runs_finished} of {results.runs_planned} runs finished; the figures "
                     "stand on those runs only")
    found += [f"FAILED: {f.run}: {f.cause}" for f in results.failed_runs]
    found += [f"NOT VERIFIED: {label}: {mark}" for label, mark in results.marks.items()]
    found += [w for w in results.warnings if "NOT a Release build" in w or "differ in" in w]
    return found


def _tail(text):
    lines = (text or "").splitlines()
    if len(lines) <= STDERR_LINES:
        return "\n".join(lines), 0
    return "\n".join(lines[-STDERR_LINES:]), len(lines) - STDERR_LINES


def run_rows(results):
    rows = []
    for run in results.runs:
        r = run.record
        stderr, cut = _tail(run.stderr)
        rows.append({
            "label": run.label, "run": run.index, "machine": run.machine,
            "status": "failed" if r.failed else ("ok" if run.finished else "not whole"),
            "cause": r.failed or "", "wall": _number(r.wall_s, 1),
            "peak": _number(r.peak_rss_kib / 1024, 0) if r.peak_rss_kib else None,
            "minor": r.minor_faults, "major": r.major_faults, "voluntary": r.voluntary_switches,
            "involuntary": r.involuntary_switches,
            "preload": {True: "verified", False: "NOT verified", None: "—"}[r.preload_verified],
            "huge": {True: "verified", False: "NOT verified", None: "—"}[r.huge_pages_verified],
            "pin": {True: f"CPU {r.cpus_allowed}", False: "NOT verified", None: "—"}[r.pin_verified],
            "report": run.report_text or "", "stderr": stderr, "stderr_cut": cut})
    return rows


def render(results):
    """The page, as bytes."""
    import jinja2
    environment = jinja2.Environment(loader=jinja2.FileSystemLoader(os.path.join(HERE, "templates")),
                                     autoescape=True, trim_blocks=True, lstrip_blocks=True, keep_trailing_newline=True)
    labels = list(results.statistics)
    keys = [f.key for f in FIGURES if any(results.statistics[label][f.key] for label in labels)]
    charts = {}
    for figure in FIGURES:
        chart = ratio_chart(results, figure)
        if chart:
            charts[f"ratio-{figure.key}"] = chart
    for name in PASS_FIGURES:
        chart = pass_chart(results, name)
        if chart:
            charts[f"pass-{name}"] = chart
    points = origins(results) if results.mode == "reports" else []
    for figure in FIGURES:
        chart = history_chart(results, figure, points) if points else None
        if chart:
            charts[f"history-{figure.key}"] = chart
    others = [label for label in labels if label != results.baseline]
    page = environment.get_template("report.html.j2").render(
        results=results, labels=labels, others=others,
        title=f"bucketbench: {', '.join(labels)}",
        context_lines=[line[2:] for line in context_lines(results.context)] if results.mode == "run" else [],
        earlier=[(source.results, [line[2:] for line in context_lines(source.context)] if source.context else [])
                 for source in results.context.earlier_results],
        alerts=alerts(results),
        statistics=[(label, runs_of(results, label),
                     [median_cell(results.statistics[label][k], FIGURE_BY_KEY[k].unit) for k in keys]) for label in labels],
        figure_titles=[f"{FIGURE_BY_KEY[k].title} ({FIGURE_BY_KEY[k].unit})" for k in keys],
        figures=FIGURES, comparison_rows=comparison_rows(results),
        ratio_charts=[c for c in charts if c.startswith("ratio-")],
        pass_charts=[c for c in charts if c.startswith("pass-")],
        history_charts=[c for c in charts if c.startswith("history-")], charts_json=json.dumps(charts, separators=(",", ":")).replace("</", "<\\/"),
        method=method_text(results, len(others)), runs=run_rows(results),
        verdict_colours=VERDICT_COLOURS, scripts=vendored_scripts(),
        decisions=results.decisions, warnings=results.warnings)
    return page.encode("utf-8")

