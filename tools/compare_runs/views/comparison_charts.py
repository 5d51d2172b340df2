"""The comparison's charts, as Vega-Lite chart descriptions by id: each label's ratio with its
interval per figure, the passes run by run, the machine over the matrix, and where saved runs
came from. The summary has the same figures as tables."""

from .. import formatting as fmt
from .. import tables
from ..blocks import VEGA_LITE, axis_domain
from ..figures import FIGURES, PASS_FIGURES, PASS_FIGURE_BY_KEY
from ..verdicts import TABLE


def charts(results):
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
    return {"$schema": VEGA_LITE,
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
    return {"$schema": VEGA_LITE,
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
    return {"$schema": VEGA_LITE,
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
    return {"$schema": VEGA_LITE,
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
