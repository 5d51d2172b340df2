"""Any view's page as HTML, one self-contained file to open from the file system; it knows no subject.

The tables are plain HTML, readable without scripts; the charts are Vega-Lite chart
descriptions, drawn by the vendored Vega scripts, which travel inside the page gzip-compressed
and base64-encoded, a third of their size, and are unpacked by the browser (vendor/MANIFEST.json
names their versions, licenses and sha256). A view's charts draw the same figures as its tables,
so no output can disagree with another.
"""

import base64
import functools
import gzip
import hashlib
import importlib.util
import json
import os

from . import ToolError
from .verdicts import TABLE, css_rules, css_variables

HERE = os.path.dirname(os.path.abspath(__file__))
VENDOR = os.path.join(HERE, "vendor")
SCRIPTS = ("vega.min.js", "vega-lite.min.js", "vega-embed.min.js")


def missing():
    """What the page needs and does not have here, in words; None when it has everything."""
    if importlib.util.find_spec("jinja2") is None:
        return ("jinja2 is not available to this interpreter: install Debian's python3-jinja2 and run the tool "
                "with /usr/bin/python3")
    absent = [name for name in SCRIPTS + ("MANIFEST.json",) if not os.path.exists(os.path.join(VENDOR, name))]
    if absent:
        return f"{VENDOR} lacks {', '.join(absent)}: tools/vendor-scripts fetches them"
    return None


def _checked_scripts():
    """The vendored scripts' bytes, in order, each checked against its manifest; ToolError when one
    is missing or is not the file the manifest names."""
    try:
        with open(os.path.join(VENDOR, "MANIFEST.json"), encoding="utf-8") as f:
            manifest = json.load(f)
        scripts = []
        for name in SCRIPTS:
            with open(os.path.join(VENDOR, name), "rb") as f:
                data = f.read()
            if hashlib.sha256(data).hexdigest() != manifest["files"][name]["sha256"]:
                raise ToolError(f"{os.path.join(VENDOR, name)}: not the file its manifest names (sha256 differs); "
                                "tools/vendor-scripts fetches it again")
            scripts.append(data)
    except (OSError, KeyError, ValueError) as e:
        raise ToolError(f"{VENDOR}: the page's scripts are missing or damaged ({e}); tools/vendor-scripts fetches "
                        "them") from None
    return scripts


def chart_library():
    """The vendored scripts as one file's bytes: a site's pages share it."""
    return b"\n;\n".join(_checked_scripts()) + b"\n"


def vendored_scripts():
    """The vendored scripts for inside a page: each gzip-compressed (with no time stamp, so that the
    same scripts give the same bytes) and base64-encoded."""
    return [base64.b64encode(gzip.compress(data, compresslevel=9, mtime=0)).decode("ascii")
            for data in _checked_scripts()]


@functools.lru_cache(maxsize=None)
def _environment():
    """One environment a process: it keeps the templates compiled, which takes longer than a page's rendering."""
    import jinja2  # the page's one optional dependency: missing() says so where it is absent
    return jinja2.Environment(loader=jinja2.FileSystemLoader(os.path.join(HERE, "templates")),
                              autoescape=True, trim_blocks=True, lstrip_blocks=True, keep_trailing_newline=True)


# What a script element's text must not hold, in any name from a store: '<' and '>' begin and end
# its comments and tags ('<!--<script>' would swallow the rest of the page), '&' nothing but is kept
# alike, and the line separators that some parsers take for line ends. JSON reads each escape back.
SCRIPT_ESCAPES = str.maketrans({"<": "\\u003c", ">": "\\u003e", "&": "\\u0026", "\u2028": "\\u2028",
                                "\u2029": "\\u2029"})


def charts_json(charts):
    """The charts as JSON that diffs by line: a chart a line, and each row of a
    list of rows on a line of its own, so that a changed figure or word changes its lines only.
    Escaped for a script element."""
    return ("{\n" + ",\n".join(f"{json.dumps(key)}:{_by_line(chart)}" for key, chart in charts.items())
            + "\n}").translate(SCRIPT_ESCAPES)


def _by_line(value):
    if isinstance(value, dict):
        return "{" + ",".join(f"{json.dumps(key)}:{_by_line(item)}" for key, item in value.items()) + "}"
    if isinstance(value, list):
        rows = value and all(isinstance(item, dict) for item in value)
        return ("[\n" + ",\n".join(_by_line(item) for item in value) + "\n]" if rows
                else "[" + ",".join(_by_line(item) for item in value) + "]")
    return json.dumps(value)


def page(p, script_files=None):
    """Any view's page, as bytes: its header's and its sections' blocks in order, its charts drawn
    by the chart library; the chart library inside the page, or (`script_files`) from those files beside it."""
    return _environment().get_template("page.html.j2").render(
        page=p, nav=p.nav, classes={entry.verdict: entry.css_class for entry in TABLE},
        verdict_variables=css_variables(), verdict_rules=css_rules(), script_files=script_files,
        scripts=[] if script_files else vendored_scripts(), charts_json=charts_json(p.charts()),
        filtered=any(section.filter for section in p.sections),
        sortable=p.has(lambda block: getattr(block, "css", "") == "runs")).encode("utf-8")
