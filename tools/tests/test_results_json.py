"""results.json: written from the results, read back into the same runs; its format checked;
the files of format 2 still read."""

import json
import os
import tempfile
import unittest

from support import fake_runs, fixture
from compare_runs import ToolError, analysis, results_json
from compare_runs.model.plan import Context, Plan
from compare_runs.model.results import Collected
from compare_runs.model.runs import Config, Record, Sample, Settings


def write(document):
    path = os.path.join(tempfile.mkdtemp(), "results.json")
    with open(path, "w") as f:
        f.write(document if isinstance(document, str) else json.dumps(document))
    return path


def rendered(runs):
    collected = Collected("reports", tuple(runs), Context(kernel="6.1"), "folder")
    results = analysis.analyse(collected, runs[0].label, analysis.check_same_workload(runs))
    return json.loads(results_json.render(results))


def rendered_matrix():
    """The results.json of a matrix of two labels, two rounds (its plan in it)."""
    runs = fake_runs({"a": [(90000, 2500), (91000, 2501)], "b": [(80000, 2090), (80500, 2091)]})
    configs = tuple(Config(label, label, Settings("system"), None, None, None, "/b", "a" * 64) for label in "ab")
    plan = Plan("/b", "a" * 64, configs, 2, 7, (("a", "b"), ("b", "a")))
    collected = Collected("run", tuple(runs), Context(kernel="6.1"), "folder", plan)
    return json.loads(results_json.render(analysis.analyse(collected, "a", analysis.check_same_workload(runs))))


def changed_plan(document, change):
    document = json.loads(json.dumps(document))
    change(document["plan"])
    return document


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
                                                    "(up to 5): update the tool"),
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
            # Values no run can have: JSON has no NaN or Infinity, and no count comes near 2^63.
            (json.dumps(good).replace('"wall_s": null', '"wall_s": NaN'), ": not a results.json: NaN is not a number"),
            (json.dumps(good).replace('"wall_s": null', '"wall_s": -Infinity'), ": not a results.json: -Infinity"),
            (json.dumps(good).replace('"wall_s": null', '"wall_s": 1e400'), "runs[0].record.wall_s: inf is out of range"),
            (changed(lambda d: d["runs"][0]["record"].update(peak_rss_kib=10 ** 400)),
             "runs[0].record.peak_rss_kib: 100000000000…(401 characters) is out of range"),
            (changed(lambda d: d["runs"][0]["record"].update(started_at=1e300)),
             "runs[0].record.started_at: 1e+300 is out of range"),
            ("[" * 100_000 + "]" * 100_000, ": not a results.json: nested too deeply"),
            ('{"tool": ' + "9" * 5000 + "}", ": not a results.json: Exceeds the limit"),
        ]
        planned = rendered_matrix()
        rows += [
            (changed_plan(planned, lambda p: p.update(max_runs=10 ** 9)), "plan: runs 2 and max_runs 1000000000 must "
                                                                          "lie from 1 to 100"),
            (changed_plan(planned, lambda p: p.update(runs=0, max_runs=None)), "plan: runs 0 and max_runs None must"),
            (changed_plan(planned, lambda p: p.update(paired=True)), "plan: round 1 of the order runs"),
            (changed_plan(planned, lambda p: p.update(paired=True, order=[["b"], ["b"]])),
             "runs[0]: a run 1 has no pairing, though its plan is paired"),
            (changed_plan(planned, lambda p: p.update(max_runs=None, runs=1, order=[["a", "b"]])),
             "runs[1]: a run 2 is no run of its plan"),
        ]
        for text, message in rows:
            with self.subTest(message):
                path = write(text)
                with self.assertRaises(ToolError) as caught:
                    results_json.read(path)
                self.assertTrue(str(caught.exception).startswith(path), str(caught.exception))
                self.assertIn(message, str(caught.exception))
                self.assertNotIn("\n", str(caught.exception))


class Sittings(unittest.TestCase):
    def test_every_run_carries_the_context_of_the_sitting_it_ran_in(self):
        """However runs are collected (a matrix's folder alone, folders of several sittings, a saved
        report), each carries the context its sitting recorded, never the machine the tool runs on
        now; a saved report, which records none, carries none."""
        from compare_runs import layout, reports
        findings = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "findings")
        a, b = (os.path.join(findings, name) for name in ("pairing-aa-1-solo", "thp-adaptive"))
        with tempfile.TemporaryDirectory() as out:
            report = fixture("linux-glibc-1.txt")
            cases = (([a], {a: layout.load_context(a)}),
                     ([a, b], {a: layout.load_context(a), b: layout.load_context(b)}),
                     ([f"solo={report}"], {None: None}))
            for items, contexts in cases:
                with self.subTest(items=len(items)):
                    collected = reports.collect(items, out, "again", True)
                    for run in collected.runs:
                        origin = next((o for o in contexts if o and run.source.startswith(o)), None)
                        self.assertEqual(run.sitting, contexts[origin], run.source)


if __name__ == "__main__":
    unittest.main()
