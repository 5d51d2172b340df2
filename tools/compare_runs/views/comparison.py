"""The view of a comparison: the answer first, what the runs had, the medians, each label against
the baseline (per machine where the runs come from several), the pairs, the method and every
warning. As text (summary.md), and on a page with charts and every run."""

import datetime

from .. import formatting as fmt
from .. import proof, tables, words
from ..blocks import Cell, Charts, Heading, Items, Page, Section, Strong, Table, Text
from ..verdicts import TABLE
from . import comparison_charts

STDERR_LINES = 200  # of a run's stderr shown in the page; the whole file is beside it


def page(results):
    """summary.md's blocks, in the order a reader needs them."""
    blocks = _lead(results)
    blocks += [Text(f"Per label, {words.median_interval(results.method)}:"), tables.medians(results)]
    labels = list(results.statistics)
    blocks += _against(results) if len(labels) > 1 or results.machine_statistics else []
    pairs = _pairs_table(results)
    if pairs:
        blocks += [Text(f"Pairs (paired: each run of a label ran together with a run of {results.baseline}; each "
                        f"pair's ratio of the label's side to {results.baseline}'s):"), pairs]
    counts = ", ".join(f"{label} {results.runs_of(label)}" for label in labels)
    blocks.append(Text(words.method(results) + f" Runs per label: {counts}. Efficiency is shown as a difference in "
                       f"points, with no verdict (it follows the working set). Every finished run's fixed figures "
                       f"agree ({results.fixed_figures} per report)."))
    if results.findings:
        blocks += [Text("Warnings:"), Items(tuple(words.findings(results.findings)))]
    return Page(None, None, (Section("summary", None, tuple(blocks)),))


def _lead(results):
    """The answer first, then what the runs had, and loudly what was interrupted or failed."""
    context = results.context
    blocks = []
    if results.answers:
        blocks += [Text(f"The answer, against {results.baseline}:"),
                   Items(tuple(words.answer(a, results.threshold) for a in results.answers))]
    if results.mode == "run":
        blocks += [Text("What the runs had:"), Items(tuple(words.context_facts(context)))]
    else:
        for source in context.earlier_results:
            blocks += [Text(f"What the runs of {source.results} had:"),
                       Items(tuple(words.context_facts(source.context)) if source.context else ("not recorded",))]
    if results.interrupted:
        blocks.append(Text(f"{words.interrupted(results)}.", loud=True))
    if results.failed_runs:
        blocks += [Text("**Failed runs** (left out of every figure):"),
                   Items(tuple(f"{f.run}: {f.cause}" for f in results.failed_runs))]
    return blocks


def _against(results):
    """Each label against the baseline, and per machine where the runs come from several."""
    blocks = []
    every = tables.comparisons(results)
    if every.rows:
        blocks += [Text(f"Against {results.baseline}: ratio ×r [interval], verdict (uncorrected p):"), every]
    if results.machines:
        blocks += [Text(f"Per machine ({', '.join(results.machines)}): each label against {results.baseline} on the "
                        f"same machine, and each configuration on one machine against it on "
                        f"{results.baseline_machine} (or, where a label shares no machine with the baseline, against "
                        "the baseline's):"), tables.comparisons(results, per_machine=True)]
    return blocks


def screen_page(results, lean=False, nav=()):
    """The comparison's page: the text's parts with a chart of each figure, the passes, the pairs,
    the machine over time, where saved runs came from and every run with its report; on a site
    (`lean`), the ratio charts alone and no run's report (the store keeps them)."""
    charts = comparison_charts.charts(results)
    if lean:
        charts = {key: chart for key, chart in charts.items() if key.startswith("ratio-")}

    def of(kind):
        return {key: chart for key, chart in charts.items() if key.startswith(kind + "-")}
    answers = tuple(words.answer(a, results.threshold) for a in results.answers)
    pairs = _pairs_table(results)
    warnings = tuple(words.findings(results.findings))
    return Page(f"bucketbench: {', '.join(results.statistics)}", None, (
        Section("answer", f"The answer, against {results.baseline}",
                (Items(answers, css="answers"),) if answers else ()),
        _verdicts(results, of("ratio")),
        Section("passes", "Pass by pass", (Charts(of("pass"), None),) if of("pass") else (), controls=True,
                lede="Each run is a thin line, each label's median a thick one. Hover a point for its values; click "
                     "a label in a chart's legend to hide or show it there."),
        Section("pairs", "Pairs", (_as_shown(pairs),) if pairs else (),
                lede=f"Each run of a label ran together with a run of {results.baseline}, each on a CPU of its own; "
                     f"each pair's ratio is the label's side over {results.baseline}'s."),
        Section("drift", "The machine over time", (Charts(of("drift"), None, wide=False),) if of("drift") else (),
                controls=True, lede="Every run's time figures against the time it started (UTC), coloured by label; "
                                    "the two sides of a pair are joined. A machine whose speed drifts shows here, "
                                    "whatever the verdicts say."),
        Section("history", "By date and machine",
                (Charts(of("history"), None, wide=False),) if of("history") else ()),
        Section("runs", "The runs", (_runs(results, lean),), controls=True,
                lede="Click a heading to sort. " + (
                    "Each run's report is in the store: compare-runs reports store:SITTING writes them beside the "
                    "comparison." if lean else "Each run's report and stderr open in place.")),
        Section("method", "Warnings and method", (Items(warnings) if warnings else Text("No warnings.", plain=True),
                                                  Text(words.method(results))))),
        nav=tuple(nav), header=tuple(_header(results)))


def _header(results):
    """What the runs are, what they ran on, and loudly what was interrupted or found amiss."""
    if results.mode == "run":
        opening = (f"A matrix of {results.runs_finished} finished run(s), started "
                   f"{results.context.date or 'at an unknown time'}"
                   + (f", shuffle seed {results.plan.seed}" if results.plan else "") + ".")
    else:
        opening = "Saved runs compared" + (f" from {len(results.machines)} machines" if results.machines else "") + "."
    counts = ", ".join(f"{label} {results.runs_of(label)}" for label in results.statistics)
    blocks = [Text((f"{opening} Baseline: ", Strong(results.baseline), f". Runs per label: {counts}."), aside=True)]
    facts = words.context_facts(results.context) if results.mode == "run" else []
    blocks += [Items(tuple(facts), css="facts")] if facts else []
    for source in results.context.earlier_results:
        facts = words.context_facts(source.context) if source.context else []
        blocks += [Text(f"The runs of {source.results} had:", aside=True),
                   Items(tuple(facts) or ("not recorded",), css="facts")]
    alerts = ([(words.interrupted(results), ())] if results.interrupted else []) + words.alert_items(
        [f for f in results.findings if f.loud])
    if alerts:
        blocks.append(Items(tuple(alert for alert, _ in alerts), loud=True, under=tuple(tuple(i) for _, i in alerts)))
    return blocks


def _verdicts(results, charts):
    """Each label against the baseline, a card a label on a phone, with a chart a figure; each label's medians."""
    every, machines = tables.comparisons(results), tables.comparisons(results, per_machine=True)
    blocks = []
    if every.rows or machines.rows:
        blocks += [Table(("label", *every.header[1:]), every.rows + machines.rows, every.numeric, css="verdicts"),
                   Charts(charts, "The charts need scripts; every figure is in the tables.", wide=False,
                          legend=tuple((e.meaning, e.verdict.value, e.colour) for e in TABLE),
                          band=f"1 ± {results.threshold * 100:g}%: the threshold of same" if results.threshold > 0
                          else None)]
    else:
        blocks.append(Text("One label: nothing to compare it with.", plain=True))
    medians = tables.medians(results)
    blocks += [Heading("Each label's figures"),
               Table(("label", *medians.header[1:]), medians.rows, (True,) * len(medians.header)),
               Text(f"Per label, {words.median_interval(results.method)}.", aside=True)]
    return Section("verdicts", f"Against {results.baseline}: which is better, and how sure", tuple(blocks))


def _pairs_table(results):
    """The pairs' table, where the runs ran in pairs."""
    return tables.pairs(results) if results.pairs else None


def _as_shown(pairs):
    """The pairs' table as the page aligns it: the list of each pair's ratios as text, the rest to the right."""
    return Table(pairs.header, pairs.rows, tuple(title != "each pair's ratio" for title in pairs.header))


def _runs(results, lean):
    """Every run: how it ended, what it cost, how busy the machine was, its settings' checks, and
    (but on a site) its report and stderr."""
    rows = [_run_row(run) for run in results.runs]
    columns = [column for column in RUN_COLUMNS if any(row[column[0]] not in (None, "") for row in rows)]
    cells = []
    for run, row in zip(results.runs, rows):
        shown = [Cell("" if row[key] is None else str(row[key]), bad=key in row["bad"]) for key, _, _ in columns]
        if not lean:
            stderr, cut = _tail(run.stderr)
            shown.append(Cell("", details=(("report", run.report_text or ""),) + ((
                ("stderr", (f"({cut} earlier lines are in the run's .stderr file)\n" if cut else "") + stderr),)
                if stderr else ())))
        cells.append(tuple(shown))
    extra = () if lean else ("report and stderr",)
    return Table(tuple(heading for _, heading, _ in columns) + extra, tuple(cells),
                 tuple(not text for _, _, text in columns) + (False,) * len(extra), css="runs")


# The runs table's columns: (key, heading, text rather than a number); a column empty in every row is left out.
RUN_COLUMNS = (("label", "label", True), ("run", "run", False), ("machine", "machine", True),
               ("status", "status", True), ("started", "started (UTC)", False), ("wall", "wall (s)", False),
               ("peak", "peak RSS (MiB)", False), ("faults", "faults (minor / major)", False),
               ("switches", "switches (voluntary / involuntary)", False),
               ("waited", "waited for a CPU (%)", False), ("busy", "rest of the machine busy (CPUs)", False),
               ("load", "load average at the end", False),
               ("steal", "stolen by the host (CPU s)", False), ("pair", "pair", True), ("preload", "preload", True),
               ("huge", "huge pages", True), ("pin", "pinned", True))


def _run_row(run):
    r = run.record
    share, wait = proof.others_busy(r), proof.waited(r)
    busy = " BUSY" if proof.busy(r) else ""
    row = {
        "label": run.label, "run": run.index, "machine": run.machine,
        "status": ("failed: " + r.failure) if r.failure else ("ok" if run.finished else "not whole"),
        "started": _clock(r.started_at), "wall": fmt.rounded(r.wall_s, 1), "peak": fmt.mib(r.peak_rss_kib),
        "faults": _both(r.minor_faults, r.major_faults), "switches": _both(r.voluntary_switches,
                                                                          r.involuntary_switches),
        "busy": None if share is None else f"{share:.2f}" + busy,
        "waited": None if wait is None else f"{100 * wait:.1f}" + busy,
        "load": fmt.rounded(r.load_average, 1), "steal": fmt.rounded(r.machine_steal_s, 1),
        "pair": f"{r.pairing.pair} with {r.pairing.partner}, CPU {r.pairing.cpu}"
                + (", first" if r.pairing.first else "") if r.pairing else None,
        "preload": _checked(r.preload_verified), "huge": _checked(r.huge_pages_verified),
        "pin": f"CPU {r.cpus_allowed}" if r.pin_verified else _checked(r.pin_verified)}
    row["bad"] = {key for key in ("status", "waited", "busy", "preload", "huge", "pin")
                  if row[key] and (key == "status" and row[key] != "ok" or "NOT" in row[key] or "BUSY" in row[key])}
    return row


def _tail(text):
    lines = (text or "").splitlines()
    if len(lines) <= STDERR_LINES:
        return "\n".join(lines), 0
    return "\n".join(lines[-STDERR_LINES:]), len(lines) - STDERR_LINES


def _clock(epoch):
    return None if epoch is None else datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc).strftime(
        "%H:%M:%S")


def _both(a, b):
    return None if a is None and b is None else f"{'' if a is None else a} / {'' if b is None else b}"


def _checked(verified):
    return None if verified is None else words.CHECKED[verified]
