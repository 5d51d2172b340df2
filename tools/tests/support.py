"""What the tool's tests share: the package on the path, the fixtures and the stand-in benchmark."""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.dirname(HERE)
sys.path.insert(0, TOOLS)

TOOL = os.path.join(TOOLS, "compare-runs")
FIXTURES = os.path.join(HERE, "fixtures")
FAKE_BENCH = os.path.join(HERE, "fake_bench")


def fixture(name):
    return os.path.join(FIXTURES, name)


def read(name):
    with open(fixture(name)) as f:
        return f.read()


def run_tool(*args, results, env=None, **kwargs):
    return subprocess.run([sys.executable, TOOL, "--results", results, *args], capture_output=True, text=True,
                          env=env, **kwargs)
