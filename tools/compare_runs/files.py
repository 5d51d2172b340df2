"""Reading and writing the tool's files: whole files or nothing, and one error line on failure."""

import os

from . import ToolError


def write_atomically(path, data):
    """Writes the whole file (text or bytes) or, on any failure, leaves no part of it."""
    staging = f"{path}.partial"
    try:
        with open(staging, "wb") as f:
            f.write(data.encode("utf-8") if isinstance(data, str) else data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(staging, path)
    except OSError as e:
        try:
            os.unlink(staging)
        except OSError:
            pass
        raise ToolError(f"cannot write {path}: {e.strerror}") from None


def read_text(path, what="a text file"):
    """The whole UTF-8 text of a file the user named; ToolError naming the file otherwise."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise ToolError(f"{path}: cannot read: {e.strerror}") from None
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        raise ToolError(f"{path}:1: not {what} (not UTF-8 text)") from None


def read_if_present(path):
    """A system file that may well be missing (/proc, /sys): its text, or None."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return None
