"""Configurations: a named allocator, the environment settings for it, and a build of the
benchmark. Built-in ones, and a TOML file of the user's own:

    [configs.jemalloc-one-arena]
    allocator = "jemalloc"                 # a built-in allocator name, or a library path
    env = { MALLOC_CONF = "narenas:1" }

    [configs.clang-native]
    allocator = "system"
    build = { compiler = "clang++", cmake_flags = ["-DCMAKE_CXX_FLAGS=-march=native"] }
"""

import dataclasses
import hashlib
import os
import re
import subprocess
import sys
import sysconfig
import tomllib
import typing

from . import ToolError, warn
from .context import build_type, file_sha256, package_version
from .files import PROJECT_ROOT, read_text
from . import formatting as fmt
from .model.codec import from_json
from .model.runs import LABEL_LIMIT, LABEL_PATTERN, Build, BuildRecord, Config, Settings, check_label

# The allocators: library file names to look for, and the Debian package.
ALLOCATORS = {
    "system": ((), None),
    "jemalloc": (("libjemalloc.so.2",), "libjemalloc2"),
    "mimalloc": (("libmimalloc.so.2", "libmimalloc.so.2.0"), "libmimalloc2.0"),
    "tcmalloc": (("libtcmalloc_minimal.so.4",), "libtcmalloc-minimal4"),
}

# Built-in configurations. huge_pages: the configuration asks for them, and each run must show them.
BUILT_IN = {
    "system": Settings("system"),
    "jemalloc": Settings("jemalloc"),
    "mimalloc": Settings("mimalloc"),
    "tcmalloc": Settings("tcmalloc"),
    "system+thp": Settings("system", {"GLIBC_TUNABLES": "glibc.malloc.hugetlb=1"}, huge_pages=True),
    "jemalloc+thp": Settings("jemalloc", {"MALLOC_CONF": "thp:always,metadata_thp:always"}, huge_pages=True),
    "mimalloc+thp": Settings("mimalloc", {"MIMALLOC_LARGE_OS_PAGES": "1"}, huge_pages=True),
}
DEFAULT_NAMES = ("system", "jemalloc", "mimalloc", "tcmalloc")
SETTING_KEYS = tuple(f.name for f in dataclasses.fields(Settings))


# --- the configuration file ---------------------------------------------------------------

def _line_of(text, name):
    """The line of the table header of configuration `name`, for errors."""
    quoted = re.escape(name)
    pattern = rf'^\s*\[\s*configs\s*\.\s*(?:{quoted}|"{quoted}"|\'{quoted}\')\s*\]'
    for number, line in enumerate(text.splitlines(), start=1):
        if re.match(pattern, line):
            return number
    return 1


def _setting(key, value, fail):
    """One key of a [configs.NAME] table, checked against the model's field of that name."""
    what = next(f.metadata["toml"] for f in dataclasses.fields(Settings) if f.name == key)
    if key == "build":
        if not isinstance(value, dict) or set(value) - {"compiler", "cmake_flags"} or \
                not isinstance(value.get("compiler"), str):
            fail(f"'build' must be {what}")
        flags = value.get("cmake_flags", [])
        if not isinstance(flags, list) or not all(isinstance(flag, str) for flag in flags):
            fail("'cmake_flags' must be a list of strings")
        return Build(value["compiler"], tuple(flags))
    try:
        value = from_json(typing.get_type_hints(Settings)[key], value, key)
    except ToolError:
        fail(f"'{key}' must be {what}")
    if key == "allocator" and (not value or (value not in ALLOCATORS and "/" not in value)):
        fail(f"allocator {value!r:.80} is neither {', '.join(ALLOCATORS)} nor a library path")
    if key == "allocator" and "\0" in value:
        fail("an allocator's path holds no NUL")
    if key == "env":
        for name, setting in value.items():
            if not name or "=" in name or "\0" in name:
                fail(f"env: {name!r:.80} is not a variable's name (not empty, no '=' or NUL)")
            if "\0" in setting:
                fail(f"env: {name}'s value holds a NUL, which no environment can carry")
    return value


def load_file(path):
    """The configurations of a TOML file, checked: name -> Settings; one error line naming
    file, line and problem."""
    text = read_text(path, "a configuration file")
    try:
        document = tomllib.loads(text)
    except tomllib.TOMLDecodeError as e:
        m = re.search(r"\(at line (\d+), column \d+\)", str(e))
        message = re.sub(r"\s*\(at line \d+, column \d+\)", "", str(e))
        raise ToolError(f"{path}:{m.group(1) if m else 1}: {message}") from None
    except RecursionError:
        raise ToolError(f"{path}: not a configuration file: nested too deeply") from None
    except ValueError as e:  # a number too long to read
        raise ToolError(f"{path}: not a configuration file: {e}") from None
    extra = set(document) - {"configs"}
    if extra or not isinstance(document.get("configs"), dict):
        raise ToolError(f"{path}:1: expected [configs.NAME] tables only"
                        + (f", not {', '.join(sorted(extra))}" if extra else ""))
    configs = {}
    for name, table in document["configs"].items():
        def fail(problem):
            raise ToolError(f"{path}:{_line_of(text, name)}: configuration {name!r:.80}: {problem}")
        if not LABEL_PATTERN.fullmatch(name) or len(name) > LABEL_LIMIT:
            fail(f"a name is letters, digits, '_', '+', '-' or '.', not first, and at most {LABEL_LIMIT} of them")
        if name in BUILT_IN:
            fail("a built-in configuration has this name; choose another")
        if not isinstance(table, dict):
            fail("expected a table")
        unknown = set(table) - set(SETTING_KEYS)
        if unknown:
            fail(f"unknown key {', '.join(sorted(unknown))} (known: {', '.join(sorted(SETTING_KEYS))})")
        if "allocator" not in table:
            fail("'allocator' is required: a built-in allocator name or a library path")
        configs[name] = Settings(**{key: _setting(key, value, fail) for key, value in table.items()})
    return configs


# --- finding allocator libraries ------------------------------------------------------------

def loader_cache():
    """name -> path from the loader's cache (ldconfig -p), for this machine's word size."""
    for command in (["ldconfig", "-p"], ["/sbin/ldconfig", "-p"]):
        try:
            listing = subprocess.run(command, capture_output=True, text=True, timeout=10).stdout
            break
        except (OSError, subprocess.SubprocessError):
            listing = ""
    found = {}
    for line in listing.splitlines():
        m = re.match(r"\s*(\S+) \(([^)]*)\) => (\S+)", line)
        if m and ("64" in m.group(2) or sys.maxsize <= 2**32):
            found.setdefault(m.group(1), m.group(3))
    return found


def library_dirs():
    """The machine's own library folders: its multiarch folders first."""
    multiarch = sysconfig.get_config_var("MULTIARCH")
    dirs = [f"/usr/lib/{multiarch}", f"/lib/{multiarch}"] if multiarch else []
    return dirs + ["/usr/lib64", "/lib64", "/usr/lib", "/usr/local/lib"]


def find_library(names, cache=None):
    cache = loader_cache() if cache is None else cache
    for name in names:
        if name in cache and os.path.exists(cache[name]):
            return os.path.realpath(cache[name])
    for directory in library_dirs():
        for name in names:
            path = os.path.join(directory, name)
            if os.path.exists(path):
                return os.path.realpath(path)
    return None


# --- builds ------------------------------------------------------------------------------

def compiler_version(compiler):
    try:
        done = subprocess.run([compiler, "--version"], capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.SubprocessError) as e:
        raise ToolError(f"compiler {compiler}: cannot run it: {e}") from None
    if done.returncode != 0:
        raise ToolError(f"compiler {compiler}: --version failed")
    return (done.stdout.splitlines() or [""])[0].strip()


def build_binary(build, build_root, progress):
    """Builds the benchmark from the project's source with CMake in Release, in a folder of its
    own for this compiler and these flags; returns the binary and what the build was."""
    if not os.path.exists(os.path.join(PROJECT_ROOT, "CMakeLists.txt")):
        raise ToolError(f"cannot build: no project source at {PROJECT_ROOT}")
    compiler, flags = build.compiler, list(build.cmake_flags)
    version = compiler_version(compiler)
    folder, binary = planned_build(build, build_root)
    progress(f"building with {compiler} {' '.join(flags)} in {folder}")
    steps = (["cmake", "-S", PROJECT_ROOT, "-B", folder, "-DCMAKE_BUILD_TYPE=Release",
              f"-DCMAKE_CXX_COMPILER={compiler}", "-DBUILD_TESTING=OFF", *flags],
             ["cmake", "--build", folder, "--target", "bucketbench", "-j2"])
    for step in steps:
        try:
            done = subprocess.run(step, capture_output=True, text=True)
        except OSError as e:
            raise ToolError(f"cannot run {step[0]}: {e.strerror}") from None
        if done.returncode != 0:
            last = next((l for l in reversed((done.stdout + done.stderr).splitlines()) if l.strip()), "")
            raise ToolError(f"the build with {compiler} failed in {folder}: {last.strip()}")
    return binary, BuildRecord(compiler, version, tuple(flags), fmt.path(folder), build_type(binary))


# --- resolving ----------------------------------------------------------------------------

def planned_build(build, build_root):
    """The folder and binary that a build of this compiler and these flags uses."""
    key = hashlib.sha256("\0".join([build.compiler, *build.cmake_flags]).encode()).hexdigest()[:10]
    folder = os.path.join(build_root, f"{re.sub(r'[^A-Za-z0-9_.+-]', '_', os.path.basename(build.compiler))}-{key}")
    return folder, os.path.join(folder, "bucketbench")


def resolve(names, file_configs, compilers, default_binary, build_root, machine, progress, build=True):
    """The configurations to run, in order, each with its library and binary, and the names
    left out.

    A name given twice gets a second label (NAME-2), for the noise floor; two configurations
    may never share a label. An allocator that is not installed, or a huge-page configuration on
    a kernel whose mode is `never`, gets a loud warning and is left out, never run as something
    else. machine: the context, for the kernel's huge-page mode and glibc's version."""
    known = {**BUILT_IN, **file_configs}
    seen, chosen, dropped, origin, cache = {}, [], [], {}, {}
    for name in names:
        if name not in known:
            raise ToolError(f"unknown configuration {name!r} (known: {', '.join(known)})")
        seen[name] = seen.get(name, 0) + 1
        label = name if seen[name] == 1 else f"{name}-{seen[name]}"
        what = f"'{name}'" + (f" given a {_ordinal(seen[name])} time" if seen[name] > 1 else "")
        if label in origin:
            raise ToolError(f"two configurations would share the label {label}: {origin[label]} and {what}; give the "
                            "configuration of the file another name")
        origin[label] = what
        found, why = _library(name, known[name], machine, cache)
        if why:
            warn(why)
            dropped.append(name)
            continue
        chosen.append((label, name, known[name], found))
    if compilers:  # every configuration built with every compiler
        chosen = [(f"{label}-{os.path.basename(compiler)}", name,
                   dataclasses.replace(settings, build=Build(compiler, settings.build.cmake_flags if settings.build
                                                                      else ())), library)
                  for label, name, settings, library in chosen for compiler in compilers]
    if not chosen:
        raise ToolError("none of the requested configurations can run here")
    return [_config(*choice, default_binary, build_root, machine, progress, build) for choice in chosen], dropped


def _library(name, settings, machine, cache):
    """The library a configuration preloads (None for the system allocator), and why it cannot run
    here where it cannot (None where it can): huge pages on a kernel that gives none, an allocator
    not installed, a library path or a preload that does not exist. cache: the loader's, read once."""
    allocator = settings.allocator
    if settings.huge_pages and machine.transparent_hugepage.enabled == "never":
        return None, f"{name} asks for transparent huge pages, but this kernel's mode is 'never': it will NOT be run"
    library = None
    if allocator in ALLOCATORS and allocator != "system":
        files, package = ALLOCATORS[allocator]
        if "loader" not in cache:
            cache["loader"] = loader_cache()
        library = find_library(files, cache["loader"])
        if library is None:
            return None, (f"allocator {allocator} is NOT installed ({' or '.join(files)} not found): {name} will NOT "
                          f"be run; install Debian's {package} to include it")
    elif allocator not in ALLOCATORS:
        if not os.path.isfile(allocator):
            return None, f"{name}: library {allocator} does NOT exist: it will NOT be run"
        library = os.path.realpath(allocator)
    absent = [path for path in re.split(r"[:\s]+", settings.env.get("LD_PRELOAD", "")) if path and
              not os.path.isfile(path)]
    if absent:
        return None, f"{name}: library {absent[0]} in its LD_PRELOAD does NOT exist: it will NOT be run"
    return library, None


def _config(label, name, settings, library, default_binary, build_root, machine, progress, build):
    """A configuration resolved: its binary (built, or where a dry run would build it) and its
    library, each named by its content and version."""
    check_label(label, "a configuration's label")
    binary, built = default_binary, None
    if settings.build and build:
        binary, built = build_binary(settings.build, build_root, progress)
    elif settings.build:  # a dry run: where the build would go, not built
        folder, binary = planned_build(settings.build, build_root)
        built = BuildRecord(settings.build.compiler, compiler_version(settings.build.compiler),
                            settings.build.cmake_flags, fmt.path(folder), None)
    if library:
        version, sha = package_version(library), file_sha256(library)
    else:
        version, sha = machine.glibc, None
    binary_sha = file_sha256(binary) if os.path.exists(binary) else None  # a build a dry run has not made
    return Config(label, name, settings, library, sha, version, binary, binary_sha, built)


def _ordinal(n):
    return {2: "second", 3: "third"}.get(n, f"{n}th")
