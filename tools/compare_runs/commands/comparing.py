"""What a comparing command does once it has its runs: proves the same work, analyses once,
writes every output into the results folder, then shows the summary and says how it ended."""

import dataclasses

from .. import ToolError, analysis, console, words
from ..model.results import Finding, Kind
from ..defaults import DEFAULT_THRESHOLD
from ..outputs import Writer, summary
from ..runner import Interrupted
from ..system import signal_name


def threshold_of(comparing, recorded):
    """The threshold to judge by, and the finding when it is not the one the runs were planned
    with: the one given on the command line, else the recorded one, else the default."""
    if comparing.threshold is None:
        return (recorded if recorded is not None else DEFAULT_THRESHOLD), []
    changed = recorded is not None and abs(comparing.threshold - recorded) > 1e-12
    return comparing.threshold, ([Finding(Kind.THRESHOLD_CHANGED, values={"recorded": recorded,
                                                                          "used": comparing.threshold})]
                                 if changed else [])


def compare(collected, comparing):
    """The runs proven to have done the same work, analysed once, every output written; the results."""
    analysis.check_same_workload(collected.runs)
    finished = [run for run in collected.runs if run.finished]
    if not finished:
        if collected.interrupted:
            raise Interrupted(collected.interrupted, f"before any run finished; --resume {collected.folder} runs the "
                                                     "plan")
        raise ToolError(f"no run finished; the records are in {collected.folder}")
    console.note(f"the fixed figures of all {len(finished)} finished runs agree")
    threshold, changed = threshold_of(comparing, collected.plan.threshold if collected.plan else None)
    collected = dataclasses.replace(collected, findings=tuple(collected.findings) + tuple(changed))
    results = analysis.compared(collected, comparing.baseline, threshold, comparing.baseline_machine)
    writer = Writer(collected.folder, comparing.plots)
    try:
        writer.write(results)
    except ToolError as e:
        if collected.mode != "run":
            raise
        raise ToolError(f"{e}; every run is kept: the same command with --resume {collected.folder} writes the "
                        "outputs into it again once that is mended") from None
    except Interrupted as e:
        raise Interrupted(e.signal_number, f"while writing the outputs (written: {', '.join(writer.written)}); every "
                                           "finished run is kept" if writer.written else None) from None
    return results


def end(results):
    """The summary on stdout, the results folder, and the exit status: non-zero for an
    interrupted matrix (with how to resume it) and for failed runs."""
    console.done()
    console.write(summary(results).decode("utf-8"))
    if results.findings:
        console.warn_line(f"{len(words.findings(results.findings))} warning(s), listed under the tables")
    console.out(f"results: {results.folder}")
    status = 0
    if results.interrupted_by:
        console.error(f"interrupted by {signal_name(results.interrupted_by)}: {results.runs_finished} of "
                      f"{results.runs_planned} runs finished; resume with --resume {results.folder}", "")
        status = 128 + results.interrupted_by
    elif results.failed_runs:
        console.error(f"{len(results.failed_runs)} run(s) FAILED: "
                      + "; ".join(f"{f.run}: {f.cause}" for f in results.failed_runs), "")
        status = 1
    for finding in results.findings:  # the last line: what the store lacks, and how to add it
        if finding.kind is Kind.NOT_STORED:
            console.warn_line(words.finding(finding))
    return status
