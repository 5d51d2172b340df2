"""compare-runs reports: saved reports, earlier results.json and matrices' folders compared."""

from .. import reports
from . import comparing


def main(request):
    c = request.comparing
    collected = reports.collect(request.items, c.results, c.name, c.numbered, c.baseline, request.store,
                                request.labels)
    return comparing.end(comparing.compare(collected, c))
