"""`tools/pairing-experiment tables [--tables LIST] FOLDER ...`: the experiment's tables as Markdown."""

import argparse
import os
import sys

from compare_runs import ToolError, console, layout, markdown

from .analysis import pairing
from .tables import TABLES, tables


def main(argv=None):
    parser = argparse.ArgumentParser(prog="pairing-experiment tables",
                                     description="the pairing experiment's blocks set side by side, as Markdown")
    parser.add_argument("--tables", default=",".join(TABLES), metavar="LIST",
                        help=f"comma-separated tables to show: {', '.join(TABLES)} (default: both)")
    parser.add_argument("folders", nargs="+", metavar="FOLDER", help="the blocks' folders, BLOCK-paired and BLOCK-solo")
    args = parser.parse_args(argv)
    chosen = tuple(t.strip() for t in args.tables.split(","))
    try:
        unknown = [t for t in chosen if t not in TABLES]
        if unknown:
            raise ToolError(f"--tables {args.tables}: no table {', '.join(unknown)} (the tables: {', '.join(TABLES)})")
        matrices = []
        for folder in args.folders:
            plan = layout.load_plan(folder)
            matrices.append((os.path.basename(os.path.normpath(folder)), plan, layout.load_runs(folder, plan)[0]))
        out = []
        for title, table in tables(*pairing(matrices), chosen):
            out += [f"### {title}", ""] + markdown.table(table) + [""]
        console.write("\n".join(out))
    except ToolError as e:
        print(f"pairing-experiment: error: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
