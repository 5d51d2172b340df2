"""Reading and writing the tool's files: whole files or nothing, every read bounded, and one error
line on failure."""

import json
import os
import secrets
import stat

from . import ToolError

TEXT_LIMIT = 1 << 20  # a report is 3 KiB, a configuration file or a record a few KiB
JSON_LIMIT = 256 << 20  # a results.json of the largest matrix (100 rounds of many configurations) is tens of MiB


# The project's source: the tool lives in its tools/ folder.
PROJECT_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

PARTIAL = ".partial"
NO_FOLLOW = getattr(os, "O_NOFOLLOW", 0)  # where the system has links that a write could follow
CLOEXEC = getattr(os, "O_CLOEXEC", 0)


def write_atomically(path, data):
    """Writes the whole file (text or bytes) or, on any failure, leaves no part of it. The data go
    to a partial file of this writer's own making first (a name no other writer has, made anew:
    never another writer's, never a link planted in its place), then take the file's place: a
    link at the file's name is replaced, never written through. The partial files a killed writer
    left are cleared by the folder's next owner (layout.clear_partials)."""
    staging = f"{path}.{os.getpid()}-{secrets.token_hex(4)}{PARTIAL}"
    try:
        fd = os.open(staging, os.O_WRONLY | os.O_CREAT | os.O_EXCL | NO_FOLLOW | CLOEXEC, 0o644)
        with os.fdopen(fd, "wb") as f:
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


def _size(limit):
    return f"{limit >> 20} MiB" if limit >= 1 << 20 else f"{limit >> 10} KiB"


def read_bytes(path, what="a text file", limit=TEXT_LIMIT):
    """The bytes of a regular file of at most `limit` bytes; ToolError naming the file otherwise (a
    FIFO or a device is never waited on, nor read without end)."""
    try:
        fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | CLOEXEC)
    except OSError as e:
        raise ToolError(f"{path}: cannot read: {e.strerror}") from None
    kind = os.fstat(fd).st_mode
    if not stat.S_ISREG(kind):
        os.close(fd)
        raise ToolError(f"{path}: {'a folder' if stat.S_ISDIR(kind) else 'not a regular file'}, so not {what}")
    with os.fdopen(fd, "rb") as f:
        try:
            data = f.read(limit + 1)
        except OSError as e:
            raise ToolError(f"{path}: cannot read: {e.strerror}") from None
    if len(data) > limit:
        raise ToolError(f"{path}: larger than {_size(limit)}, so not {what}")
    return data


def read_text(path, what="a text file", limit=TEXT_LIMIT):
    """The whole UTF-8 text of a file the user named; ToolError naming the file otherwise."""
    data = read_bytes(path, what, limit)
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        raise ToolError(f"{path}:1: not {what} (not UTF-8 text)") from None


def _no_constant(name):
    raise ValueError(f"{name} is not a number a file of this tool holds")


def read_json(path, what, limit=JSON_LIMIT):
    """The JSON document of a file; ToolError naming the file and line when it is not one (NaN and
    Infinity are not JSON: the tool writes a non-finite value as null), when it nests beyond
    what can be read, or holds a number too long to read."""
    text = read_text(path, what, limit)
    try:
        return json.loads(text, parse_constant=_no_constant)
    except json.JSONDecodeError as e:
        raise ToolError(f"{path}:{e.lineno}: not {what}: {e.msg}") from None
    except RecursionError:
        raise ToolError(f"{path}: not {what}: nested too deeply") from None
    except ValueError as e:
        raise ToolError(f"{path}: not {what}: {e}") from None


def read_optional(path, what, limit=TEXT_LIMIT):
    """read_text of a file that may be missing: None then."""
    if not os.path.lexists(path):
        return None
    return read_text(path, what, limit)


def read_if_present(path):
    """A system file that may well be missing (/proc, /sys): its text, or None."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return None
