"""The static plots, PNG and SVG: per pass, each label's median with a band from its smallest
to its largest run. They draw the per-pass series of the results; an SVG carries no date, so
the same runs give the same bytes."""

import importlib.util
import io

from .figures import PASS_FIGURE_BY_KEY

FORMATS = ("png", "svg")


def available():
    """Whether matplotlib is there to draw with."""
    return importlib.util.find_spec("matplotlib") is not None


def render(results, name, fmt):
    """One plot in one format, as bytes; None when the results have nothing to draw in it."""
    series = results.pass_series.get(name) or {}
    if not series:
        return None
    import matplotlib  # optional, and slow to load: only where a plot is drawn
    matplotlib.use("Agg")
    matplotlib.rcParams["svg.hashsalt"] = "bucketbench"
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(8, 5))
    try:
        for label, s in series.items():
            line, = ax.plot(s.items, s.median, marker="o", markersize=3, label=f"{label} (median of {len(s.runs)})")
            if len(s.runs) > 1:
                ax.fill_between(s.items, s.low, s.high, color=line.get_color(), alpha=0.2)
        ax.set_xscale("log", base=2)
        ax.set_xlabel("items inserted (log scale)")
        figure = PASS_FIGURE_BY_KEY[name]
        ax.set_ylabel(figure.axis)
        ax.set_title(f"{figure.title} (band: smallest to largest run)")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend()
        fig.tight_layout()
        out = io.BytesIO()
        metadata = {"Software": None} if fmt == "png" else {"Date": None, "Creator": None}
        fig.savefig(out, format=fmt, metadata=metadata)
        return out.getvalue()
    finally:
        plt.close(fig)


def renderer(name, fmt):
    return lambda results: render(results, name, fmt)
