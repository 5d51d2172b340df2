#!/usr/bin/python3
"""Writes every published table, plot and page again from the runs committed beside it: what
test_findings checks, written instead of checked. Run it after a change that moves a figure, then
read the diff: every verdict that changes is a finding of the change.

    /usr/bin/python3 tools/tests/write_findings.py
"""

import os
import shutil
import subprocess
import sys
import tempfile

from test_findings import COMMANDS, FINDINGS, MARKER, NOISE, PAGES, TOOL, tables_of


def rendered(name, into):
    done = subprocess.run([sys.executable, TOOL, "--results", into, "--name", name, "reports",
                           os.path.join(FINDINGS, name)], capture_output=True, text=True, timeout=600)
    if done.returncode != 0:
        sys.exit(f"{name}: {done.stderr}")
    return os.path.join(into, name)


def noise_lines(command, options, names):
    done = subprocess.run([*COMMANDS[command], *options.split(),
                           *(os.path.join(os.path.dirname(FINDINGS), name) for name in names.split())],
                          capture_output=True, text=True, timeout=300)
    if done.returncode != 0:
        sys.exit(f"noise {names}: {done.stderr}")
    return done.stdout.splitlines()


def rewritten(lines, folders):
    """A page's lines with each marked table and noise block as the runs give them now."""
    out, at = [], 0
    while at < len(lines):
        line = lines[at]
        out.append(line)
        at += 1
        table = MARKER.match(line)
        if table:
            with open(os.path.join(folders[table.group(1)], "summary.md"), encoding="utf-8") as f:
                out += tables_of(f.read())[table.group(2)]
            while at < len(lines) and lines[at].startswith("|"):
                at += 1
        block = NOISE.match(line)
        if block:
            out += noise_lines(block.group(1), block.group(2), block.group(3))
            at = lines.index("<!-- end -->", at)
    return out


def main():
    into = tempfile.mkdtemp()
    folders = {}
    for name in sorted(os.listdir(FINDINGS)):
        if not os.path.isdir(os.path.join(FINDINGS, name)):
            continue
        folders[name] = rendered(name, into)
        for file in os.listdir(os.path.join(FINDINGS, name)):
            if file.endswith((".png", ".svg", ".html")):
                shutil.copyfile(os.path.join(folders[name], file), os.path.join(FINDINGS, name, file))
    for page in PAGES:
        with open(page, encoding="utf-8") as f:
            lines = f.read().splitlines()
        with open(page, "w", encoding="utf-8") as f:
            f.write("\n".join(rewritten(lines, folders)) + "\n")
    shutil.rmtree(into)


if __name__ == "__main__":
    main()
