"""The tool's pages in a real browser, for the page tests: Debian's Chromium, headless, driven by
chromedriver through Selenium, each page opened from a file:// address with no network. A
laptop's width is the window's; a phone's is emulated (a headless window is never narrower than
500 px), as the browser's device emulation does it."""

import os
import shutil
import sys
import tempfile
import time

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
CHROMEDRIVER = shutil.which("chromedriver")
try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    HAVE_SELENIUM = True
except ImportError:
    HAVE_SELENIUM = False

WHY_NOT = None if (CHROMIUM and CHROMEDRIVER and HAVE_SELENIUM) else \
    "no browser to test the page in (Debian: apt-get install chromium chromium-driver python3-selenium)"
ARTIFACTS = os.environ.get("BUCKETBENCH_ARTIFACTS") or os.path.join(tempfile.gettempdir(), "bucketbench-page")
WIDTHS = {"laptop": (1366, 900), "phone": (390, 844)}
PHONE_BELOW = 500  # widths a headless window cannot take: emulated


class Browser:
    def __init__(self):
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        self.profile = tempfile.mkdtemp()
        for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--disable-dev-shm-usage", f"--user-data-dir={self.profile}", "--window-size=1366,900"):
            options.add_argument(flag)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
        # A time zone far from UTC, so that a time shown in the browser's own zone cannot pass for UTC.
        self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER, env={**os.environ, "TZ": "America/New_York"}),
                                       options=options)
        self.driver.set_page_load_timeout(60)
        os.makedirs(ARTIFACTS, exist_ok=True)

    def quit(self):
        self.driver.quit()
        shutil.rmtree(self.profile, ignore_errors=True)

    def size(self, width, height):
        """The viewport: the window's size, or below PHONE_BELOW a phone's, emulated."""
        if width < PHONE_BELOW:
            self.driver.set_window_size(800, height)
            self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                        {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": True})
        else:
            self.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
            self.driver.set_window_size(width, height)

    def open(self, page, width=1366, height=900, wait=30):
        """The page at this width, once every chart on it is drawn; a failure names what was not."""
        self.size(width, height)
        self.driver.get(page)
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            if self.driver.execute_script(
                    "return document.querySelectorAll('.chart').length === "
                    "document.querySelectorAll('.chart[data-drawn]').length"):
                return
            time.sleep(0.1)
        raise AssertionError(f"{page}: the charts were not all drawn within {wait} s")

    def viewport_width(self):
        return self.driver.execute_script("return document.documentElement.clientWidth")

    def page_overflow(self):
        """How far the page is wider than its viewport (0 or less: it fits)."""
        return self.driver.execute_script(
            "return document.documentElement.scrollWidth - document.documentElement.clientWidth")

    def clipped(self):
        """The tables whose box scrolls, because their columns do not all fit: the first heading of
        each, and how many pixels are hidden."""
        return self.driver.execute_script("""
            return Array.from(document.querySelectorAll('.scroll'))
                .filter(function (box) { return box.offsetParent !== null && box.scrollWidth > box.clientWidth + 1; })
                .map(function (box) {
                    var th = box.querySelector('th');
                    return [th ? th.textContent : '', box.scrollWidth - box.clientWidth]; });""")

    def empty_columns(self, selector):
        """The headings of the columns of a table that are empty in every row."""
        return self.driver.execute_script("""
            var table = document.querySelector(arguments[0]);
            var heads = Array.from(table.querySelectorAll('thead th'));
            var rows = Array.from(table.querySelectorAll('tbody tr'));
            return heads.filter(function (th, i) {
                return rows.length && rows.every(function (row) {
                    return !row.cells[i] || row.cells[i].textContent.trim() === ''; });
            }).map(function (th) { return th.textContent; });""", selector)

    def screenshot(self, page, name, width, height):
        """The whole page at a width, kept as NAME.png among the artefacts; its path."""
        self.open(page, width, height)
        full = self.driver.execute_script("return document.documentElement.scrollHeight")
        self.size(width, min(full + 150, 12000))
        time.sleep(0.3)
        path = os.path.join(ARTIFACTS, f"{name}.png")
        if not self.driver.save_screenshot(path):
            raise AssertionError(f"no screenshot of {page}")
        print(f"screenshot: {path}", file=sys.stderr)
        return path
