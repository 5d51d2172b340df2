"""Every published table and plot re-renders from the runs committed beside it.

A table in the README or docs/ that comes from a matrix stands under a marker naming the
matrix's folder under docs/findings/ and the table:

    <!-- findings/NAME: medians -->      the table of each label's medians
    <!-- findings/NAME: verdicts -->     the table of each label against the baseline

    <!-- compare-runs noise [--tables LIST] findings/NAME findings/OTHER -->
    ... the tables of compare-runs noise over those folders ...
    <!-- end -->

    <!-- pairing-experiment tables [--tables LIST] findings/NAME ... -->  (the same, of the pairing experiment)

The folder holds the matrix's plan, context and every run's report, stderr and record. This
test analyses each folder again (compare-runs reports FOLDER, compare-runs noise FOLDER ...) and
checks that each marked table is, line for line, the one the tool writes now, that each plot
and page in the folder is the one it draws now, byte for byte, and that every page a document
links to is there."""

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

from support import GUARD_S, TOOL, TOOLS

ROOT = os.path.dirname(TOOLS)
FINDINGS = os.path.join(ROOT, "docs", "findings")
PAGES = [os.path.join(ROOT, "README.md")] + [os.path.join(ROOT, "docs", name)
                                              for name in sorted(os.listdir(os.path.join(ROOT, "docs")))
                                              if name.endswith(".md")]
MARKER = re.compile(r"^<!-- findings/([\w.+-]+): (medians|verdicts) -->$")
TABLE_STARTS = {"medians": "|  | runs |", "verdicts": "|  | final"}
NOISE = re.compile(r"^<!-- (compare-runs noise|pairing-experiment tables) ((?:--tables [\w,-]+ )?)"
                   r"((?:(?:findings|busy)/[\w.+-]+ ?)+) -->$")
COMMANDS = {"compare-runs noise": [sys.executable, TOOL, "noise"],
            "pairing-experiment tables": [os.path.join(os.path.dirname(TOOL), "pairing-experiment"), "tables"]}


def noise_blocks(path):
    """(folder names, block lines) of each noise block of a page."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    found = []
    for number, line in enumerate(lines):
        m = NOISE.match(line)
        if m:
            end = lines.index("<!-- end -->", number)
            found.append((COMMANDS[m.group(1)] + m.group(2).split(), m.group(3).split(), lines[number + 1:end]))
    return found


def marked_tables(path):
    """(folder name, kind, table lines) of each marked table of a page."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    found = []
    for number, line in enumerate(lines):
        m = MARKER.match(line)
        if m:
            table = []
            for following in lines[number + 1:]:
                if not following.startswith("|"):
                    break
                table.append(following)
            found.append((m.group(1), m.group(2), table))
    return found


def tables_of(summary):
    """The medians and the verdicts table of a summary.md."""
    lines = summary.splitlines()
    tables = {}
    for kind, start in TABLE_STARTS.items():
        at = next(i for i, line in enumerate(lines) if line.startswith(start))
        end = next((i for i in range(at, len(lines)) if not lines[i].startswith("|")), len(lines))
        tables[kind] = lines[at:end]
    return tables


class Findings(unittest.TestCase):
    rendered = {}

    @classmethod
    def render(cls, name):
        if name not in cls.rendered:
            results = tempfile.mkdtemp()
            done = subprocess.run([sys.executable, TOOL, "--results", results, "--name", name, "reports",
                                   os.path.join(FINDINGS, name)], capture_output=True, text=True, timeout=GUARD_S)
            if done.returncode != 0:
                raise AssertionError(f"{name}: {done.stderr}")
            cls.rendered[name] = os.path.join(results, name)
        return cls.rendered[name]

    def test_every_marked_table_is_the_one_its_runs_give(self):
        marked = [(page, *table) for page in PAGES for table in marked_tables(page)]
        self.assertTrue(marked, "no marked table anywhere")
        for page, name, kind, table in marked:
            with self.subTest(page=os.path.relpath(page, ROOT), findings=name, table=kind):
                with open(os.path.join(self.render(name), "summary.md"), encoding="utf-8") as f:
                    self.assertEqual(table, tables_of(f.read())[kind])

    def test_every_noise_table_is_the_one_the_runs_give(self):
        blocks = [(page, *block) for page in PAGES for block in noise_blocks(page)]
        self.assertTrue(blocks, "no noise block anywhere")
        for page, command, names, block in blocks:
            with self.subTest(page=os.path.relpath(page, ROOT), findings=names):
                done = subprocess.run([*command, *(os.path.join(ROOT, "docs", n) for n in names)],
                                      capture_output=True, text=True, timeout=GUARD_S)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(block, done.stdout.splitlines())

    def test_every_page_quotes_the_one_measured_spread(self):
        # The run-to-run spread of each time figure on this machine, over every committed matrix of
        # runs alone (a paired run shares the machine with its partner): the same words and figures
        # on every page that quotes it.
        sys.path.insert(0, TOOLS)
        from compare_runs import formatting as fmt
        from compare_runs import layout, noise, words
        from compare_runs.figures import TIME_FIGURES
        folders = sorted(name for name in os.listdir(FINDINGS) if layout.is_matrix(os.path.join(FINDINGS, name)))
        matrices = []
        for name in folders:
            plan = layout.load_plan(os.path.join(FINDINGS, name))
            if not plan.design.alone:
                continue
            matrices.append((name, plan, layout.load_runs(os.path.join(FINDINGS, name), plan)[0]))
        spread = noise.analyse(matrices, 0.02).spread
        ranges = {key: (min(s.cv[key] for s in spread if s.cv[key] is not None),
                        max(s.cv[key] for s in spread if s.cv[key] is not None)) for key in TIME_FIGURES}
        # The one range of each time figure's run-to-run spread that the pages quote for this machine.
        phrase = ", ".join(f"{words.title(key)} {100 * low:.1f}–{fmt.percent(high)}" for key, (low, high) in ranges.items())
        for page in ("README.md", "docs/comparing.md", "docs/noise.md", "docs/findings.md"):
            with self.subTest(page=page):
                with open(os.path.join(ROOT, page), encoding="utf-8") as f:
                    text = " ".join(f.read().split())
                self.assertIn(phrase, text)

    def test_every_plot_and_page_beside_the_runs_is_the_one_they_give(self):
        folders = sorted(name for name in os.listdir(FINDINGS) if os.path.isdir(os.path.join(FINDINGS, name)))
        self.assertTrue(folders)
        linked = set()
        for page in PAGES:
            with open(page, encoding="utf-8") as f:
                linked |= set(re.findall(r"findings/([\w.+-]+)/report\.html", f.read()))
        self.assertTrue(linked)
        for name in folders:
            committed = [f for f in os.listdir(os.path.join(FINDINGS, name)) if f.endswith((".png", ".svg", ".html"))]
            if name in linked:
                self.assertIn("report.html", committed, f"{name}: a page the docs link to")
            for file in committed:
                with self.subTest(findings=name, file=file):
                    with open(os.path.join(FINDINGS, name, file), "rb") as a, \
                            open(os.path.join(self.render(name), file), "rb") as b:
                        self.assertEqual(a.read(), b.read())

    def test_a_pages_chart_data_diffs_by_line(self):
        """A figure or a word changed on a page changes its own lines of chart data, never one
        line of hundreds of kilobytes: each chart's rows a line apiece, and the whole still JSON."""
        for name in sorted(os.listdir(FINDINGS)):
            page = os.path.join(FINDINGS, name, "report.html")
            if not os.path.exists(page):
                continue
            with self.subTest(findings=name), open(page, encoding="utf-8") as f:
                data = re.search(r'<script type="application/json" id="charts">(.*?)</script>', f.read(), re.S)
                charts = json.loads(data.group(1).replace("<\\/", "</"))
                self.assertTrue(charts)
                self.assertLess(max(len(line) for line in data.group(1).splitlines()), 1000)


if __name__ == "__main__":
    unittest.main()
