"""compare-runs history: a machine's sittings of one configuration from the results store, each
step judged against the variation between sittings; history.md, history.json and history.html
(a chart of every figure's sittings) written into a results folder of its own, and the table shown."""

from .. import ToolError, console, history, layout, markdown, series_csv, warn
from ..figures import FIGURE_BY_KEY, FIGURES, READS
from ..outputs import Writer
from ..results_store import Store
from ..views import history as view


def main(request):
    figure, machine, config, rows, others, where = (from_csv if request.csv else from_store)(request)
    check_rows(rows, request, machine, config, where, figure)
    found = history.analyse(machine, config, figure, rows, request.against, request.threshold,
                            last=request.last or None, difference=request.detect)
    if request.detect is not None and found.detect is None:
        if len(found.sittings) >= history.MIN_SITTINGS:
            raise ToolError(f"--detect: every sitting of {config} on {machine} has one run, so how much its runs vary "
                            "cannot be told from how much it moves between sittings; a sitting of 2 runs or more "
                            "tells them apart")
        raise ToolError(f"--detect: {config} on {machine} has {len(found.sittings)} sitting(s) that tell the "
                        f"{figure}; {history.MIN_SITTINGS} are needed to tell how much it moves between them")
    folder = layout.make_folder(request.results, request.name) if request.name else \
        layout.own_folder(request.results, "history", config, "on", machine)
    every = {key: found if key == figure else history.analyse(machine, config, key, figure_rows, judged=False,
                                                               nights=False)
             for key, figure_rows in others.items()}
    shown = view.page(found, every, where)
    written = Writer(folder).history(found, shown)
    console.write(markdown.page(shown).decode("utf-8"))
    console.out(f"results: {folder} ({', '.join(written)})")
    return failed(found, request.fail_on)


def from_store(request):
    """(figure, machine, configuration, its sittings' rows, every figure's rows, the store as shown)."""
    figure = request.figure or READS
    if figure not in FIGURE_BY_KEY:
        raise ToolError(f"--figure {figure}: no such figure (figures: {', '.join(FIGURE_BY_KEY)})")
    with Store(request.store, create=False) as store:
        machine = chosen(request.machine, store.machines(), "--machine", "machines")
        config = chosen(request.config, store.labels(machine), "--config", f"configurations on {machine}",
                        first=True)
        rows = store.history(machine, config, figure)
        others = {f.key: store.history(machine, config, f.key) for f in FIGURES}
        return figure, machine, config, rows, others, store.path  # as it may be shown: without a password


def from_csv(request):
    """The same of a CSV's series: its one figure, named by --figure or `value`."""
    rows, machine, config = series_csv.rows(request.csv, request.machine, request.config)
    figure = request.figure or "value"
    return figure, machine, config, rows, {figure: rows}, request.csv


def check_rows(rows, request, machine, config, where, figure):
    """The store's sittings of the configuration can answer the request; else one line saying why."""
    if not rows:
        raise ToolError(f"{config} on {machine}: no run of it alone in {where}")
    names = [row["folder"] for row in rows]
    if request.against is not None and request.against not in names:
        raise ToolError(f"--against {request.against}: no such sitting of {config} on {machine} (sittings: "
                        f"{', '.join(names)})")
    if request.against is not None and names.count(request.against) > 1:
        started = ", ".join(r["started"] for r in rows if r["folder"] == request.against)
        raise ToolError(f"--against {request.against}: {names.count(request.against)} sittings of {config} on "
                        f"{machine} have that name (started {started}); name a sitting whose name is its own")
    if request.against is not None and not rows[names.index(request.against)]["values"]:
        raise ToolError(f"--against {request.against}: no run of that sitting tells the {figure} (sittings "
                        f"that do: {', '.join(row['folder'] for row in rows if row['values']) or 'none'})")
    if not any(row["values"] for row in rows):
        raise ToolError(f"{config} on {machine}: no run tells the {figure}")


def failed(found, fail_on):
    """1, with one line naming it, where the newest sitting raised an alarm that --fail-on names; else 0."""
    alarm = found.sittings[-1].alarm
    return raised([(alarm and alarm.direction, view.alarm_line(found))], fail_on)


def raised(alarms, fail_on):
    """1, with a line for each, where some (direction, line) of the newest sittings' alarms is of the
    direction --fail-on names; else 0."""
    named = [line for direction, line in alarms if direction and fail_on in ("any", direction)]
    for line in named:
        warn(line)
    return 1 if named else 0


def chosen(asked, known, flag, what, first=False):
    """The one asked for, when the store has it; else the only one (or, with `first`, the first)."""
    if asked is not None:
        if asked not in known:
            raise ToolError(f"{flag} {asked}: not in the store ({what}: {', '.join(known) or 'none'})")
        return asked
    if not known:
        raise ToolError(f"the store has no {what.split(' ')[0]}")
    if len(known) > 1 and not first:
        raise ToolError(f"the store has several {what}: name one with {flag} ({', '.join(known)})")
    return known[0]
