"""The tool's own output: progress on stderr (one line rewritten at a terminal, a line per step
in a log), notes, warnings, errors, and what goes to stdout. A reader that goes away (a closed
pipe) ends that output and nothing else: the matrix goes on, and the runs are kept."""

import os
import sys

_gone = set()  # the streams whose reader has gone
_shown = [False]  # whether a progress line stands unfinished at a terminal


def ensure_streams():
    """Standard streams closed when the tool started (`>&-`): /dev/null in their place, so that no
    file the tool opens takes their number, and what is written to them goes nowhere."""
    for fd, name, mode in ((0, "stdin", "r"), (1, "stdout", "w"), (2, "stderr", "w")):
        try:
            os.fstat(fd)
        except OSError:
            null = os.open(os.devnull, os.O_RDWR)
            if null != fd:
                os.dup2(null, fd)
                os.close(null)
        if getattr(sys, name) is None:
            setattr(sys, name, open(fd, mode, closefd=False))


def _write(stream, text):
    if stream is None or id(stream) in _gone:
        return
    try:
        stream.write(text)
        stream.flush()
    except OSError:  # EPIPE and its kin: nobody reads this stream any more
        _gone.add(id(stream))
        try:
            os.dup2(os.open(os.devnull, os.O_WRONLY), stream.fileno())  # what is buffered goes nowhere, quietly
        except (OSError, ValueError):
            pass


def _clear():
    if sys.stderr.isatty() and _shown[0]:
        _write(sys.stderr, "\r\033[K")
        _shown[0] = False


def progress(message):
    if sys.stderr.isatty():
        _write(sys.stderr, f"\r\033[K{message}")
        _shown[0] = True
    else:
        _write(sys.stderr, message + "\n")


def note(message):
    """A line that stays."""
    _clear()
    _write(sys.stderr, f"compare-runs: {message}\n")


def warn_line(message):
    _clear()
    _write(sys.stderr, f"compare-runs: WARNING: {message}\n")


def error(message, kind="error: "):
    _clear()
    _write(sys.stderr, f"compare-runs: {kind}{message}\n")


def done():
    """Ends the progress line at a terminal."""
    if sys.stderr.isatty() and _shown[0]:
        _write(sys.stderr, "\n")
        _shown[0] = False


def out(line):
    _write(sys.stdout, line + "\n")


def write(text):
    _write(sys.stdout, text)
