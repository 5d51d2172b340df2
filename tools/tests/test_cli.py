"""The command: reports mode and its outputs, earlier results as input, bad input, help."""

import importlib.util
import json
import os
import subprocess
import sys
import tempfile
import unittest

from support import TOOL, fake_runs, fixture, run_tool
from compare_runs import analysis, options, results_json
from compare_runs.model.plan import Context
from compare_runs.model.results import Collected

HAVE_MATPLOTLIB = importlib.util.find_spec("matplotlib") is not None
PLOTS = {f"{name}.{ext}" for name in ("working_set", "read_time", "bytes_per_value") for ext in ("png", "svg")}


def results_folder(done):
    return done.stdout.splitlines()[-1].removeprefix("results: ")


class ReportsMode(unittest.TestCase):
    def setUp(self):
        self.results = tempfile.mkdtemp()

    def reports(self, *args, plots=False):
        return run_tool(*([] if plots else ["--no-plots"]), "reports", *args, results=self.results)

    def test_every_output_and_the_statistics_in_results_json(self):
        done = self.reports(f"linux={fixture('linux-glibc-1.txt')}", f"linux={fixture('linux-glibc-2.txt')}",
                            f"wine={fixture('windows-wine-1.txt')}", plots=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        folder = results_folder(done)
        names = set(os.listdir(folder))
        self.assertTrue({"results.json", "passes.csv", "runs.csv", "summary.md", "report.html"} <= names, names)
        self.assertEqual(sorted(os.listdir(os.path.join(folder, "runs"))), ["linux-1.txt", "linux-2.txt", "wine-1.txt"])
        if HAVE_MATPLOTLIB:
            self.assertTrue(PLOTS <= names, names)
        with open(os.path.join(folder, "results.json")) as f:
            doc = json.load(f)
        self.assertEqual([(r["label"], r["run"]) for r in doc["runs"]], [("linux", 1), ("linux", 2), ("wine", 1)])
        self.assertEqual(doc["statistics"]["linux"]["phase_ms"]["n"], 2)
        self.assertEqual(doc["baseline"], "linux")
        row = next(r for r in doc["comparisons"] if r["figure"] == "final_mem_mb")
        self.assertEqual(set(row), {"label", "baseline", "figure", "ratio", "ci", "equivalence_ci", "p", "level",
                                    "verdict", "n", "baseline_n", "decided_at", "machine", "looks", "heterogeneity_p",
                                    "baseline_machine"})
        self.assertEqual(doc["format"], 5)
        self.assertIn("text", doc["method"])

        self.assertEqual(row["verdict"], "too few runs")
        with open(os.path.join(folder, "passes.csv")) as f:
            self.assertEqual(len(f.read().splitlines()), 1 + 3 * 15)
        # One run of a label is shown as such, never as a percentage.
        self.assertIn("| wine | 1 |", done.stdout)
        self.assertIn("(one run)", done.stdout)
        rows = [line for line in done.stdout.splitlines() if line.startswith("| wine")]
        self.assertTrue(rows and all("%" not in row and "×" not in row for row in rows), rows)

    @unittest.skipUnless(HAVE_MATPLOTLIB, "no matplotlib")
    def test_regenerated_plots_are_the_same_bytes(self):
        args = [f"a={fixture('linux-glibc-1.txt')}", f"a={fixture('linux-glibc-2.txt')}",
                f"b={fixture('linux-jemalloc-1.txt')}"]
        first, second = (results_folder(self.reports(*args, plots=True)) for _ in range(2))
        for name in ("working_set.svg", "bytes_per_value.svg"):
            with open(os.path.join(first, name), "rb") as a, open(os.path.join(second, name), "rb") as b:
                self.assertEqual(a.read(), b.read(), name)

    def test_earlier_results_join_raw_reports_in_one_table(self):
        earlier = results_folder(self.reports(f"monday={fixture('linux-glibc-1.txt')}",
                                              f"monday={fixture('linux-glibc-2.txt')}"))
        done = self.reports(os.path.join(earlier, "results.json"), f"tuesday={fixture('linux-jemalloc-1.txt')}",
                            "--baseline", "tuesday")
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(results_folder(done), "results.json")) as f:
            doc = json.load(f)
        self.assertEqual([r["label"] for r in doc["runs"]], ["monday", "monday", "tuesday"])
        self.assertEqual(doc["baseline"], "tuesday")
        self.assertEqual(doc["context"]["earlier_results"][0]["results"], os.path.join(earlier, "results.json"))

    def test_bad_input_is_one_line_and_leaves_no_results(self):
        not_a_folder = tempfile.NamedTemporaryFile()
        rows = [
            (["reports", f"x={fixture('truncated.txt')}"], "truncated.txt:51: report ends early"),
            (["reports", f"x={fixture('linux-glibc-1.txt')}", f"y={fixture('other-workload.txt')}"],
             "other-workload.txt:51: pass 9 read sum"),
            (["reports", f"x={fixture('nosuchfile.txt')}"], "nosuchfile.txt: cannot read"),
            (["reports", "no-label.txt"], "no-label.txt: expected LABEL=FILE"),
            (["reports", f"../../escape={fixture('linux-glibc-1.txt')}"], "is not a plain name"),
            (["--name", "../up", "reports", f"x={fixture('linux-glibc-1.txt')}"], "--name: '../up' is not a plain"),
            (["--baseline", "z", "reports", f"x={fixture('linux-glibc-1.txt')}"], "--baseline z: no such label (labels: x)"),
            (["run", "--check", "0", "--binary", os.path.join(self.results, "missing")], "no benchmark binary here"),
            (["run", "--runs", "0", "--binary", sys.executable], "--runs 0: must be from 1 to 100"),
            (["run", "--runs", "5", "--max-runs", "10000000", "--binary", sys.executable],
             "--max-runs 10000000: must be at most 100"),
            (["--results", os.path.join(not_a_folder.name, "sub"), "reports", f"x={fixture('linux-glibc-1.txt')}"],
             "cannot create the results folder"),
            (["noise", self.results], "not a results folder of a matrix (no plan.json)"),
            (["noise", "--tables", "spread,pairs", self.results], "--tables spread,pairs: no table pairs (the tables: "
                                                                  "spread, levels,"),
        ]
        for args, message in rows:
            with self.subTest(message):
                done = run_tool("--no-plots", *args, results=self.results)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertTrue(done.stderr.startswith("compare-runs: error: "), done.stderr)
                self.assertIn(message, done.stderr)
                self.assertEqual(os.listdir(self.results), [])

    def test_check_holds_a_report_against_the_benchmarks_reference(self):
        no_prompt = tempfile.NamedTemporaryFile("w", suffix=".txt")
        no_prompt.write(open(fixture("linux-glibc-1.txt")).read().split("Press any key")[0])
        no_prompt.flush()
        rows = [
            ([fixture("windows-wine-1.txt"), "--prompt"], 0,
             "a whole report; its 36 fixed figures equal the reference's; the pause prompt follows it"),
            ([no_prompt.name, "--prompt"], 1, ":87: no pause prompt after the report"),
            ([fixture("other-workload.txt")], 1, "other-workload.txt:51: pass 9 read sum is 2180785215, but "),
            ([fixture("truncated.txt"), "--ends-early"], 0,
             "50 intact lines, then it ends (expected the read time and sum of pass 9); their 19 fixed figures "
             "equal the reference's"),
            ([fixture("truncated.txt")], 1, "truncated.txt:51: report ends early"),
            ([fixture("linux-glibc-1.txt"), "--ends-early"], 1, "the report is whole, but the run was expected to "
                                                                "end early"),
            ([fixture("foreign.txt"), "--ends-early"], 1, "foreign.txt:1: expected 'base test commencing'"),
            ([fixture("linux-glibc-1.txt"), "--reference", fixture("nosuch")], 1, "nosuch: cannot read: No such file"),
        ]
        for args, status, message in rows:
            with self.subTest(message):
                done = subprocess.run([sys.executable, TOOL, "check", *args], capture_output=True, text=True)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertEqual(len((done.stdout + done.stderr).splitlines()), 1, done.stdout + done.stderr)
                self.assertIn(message, done.stdout + done.stderr)

    def test_help_prints_every_default_from_one_table(self):
        for mode in ("run", "reports", "noise", "check"):
            with self.subTest(mode=mode):
                done = subprocess.run([sys.executable, TOOL, mode, "--help"], capture_output=True, text=True)
                self.assertEqual(done.returncode, 0)
                text = " ".join(done.stdout.split())
                taken = [o for o in options.OPTIONS if mode in o.modes or ("common" in o.modes and mode != "check"
                                                                         and (mode != "noise" or o.flag == "--threshold"))]
                for option in taken:
                    shown = option.shown if option.shown is not None else option.default
                    self.assertIn(f"{option.flag}", text)
                    self.assertIn(f"(default: {shown})", text)
                self.assertNotIn("(default: None)", done.stdout)
        text = " ".join(subprocess.run([sys.executable, TOOL, "--help"], capture_output=True, text=True).stdout.split())
        self.assertIn("lower, higher, same (within the threshold), ~", text)
        self.assertIn("runs of each configuration", " ".join(subprocess.run(
            [sys.executable, TOOL, "run", "--help"], capture_output=True, text=True).stdout.split()))

    def test_commands_that_compute_no_statistics_start_light(self):
        # --help and check load neither numpy nor scipy (python -X importtime lists every import) ...
        for args in (["--help"], ["run", "--help"], ["check", fixture("windows-wine-1.txt")]):
            with self.subTest(args=args):
                done = subprocess.run([sys.executable, "-X", "importtime", TOOL, *args], capture_output=True, text=True)
                self.assertEqual(done.returncode, 0, done.stderr[-500:])
                imported = {line.split("|")[-1].strip().split(".")[0] for line in done.stderr.splitlines()
                            if line.startswith("import time:")}
                self.assertFalse({"numpy", "scipy", "matplotlib"} & imported)
        # ... and check works on a machine that has none of them.
        blocked = ("import sys; sys.modules.update(numpy=None, scipy=None, matplotlib=None); "
                   f"sys.path.insert(0, {os.path.dirname(TOOL)!r}); from compare_runs.cli import main; "
                   f"sys.exit(main(['check', {fixture('windows-wine-1.txt')!r}]))")
        done = subprocess.run([sys.executable, "-c", blocked], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("a whole report; its 36 fixed figures", done.stdout)


def results_of_machine(folder, host, phases, kernel="6.1"):
    """A results.json of the given data phases per label, run on `host` (the first label the baseline)."""
    runs = fake_runs(phases)
    context = Context(host=host, processor="Xeon", cpus=2, memory_kib=24 << 20, kernel=kernel)
    collected = Collected("reports", tuple(runs), context, folder)
    results = analysis.analyse(collected, next(iter(phases)), analysis.check_same_workload(runs))
    path = os.path.join(folder, f"{host}.json")
    with open(path, "wb") as f:
        f.write(results_json.render(results))
    return path


def machine_results(folder, host, speed, old_runs, new_runs):
    """A results.json of a machine `speed` times slower than a fast one, on which `new` is 5%
    faster than `old` in its data phase."""
    return results_of_machine(folder, host, {
        "old": [(round(100000 * speed) + 37 * i, 2500) for i in range(old_runs)],
        "new": [(round(100000 * speed / 1.05) + 37 * i, 2500) for i in range(new_runs)]})


def one_label_results(folder, host, speed, runs, kernel="6.1"):
    """A results.json of one label, `system`, on a machine `speed` times slower than a fast one."""
    return results_of_machine(folder, host, {"system": [(round(100000 * speed) + 37 * i, 2500) for i in range(runs)]},
                              kernel)


def comparisons_of(done):
    with open(os.path.join(results_folder(done), "results.json")) as f:
        doc = json.load(f)
    return doc, {(row["label"], row["machine"], row["baseline_machine"]): row for row in doc["comparisons"]
                 if row["figure"] == "phase_ms"}


class Machines(unittest.TestCase):
    def test_one_configuration_on_two_machines_is_compared_machine_against_machine_never_pooled(self):
        folder = tempfile.mkdtemp()
        fast, slow = one_label_results(folder, "fast", 1.0, 6), one_label_results(folder, "slow", 2.0, 6, "6.18")
        done = run_tool("--no-plots", "reports", fast, slow, results=folder)
        self.assertEqual(done.returncode, 0, done.stderr)
        doc, phase = comparisons_of(done)
        self.assertEqual(set(phase), {("system", "slow", "fast")})
        self.assertEqual(phase[("system", "slow", "fast")]["verdict"], "higher")
        self.assertAlmostEqual(phase[("system", "slow", "fast")]["ratio"], 2.0, delta=0.01)
        self.assertIn("| system on slow against fast |", done.stdout)
        # The medians: a row per machine, none of both.
        self.assertIn("| system on fast | 6 |", done.stdout)
        self.assertIn("| system on slow | 6 |", done.stdout)
        self.assertNotIn("| system | 12 |", done.stdout)
        # The other machine as the baseline turns the ratio over.
        done = run_tool("--no-plots", "reports", "--baseline-machine", "slow", fast, slow, results=folder)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(comparisons_of(done)[1][("system", "fast", "slow")]["verdict"], "lower")

    def test_labels_that_never_share_a_machine_are_compared_as_machines_with_what_differs(self):
        folder = tempfile.mkdtemp()
        a, b = one_label_results(folder, "host-a", 1.0, 5), one_label_results(folder, "host-b", 1.5, 5, "6.18")
        done = run_tool("--no-plots", "reports", f"one={a}", f"two={b}", results=folder)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn("Traceback", done.stderr)
        doc, phase = comparisons_of(done)
        self.assertEqual(set(phase), {("two", "host-b", "host-a")})
        self.assertEqual(phase[("two", "host-b", "host-a")]["verdict"], "higher")
        self.assertIn("| two on host-b against one on host-a |", done.stdout)
        confounded = [f for f in doc["warnings"] if f["kind"] == "machines_confounded"]
        self.assertEqual(len(confounded), 1)
        self.assertEqual(confounded[0]["values"]["facts"], {"host-b": {"kernel": ["6.18", "6.1"]}})
        self.assertIn("shares NO MACHINE with one", done.stdout)
        self.assertIn("kernel 6.18 against 6.1", done.stdout)

    def test_a_machine_that_is_not_there_is_named_with_those_that_are(self):
        folder = tempfile.mkdtemp()
        a, b = one_label_results(folder, "host-a", 1.0, 3), one_label_results(folder, "host-b", 1.1, 3)
        done = run_tool("--no-plots", "reports", "--baseline-machine", "host-c", a, b, results=folder)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr.strip().splitlines()[-1],
                         "compare-runs: error: --baseline-machine host-c: no finished run ran there (machines: "
                         "host-a, host-b)")

    def test_runs_from_machines_of_different_speeds_are_compared_machine_by_machine(self):
        folder = tempfile.mkdtemp()
        # Most of new's runs come from the slow machine: pooled, new would look slower.
        fast = machine_results(folder, "fast", 1.0, 8, 2)
        slow = machine_results(folder, "slow", 2.0, 2, 8)
        done = run_tool("--no-plots", "reports", fast, slow, results=folder)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(results_folder(done), "results.json")) as f:
            doc = json.load(f)
        phase = {row["machine"]: row for row in doc["comparisons"] if row["figure"] == "phase_ms"}
        self.assertEqual(set(phase), {"fast", "slow", None})
        self.assertEqual(phase[None]["verdict"], "lower")
        self.assertAlmostEqual(phase[None]["ratio"], 1 / 1.05, delta=0.005)
        self.assertEqual((phase[None]["n"], phase[None]["baseline_n"]), (10, 10))
        self.assertEqual((phase["fast"]["n"], phase["slow"]["n"]), (2, 8))
        self.assertEqual([run["machine"] for run in doc["runs"]], ["fast"] * 10 + ["slow"] * 10)
        self.assertIn("Per machine (fast, slow)", done.stdout)
        self.assertIn("| new on slow |", done.stdout)
        self.assertIn("van Elteren", done.stdout)
        # Findings are data, with their sentence beside them.
        self.assertTrue(all({"kind", "label", "run", "figure", "values", "text"} <= set(f) for f in doc["warnings"]))
        # The page shows each figure against where its results came from.
        with open(os.path.join(results_folder(done), "report.html"), encoding="utf-8") as f:
            page = f.read()
        self.assertIn('id="history-phase_ms"', page)
        self.assertIn('"origin":"fast"', page.replace(" · ", ""))


class Layout(unittest.TestCase):
    def test_the_folders_layout_in_the_docs_is_the_one_the_tool_keeps(self):
        from compare_runs import layout
        docs = open(os.path.join(os.path.dirname(os.path.dirname(TOOL)), "docs", "comparing.md"),
                    encoding="utf-8").read()
        table = "\n".join(["| file | what |", "|---|---|"] + [f"| `{name}` | {what} |" for name, what in layout.LAYOUT])
        self.assertIn("<!-- the results folder -->\n" + table + "\n", docs)

    def test_every_test_the_docs_name_for_a_fault_exists(self):
        import re
        docs = open(os.path.join(os.path.dirname(os.path.dirname(TOOL)), "docs", "comparing.md"),
                    encoding="utf-8").read()
        section = docs.split("## What survives what", 1)[1]
        named = set(re.findall(r"`(test_\w+)`", section))
        self.assertGreater(len(named), 15)
        here = os.path.dirname(os.path.abspath(__file__))
        defined = set()
        for name in os.listdir(here):
            if name.startswith("test_") and name.endswith(".py"):
                defined |= set(re.findall(r"def (test_\w+)\(", open(os.path.join(here, name), encoding="utf-8").read()))
        self.assertEqual(named - defined, set())

    def test_the_package_docstring_names_every_module(self):
        import compare_runs
        folder = os.path.dirname(compare_runs.__file__)
        modules = {name[:-3] for name in os.listdir(folder) if name.endswith(".py") and name != "__init__.py"}
        named = set(compare_runs.__doc__.replace(",", " ").split())
        self.assertEqual(modules - named, set())


if __name__ == "__main__":
    unittest.main()
