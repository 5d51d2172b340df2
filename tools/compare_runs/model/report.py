"""Every figure of one whole report, as the benchmark wrote it: what report_format reads from its
text and writes back."""

import dataclasses
from dataclasses import dataclass


@dataclass(frozen=True)
class Pass:
    number: int = dataclasses.field(metadata={"json": "pass"})
    items: int
    mem_mb: int
    efficiency: float
    read_ms: int
    read_sum: int


@dataclass(frozen=True)
class Summary:
    buckets: int
    average: float
    smallest: int
    largest: int


@dataclass(frozen=True)
class Report:
    """Every figure of one whole report."""
    base_mb: int
    base_test_ms: int
    base_sum: int
    base_state: str
    passes: tuple[Pass, ...]
    summary: Summary
    phase_ms: int
