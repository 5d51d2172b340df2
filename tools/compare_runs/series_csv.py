"""Any series in: a plain CSV read as the store's sittings of one machine and configuration, so that
`history --csv FILE` judges a series from any benchmark as it judges the store's.

The header names `sitting` and `value`; each row is a run, neighbouring rows of one sitting its
runs, the sittings in time order. Optional columns: `machine` and
`configuration` (chosen with --machine and --config where they hold several), and `started`. A
value must be a finite number above zero (a history is judged on logs); anything else, and a
missing column, is one line naming the row."""

import csv
import io
import math
import os

from . import ToolError
from .files import read_text

CSV_LIMIT = 64 << 20  # a million rows of a few columns
REQUIRED = ("sitting", "value")
CHOSEN = {"machine": "--machine", "configuration": "--config"}


def rows(path, machine=None, config=None):
    """The sittings of the CSV at `path` as Store.history gives them, with the machine and
    configuration they are of: (rows, machine, configuration)."""
    text = read_text(path, "a CSV of sittings", CSV_LIMIT)
    try:
        reader = csv.reader(io.StringIO(text, newline=""), strict=True)
        header = next(reader, None)
    except csv.Error as e:
        raise ToolError(f"{path}:1: not a CSV: {_flat(str(e))}") from None
    if not header:
        raise ToolError(f"{path}:1: empty: a CSV of sittings has a header naming {', '.join(REQUIRED)}")
    names = [name.strip().lstrip("\ufeff").lower() for name in header]
    missing = [name for name in REQUIRED if name not in names]
    if missing:
        raise ToolError(f"{path}:1: no {' or '.join(missing)} column (the header names {_flat(', '.join(names))})")
    column = {name: names.index(name) for name in names}
    read = _read(reader, path, column, len(names))
    read, machine = _chosen(read, path, "machine", machine)
    read, config = _chosen(read, path, "configuration", config)
    if not read:
        raise ToolError(f"{path}: no row of a sitting")
    return _sittings(read), machine or os.path.splitext(os.path.basename(path))[0] or "the CSV", config or "value"


def _read(reader, path, column, width):
    """Each row as (line, sitting, value, machine, configuration, started), checked."""
    found = []
    try:
        for row in reader:
            line = reader.line_num
            if not row or all(not cell.strip() for cell in row):
                continue
            if len(row) != width:
                raise ToolError(f"{path}:{line}: {len(row)} fields where the header has {width}")
            cell = {name: row[i].strip() for name, i in column.items()}
            if not cell["sitting"]:
                raise ToolError(f"{path}:{line}: no sitting named")
            found.append((line, _flat(cell["sitting"]), _value(cell["value"], path, line), cell.get("machine"),
                          cell.get("configuration"), cell.get("started", "")[:40]))
    except csv.Error as e:
        raise ToolError(f"{path}:{reader.line_num}: not a CSV: {_flat(str(e))}") from None
    return found


def _flat(text, limit=200):
    """A piece of the file in an error line: on one line, and short."""
    return " ".join(str(text).split())[:limit]


def _value(text, path, line):
    try:
        value = float(text)
    except ValueError:
        raise ToolError(f"{path}:{line}: value {_flat(text, 40)!r} is not a number") from None
    if not math.isfinite(value) or value <= 0:
        raise ToolError(f"{path}:{line}: value {_flat(text, 40)} is not a finite number above zero (a history is "
                        "judged on its logs)")
    return value


def _chosen(read, path, name, asked):
    """The rows of the machine (or configuration) asked for, or of the only one the CSV holds."""
    index = 3 if name == "machine" else 4
    known = list(dict.fromkeys(row[index] for row in read if row[index] is not None))
    if not known:
        if asked is not None:
            raise ToolError(f"{CHOSEN[name]} {asked}: {path} has no {name} column")
        return read, None
    if asked is None:
        if len(known) > 1:
            raise ToolError(f"{path}: several {name}s: name one with {CHOSEN[name]} ({_flat(', '.join(known))})")
        asked = known[0]
    if asked not in known:
        raise ToolError(f"{CHOSEN[name]} {asked}: not in {path} ({name}s: {_flat(', '.join(known))})")
    return [row for row in read if row[index] == asked], asked


def _sittings(read):
    """The rows grouped into sittings: neighbouring rows of one sitting's name are its runs (a name
    that comes again later is a sitting of its own, as a nightly job's folder is)."""
    sittings = []
    for line, name, value, _, _, started in read:
        if not sittings or sittings[-1]["folder"] != name:
            sittings.append({"folder": name, "started": started or f"row {line}", "facts": {}, "binaries": [],
                             "values": [], "conditions": {}})
        sittings[-1]["values"].append(value)
    return sittings
