"""report.html in a real browser: Debian's Chromium, headless, driven by chromedriver through
Selenium, opened from a file:// address with no network. Skipped, visibly, where no browser is
installed. Screenshots at a laptop's and a phone's width are kept as artefacts."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from support import FAKE_BENCH, GUARD_S, TOOL
from compare_runs.figures import FIGURES

from browser import WHY_NOT, WIDTHS, Browser
try:
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
except ImportError:
    pass

CONFIGS = """\
[configs.base]
allocator = "system"
env = { FAKE_BENCH_SCALE = "1.0", FAKE_BENCH_NOISE = "0.03" }

[configs.slower]
allocator = "system"
env = { FAKE_BENCH_SCALE = "1.3", FAKE_BENCH_NOISE = "0.03" }

[configs.twin]
allocator = "system"
env = { FAKE_BENCH_SCALE = "1.0", FAKE_BENCH_NOISE = "0.03", FAKE_BENCH_STREAM = "twin" }
"""
LABELS = ("base", "slower", "twin")


def stand_in_matrix():
    """The results folder of a 3-configuration, 5-run matrix of the stand-in benchmark."""
    results, state = tempfile.mkdtemp(), tempfile.mkdtemp()
    configs = os.path.join(state, "configs.toml")
    with open(configs, "w") as f:
        f.write(CONFIGS)
    env = {**os.environ, "FAKE_BENCH_DIR": state, "FAKE_BENCH_SCRIPT": "noisy"}
    done = subprocess.run([sys.executable, TOOL, "--results", results, "--name", "page", "--no-plots", "run", "--check", "0",
                           "--binary", FAKE_BENCH, "--configs", configs, "--allocators", ",".join(LABELS),
                           "--runs", "5", "--seed", "5"], capture_output=True, text=True, env=env, timeout=GUARD_S)
    if done.returncode != 0:
        raise AssertionError(done.stderr)
    return os.path.join(results, "page")


@unittest.skipIf(WHY_NOT, WHY_NOT)
class Page(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = stand_in_matrix()
        cls.page = "file://" + os.path.join(cls.folder, "report.html")
        cls.browser = Browser()
        cls.driver = cls.browser.driver

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()

    def open(self, width=1366, height=900):
        self.browser.open(self.page, width, height)

    def test_the_page_opens_with_no_error_and_no_network(self):
        self.driver.get_log("browser")
        self.driver.get_log("performance")
        self.open()
        errors = [entry for entry in self.driver.get_log("browser") if entry["level"] == "SEVERE"]
        self.assertEqual(errors, [])
        requests = []
        for entry in self.driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            if message["method"] == "Network.requestWillBeSent":
                requests.append(message["params"]["request"]["url"])
        self.assertTrue(requests, "no request seen at all: the log is not working")
        self.assertEqual([url for url in requests if not url.startswith(("file://", "data:"))], [])

    def test_the_verdicts_and_every_chart_are_there_with_their_labels(self):
        self.open()
        table = self.driver.find_element(By.CSS_SELECTOR, "table.verdicts")
        rows = [row.find_element(By.TAG_NAME, "td").text for row in table.find_elements(By.CSS_SELECTOR, "tbody tr")]
        self.assertEqual(rows, ["slower", "twin"])
        verdicts = [cell.text for cell in table.find_elements(By.CSS_SELECTOR, "td.cell .verdict")]
        self.assertIn("higher", verdicts)
        charts = {element.get_attribute("id"): element for element in self.driver.find_elements(By.CSS_SELECTOR, ".chart")}
        expected = {f"ratio-{key}" for key in ("final_mem_mb", "peak_rss_mb", "read_ms_total", "build_ms",
                                               "base_test_ms", "phase_ms")}
        expected |= {f"pass-{name}" for name in ("working_set", "read_time", "bytes_per_value")}
        self.assertTrue(expected <= set(charts), sorted(charts))
        for chart_id, element in charts.items():
            text = element.find_element(By.TAG_NAME, "svg").get_attribute("textContent")
            wanted = ("slower", "twin") if chart_id.startswith("ratio-") else LABELS
            for label in wanted:
                self.assertIn(label, text, chart_id)

    def test_the_machine_over_time_is_in_utc_as_the_runs_table_is(self):
        self.open()
        with open(os.path.join(self.folder, "results.json")) as f:
            starts = [run["record"]["started_at"] for run in json.load(f)["runs"]]
        minutes = {time.strftime("%H:%M", time.gmtime(t)) for t in range(int(min(starts)) - 60, int(max(starts)) + 61)}
        self.assertEqual(self.driver.execute_script("return Intl.DateTimeFormat().resolvedOptions().timeZone"),
                         "America/New_York")
        for key in ("read_ms_total", "build_ms", "base_test_ms", "phase_ms"):
            with self.subTest(key):
                labels = self.driver.execute_script("""
                    return Array.from(document.querySelectorAll('#drift-' + arguments[0] + ' svg g.role-axis-label text'))
                        .map(function (t) { return t.textContent; });""", key)
                times = [label for label in labels if ":" in label]
                self.assertTrue(times, labels)
                self.assertLessEqual(set(times), minutes)

    def svg_marks(self, chart, label):
        """The line marks of a label's series in a chart, and how opaque they are."""
        return self.driver.execute_script("""
            var chart = arguments[0], label = arguments[1];
            var paths = document.querySelectorAll('#' + chart + ' svg path[aria-roledescription="line mark"]');
            return Array.from(paths)
                .filter(function (p) { return (p.getAttribute('aria-label') || '').indexOf('line: ' + label + ' ') >= 0; })
                .map(function (p) { return parseFloat(p.getAttribute('opacity') || '1'); });
        """, chart, label)

    def legend_entry(self, chart, label):
        for entry in self.driver.find_elements(By.CSS_SELECTOR, f"#{chart} svg g.role-legend-label text"):
            if entry.text == label:
                return entry
        self.fail(f"no legend entry {label} in {chart}")

    def test_a_click_on_a_label_hides_its_series_and_a_second_shows_it(self):
        self.open()
        chart = "pass-read_time"
        self.assertTrue(self.svg_marks(chart, "slower"))
        self.assertEqual(set(self.svg_marks(chart, "slower")), {1.0})
        self.legend_entry(chart, "slower").click()
        self.assertTrue(all(opacity < 0.2 for opacity in self.svg_marks(chart, "slower")), self.svg_marks(chart, "slower"))
        self.assertEqual(set(self.svg_marks(chart, "base")), {1.0})
        self.legend_entry(chart, "slower").click()
        self.assertEqual(set(self.svg_marks(chart, "slower")), {1.0})

    def test_hovering_a_point_shows_its_value(self):
        self.open()
        point = self.driver.execute_script("""
            var marks = document.querySelectorAll('#pass-read_time svg path[aria-roledescription="point"]');
            return marks[marks.length - 1];""")
        self.assertIsNotNone(point, "no point marks in the read-time chart")
        label = point.get_attribute("aria-label")
        ActionChains(self.driver).move_to_element(point).perform()
        deadline = time.monotonic() + 5
        tooltip = ""
        while time.monotonic() < deadline and "items" not in tooltip:
            tooltip = self.driver.execute_script(
                "var t = document.getElementById('vg-tooltip-element');"
                "return t && t.classList.contains('visible') ? t.textContent : '';")
            time.sleep(0.05)
        self.assertIn("items", tooltip)
        self.assertIn("time of 2^24 random reads", tooltip)
        value = label.split("time of 2^24 random reads (ms): ")[1].split(";")[0]
        self.assertIn(value.replace(",", ""), tooltip.replace(",", ""))

    def test_screenshots_at_a_laptops_and_a_phones_width(self):
        self.screenshots("report")

    def screenshots(self, page):
        """The whole page at each width, kept as PAGE-WIDTH.png: none of it wider than the window, and at a
        laptop's width no table that hides a column behind its scroll bar; at a phone's, a wide table
        scrolls in its box."""
        for name, (width, height) in WIDTHS.items():
            with self.subTest(name):
                self.browser.screenshot(self.page, f"{page}-{name}", width, height)
                self.assertEqual(self.browser.viewport_width(), width)
                self.assertLessEqual(self.browser.page_overflow(), 0, f"the page is wider than the window at {width} px")
                if name == "laptop":
                    self.assertEqual(self.browser.clipped(), [], f"columns hidden at {width} px")
                else:  # a phone reads a label's verdicts as a card, every figure of it, with nothing to scroll
                    self.assertEqual(self.browser.driver.execute_script(
                        "var t = document.querySelector('table.verdicts');"
                        "return t ? t.scrollWidth - t.parentNode.clientWidth : 0;"), 0)

    def test_no_column_of_the_runs_is_empty_in_every_row(self):
        self.open()
        self.assertEqual(self.browser.empty_columns("table.runs"), [])
        headings = [th.text for th in self.driver.find_elements(By.CSS_SELECTOR, "table.runs th")]
        self.assertNotIn("pair", headings)  # no run of a solo matrix has a partner
        self.assertIn("rest of the machine busy (CPUs)", headings)
        self.assertIn("waited for a CPU (%)", headings)

    def test_the_answer_comes_first(self):
        self.open()
        sections = [s.get_attribute("id") for s in self.driver.find_elements(By.CSS_SELECTOR, "main > section")]
        self.assertEqual(sections[0], "answer")
        answers = [li.text for li in self.driver.find_elements(By.CSS_SELECTOR, "#answer li")]
        self.assertEqual([a.split(":")[0] for a in answers], ["slower", "twin"])
        self.assertIn("more", answers[0])


@unittest.skipIf(WHY_NOT, WHY_NOT)
class HistoryPage(unittest.TestCase):
    """history.html of this machine's committed sittings (with --detect): a chart per figure, every
    one drawn, the change of kernel marked, readable at a laptop's and a phone's width."""
    open, screenshots = Page.open, Page.screenshots

    @classmethod
    def setUpClass(cls):
        cls.results = tempfile.mkdtemp()
        store = os.path.join(cls.results, "store.sqlite")
        findings = os.path.join(os.path.dirname(os.path.dirname(TOOL)), "docs", "findings")
        for args in (("store", "add", findings), ("history", "--config", "system", "--detect", "10%")):
            done = subprocess.run([sys.executable, TOOL, "--results", cls.results, *args, "--store", store],
                                  capture_output=True, text=True, timeout=GUARD_S)
            if done.returncode != 0:
                raise AssertionError(done.stderr)
        folder = done.stdout.strip().splitlines()[-1].removeprefix("results: ").split(" (")[0]
        cls.page = "file://" + os.path.join(folder, "history.html")
        cls.browser = Browser()
        cls.driver = cls.browser.driver

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        shutil.rmtree(cls.results, ignore_errors=True)

    def test_every_figure_has_its_chart_with_the_changes_marked(self):
        self.driver.get_log("browser")
        self.open()
        self.assertEqual([e for e in self.driver.get_log("browser") if e["level"] == "SEVERE"], [])
        charts = self.driver.execute_script("return Object.keys(window.bucketbenchCharts)")
        self.assertEqual(sorted(charts), sorted(f"sittings-{f.key}" for f in FIGURES))
        # One sitting follows a change (the kernel's update and a rebuilt binary): one dashed rule drawn.
        dashed = self.driver.execute_script(
            "return document.querySelectorAll('#sittings-read_ms_total .role-mark line[stroke-dasharray]').length")
        self.assertEqual(dashed, 1)
        # What the history says of the newest sitting leads; the oldest steps' want of an interval is said after it.
        first = self.driver.find_element(By.CSS_SELECTOR, "main > section")
        self.assertEqual(first.get_attribute("id"), "newest")
        self.assertIn("No change found as of the newest sitting, pairing-jemalloc-2-solo", first.text)
        self.assertIn("a lower bound on the interval's width", first.text)
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, ".alerts"), [])
        rows = self.driver.find_elements(By.CSS_SELECTOR, "#steps tbody tr")
        self.assertTrue(rows[0].text.startswith("pairing-jemalloc-2-solo"))
        # Asked with --detect, what a change of that size needs comes next, before the charts.
        sections = [s.get_attribute("id") for s in self.driver.find_elements(By.CSS_SELECTOR, "main > section")]
        self.assertEqual(sections[:2], ["newest", "detect"])

    def test_screenshots_at_a_laptops_and_a_phones_width(self):
        self.screenshots("history")


if __name__ == "__main__":
    unittest.main()
