"""compare-runs check: one report against the benchmark's reference, every line of the right kind
and every fixed figure the reference's; one line, ToolError at the first fault."""

from .. import ToolError, console, report_format
from ..files import read_text


def main(request):
    reference_path = request.reference or report_format.REFERENCE
    reference = report_format.read_report(report_format.reference_text(reference_path), reference_path)
    reading = report_format.read_report(read_text(request.report, "a bucketbench report"), request.report,
                                        whole=not request.ends_early)
    report_format.first_difference(reference.fixed, reading.fixed, request.report, reference_path)
    if request.ends_early:
        if reading.report is not None:
            raise ToolError(f"{request.report}: the report is whole, but the run was expected to end early")
        console.out(f"{request.report}: {reading.intact_lines} intact lines, then it ends (expected "
                    f"{reading.ended_early}); their {len(reading.fixed)} fixed figures equal the reference's")
        return 0
    if request.prompt and not reading.prompt:
        raise ToolError(f"{request.report}:{reading.intact_lines + 1}: no pause prompt after the report")
    console.out(f"{request.report}: a whole report; its {len(reading.fixed)} fixed figures equal the reference's"
                + ("; the pause prompt follows it" if reading.prompt else ""))
    return 0
