"""report.html: one self-contained page of the results, to open from the file system.

The tables are plain HTML, readable without scripts; the charts are Vega-Lite chart
descriptions, drawn by the vendored Vega scripts, which travel inside the page gzip-compressed
and base64-encoded, a third of their size, and are unpacked by the browser (vendor/MANIFEST.json
names their versions, licenses and sha256). The charts draw the same per-pass series and comparisons as
the static plots and the Markdown, so no view can disagree with another.
"""

import base64
import datetime
import functools
import gzip
import hashlib
import importlib.util
import json
import os

from . import ToolError, proof, tables, words
from . import formatting as fmt
from .blocks import axis_domain
from .figures import FIGURES, PASS_FIGURES, PASS_FIGURE_BY_KEY
from .verdicts import ENTRY, TABLE, css_rules, css_variables

HERE = os.path.dirname(os.path.abspath(__file__))
VENDOR = os.path.join(HERE, "vendor")
SCRIPTS = ("vega.min.js", "vega-lite.min.js", "vega-embed.min.js")
STDERR_LINES = 200  # of a run's stderr shown in the page; the whole file is beside it

def missing():
    """What the page needs and does not have here, in words; None when it has everything."""
    if importlib.util.find_spec("jinja2") is None:
        return ("jinja2 is not available to this interpreter: install Debian's python3-jinja2 and run the tool "
                "with /usr/bin/python3")
    absent = [name for name in SCRIPTS + ("MANIFEST.json",) if not os.path.exists(os.path.join(VENDOR, name))]
    if absent:
        return f"{VENDOR} lacks {', '.join(absent)}: tools/vendor-scripts fetches them"
    return None


def _checked_scripts():
    """The vendored scripts' bytes, in order, each checked against its manifest; ToolError when one
    is missing or is not the file the manifest names."""
    try:
        with open(os.path.join(VENDOR, "MANIFEST.json"), encoding="utf-8") as f:
            manifest = json.load(f)
        scripts = []
        for name in SCRIPTS:
            with open(os.path.join(VENDOR, name), "rb") as f:
                data = f.read()
            if hashlib.sha256(data).hexdigest() != manifest["files"][name]["sha256"]:
                raise ToolError(f"{os.path.join(VENDOR, name)}: not the file its manifest names (sha256 differs); "
                                "tools/vendor-scripts fetches it again")
            scripts.append(data)
    except (OSError, KeyError, ValueError) as e:
        raise ToolError(f"{VENDOR}: the page's scripts are missing or damaged ({e}); tools/vendor-scripts fetches "
                        "them") from None
    return scripts


def chart_library():
    """The vendored scripts as one file's bytes: a site's pages share it."""
    return b"\n;\n".join(_checked_scripts()) + b"\n"


def vendored_scripts():
    """The vendored scripts for inside a page: each gzip-compressed (with no time stamp, so that the
    same scripts give the same bytes) and base64-encoded."""
    return [base64.b64encode(gzip.compress(data, compresslevel=9, mtime=0)).decode("ascii")
            for data in _checked_scripts()]


def comparison_rows(results):
    """The verdict table's rows: the label (and machine) and, per figure, the cell and its class."""
    rows = []
    for per_machine in (False, True):
        table = tables.comparisons(results, per_machine)
        for row in table.rows:
            cells = [{"cell": cell, "cls": ENTRY[cell.verdict].css_class if cell.verdict else ""} for cell in row[1:-1]]
            rows.append({"label": row[0].text, "cells": cells, "efficiency": row[-1].text})
    return rows


def ratio_chart(results, figure):
    """Each label's ratio with its interval on one figure, a rule at 1 and the threshold band."""
    data = [{"label": tables.row_name(c), "ratio": fmt.rounded(c.ratio, 4),
             "low": fmt.rounded(c.shown_ci[0], 4) if c.shown_ci else None,
             "high": fmt.rounded(c.shown_ci[1], 4) if c.shown_ci else None,
             "verdict": c.verdict.value, "interval": fmt.interval(c.shown_ci, open_ends=c.open_ends) or "none"}
            for c in results.comparisons if c.figure == figure.key and c.ratio is not None]
    if not data:
        return None
    t = results.threshold
    # One legend of the verdicts stands above all these charts, in the page.
    colour = {"field": "verdict", "type": "nominal", "legend": None,
              "scale": {"domain": [e.verdict.value for e in TABLE], "range": [e.colour for e in TABLE]}}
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
    title = PASS_FIGURE_BY_KEY[name].axis
    values = []
    for label, s in series.items():
        for number, row in zip(s.run_numbers, s.runs):
            values += [{"label": label, "line": f"{label} run {number}", "kind": "run", "items": items,
                        "pass": i + 1, "value": fmt.rounded(v)} for i, (items, v) in enumerate(zip(s.items, row))
                       if fmt.rounded(v) is not None]
        values += [{"label": label, "line": f"{label} median", "kind": "median", "items": items, "pass": i + 1,
                    "value": fmt.rounded(v)} for i, (items, v) in enumerate(zip(s.items, s.median))
                   if fmt.rounded(v) is not None]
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
            "title": {"text": PASS_FIGURE_BY_KEY[name].title, "fontSize": 13}, "width": "container", "height": 260,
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
                               "scale": {"zero": False,
                                         "domain": axis_domain([p[figure.key] for p in values], results.threshold)}},
                         "color": {"field": "label", "type": "nominal", "sort": None},
                         "xOffset": {"field": "label", "type": "nominal"},
                         "tooltip": [{"field": "label"}, {"field": "run"}, {"field": "origin"},
                                     {"field": "value", "format": ",.4~g"}]}}


def drift_chart(results, figure):
    """Each run's figure against the time it started, coloured by label; the two sides of a pair
    joined by a line. What the machine did over the matrix, at a glance."""
    runs = {(run.label, run.index): run for run in results.runs}
    values = []
    for figures in results.figures:
        run = runs[(figures.label, figures.run)]
        value = fmt.rounded(figures.values.get(figure.key), 1)
        if run.record.started_at is None or value is None:
            continue
        pairing = run.record.pairing
        values.append({"label": run.label, "run": f"{run.label} run {run.index}", "value": value,
                       "started": round(run.record.started_at * 1000),
                       "pair": f"pair {pairing.pair}" if pairing else f"{run.label} run {run.index}"})
    if len(values) < 2:
        return None
    encoding = {"x": {"field": "started", "type": "temporal", "title": "started (UTC)", "scale": {"type": "utc"},
                      "axis": {"format": "%H:%M", "labelOverlap": True}},  # a utc scale formats in UTC
                "y": {"field": "value", "type": "quantitative", "title": f"{figure.title} ({figure.unit})",
                      "scale": {"zero": False}}}
    return {"$schema": "https://vega.github.io/schema/vega-lite/v5.json",
            "title": {"text": f"{figure.title} by start time", "fontSize": 13}, "width": "container", "height": 200,
            "data": {"values": values},
            "layer": [
                {"mark": {"type": "line", "color": "#8c959f", "strokeWidth": 1},
                 "encoding": {**encoding, "detail": {"field": "pair"}}},
                {"mark": {"type": "point", "filled": True, "size": 50},
                 "encoding": {**encoding, "color": {"field": "label", "type": "nominal", "sort": None,
                                                    "legend": {"orient": "top", "title": None}},
                              "tooltip": [{"field": "run"}, {"field": "started", "type": "temporal",
                                                             "format": "%H:%M:%S", "formatType": "utc"},
                                          {"field": "value", "format": ",.4~g"}, {"field": "pair"}]}}]}


def origins(results):
    """Per finished run, where its results came from: the date of the sitting it ran in, and its machine."""
    runs = {(run.label, run.index): run for run in results.runs}
    points = []
    for figures in results.figures:
        run = runs[(figures.label, figures.run)]
        context = run.sitting if run.origin else None
        origin = " · ".join(part for part in ((context.date or "")[:16] if context else "",
                                               run.machine or "") if part) or (run.origin or "this machine")
        points.append({"label": run.label, "run": run.index, "origin": origin,
                       **{f.key: fmt.rounded(figures.values[f.key], 1) for f in FIGURES}})
    return points


def alerts(results):
    """What the header marks loudly, as (sentence, items): an interrupted matrix and every loud finding."""
    found = [(words.interrupted(results), ())] if results.interrupted else []
    return found + words.alert_items([f for f in results.findings if f.loud])


def _tail(text):
    lines = (text or "").splitlines()
    if len(lines) <= STDERR_LINES:
        return "\n".join(lines), 0
    return "\n".join(lines[-STDERR_LINES:]), len(lines) - STDERR_LINES


def _clock(epoch):
    return None if epoch is None else datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc).strftime(
        "%H:%M:%S")


def run_rows(results):
    rows = []
    for run in results.runs:
        r = run.record
        stderr, cut = _tail(run.stderr)
        share, wait = proof.others_busy(r), proof.waited(r)
        rows.append({
            "label": run.label, "run": run.index, "machine": run.machine,
            "status": ("failed: " + r.failure) if r.failure else ("ok" if run.finished else "not whole"),
            "started": _clock(r.started_at), "wall": fmt.rounded(r.wall_s, 1), "peak": fmt.mib(r.peak_rss_kib),
            "faults": _both(r.minor_faults, r.major_faults), "switches": _both(r.voluntary_switches,
                                                                              r.involuntary_switches),
            "busy": None if share is None else f"{share:.2f}" + (" BUSY" if proof.busy(r) else ""),
            "waited": None if wait is None else f"{100 * wait:.1f}" + (" BUSY" if proof.busy(r) else ""),
            "load": fmt.rounded(r.load_average, 1), "steal": fmt.rounded(r.machine_steal_s, 1),
            "pair": f"{r.pairing.pair} with {r.pairing.partner}, CPU {r.pairing.cpu}"
                    + (", first" if r.pairing.first else "") if r.pairing else None,
            "preload": _checked(r.preload_verified), "huge": _checked(r.huge_pages_verified),
            "pin": f"CPU {r.cpus_allowed}" if r.pin_verified else _checked(r.pin_verified),
            "report": run.report_text or "", "stderr": stderr, "stderr_cut": cut})
        row = rows[-1]
        row["bad"] = {key for key in ("status", "waited", "busy", "preload", "huge", "pin")
                      if row[key] and (key == "status" and row[key] != "ok" or "NOT" in row[key] or "BUSY" in row[key])}
    return rows


def _both(a, b):
    return None if a is None and b is None else f"{'' if a is None else a} / {'' if b is None else b}"


def _checked(verified):
    return None if verified is None else words.CHECKED[verified]


# The runs table's columns: (key, heading, text rather than a number); a column empty in every row is left out.
RUN_COLUMNS = (("label", "label", True), ("run", "run", False), ("machine", "machine", True),
               ("status", "status", True), ("started", "started (UTC)", False), ("wall", "wall (s)", False),
               ("peak", "peak RSS (MiB)", False), ("faults", "faults (minor / major)", False),
               ("switches", "switches (voluntary / involuntary)", False),
               ("waited", "waited for a CPU (%)", False), ("busy", "rest of the machine busy (CPUs)", False),
               ("load", "load average at the end", False),
               ("steal", "stolen by the host (CPU s)", False), ("pair", "pair", True), ("preload", "preload", True),
               ("huge", "huge pages", True), ("pin", "pinned", True))


def run_columns(rows):
    """The runs table's columns that some row has a value in."""
    return [column for column in RUN_COLUMNS if any(row[column[0]] not in (None, "") for row in rows)]


def render(results, script_files=None, nav=(), lean=False):
    """The page, as bytes; on a site (`script_files`, `nav`), the chart library from files beside it,
    links to the pages around it, and (`lean`) the ratio charts alone and no run's report."""
    charts = report_charts(results)
    if lean:
        charts = {key: chart for key, chart in charts.items() if key.startswith("ratio-")}
    return _report_page(_environment(), results, charts, script_files, nav, lean)


@functools.lru_cache(maxsize=None)
def _environment():
    """One environment a process: it keeps the templates compiled, which takes longer than a page's rendering."""
    import jinja2  # the page's one optional dependency: missing() says so where it is absent
    return jinja2.Environment(loader=jinja2.FileSystemLoader(os.path.join(HERE, "templates")),
                              autoescape=True, trim_blocks=True, lstrip_blocks=True, keep_trailing_newline=True)


def report_charts(results):
    """Every chart of the comparison's page, by id: ratios, passes, drift, and where the runs came from."""
    charts = {}
    for figure in FIGURES:
        chart = ratio_chart(results, figure)
        if chart:
            charts[f"ratio-{figure.key}"] = chart
    for figure in PASS_FIGURES:
        chart = pass_chart(results, figure.key)
        if chart:
            charts[f"pass-{figure.key}"] = chart
    for figure in (f for f in FIGURES if f.is_time):
        chart = drift_chart(results, figure)
        if chart:
            charts[f"drift-{figure.key}"] = chart
    points = origins(results) if results.mode == "reports" else []
    for figure in FIGURES:
        chart = history_chart(results, figure, points) if points else None
        if chart:
            charts[f"history-{figure.key}"] = chart
    return charts


def _report_page(environment, results, charts, script_files=None, nav=(), lean=False):
    labels = list(results.statistics)
    comparisons = tables.comparisons(results)
    page = environment.get_template("report.html.j2").render(
        results=results, labels=labels, title=f"bucketbench: {', '.join(labels)}",
        runs_per_label=[(label, results.runs_of(label)) for label in labels],
        context_facts=words.context_facts(results.context) if results.mode == "run" else [],
        earlier=[(source.results, words.context_facts(source.context) if source.context else [])
                 for source in results.context.earlier_results],
        alerts=alerts(results), medians=tables.medians(results), median_interval=words.median_interval(results.method),
        comparison_header=comparisons.header[1:-1], comparison_rows=comparison_rows(results),
        ratio_charts=[c for c in charts if c.startswith("ratio-")],
        pass_charts=[c for c in charts if c.startswith("pass-")],
        history_charts=[c for c in charts if c.startswith("history-")],
        drift_charts=[c for c in charts if c.startswith("drift-")],
        pairs=tables.pairs(results) if results.pairs else None,
        charts_json=charts_json(charts),
        method=words.method(results), runs=run_rows(results), run_columns=run_columns(run_rows(results)),
        legend=[(e.meaning, e.verdict.value, e.colour) for e in TABLE],
        verdict_variables=css_variables(), verdict_rules=css_rules(), nav=nav, script_files=script_files, lean=lean,
        scripts=[] if script_files else vendored_scripts(),
        answers=[words.answer(a, results.threshold) for a in results.answers],
        warnings=words.findings(results.findings))
    return page.encode("utf-8")


# What a script element's text must not hold, in any name from a store: '<' and '>' begin and end
# its comments and tags ('<!--<script>' would swallow the rest of the page), '&' nothing but is kept
# alike, and the line separators that some parsers take for line ends. JSON reads each escape back.
SCRIPT_ESCAPES = str.maketrans({"<": "\\u003c", ">": "\\u003e", "&": "\\u0026", "\u2028": "\\u2028",
                                "\u2029": "\\u2029"})


def charts_json(charts):
    """The charts as JSON that diffs by line: a chart a line, and each row of a
    list of rows on a line of its own, so that a changed figure or word changes its lines only.
    Escaped for a script element."""
    return ("{\n" + ",\n".join(f"{json.dumps(key)}:{_by_line(chart)}" for key, chart in charts.items())
            + "\n}").translate(SCRIPT_ESCAPES)


def _by_line(value):
    if isinstance(value, dict):
        return "{" + ",".join(f"{json.dumps(key)}:{_by_line(item)}" for key, item in value.items()) + "}"
    if isinstance(value, list):
        rows = value and all(isinstance(item, dict) for item in value)
        return ("[\n" + ",\n".join(_by_line(item) for item in value) + "\n]" if rows
                else "[" + ",".join(_by_line(item) for item in value) + "]")
    return json.dumps(value)


def page(p, script_files=None):
    """Any view's page, as bytes: its sections in order, its charts drawn by the chart library;
    the chart library inside the page, or (`script_files`) from those files beside it."""
    return _environment().get_template("page.html.j2").render(
        page=p, nav=p.nav, classes={entry.verdict: entry.css_class for entry in TABLE},
        verdict_variables=css_variables(), verdict_rules=css_rules(), script_files=script_files,
        scripts=[] if script_files else vendored_scripts(), charts_json=charts_json(p.charts())).encode("utf-8")
