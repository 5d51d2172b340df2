"""What the tool's tests share: the package on the path, the fixtures and the stand-in benchmark."""

import dataclasses
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.dirname(HERE)
sys.path.insert(0, TOOLS)

TOOL = os.path.join(TOOLS, "compare-runs")
FIXTURES = os.path.join(HERE, "fixtures")
FAKE_BENCH = os.path.join(HERE, "fake_bench")
# How long a test waits for the tool before taking it for hung: a guard against a hang, never a
# measure of speed, so generous enough for a machine loaded many times over.
GUARD_S = 1800


def fixture(name):
    return os.path.join(FIXTURES, name)


def read(name):
    return text_of(fixture(name))


def text_of(path):
    with open(path) as f:
        return f.read()


def fixture_report(name="linux-glibc-1.txt"):
    from compare_runs.report_format import parse_report
    return parse_report(read(name), name)


def fake_runs(label_values, order=None):
    """Finished runs (model Runs) of the fixture report whose data phase and final working set
    are the given (phase_ms, mem_mb) values per label, numbered from 1; `order` lists
    (label, index) pairs to hand them over in another order."""
    from compare_runs.model.runs import Record, Run
    template = fixture_report()
    runs = {}
    for label, values in label_values.items():
        for index, (phase_ms, mem_mb) in enumerate(values, start=1):
            passes = template.passes[:-1] + (dataclasses.replace(template.passes[-1], mem_mb=mem_mb),)
            report = dataclasses.replace(template, phase_ms=phase_ms, passes=passes)
            runs[(label, index)] = Run(label, index, f"{label} run {index}", None,
                                       Record(peak_rss_kib=mem_mb * 1024, peak_rss_from="VmHWM"), report)
    return [runs[key] for key in (order or runs)]


def run_tool(*args, results, env=None, **kwargs):
    kwargs.setdefault("timeout", GUARD_S)
    return subprocess.run([sys.executable, TOOL, "--results", results, *args], capture_output=True, text=True,
                          env=env, **kwargs)
