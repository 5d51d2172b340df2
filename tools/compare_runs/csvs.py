"""passes.csv and runs.csv: the runs as rows, for a spreadsheet or another tool."""

import csv
import dataclasses
import io

from .figures import DESCRIBED
from .model.runs import Record, Sample

SAMPLE_COLUMNS = tuple(f.name for f in dataclasses.fields(Sample))
# Every field of a run's record that is one value, named as results.json names it: a field added to
# the record is a column here; and every figure of the registry, a column after them.
RECORD_FIELDS = tuple((f.metadata.get("json", f.name), f.name) for f in dataclasses.fields(Record)
                      if f.name not in ("smaps", "allocator_complaints"))


def _text(rows):
    text = io.StringIO()
    csv.writer(text, lineterminator="\n").writerows(rows)
    return text.getvalue().encode("utf-8")


def passes_csv(results):
    """A row per finished run and pass, with the memory sampled while the pass's reads ran."""
    rows = [("label", "run", "pass", "items", "mem_mb", "efficiency", "read_ms", "read_sum", *SAMPLE_COLUMNS)]
    for run in results.runs:
        if not run.finished:
            continue
        for sp in run.sampled_passes():
            p = sp.report
            sampled = ["" if sp.sample is None or getattr(sp.sample, c) is None else getattr(sp.sample, c)
                       for c in SAMPLE_COLUMNS]
            rows.append((run.label, run.index, p.number, p.items, p.mem_mb, p.efficiency, p.read_ms, p.read_sum,
                         *sampled))
    return _text(rows)


def runs_csv(results):
    """A row per run with its record (status, the settings' proofs, times and the kernel's rusage,
    the allocator's complaints joined in one cell) and its figures (empty for a run that did not
    finish, or cannot tell one)."""
    figures = {(f.label, f.run): f.values for f in results.figures}
    rows = [("label", "run", *(name for name, _ in RECORD_FIELDS), "allocator_complaints",
             *(figure.key for figure in DESCRIBED))]
    for run in results.runs:
        values = figures.get((run.label, run.index), {})
        rows.append((run.label, run.index, *_empty_none(getattr(run.record, attr) for _, attr in RECORD_FIELDS),
                     " | ".join(run.record.allocator_complaints),
                     *_empty_none(values.get(figure.key) for figure in DESCRIBED)))
    return _text(rows)


def _empty_none(values):
    return ("" if value is None else value for value in values)
