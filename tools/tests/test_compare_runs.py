"""Tests of tools/compare-runs: parsing, the same-workload check, tables, plots and bad input."""

import contextlib
import importlib.machinery
import importlib.util
import io
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "..", "compare-runs")
FIXTURES = os.path.join(HERE, "fixtures")


def load_tool():
    loader = importlib.machinery.SourceFileLoader("compare_runs", TOOL)
    spec = importlib.util.spec_from_loader("compare_runs", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


tool = load_tool()


def fixture(name):
    return os.path.join(FIXTURES, name)


def read(name):
    with open(fixture(name)) as f:
        return f.read()


def have_matplotlib():
    return importlib.util.find_spec("matplotlib") is not None


def run_tool(*args, results):
    return subprocess.run([sys.executable, TOOL, "--results", results, *args], capture_output=True, text=True)


class ParseReport(unittest.TestCase):
    def test_real_report_gives_every_figure(self):
        report = tool.parse_report(read("linux-glibc-1.txt"), "linux-glibc-1.txt")
        self.assertEqual(report["base_sum"], 1952718139)
        self.assertEqual(report["base_state"], "428060572932402306040338323082459733729")
        self.assertEqual([p["items"] for p in report["passes"]], [(16384 << k) + 2 for k in range(15)])
        self.assertEqual(report["passes"][14]["read_sum"], 3148552859)
        self.assertEqual(report["passes"][14]["mem_mb"], 2500)
        self.assertAlmostEqual(report["passes"][14]["efficiency"], 0.5904)
        self.assertEqual(report["summary"]["buckets"], 27718037)
        self.assertEqual((report["summary"]["smallest"], report["summary"]["largest"]), (1, 54))
        self.assertEqual(report["phase_ms"], 93487)

    def test_windows_line_ends_and_non_finite_efficiency(self):
        text = read("linux-glibc-1.txt").replace("eff: 1\n", "eff: -nan(ind)\n", 1).replace("\n", "\r\n")
        report = tool.parse_report(text, "windows.txt")
        self.assertNotEqual(report["passes"][0]["efficiency"], report["passes"][0]["efficiency"])  # NaN
        self.assertEqual(tool.fixed_figures(report),
                         tool.fixed_figures(tool.parse_report(read("linux-glibc-1.txt"), "linux")))

    def test_bad_reports_name_file_and_line(self):
        rows = [
            ("truncated.txt", "truncated.txt:51: report ends early: expected the read time and sum of pass 9"),
            ("checksum-error.txt", "checksum-error.txt:4: the benchmark reported a failure: "
                                   "ERROR: checksum mismatch 443192242"),
            ("empty.txt", "empty.txt:1: empty report"),
            ("foreign.txt", "foreign.txt:1: expected 'base test commencing', got 'Linux 6.1.0 x86_64'"),
        ]
        for name, message in rows:
            with self.subTest(name):
                with self.assertRaises(tool.ToolError) as caught:
                    tool.parse_report(read(name), name)
                self.assertEqual(str(caught.exception), message)


class SameWorkload(unittest.TestCase):
    def runs(self, *names):
        return [{"source": n, "report": tool.parse_report(read(n), n)} for n in names]

    def test_identical_fixed_figures_pass(self):
        tool.check_same_workload(self.runs("linux-glibc-1.txt", "linux-glibc-2.txt", "linux-jemalloc-1.txt",
                                           "windows-wine-1.txt"))

    def test_first_differing_figure_stops_the_comparison(self):
        with self.assertRaises(tool.ToolError) as caught:
            tool.check_same_workload(self.runs("linux-glibc-1.txt", "other-workload.txt"))
        self.assertEqual(str(caught.exception),
                         "other-workload.txt:51: pass 9 read sum is 2180785215, but linux-glibc-1.txt has "
                         "2180785214: these runs did not do the same work")


class Tables(unittest.TestCase):
    def test_relative_change(self):
        rows = [((110, 100), 0.1), ((90, 100), -0.1), ((-0.5, -1.0), 0.5), ((5, 0), None), ((None, 3), None),
                ((float("nan"), 1.0), None)]
        for (new, old), expected in rows:
            with self.subTest(new=new, old=old):
                got = tool.relative(new, old)
                self.assertTrue(got == expected if expected is None else abs(got - expected) < 1e-12, got)

    def test_summary_has_medians_and_changes_against_the_first_label(self):
        runs = []
        for label, name in (("a", "linux-glibc-1.txt"), ("a", "linux-glibc-2.txt"), ("a", "linux-glibc-1.txt"),
                            ("b", "windows-wine-1.txt")):
            runs.append({"label": label, "report": tool.parse_report(read(name), name), "peak_rss_kib": None,
                         "allocator": None})
        medians = tool.median_figures(runs)
        first, second = (tool.parse_report(read(n), n) for n in ("linux-glibc-1.txt", "linux-glibc-2.txt"))
        self.assertEqual(medians["a"]["read_ms_total"], sum(p["read_ms"] for p in first["passes"]))  # 2 of 3
        self.assertEqual(medians["a"]["phase_ms"], first["phase_ms"])
        table = tool.summary_markdown(runs).splitlines()
        self.assertTrue(table[2].startswith("| a | 3 | 2500 | 0.5904 |"), table[2])
        b = tool.median_figures(runs)["b"]
        change = tool.relative(b["final_mem_mb"], medians["a"]["final_mem_mb"])
        self.assertIn(f"{b['final_mem_mb']:.0f} ({change:+.1%})", table[3])
        self.assertIn("n/a", table[3])  # no peak resident set from a saved report


class LibraryChecks(unittest.TestCase):
    def test_preload_check_reads_the_maps(self):
        maps = ("55d0c0000000-55d0c0001000 r--p 00000000 fe:01 123 /usr/bin/bucketbench\n"
                "7f0000000000-7f0000001000 r-xp 00000000 fe:01 456 /usr/lib/x86_64-linux-gnu/libc.so.6\n"
                "7ffd00000000-7ffd00021000 rw-p 00000000 00:00 0 [stack]\n")
        self.assertTrue(tool.library_mapped(maps, "/usr/lib/x86_64-linux-gnu/libc.so.6"))
        self.assertFalse(tool.library_mapped(maps, "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2"))

    def test_missing_allocator_is_a_loud_warning_not_a_system_run(self):
        saved = tool.LIB_DIRS
        tool.LIB_DIRS = (tempfile.mkdtemp(),)
        err = io.StringIO()
        try:
            with contextlib.redirect_stderr(err):
                chosen = tool.resolve_allocators(["system", "jemalloc"])
        finally:
            tool.LIB_DIRS = saved
        self.assertEqual([a["name"] for a in chosen], ["system"])
        self.assertIn("WARNING: allocator jemalloc is NOT installed", err.getvalue())
        with self.assertRaises(tool.ToolError):
            tool.resolve_allocators(["nosuchalloc"])


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.results = tempfile.mkdtemp()

    def test_reports_mode_writes_every_output(self):
        done = run_tool("reports", f"linux={fixture('linux-glibc-1.txt')}", f"linux={fixture('linux-glibc-2.txt')}",
                        f"wine={fixture('windows-wine-1.txt')}", "--", results=self.results)
        self.assertEqual(done.returncode, 0, done.stderr)
        folder = done.stdout.splitlines()[-1].removeprefix("results: ")
        names = set(os.listdir(folder))
        self.assertTrue({"results.json", "passes.csv", "summary.md", "reports"} <= names, names)
        with open(os.path.join(folder, "results.json")) as f:
            document = json.load(f)
        self.assertEqual([r["label"] for r in document["runs"]], ["linux", "linux", "wine"])
        self.assertEqual(len(document["runs"][0]["passes"]), 15)
        with open(os.path.join(folder, "passes.csv")) as f:
            self.assertEqual(len(f.read().splitlines()), 1 + 3 * 15)
        plots = {"working_set.png", "working_set.svg", "read_time.png", "read_time.svg"}
        if have_matplotlib():
            self.assertTrue(plots <= names, names)
        else:
            self.assertFalse(plots & names)
            self.assertIn("python3-matplotlib", done.stderr)

    def test_bad_input_is_one_line_and_leaves_no_results(self):
        rows = [
            (["reports", f"x={fixture('truncated.txt')}"], "truncated.txt:51: report ends early"),
            (["reports", f"x={fixture('linux-glibc-1.txt')}", f"y={fixture('other-workload.txt')}"],
             "other-workload.txt:51: pass 9 read sum"),
            (["reports", f"x={fixture('empty.txt')}"], "empty.txt:1: empty report"),
            (["reports", f"x={fixture('nosuchfile.txt')}"], "nosuchfile.txt: cannot read"),
            (["reports", "no-label.txt"], "no-label.txt: expected LABEL=FILE"),
            (["reports", f"../../escape={fixture('linux-glibc-1.txt')}"], "a label is letters, digits"),
            (["run", "--binary", os.path.join(self.results, "missing")], "no benchmark binary here"),
        ]
        for args, message in rows:
            with self.subTest(args[-1]):
                done = run_tool(*args, results=self.results)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertTrue(done.stderr.startswith("compare-runs: error: "), done.stderr)
                self.assertIn(message, done.stderr)
                self.assertEqual(os.listdir(self.results), [])

    def test_help_prints_the_defaults(self):
        done = subprocess.run([sys.executable, TOOL, "run", "--help"], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0)
        for default in ("build/bucketbench", "system,jemalloc,mimalloc,tcmalloc", "(default: 1)"):
            self.assertIn(default, done.stdout)


if __name__ == "__main__":
    unittest.main()
