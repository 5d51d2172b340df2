"""The results store's readers: what a store holds, read back and checked as what it stands for
(a label or a folder's name as a folder's own, a figure as a run's, facts as facts), a damaged value
one line naming its sitting. Store (results_store) is these readers and its writer."""

import contextlib
import fnmatch
import functools
import json
import math
from dataclasses import dataclass

from . import ToolError, context as machine_context
from .figures import CONDITIONS, FIGURE_BY_KEY, possible
from .model.codec import from_json
from .model.plan import Context
from .model.report import Report
from .model.runs import Record, Run, check_label
from .report_format import report_fault


@dataclass(frozen=True)
class StoredSitting:
    """A sitting read back from the store: its folder's name, its machine's name in the store, its
    context and its runs, and when it started (which tells apart sittings of one folder's name)."""
    folder: str
    machine: str
    context: Context
    runs: tuple[Run, ...]
    started: str = ""


def check_folder_name(name, where):
    """A sitting's folder's name read back from the store, checked as a folder's own name is: a
    name, never a path."""
    if not isinstance(name, str) or not name or name in (".", "..") or any(c in name for c in "/\\\0") \
            or len(name.encode("utf-8", "surrogatepass")) > 255:
        raise ToolError(f"{where}: a sitting's folder {str(name)[:80]!r} is not a folder's name: a damaged store")
    return name


def _facts(text, where):
    """A sitting's facts read back: an object of fact to text (or null)."""
    facts = json.loads(text)
    if not isinstance(facts, dict) or not all(isinstance(k, str) and (v is None or isinstance(v, str))
                                              for k, v in facts.items()):
        raise ToolError(f"{where}: its facts are {str(facts)[:60]}, not facts of a machine: a damaged store")
    return facts


@contextlib.contextmanager
def _damage_told(store):
    """Whatever a damaged store makes of a read (text that is not UTF-8, JSON that is not JSON, a
    value of another type), as one line naming the store."""
    try:
        with store.backend.errors():
            yield
    except (ValueError, TypeError, KeyError, IndexError, AttributeError) as e:
        raise ToolError(f"{store.path}: a damaged store ({type(e).__name__}: {str(e)[:120]})") from None


def _read(method):
    """A read of the store, its damage told in one line."""
    @functools.wraps(method)
    def read(self, *args, **kwargs):
        with _damage_told(self):
            return method(self, *args, **kwargs)
    return read


class Readers:
    """What a store holds, read back: every reader a method; a damaged store is one line."""

    @_read
    def counts(self):
        return {table: self.execute(f"SELECT count(*) FROM {table}").fetchone()[0]
                for table in ("machines", "configurations", "sittings", "runs")}

    @_read
    def listing(self):
        """The machines, configurations and sittings, each with its runs."""
        machines = [{"name": n, "host": h, "processor": p, "cpus": c, "memory_kib": m, "runs": r}
                    for n, h, p, c, m, r in self.execute(
                        "SELECT m.name, m.host, m.processor, m.cpus, m.memory_kib, count(r.id) FROM machines m "
                        "LEFT JOIN sittings s ON s.machine = m.id LEFT JOIN runs r ON r.sitting = s.id "
                        "GROUP BY m.id ORDER BY m.id")]
        configurations = [{"label": label, "binary_sha256": binary, "runs": r} for label, binary, r in self.execute(
            "SELECT c.label, c.binary_sha256, count(r.id) FROM configurations c LEFT JOIN runs r "
            "ON r.configuration = c.id GROUP BY c.id ORDER BY c.label, c.id")]
        sittings = [{"machine": m, "folder": f, "started": s, "runs": r} for m, f, s, r in self.execute(
            "SELECT m.name, s.folder, s.started, count(r.id) FROM sittings s JOIN machines m ON m.id = s.machine "
            "LEFT JOIN runs r ON r.sitting = s.id GROUP BY s.id, m.name ORDER BY s.started, s.id")]
        return {**self.counts(), "machine_list": machines, "configuration_list": configurations,
                "sitting_list": sittings}

    @_read
    def sitting_names(self):
        return [name for (name,) in self.execute("SELECT folder FROM sittings ORDER BY started, id")]

    @_read
    def sitting_index(self):
        """Every sitting in the order they started, without reading its runs: (folder, started,
        machine, ((label, run, key, paired), ...)), for what needs only to know which runs a sitting
        holds. Sittings that share a folder's name are each a sitting of their own."""
        found = {}
        for sitting, folder, started, machine, label, run, key, paired in self.execute(
                "SELECT s.id, s.folder, s.started, m.name, r.label, r.run, r.key, r.paired FROM sittings s "
                "JOIN machines m ON m.id = s.machine LEFT JOIN runs r ON r.sitting = s.id "
                "ORDER BY s.started, s.id, r.started_at, r.id"):
            where = f"{self.path}: sitting {folder}"
            entry = found.setdefault(sitting, (check_folder_name(folder, where), started, machine, []))
            if label is not None:
                entry[3].append((check_label(label, where), run, key, bool(paired)))
        return [(folder, started, machine, tuple(runs)) for folder, started, machine, runs in found.values()]

    @_read
    def sittings(self, pattern, exact=False):
        """The sittings whose folder's name matches the pattern (fnmatch; `exact`: is it), in the
        order they started: each with its machine's name, its context and its runs as recorded,
        every label, report and figure checked as a folder's are."""
        found = []
        named = ("WHERE s.folder = ? ", (pattern,)) if exact else ("", ())  # a pattern is fnmatch's, below
        for sitting, folder, started, machine in self.execute(
                f"SELECT s.id, s.folder, s.started, m.name FROM sittings s JOIN machines m ON m.id = s.machine "
                f"{named[0]}ORDER BY s.started, s.id", named[1]).fetchall():
            if not exact and not fnmatch.fnmatchcase(folder, pattern):
                continue
            where = f"{self.path}: sitting {folder}"
            check_folder_name(folder, where)
            # The names first, the rest of those that match: a store holds thousands of contexts.
            context_json, labels = self.execute("SELECT context, labels FROM sittings WHERE id = ?",
                                                (sitting,)).fetchone()
            context = from_json(Context, json.loads(context_json), where)
            runs = [self._run_of(folder, where, *row) for row in self.execute(
                "SELECT label, run, record, report, report_text FROM runs WHERE sitting = ? "
                "ORDER BY started_at, id", (sitting,)).fetchall()]
            # As the folder gives them: its plan's configurations in order (the baseline first), then by run.
            order = json.loads(labels) if labels else []
            if not isinstance(order, list):
                raise ToolError(f"{where}: its labels are not a list: a damaged store")
            order += [run.label for run in runs if run.label not in order]
            runs.sort(key=lambda run: (order.index(run.label), run.index))
            found.append(StoredSitting(folder, machine, context, tuple(runs), started))
        return found

    def _run_of(self, folder, where, label, index, record, report, report_text):
        """A run read back, checked: its label a plain name, its number a run's, its report's figures a run's."""
        check_label(label, f"{where}: a run's label")
        named = f"{where}: {label} run {index}"
        if not isinstance(index, int) or not 0 <= index <= 10**6:
            raise ToolError(f"{named}: not a run's number: a damaged store")
        read = from_json(Report, json.loads(report), named)
        fault = report_fault(read)
        if fault:
            raise ToolError(f"{named}: {fault}: a damaged store")
        if report_text is not None and not isinstance(report_text, str):
            raise ToolError(f"{named}: its report's text is not text: a damaged store")
        return Run(label, index, f"store:{folder} ({label} run {index})", None,
                   from_json(Record, json.loads(record), named), read, report_text, origin=f"store:{folder}")

    @_read
    def walls(self, context, most=200):
        """The wall times of the newest finished runs (alone, not beside a partner) of the machine
        of this context: what it takes a run, whatever the build."""
        identity = json.dumps(machine_context.machine_identity(context))
        found = []
        for (record,) in self.execute(
                "SELECT r.record FROM runs r JOIN sittings s ON s.id = r.sitting JOIN machine_identities i "
                "ON i.machine = s.machine WHERE i.identity = ? AND r.paired = 0 ORDER BY r.id DESC LIMIT ?",
                (identity, most)):
            read = json.loads(record)
            wall = read.get("wall_s") if isinstance(read, dict) and not read.get("failed") else None
            if isinstance(wall, (int, float)) and not isinstance(wall, bool) and 0 < wall < 86400:
                found.append(float(wall))
        return found

    @_read
    def newest_context(self, machine):
        """The context of the machine's newest sitting."""
        row = self.execute("SELECT s.folder, s.context FROM sittings s JOIN machines m ON m.id = s.machine "
                           "WHERE m.name = ? ORDER BY s.started DESC, s.id DESC LIMIT 1", (machine,)).fetchone()
        if row is None:
            raise ToolError(f"{self.path}: machine {machine} has no sitting")
        return from_json(Context, json.loads(row[1]), f"{self.path}: sitting {row[0]}")

    @_read
    def machines(self):
        return [name for (name,) in self.execute("SELECT name FROM machines ORDER BY id")]

    @_read
    def labels(self, machine):
        return [label for (label,) in self.execute(
            "SELECT r.label FROM runs r JOIN sittings s ON s.id = r.sitting JOIN machines m ON m.id = s.machine "
            "WHERE m.name = ? GROUP BY r.label ORDER BY count(*) DESC, r.label", (machine,))]

    @_read
    def history(self, machine, label, figure):
        """Each sitting of the machine in which the label ran alone (a run beside a partner, in a
        paired matrix, ran under other conditions), in the order they started: its folder, start,
        facts, binaries, the figure's value of each run, and each run's conditions (the machine busy,
        its load). A value that cannot be the figure's, or facts that are not facts, are one line."""
        rows = self.execute(
            "SELECT s.id, s.folder, s.started, s.facts, c.binary_sha256, f.value FROM runs r "
            "JOIN sittings s ON s.id = r.sitting JOIN machines m ON m.id = s.machine "
            "JOIN configurations c ON c.id = r.configuration JOIN figures f ON f.run = r.id AND f.figure = ? "
            "WHERE m.name = ? AND r.label = ? AND r.paired = 0 ORDER BY s.started, s.id, r.run",
            (figure, machine, label))
        known = FIGURE_BY_KEY.get(figure)
        sittings = {}
        for sitting, folder, started, facts, binary, value in rows:
            where = f"{self.path}: sitting {folder}"
            entry = sittings.get(sitting)
            if entry is None:
                entry = sittings[sitting] = {
                    "folder": check_folder_name(folder, where), "started": _text(started, where),
                    "facts": _facts(facts, where), "binaries": [], "values": [],
                    "conditions": {c.key: [] for c in CONDITIONS}}
            if binary and binary not in entry["binaries"]:
                entry["binaries"].append(_text(binary, where))
            if value is not None:
                if known is not None and not possible(known, value):
                    raise ToolError(f"{where}: {label}'s {known.title} of {str(value)[:40]} cannot be a run's: a "
                                    "damaged store")
                entry["values"].append(float(value))
        for sitting, key, value in self.execute(
                "SELECT s.id, f.figure, f.value FROM runs r JOIN sittings s ON s.id = r.sitting "
                "JOIN machines m ON m.id = s.machine JOIN figures f ON f.run = r.id "
                "WHERE m.name = ? AND r.label = ? AND r.paired = 0 "
                f"AND f.figure IN ({', '.join('?' for _ in CONDITIONS)})",
                (machine, label, *(c.key for c in CONDITIONS))):
            if sitting in sittings and value is not None:
                if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
                    raise ToolError(f"{self.path}: sitting {sittings[sitting]['folder']}: {key} of {str(value)[:40]} "
                                    "is not a number: a damaged store")
                sittings[sitting]["conditions"][key].append(float(value))
        return list(sittings.values())


def _text(value, where):
    if not isinstance(value, str):
        raise ToolError(f"{where}: {str(value)[:40]!r} where the store keeps text: a damaged store")
    return value


