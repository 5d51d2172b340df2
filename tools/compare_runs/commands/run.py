"""compare-runs run: a matrix of runs made, resumed or only planned; its outputs written while
its folder is still locked."""

from .. import session
from . import comparing


def main(request):
    with session.run(request) as collected:
        if collected is None:  # a dry run
            return 0
        results = comparing.compare(collected, request.comparing)
    return comparing.end(results)
