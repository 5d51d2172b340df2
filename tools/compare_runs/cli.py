"""The command line of compare-runs: the request of its mode built (options.py), handed to its
command (commands/), and how it ended reported: one line for a failure the user can act on, 128
and the signal for an interruption.

Nothing here loads numpy or scipy: the commands that compute statistics load them when they run,
so --help and `check` start at once and work without them.
"""

import importlib
import signal

from . import ToolError, console, options
from .runner import SIGNALS, Interrupted, raise_interrupted
from .system import signal_name

# What an interruption leaves, by mode, where the command has not said it itself.
INTERRUPTED = {"run": "; every finished run is kept",
               "site": "; every page written is whole, and the next build brings the site up to date"}


def main(argv=None):
    console.ensure_streams()
    for sig in SIGNALS:
        signal.signal(sig, raise_interrupted)
    mode = None
    try:
        request = options.request(argv)
        mode = request.mode
        command = importlib.import_module(f".commands.{mode}", __package__)
        return command.main(request)
    except ToolError as e:
        console.error(str(e))
        return 1
    except Interrupted as e:
        console.done()
        console.error(f"interrupted by {signal_name(e.signal_number)}"
                      + (f" {e.context}" if e.context else INTERRUPTED.get(mode, "")), "")
        return 128 + e.signal_number
    except KeyboardInterrupt:
        console.error("interrupted", "")
        return 130
