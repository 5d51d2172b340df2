"""The tool's words for what it found: what each verdict means, each finding in a sentence, the
method, a configuration in a line, a setting's check and what the runs had. The summary, the page, the dry run and the sentences beside the findings in
results.json say these from here, and nothing reads them back; an error's words stay beside the
check that raises it."""

from . import formatting as fmt
from .designs import design_of
from .figures import FIGURE_BY_KEY, PEAK
from .model.results import Kind
from .verdicts import Verdict

SETTING = {"preload": "preload not verified", "huge_pages": "no huge pages", "pin": "not pinned",
           "busy": "machine busy"}
CHECKED = {True: "verified", False: "NOT verified", None: "—"}  # a setting's check in a run: None, not asked for


def title(figure):
    return FIGURE_BY_KEY[figure].title if figure in FIGURE_BY_KEY else figure


def unit(figure):
    return FIGURE_BY_KEY[figure].unit if figure in FIGURE_BY_KEY else ""


def _runs(numbers):
    return ", ".join(map(str, numbers))


def _interval(bounds):
    return fmt.interval(bounds) if bounds else "none"


def _on(values):
    return f" on {values['machine']}" if values.get("machine") else ""


def finding(f):
    """One finding in a sentence: each kind's own (SENTENCES)."""
    return SENTENCES[f.kind](f, f.values)


def findings(found):
    """The findings as a reader meets them: a sentence each, except that the findings of a kind in
    GROUPED (one for each label, run or figure) share one sentence, at the place of the first."""
    sentences, groups = [], {}
    for f in found:
        if f.kind not in GROUPED:
            sentences.append(finding(f))
        elif f.kind in groups:
            groups[f.kind].append(f)
        else:
            groups[f.kind] = [f]
            sentences.append(f.kind)
    return [GROUPED[item](groups[item]) if isinstance(item, Kind) else item for item in sentences]


def _outlier(f, v):
    u = unit(f.figure)
    return (f"{f.label} run {f.run}{_on(v)}: {title(f.figure)} {fmt.number(v['value'], u)} {u} is an outlier "
            f"({v['mads']:.1f} MADs and {fmt.percent(v['share'])} from the median {fmt.number(v['median'], u)}; "
            f"an outlier is over {v['limit_mads']:g} MADs and over {fmt.percent(v['limit_share'], 0)} away)")


def _warm_up(f, v):
    return (f"{f.label}{_on(v)}: its first run is the slowest in "
            + "; ".join(f"{title(key)} {fmt.number(value, unit(key))} {unit(key)} against a median of "
                        f"{fmt.number(median, unit(key))}" for key, value, median in v["figures"])
            + " (a warm-up effect?)")


def _looks_disagree(f, v):
    (a, b), (ia, ib) = v["looks"], v["intervals"]
    return (f"{f.label}, {title(f.figure)}: the LOOKS DISAGREE: the interval after {a} runs, {_interval(ia)}, and "
            f"the one after {b} runs, {_interval(ib)}, are disjoint. The design covers the true ratio with all of its "
            "intervals at once, so the machine changed under the matrix or its runs are not exchangeable: no verdict")


def _machines_disagree(f, v):
    machines = "; ".join(f"{verdict} on {machine}" for machine, verdict in v["verdicts"].items())
    return (f"{f.label}, {title(f.figure)}: the MACHINES DISAGREE ({machines}; the test that they share one "
            f"ratio gives p = {fmt.p_value(v['p'])}): no combined verdict")


def _machines_differ(f, v):
    ratios = "; ".join(f"{fmt.ratio(ratio)} on {machine}" for machine, ratio in v["ratios"].items())
    return (f"{f.label}, {title(f.figure)}: the machines DIFFER in the amount ({ratios}; the test that they share "
            f"one ratio gives p = {fmt.p_value(v['p'])}), none pointing the other way: the combined ratio is an "
            "average of different ratios"
            + ("" if v.get("common", True) else ", and no one ratio fits every machine, so it has no interval"))


def _machines_confounded(f, v, labels=None):
    facts = "; ".join(f"on {machine}: " + (", ".join(f"{fact} {a} against {b}" for fact, (a, b) in differ.items())
                                            or "no recorded fact differs beside the machine")
                      for machine, differ in v["facts"].items())
    several = labels is not None and len(labels) > 1
    return (f"{', '.join(labels or [f.label])} {'share' if several else 'shares'} NO MACHINE with {v['baseline']}: "
            f"{'they are' if several else 'it is'} compared as machines ({', '.join(v['machines'])} against "
            f"{v['baseline_machine']}), and such a comparison takes in everything that differs between them, not only "
            f"the configuration ({facts})")


def _rounds_dropped(f, v):
    left = f"round(s) {_runs(v['rounds'])} lack a run of one side and are left out" if v["rounds"] else ""
    if v["fell_back"]:
        return (f"{f.label}, {title(f.figure)}: only {v['kept']} whole round(s)"
                + (f" ({left})" if left else "") + ", too few to compare round by round: compared as a whole instead")
    return f"{f.label}, {title(f.figure)}: {left}; compared round by round over the {v['kept']} whole ones"


SENTENCES = {
    Kind.RUN_FAILED: lambda f, v: f"{f.label} run {f.run} FAILED: {v['cause']}",
    Kind.NOT_VERIFIED: lambda f, v: (f"{f.label}: {SETTING.get(v['setting'], v['setting'])} in run(s) "
                                     f"{_runs(v['runs'])}: these runs count, but the setting did NOT take effect"),
    Kind.NOT_RELEASE: lambda f, v: (f"binary {fmt.path(v['binary'])} is a "
                                    f"{v['build_type'] or 'build of unknown type'}, NOT a Release build: its times are "
                                    "not the benchmark's"),
    Kind.ENVIRONMENT_NOT_PASSED: lambda f, v: ("allocator or loader settings in the environment were NOT passed to the "
                                               "benchmark (each configuration gets only its own): "
                                               + ", ".join(v["names"])),
    Kind.RESULTS_DIFFER: lambda f, v: (f"the results compared differ in {v['what']}: "
                                       + "; ".join(f"{value} in {', '.join(sources)}"
                                                   for value, sources in v["sources"].items())),
    Kind.BUILD_TYPES_DIFFER: lambda f, v: f"the binaries compared differ in build type: {', '.join(v['build_types'])}",
    Kind.OUTLIER: _outlier,
    Kind.WARM_UP: _warm_up,
    Kind.SPREAD: lambda f, v: (f"{f.label}{_on(v)}: {title(f.figure)} varies by {fmt.whole_percent(v['cv'])} "
                               f"(coefficient of variation) over {v['runs']} runs: above "
                               f"{fmt.whole_percent(v['limit'])}, so only large differences can show"),
    Kind.UNEQUAL_SPREAD: lambda f, v: (f"{f.label}, {title(f.figure)}: {_spreads(v)}: the interval assumes that the "
                                       "two differ by a shift only, and may be too narrow"),
    Kind.LOOKS_DISAGREE: _looks_disagree,
    Kind.MACHINES_DISAGREE: _machines_disagree,
    Kind.MACHINES_DIFFER: _machines_differ,
    Kind.MACHINES_CONFOUNDED: _machines_confounded,
    Kind.ROUNDS_DROPPED: _rounds_dropped,
    Kind.PEAK_SOURCES_DIFFER: lambda f, v: (
        "the peak resident set comes from different sources ("
        + ", ".join(f"{source} in {runs} run(s)" for source, runs in v["sources"].items())
        + "): the benchmark's own high-water mark and the kernel's ru_maxrss, which also counts the tool's pages, are "
          "NOT compared with each other, so no run's peak is compared"),
    Kind.FIGURE_MISSING: lambda f, v: (f"{f.label}: {title(f.figure)} is NOT known for run(s) {_runs(v['runs'])}"
                                       + (" (the benchmark's own peak was not read)" if f.figure == PEAK else "")
                                       + ": they are left out of that figure"),
    Kind.THRESHOLD_CHANGED: lambda f, v: (f"judged at a threshold of {fmt.percent(v['used'], 1)} given on the command "
                                          f"line, NOT the {fmt.percent(v['recorded'], 1)} that these runs were planned "
                                          "with"),
    Kind.DESIGN_NOT_KEPT: lambda f, v: ("runs of adaptive matrices merged with other runs (" + ", ".join(v["sources"])
                                        + "): each matrix stopped on its own data, and no design covers the merge, so "
                                          "these verdicts are one fixed look at the full α; re-analyse each "
                                          "results.json alone for the verdicts its design promises"),
    Kind.DUPLICATE_RUNS: lambda f, v: ("the same run was given more than once and is counted ONCE: "
                                       + "; ".join(f"{dropped} is {kept}" for dropped, kept in v["pairs"])),
    Kind.STALE_RESULTS: lambda f, v: (f"{v['results']} lists {v['listed']} finished run(s), but its folder holds "
                                      f"{v['on_disk']} on disk: it was written before the last of them; give the "
                                      f"folder {v['folder']} instead to count them all"),
    Kind.NOTHING_FINISHED: lambda f, v: f"{v['source']}: no finished run in it, so nothing of it is compared",
    Kind.MISSING_RECORDS: lambda f, v: f"planned run(s) with NO record in the folder, left out: {', '.join(v['runs'])}",
    Kind.STRAY_FILES: lambda f, v: (f"files in the folder that belong to no planned run, not read: "
                                    f"{', '.join(v['files'])}"),
    Kind.MACHINE_BUSY: lambda f, v: (f"{f.label} run {f.run}{_on(v)} ran on a BUSY machine{_busy_limits(v)}: "
                                     f"{_busy(v)}; its times are NOT this configuration's alone"),
    Kind.OTHER_SYSTEMS: lambda f, v: ("runs of different systems are compared: "
                                      + "; ".join(f"{label} on {where}" for label, where in v["systems"].items())
                                      + ". Each system counts time and memory its own way (Windows's working set is "
                                        "not Linux's resident set, and wine translates every call), so a ratio "
                                        "across them takes in the systems as much as the configurations: each is "
                                        "compared as a machine of its own"),
    Kind.NOT_STORED: lambda f, v: (f"{len(v['runs'])} finished run(s) are in the folder but NOT in the results store "
                                   f"{v['store']} ({'; '.join(v['causes'])}): {', '.join(v['runs'])}; "
                                   f"`compare-runs store add {v['folder']}` adds them"),
    Kind.NOTHING_COMPARED: lambda f, v: (f"every other configuration was left out ({', '.join(v['dropped'])}): the "
                                         "baseline ran alone and NOTHING was compared"),
}


def _spreads(v):
    """Two spreads that differ, in words: how many times over where both vary, else which hardly does."""
    label, baseline = v["label_mad"], v["baseline_mad"]
    shown = f"MAD of the logs {fmt.percent(label)} against {fmt.percent(baseline)}"
    if min(label, baseline) < v.get("floor", 0.01):
        which = "its runs" if label < baseline else "the baseline's runs"
        return f"{which} hardly vary and the other's do ({shown})"
    return f"its spread and the baseline's differ {max(label, baseline) / min(label, baseline):.1f}-fold ({shown})"


def _busy(v):
    load = f", load {v['load']:.1f}" if v.get("load") is not None else ""
    cpus = "" if v.get("cpus") is None else f"{v['cpus']:.2f} CPUs"
    if v.get("waited") is None:  # a finding of an earlier tool
        return (f"the rest of the machine was busy for {v['seconds']:.0f} CPU-seconds ({cpus} on average"
                f"{load}; above {v['limit']:g} CPUs{_least(v)})")
    return f"waited {fmt.percent(v['waited'], 0)} of its time for a CPU, the rest {cpus or 'unknown'}{load}"


def _busy_limits(v):
    if v.get("wait_limit") is None:
        return ""
    return (f" (it waited more than {fmt.percent(v['wait_limit'], 0)} of its time for a CPU, or the rest of the "
            f"machine kept more than {v['limit']:g} CPUs busy, for {v['least']:g} CPU-seconds at least)")


def _least(v):
    return f" and {v['least']:g} CPU-seconds" if v.get("least") is not None else ""


def _items(found, item, joint="; "):
    return joint.join(item(f, f.values) for f in found)


def _by_label(found, item):
    """Items of one label (and machine) together: 'label on m: a, b; other: c'."""
    groups = {}
    for f in found:
        groups.setdefault((f.label, f.values.get("machine")), []).append(f)
    return "; ".join(f"{label}{_on({'machine': machine})}: " + ", ".join(item(f, f.values) for f in mine)
                     for (label, machine), mine in groups.items())


def _confounded_together(found):
    """Labels compared as machines, those with the same machines and facts in one sentence."""
    groups = {}
    for f in found:
        v = f.values
        groups.setdefault((tuple(v["machines"]), v["baseline"], v["baseline_machine"], repr(v["facts"])), []).append(f)
    return "; ".join(_machines_confounded(mine[0], mine[0].values, [f.label for f in mine]) for mine in groups.values())


# The kinds that are said once for all their findings: a sentence of them all.
GROUPED = {
    Kind.SPREAD: lambda found: (
        f"time figures that vary by more than {fmt.whole_percent(found[0].values['limit'])} (coefficient of "
        "variation) over a label's runs, so that only large differences can show: "
        + _by_label(found, lambda f, v: f"{title(f.figure)} {fmt.whole_percent(v['cv'])} over {v['runs']} runs")),
    Kind.OUTLIER: lambda found: (
        f"outliers (over {found[0].values['limit_mads']:g} MADs from their label's median, and further than a share "
        "that matters for the figure): " + _items(found, lambda f, v: (
            f"{f.label} run {f.run}{_on(v)}, {title(f.figure)} {fmt.number(v['value'], unit(f.figure))} "
            f"{unit(f.figure)} ({v['mads']:.1f} MADs, {fmt.percent(v['share'])} from "
            f"{fmt.number(v['median'], unit(f.figure))})"))),
    Kind.WARM_UP: lambda found: (
        "first runs that are their label's slowest (a warm-up effect?): " + _items(found, lambda f, v: (
            f"{f.label}{_on(v)} in " + ", ".join(f"{title(key)} {fmt.number(value, unit(key))} {unit(key)} against "
                                                 f"{fmt.number(median, unit(key))}"
                                                 for key, value, median in v["figures"])))),
    Kind.UNEQUAL_SPREAD: lambda found: (
        "spreads unlike the baseline's, where an interval, which assumes that the two differ by a shift only, may be "
        "too narrow: " + _items(found, lambda f, v: f"{f.label}, {title(f.figure)}: {_spreads(v)}")),
    Kind.MACHINES_CONFOUNDED: _confounded_together,
    Kind.MACHINE_BUSY: lambda found: _busy_head(found) + ": " + "; ".join(_busy_items(found)),
}


def _busy_head(found):
    return (f"{len(found)} run(s) ran on a BUSY machine{_busy_limits(found[0].values)}, so that their times are NOT "
            "their configuration's alone")


def _busy_items(found):
    return [f"{f.label} run {f.run}{_on(f.values)}: {_busy(f.values)}" for f in found]


# The grouped kinds a page shows as a heading with an item a finding, where the one sentence is long.
LISTED = {Kind.MACHINE_BUSY: (_busy_head, _busy_items)}


def alert_items(found):
    """The findings as a page's alerts: each sentence of findings() with no items, then each LISTED
    kind's group as its heading with an item a finding."""
    shown = [(sentence, ()) for sentence in findings([f for f in found if f.kind not in LISTED])]
    for kind, (head, items) in LISTED.items():
        mine = [f for f in found if f.kind == kind]
        if mine:
            shown.append((head(mine), tuple(items(mine))))
    return shown


def mark(settings):
    """The mark of a label whose settings did not all take effect."""
    return "; ".join(SETTING.get(s, s) for s in settings)


def _and(items):
    items = list(items)
    return items[0] if len(items) == 1 else f"{', '.join(items[:-1])} and {items[-1]}"


def _amount(ratio):
    share = abs(1 - ratio) * 100
    return f"{share:.0f}%" if share >= 0.5 else f"{share:.1f}%"


def answer(a, threshold):
    """A question's answer in one sentence: what its runs decided, each with its amount, then what
    they cannot tell, with what these runs find of a difference and how many would find it."""
    parts, by_amount = [], {}
    for verdict in (Verdict.LOWER, Verdict.HIGHER):
        for figure, ratio in a.verdicts.get(verdict.value, ()):
            key = (_amount(ratio), "less" if verdict is Verdict.LOWER else "more")
            by_amount.setdefault(key, []).append(title(figure))
    parts += [f"{amount} {direction} {_and(figures)}" for (amount, direction), figures in by_amount.items()]
    if Verdict.SAME.value in a.verdicts:
        parts.append(f"the same {_and(title(f) for f, _ in a.verdicts[Verdict.SAME.value])} (within "
                     f"{fmt.percent(threshold, 0)})")
    for verdict, says in ((Verdict.LOOKS_DISAGREE, "the looks DISAGREE on"),
                          (Verdict.MACHINES_DISAGREE, "the machines DISAGREE on")):
        if verdict.value in a.verdicts:
            parts.append(f"{says} {_and(title(f) for f, _ in a.verdicts[verdict.value])} (no verdict)")
    open_figures = [title(f) for verdict in (Verdict.OPEN, Verdict.TOO_FEW)
                    for f, _ in a.verdicts.get(verdict.value, ())]
    if open_figures:
        text = f"the {_and(open_figures)} cannot be told with {a.runs} runs"
        if a.found is not None:
            would = (f"about {a.needed} would find it 80% of the time" if a.needed is not None else
                     "100 runs a label would not find it 80% of the time")
            text += (f" ({a.runs} runs a label find a {fmt.percent(a.difference, 0)} difference in the sum of read "
                     f"times {fmt.percent(a.found, 0)} of the time; {would})")
        parts.append(text)
    return f"{a.name}: {'; '.join(parts)}."


def median_interval(method):
    return (f"the median, with its {fmt.whole_percent(method.median_confidence)} interval [low, high] from "
            f"{method.median_min_runs} runs on, or its range (min–max) below that")


# How runs from several machines are compared, in words.
MACHINES_METHOD = (" The runs come from several machines and are never pooled: each machine has its own rows, and "
                   "the rows of all runs come from van Elteren's stratified rank test (the machines as strata, "
                   "mid-ranks for ties; its exact distribution where the sizes allow, normal otherwise), inverted in"
                   " the same way. Where the machines' own verdicts are opposite, or the test that they share one "
                   "ratio (taken at the ratio that fits them best) rejects and their estimates lie on both sides of "
                   "1, the machines disagree and no combined verdict is given. Where no one ratio fits every "
                   "machine, the combined row has no interval, and its verdict is the test's at a ratio of 1. A "
                   "configuration that ran on several machines has each of its other machines compared with its "
                   "first (or --baseline-machine) by the same exact test, Bonferroni over those comparisons; a label"
                   " that shares no machine with the baseline is compared as machines.")


def method(results):
    """The method in words: the test, the interval, the levels, the design, the machines."""
    m = results.method
    if m.compared == 0:
        return ("Method: one label, so nothing is compared: each figure's " + median_interval(m) + ".")
    figures = len({row.figure for row in results.comparisons}) or 1
    text = (f"Method: per figure, the ratio is the Hodges–Lehmann estimate (the median of all pairwise ratios of the "
            f"label's runs to the baseline's), and its interval is every ratio that the Wilcoxon–Mann–Whitney rank "
            f"test does not reject, tied runs taking their mid-ranks (the test's distribution exact given the ties up "
            f"to {m.exact_limit} runs a side, its normal approximation with the ties' variance beyond), at level "
            f"1 − {m.alpha:g}/{m.compared} for the {m.compared} label(s) compared (Bonferroni): on each figure, "
            f"every label's interval holds at once. The figures are judged one by one, not as a family: over the "
            f"{figures} figure{'' if figures == 1 else 's'} of a table, a false lower or higher on some figure is more "
            "likely than "
            f"{m.alpha:g}. The verdict is read off the intervals: lower or higher when the interval excludes 1 (an "
            f"end at exactly 1 that the test rejects is open); same when the interval at twice the level, "
            f"1 − 2·{m.alpha:g}/{m.compared} (the two one-sided tests of equivalence), lies inside "
            f"1 ± {fmt.percent(m.threshold, 0)} (the threshold), and then that interval is shown; ~ when these "
            "runs cannot tell; too few runs when no runs of these sizes could give a verdict at that level. The ratio "
            "shown lies inside the interval shown.")
    if m.design == "adaptive":
        text += (f" The design looks after round {m.first_look} and after every round up to {m.largest}, earning α in "
                 "proportion to the rounds and spending it only at looks whose sizes can give a verdict (the union "
                 f"bound over the looks); {len(m.looks)} look(s) were made, and each interval is the intersection of "
                 "those of all looks. Looks whose intervals are disjoint cannot all hold: they are shown as such, "
                 "with no verdict.")
    text += design_of(m.paired).method
    if m.blocked:
        text += (" Rounds are blocks: the machine's speed drifts between rounds, so each label is compared with the "
                 "baseline round by round, by the exact signed-rank test of the log ratio of the two runs of each "
                 "round (Walsh averages for the estimate, the test inverted for the interval), from 8 rounds at the "
                 "first look on; rounds without both runs are left out, and with fewer than 8 whole ones the runs "
                 "are compared as a whole.")
    if m.machines > 1:
        text += MACHINES_METHOD
    return text


def context_facts(context):
    """The parts of the context that decide a comparison, one fact a line, plain text."""
    thp = context.transparent_hugepage
    load = (context.load_average_start, context.load_average_end)
    facts = [
        f"kernel {context.kernel}; transparent huge pages: enabled {thp.enabled}, defrag {thp.defrag}; "
        f"ASLR {context.aslr}; CPU governor {context.cpu_governor or 'none (not exposed)'}",
        f"{context.processor} × {context.cpus}; {(context.memory_kib or 0) / 2**20:.1f} GiB; {context.glibc}; load "
        f"average {' / '.join(str(v[0]) if v else '?' for v in load)} (1 min, start / end)"
        + "".join(f"; resumed {r.date} at load {(r.load_average or ['?'])[0]}" for r in context.resumes),
        "allocator and loader environment: "
        + (", ".join(f"{k}={v}" for k, v in context.environment.items()) or "none"),
    ]
    for build in context.builds:
        # A build made by the tool names the compiler's own version line, not just its command.
        built = build.built
        compiler = (built and built.compiler_version) or build.compiler or "compiler unknown"
        flags = " ".join(built.cmake_flags) if built else ""
        sha = f"{build.binary_sha256[:16]}…" if build.binary_sha256 else "unknown"
        facts.append(f"binary {fmt.path(build.binary)}: sha256 {sha}, build type "
                     f"{build.build_type or 'unknown'}, {compiler}" + (f", CMake flags {flags}" if flags else ""))
    for lib in context.libraries:
        sha = f"{lib.sha256[:16]}…" if lib.sha256 else "unknown"
        facts.append(f"{lib.library}: sha256 {sha}, package version {lib.version or 'unknown'}")
    if context.noise:
        facts.append(noise_sources(context.noise))
    if context.scheduler:
        s = context.scheduler
        facts.append(f"run by {s.kind}: job {s.job}" + (f", array job {s.array_job} task {s.array_task}"
                                                        if s.array_job else "")
                     + f", node {s.node or 'unknown'}, partition {s.partition or 'unknown'}")
    return facts


def noise_sources(n):
    """What else on the machine can take time from a run, in a line."""
    parts = [f"DAMON monitor {d}" for d in n.damon] or ["no DAMON monitor running"]
    parts.append(f"khugepaged {n.khugepaged}" if n.khugepaged else "khugepaged not seen")
    parts.append(f"NUMA balancing {n.numa_balancing}" if n.numa_balancing else "no NUMA balancing setting")
    parts.append("no swap" if n.swap_kib == 0 else
                 f"swap {n.swap_kib / 2**20:.1f} GiB" if n.swap_kib else "swap unknown")
    parts.append(f"CPU quota of the tool's cgroup: {n.cpu_quota}" if n.cpu_quota else "CPU quota unknown")
    return "noise sources the tool sees: " + "; ".join(parts)


def interrupted(results):
    return (f"INTERRUPTED: {results.runs_finished} of {results.runs_planned} runs finished; the figures stand on "
            "those runs only")


def configuration(config):
    """A configuration in a line: its allocator and version, its settings and its binary."""
    if config.library:
        version = f" ({config.library_version})" if config.library_version else ""
        parts = [f"{config.settings.allocator}: {config.library}{version}, preloaded"]
    else:
        parts = [f"the system allocator ({config.library_version or 'glibc'})"]
    parts += [f"{k}={v}" for k, v in config.settings.env.items()]
    if config.settings.huge_pages:
        parts.append("huge pages asked for and checked")
    if config.settings.pin:
        parts.append("pinned to a CPU of its own")
    if config.built:
        parts.append(f"built with {config.built.compiler_version or config.built.compiler}"
                     + (f" {' '.join(config.built.cmake_flags)}" if config.built.cmake_flags else "")
                     + f" in {fmt.path(config.built.build_folder)}")
    else:
        parts.append(f"binary {fmt.path(config.binary)}")
    return "; ".join(parts)
