"""The signals that end a matrix (Ctrl-C, SIGTERM, SIGHUP): the matrix stops keeping what it has,
and a run that has ended is kept whole, the signal held while its files are written."""

import contextlib

from ..system import SIGNALS, signal_name, signals_held  # noqa: F401  (each ending signal ends a matrix, keeping what it has)


class Interrupted(Exception):
    """Ctrl-C, SIGTERM or SIGHUP: the matrix stops, keeping what it has."""

    def __init__(self, signal_number, context=None):
        super().__init__(signal_name(signal_number))
        self.signal_number = signal_number
        self.context = context  # what it interrupted, in words, where the usual words do not fit


class Ending:
    """The ending signals' handler. A run that has ended is kept whole: from the moment every
    process of it has been reaped until its files are written, an ending signal is held as
    pending, and raised once they are (kept())."""

    def __init__(self):
        self.keeping = False
        self.pending = None

    def handle(self, signal_number, _frame):
        if self.keeping:
            self.pending = self.pending or signal_number
            return
        raise Interrupted(signal_number)

    def release(self):
        """Ends the keeping; the signal held meanwhile, if any."""
        pending, self.keeping, self.pending = self.pending, False, None
        return pending

    @contextlib.contextmanager
    def kept(self):
        """While a finished run is written: then the signal held meanwhile is raised."""
        try:
            yield
        finally:
            pending = self.release()
            if pending:
                raise Interrupted(pending)


ENDING = Ending()


def raise_interrupted(signal_number, frame):
    ENDING.handle(signal_number, frame)


def _kept_or_raised(keep):
    """After a run has ended: with keep, an ending signal waits until the caller has written the run
    (ENDING.kept()); without, one that came meanwhile is raised now."""
    if not keep:
        pending = ENDING.release()
        if pending:
            raise Interrupted(pending)
