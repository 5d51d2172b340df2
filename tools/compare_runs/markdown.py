"""summary.md: the tables a person reads, rendered from the results. The tables come from
tables.py and the sentences from words.py; this module decides only the Markdown."""

from . import tables, words
from .blocks import Charts, Items, Text


def table(t):
    """A table model in Markdown."""
    lines = ["| " + " | ".join(t.header) + " |",
             "|" + "".join("---:|" if numeric else "---|" for numeric in t.numeric)]
    lines += ["| " + " | ".join(cell.text for cell in row) + " |" for row in t.rows]
    return lines


def render(results):
    """summary.md: what the runs had, medians with their intervals, then each label against the
    baseline, then the method, the numbers of runs and every finding."""
    lines = _lead(results)
    lines += [f"Per label, {words.median_interval(results.method)}:", ""]
    lines += table(tables.medians(results)) + [""]
    labels = list(results.statistics)
    lines += _against(results) if len(labels) > 1 or results.machine_statistics else []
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


def _lead(results):
    """The answer first, then what the runs had, and loudly what was interrupted or failed."""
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
    return lines


def _against(results):
    """Each label against the baseline, and per machine where the runs come from several."""
    lines = []
    every = tables.comparisons(results)
    if every.rows:
        lines += [f"Against {results.baseline}: ratio ×r [interval], verdict (uncorrected p):", ""]
        lines += table(every) + [""]
    if results.machines:
        lines += [f"Per machine ({', '.join(results.machines)}): each label against {results.baseline} on the "
                  f"same machine, and each configuration on one machine against it on {results.baseline_machine} "
                  "(or, where a label shares no machine with the baseline, against the baseline's):", ""]
        lines += table(tables.comparisons(results, per_machine=True)) + [""]
    return lines


def page(p):
    """Any view's page as Markdown bytes: its sections in order, charts left out."""
    lines = ([f"# {p.title}", ""] if p.title else []) + ([p.lede, ""] if p.lede else [])
    for section in p.sections:
        shown = [block for block in section.blocks if not isinstance(block, Charts)]
        if not shown:
            continue
        lines += [f"{'#' * section.level} {section.title}", ""] if section.title else []
        lines += [section.lede, ""] if section.lede else []
        for block in shown:
            lines += _block(block) + [""]
    return ("\n".join(lines).rstrip("\n") + "\n").encode("utf-8")


def _block(block):
    if isinstance(block, Text):
        return [f"**{block.text}**" if block.loud or block.lead else block.text]
    if isinstance(block, Items):
        return [f"- {item}" for item in block.items]
    return table(block)
