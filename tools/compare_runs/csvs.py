"""passes.csv and runs.csv: the runs as rows, for a spreadsheet or another tool."""

import csv
import dataclasses
import io

from .model.runs import Record, Sample

SAMPLE_COLUMNS = tuple(f.name for f in dataclasses.fields(Sample))
# Every field of a run's record that is one value: a field added to the record is a column here.
RECORD_COLUMNS = tuple(f.name for f in dataclasses.fields(Record) if f.name not in ("smaps", "allocator_complaints"))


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
    """A row per run with its record: status, the settings' proofs, times and the kernel's
    rusage, and the allocator's complaints joined in one cell."""
    rows = [("label", "run", *RECORD_COLUMNS, "allocator_complaints")]
    for run in results.runs:
        rows.append((run.label, run.index, *("" if getattr(run.record, c) is None else getattr(run.record, c)
                                              for c in RECORD_COLUMNS), " | ".join(run.record.allocator_complaints)))
    return _text(rows)
