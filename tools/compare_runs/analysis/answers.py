"""The answer a label: its verdicts in one place, and where the sum of read times is open, what
the runs would find of a difference and how many runs a label would need."""

from .. import power, reach
from ..figures import READS
from ..model.results import Answer, Decision
from .runs import logs


def question(row):
    """The question a row answers, by name: the label (its row of all runs), or a configuration's
    machine against another; None for a machine's own row beside the row of all runs."""
    if row.machine is None:
        return row.label
    if row.baseline_machine is not None:  # a comparison of machines: said as one
        return f"{row.label} on {row.machine} against " + ("" if row.label == row.baseline else
                                                          f"{row.baseline} on ") + row.baseline_machine
    return None


def decisions(comparisons):
    """Per question: the figures of each verdict, in the figures' order."""
    found = {}
    for row in comparisons:
        if question(row) is not None:
            found.setdefault(question(row), {}).setdefault(row.verdict.value, []).append(row.figure)
    return tuple(Decision(label, {v: tuple(keys) for v, keys in verdicts.items()}) for label, verdicts in found.items())


ANSWER_DIFFERENCE = 0.10  # what an open answer says these runs find, and how many runs would
ANSWER_SAMPLES = 1000  # generated matrices behind that power: a sentence's rounded figure


def answers(comparisons, table):
    """Per question, its verdicts with their ratios; where the sum of read times is open, the power
    of these runs for a 10% difference in it, and the runs a label that would find it, from the
    spread of these runs (power.measured: its upper bound)."""
    rows = {}
    for row in comparisons:
        if question(row) is not None:
            rows.setdefault(question(row), []).append(row)
    found = []
    for name, mine in rows.items():
        verdicts = {}
        for row in mine:
            verdicts.setdefault(row.verdict.value, []).append((row.figure, row.ratio))
        reads = next((row for row in mine if row.figure == READS and row.verdict.wants_runs and row.level), None)
        power_of = _reads_power(table, reads) if reads is not None else {}
        found.append(Answer(name, {verdict: tuple(items) for verdict, items in verdicts.items()}, mine[0].n,
                            **power_of))
    return tuple(found)


def _reads_power(table, row):
    """What the runs of a row find of ANSWER_DIFFERENCE in the sum of read times, and the runs that
    would find it with 80% power, at the row's level; nothing where the runs give no spread."""
    if row.machine is None:  # each machine's runs a group of their own: machines are never pooled
        sides = [(machine, machine) for machine in table.machines()] if len(table.machines()) > 1 else [(..., ...)]
    else:
        sides = [(row.machine, row.baseline_machine or row.machine)]
    groups = [logs(table.values(label, READS, machine=machine)) for mine, theirs in sides
              for label, machine in ((row.label, mine), (row.baseline, theirs))]
    groups = [values for values in groups if values is not None]
    spread = power.measured(groups)
    if spread is None:
        return {}
    n = max(2, min(row.n, row.baseline_n))
    ratio = 1 + ANSWER_DIFFERENCE
    return {"difference": ANSWER_DIFFERENCE,
            "found": power.detection(n, spread, ratio, row.level, samples=ANSWER_SAMPLES),
            "needed": power.runs_for(ANSWER_DIFFERENCE, spread, row.level, 2, reach.MAX_RUNS,
                                     samples=ANSWER_SAMPLES)}
