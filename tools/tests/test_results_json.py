"""results.json: written from the results, read back into the same runs; its format checked;
the files of format 2 still read."""

import json
import os
import tempfile
import unittest

from support import fake_runs, fixture
from compare_runs import ToolError, analysis, results_json
from compare_runs.model import Collected, Context, Record, Sample


def write(document):
    path = os.path.join(tempfile.mkdtemp(), "results.json")
    with open(path, "w") as f:
        f.write(document if isinstance(document, str) else json.dumps(document))
    return path


def rendered(runs):
    collected = Collected("reports", tuple(runs), Context(kernel="6.1"), "folder")
    results = analysis.analyse(collected, runs[0].label, analysis.check_same_workload(runs))
    return json.loads(results_json.render(results))


class RoundTrip(unittest.TestCase):
    def test_what_is_written_reads_back_as_the_same_runs(self):
        runs = fake_runs({"system": [(90000, 2500), (91000, 2501)], "lean": [(80000, 2090)]})
        runs[0] = runs[0].__class__(**{**runs[0].__dict__, "record": Record(
            status=0, peak_rss_kib=2 << 20, smaps=(Sample(rss_kib=10, anon_huge_pages_kib=0), None),
            huge_pages_verified=False, wall_s=12.5)})
        document = rendered(runs)
        self.assertEqual((document["tool"], document["format"]), ("compare-runs", results_json.FORMAT))
        back, context, _ = results_json.read(write(document))
        self.assertEqual([(r.label, r.index, r.record, r.report) for r in back],
                         [(r.label, r.index, r.record, r.report) for r in runs])
        self.assertEqual(context.kernel, "6.1")

    def test_runs_keep_their_labels_or_take_the_one_given(self):
        document = rendered(fake_runs({"system": [(90000, 2500)], "jemalloc": [(80000, 2090)]}))
        document["runs"].append({**document["runs"][0], "run": 2, "report": None,
                                 "record": {"failed": "killed by SIGKILL"}})
        path = write(document)
        for label, labels in ((None, ["system", "jemalloc"]), ("old", ["old.system", "old.jemalloc"])):
            with self.subTest(label=label):
                runs, _, _ = results_json.read(path, label)
                self.assertEqual([run.label for run in runs], labels)  # the failed run left out
                self.assertEqual(runs[1].report.summary.buckets, 27718037)
        runs, _, _ = results_json.read(write(rendered(fake_runs({"system": [(90000, 2500)]}))), "monday")
        self.assertEqual([run.label for run in runs], ["monday"])


class Format(unittest.TestCase):
    def test_format_2_reads_with_its_settings_and_samples(self):
        runs, context, plan = results_json.read(fixture("results-format-2.json"))
        self.assertIsNone(plan)  # format 2 kept no design that its re-analysis could use
        self.assertEqual([(run.label, run.index) for run in runs],
                         [("system", 1), ("system", 2), ("system+thp", 1), ("system+thp", 2)])
        thp = runs[2]
        self.assertEqual(thp.config.settings.env, {"GLIBC_TUNABLES": "glibc.malloc.hugetlb=1"})
        self.assertTrue(thp.config.settings.huge_pages)
        self.assertIs(thp.record.huge_pages_verified, False)
        self.assertEqual(len(thp.record.smaps), 15)  # the samples that format 2 wrote into the passes
        self.assertEqual(runs[0].record.smaps[0], Sample(10060, 6831, 4312, 0))
        self.assertEqual(context.transparent_hugepage.enabled, "madvise")

    def test_bad_files_are_one_line_naming_the_file(self):
        good = rendered(fake_runs({"a": [(90000, 2500)]}))

        def changed(change):
            document = json.loads(json.dumps(good))
            change(document)
            return document

        rows = [
            ("{", ":1: not a results.json"),
            (json.dumps({"tool": "other"}), ":1: not a results.json written by compare-runs"),
            (changed(lambda d: d.update(format=9)), ": results.json format 9 is newer than this compare-runs reads "
                                                    "(up to 4): update the tool"),
            (changed(lambda d: d.update(format="3")), ": unknown results.json format '3'"),
            (changed(lambda d: d.pop("format")), ": unknown results.json format None"),
            (changed(lambda d: d.update(runs=[])), ": no finished run in it"),
            (changed(lambda d: d["runs"][0]["report"].pop("base_state")), ": runs[0].report: no base_state"),
            (changed(lambda d: d["runs"][0].update(label="../x")), "runs[0].label: '../x' is not a plain name"),
            (changed(lambda d: d["runs"][0]["record"].update(wall_s="slow")),
             ": runs[0].record.wall_s: expected a number, got 'slow'"),
            (changed(lambda d: d["runs"][0]["report"]["passes"].pop()), ": runs[0].report: 14 passes, not 15"),
            (changed(lambda d: d["runs"][0]["report"]["passes"][3].update(items=-1)),
             ": runs[0].report:23: expected the memory line of pass 4, got 'items: -1"),
        ]
        for text, message in rows:
            with self.subTest(message):
                path = write(text)
                with self.assertRaises(ToolError) as caught:
                    results_json.read(path)
                self.assertTrue(str(caught.exception).startswith(path), str(caught.exception))
                self.assertIn(message, str(caught.exception))
                self.assertNotIn("\n", str(caught.exception))


if __name__ == "__main__":
    unittest.main()
