"""The site's folder, owned by the build that holds its lock: every page written whole, no link inside
the folder ever followed, and nothing read back from it trusted. The manifest (site.json) is the
folder's own note of the pages it holds and their keys: a path in it that no build could have written
is refused in one line, so a manifest written by someone else removes nothing outside the site.

Where the system opens files relative to an open folder (Linux), every folder inside the site is
opened without following a link, so a link planted inside the site, or swapped in while the build
runs, is refused; elsewhere each folder is checked before it is written into."""

import contextlib
import datetime
import errno
import json
import os
import re
import secrets
import stat

from . import ToolError, store_backends
from .files import CLOEXEC, NO_FOLLOW, PARTIAL
from .system import try_lock

MANIFEST = "site.json"
LOCK = ".lock"
MANIFEST_LIMIT = 64 << 20  # a site of a hundred thousand pages keeps a manifest of some 20 MiB
# A name from the store as a file's name: its safe characters, then a hash (older sites: 8 digits).
SLUG = r"[A-Za-z0-9_+-][A-Za-z0-9._+-]{0,59}-[0-9a-f]{8}(?:[0-9a-f]{8})?(?:-[0-9]+)?"
# Every page a build can write; anything else in a manifest is not the site's.
KEY = re.compile(r"[0-9a-f]{64}")
FOLDERS = ("assets", "history", "sittings", "machines")  # the site's folders; each of the last three, per machine

BY_FD = {os.open, os.mkdir, os.unlink, os.rename, os.stat} <= os.supports_dir_fd and hasattr(os, "O_NOFOLLOW") \
    and hasattr(os, "O_DIRECTORY") and os.scandir in os.supports_fd


def check_out(out, store):
    """The folder a site may be written into: never the root, nor a folder that holds the results
    store (a page's name would replace it), nor a file; ToolError otherwise."""
    real = os.path.realpath(out)
    if os.path.dirname(real) == real:
        raise ToolError(f"--out {out}: the root of the file system; a site's folder is its own, choose one")
    address = store_backends.normalized(store)
    if not store_backends.is_server(address):
        kept = os.path.realpath(address)
        if kept == real or kept.startswith(real.rstrip(os.sep) + os.sep):
            raise ToolError(f"--out {out}: holds the results store {address}, and a site's folder is the site's "
                            "alone: choose another folder")
    if os.path.lexists(out) and not os.path.isdir(out):
        raise ToolError(f"--out {out}: a file, not a folder")
    return out


def _refused(path, e):
    if e.errno in (errno.ELOOP, errno.ENOTDIR, errno.EMLINK):
        return ToolError(f"{path}: a symbolic link or a file where the site keeps a folder of its own: remove it")
    return ToolError(f"{path}: cannot write the site here: {e.strerror}")


class SiteFolder:
    """The site's folder while a build holds it: its lock taken, the partial files of a killed build
    cleared, and every write, read and removal of a page within it; `pages`, the pattern of every
    path a page of the site can have (its kinds'), which the manifest is held to."""

    def __init__(self, out, store, pages):
        self.out = check_out(out, store)
        self.pages = pages
        try:
            os.makedirs(out, exist_ok=True)
            self.root = os.open(out, os.O_RDONLY | os.O_DIRECTORY | CLOEXEC) if BY_FD else None
        except OSError as e:
            raise ToolError(f"--out {out}: cannot make the site's folder: {e.strerror}") from None
        self.folders = {"": self.root}
        self.lock = None
        try:
            self._take_lock()
            self._clear_partials()
        except BaseException:
            self.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # --- folders ------------------------------------------------------------------------------

    def _folder(self, folder, make=True):
        """The open folder of the site at `folder` ('' the site itself), made where missing; None
        where it is missing and not made. No link is followed on the way."""
        if folder in self.folders:
            return self.folders[folder]
        parent_path, _, name = folder.rpartition("/")
        parent = self._folder(parent_path, make)
        if parent is None and parent_path:
            return None
        where = os.path.join(self.out, folder)
        try:
            if make:
                with contextlib.suppress(FileExistsError):
                    os.mkdir(name, 0o755, dir_fd=parent) if BY_FD else os.mkdir(where, 0o755)
            if BY_FD:
                opened = os.open(name, os.O_RDONLY | os.O_DIRECTORY | NO_FOLLOW | CLOEXEC, dir_fd=parent)
            else:
                info = os.lstat(where)
                if not stat.S_ISDIR(info.st_mode):
                    raise OSError(errno.ENOTDIR, "not a folder")
                opened = where
        except FileNotFoundError:
            if make:
                raise ToolError(f"{where}: the site's folder vanished while it was built") from None
            return None
        except OSError as e:
            raise _refused(where, e) from None
        self.folders[folder] = opened
        return opened

    def _at(self, path, make=True):
        """(the open folder, the file's name) of a page's path inside the site."""
        folder, _, name = path.rpartition("/")
        return self._folder(folder, make), name

    # --- pages --------------------------------------------------------------------------------

    def write(self, path, data):
        """The page at `path` written whole: a partial file of this build first, then in the page's place."""
        folder, name = self._at(path)
        staging = f"{name}.{os.getpid()}-{secrets.token_hex(4)}{PARTIAL}"
        where = os.path.join(self.out, path)
        try:
            flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | NO_FOLLOW | CLOEXEC
            fd = os.open(staging, flags, 0o644, dir_fd=folder) if BY_FD else \
                os.open(os.path.join(folder, staging), flags, 0o644)
            try:
                with os.fdopen(fd, "wb") as f:
                    f.write(data.encode("utf-8") if isinstance(data, str) else data)
                    f.flush()
                    os.fsync(f.fileno())
                if BY_FD:
                    os.replace(staging, name, src_dir_fd=folder, dst_dir_fd=folder)
                else:
                    os.replace(os.path.join(folder, staging), os.path.join(folder, name))
            except BaseException:
                with contextlib.suppress(OSError):
                    os.unlink(staging, dir_fd=folder) if BY_FD else os.unlink(os.path.join(folder, staging))
                raise
        except OSError as e:
            raise ToolError(f"cannot write {where}: {e.strerror}") from None

    def holds(self, path):
        """Whether the site holds a page (a file of its own, no link) at `path`."""
        folder, name = self._at(path, make=False)
        if folder is None:
            return False
        try:
            info = os.stat(name, dir_fd=folder, follow_symlinks=False) if BY_FD else \
                os.lstat(os.path.join(folder, name))
        except OSError:
            return False
        return stat.S_ISREG(info.st_mode)

    def remove(self, path):
        """A page the site no longer has taken away (a link in its place too, never what it leads to)."""
        folder, name = self._at(path, make=False)
        if folder is None:
            return
        with contextlib.suppress(FileNotFoundError, IsADirectoryError, PermissionError):
            os.unlink(name, dir_fd=folder) if BY_FD else os.unlink(os.path.join(folder, name))

    def manifest(self):
        """The pages the last build wrote, by path, with their keys: {} where there is no manifest, or
        where it cannot be read (every page is then rendered again, and nothing removed). A manifest
        that lists a path no build could have written is refused."""
        try:
            folder, name = self._at(MANIFEST, make=False)
            fd = os.open(name, os.O_RDONLY | NO_FOLLOW | CLOEXEC, dir_fd=folder) if BY_FD else \
                os.open(os.path.join(folder, name), os.O_RDONLY | NO_FOLLOW)
            with os.fdopen(fd, "rb") as f:
                pages = json.loads(f.read(MANIFEST_LIMIT).decode("utf-8"))["pages"]
            if not isinstance(pages, dict):
                return {}
        except (OSError, ValueError, KeyError, TypeError, RecursionError):
            return {}
        foreign = next((path for path in pages if not isinstance(path, str) or not self.pages.fullmatch(path)), None)
        if foreign is not None:
            raise ToolError(f"{os.path.join(self.out, MANIFEST)}: lists {str(foreign)[:80]!r}, which is no page of a "
                            "site: the manifest was not written by a build; remove it, and the next build renders "
                            "every page and removes nothing")
        return {path: key for path, key in pages.items() if isinstance(key, str) and KEY.fullmatch(key)}

    # --- the lock and the partial files --------------------------------------------------------

    def _take_lock(self):
        """The folder's lock, held for the build: a second build is refused in one line that names
        the holder. The lock file goes at a clean end; one that a killed build left is harmless."""
        where = os.path.join(self.out, LOCK)
        for _ in range(3):  # the holder may remove the file between our open and our lock: open anew
            try:
                flags = os.O_RDWR | os.O_CREAT | NO_FOLLOW | CLOEXEC
                fd = os.open(LOCK, flags, 0o644, dir_fd=self.root) if BY_FD else os.open(where, flags, 0o644)
                f = os.fdopen(fd, "r+", encoding="utf-8", errors="replace")
            except OSError as e:
                raise _refused(where, e) from None
            try:
                if not try_lock(f):
                    holder = f.read(200).strip() or "a build that has not written its line yet"
                    raise ToolError(f"{self.out}: another compare-runs site is building this folder ({holder}); wait "
                                    "for it to end")
                if self._same_file(f):
                    f.seek(0)
                    f.truncate()
                    f.write(f"pid {os.getpid()}, started {datetime.datetime.now().isoformat(timespec='seconds')}\n")
                    f.flush()
                    self.lock = f
                    return
            except OSError as e:
                f.close()
                raise ToolError(f"{where}: cannot lock the site's folder: {e.strerror}") from None
            except BaseException:
                f.close()
                raise
            f.close()
        raise ToolError(f"{where}: the lock file keeps changing under this build: another build is starting; try again")

    def _same_file(self, f):
        """Whether the locked file is still the one at the lock's name (not removed by a build ending meanwhile)."""
        try:
            now = os.stat(LOCK, dir_fd=self.root, follow_symlinks=False) if BY_FD else \
                os.lstat(os.path.join(self.out, LOCK))
        except FileNotFoundError:
            return False
        mine = os.fstat(f.fileno())
        return (now.st_dev, now.st_ino) == (mine.st_dev, mine.st_ino)

    def _clear_partials(self):
        """The partial files a killed build left: no other build can be writing them, since this one holds the lock."""
        for folder in ("", *FOLDERS):
            opened = self._folder(folder, make=False)
            if opened is None:
                continue
            inner = [folder] if folder in ("", "assets", "machines") else \
                [f"{folder}/{entry.name}" for entry in _entries(opened) if entry.is_dir(follow_symlinks=False)]
            for each in inner:
                where = self._folder(each, make=False)
                for entry in _entries(where):
                    if entry.name.endswith(PARTIAL) and entry.is_file(follow_symlinks=False):
                        with contextlib.suppress(OSError):
                            os.unlink(entry.name, dir_fd=where) if BY_FD else os.unlink(entry.path)

    def close(self):
        if self.lock is not None:
            with contextlib.suppress(OSError):
                if self._same_file(self.lock):
                    os.unlink(LOCK, dir_fd=self.root) if BY_FD else os.unlink(os.path.join(self.out, LOCK))
            self.lock.close()
            self.lock = None
        for opened in self.folders.values():
            if isinstance(opened, int):
                with contextlib.suppress(OSError):
                    os.close(opened)
        self.folders = {}


def _entries(folder):
    try:
        with os.scandir(folder) as entries:
            return list(entries)
    except OSError:
        return []
