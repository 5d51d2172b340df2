"""compare-runs run: a matrix of runs made, resumed or only planned; its outputs written while
its folder is still locked."""

import platform

from .. import ToolError, session
from ..system import RUNS_BENCHMARK
from . import comparing


def main(request):
    if not RUNS_BENCHMARK:
        here = platform.system() or "this system"
        raise ToolError(f"run: a matrix needs Linux, which traces each run to its end; on {here} "
                        "save each report (bucketbench.exe < NUL > r1.txt), and compare them on Linux with "
                        "`compare-runs reports` (docs/windows.md)")
    with session.run(request) as collected:
        if collected is None:  # a dry run
            return 0
        results = comparing.compare(collected, request.comparing)
    return comparing.end(results)
