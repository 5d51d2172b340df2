"""Reading bucketbench reports, and the runs of an earlier results.json.

Every comparison first proves that the same workload ran: the figures that the generator's seed
fixes (base-test sum and state, the 15 counters and read sums, the store's shape) must agree.
"""

import json
import re

from . import ToolError

PASS_COUNT = 15
BASE_TEST_SUM = 1952718139
PROMPT = "Press any key"  # the closing pause; its wording is the console's own
LABEL_PATTERN = re.compile(r"[A-Za-z0-9_+-][A-Za-z0-9_.+-]*")

# Line numbers (1-based) of a whole report: the layout is fixed.
BASE_LINE = 5
FIRST_PASS_LINE = 8
LINES_PER_PASS = 5
SUMMARY_LINE = FIRST_PASS_LINE + PASS_COUNT * LINES_PER_PASS


def memory_line(pass_number):
    return FIRST_PASS_LINE + (pass_number - 1) * LINES_PER_PASS


def check_label(label, what):
    """Labels name files in the results folder: no separators, no leading dot."""
    if not LABEL_PATTERN.fullmatch(label or ""):
        raise ToolError(f"{what}: {label!r} is not a plain name (letters, digits, '_', '+', '-' "
                        "or '.', not first)")
    return label


class _Lines:
    """A report's lines with the position of each, for errors that name file and line."""

    def __init__(self, text, source):
        self.source = source
        self.lines = [line.rstrip("\r") for line in text.split("\n")]
        if self.lines and self.lines[-1] == "":
            self.lines.pop()
        self.at = 0

    def fail(self, message):
        raise ToolError(f"{self.source}:{self.at + 1}: {message}")

    def take(self, pattern, what):
        if self.at >= len(self.lines):
            self.fail(f"report ends early: expected {what}")
        line = self.lines[self.at]
        if line.startswith("ERROR:"):
            self.fail(f"the benchmark reported a failure: {line}")
        match = re.fullmatch(pattern, line)
        if not match:
            self.fail(f"expected {what}, got {line!r}")
        self.at += 1
        return match


def _efficiency(text):
    try:
        return float(text)
    except ValueError:
        return float("nan")  # a platform's text for a non-finite value


def parse_report(text, source):
    """Parses one whole report; raises ToolError naming source and line when it is not one."""
    r = _Lines(text, source)
    if not r.lines:
        raise ToolError(f"{source}:1: empty report")
    number = r"(\d+)"
    report = {"base_mb": int(r.take(rf"base test commencing {number}", "'base test commencing'").group(1))}
    r.take("", "a blank line")
    r.take(r"2\^24 dice toss test begins", "'2^24 dice toss test begins'")
    r.take(r"success!", "'success!'")
    m = r.take(rf"{number} ms sum: {number} state: {number}", "the base-test time, sum and state")
    report.update(base_test_ms=int(m.group(1)), base_sum=int(m.group(2)), base_state=m.group(3))
    r.take("", "a blank line")
    r.take(r"data test begins", "'data test begins'")
    passes = []
    for index in range(1, PASS_COUNT + 1):
        m = r.take(rf"items: {number} mem used: {number} mb, eff: (\S+)", f"the memory line of pass {index}")
        items, mem_mb, eff = int(m.group(1)), int(m.group(2)), _efficiency(m.group(3))
        r.take(r"reading 16m items test begins", f"the read line of pass {index}")
        r.take(r"success!", "'success!'")
        m = r.take(rf"done: {number} ms, sum: {number}", f"the read time and sum of pass {index}")
        r.take("", "a blank line")
        passes.append({"pass": index, "items": items, "mem_mb": mem_mb, "efficiency": eff,
                       "read_ms": int(m.group(1)), "read_sum": int(m.group(2))})
    m = r.take(rf"total data: {number} average size (\S+) min/max {number} {number}", "the summary line")
    report["summary"] = {"buckets": int(m.group(1)), "average": float(m.group(2)),
                         "smallest": int(m.group(3)), "largest": int(m.group(4))}
    r.take(r"success!", "'success!'")
    report["phase_ms"] = int(r.take(rf"data: {number}  ms", "the phase time").group(1))
    if r.at < len(r.lines):
        r.take("", "a blank line")
    while r.at < len(r.lines) and r.lines[r.at].startswith(PROMPT):
        r.at += 1
    if r.at < len(r.lines):
        r.fail(f"unexpected text after the report: {r.lines[r.at]!r}")
    report["passes"] = passes
    return report


def fixed_figures(report):
    """(line number, description, value) of every figure that the seed fixes."""
    figures = [(BASE_LINE, "base-test sum", report["base_sum"]), (BASE_LINE, "base-test state", report["base_state"])]
    for p in report["passes"]:
        figures.append((memory_line(p["pass"]), f"pass {p['pass']} counter", p["items"]))
        figures.append((memory_line(p["pass"]) + 3, f"pass {p['pass']} read sum", p["read_sum"]))
    s = report["summary"]
    for key in ("buckets", "average", "smallest", "largest"):
        figures.append((SUMMARY_LINE, f"summary {key}", s[key]))
    return figures


def check_same_workload(runs):
    """Raises ToolError at the first fixed figure in which a run differs from the first run.
    Runs without a report (failed runs) are left out."""
    done = [run for run in runs if run.get("report")]
    if not done:
        return 0
    first = done[0]
    reference = fixed_figures(first["report"])
    for run in done[1:]:
        for (line, what, want), (_, _, got) in zip(reference, fixed_figures(run["report"])):
            if want != got:
                raise ToolError(f"{run['source']}:{line}: {what} is {got}, but {first['source']} has {want}: "
                                "these runs did not do the same work")
    if first["report"]["base_sum"] != BASE_TEST_SUM:
        raise ToolError(f"{first['source']}:{BASE_LINE}: base-test sum {first['report']['base_sum']} "
                        f"is not {BASE_TEST_SUM}")
    return len(reference)


def read_text(path):
    try:
        with open(path, encoding="utf-8", errors="strict") as f:
            return f.read()
    except UnicodeDecodeError:
        raise ToolError(f"{path}:1: not a bucketbench report (not UTF-8 text)") from None
    except OSError as e:
        raise ToolError(f"{path}: cannot read: {e.strerror}") from None


REPORT_KEYS = ("base_mb", "base_test_ms", "base_sum", "base_state", "phase_ms", "summary", "passes")


def runs_from_results(path, label=None):
    """The finished runs of an earlier results.json, with their labels (or all under `label`
    when the file has one label, else `label.original`)."""
    try:
        document = json.loads(read_text(path))
    except json.JSONDecodeError as e:
        raise ToolError(f"{path}:{e.lineno}: not a results.json: {e.msg}") from None
    if not isinstance(document, dict) or document.get("tool") != "compare-runs" or not isinstance(
            document.get("runs"), list):
        raise ToolError(f"{path}:1: not a results.json written by compare-runs")
    finished = [run for run in document["runs"] if isinstance(run, dict) and run.get("report")]
    if not finished:
        raise ToolError(f"{path}: no finished run in it")
    labels = list(dict.fromkeys(run.get("label") for run in finished))
    runs = []
    for run in finished:
        original = check_label(run.get("label"), f"{path}: a label")
        report = run["report"]
        missing = [key for key in REPORT_KEYS if key not in report]
        if missing:
            raise ToolError(f"{path}: {original} run {run.get('run')}: no {', '.join(missing)} in its report")
        if label is None:
            new_label = original
        else:
            new_label = label if len(labels) == 1 else f"{label}.{original}"
        record = dict(run.get("record") or {})
        runs.append({"label": new_label, "run": None, "source": f"{path} ({original} run {run.get('run')})",
                     "config": run.get("config"), "report": report, "record": record,
                     "report_text": run.get("report_text")})
    return runs, document.get("context")
