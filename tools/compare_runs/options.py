"""The command line's options, each defined once (OPTIONS: its flag, the modes that take it, its
default and its help), and the typed request of each mode built and checked from them: a value
the user gave is parsed and bounded here, once, and every later step takes the request.

Nothing here loads numpy or scipy, so that --help and `check` start at once and work without them.
"""

import argparse
import os
import re
from dataclasses import dataclass, field
from typing import ClassVar

from . import ToolError
from .configs import DEFAULT_NAMES
from .defaults import DEFAULT_THRESHOLD, SHOWN_STEPS
from .designs import PAIRED, SOLO
from .layout import STORE_NAME, default_name
from .store_backends import check_address, refuse_command_line_password
from .model.runs import check_label
from .reach import MAX_RUNS
from .views.noise import NOISE_TABLES
from .figures import READS
from .history_methods import DEFAULT_METHOD, METHODS

ABOUT = """Every comparison first proves that the same workload ran: the fixed figures of all reports
(base-test sum and state, counters, read sums, store shape) must agree. Each label gets its
medians with intervals; each label against the baseline gets a ratio with its interval, a
p-value and a verdict: lower, higher, same (within the threshold), ~ (these runs cannot tell)
or too few runs; or, where the runs contradict themselves, looks disagree or machines
disagree, with no verdict."""


@dataclass(frozen=True)
class Item:
    """A mode's positional argument."""
    dest: str
    metavar: str | None
    help: str
    nargs: str | None = None
    choices: tuple | None = None


@dataclass(frozen=True)
class Mode:
    """A mode of the command line, the one list of them: its name, its lines in the description,
    its help, whether it takes the common options, its positional arguments (`listed`: the one
    that takes the items given after options), and the common options it takes on its own."""
    name: str
    usage: tuple[tuple[str, str], ...]
    help: str
    comparing: bool = False
    items: tuple[Item, ...] = ()
    listed: str | None = None
    standalone: tuple[str, ...] = ()


MODES = (
    Mode("run", (("run [options]", "run the built benchmark under each configuration, N rounds"),),
         "run the benchmark under each configuration", comparing=True),
    Mode("reports", (("reports ITEM ...", "compare saved reports (LABEL=FILE), earlier results.json, or a\n"
                                          "matrix's results folder again"),),
         "compare saved reports or earlier results", comparing=True,
         items=(Item("reports", "ITEM", "LABEL=FILE for a saved report; a results.json (its labels), or "
                     "LABEL=results.json; a matrix's results folder, read from its runs' records (alone: analysed "
                     "again with its own design); store:SITTING, a sitting of the results store by its folder's "
                     "name (* and ? match)", "+"),), listed="reports"),
    Mode("check", (("check REPORT", "check one report against the benchmark's reference"),),
         "check one report against the benchmark's reference",
         items=(Item("report", "REPORT", "a report as the benchmark wrote it"),)),
    Mode("noise", (("noise FOLDER ...", "what the noise of matrices' runs is made of"),),
         "what the noise of matrices' runs is made of, as Markdown",
         items=(Item("folders", "FOLDER", "results folders of matrices", "+"),), listed="folders",
         standalone=("--threshold",)),
    Mode("store", (("store add ITEM ...", "keep earlier matrices' runs in the results store"),
                   ("store list", "the store's machines, configurations, sittings and runs")),
         "the results store: add earlier runs, list what it keeps",
         items=(Item("action", None, "add ITEMs, or list the store", choices=("add", "list")),
                Item("items", "ITEM", "add: a matrix's results folder, its results.json, or a folder of such "
                     "folders", "*")), listed="items", standalone=("--results",)),
    Mode("history", (("history", "a machine's sittings of a configuration over time: its changes,\n"
                                 "alarms and steps, judged with the variation between sittings"),),
         "a machine's sittings of a configuration over time", standalone=("--results", "--name")),
    Mode("site", (("site", "the store as a static site to browse offline"),),
         "the store as a static site to browse offline: every machine, configuration and sitting",
         standalone=("--results",)),
)
MODE_BY_NAME = {mode.name: mode for mode in MODES}


def _description():
    lines = ["Compare bucketbench runs: under several heap allocators, or from saved reports.", ""]
    for mode in MODES:
        for usage, said in mode.usage:
            first, *rest = said.split("\n")
            lines.append(f"  compare-runs {usage:<24}{first}")
            lines += [f"  {'':<37}{line}" for line in rest]
    return "\n".join(lines) + "\n\n" + ABOUT


DESCRIPTION = _description()


@dataclass(frozen=True)
class Option:
    """One option: its flag, the modes that take it ("common": every comparing mode), its
    default, its help, how the default reads in the help, and argparse's other arguments."""
    flag: str
    modes: tuple[str, ...]
    default: object
    help: str
    shown: str | None = None
    extra: dict = field(default_factory=dict)

    @property
    def dest(self):
        return self.flag.lstrip("-").replace("-", "_")


OPTIONS = (
    Option("--results", ("common",), "results", "folder that receives the results folder"),
    Option("--name", ("common",), None, "name of the results folder", "MODE-DATE-TIME, with -2, -3, ... when taken; "
           "for history, a folder of the history's own, brought up to date at each call"),
    Option("--baseline", ("common",), None, "label the others are compared with", "the first"),
    Option("--baseline-machine", ("common",), None, "where runs come from several machines: the machine the others "
           "are compared with", "the first"),
    Option("--no-plots", ("common",), False, "write the tables only; the plots take seconds", "plots too",
           {"action": "store_true"}),
    Option("--threshold", ("common", "noise", "site"), f"{100 * DEFAULT_THRESHOLD:g}%",
           "a ratio whose equivalence interval lies within 1 ± this is called `same`",
           f"{100 * DEFAULT_THRESHOLD:g}%; in reports mode, the threshold the runs were planned with",
           {"metavar": "PERCENT"}),
    Option("--binary", ("run",), "build/bucketbench", "the built benchmark"),
    Option("--allocators", ("run",), ",".join(DEFAULT_NAMES),
           "comma-separated configurations, built in (system, jemalloc, mimalloc, tcmalloc and their +thp forms) or "
           "from --configs; a name given twice gets a second label (NAME-2), for the noise floor"),
    Option("--configs", ("run",), None, "a TOML file of your own configurations: [configs.NAME] with allocator, env, "
           "huge_pages, pin, build", "none", {"metavar": "FILE"}),
    Option("--compilers", ("run",), None, "comma-separated compilers: build the benchmark with each (CMake, Release) "
           "and run every configuration with every build", "none", {"metavar": "LIST"}),
    Option("--builds", ("run",), "build-compare", "where those builds go, a folder per compiler and flags"),
    Option("--runs", ("run",), 5, "runs of each configuration, in shuffled rounds", extra={"type": int}),
    Option("--max-runs", ("run",), None, "add a shuffled round of every configuration while a comparison is open, "
           "up to M runs each", "--runs, a fixed design", {"type": int, "metavar": "M"}),
    Option("--detect", ("run",), None, "plan the runs a label that find this difference in the sum of read times "
           "with 80% power (within --max-runs), like 5%", "--runs", {"metavar": "PERCENT"}),
    Option("--budget", ("run",), None, "add no round that would end after this much time, like 90m or 2h", "none",
           {"metavar": "DURATION"}),
    Option("--run-timeout", ("run",), None, "end a run that writes nothing for this long, like 10m, and record it as "
           "failed", "10 times the longest silence of a run of this binary seen, at least 60 s; 30 min when none "
           "was seen", {"metavar": "DURATION"}),
    Option("--paired", ("run",), False, "start each run of a label together with a run of the baseline (the first "
           "configuration), each on a CPU of its own, and record every pair", "solo runs", {"action": "store_true"}),
    Option("--pin", ("run",), False, "run the benchmark on a CPU of its own and the tool on another, and prove it",
           "not pinned", {"action": "store_true"}),
    Option("--dry-run", ("run",), False, "print the configurations, the order, what the plan can decide and how long "
           "it takes; run, build and write nothing", "off", {"action": "store_true"}),
    Option("--yes", ("run",), False, "run a plan even when no verdict is reachable with it, when every other "
           "configuration was left out, or when the machine is busy", "refuse, or ask at a terminal",
           {"action": "store_true"}),
    Option("--seed", ("run",), None, "seed of the rounds' shuffle", "a random one, recorded", {"type": int}),
    Option("--check", ("run",), "3s", "watch the machine this long before the first run, and warn (and, without "
           "--yes, stop) where other work keeps it busy; 0 to skip", extra={"metavar": "DURATION"}),
    Option("--resume", ("run",), None, "run only the missing runs of this results folder's plan (the same binary, "
           "configurations and runs)", "none", {"metavar": "FOLDER"}),
    Option("--store", ("run", "reports", "store", "history", "site"), None,
           "the results store that keeps every finished run: an SQLite file, or a PostgreSQL server's "
           "postgresql://USER@HOST/DB (its password in PGPASSFILE or PGPASSWORD)",
           "$BUCKETBENCH_STORE, else RESULTS/store.sqlite", {"metavar": "PATH|URL"}),
    Option("--no-store", ("run",), False, "keep the runs in their results folder only", "into the store too",
           {"action": "store_true"}),
    Option("--json", ("store",), False, "store list: the counts and lists as JSON", "a table",
           {"action": "store_true"}),
    Option("--machine", ("store",), None, "store add: the store's machine the items ran on, by the name `store list` "
           "shows, where their contexts name another (another installation of it, which is a machine of its own "
           "otherwise); its later runs go there too", "the machine their contexts name", {"metavar": "NAME"}),
    Option("--machine", ("history",), None, "the machine, by the name `store list` shows", "the only one",
           {"metavar": "NAME"}),
    Option("--config", ("history",), None, "the configuration's label", "the label with the most runs there",
           {"metavar": "LABEL"}),
    Option("--figure", ("history",), None, f"the figure, by key ({READS}, build_ms, final_mem_mb, ...)",
           f"{READS}; with --csv, its values", {"metavar": "KEY"}),
    Option("--csv", ("history",), None, "judge the series of a CSV instead of the store's: a header naming sitting "
           "and value (and, optionally, machine, configuration and started), a row a run, in time order", "the store",
           {"metavar": "FILE"}),
    Option("--last", ("history",), SHOWN_STEPS,
           "judge the steps into the last N sittings (0: every step; each is a fit)",
           extra={"type": int, "metavar": "N"}),
    Option("--out", ("site",), None, "the site's folder: written anew, or brought up to date", "RESULTS/site",
           {"metavar": "FOLDER"}),
    Option("--fail-on", ("history", "site"), None, "end with status 1 when the newest sitting (of any history, "
           "for site) raises an alarm of this direction (higher, lower or any), each alarm a line, for CI", "never",
           {"choices": ("higher", "lower", "any")}),
    Option("--method", ("history", "site"), DEFAULT_METHOD, "how changes are found: " + "; ".join(
           f"{m.name}: {m.help}" for m in METHODS), extra={"choices": tuple(m.name for m in METHODS)}),
    Option("--detect", ("history",), None, "say how soon a change of this size is alarmed on this machine, at "
           "how many runs a sitting, like 10%", "not said", {"metavar": "PERCENT"}),
    Option("--against", ("history",), None, "compare every sitting with this one (its folder name) instead of the "
           "one before it", "the sitting before", {"metavar": "SITTING"}),
    Option("--labels", ("reports",), None, "comma-separated labels to compare, as the tables name them (LABEL. "
           "prefixes included), the baseline first unless --baseline names it; the level is over these labels, "
           "except for one matrix's folder, whose own plan fixes it", "every label", {"metavar": "LIST"}),
    Option("--tables", ("noise",), "all", f"comma-separated tables to show: {', '.join(NOISE_TABLES)}",
           extra={"metavar": "LIST"}),
    Option("--reference", ("check",), None, "the reference report with placeholders for times and memory figures",
           "tests/whole_run.expected of this source tree", {"metavar": "FILE"}),
    Option("--ends-early", ("check",), False, "the run ended early (out of memory): every line it has must be right",
           "off", {"action": "store_true"}),
    Option("--prompt", ("check",), False, "the pause prompt must follow the report", "off", {"action": "store_true"}),
)


# --- the requests ---------------------------------------------------------------------------------

@dataclass(frozen=True)
class Comparing:
    """What every comparing mode takes: where its results folder goes and what it is called, the
    baseline, whether plots are drawn, and the threshold given (None: the one the runs were
    planned with, or the default)."""
    results: str
    name: str
    numbered: bool  # a default name, numbered -2, -3, ... when taken
    baseline: str | None
    plots: bool
    threshold: float | None
    baseline_machine: str | None = None


@dataclass(frozen=True)
class RunRequest:
    mode: ClassVar[str] = "run"
    comparing: Comparing
    binary: str
    allocators: tuple[str, ...]
    configs_file: str | None
    compilers: tuple[str, ...]
    builds: str
    runs: int
    max_runs: int
    budget_s: float | None
    run_timeout_s: float | None
    design: object  # designs.SOLO or designs.PAIRED
    pin: bool
    dry_run: bool
    yes: bool
    seed: int | None
    resume: str | None
    store: str | None = None  # the results store each finished run goes to; None: none
    detect: float | None = None  # plan the runs that find this difference with 80% power
    check_s: float = 0.0  # how long the machine is watched before the first run; 0: not

    @property
    def threshold(self):
        """The threshold a new matrix is planned with."""
        return DEFAULT_THRESHOLD if self.comparing.threshold is None else self.comparing.threshold


@dataclass(frozen=True)
class ReportsRequest:
    mode: ClassVar[str] = "reports"
    comparing: Comparing
    items: tuple[str, ...]
    store: str | None = None  # where store:SITTING items are read from
    labels: tuple[str, ...] = ()  # the labels to compare, in order; none: every label


@dataclass(frozen=True)
class NoiseRequest:
    mode: ClassVar[str] = "noise"
    folders: tuple[str, ...]
    threshold: float
    tables: tuple[str, ...]


@dataclass(frozen=True)
class StoreRequest:
    mode: ClassVar[str] = "store"
    action: str  # "add" or "list"
    store: str
    items: tuple[str, ...]
    json: bool
    machine: str | None = None  # add: the store's machine the items ran on, where the user says so


@dataclass(frozen=True)
class HistoryRequest:
    mode: ClassVar[str] = "history"
    store: str
    results: str
    machine: str | None
    config: str | None
    figure: str
    against: str | None
    name: str | None  # None: the history's own folder, history-CONFIG-on-MACHINE, brought up to date
    numbered: bool
    last: int
    threshold: float
    fail_on: str | None = None
    detect: float | None = None  # say what a change of this size needs
    csv: str | None = None  # a CSV of sittings to judge instead of the store's
    method: str = DEFAULT_METHOD  # that finds the changes


@dataclass(frozen=True)
class SiteRequest:
    mode: ClassVar[str] = "site"
    store: str
    out: str
    fail_on: str | None = None  # end 1 where some history's newest sitting raised an alarm of this direction
    threshold: float = DEFAULT_THRESHOLD  # of `same`, in the sittings' comparisons
    method: str = DEFAULT_METHOD  # that finds the histories' changes


@dataclass(frozen=True)
class CheckRequest:
    mode: ClassVar[str] = "check"
    report: str
    reference: str | None
    ends_early: bool
    prompt: bool


# --- parsing ---------------------------------------------------------------------------------------

def _add(parser, option, suppress):
    shown = option.shown if option.shown is not None else option.default
    parser.add_argument(option.flag, default=argparse.SUPPRESS if suppress else option.default,
                        help=f"{option.help} (default: {shown})".replace("%", "%%"), **option.extra)


def parser():
    # The common options may stand before or after the mode's name: each parser takes them with
    # no default of its own, and the defaults are filled in once parsing is done.
    common = argparse.ArgumentParser(add_help=False)
    for option in OPTIONS:
        if "common" in option.modes:
            _add(common, option, suppress=True)
    top = argparse.ArgumentParser(prog="compare-runs", description=DESCRIPTION, parents=[common],
                                  formatter_class=argparse.RawDescriptionHelpFormatter,
                                  epilog="'compare-runs MODE --help' lists the options of each mode.")
    modes = top.add_subparsers(dest="mode", required=True)
    for mode in MODES:
        sub = modes.add_parser(mode.name, help=mode.help, parents=[common] if mode.comparing else [])
        for item in mode.items:
            extra = {"choices": item.choices} if item.choices else {"nargs": item.nargs, "metavar": item.metavar}
            sub.add_argument(item.dest, help=item.help, **{k: v for k, v in extra.items() if v is not None})
        for option in OPTIONS:
            if mode.name in option.modes or option.flag in mode.standalone:
                # A common option's default is filled in after parsing: a subparser's own default
                # would override the value given before the mode's name.
                _add(sub, option, suppress="common" in option.modes)
    return top


def request(argv=None):
    """The typed request of the mode the command line names, checked; ToolError for a value that
    cannot be one."""
    args, given = _parsed(argv)
    if args.mode == "check":
        return CheckRequest(args.report, args.reference, args.ends_early, args.prompt)
    if args.mode == "noise":
        return NoiseRequest(tuple(args.folders), percentage(args.threshold), noise_tables(args.tables))
    # The store is checked where it will be used: a matrix writes into it, and store: items read from it.
    used = args.mode in ("run", "store", "site") or (args.mode == "history" and not args.csv) or \
        any(item.startswith("store:") for item in getattr(args, "reports", None) or ())
    store = None if args.mode == "run" and args.no_store else results_store_address(args.store, args.results, used)
    if args.mode == "store":
        if args.action == "add" and not args.items:
            raise ToolError("store add: name at least one results folder or results.json to add")
        if args.action == "list" and (args.items or args.machine is not None):
            raise ToolError("store list takes no items" if args.items else "--machine is for store add")
        return StoreRequest(args.action, store, tuple(args.items), args.json, args.machine)
    if args.mode == "site":
        return SiteRequest(store, args.out or os.path.join(args.results, "site"), args.fail_on,
                           percentage(args.threshold), args.method)
    if args.mode == "history":
        return HistoryRequest(store, args.results, args.machine, args.config, args.figure, args.against,
                              check_label(args.name, "--name") if args.name else None,
                              args.name is None, bounded(args.last, "--last"), DEFAULT_THRESHOLD,
                              args.fail_on, detect_of(args.detect, None), args.csv, args.method)
    name = check_label(args.name, "--name") if args.name else default_name(args.mode)
    comparing = Comparing(args.results, name, args.name is None, args.baseline, not args.no_plots,
                          percentage(args.threshold) if "threshold" in given else None, args.baseline_machine)
    if args.mode == "reports":
        labels = tuple(check_label(label.strip(), "--labels") for label in (args.labels or "").split(",")
                       if label.strip())
        return ReportsRequest(comparing, tuple(args.reports), store, labels)
    return _run_request(args, comparing, store)


def _parsed(argv):
    """The parsed arguments, every option of every mode set (its default where not given), and the
    options given."""
    top = parser()
    args, extra = top.parse_known_args(argv)
    # Items after an option (`store add --store S FOLDER`): argparse has closed the list by then.
    listed = MODE_BY_NAME[args.mode].listed
    if extra and (listed is None or any(item.startswith("-") for item in extra)):
        top.error(f"unrecognized arguments: {' '.join(e for e in extra if e.startswith('-') or listed is None)}")
    if extra:
        setattr(args, listed, list(getattr(args, listed) or []) + extra)
    given = {option.dest for option in OPTIONS if hasattr(args, option.dest)}
    for option in OPTIONS:
        if not hasattr(args, option.dest):
            setattr(args, option.dest, option.default)
    return args, given


def _run_request(args, comparing, store):
    max_runs = args.runs if args.max_runs is None else args.max_runs
    if args.detect is not None and args.max_runs is None:
        max_runs = MAX_RUNS  # --detect plans the runs; --max-runs bounds them
    check_runs(args.runs, max_runs)
    return RunRequest(
        comparing, args.binary, tuple(a.strip() for a in args.allocators.split(",") if a.strip()), args.configs,
        tuple(c.strip() for c in (args.compilers or "").split(",") if c.strip()), args.builds, args.runs, max_runs,
        duration(args.budget, "--budget") if args.budget else None,
        duration(args.run_timeout, "--run-timeout") if args.run_timeout else None,
        PAIRED if args.paired else SOLO, args.pin, args.dry_run, args.yes, args.seed, args.resume,
        store, detect_of(args.detect, max_runs), 0.0 if args.check.strip() in ("0", "0s") else
        duration(args.check, "--check"))


def detect_of(text, max_runs):
    """--detect: a difference above 0 and below 100%, which needs --max-runs to leave room."""
    if text is None:
        return None
    try:
        value = float(text.strip().removesuffix("%")) / 100
    except ValueError:
        raise ToolError(f"--detect {text}: not a percentage") from None
    if not 0 < value < 1:
        raise ToolError(f"--detect {text}: a difference above 0% and below 100%")
    return value


def results_store_address(given, results, used=True):
    """--store, else BUCKETBENCH_STORE, else the file in the results root; checked where it will
    be used. A password on the command line is refused: every user of the machine can read it
    there (ps)."""
    refuse_command_line_password(given)
    address = given or os.environ.get("BUCKETBENCH_STORE") or os.path.join(results, STORE_NAME)
    return check_address(address) if used else address


def bounded(value, flag, largest=10**6):
    if not 0 <= value <= largest:
        raise ToolError(f"{flag} {value}: expected 0 to {largest}")
    return value


def percentage(text):
    """--threshold: a percentage, 0 or more, as a fraction."""
    try:
        value = float(text.strip().removesuffix("%"))
    except ValueError:
        raise ToolError(f"--threshold {text}: not a percentage") from None
    if not value == value or value in (float("inf"), float("-inf")) or value < 0 or value >= 100:
        raise ToolError(f"--threshold {text}: must be a percentage from 0 to below 100")
    return value / 100


_DURATION = re.compile(r"(?:(\d+(?:\.\d+)?)h)?(?:(\d+(?:\.\d+)?)m)?(?:(\d+(?:\.\d+)?)s)?")


def duration(text, option="--budget"):
    """Seconds of a duration such as 90m, 2h, 1h30m or 45s; ToolError for anything else."""
    m = _DURATION.fullmatch(text.strip()) if text else None
    if not m or not any(m.groups()):
        raise ToolError(f"{option} {text}: not a duration (like 90m, 2h, 1h30m or 45s)")
    hours, mins, secs = (float(g) if g else 0.0 for g in m.groups())
    seconds = hours * 3600 + mins * 60 + secs
    if seconds <= 0:
        raise ToolError(f"{option} {text}: must be longer than nothing")
    return seconds


def check_runs(runs, max_runs):
    if not 1 <= runs <= MAX_RUNS:
        raise ToolError(f"--runs {runs}: must be from 1 to {MAX_RUNS} (a run takes minutes: {MAX_RUNS} "
                        "runs of a configuration take hours)")
    if max_runs < runs:
        raise ToolError(f"--max-runs {max_runs} is below --runs {runs}: it is the largest number of runs")
    if max_runs > MAX_RUNS:
        raise ToolError(f"--max-runs {max_runs}: must be at most {MAX_RUNS}")


def noise_tables(text):
    """--tables: the noise tables asked for, in the tool's order; ToolError naming an unknown one."""
    if text == "all":
        return NOISE_TABLES
    asked = tuple(t.strip() for t in text.split(","))
    unknown = [t for t in asked if t not in NOISE_TABLES]
    if unknown:
        raise ToolError(f"--tables {text}: no table {', '.join(unknown)} (the tables: {', '.join(NOISE_TABLES)})")
    return asked
