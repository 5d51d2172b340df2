"""A comparison, computed once from the collected runs: each run's figures, each label's
statistics, each label against the baseline, the findings, and the per-pass series that the
plots draw. Every output renders from the Results this returns and computes nothing of its own.

By what it compares: labels (the comparison, from here), rows, rounds, pairs and machines; the
runs it reads, the findings beside the verdicts, and the answer a label.
"""

from .labels import (  # noqa: F401
    ROWS, analyse, compare, compared, comparisons_only, efficiency_differences)
from .runs import (  # noqa: F401
    RunTable, check_same_workload, checked_figures, logs, pass_series, peak_source, run_figures, statistics,
    varies)
from .rows import (  # noqa: F401
    Judged)
from .rounds import (  # noqa: F401
    BLOCKED_FROM, BLOCKS, blocked, blocks_and_looks, compared_count, looks_of, round_ratios)
from .pairs import (  # noqa: F401
    MIN_OVERLAP_SHARE, paired)
from .machines import (  # noqa: F401
    ALL_RUNS, disagree, machine_rows, machine_statistics)
from .findings import (  # noqa: F401
    lacking_findings, mixed_findings, setting_checks, spread_findings)
from .answers import (  # noqa: F401
    ANSWER_DIFFERENCE, ANSWER_SAMPLES, answers, decisions, question)
