"""Bad input never gives a traceback: mutated reports, configuration files, results.json and every
file of a matrix's results folder (its plan, its context, a run's record and report) each read,
or end in one clear error line that names the file; so do values nested beyond reading, numbers
too long to read and values no run can have. Hypothesis draws the mutations; the seed is fixed
(derandomize), so every run tries the same cases in a few seconds."""

import contextlib
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from hypothesis import HealthCheck, given, settings, strategies as st

from support import FAKE_BENCH, GUARD_S, TOOL, fixture, read
from compare_runs import ToolError, cli, configs
from compare_runs.report_format import read_report

# The suite's profile: a fixed seed and a bound. HYPOTHESIS_PROFILE=hunt searches far longer,
# at random, for a person looking for new faults.
settings.register_profile("bounded", max_examples=150, derandomize=True, deadline=None, database=None,
                          suppress_health_check=[HealthCheck.too_slow])
settings.register_profile("hunt", max_examples=3000, deadline=None, database=None,
                          suppress_health_check=[HealthCheck.too_slow])
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "bounded"))

REPORT = read("linux-glibc-1.txt")
CONFIG = """\
[configs.jemalloc-one-arena]
allocator = "jemalloc"
env = { MALLOC_CONF = "narenas:1" }

[configs.clang-native]
allocator = "system"
build = { compiler = "clang++", cmake_flags = ["-DCMAKE_CXX_FLAGS=-march=native"] }

[configs."system+thp-too"]
allocator = "system"
env = { GLIBC_TUNABLES = "glibc.malloc.hugetlb=1" }
huge_pages = true
"""

# Pieces that a mutation puts in: parts of the formats themselves, and things that are not, among
# them numbers too long to read and values nested beyond reading.
LONG_NUMBER = "9" * 5000
PIECES = st.sampled_from(["", " ", "\n", "\r\n", "-", "0", "99999999999999999999", "nan", "-inf", "1e308", "é",
                          "\x00", "[", "]", "{", "}", "=", "\"", "'", "#", "items:", "success!", "ERROR:",
                          "[configs.x]", "allocator = \"system\"", "huge_pages = 1", "env = 3", "build = {}",
                          "\ufeff", LONG_NUMBER, "x = " + "[" * 2000 + "]" * 2000, "env = { \"A=B\" = \"1\" }",
                          "env = { A = \"\\u0000\" }"])
# Raw JSON text that json.dumps cannot write: nested 100 000 deep, a 5000-digit number, NaN, 1e400.
RAW_JSON = st.sampled_from(["[" * 100_000 + "]" * 100_000, "{\"a\": " * 3000 + "1" + "}" * 3000, LONG_NUMBER,
                            "NaN", "-Infinity", "1e400", "-" + "1" * 400])


@st.composite
def mutated_text(draw, text):
    """The text with a few edits: characters or pieces put in, taken out or swapped; lines
    dropped, doubled or cut short."""
    for _ in range(draw(st.integers(1, 4))):
        lines = text.split("\n")
        kind = draw(st.sampled_from(["insert", "delete", "replace", "drop line", "double line", "cut"]))
        at = draw(st.integers(0, max(0, len(text) - 1)))
        if kind == "insert":
            text = text[:at] + draw(PIECES | st.text(max_size=8)) + text[at:]
        elif kind == "delete":
            text = text[:at] + text[at + draw(st.integers(1, 12)):]
        elif kind == "replace":
            text = text[:at] + draw(PIECES) + text[at + 1:]
        elif kind == "drop line":
            del lines[draw(st.integers(0, len(lines) - 1))]
            text = "\n".join(lines)
        elif kind == "double line":
            line = draw(st.integers(0, len(lines) - 1))
            text = "\n".join(lines[:line + 1] + lines[line:])
        else:
            text = text[:at]
    return text


JSON_VALUES = st.recursive(st.none() | st.booleans() | st.integers(-2**70, 2**70) | st.floats(allow_nan=False)
                           | st.text(max_size=6),
                           lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=6), inner,
                                                                                        max_size=3),
                           max_leaves=6)


def read_parts(document):
    """The parts of a results.json that a reader reads (of another document, its objects and lists
    down to the third level): the mutations aim at these."""
    if not isinstance(document, dict) or not isinstance(document.get("runs"), list):
        parts, level = [document], [document]
        for _ in range(3):
            level = [child for node in level for child in (node.values() if isinstance(node, dict) else
                                                           node if isinstance(node, list) else [])]
            parts += level
        return [part for part in parts if isinstance(part, (dict, list)) and part]
    parts = [document, document.get("context")]
    for run in document.get("runs") or []:
        if isinstance(run, dict):
            parts += [run, run.get("record"), run.get("config"), run.get("report")]
            passes = (run.get("report") or {}).get("passes") if isinstance(run.get("report"), dict) else None
            parts += passes if isinstance(passes, list) else []
    return [part for part in parts if isinstance(part, (dict, list)) and part]


def mutate_json(data, document, raw):
    """One node of the document replaced by another value (raw JSON text where `raw` collects a
    placeholder and its text), or one key taken out or added."""
    node = data.draw(st.sampled_from(read_parts(document)))
    path = []
    while isinstance(node, (dict, list)) and node and (not path or data.draw(st.booleans())):
        key = data.draw(st.sampled_from(sorted(node) if isinstance(node, dict) else range(len(node))))
        path.append((node, key))
        node = node[key]
    if not path:
        return
    parent, key = path[-1]
    action = data.draw(st.sampled_from(["replace", "remove", "add", "raw"]))
    if action == "raw":
        placeholder = f"raw-{len(raw)}"
        raw[json.dumps(placeholder)] = data.draw(RAW_JSON)
        parent[key] = placeholder
    elif action == "replace":
        parent[key] = data.draw(JSON_VALUES)
    elif action == "remove":
        del parent[key]
    elif isinstance(parent, dict):
        parent[data.draw(st.text(max_size=8))] = data.draw(JSON_VALUES)
    else:
        parent.insert(key, data.draw(JSON_VALUES))


def results_document():
    folder = tempfile.mkdtemp()
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        status = cli.main(["--results", folder, "--name", "r", "--no-plots", "reports",
                           f"a={fixture('linux-glibc-1.txt')}", f"a={fixture('linux-glibc-2.txt')}",
                           f"b={fixture('linux-jemalloc-1.txt')}"])
    assert status == 0
    with open(os.path.join(folder, "r", "results.json")) as f:
        return json.load(f)


CURRENT = results_document()
with open(fixture("results-format-2.json")) as f:
    FORMAT_2 = json.load(f)


def dumped(document, raw):
    """The document as text, each placeholder of raw JSON replaced by its text."""
    text = json.dumps(document)
    for placeholder, value in raw.items():
        text = text.replace(placeholder, value)
    return text


def matrix_folder():
    """A matrix's results folder, made once by the stand-in: two labels, two rounds."""
    results, state = tempfile.mkdtemp(), tempfile.mkdtemp()
    done = subprocess.run([sys.executable, TOOL, "--results", results, "--name", "m", "--no-plots", "run", "--check", "0", "--binary",
                           FAKE_BENCH, "--allocators", "system,system", "--runs", "2", "--seed", "7", "--yes"],
                          capture_output=True, text=True, timeout=GUARD_S,
                          env={**os.environ, "FAKE_BENCH_DIR": state, "FAKE_BENCH_SCRIPT": "report"})
    assert done.returncode == 0, done.stderr
    return os.path.join(results, "m")


MATRIX = matrix_folder()
FOLDER_FILES = ["plan.json", "context.json", "runs/system-1.json", "runs/system-2-2.json", "runs/system-1.txt"]


def one_line_naming(test, message, path):
    test.assertNotIn("\n", message)
    test.assertTrue(message.startswith(path), message)


class Readers(unittest.TestCase):
    @given(mutated_text(REPORT))
    def test_a_mutated_report_parses_or_is_one_error_line(self, text):
        for whole in (True, False):
            try:
                read_report(text, "mutated.txt", whole=whole)
            except ToolError as e:
                one_line_naming(self, str(e), "mutated.txt:")

    @given(mutated_text(CONFIG))
    def test_a_mutated_configuration_file_loads_or_is_one_error_line(self, text):
        path = os.path.join(tempfile.mkdtemp(), "configs.toml")
        with open(path, "w", encoding="utf-8", errors="surrogatepass") as f:
            f.write(text)
        try:
            loaded = configs.load_file(path)
        except ToolError as e:
            one_line_naming(self, str(e), path + ":")
            return
        for settings_ in loaded.values():
            self.assertIsInstance(settings_.allocator, str)
            self.assertTrue(all(isinstance(v, str) for v in settings_.env.values()))

    def compares_or_names(self, item, named, results):
        err = io.StringIO()
        with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(err):
            status = cli.main(["--results", results, "--no-plots", "reports", item])
        lines = [line for line in err.getvalue().splitlines() if not line.startswith("compare-runs: WARNING")
                 and "fixed figures of all" not in line]
        if status == 0:
            self.assertEqual(lines, [])
        elif lines and lines[-1].startswith("compare-runs: 1 run(s) FAILED: "):  # a report damaged: that run fails
            self.assertEqual(status, 1)
            self.assertIn(f": {named}", lines[-1])
        else:
            self.assertEqual(status, 1)
            self.assertEqual(len(lines), 1, err.getvalue())
            self.assertTrue(lines[0].startswith(f"compare-runs: error: {named}"), lines[0])

    @given(st.data(), st.sampled_from(["current", "format 2"]))
    def test_a_mutated_results_json_compares_or_is_one_error_line(self, data, which):
        document = json.loads(json.dumps(CURRENT if which == "current" else FORMAT_2))
        raw = {}
        for _ in range(data.draw(st.integers(1, 3))):
            mutate_json(data, document, raw)
        folder = tempfile.mkdtemp()
        path = os.path.join(folder, "results.json")
        with open(path, "w") as f:
            f.write(dumped(document, raw))
        self.compares_or_names(path, path, folder)

    @given(st.data(), st.sampled_from(FOLDER_FILES))
    def test_a_matrix_folder_with_a_mutated_file_is_analysed_or_is_one_error_line(self, data, name):
        folder = os.path.join(tempfile.mkdtemp(), "m")
        shutil.copytree(MATRIX, folder)
        path = os.path.join(folder, name)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        if name.endswith(".json"):
            document, raw = json.loads(text), {}
            for _ in range(data.draw(st.integers(1, 3))):
                mutate_json(data, document, raw)
            text = dumped(document, raw)
        else:
            text = data.draw(mutated_text(text))
        with open(path, "w", encoding="utf-8", errors="surrogatepass") as f:
            f.write(text)
        self.compares_or_names(folder, folder, tempfile.mkdtemp())


# Machines and labels mixed at random: each run a label, a machine (or none known) and a speed.
MIX = st.lists(st.tuples(st.sampled_from(["a", "b", "c"]), st.sampled_from(["m1", "m2", "m3", None]),
                         st.integers(90_000, 140_000)), min_size=1, max_size=14)


SERIES_CSV = "machine,configuration,sitting,started,value\n" + "".join(
    f"node7,system,night-{i:02d},2027-01-{i + 1:02d},{14000 + 300 * (i % 3) + r}\n" for i in range(12) for r in range(3))


class Series(unittest.TestCase):
    @given(mutated_text(SERIES_CSV))
    def test_a_mutated_csv_of_sittings_is_judged_or_is_one_error_line(self, text):
        """What history --csv reads of any CSV: its sittings, judged, or one line naming the file."""
        from compare_runs import history, series_csv
        folder = tempfile.mkdtemp()
        try:
            path = os.path.join(folder, "series.csv")
            with open(path, "w", encoding="utf-8", errors="surrogatepass") as f:
                f.write(text)
            try:
                rows, machine, config = series_csv.rows(path)
            except ToolError as e:
                one_line_naming(self, str(e), path)
                return
            self.assertTrue(rows and all(row["values"] for row in rows))
            found = history.analyse(machine, config, "value", rows)
            self.assertEqual(len(found.sittings), len(rows))
        finally:
            shutil.rmtree(folder)


class Machines(unittest.TestCase):
    @given(MIX, st.sampled_from([None, "m1", "m2"]))
    def test_any_mix_of_machines_and_labels_is_analysed_and_rendered(self, mix, baseline_machine):
        import dataclasses
        from support import fake_runs
        from compare_runs import analysis, html, markdown, outputs
        from compare_runs.views import comparison
        from compare_runs.model.plan import Context
        from compare_runs.model.results import Collected
        contexts = {m: Context(host=m, kernel=m[-1]) for m in ("m1", "m2", "m3")}
        runs = []
        for i, (label, machine, phase) in enumerate(mix):
            run = fake_runs({label: [(phase + i, 2500)]})[0]
            runs.append(dataclasses.replace(run, index=i + 1, machine=machine, sitting=contexts.get(machine)))
        collected = Collected("reports", tuple(runs), Context(), tempfile.gettempdir())
        try:
            results = analysis.analyse(collected, runs[0].label, analysis.check_same_workload(runs),
                                       baseline_machine=baseline_machine)
        except ToolError as e:  # only a machine that none of the runs ran on
            self.assertIn("--baseline-machine", str(e))
            return
        outputs.summary(results)
        markdown.page(comparison.screen_page(results))  # any view's page in any renderer
        if not html.missing():
            outputs.report_page(results)
        # No row pools machines: each names one machine, or is the stratified row of a label and the
        # baseline, or the one row of the only machine the two share.
        several = len({run.machine for run in runs}) > 1
        for row in results.comparisons:
            if several and row.machine is None:
                shared = {r.machine for r in runs if r.label == row.label} & \
                    {r.machine for r in runs if r.label == row.baseline}
                self.assertTrue(row.heterogeneity_p is not None or len(shared) == 1, row)
                self.assertEqual(row.n, sum(r.label == row.label and r.machine in shared for r in runs))


if __name__ == "__main__":
    unittest.main()
