"""The results folder: the name of every file in it, and every read and write of them.

A matrix's folder is made and named before the first run; its plan is written first, its
context when it starts and again when it ends, and each run's report, stderr and record the
moment the run ends, the record last. A session holds the folder's lock while it writes.
"""

import contextlib
import datetime
import errno
import json
import os
import re

from . import ToolError
from .reach import MAX_RUNS
from .files import CLOEXEC, NO_FOLLOW, PARTIAL, read_json, read_optional, read_text, write_atomically
from .model.codec import from_json, to_json
from .model.plan import Context, Plan
from .model.results import Finding, Kind
from .model.runs import Record, check_label
from .report_format import run_from_text
from .system import try_lock

PLAN = "plan.json"
CONTEXT = "context.json"
RUNS = "runs"
LOCK = ".lock"
REPORT, STDERR, RECORD = ".txt", ".stderr", ".json"
STDERR_FILE_LIMIT = 16 << 20  # the tool keeps 8 MiB of a run's stderr and a line on the rest
# The outputs of a comparison (outputs.py renders each), and those of a history.
PAGE, SUMMARY, RESULTS, RUNS_CSV, PASSES_CSV = "report.html", "summary.md", "results.json", "runs.csv", "passes.csv"
HISTORY_FILES = ("history.md", "history.json", "history.html")

# Every file of a results folder and what it holds; docs/comparing.md shows this table.
LAYOUT = (
    (PAGE, "one self-contained page to open in a browser, with no network: the header with what decides a "
           "comparison and loud marks for what went wrong, the answer a label a sentence, the verdicts coloured by "
           "verdict beside a chart per figure of each label's ratio with its interval, per-pass charts, the sortable "
           "runs with each report and stderr in place, the warnings and the method"),
    (SUMMARY, "first the answer, a label a sentence; per label the median of each figure with its interval (or its "
              "range); against the baseline the ratio, the interval its verdict is read from, the verdict and p; the "
              "method and every warning"),
    (RESULTS, "everything as data: the context, the plan, every run (record, report, figures), statistics, "
              "comparisons, and the findings with their kind, values and sentence (below)"),
    (RUNS_CSV, "one row per run: every field of its record, then each of its figures"),
    (PASSES_CSV, "one row per run and pass: items, memory, efficiency, read time and sum, and Rss, Pss, Anonymous "
                 "and AnonHugePages sampled during the reads (KiB)"),
    ("working_set, read_time, bytes_per_value .png/.svg, and huge_pages where some run had huge pages",
     "per pass, each label's median with a band from its smallest to its largest run; an SVG carries no date, so "
     "the same runs give the same bytes"),
    (PLAN, "the plan: configurations, runs, shuffle seed, the order of every round; written before the first run"),
    (CONTEXT, "what the machine had; written when the matrix starts and again when it ends"),
    (f"{RUNS}/LABEL-N{REPORT}, {STDERR}, {RECORD}", "each run's report, stderr and record, written as the run ended, "
                                                      "the record last: a run counts once its record is there"),
    (LOCK, "the lock of the session that writes the folder, with its pid and when it started; gone when it ends"),
)


def run_id(label, index):
    return f"{label}-{index}"


def run_base(folder, label, index):
    return os.path.join(folder, RUNS, run_id(label, index))


# --- the folder -------------------------------------------------------------------------------

def default_name(stem):
    return f"{stem}-{datetime.datetime.now():%Y%m%d-%H%M%S}"


# The results store in a results root, beside its folders: every finished run of them, kept.
STORE_NAME = "store.sqlite"


def make_folder(results_root, name, numbered=False):
    """Creates the results folder before any work, so that an unwritable place fails at once.
    A default name taken already (another matrix of the same second) gets -2, -3, ...; a name
    given is refused when taken."""
    if os.path.exists(results_root) and not os.path.isdir(results_root):
        raise ToolError(f"--results {results_root}: a file, not a folder")
    try:
        os.makedirs(results_root, exist_ok=True)
    except OSError as e:
        raise ToolError(f"cannot create the results folder {results_root}: {e.strerror}") from None
    number = 1
    while True:
        folder = os.path.join(results_root, name if number == 1 else f"{name}-{number}")
        try:
            os.mkdir(folder)
            return folder
        except FileExistsError:
            if numbered:
                number += 1
                continue
            if os.path.isdir(folder) and empty(folder):
                holder = lock_holder(folder)
                if holder:
                    raise ToolError(f"{folder}: another compare-runs is starting a matrix in this folder ({holder}): "
                                    "choose another --name") from None
                raise ToolError(f"{folder}: an empty results folder is in the way (a matrix that never started, "
                                "and no compare-runs holds it): remove it, or choose another --name") from None
            what = "results folder" if os.path.isdir(folder) else "file"
            raise ToolError(f"{folder}: a {what} of that name exists already (use another --name"
                            + (", or --resume it)" if what == "results folder" else ")")) from None
        except OSError as e:
            raise ToolError(f"cannot create the results folder {folder}: {e.strerror}") from None


def own_folder(results_root, stem, *names):
    """A folder of the results root that a command keeps for what it names (a history: its
    configuration and machine) and brings up to date at each call: made where missing, its
    files replaced whole. A name from the store becomes part of its name only as its safe characters."""
    safe = "-".join(re.sub(r"[^A-Za-z0-9_.+-]", "_", name).strip("._")[:60] or "x" for name in names)
    folder = os.path.join(results_root, f"{stem}-{safe}")
    if os.path.lexists(results_root) and not os.path.isdir(results_root):
        raise ToolError(f"--results {results_root}: a file, not a folder")
    if os.path.islink(folder) or (os.path.lexists(folder) and not os.path.isdir(folder)):
        raise ToolError(f"{folder}: not a folder of the tool's own: remove it")
    try:
        os.makedirs(folder, exist_ok=True)
    except OSError as e:
        raise ToolError(f"cannot create the results folder {folder}: {e.strerror}") from None
    return folder


def new_locked_folder(results_root, name, numbered=False):
    """make_folder, with its lock taken at once (a folder that cannot be locked is removed, so
    that it is not in the way of the next try); returns the folder and its entered Lock."""
    folder = make_folder(results_root, name, numbered)
    lock = Lock(folder)
    try:
        lock.__enter__()
    except ToolError:
        discard(folder)
        raise
    return folder, lock


def lock_holder(folder):
    """Who holds the folder's lock (its line), or None when nobody does."""
    path = os.path.join(folder, LOCK)
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError:
        return None
    with os.fdopen(fd, "r", encoding="utf-8", errors="replace") as f:
        try:
            free = try_lock(f, shared=True)
        except OSError:
            free = False
        if not free:
            return f.read(200).strip() or "a process that has not written its line yet"
    return None


def empty(folder):
    """Whether a folder holds nothing but, at most, its lock."""
    try:
        return not [name for name in os.listdir(folder) if name != LOCK]
    except OSError:
        return False


def discard(folder):
    """A folder that a session made and could not start in: removed when it holds nothing."""
    if empty(folder):
        try:
            os.unlink(os.path.join(folder, LOCK))
        except OSError:
            pass
        try:
            os.rmdir(folder)
        except OSError:
            pass


def is_matrix(item):
    """Whether a path is a matrix's results folder (it has a plan)."""
    return os.path.isdir(item) and os.path.exists(os.path.join(item, PLAN))


class Lock:
    """The folder's lock, held for a whole session: a second writer is refused in one line that
    names the holder. The kernel drops the lock with its holder, so a killed tool leaves none; a
    clean end takes the lock's file away too. Whoever holds it is the folder's only writer: it
    refuses a folder with a symbolic link among its files (a write would follow it out of the
    folder), and clears the partial files a killed writer left behind."""

    def __init__(self, folder):
        self.folder = folder
        self.path = os.path.join(folder, LOCK)
        self.file = None
        self.held = False

    def __enter__(self):
        if self.file is not None:  # taken already, as its folder was made
            return self
        for _ in range(3):  # a holder ending meanwhile takes the file away: open it anew
            self.file = self._open()
            try:
                taken = try_lock(self.file)
            except OSError as e:
                self.__exit__()
                raise ToolError(f"{self.path}: cannot lock the folder: {e.strerror}") from None
            if not taken:
                holder = self.file.read(200).strip() or "unknown"
                self.__exit__()
                raise ToolError(f"{self.folder}: another compare-runs is writing this folder ({holder}); wait for it "
                                "to end, or stop it first")
            if self._current():
                self.held = True
                break
            self.file.close()
            self.file = None
        else:
            raise ToolError(f"{self.path}: the folder's lock keeps changing: another compare-runs is starting here")
        try:
            refuse_links(self.folder)
            clear_partials(self.folder)
            self.file.seek(0)
            self.file.truncate()
            self.file.write(f"pid {os.getpid()}, started {datetime.datetime.now().isoformat(timespec='seconds')}\n")
            self.file.flush()
        except OSError as e:
            self.__exit__()
            raise ToolError(f"{self.path}: cannot write the folder's lock: {e.strerror}") from None
        except ToolError:
            self.__exit__()
            raise
        return self

    def _open(self):
        try:
            fd = os.open(self.path, os.O_RDWR | os.O_CREAT | NO_FOLLOW | CLOEXEC, 0o644)
        except OSError as e:
            if e.errno == errno.ELOOP:
                raise ToolError(f"{self.path}: a symbolic link, not the folder's lock: remove it") from None
            raise ToolError(f"{self.path}: cannot open the folder's lock: {e.strerror}") from None
        return os.fdopen(fd, "r+", encoding="utf-8")

    def _current(self):
        """Whether the locked file is the one at the lock's name (not one a holder took away meanwhile)."""
        try:
            now = os.lstat(self.path)
        except OSError:
            return False
        mine = os.fstat(self.file.fileno())
        return (now.st_dev, now.st_ino) == (mine.st_dev, mine.st_ino)

    def __exit__(self, *_):
        if self.file:
            if self.held and self._current():
                with contextlib.suppress(OSError):
                    os.unlink(self.path)  # while still held: whoever opens it next makes a new one
            self.file.close()  # the lock goes with the descriptor
            self.file = None
            self.held = False


def _members(folder):
    """The paths of the folder's files and of its runs' files."""
    for where in (folder, os.path.join(folder, RUNS)):
        if os.path.isdir(where) and not os.path.islink(where):
            yield from (os.path.join(where, name) for name in sorted(os.listdir(where)))


def refuse_links(folder):
    """ToolError naming the first symbolic link among the folder's files."""
    for path in _members(folder):
        if os.path.islink(path):
            raise ToolError(f"{path}: a symbolic link in the results folder, where the tool writes only files of its "
                            "own: remove it")
    runs = os.path.join(folder, RUNS)
    if os.path.lexists(runs) and not os.path.isdir(runs):
        raise ToolError(f"{runs}: not a folder, where the runs' files go: remove it")


def clear_partials(folder):
    """The partial files that a writer killed in the middle of a write left behind: removed."""
    for path in _members(folder):
        if path.endswith(PARTIAL):
            os.unlink(path)


# --- the plan and the context ------------------------------------------------------------------

def save_plan(folder, plan):
    write_atomically(os.path.join(folder, PLAN), json.dumps(to_json(plan), indent=2) + "\n")


def load_plan(folder):
    """The plan of a matrix's folder, checked (check_plan): any fault is one line naming the file,
    before anything runs."""
    path = os.path.join(folder, PLAN)
    if not os.path.lexists(path):
        if os.path.isdir(folder) and empty(folder):
            raise ToolError(f"{folder}: an empty folder (a matrix that never started): remove it, and start the "
                            "matrix anew")
        raise ToolError(f"{folder}: not a results folder of a matrix (no {PLAN})")
    return check_plan(from_json(Plan, read_json(path, "a plan"), path), path)


SHA256 = re.compile(r"[0-9a-f]{64}")


def check_plan(plan, path):
    """A plan read from a file, checked as strictly as a configuration file: labels that are plain
    names and unique, runs within bounds, an order of every round that holds each label once, a
    threshold and a budget that can judge and bound, and binaries named by their content."""
    labels = [config.label for config in plan.configs]
    for label in labels:
        check_label(label, f"{path}: a configuration's label")
    if not labels or len(set(labels)) != len(labels):
        raise ToolError(f"{path}: the configurations' labels must be there and differ: {', '.join(labels)}")
    if not 1 <= plan.runs <= MAX_RUNS or not plan.runs <= plan.largest <= MAX_RUNS:
        raise ToolError(f"{path}: runs {plan.runs} and max_runs {plan.max_runs} must lie from 1 to {MAX_RUNS}, "
                        "max_runs not below runs")
    if len(plan.order) != plan.largest:
        raise ToolError(f"{path}: the order has {len(plan.order)} rounds, not the {plan.largest} of the plan")
    each = plan.design.round_labels(labels)
    if not each:
        raise ToolError(f"{path}: a {plan.design.name} plan needs a configuration beside the first")
    for number, labels_of_round in enumerate(plan.order, start=1):
        if sorted(labels_of_round) != sorted(each):
            raise ToolError(f"{path}: round {number} of the order runs {', '.join(labels_of_round) or 'nothing'}, "
                            f"not each of {', '.join(each)} once")
    if plan.threshold is not None and not 0 <= plan.threshold < 1:
        raise ToolError(f"{path}: threshold {plan.threshold} is not a share from 0 to below 1")
    if plan.budget_s is not None and not 0 < plan.budget_s < float("inf"):
        raise ToolError(f"{path}: budget_s {plan.budget_s} is not a length of time")
    for what, sha in [("binary_sha256", plan.binary_sha256)] + [(f"{c.label}'s binary_sha256", c.binary_sha256)
                                                               for c in plan.configs if c.binary_sha256 is not None]:
        if not SHA256.fullmatch(sha):
            raise ToolError(f"{path}: {what} {sha[:80]!r} is not a sha256")
    return plan


def save_context(folder, context):
    write_atomically(os.path.join(folder, CONTEXT), json.dumps(to_json(context), indent=2) + "\n")


def load_context(folder):
    path = os.path.join(folder, CONTEXT)
    return from_json(Context, read_json(path, "a context.json"), path)


# --- the runs ---------------------------------------------------------------------------------

def save_run(folder, run):
    """The run's report, stderr and record; the record is written last, so a run counts as done
    only when all three are there."""
    base = run_base(folder, run.label, run.index)
    write_atomically(base + REPORT, run.report_text or "")
    write_atomically(base + STDERR, run.stderr or "")
    write_atomically(base + RECORD, json.dumps(to_json(run.record), indent=2) + "\n")


def save_report_copy(folder, run):
    """A saved run's report, kept in a reports folder as a matrix keeps its runs'."""
    os.makedirs(os.path.join(folder, RUNS), exist_ok=True)
    write_atomically(run_base(folder, run.label, run.index) + REPORT, run.report_text or "")


def load_runs(folder, plan, strict=True):
    """Every run of the plan that has a record in the folder, parsed again from its report, in
    the order of the configurations as given (the first is the baseline), then of the runs; and
    the findings about the folder: planned runs up to the last round reached that have no
    record, and files that belong to no planned run. A record whose report is missing is one
    error line; with strict=False (a resume, which runs it again) it does not count."""
    runs, findings, missing = [], [], []
    known = set()
    planned = {label: sorted(index for index, other in plan.planned_runs() if other == label)
               for label in (c.label for c in plan.configs)}
    for config in plan.configs:
        for index in planned[config.label]:
            base = run_base(folder, config.label, index)
            known.update(os.path.basename(base) + suffix for suffix in (REPORT, STDERR, RECORD))
            if not os.path.exists(base + RECORD):
                missing.append((config.label, index))
                continue
            record = from_json(Record, read_json(base + RECORD, "a run's record"), base + RECORD)
            if not os.path.exists(base + REPORT):
                if strict:
                    raise ToolError(f"{base}{REPORT}: missing, though the run's record says it ended; --resume "
                                    "runs it again")
                continue
            text = read_text(base + REPORT, "a run's report")
            runs.append(run_from_text(config.label, index, config, record, text,
                                      read_optional(base + STDERR, "a run's stderr", STDERR_FILE_LIMIT),
                                      source=base + REPORT))
    reached = max((plan.round_of(run.label, run.index) for run in runs), default=0)
    gaps = [run_id(label, index) for label, index in missing if plan.round_of(label, index) <= reached]
    if gaps:
        findings.append(Finding(Kind.MISSING_RECORDS, values={"runs": gaps}))
    stray = sorted(set(_listing(os.path.join(folder, RUNS))) - known)
    if stray:
        findings.append(Finding(Kind.STRAY_FILES, values={"files": [f"{RUNS}/{name}" for name in stray]}))
    return runs, findings


def _listing(path):
    try:
        return os.listdir(path)
    except OSError:
        return []
