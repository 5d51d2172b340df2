"""The view of a comparison as text: the answer first, what the runs had, the medians, each label
against the baseline (per machine where the runs come from several), the pairs, the method and
every warning. The page (html.render) lays out the same parts with its own template; outputs.summary
writes these blocks as summary.md."""

from .. import tables, words
from ..blocks import Items, Page, Section, Text


def page(results):
    """summary.md's blocks, in the order a reader needs them."""
    blocks = _lead(results)
    blocks += [Text(f"Per label, {words.median_interval(results.method)}:"), tables.medians(results)]
    labels = list(results.statistics)
    blocks += _against(results) if len(labels) > 1 or results.machine_statistics else []
    if results.pairs:
        blocks += [Text(f"Pairs (paired: each run of a label ran together with a run of {results.baseline}; each "
                        f"pair's ratio of the label's side to {results.baseline}'s):"), tables.pairs(results)]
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
