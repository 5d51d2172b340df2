"""The lab's site: the results store as a static folder that opens offline. Every link resolves to
a file of the site; a second build rewrites only what a new sitting changes; a name from the store
never becomes a path of its own; and a reader clicks from the index to a history, to a sitting, to
the machines side by side and back, at a laptop's and a phone's width."""

import glob
import html.parser
import json
import os
import re
import shutil
import tempfile
import unittest
import urllib.parse

from test_store import FINDINGS, tool
from browser import WHY_NOT, WIDTHS, Browser
from compare_runs import site

HELD_BACK = "pairing-jemalloc-2-solo"  # the newest sitting of glibc's malloc: added after the first build


def sitting_page(folder, machine="vm"):
    """The site's page of a committed sitting: its path names the sitting by when it started too."""
    with open(os.path.join(FINDINGS, folder, "context.json")) as f:
        return site.sitting_path(machine, folder, json.load(f)["date"])


def stand_in_machine(into):
    """The pairing experiment's first solo block as another machine's: its host renamed, each run a
    second later (a run of the same report and start would be the same run)."""
    folder = shutil.copytree(os.path.join(FINDINGS, "pairing-aa-1-solo"), os.path.join(into, "stand-in-aa"))
    with open(os.path.join(folder, "context.json")) as f:
        context = json.load(f)
    with open(os.path.join(folder, "context.json"), "w") as f:
        json.dump({**context, "host": "stand-in"}, f)
    for path in glob.glob(os.path.join(folder, "runs", "*.json")):
        with open(path) as f:
            record = json.load(f)
        record["started_at"] += 1.0
        with open(path, "w") as f:
            json.dump(record, f)
    return folder


class Links(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.found = []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        for key in ("href", "src"):
            if attrs.get(key):
                self.found.append(attrs[key])


class Site(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp()
        cls.store = os.path.join(cls.folder, "store.sqlite")
        folders = [f for f in sorted(glob.glob(os.path.join(FINDINGS, "*"))) if os.path.isdir(f)
                   and os.path.basename(f) != HELD_BACK]
        done = tool("store", "add", *folders, stand_in_machine(cls.folder), "--store", cls.store)
        assert done.returncode == 0, done.stderr
        cls.out = os.path.join(cls.folder, "site")
        cls.first = tool("site", "--store", cls.store, "--out", cls.out)
        cls.again = tool("site", "--store", cls.store, "--out", cls.out)
        assert tool("store", "add", os.path.join(FINDINGS, HELD_BACK), "--store", cls.store).returncode == 0
        cls.grown = tool("site", "--store", cls.store, "--out", cls.out)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder)

    def pages(self):
        return sorted(os.path.relpath(p, self.out) for p in glob.glob(os.path.join(self.out, "**", "*.html"),
                                                                       recursive=True))

    def test_every_link_resolves_to_a_file_of_the_site_and_nothing_is_fetched(self):
        self.assertEqual(self.first.returncode, 0, self.first.stderr)
        pages = self.pages()
        self.assertIn("index.html", pages)
        self.assertTrue(any(p.startswith("machines/") for p in pages), pages)
        self.assertEqual(len([p for p in pages if p.startswith("sittings/")]), len(os.listdir(FINDINGS)) + 1)
        for page in pages:
            with open(os.path.join(self.out, page), encoding="utf-8") as f:
                text = f.read()
            links = Links()
            links.feed(text)
            with self.subTest(page=page):
                self.assertTrue(links.found)
                for link in links.found:
                    self.assertNotRegex(link, r"^[a-z]+:", "nothing from the network")
                    target = os.path.normpath(os.path.join(os.path.dirname(page), urllib.parse.unquote(link)))
                    self.assertTrue(os.path.isfile(os.path.join(self.out, target)), link)
                # the chart library once for the site, never inside a page
                self.assertNotIn('class="packed"', text)
        self.assertLess(sum(os.path.getsize(os.path.join(self.out, p)) for p in pages), 25 * 200 << 10)

    def test_a_second_build_writes_only_what_a_new_sitting_changes(self):
        self.assertEqual(self.again.returncode, 0, self.again.stderr)
        self.assertRegex(self.again.stdout, r"site: 0 of \d+ page\(s\) written")
        self.assertEqual(self.grown.returncode, 0, self.grown.stderr)
        written, total = map(int, re.search(r"site: (\d+) of (\d+) page", self.grown.stdout).groups())
        # the new sitting, the sitting before it (its link onward), the histories of the
        # configuration it ran, the machines of that configuration, and the index
        self.assertLess(written, total / 2)
        with open(os.path.join(self.out, site.MANIFEST)) as f:
            pages = json.load(f)["pages"]
        self.assertIn(sitting_page(HELD_BACK), pages)
        self.assertFalse(glob.glob(os.path.join(self.out, "**", "*.partial"), recursive=True))

    def test_a_sitting_leads_to_the_history_of_each_configuration_it_ran(self):
        page = sitting_page("allocators")
        links = Links()
        with open(os.path.join(self.out, page), encoding="utf-8") as f:
            links.feed(f.read())
        targets = {os.path.normpath(os.path.join(os.path.dirname(page), link)) for link in links.found}
        for label in ("system", "jemalloc", "mimalloc", "tcmalloc", "jemalloc+thp", "system-clang++"):
            with self.subTest(label=label):
                self.assertIn(site.history_path("vm", label), targets)

    def test_a_name_from_the_store_is_never_a_path_of_its_own(self):
        names = ("../../etc/passwd", "a/b", "node7 #2", "", ".hidden", "ü", "a" * 300, "a/b ", "a_b")
        slugs = [site.slug(name) for name in names]
        self.assertEqual(len(set(slugs)), len(names))
        for name, made in zip(names, slugs):
            with self.subTest(name=name):
                self.assertRegex(made, r"^[A-Za-z0-9+_-][A-Za-z0-9._+-]*$")
                self.assertLessEqual(len(made), 80)


@unittest.skipIf(WHY_NOT, WHY_NOT)
class Clicks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        Site.setUpClass.__func__(cls)
        cls.browser = Browser()

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        shutil.rmtree(cls.folder)

    def click(self, text):
        from selenium.webdriver.common.by import By
        link = self.browser.driver.find_element(By.PARTIAL_LINK_TEXT, text)
        self.browser.driver.execute_script("arguments[0].scrollIntoView()", link)
        link.click()

    def test_index_to_history_to_sitting_to_machines_and_back(self):
        index = "file://" + os.path.join(self.out, "index.html")
        for width, height in (WIDTHS["laptop"], WIDTHS["phone"]):
            with self.subTest(width=width):
                b = self.browser
                b.open(index, width, height)
                self.assertLessEqual(b.page_overflow(), 0)
                self.click("8 sitting(s)")  # glibc's malloc on this machine, in the grid
                self.assertIn("/history/", b.driver.current_url)
                b.open(b.driver.current_url, width, height)  # every chart drawn
                self.assertIn("The newest sitting", b.driver.page_source)
                self.click("sitting ")
                self.assertIn("/sittings/", b.driver.current_url)
                self.assertIn("The answer, against", b.driver.page_source)
                self.click("before:")
                self.assertIn("/sittings/", b.driver.current_url)
                self.click("all machines")
                self.click("machines side by side")
                self.assertIn("/machines/", b.driver.current_url)
                self.assertIn("stand-in", b.driver.page_source)
                self.assertLessEqual(b.page_overflow(), 0)
                self.click("all machines")
                self.assertTrue(b.driver.current_url.endswith("/index.html"))
        for page, name in (("index.html", "site-index"), (sitting_page(HELD_BACK), "site-sitting")):
            for device, (width, height) in WIDTHS.items():
                self.browser.screenshot("file://" + os.path.join(self.out, page), f"{name}-{device}", width, height)


if __name__ == "__main__":
    unittest.main()
