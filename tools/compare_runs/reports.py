"""Reports mode's input: saved reports, earlier results.json and a matrix's results folder,
collected into one set of runs in which each run counts once, with the design it ran under
where one design covers them all."""

import dataclasses
import hashlib
import json
import os

from . import ToolError, context, layout, results_json
from .analysis import check_same_workload
from .files import read_text
from .model.codec import to_json
from .model.plan import Context, EarlierResults
from .model.results import Collected, Finding, Kind, in_sitting
from .model.runs import Record, check_label
from .report_format import run_from_text, system_of
from .results_store import Store


def collect(items, results_root, folder_name, numbered, baseline=None, store=None, labels=()):
    """The runs of the items, proven to have done the same work, with their context, their
    design and what collecting them found, of the labels chosen (every label, where none are);
    the results folder made for them."""
    if len(items) == 1 and layout.is_matrix(items[0]):
        collected = _folder(items[0], results_root, folder_name, numbered, labels)
        return dataclasses.replace(collected, runs=chosen(collected.runs, labels))
    runs, sources, plans, findings, named = [], [], [], [], {}
    for item in _each_sitting(items, store, named):
        item_runs, source, plan, found = item if isinstance(item, tuple) else _item(item)
        runs += item_runs
        sources += [source] if source else []
        plans.append(plan)
        findings += found
    runs, duplicates = once_each(runs)
    plan, not_kept = _design(plans)
    runs, systems = _systems(runs)
    numbered_runs = _numbered(runs, plan, named)
    numbered_runs = chosen(numbered_runs, labels)
    check_same_workload(numbered_runs)  # before the folder: bad input leaves nothing behind
    labels = list(dict.fromkeys(run.label for run in numbered_runs))
    if baseline is not None and baseline not in labels:
        raise ToolError(f"--baseline {baseline}: no such label (labels: {', '.join(labels)})")
    folder = layout.make_folder(results_root, folder_name, numbered)
    for run in numbered_runs:
        layout.save_report_copy(folder, run)
    machine_context = dataclasses.replace(context.machine_context(), earlier_results=tuple(sources))
    return Collected("reports", tuple(numbered_runs), machine_context, folder, plan,
                     findings=(*findings, *duplicates, *not_kept, *systems))


def _systems(runs):
    """Runs of several systems (a saved report tells Windows or wine by its text, results by their
    context) are never taken for one machine's: a saved report of another system is given a context
    of its system's name, so that it is compared as a machine of its own, and a loud finding says
    which label ran where. Runs of one system are left as they are."""
    def system(run, run_context):
        if run_context is not None:
            return run_context.system
        return system_of(run.report_text or "")
    found = [(run, run_context, system(run, run_context)) for run, run_context in runs]
    if len({name for _, _, name in found if name}) < 2:
        return runs, []
    where = {}
    for run, _, name in found:
        where.setdefault(run.label, [])
        if (name or "unknown") not in where[run.label]:
            where[run.label].append(name or "unknown")
    marked = [(run, run_context if run_context is not None or not name else Context(system=name, host=name))
              for run, run_context, name in found]
    return marked, [Finding(Kind.OTHER_SYSTEMS, values={"systems": {label: ", ".join(names)
                                                                     for label, names in where.items()}})]


def stored(sittings, labels=()):
    """The runs of stored sittings as `reports store:NAME ...` collects them, in memory: no results
    folder is made (the lab's site renders them into pages of its own)."""
    named, runs = {}, []
    for sitting in sittings:
        named[context.machine_identity(sitting.context)] = sitting.machine
        runs += [(run, sitting.context) for run in sitting.runs]
    runs, duplicates = once_each(runs)
    numbered_runs = _numbered(runs, None, named)
    numbered_runs = chosen(numbered_runs, labels)
    sources = tuple(EarlierResults(STORED + sitting.folder, sitting.context) for sitting in sittings)
    return Collected("reports", tuple(numbered_runs), dataclasses.replace(sittings[0].context, earlier_results=sources),
                     None, None, findings=tuple(duplicates))


def chosen(runs, labels):
    """The runs of the labels chosen, in the order they are named (the first is the baseline unless
    --baseline names another); every run where none are; ToolError for a label no run has."""
    if not labels:
        return runs
    known = list(dict.fromkeys(run.label for run in runs))
    unknown = [label for label in labels if label not in known]
    if unknown:
        raise ToolError(f"--labels: no run has the label {', '.join(unknown)} (labels: {', '.join(known)})")
    return [run for label in labels for run in runs if run.label == label]


def _item(item):
    """One item read: its runs, each with its context; the earlier results it came from (None for
    a bare report); (its path, its plan or None); and what reading it found."""
    label, sep, path = item.partition("=")
    if not sep or layout.is_matrix(item):
        label, path = None, item
    if label is not None:
        check_label(label, item)
    if layout.is_matrix(path):
        earlier, earlier_context, plan, found = _matrix_runs(path, label)
    elif path.endswith(".json"):
        earlier, earlier_context, plan = results_json.read(path, label)
        if plan is not None and not {run.label for run in earlier} <= {c.label for c in plan.configs}:
            raise ToolError(f"{path}: plan: its configurations do not name every run's label")
        found = stale(path, earlier)
    else:
        if not label or not path:
            raise ToolError(f"{item}: expected LABEL=FILE (a report), a results.json or a matrix's results folder")
        run = run_from_text(label, 0, None, Record(), read_text(path, "a bucketbench report"), source=path,
                            strict=True)
        return [(run, None)], None, (path, None), []
    return ([(run, earlier_context) for run in earlier], EarlierResults(path, earlier_context), (path, plan),
            list(found))


STORED = "store:"  # an item that names sittings of the results store


def _each_sitting(items, store, named):
    """The items, each store:PATTERN one item per sitting it matches, read as _item reads a folder;
    `named` receives the store's name of each machine it reads, by the machine's identity."""
    for item in items:
        if not item.startswith(STORED):
            yield item
            continue
        with Store(store, create=False) as opened:
            sittings = opened.sittings(item[len(STORED):])
            if not sittings:
                raise ToolError(f"{item}: no sitting of that name in {opened.path} (sittings: "
                                f"{', '.join(opened.sitting_names()) or 'none'})")
        for sitting in sittings:
            name = STORED + sitting.folder
            named[context.machine_identity(sitting.context)] = sitting.machine
            runs = [(run, sitting.context) for run in sitting.runs]
            yield runs, EarlierResults(name, sitting.context), (name, None), []


def _design(plans):
    """The design the runs are analysed under: one matrix's own plan (its looks and threshold)
    when they are one matrix's runs, else none; and a finding where adaptive designs are not kept."""
    if len(plans) == 1 and plans[0][1] is not None:
        return plans[0][1], []
    adaptive = [path for path, p in plans if p is not None and p.largest > p.runs]
    return None, ([Finding(Kind.DESIGN_NOT_KEPT, values={"sources": adaptive})] if adaptive else [])


def _numbered(runs, plan, named=None):
    """The runs numbered per label in the order given (one matrix's runs keep their rounds), each
    with the context of its sitting, and its machine's name where the runs come from several
    machines, told apart by context."""
    names = {**context.machine_names([run_context for _, run_context in runs]), **(named or {})}
    several = len(names) > 1
    numbered = []
    for run, run_context in runs:
        machine = names.get(context.machine_identity(run_context)) if several and run_context else None
        index = run.index if plan else 1 + sum(other.label == run.label for other in numbered)
        numbered.append(dataclasses.replace(run, index=index, machine=machine, sitting=run_context))
    return numbered


def _matrix_runs(folder, label=None):
    """A matrix's results folder as one item among others: its finished runs read from their
    records (what is on disk, whatever its results.json says), its context and its plan, the
    runs relabelled as results.json's are; and what its folder holds amiss."""
    plan = layout.load_plan(folder)
    runs, found = layout.load_runs(folder, plan)
    try:
        machine = layout.load_context(folder)
    except ToolError:
        raise ToolError(f"{folder}: its {layout.CONTEXT} cannot be read; the runs are in "
                        f"{folder}/{layout.RUNS}") from None
    finished = [run for run in runs if run.finished]
    if not finished:
        found = [*found, Finding(Kind.NOTHING_FINISHED, values={"source": folder})]
    several = len(plan.configs) > 1
    rename = (lambda old: old) if label is None else (lambda old: f"{label}.{old}" if several else label)
    finished = [dataclasses.replace(run, label=rename(run.label), source=f"{folder} ({run.label} run {run.index})",
                                    origin=folder) for run in finished]
    return finished, machine, results_json.relabelled(plan, rename), found


def stale(path, listed):
    """A finding when a matrix's results.json lists fewer finished runs than its folder holds on
    disk (written before the matrix was resumed, or killed after it): the folder tells more."""
    folder = os.path.dirname(os.path.abspath(path))
    if not layout.is_matrix(folder):
        return []
    try:
        on_disk = [run for run in layout.load_runs(folder, layout.load_plan(folder))[0] if run.finished]
    except ToolError:
        return []
    if len(on_disk) <= len(listed):
        return []
    return [Finding(Kind.STALE_RESULTS, values={"results": path, "listed": len(listed), "on_disk": len(on_disk),
                                                "folder": folder})]


def identity(run):
    """What makes a run the run it is: its report (every figure read from it)."""
    content = json.dumps(to_json(run.report), sort_keys=True)
    return hashlib.sha256(content.encode("utf-8")).hexdigest()


def once_each(runs):
    """The runs with every run counted once: the same report is the same run however it is given
    (the same file twice, a report beside the results.json that holds it, an earlier comparison's
    copies beside their own results), unless both carry records and the records differ, or their
    contexts name different machines. The
    copy with a record is kept, where the run came first; each copy dropped is named."""
    kept, first, pairs = [], {}, []
    for run, run_context in runs:
        key = identity(run)
        at = next((i for i in first.get(key, ()) if _same(kept[i][0].record, run.record)
                   and _same_machine(kept[i][1], run_context)), None)
        if at is None:
            first.setdefault(key, []).append(len(kept))
            kept.append((run, run_context))
            continue
        earlier = kept[at][0]
        if earlier.record == Record() and run.record != Record():  # keep the copy that says more
            kept[at] = (dataclasses.replace(run, label=earlier.label), run_context)
        pairs.append([run.source, earlier.source])
    return kept, ([Finding(Kind.DUPLICATE_RUNS, values={"pairs": pairs})] if pairs else [])


def _same_machine(a, b):
    """Two copies of a report are of one run only where they ran on one machine (or one of them
    does not say where)."""
    return a is None or b is None or context.machine_identity(a) == context.machine_identity(b)


def _same(a, b):
    """Two records of one report are of one run: equal, or one of them empty (a bare report)."""
    return a == b or a == Record() or b == Record()


def _folder(source, results_root, folder_name, numbered, labels=()):
    """A matrix's results folder analysed again from its plan, records and context, as when it
    ran: the same looks, the same tables (of the labels chosen, at the level its plan fixes)."""
    plan = layout.load_plan(source)
    runs, findings = layout.load_runs(source, plan)
    chosen(runs, labels)  # a label it lacks is one line before the folder is made
    try:
        machine = layout.load_context(source)
    except ToolError:
        raise ToolError(f"{source}: its {layout.CONTEXT} cannot be read; the runs are in "
                        f"{source}/{layout.RUNS}") from None
    folder = layout.make_folder(results_root, folder_name, numbered)
    return Collected("run", in_sitting(runs, machine), machine, folder, plan, findings=tuple(findings))
