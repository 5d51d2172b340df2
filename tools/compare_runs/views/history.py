"""The view of a machine's history: the newest sitting and its verdict first, every figure's
sittings charted, the steps of the figure judged (newest first), and the method, in words."""

from .. import formatting as fmt
from ..blocks import VEGA_LITE, Cell, Charts, Page, Section, Table, Text, axis_domain
from ..figures import FIGURE_BY_KEY
from ..stats import changes as change_points
from ..tables import median_cell
from ..verdicts import Verdict

TOO_FEW_SITTINGS = ("Too few earlier sittings to tell how much this machine moves between sittings: those steps get "
                    "NO VERDICT, and the within-sitting interval shown beside them is only a lower bound on the "
                    "interval's width.")


def page(h, every, store):
    """The history `h` of one figure, with `every` figure's history (figure key -> History) for
    the charts; `store` as it may be shown."""
    alarm = h.sittings[-1].alarm
    too_few = [Text(TOO_FEW_SITTINGS, aside=True)] if any(step.verdict is None for step in h.steps) else []
    charts = {f"sittings-{key}": chart for key, chart in
              ((key, sitting_chart(history, FIGURE_BY_KEY[key])) for key, history in every.items()) if chart}
    return Page(
        title=f"{h.label} on {h.machine}: sitting by sitting",
        lede=f"From the results store {store}: {len(h.sittings)} sitting(s), "
             f"{sum(s.described.n for s in h.sittings)} run(s).",
        sections=(
            Section("newest", "The newest sitting", (Text(changed(h), loud=alarm is not None, lead=alarm is None),
                                                     Text(newest(h), aside=True), *too_few)),
            *([] if h.detect is None else [detect(h)]),
            Section("charts-section", "Each sitting, figure by figure", (Charts(
                charts, "The charts need scripts; the table below has every sitting."),),
                lede="Each point a sitting's median with its interval (or, with too few runs for one, its smallest "
                     "and largest run); a line at each segment's level; a rule where a fact of the machine changed."),
            Section("segments", f"{FIGURE_BY_KEY[h.figure].title}: the segments between changes",
                    (segments(h),)),
            Section("steps", f"{FIGURE_BY_KEY[h.figure].title}: each step, newest first", (steps(h),)),
            Section("method", "Method", (Text(CHANGES_METHOD), Text(method(h))))))


def _changed_facts(changed):
    return "; ".join(f"{fact} {a} → {b}" for fact, (a, b) in changed.items())


def alarm_text(alarm):
    """An alarm in words: its direction, where the change starts, its ratio and what changed there."""
    what = f" (what changed there: {_changed_facts(alarm.changed)})" if alarm.changed else " (no fact changed there)"
    return (f"{alarm.direction.upper()} from sitting {alarm.first} on: {fmt.ratio(alarm.ratio)} "
            f"{fmt.interval(alarm.ci)} against the sittings before it{what}")


def alarm_line(h):
    """The newest sitting's alarm as CI's one line, naming the history; None where it raised none."""
    alarm = h.sittings[-1].alarm
    if alarm is None:
        return None
    return f"ALARM: {h.label} on {h.machine}, {FIGURE_BY_KEY[h.figure].title}: {alarm_text(alarm)}"


def changed(h):
    """What the history says as of the newest sitting: its alarm, or the segment it extends."""
    alarm = h.sittings[-1].alarm
    if alarm is not None:
        return f"ALARM as of the newest sitting, {h.sittings[-1].folder}: {alarm_text(alarm)}."
    last = h.segments[-1] if h.segments else None
    if last is None:
        return "No sitting tells this figure."
    return (f"No change found as of the newest sitting, {h.sittings[-1].folder}: it extends the "
            f"{last.sittings} sitting(s) since {last.first}, whose level is {_level(last, h)}.")


def _level(segment, h):
    unit = FIGURE_BY_KEY[h.figure].unit
    spread = f" [{fmt.number(segment.ci[0], unit)}, {fmt.number(segment.ci[1], unit)}]" if segment.ci else ""
    return f"{fmt.number(segment.level, unit)}{spread} {unit}"


def segments(h):
    """The segments between the changes found: their sittings and level."""
    unit = FIGURE_BY_KEY[h.figure].unit
    return Table(("from", "to", "sittings", f"level ({unit})"),
                 tuple((Cell(s.first), Cell(s.last), Cell(str(s.sittings)), Cell(_level(s, h).removesuffix(f" {unit}")))
                       for s in reversed(h.segments)), (False, False, True, True))


CHANGES_METHOD = (f"Changes: each time a sitting is added, the newest 1, 2 and 3 sittings are compared with every "
                  f"sitting since the last change found (at least {change_points.MIN_BEFORE} of them) by the "
                  f"two-sample t test on the sittings' mean logs, pooled, so that the variance carries the level of a "
                  f"sitting as well as its runs. A look alarms when its p, as a normal score, passes one limit for "
                  f"the whole history times its window's weight ({', '.join(f'{w:g}' for w in change_points.WEIGHTS)}"
                  f" for the newest 1, 2, 3 sittings: a large change alarms at once, a smaller one is found more "
                  f"often within 3 sittings); the limit is the one at which A/A histories of "
                  f"{change_points.HORIZON} sittings raise any alarm at most {change_points.ALPHA:.0%} of the time, "
                  f"re-judged at every sitting (counted once on generated histories: the pooled t is the same "
                  f"whatever the variances). The change then starts a segment, and later sittings are judged "
                  f"against it alone. A segment's level is the geometric mean of its sittings' geometric means, "
                  f"with Student's interval over them.")


MANY_SITTINGS = 60  # on a chart: beyond this a tick a sitting is a smear
WANTED = 0.8  # the share of histories a number of runs a sitting must find a change in, to be named


def detect(h):
    """What a change of the size asked needs on this machine: how soon it is alarmed, at how many runs a sitting."""
    d = h.detect
    after = len(d.found[0][1])
    size = fmt.given_percent(d.difference)
    by_runs = dict(d.found)
    enough = next((runs for runs, within in d.found if within[-1] >= WANTED), None)
    said = (f"On this machine a {size} change of the {FIGURE_BY_KEY[h.figure].title} is alarmed within {after} "
            f"sittings after it in {fmt.percent(by_runs[d.runs_now][-1], 0)} of histories at {d.runs_now} "
            f"run{'' if d.runs_now == 1 else 's'} a sitting, as now. ")
    said += (f"At {enough} runs a sitting it is in {fmt.percent(by_runs[enough][-1], 0)}." if enough else
             f"No number of runs a sitting shown finds it within {after} sittings in {WANTED:.0%} of histories: the "
             f"sittings' own level (sd {fmt.percent(d.between_sd)}) bounds what more runs can do; a larger change, "
             f"or more sittings after it, is what this machine can tell.")
    rows = tuple((Cell(str(runs) + (" (now)" if runs == d.runs_now else "")),
                  *(Cell(fmt.percent(share, 0)) for share in within)) for runs, within in d.found)
    return Section("detect", f"What a {size} change needs", (
        Text(said, lead=True),
        Table(("runs a sitting", "alarmed within 1 sitting", *(f"within {k}" for k in range(2, after + 1))), rows,
              (True,) * (after + 1)),
        Text(f"Counted on {change_points.DETECT_HISTORIES} generated histories of {h.horizon} sittings each, "
             f"the change from the middle one on, with this machine's sitting level (sd "
             f"{fmt.percent(d.between_sd)}) and runs (sd {fmt.percent(d.within_sd)}), as the newest "
             f"{d.sittings_used} sittings tell them; an alarm before the change counts as a miss.", aside=True)))


def newest_step(h):
    """The step into the newest sitting, or None where it has none."""
    return next((step for step in h.steps if step.index == len(h.sittings) - 1), None)


def newest(h):
    """The newest sitting and what its step says, in one sentence: what a history is read for first."""
    last = h.sittings[-1]
    step = newest_step(h)
    head = f"The newest sitting, {last.folder} ({last.started[:16].replace('T', ' ')})"
    if step is None:
        return f"{head}, is not judged: no earlier sitting tells the {FIGURE_BY_KEY[h.figure].title}."
    if step.verdict is None:
        said = (f"{fmt.ratio(step.ratio)} against {step.against}, NO VERDICT: {step.sittings_used} earlier "
                f"sitting(s) cannot tell how much this machine moves between sittings")
    else:
        said = f"{fmt.ratio(step.ratio)} {fmt.interval(step.ci)} against {step.against}: {step.verdict.value}"
        if step.verdict is Verdict.OPEN:
            said += " (these sittings cannot tell)"
    changed = "; ".join(f"{fact} {a} → {b}" for fact, (a, b) in step.changed.items())
    return f"{head}: {said}" + (f" (what changed: {changed})." if changed else ", with no fact changed.")


def steps(h):
    """A machine's sittings, newest first: each one's runs and median, and its step from the
    sitting it is compared with: the ratio, its interval and verdict, and the facts that changed."""
    unit = FIGURE_BY_KEY[h.figure].unit
    judged = {step.index: step for step in h.steps}
    rows = []
    for i in reversed(range(len(h.sittings))):  # the newest first: what a history is read for
        sitting, step = h.sittings[i], judged.get(i)
        rows.append((Cell(sitting.folder), Cell(sitting.started[:16].replace("T", " ")), Cell(str(sitting.described.n)),
                     Cell(median_cell(sitting.described, unit)),
                     _alarm_cell(sitting.alarm), *_step_cells(step)))
    return Table(("sitting", "started", "runs", f"median ({unit})", "alarm", "step", "verdict", "facts changed"),
                 tuple(rows), (False, False, True, True, False, False, False, False))


def _alarm_cell(alarm):
    if alarm is None:
        return Cell("")
    return Cell(f"{alarm.direction} from {alarm.first}: {fmt.ratio(alarm.ratio)} {fmt.interval(alarm.ci)}",
                Verdict(alarm.direction))


def _step_cells(step):
    if step is None:
        return Cell("—"), Cell(""), Cell("none")
    changed = "; ".join(f"{fact} {a} → {b}" for fact, (a, b) in step.changed.items()) or "none"
    if step.verdict is None:
        within = (f"; within alone {fmt.interval(step.within_ci)}, a lower bound on the width" if step.within_ci
                  else "")
        return (Cell(f"{fmt.ratio(step.ratio)} against {step.against}"),
                Cell(f"no verdict: {step.sittings_used} earlier sitting(s){within}"), Cell(changed))
    return (Cell(f"{fmt.ratio(step.ratio)} {fmt.interval(step.ci)} against {step.against}"),
            Cell(step.verdict.value, step.verdict), Cell(changed))


def sitting_chart(h, figure):
    """A machine's sittings on one figure: each sitting's median with its interval (or its range),
    in the order they started, and a dashed rule at each sitting where a fact of the machine or
    the binary changed since the one before."""
    values, before = [], None
    levels = _levels(h)
    for i, (s, name) in enumerate(zip(h.sittings, shown_names(h))):
        d = s.described
        low, high = d.ci or (d.min, d.max)
        changed = _chart_changes(before, s)
        level = levels.get(i)
        values.append({"sitting": name, "started": s.started, "runs": d.n, "median": fmt.rounded(d.median, 5),
                       "segment": level[0] if level else None, "level": level[1] if level else None,
                       "low": fmt.rounded(low, 5), "high": fmt.rounded(high, 5),
                       "spread": "interval" if d.ci else "range", "changed": "; ".join(changed)})
        before = s
    if not values:
        return None
    x = _sittings_axis([v["sitting"] for v in values])
    title = f"{figure.title} ({figure.unit})"
    return {"$schema": VEGA_LITE,
            "title": {"text": f"{figure.title}, sitting by sitting", "fontSize": 13},
            "width": "container", "height": 220, "data": {"values": values},
            "layer": [
                {"transform": [{"filter": "datum.changed != ''"}],
                 "mark": {"type": "rule", "strokeDash": [4, 3], "color": "#cf222e"},
                 "encoding": {"x": x, "tooltip": [{"field": "sitting"}, {"field": "changed", "title": "changed"}]}},
                {"mark": {"type": "rule", "color": "#57606a"},
                 "encoding": {"x": x, "y": {"field": "low", "type": "quantitative", "title": title,
                                            "scale": {"zero": False, "domain": axis_domain(
                                                [v[k] for v in values for k in ("low", "high")], h.threshold)}},
                              "y2": {"field": "high"}}},
                _segment_levels(x),
                {"mark": {"type": "point", "filled": True, "size": 70, "color": "#0969da"},
                 "encoding": {"x": x, "y": {"field": "median", "type": "quantitative"},
                              "tooltip": [{"field": "sitting"}, {"field": "started"}, {"field": "runs"},
                                          {"field": "median", "format": ",.5~g"},
                                          {"field": "low", "format": ",.5~g"}, {"field": "high", "format": ",.5~g"},
                                          {"field": "spread"}, {"field": "changed"}]}}]}


def _sittings_axis(names):
    """The sittings in the order they started, in every layer; among many, the names that fit and no ticks."""
    return {"field": "sitting", "type": "ordinal", "title": None, "scale": {"domain": names},
            "axis": {"labelAngle": -30, "labelOverlap": "greedy", "ticks": len(names) <= MANY_SITTINGS}}


def _segment_levels(x):
    """The chart's layer of each segment's level: a line across its sittings."""
    return {"transform": [{"filter": "datum.level != null"}],
            "mark": {"type": "line", "color": "#8250df", "strokeWidth": 2, "interpolate": "step"},
            "encoding": {"x": x, "y": {"field": "level", "type": "quantitative"}, "detail": {"field": "segment"},
                         "tooltip": [{"field": "sitting"}, {"field": "level", "format": ",.5~g",
                                                            "title": "its segment's level"}]}}


def _chart_changes(before, s):
    """The facts of the machine, and the binary, changed since the sitting before: as the chart's rule says them."""
    if before is None:
        return []
    changed = [f"{fact} {before.facts.get(fact)} → {value}" for fact, value in s.facts.items()
               if before.facts.get(fact) != value]
    return changed + (["binary rebuilt"] if before.binaries != s.binaries else [])


def _levels(h):
    """Each sitting's segment, by its place: the segment's first sitting and its level."""
    names = shown_names(h)
    return {i: (names[segment.start], fmt.rounded(segment.level, 5))
            for segment in h.segments for i in range(segment.start, segment.start + segment.sittings)}


def shown_names(h):
    """Each sitting's name on a chart, one a sitting: its folder's, with its start where another
    sitting has that name too."""
    folders = [s.folder for s in h.sittings]
    names = [f if folders.count(f) == 1 else f"{f} ({s.started[:16].replace('T', ' ')})"
             for f, s in zip(folders, h.sittings)]
    return [name if names.count(name) == 1 else f"{name} #{names[:i].count(name) + 1}"
            for i, name in enumerate(names)]


def method(h):
    """How a machine's history is judged, in words."""
    return (f"Steps: a step is the ratio of two sittings' geometric means. A sitting is a level of variation of its "
            f"own, so its interval is Student's with the variance of the difference of two sittings' mean logs, "
            f"2·σ_between² + σ_within²·(1/n₁ + 1/n₂), both variances from a one-way random-effects fit (REML, at "
            f"its exact optimum) of the logs of the sittings before the later of the two (the last {h.lookback} at "
            f"most: the part between sittings grows over weeks), with one degree of freedom fewer than those "
            f"sittings; at least {h.min_sittings} of them are needed. The verdict is read off that interval at level "
            f"1 − {h.alpha:g} as elsewhere (same: the interval at 1 − 2·{h.alpha:g} inside 1 ± "
            f"{fmt.percent(h.threshold, 0)}). Each step is judged alone: over a long history some false alarm is "
            f"more likely than {h.alpha:g}. Runs that ran beside a partner (paired matrices) are left out.")
