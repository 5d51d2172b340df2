"""The report's text: reading it, writing it, and the benchmark's own reference read the same way."""

import dataclasses
import unittest

from support import read
from compare_runs import ToolError, report_format
from compare_runs.report_format import parse_report, read_report, render_report


class ParseReport(unittest.TestCase):
    def test_real_report_gives_every_figure(self):
        report = parse_report(read("linux-glibc-1.txt"), "linux-glibc-1.txt")
        self.assertEqual(report.base_sum, 1952718139)
        self.assertEqual(report.base_state, "428060572932402306040338323082459733729")
        self.assertEqual([p.items for p in report.passes], [(16384 << k) + 2 for k in range(15)])
        self.assertEqual(report.passes[14].read_sum, 3148552859)
        self.assertEqual(report.passes[14].mem_mb, 2500)
        self.assertAlmostEqual(report.passes[14].efficiency, 0.5904)
        self.assertEqual(report.summary, report_format.Summary(27718037, 9.6845, 1, 54))
        self.assertEqual(report.phase_ms, 93487)

    def test_windows_line_ends_and_non_finite_efficiency(self):
        text = read("linux-glibc-1.txt").replace("eff: 1\n", "eff: -nan(ind)\n", 1).replace("\n", "\r\n")
        report = parse_report(text, "windows.txt")
        self.assertNotEqual(report.passes[0].efficiency, report.passes[0].efficiency)  # NaN
        self.assertEqual(report_format.fixed_figures(report),
                         report_format.fixed_figures(parse_report(read("linux-glibc-1.txt"), "linux")))

    def test_bad_reports_name_file_and_line(self):
        rows = [
            ("truncated.txt", "truncated.txt:51: report ends early: expected the read time and sum of pass 9"),
            ("checksum-error.txt", "checksum-error.txt:4: the benchmark reported a failure: "
                                   "ERROR: checksum mismatch 443192242"),
            ("empty.txt", "empty.txt:1: empty report"),
            ("foreign.txt", "foreign.txt:1: expected 'base test commencing', got 'Linux 6.1.0 x86_64'"),
            ("huge figure", "huge figure:8: mem_mb 4294967296 is larger than an unsigned 32-bit figure can be"),
            ("long figure", "long figure:8: mem_mb 999999999999… (5000 digits) is larger than an unsigned 32-bit "
                            "figure can be"),
        ]
        figures = {"huge figure": "4294967296", "long figure": "9" * 5000}
        for name, message in rows:
            with self.subTest(name):
                text = read("linux-glibc-1.txt").replace("mem used: 1 mb", f"mem used: {figures[name]} mb") \
                    if name in figures else read(name)
                with self.assertRaises(ToolError) as caught:
                    parse_report(text, name)
                self.assertEqual(str(caught.exception), message)

    def test_a_run_that_ended_early_is_read_as_far_as_it_goes(self):
        reading = read_report(read("truncated.txt"), "truncated.txt", whole=False)
        self.assertIsNone(reading.report)
        self.assertEqual((reading.intact_lines, reading.ended_early), (50, "the read time and sum of pass 9"))
        whole = read_report(read("linux-glibc-1.txt"), "whole")
        self.assertEqual(reading.fixed, whole.fixed[:len(reading.fixed)])
        with self.assertRaises(ToolError):  # a wrong line is wrong either way
            read_report(read("foreign.txt"), "foreign.txt", whole=False)


class BothSides(unittest.TestCase):
    """The benchmark writes the report; this module reads it. Neither may drift unseen."""

    def test_the_benchmarks_reference_parses_with_every_fixed_figure(self):
        reading = read_report(report_format.reference_text(), report_format.REFERENCE)
        self.assertEqual(reading.fixed, tuple(report_format.fixed_figures(reading.report)))
        self.assertEqual(len(reading.fixed), 36)
        self.assertEqual(reading.fixed, read_report(read("linux-glibc-1.txt"), "real").fixed)
        # The placeholders stand exactly where the figures that vary between runs do.
        report = reading.report
        self.assertEqual({report.base_mb, report.base_test_ms, report.phase_ms}, {0})
        self.assertEqual({(p.mem_mb, p.read_ms, p.efficiency) for p in report.passes}, {(0, 0, 1.0)})

    def test_rendering_writes_the_benchmarks_text(self):
        for name in ("linux-glibc-1.txt", "linux-jemalloc-1.txt"):
            with self.subTest(name):
                text = read(name)
                self.assertEqual(render_report(parse_report(text, name)), text)
        changed = dataclasses.replace(parse_report(read("linux-glibc-1.txt"), "x"), phase_ms=123456)
        self.assertEqual(parse_report(render_report(changed), "rendered").phase_ms, 123456)

    def test_the_markers_the_runner_watches_for_are_lines_of_the_report(self):
        text = read("linux-glibc-1.txt").encode()
        self.assertEqual(text.count(report_format.READ_PHASE_BEGINS), report_format.PASS_COUNT)
        self.assertEqual(text.count(report_format.PASS_BUILT), report_format.PASS_COUNT)


if __name__ == "__main__":
    unittest.main()
