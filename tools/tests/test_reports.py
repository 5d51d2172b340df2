"""Reading reports and earlier results, and the proof that runs did the same work."""

import json
import os
import tempfile
import unittest

from support import fixture, read
from compare_runs import ToolError, reports


class ParseReport(unittest.TestCase):
    def test_real_report_gives_every_figure(self):
        report = reports.parse_report(read("linux-glibc-1.txt"), "linux-glibc-1.txt")
        self.assertEqual(report["base_sum"], 1952718139)
        self.assertEqual(report["base_state"], "428060572932402306040338323082459733729")
        self.assertEqual([p["items"] for p in report["passes"]], [(16384 << k) + 2 for k in range(15)])
        self.assertEqual(report["passes"][14]["read_sum"], 3148552859)
        self.assertEqual(report["passes"][14]["mem_mb"], 2500)
        self.assertAlmostEqual(report["passes"][14]["efficiency"], 0.5904)
        self.assertEqual(report["summary"], {"buckets": 27718037, "average": 9.6845, "smallest": 1, "largest": 54})
        self.assertEqual(report["phase_ms"], 93487)

    def test_windows_line_ends_and_non_finite_efficiency(self):
        text = read("linux-glibc-1.txt").replace("eff: 1\n", "eff: -nan(ind)\n", 1).replace("\n", "\r\n")
        report = reports.parse_report(text, "windows.txt")
        self.assertNotEqual(report["passes"][0]["efficiency"], report["passes"][0]["efficiency"])  # NaN
        self.assertEqual(reports.fixed_figures(report),
                         reports.fixed_figures(reports.parse_report(read("linux-glibc-1.txt"), "linux")))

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
                with self.assertRaises(ToolError) as caught:
                    reports.parse_report(read(name), name)
                self.assertEqual(str(caught.exception), message)


class SameWorkload(unittest.TestCase):
    def runs(self, *names):
        return [{"source": n, "report": reports.parse_report(read(n), n)} for n in names]

    def test_identical_fixed_figures_pass(self):
        count = reports.check_same_workload(self.runs("linux-glibc-1.txt", "linux-glibc-2.txt",
                                                      "linux-jemalloc-1.txt", "windows-wine-1.txt"))
        self.assertEqual(count, 36)

    def test_first_differing_figure_stops_the_comparison(self):
        with self.assertRaises(ToolError) as caught:
            reports.check_same_workload(self.runs("linux-glibc-1.txt", "other-workload.txt"))
        self.assertEqual(str(caught.exception),
                         "other-workload.txt:51: pass 9 read sum is 2180785215, but linux-glibc-1.txt has "
                         "2180785214: these runs did not do the same work")

    def test_failed_runs_are_left_out(self):
        runs = self.runs("linux-glibc-1.txt") + [{"source": "failed", "report": None}]
        self.assertEqual(reports.check_same_workload(runs), 36)


class EarlierResults(unittest.TestCase):
    def write(self, document):
        path = os.path.join(tempfile.mkdtemp(), "results.json")
        with open(path, "w") as f:
            f.write(document if isinstance(document, str) else json.dumps(document))
        return path

    def document(self, *labels):
        report = reports.parse_report(read("linux-glibc-1.txt"), "x")
        return {"tool": "compare-runs", "runs": [
            {"label": label, "run": 1, "report": report, "record": {"peak_rss_kib": 2 << 20}} for label in labels]
            + [{"label": labels[0], "run": 2, "report": None, "record": {"failed": "killed by SIGKILL"}}]}

    def test_runs_keep_their_labels_or_take_the_one_given(self):
        path = self.write(self.document("system", "jemalloc"))
        rows = [(None, ["system", "jemalloc"]), ("old", ["old.system", "old.jemalloc"])]
        for label, labels in rows:
            with self.subTest(label=label):
                runs, _ = reports.runs_from_results(path, label)
                self.assertEqual([run["label"] for run in runs], labels)  # the failed run left out
                self.assertEqual(runs[0]["record"]["peak_rss_kib"], 2 << 20)
                self.assertEqual(runs[0]["report"]["summary"]["buckets"], 27718037)
        runs, _ = reports.runs_from_results(self.write(self.document("system")), "monday")
        self.assertEqual([run["label"] for run in runs], ["monday"])

    def test_bad_results_files_are_one_line(self):
        no_state = self.document("a")
        del no_state["runs"][0]["report"]["base_state"]
        bad_label = self.document("a")
        bad_label["runs"][0]["label"] = "../x"
        rows = [
            ("{", ":1: not a results.json"),
            (json.dumps({"tool": "other"}), ":1: not a results.json written by compare-runs"),
            (json.dumps({"tool": "compare-runs", "runs": []}), ": no finished run in it"),
            (json.dumps(no_state), "a run 1: no base_state in its report"),
            (json.dumps(bad_label), "'../x' is not a plain name"),
        ]
        for text, message in rows:
            with self.subTest(message):
                with self.assertRaises(ToolError) as caught:
                    reports.runs_from_results(self.write(text))
                self.assertIn(message, str(caught.exception))


if __name__ == "__main__":
    unittest.main()
