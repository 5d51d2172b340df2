"""compare-runs store: earlier matrices' runs added to the results store, and what it keeps listed."""

import json
import os

from .. import ToolError, console
from ..results_store import Store, sources
from ..runner import Interrupted
from ..system import signals_held


def main(request):
    if request.action == "add":
        return add(request)
    with Store(request.store, create=False) as store:
        listing, where = store.listing(), store.path
    if request.json:
        console.out(json.dumps(listing, indent=1))
        return 0
    console.out(f"{where}: {listing['machines']} machine(s), {listing['configurations']} configuration(s), "
                f"{listing['sittings']} sitting(s), {listing['runs']} run(s)")
    for m in listing["machine_list"]:
        console.out(f"  machine {m['name']}: {m['processor']} × {m['cpus']}, "
                    f"{(m['memory_kib'] or 0) / 2**20:.1f} GiB; {m['runs']} run(s)")
    for c in listing["configuration_list"]:
        console.out(f"  configuration {c['label']} (binary {(c['binary_sha256'] or 'unknown')[:12]}): "
                    f"{c['runs']} run(s)")
    for s in listing["sitting_list"]:
        console.out(f"  sitting {s['folder']} on {s['machine']}, {s['started']}: {s['runs']} run(s)")
    return 0


def add(request):
    """Each item's sittings added, each in one transaction; an item whose runs are all in the
    store already is named as such, and counts nothing twice. A failure or an interruption says,
    sitting by sitting, what is in the store: those added before it, and whether the sitting it
    came during is (a signal during the commit comes after it)."""
    seen, added = set(), []
    try:
        with Store(request.store) as store:
            for item in request.items:
                for folder, context, runs, labels in sources(item):
                    finished = [run for run in runs if run.finished]
                    if not finished:
                        console.out(f"{folder}: no finished run in it, so nothing added")
                        continue
                    try:
                        new = store.add_sitting(folder, context, finished, labels, request.machine)
                    except ToolError as e:
                        raise ToolError(f"{e}; {folder} {_whether(store, finished)}, {_before(added)}") from None
                    except Interrupted as e:
                        with signals_held():
                            said = _whether(store, finished)
                        raise Interrupted(e.signal_number, f"while adding {folder}, which {said}; "
                                                           f"{_before(added)}") from None
                    added.append(folder)
                    again = " (given twice: counted once)" if folder in seen else ""
                    seen.add(folder)
                    console.out(f"{folder}: {new} new run(s) of {len(finished)}"
                                + (", the rest already in the store" if new < len(finished) else "") + again)
            counts, where = store.counts(), store.path
    except Interrupted as e:
        if e.context is None:  # between two sittings: each is in the store whole, or not at all
            raise Interrupted(e.signal_number, f"after {len(added)} sitting(s) were added{_named(added)}; `store add` "
                                               "again adds the rest and counts nothing twice" if added else
                              "before any sitting was added: nothing was written") from None
        raise
    console.out(f"store: {where}: {counts['runs']} run(s) in {counts['sittings']} sitting(s) of "
                f"{counts['machines']} machine(s)")
    return 0


def _whether(store, runs):
    """Whether a sitting whose write failed or was interrupted is in the store, read from the store."""
    try:
        return "is in the store (its write was done)" if store.holds(runs) else "was NOT added"
    except ToolError:
        return "may or may not be in the store (it cannot be read now)"


def _before(added):
    if not added:
        return "and no sitting before it was added"
    return (f"the {len(added)} sitting(s) before it were added{_named(added)}; `store add` again adds the rest and "
            "counts nothing twice")


def _named(added):
    return f" ({', '.join(os.path.basename(a) for a in added[:3])}{', ...' if len(added) > 3 else ''})"
