"""The designs of a matrix: how its rounds are made of runs. Solo: each round runs every
configuration once, alone, in a shuffled order. Paired: each round runs each label once together
with a run of the baseline (the first configuration), each side pinned to a CPU of its own.

A design owns the labels of its rounds, the slots of a round (what starts together), the runs of
a plan and the round each belongs to, what a request for it must hold, what the machine must
have, and what its comparisons are made of (runs, or pairs). Plan.design chooses it; nothing
else asks which design it has.
"""

from dataclasses import dataclass

from . import formatting as fmt

PEAK_UNKNOWN_KIB = int(2.6 * 2**20)  # a run's peak resident set here when no earlier run tells it


@dataclass(frozen=True)
class PlannedPair:
    """A pair of a paired plan: its number, its round, the label's side (the label's run of that
    round) and the number of the baseline's run beside it. The sides take the two CPUs in turn
    from pair to pair, and the start in turn every two pairs, so that four pairs meet every
    combination of CPU and start order."""
    number: int
    round: int
    label: str
    baseline_run: int

    @property
    def label_cpu(self):
        """The label's side runs on the first of the two CPUs (0) or the second (1)."""
        return (self.number - 1) % 2

    @property
    def label_first(self):
        return (self.number - 1) // 2 % 2 == 0


@dataclass(frozen=True)
class Slot:
    """What starts together: one run, or the two sides of a pair (the label's side first). Each
    run is (label, number)."""
    runs: tuple[tuple[str, int], ...]
    pair: PlannedPair | None = None


class Solo:
    name = "solo"
    unit = "runs"  # what a comparison counts
    extreme = "runs that differ in every pair"  # the most extreme data a comparison of it can have
    sampled = "runs"  # what its comparisons are made of
    paired = False  # as a plan keeps it
    signed_rank = False  # the test of its comparisons: the rank test of runs against runs
    alone = True  # each run has the machine to itself
    method = ""  # what the method says of it

    def sizes(self, n):
        """A comparison's size in words."""
        return f"of {n} against {n} runs"

    def record_problem(self, record):
        """Why a run's record cannot be of this design (None when it can)."""
        return None

    def slot_name(self, plan, slot, finished):
        """How the progress names a slot, `finished` runs being done."""
        (label, index), = slot.runs
        return f"[{finished + 1}] {label} run {index}"

    def slot_note(self, runs):
        """What the note of a finished slot adds to its time."""
        return ""

    def round_labels(self, labels):
        """The labels each round runs, shuffled within it."""
        return list(labels)

    def slots(self, plan, round_index):
        return [Slot(((label, round_index),)) for label in plan.order[round_index - 1]]

    def planned_runs(self, plan):
        """(run number, label) in the order the plan runs them; a run's number is its round."""
        return [(index, label) for index, labels in enumerate(plan.order, start=1) for label in labels]

    def planned_pairs(self, plan):
        return []

    def round_of(self, plan, label, index):
        return index

    def runs_in(self, plan, rounds):
        """How many runs the first `rounds` rounds hold."""
        return rounds * len(plan.configs)

    def request_problem(self, configs, runs, max_runs, baseline, pinned):
        """Why a request for this design cannot be run as asked (None when it can)."""
        return None

    def machine_problem(self, earlier, cpus, available_kib):
        """Why this machine cannot run the design (None when it can)."""
        return None


class Paired(Solo):
    name = "paired"
    unit = "pairs"
    extreme = "pairs whose ratios all lie on one side"
    sampled = "pairs"
    paired = True
    signed_rank = True  # the signed-rank test of the pairs' log ratios
    alone = False  # each side shares the machine with its partner
    method = (" The matrix is paired: each run of a label started together with a run of the baseline, each pinned "
              "to a CPU of its own, the sides taking the CPUs and the start in turn. So each label is compared through "
              "its pairs instead: the ratio is the median of the pairs' Walsh averages (on the logs of each pair's "
              "ratio) and its interval inverts the signed-rank test of those logs (Pratt's mid-ranks, exact), which "
              "holds whether the two sides of a pair share the machine's momentary speed or compete for it. A pair "
              "counts when its sides ran together for at least half of the longer one's time; each pair's ratio is "
              "listed under Pairs.")

    def sizes(self, n):
        return f"of {n} pairs"

    def record_problem(self, record):
        return None if record.pairing is not None else "has no pairing, though its plan is paired"

    def slot_name(self, plan, slot, finished):
        (label, index), (baseline, baseline_run) = slot.runs
        return f"[pair {slot.pair.number}] {label} run {index} with {baseline} run {baseline_run}"

    def slot_note(self, runs):
        """How long both sides ran together."""
        return f" (together {fmt.duration(runs[0].record.pairing.overlap_s)})"

    def round_labels(self, labels):
        return list(labels[1:])  # each is paired with the first

    def slots(self, plan, round_index):
        baseline = plan.configs[0].label
        return [Slot(((pair.label, pair.round), (baseline, pair.baseline_run)), pair)
                for pair in self.planned_pairs(plan) if pair.round == round_index]

    def planned_runs(self, plan):
        """In a paired plan each entry of a round is a pair, and its baseline side is a run of the
        baseline of its own number."""
        baseline = plan.configs[0].label
        return [run for p in self.planned_pairs(plan) for run in ((p.round, p.label), (p.baseline_run, baseline))]

    def planned_pairs(self, plan):
        """Every pair of the plan, in the order it runs them."""
        others = [c.label for c in plan.configs[1:]]
        pairs = []
        for round_index, labels in enumerate(plan.order, start=1):
            for label in labels:
                pairs.append(PlannedPair(len(pairs) + 1, round_index, label,
                                         (round_index - 1) * len(others) + others.index(label) + 1))
        return pairs

    def round_of(self, plan, label, index):
        """A run's own number, but for the baseline, its pair's round."""
        if label != plan.configs[0].label:
            return index
        return next(p.round for p in self.planned_pairs(plan) if p.baseline_run == index)

    def runs_in(self, plan, rounds):
        return rounds * 2 * (len(plan.configs) - 1)

    def request_problem(self, configs, runs, max_runs, baseline, pinned):
        if len(configs) < 2:
            return "--paired pairs each configuration with the first: give at least two in --allocators"
        if max_runs > runs:
            return ("--paired takes a fixed number of pairs (--runs): the paired design records its pairs, and adds no "
                    "rounds")
        if baseline is not None and baseline != configs[0].label:
            return "--paired pairs every configuration with the first: give the baseline first in --allocators"
        if pinned:
            return "--paired pins each side of a pair to a CPU of its own: leave out --pin and pin = true"
        return None

    def machine_problem(self, earlier, cpus, available_kib):
        """It needs two CPUs, and memory for two runs at their peak."""
        if cpus < 2:
            return f"a paired matrix runs two benchmarks at once, each on a CPU of its own; this process may use {cpus}"
        known = earlier is not None and earlier.peak_rss_kib
        peak = earlier.peak_rss_kib if known else PEAK_UNKNOWN_KIB
        if available_kib is not None and available_kib < 2 * peak:
            return (f"a paired matrix needs memory for two runs at their peak, 2 × {peak / 2**20:.1f} GiB "
                    f"({'the largest of earlier runs of this binary' if known else 'a run here'}), and "
                    f"{available_kib / 2**20:.1f} GiB are available")
        return None


SOLO, PAIRED = Solo(), Paired()
DESIGNS = {design.name: design for design in (SOLO, PAIRED)}


def design_of(paired):
    """The design that a plan's `paired` (as results.json keeps it) names: where it is chosen."""
    return PAIRED if paired else SOLO
