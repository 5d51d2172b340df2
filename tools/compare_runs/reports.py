"""Reports mode's input: saved reports, earlier results.json and a matrix's results folder,
collected into one set of runs in which each run counts once, with the design it ran under
where one design covers them all."""

import dataclasses
import hashlib
import json

from . import ToolError, context, layout, results_json
from .files import read_text
from .model import Collected, EarlierResults, Finding, Kind, Record, check_label, run_from_text, to_json


def collect(items, results_root, folder_name, numbered, baseline=None):
    """The runs of the items, proven to have done the same work, with their context, their
    design and what collecting them found; the results folder made for them."""
    from .analysis import check_same_workload
    if any(layout.is_matrix(item) for item in items):
        if len(items) > 1:
            raise ToolError("a matrix's results folder is analysed again on its own; give its results.json to "
                            "compare it with other runs")
        return _folder(items[0], results_root, folder_name, numbered)
    runs, sources, plans = [], [], []
    for item in items:
        label, sep, path = item.partition("=")
        if not sep:
            label, path = None, item
        if path.endswith(".json"):
            if label is not None:
                check_label(label, item)
            earlier, earlier_context, plan = results_json.read(path, label)
            if plan is not None and not {run.label for run in earlier} <= {c.label for c in plan.configs}:
                raise ToolError(f"{path}: plan: its configurations do not name every run's label")
            runs += [(run, earlier_context) for run in earlier]
            sources.append(EarlierResults(path, earlier_context))
            plans.append((path, plan))
            continue
        if not label or not path:
            raise ToolError(f"{item}: expected LABEL=FILE (a report) or a results.json")
        check_label(label, item)
        runs.append((run_from_text(label, 0, None, Record(), read_text(path, "a bucketbench report"), source=path,
                                   strict=True), None))
        plans.append((path, None))
    runs, findings = once_each(runs)
    plan = None
    if len(plans) == 1 and plans[0][1] is not None:
        plan = plans[0][1]  # one matrix's runs: analysed with its own looks and threshold
    else:
        adaptive = [path for path, p in plans if p is not None and p.largest > p.runs]
        if adaptive:
            findings.append(Finding(Kind.DESIGN_NOT_KEPT, values={"sources": adaptive}))
    # Runs from several machines are told apart by their context; each keeps its machine.
    names = context.machine_names([run_context for _, run_context in runs])
    several = len(names) > 1
    numbered_runs = []  # per label in the order given; one matrix's runs keep their rounds
    for run, run_context in runs:
        machine = names.get(context.machine_identity(run_context)) if several and run_context else None
        index = run.index if plan else 1 + sum(other.label == run.label for other in numbered_runs)
        numbered_runs.append(dataclasses.replace(run, index=index, machine=machine if several else None))
    check_same_workload(numbered_runs)  # before the folder: bad input leaves nothing behind
    labels = list(dict.fromkeys(run.label for run in numbered_runs))
    if baseline is not None and baseline not in labels:
        raise ToolError(f"--baseline {baseline}: no such label (labels: {', '.join(labels)})")
    folder = layout.make_folder(results_root, folder_name, numbered)
    for run in numbered_runs:
        layout.save_report_copy(folder, run)
    machine_context = dataclasses.replace(context.machine_context(), earlier_results=tuple(sources))
    return Collected("reports", tuple(numbered_runs), machine_context, folder, plan, findings=tuple(findings))


def identity(run):
    """What makes a run the run it is: its report (the text, and every figure read from it) and
    its record (its times, rusage and samples)."""
    content = json.dumps([run.report_text, to_json(run.report), to_json(run.record)], sort_keys=True)
    return hashlib.sha256(content.encode("utf-8")).hexdigest()


def once_each(runs):
    """The runs with every run counted once: a run given twice (the same file twice, or an
    earlier comparison's copy of runs given beside their own results) is kept where it came
    first, and named."""
    kept, first, pairs = [], {}, []
    for run, run_context in runs:
        key = identity(run)
        if key in first:
            pairs.append([run.source, first[key]])
            continue
        first[key] = run.source
        kept.append((run, run_context))
    return kept, ([Finding(Kind.DUPLICATE_RUNS, values={"pairs": pairs})] if pairs else [])


def _folder(source, results_root, folder_name, numbered):
    """A matrix's results folder analysed again from its plan, records and context, as when it
    ran: the same looks, the same tables."""
    plan = layout.load_plan(source)
    runs, findings = layout.load_runs(source, plan)
    try:
        machine = layout.load_context(source)
    except ToolError:
        raise ToolError(f"{source}: its {layout.CONTEXT} cannot be read; the runs are in "
                        f"{source}/{layout.RUNS}") from None
    folder = layout.make_folder(results_root, folder_name, numbered)
    return Collected("run", tuple(runs), machine, folder, plan, findings=tuple(findings))
