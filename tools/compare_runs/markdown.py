"""summary.md: the tables a person reads, rendered from the results. The tables come from
tables.py and the sentences from words.py; this module decides only the Markdown."""

from . import tables, words
from .figures import FIGURE_BY_KEY


def table(t):
    """A table model in Markdown."""
    lines = ["| " + " | ".join(t.header) + " |",
             "|" + "".join("---:|" if numeric else "---|" for numeric in t.numeric)]
    lines += ["| " + " | ".join(cell.text for cell in row) + " |" for row in t.rows]
    return lines


def render(results):
    """summary.md: what the runs had, medians with their intervals, then each label against the
    baseline, then the method, the numbers of runs and every finding."""
    context = results.context
    lines = []
    if results.answers:
        lines += [f"The answer, against {results.baseline}:", ""]
        lines += [f"- {words.answer(a, results.threshold)}" for a in results.answers] + [""]
    if results.mode == "run":
        lines += ["What the runs had:", ""] + [f"- {fact}" for fact in words.context_facts(context)] + [""]
    else:
        for source in context.earlier_results:
            lines += [f"What the runs of {source.results} had:", ""] + \
                ([f"- {fact}" for fact in words.context_facts(source.context)] if source.context else
                 ["- not recorded"]) + [""]
    if results.interrupted:
        lines += [f"**{words.interrupted(results)}.**", ""]
    if results.failed_runs:
        lines += ["**Failed runs** (left out of every figure):", ""]
        lines += [f"- {f.run}: {f.cause}" for f in results.failed_runs]
        lines.append("")
    lines += [f"Per label, {words.median_interval(results.method)}:", ""]
    lines += table(tables.medians(results)) + [""]
    labels = list(results.statistics)
    if len(labels) > 1 or results.machine_statistics:
        every = tables.comparisons(results)
        if every.rows:
            lines += [f"Against {results.baseline}: ratio ×r [interval], verdict (uncorrected p):", ""]
            lines += table(every) + [""]
        if results.machines:
            lines += [f"Per machine ({', '.join(results.machines)}): each label against {results.baseline} on the "
                      f"same machine, and each configuration on one machine against it on {results.baseline_machine} "
                      "(or, where a label shares no machine with the baseline, against the baseline's):", ""]
            lines += table(tables.comparisons(results, per_machine=True)) + [""]
    if results.pairs:
        lines += [f"Pairs (paired: each run of a label ran together with a run of {results.baseline}; each pair's "
                  f"ratio of the label's side to {results.baseline}'s):", ""]
        lines += table(tables.pairs(results)) + [""]
    counts = ", ".join(f"{label} {results.runs_of(label)}" for label in labels)
    lines.append(words.method(results) + f" Runs per label: {counts}. Efficiency is shown as a difference in points, "
                 f"with no verdict (it follows the working set). Every finished run's fixed figures agree "
                 f"({results.fixed_figures} per report).")
    if results.findings:
        lines += ["", "Warnings:", ""]
        lines += [f"- {sentence}" for sentence in words.findings(results.findings)]
    return ("\n".join(lines) + "\n").encode("utf-8")


def render_noise(noise, chosen):
    """The noise analysis's chosen tables, as Markdown bytes."""
    out = []
    for title, t in tables.noise_tables(noise, chosen):
        out += [f"### {title}", ""] + table(t) + [""]
    return "\n".join(out).encode("utf-8")


def render_history(h, store):
    """history.md: the machine's sittings of one configuration, each step judged, and the method."""
    figure = FIGURE_BY_KEY[h.figure]
    lines = [f"# {h.label} on {h.machine}: {figure.title}, sitting by sitting", "",
             f"From the results store {store}: {len(h.sittings)} sitting(s), "
             f"{sum(s.described.n for s in h.sittings)} run(s).", ""]
    lines += [f"**{words.history_newest(h)}**", ""]
    if any(step.verdict is None for step in h.steps):
        lines += [words.TOO_FEW_SITTINGS, ""]
    lines += table(tables.history(h)) + ["", words.history_method(h)]
    return ("\n".join(lines) + "\n").encode("utf-8")
