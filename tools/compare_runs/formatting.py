"""How every number the tool shows is written: one formatter for all outputs, so that a figure
reads the same in the summary, the page, the noise tables and the progress lines."""

import math
import os

from .files import PROJECT_ROOT


def number(value, unit=None):
    """A figure in its unit: MiB below 100 with one decimal, everything else whole."""
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return "n/a"
    if unit == "MiB" and abs(value) < 100:
        return f"{value:.1f}"
    return f"{value:.0f}"


def ratio(value):
    return "n/a" if value is None else f"×{value:.3f}"


def interval(bounds, digits=3, open_ends=(False, False)):
    """[low, high]; an open end in a parenthesis: (1.000, 1.052] holds every ratio above 1."""
    if bounds is None:
        return ""
    return f"{'(' if open_ends[0] else '['}{bounds[0]:.{digits}f}, {bounds[1]:.{digits}f}{')' if open_ends[1] else ']'}"


def p_value(p):
    return "n/a" if p is None else f"{p:.3g}"


def percent(share, digits=1):
    """A share as a percentage: 0.0912 is 9.1%."""
    if share is None or (isinstance(share, float) and math.isnan(share)):
        return "n/a"
    return f"{100 * share:.{digits}f}%"


def given_percent(share):
    """A share the user gave, as given: 0.004 is 0.4%, 0.1 is 10%."""
    return f"{100 * share:.4g}%"


def whole_percent(share):
    return f"{100 * share:.0f}%"


def points(value):
    return "" if value is None or math.isnan(value) else f"{value:+.2f}"


def duration(seconds):
    """A length of time for people: seconds below 90, whole minutes above."""
    return f"{seconds / 60:.0f} min" if seconds >= 90 else f"{seconds:.0f} s"


def level(value):
    return f"{value:.4g}"


def mib(kib, digits=0):
    return None if kib is None else round(kib / 1024, digits)


def rounded(value, digits=3):
    """A value for a chart's data: rounded, and None where there is none."""
    if value is None or (isinstance(value, float) and not math.isfinite(value)):
        return None
    return round(value, digits)


def path(value):
    """A path as a reader elsewhere can follow it: relative to the project when inside it."""
    if not value or not os.path.isabs(value):
        return value
    if os.path.commonpath([value, PROJECT_ROOT]) == PROJECT_ROOT:
        return os.path.relpath(value, PROJECT_ROOT)
    return value
