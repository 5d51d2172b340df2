"""The benchmark's report, line by line: the one place in the tools that knows its text.

The parser, the renderer (used by the tests' stand-in benchmark), the markers that the runner
watches for while a run goes on, and the fixed figures that prove two runs did the same work
all come from the line table below. tests/whole_run.expected, the benchmark's own reference,
is read here too: its placeholders are filled and it is parsed like any report.
"""

from __future__ import annotations

import dataclasses
import math
import os
import re
from dataclasses import dataclass

from . import ToolError
from .files import PROJECT_ROOT, read_text
from .model.report import Pass, Report, Summary
from .model.runs import Run

PASS_COUNT = 15
MAX_FIGURE = 2**32 - 1  # every count, sum, time and memory figure is unsigned 32-bit
BASE_TEST_SUM = 1952718139
PROMPT = "Press any key"  # the closing pause; its wording is the console's own

# Each kind of line: its text with {figure:type} fields, and what it is called in an error.
# Types: n an unsigned decimal, w a run of digits kept as text, f a fraction (any one field,
# so that a platform's text for a non-finite value is read as NaN).
LINE_KINDS = {
    "baseline": ("base test commencing {base_mb:n}", "'base test commencing'"),
    "blank": ("", "a blank line"),
    "base_begins": ("2^24 dice toss test begins", "'2^24 dice toss test begins'"),
    "success": ("success!", "'success!'"),
    "base_result": ("{base_test_ms:n} ms sum: {base_sum:n} state: {base_state:w}", "the base-test time, sum and state"),
    "data_begins": ("data test begins", "'data test begins'"),
    "memory": ("items: {items:n} mem used: {mem_mb:n} mb, eff: {efficiency:f}", "the memory line of pass {pass}"),
    "read_begins": ("reading 16m items test begins", "the read line of pass {pass}"),
    "read_result": ("done: {read_ms:n} ms, sum: {read_sum:n}", "the read time and sum of pass {pass}"),
    "summary": ("total data: {buckets:n} average size {average:f} min/max {smallest:n} {largest:n}",
                "the summary line"),
    "phase_time": ("data: {phase_ms:n}  ms", "the phase time"),
}
HEAD = ("baseline", "blank", "base_begins", "success", "base_result", "blank", "data_begins")
PASS_LINES = ("memory", "read_begins", "success", "read_result", "blank")
TAIL = ("summary", "success", "phase_time", "blank")

# Line numbers (from 1) of the lines that carry fixed figures.
BASE_LINE = HEAD.index("base_result") + 1
SUMMARY_LINE = len(HEAD) + PASS_COUNT * len(PASS_LINES) + 1
REPORT_LINES = len(HEAD) + PASS_COUNT * len(PASS_LINES) + len(TAIL)

# The runner's markers: a pass's reads begin (its memory is sampled then), a pass is built.
READ_PHASE_BEGINS = (LINE_KINDS["read_begins"][0] + "\n").encode()
PASS_BUILT = ("\n" + LINE_KINDS["memory"][0].split(" ", 1)[0]).encode()

# The placeholders of the benchmark's reference report, and a value that fills each.
PLACEHOLDERS = {"<ms>": "0", "<mb>": "0", "<eff>": "1"}
REFERENCE = os.path.join(PROJECT_ROOT, "tests", "whole_run.expected")

_FIELD = re.compile(r"\{(\w+):([nwf])\}")
_PATTERNS = {"n": r"(\d+)", "w": r"(\d+)", "f": r"(\S+)"}


def _compile(text):
    fields, pattern, at = [], "", 0
    for m in _FIELD.finditer(text):
        pattern += re.escape(text[at:m.start()]) + _PATTERNS[m.group(2)]
        fields.append((m.group(1), m.group(2)))
        at = m.end()
    return re.compile(pattern + re.escape(text[at:])), fields


# The figures that the generator's seed fixes, as an error names them.
_FIXED = {"base_sum": "base-test sum", "base_state": "base-test state", "items": "pass {pass} counter",
          "read_sum": "pass {pass} read sum", "buckets": "summary buckets", "average": "summary average",
          "smallest": "summary smallest", "largest": "summary largest"}

_COMPILED = {kind: _compile(text) for kind, (text, _) in LINE_KINDS.items()}


@dataclass(frozen=True)
class Reading:
    """What a reader of a report found: the report when it was whole, otherwise how many
    lines were right before it ended; and whether the closing prompt followed it."""
    report: Report | None
    intact_lines: int
    ended_early: str | None
    prompt: bool
    fixed: tuple  # (line number, description, value) of each fixed figure read


def _value(kind, text):
    if kind == "n":
        return int(text)
    if kind == "w":
        return text
    try:
        return float(text)
    except ValueError:
        return math.nan  # a platform's text for a non-finite value


class _Reader:
    def __init__(self, text, source):
        self.source = source
        self.lines = [line.rstrip("\r") for line in text.split("\n")]
        if self.lines and self.lines[-1] == "":
            self.lines.pop()
        self.at = 0
        self.fixed = []

    def fail(self, message):
        raise ToolError(f"{self.source}:{self.at + 1}: {message}")

    def take(self, kind, pass_number=None):
        """The figures of the next line, which must be of this kind; None at the report's end."""
        if self.at >= len(self.lines):
            return None
        line = self.lines[self.at]
        if line.startswith("ERROR:"):
            self.fail(f"the benchmark reported a failure: {line}")
        pattern, fields = _COMPILED[kind]
        m = pattern.fullmatch(line)
        if not m:
            self.fail(f"expected {LINE_KINDS[kind][1].format(**{'pass': pass_number})}, got {line!r}")
        too_long = [(name, m.group(i + 1)) for i, (name, typ) in enumerate(fields)
                    if typ == "n" and len(m.group(i + 1)) > len(str(MAX_FIGURE))]
        if too_long:
            name, text = too_long[0]
            self.fail(f"{name} {text[:12]}… ({len(text)} digits) is larger than an unsigned 32-bit figure can be")
        values = {name: _value(typ, m.group(i + 1)) for i, (name, typ) in enumerate(fields)}
        too_large = [name for name, value in values.items() if isinstance(value, int) and value > MAX_FIGURE]
        if too_large:
            self.fail(f"{too_large[0]} {values[too_large[0]]} is larger than an unsigned 32-bit figure can be")
        self.at += 1
        self.fixed += [(self.at, _FIXED[name].format(**{"pass": pass_number}), value)
                       for name, value in values.items() if name in _FIXED]
        return values


def read_report(text, source, whole=True):
    """Reads a report line by line. A line that is not what the report has there raises
    ToolError naming source and line. With whole=False a report that simply ends early is
    accepted (a run that ran out of memory) and the Reading says where it ended."""
    r = _Reader(text, source)
    if not r.lines:
        raise ToolError(f"{source}:1: empty report")
    figures, passes = {}, []

    def take(kind, pass_number=None):
        got = r.take(kind, pass_number)
        if got is None:
            raise _EndedEarly(LINE_KINDS[kind][1].format(**{"pass": pass_number}))
        return got

    try:
        for kind in HEAD:
            figures.update(take(kind))
        for number in range(1, PASS_COUNT + 1):
            this = {"number": number}
            for kind in PASS_LINES:
                this.update(take(kind, number))
            passes.append(Pass(**this))
        summary = Summary(**take(TAIL[0]))
        for kind in TAIL[1:3]:
            figures.update(take(kind))
    except _EndedEarly as e:
        if whole:
            r.fail(f"report ends early: expected {e}")
        return Reading(None, r.at, str(e), False, tuple(r.fixed))
    if r.at < len(r.lines):
        r.take("blank")
    prompt = False
    while r.at < len(r.lines) and r.lines[r.at].startswith(PROMPT):
        prompt = True
        r.at += 1
    if r.at < len(r.lines):
        r.fail(f"unexpected text after the report: {r.lines[r.at]!r}")
    report = Report(passes=tuple(passes), summary=summary, **figures)
    r.at = len(HEAD) + PASS_COUNT * len(PASS_LINES) + TAIL.index("phase_time")
    fault = report_fault(report)
    if fault:
        r.fail(fault)
    return Reading(report, REPORT_LINES, None, prompt, tuple(r.fixed))


def report_fault(report):
    """What makes a whole report's figures impossible, in words; None where they can be a run's.
    The data phase holds its reads: its time is never below their sum (each time counts the
    whole milliseconds that pass, and the reads' spans lie within the phase's)."""
    numbers = [report.base_mb, report.base_test_ms, report.base_sum, report.phase_ms,
               report.summary.buckets, report.summary.smallest, report.summary.largest]
    numbers += [value for p in report.passes for value in (p.items, p.mem_mb, p.read_ms, p.read_sum)]
    if any(not 0 <= value <= MAX_FIGURE for value in numbers):
        return "a figure outside an unsigned 32-bit figure's range"
    if len(report.passes) != PASS_COUNT:
        return f"{len(report.passes)} passes, not {PASS_COUNT}"
    reads = sum(p.read_ms for p in report.passes)
    if report.phase_ms < reads:
        return (f"the data phase took {report.phase_ms} ms, less than the {reads} ms of its reads, which it holds: "
                "the report's times do not add up")
    return None


class _EndedEarly(Exception):
    pass


# How the console's pause prompt ends a report, by the system that wrote it: Windows's command
# processor and wine's write their own words, and Windows ends each line with CR LF.
PROMPTS = {"Press any key to continue . . . ": "Linux", "Press any key to continue... ": "wine"}


def system_of(text):
    """The system a saved report was written on, as its text tells: Windows (its lines end in CR
    LF), wine (its prompt's words), Linux (this tool's port's prompt); None where it does not tell."""
    if "\r\n" in text:
        return "Windows"
    last = text.rstrip("\n").rsplit("\n", 1)[-1]
    return PROMPTS.get(last)


def base_test_of(line):
    """The base test's time (ms) of a report's line, where it is the line that tells it; else None."""
    m = _COMPILED["base_result"][0].fullmatch(line.rstrip("\r"))
    return int(m.group(1)) if m else None


def parse_report(text, source):
    """Every figure of one whole report; ToolError naming source and line when it is not one."""
    return read_report(text, source).report


def run_from_text(label, index, config, record, text, stderr=None, source=None, strict=False):
    """A run from the text of its report: parsed when the record does not already say it failed.
    A report that is not whole fails the run or, when strict, raises ToolError."""
    source = source or f"{label} run {index}"
    report = None
    if record.failure is None:
        try:
            report = parse_report(text, source)
        except ToolError as e:
            if strict:
                raise
            record = dataclasses.replace(record, failure=f"its report is not whole: {e}")
    return Run(label, index, source, config, record, report, report_text=text, stderr=stderr)


def _format(kind, values):
    def one(m):
        value = values[m.group(1)]
        if m.group(2) == "f" and math.isnan(value):
            return "-nan" if math.copysign(1.0, value) < 0 else "nan"  # as glibc's stream writes it
        if m.group(2) == "f":
            return f"{value:.6g}"  # the stream's general notation, 6 significant digits
        return str(value)
    return _FIELD.sub(one, LINE_KINDS[kind][0])


def render_report(report, prompt=True):
    """The text the benchmark writes for these figures (with its closing prompt)."""
    head = dataclasses.asdict(report)
    lines = [_format(kind, head) for kind in HEAD]
    for p in report.passes:
        values = dataclasses.asdict(p)
        lines += [_format(kind, values) for kind in PASS_LINES]
    lines += [_format(kind, {**head, **dataclasses.asdict(report.summary)}) for kind in TAIL]
    text = "\n".join(lines) + "\n"
    return text + (f"{PROMPT} to continue . . . \n" if prompt else "")


def memory_line(pass_number):
    return len(HEAD) + (pass_number - 1) * len(PASS_LINES) + 1


def fixed_figures(report):
    """(line number, description, value) of every figure that the seed fixes."""
    figures = [(BASE_LINE, _FIXED[key], getattr(report, key)) for key in ("base_sum", "base_state")]
    for p in report.passes:
        line = memory_line(p.number)
        figures.append((line, _FIXED["items"].format(**{"pass": p.number}), p.items))
        figures.append((line + PASS_LINES.index("read_result"), _FIXED["read_sum"].format(**{"pass": p.number}),
                        p.read_sum))
    for key in ("buckets", "average", "smallest", "largest"):
        figures.append((SUMMARY_LINE, _FIXED[key], getattr(report.summary, key)))
    return figures


def first_difference(reference, figures, source, reference_source):
    """ToolError at the first fixed figure in which `figures` differ from `reference` (two
    lists from fixed_figures or a Reading); figures that one list lacks are not compared."""
    for (line, what, want), (_, _, got) in zip(reference, figures):
        if want != got:
            raise ToolError(f"{source}:{line}: {what} is {got}, but {reference_source} has {want}: "
                            "these runs did not do the same work")


def reference_text(path=REFERENCE):
    """The benchmark's reference report with its placeholders filled."""
    text = read_text(path, "the reference report")
    for placeholder, value in PLACEHOLDERS.items():
        text = text.replace(placeholder, value)
    return text
