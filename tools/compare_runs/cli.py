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

COMMANDS = {options.RunRequest: "run", options.ReportsRequest: "reports", options.NoiseRequest: "noise",
            options.CheckRequest: "check", options.StoreRequest: "store", options.HistoryRequest: "history",
            options.SiteRequest: "site"}


def main(argv=None):
    console.ensure_streams()
    for sig in SIGNALS:
        signal.signal(sig, raise_interrupted)
    try:
        request = options.request(argv)
        command = importlib.import_module(f".commands.{COMMANDS[type(request)]}", __package__)
        return command.main(request)
    except ToolError as e:
        console.error(str(e))
        return 1
    except Interrupted as e:
        console.done()
        console.error(f"interrupted by {signal.Signals(e.signal_number).name}"
                      + (f" {e.context}" if e.context else "; every finished run is kept"), "")
        return 128 + e.signal_number
    except KeyboardInterrupt:
        console.error("interrupted", "")
        return 130
