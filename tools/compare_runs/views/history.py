"""The view of a machine's history: the newest sitting and its verdict first, every figure's
sittings charted, the steps of the figure judged (newest first), and the method, in words."""

from .. import formatting as fmt
from ..blocks import VEGA_LITE, Cell, Charts, Page, Section, Table, Text, axis_domain
from ..figures import figure_of
from ..history_methods import module_of
from ..tables import median_cell
from ..verdicts import Verdict

TOO_FEW_SITTINGS = ("Too few earlier sittings to tell how much this machine moves between sittings: those steps "
                    "show the within-sitting interval alone, a lower bound on the interval's width.")


def page(h, every, store):
    """The history `h` of one figure, with `every` figure's history (figure key -> History) for
    the charts; `store` as it may be shown."""
    alarm = h.sittings[-1].alarm
    too_few = [Text(TOO_FEW_SITTINGS, aside=True)] if any(step.ci is None for step in h.steps) else []
    charts = {f"sittings-{key}": chart for key, chart in
              ((key, sitting_chart(history, figure_of(key))) for key, history in every.items()) if chart}
    return Page(
        title=f"{h.label} on {h.machine}: sitting by sitting",
        lede=f"From the results store {store}: {len(h.sittings)} sitting(s), "
             f"{sum(s.described.n for s in h.sittings)} run(s).",
        sections=(
            Section("newest", "The newest sitting", (Text(answer(h), loud=alarm is not None, lead=alarm is None),
                                                     Text(newest(h), aside=True), *dependence(h), *too_few)),
            *([] if h.detect is None else [detect(h)]),
            Section("charts-section", "Each sitting, figure by figure", (Charts(
                charts, "The charts need scripts; the table below has every sitting."),),
                lede="Each point a sitting's median with its interval (or, with too few runs for one, its smallest "
                     "and largest run); a line at each segment's level (sloped where it drifts); a rule where a fact "
                     "of the machine changed."),
            Section("segments", f"{figure_of(h.figure).title}: the segments between changes",
                    (segments(h),)),
            Section("steps", f"{figure_of(h.figure).title}: each sitting, newest first", (steps(h),)),
            Section("method", "Method", (Text(module_of(h.method).TEXT), Text(method(h))))))


def _changed_facts(changed):
    return "; ".join(f"{fact} {a} → {b}" for fact, (a, b) in changed.items())


def _ago(n):
    return "the newest sitting" if n == 0 else f"{n} sitting{'' if n == 1 else 's'} before the newest"


def alarm_text(alarm):
    """An alarm in words, by its kind: its direction, where it starts, its ratio and what changed there."""
    what = f" (what changed there: {_changed_facts(alarm.changed)})" if alarm.changed else " (no fact changed there)"
    size = f"{fmt.ratio(alarm.ratio)} {fmt.interval(alarm.ci)}"
    word = alarm.direction.upper()
    if alarm.kind == "drift":
        return f"DRIFTING {word} from sitting {alarm.first} on: {size} a sitting{what}"
    if alarm.kind == "newest":
        return (f"{word}: the newest sitting, {alarm.first}, alone: {size} against the level before it; a step, or "
                f"an outlier that the next sittings will tell{what}")
    if alarm.kind == "late":
        return (f"{word} from sitting {alarm.first} on, {_ago(alarm.ago)}, found late: {size} against the sittings "
                f"before it{what}")
    return f"{word} from sitting {alarm.first} on: {size} against the sittings before it{what}"


def alarm_line(h):
    """The newest sitting's alarm as CI's one line, naming the history; None where it raised none."""
    alarm = h.sittings[-1].alarm
    if alarm is None:
        return None
    return f"ALARM: {h.label} on {h.machine}, {figure_of(h.figure).title}: {alarm_text(alarm)}"


def answer(h):
    """What the history says as of the newest sitting: its alarm, or the segment it extends. The
    one answer: the index of a site, --fail-on and the table's words all read the same alarm."""
    alarm = h.sittings[-1].alarm
    if alarm is not None:
        return f"ALARM as of the newest sitting, {h.sittings[-1].folder}: {alarm_text(alarm)}."
    last = h.segments[-1] if h.segments else None
    if last is None:
        return "No sitting tells this figure."
    drifting = "" if last.drift is None else \
        f", drifting {fmt.ratio(last.drift)} {fmt.interval(last.drift_ci)} a sitting, now at"
    return (f"No change found as of the newest sitting, {h.sittings[-1].folder}: it extends the "
            f"{last.sittings} sitting(s) since {last.first}, whose level is{drifting} {_level(last, h)}.")




def dependence(h):
    """What the sittings' dependence on each other does to the alarms, where it is more than chance."""
    if h.rho <= 0.05 or h.sd is None:
        return []
    method = module_of(h.method)
    if h.held:
        return [Text(f"The sitting means' lag-1 autocorrelation about their segments is {h.rho:.2f}, within what "
                     f"chance gives {len(h.sittings)} independent sittings.", aside=True)]
    return [Text(f"The sitting means move together from one sitting to the next (lag-1 autocorrelation {h.rho:.2f} "
                 f"about their segments, beyond what chance gives {len(h.sittings)} independent sittings): the "
                 f"alarms hold their level ({method.ALPHA:.0%} of {method.HORIZON}-sitting histories) "
                 "for independent sittings only, so more of them are false here; the split's sd is widened for it.",
                 loud=True)]


def _level(segment, h):
    unit = figure_of(h.figure).unit
    spread = f" [{fmt.number(segment.ci[0], unit)}, {fmt.number(segment.ci[1], unit)}]" if segment.ci else ""
    return f"{fmt.number(segment.level, unit)}{spread} {unit}"


def segments(h):
    """The segments between the changes found: their sittings and level, a drift's ratio a sitting."""
    unit = figure_of(h.figure).unit
    return Table(("from", "to", "sittings", f"level ({unit})", "drift a sitting"),
                 tuple((Cell(s.first), Cell(s.last),
                        Cell(str(s.sittings) + (f" ({s.outliers} outlier{'' if s.outliers == 1 else 's'})"
                                                if s.outliers else "")),
                        Cell(_level(s, h).removesuffix(f" {unit}")),
                        Cell("" if s.drift is None else f"{fmt.ratio(s.drift)} {fmt.interval(s.drift_ci)}"))
                       for s in reversed(h.segments)), (False, False, True, True, False))


MANY_SITTINGS = 60  # on a chart: beyond this a tick a sitting is a smear
WANTED = 0.8  # the share of histories a number of runs a sitting must find a change in, to be named


def detect(h):
    """What a change of the size asked needs on this machine: how soon it is alarmed, at how many runs a sitting."""
    d = h.detect
    after = len(d.found[0][1])
    size = fmt.given_percent(d.difference)
    by_runs = dict(d.found)
    enough = next((runs for runs, within in d.found if within[-1] >= WANTED), None)
    said = (f"On this machine a {size} change of the {figure_of(h.figure).title} is alarmed within {after} "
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
        Text(f"Counted on {module_of(h.method).DETECT_HISTORIES} generated histories of {h.horizon} sittings each, "
             f"the change from the middle one on, with this machine's sitting level (sd "
             f"{fmt.percent(d.between_sd)}) and runs (sd {fmt.percent(d.within_sd)}), as the newest "
             f"{d.sittings_used} sittings tell them; an alarm before the change counts as a miss.", aside=True)))


def newest_step(h):
    """The step into the newest sitting, or None where it has none."""
    return next((step for step in h.steps if step.index == len(h.sittings) - 1), None)


def newest(h):
    """The newest sitting and its step from the one before: what a history is read for first, the
    ratio and its interval with no word of their own (the changes give the words)."""
    last = h.sittings[-1]
    step = newest_step(h)
    head = f"The newest sitting, {last.folder} ({last.started[:16].replace('T', ' ')})"
    if step is None:
        return f"{head}, has no step: no earlier sitting tells the {figure_of(h.figure).title}."
    if step.ci is None:
        said = (f"{fmt.ratio(step.ratio)} against {step.against} ({step.sittings_used} earlier sitting(s) cannot tell "
                "how much this machine moves between sittings)")
    else:
        said = f"{fmt.ratio(step.ratio)} {fmt.interval(step.ci)} against {step.against}"
    changed = "; ".join(f"{fact} {a} → {b}" for fact, (a, b) in step.changed.items())
    return f"{head}: {said}" + (f" (what changed: {changed})." if changed else ", with no fact changed.")


def steps(h):
    """A machine's sittings, newest first: each one's runs and median, the alarm it raised as the
    newest, what the whole history makes of it (the change method's word: a change starts there,
    higher or lower; an outlier; a drift), and its step from the sitting it is compared with: the
    ratio and its interval, with no word of its own, and the facts that changed."""
    unit = figure_of(h.figure).unit
    judged = {step.index: step for step in h.steps}
    rows = []
    for i in reversed(range(len(h.sittings))):  # the newest first: what a history is read for
        sitting, step = h.sittings[i], judged.get(i)
        rows.append((Cell(sitting.folder), Cell(sitting.started[:16].replace("T", " ")), Cell(str(sitting.described.n)),
                     Cell(median_cell(sitting.described, unit)), _alarm_cell(sitting.alarm), _found_cell(sitting),
                     *_step_cells(step)))
    return Table(("sitting", "started", "runs", f"median ({unit})", "alarm", "found", "step", "facts changed"),
                 tuple(rows), (False, False, True, True, False, False, False, False))


ALARM_WORDS = {"change": "", "newest": " (this sitting alone)", "late": " (found late)", "drift": " (drift)"}


def _alarm_cell(alarm):
    if alarm is None:
        return Cell("")
    a_sitting = " a sitting" if alarm.kind == "drift" else ""
    return Cell(f"{alarm.direction}{ALARM_WORDS[alarm.kind]} from {alarm.first}: {fmt.ratio(alarm.ratio)} "
                f"{fmt.interval(alarm.ci)}{a_sitting}", Verdict(alarm.direction))


def _found_cell(sitting):
    """The change method's word for the sitting, as the whole history has it."""
    if sitting.found in ("higher", "lower"):
        return Cell(f"{sitting.found}: a change starts here", Verdict(sitting.found))
    return Cell({"outlier": "an outlier: left out", "drift": "a drift starts here"}.get(sitting.found, ""))


def _step_cells(step):
    if step is None:
        return Cell("—"), Cell("none")
    changed = "; ".join(f"{fact} {a} → {b}" for fact, (a, b) in step.changed.items()) or "none"
    if step.ci is None:
        within = (f", within alone {fmt.interval(step.within_ci)} (a lower bound on the width)" if step.within_ci
                  else "")
        return Cell(f"{fmt.ratio(step.ratio)} against {step.against}{within}"), Cell(changed)
    return Cell(f"{fmt.ratio(step.ratio)} {fmt.interval(step.ci)} against {step.against}"), Cell(changed)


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
            "mark": {"type": "line", "color": "#8250df", "strokeWidth": 2},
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
    """Each sitting's segment, by its place: the segment's first sitting and its level there (a
    drift's line, from its level at its newest sitting)."""
    names = shown_names(h)
    found = {}
    for segment in h.segments:
        newest = segment.start + segment.sittings - 1
        for i in range(segment.start, newest + 1):
            level = segment.level * (segment.drift ** (i - newest) if segment.drift else 1.0)
            found[i] = (names[segment.start], fmt.rounded(level, 5))
    return found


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
            f"sittings; at least {h.min_sittings} of them are needed, and where every one has one run, their spread "
            f"is taken whole. The interval is at level 1 − {h.alpha:g} and says how far two sittings lie apart; "
            f"whether the machine changed is the changes' answer alone (the alarm and found columns), one answer a "
            f"sitting. Runs that ran beside a partner (paired matrices) are left out.")
