"""The history's methods of finding changes, a table (METHODS): each a module under stats, named here
so that the command line lists them without loading numpy. A new method is its module and an entry.

A method's module offers:
  nightly(y, floor)            each night's split of the sitting means (logs) up to it and what it
                               found that no night before had: [(segments.Fit, [Alarm])]
  final(y, floor, nights)      the whole series' split, after its nights
  first_alarm(y, floor, last)  the first sitting whose night alarmed, -1 where none did
  found_within(shift, sd, histories=DETECT_HISTORIES)   the shares of generated histories that
                               alarm within 1, 2, 3 sittings of a change of `shift` (--detect)
  ALPHA, HORIZON               its false alarms: at most ALPHA of A/A histories of HORIZON sittings
  DETECT_HISTORIES             the generated histories --detect counts on
  TEXT                         the method, in words, for a history's page"""

import importlib
from dataclasses import dataclass


@dataclass(frozen=True)
class Method:
    name: str
    module: str  # under compare_runs
    help: str


METHODS = (
    Method("looks", "stats.changes", "the newest 1, 2 and 3 sittings against the segment before them each night, "
           "then the whole series split with hindsight: outliers, drifts and changes found late"),
)
METHOD_BY_NAME = {method.name: method for method in METHODS}
DEFAULT_METHOD = METHODS[0].name


def module_of(name):
    """A method's module, loaded on first use."""
    return importlib.import_module(f"{__package__}.{METHOD_BY_NAME[name].module}")
