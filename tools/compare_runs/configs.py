"""Configurations: a named allocator, the environment settings for it, and a build of the
benchmark. Built-in ones, and a TOML file of the user's own:

    [configs.jemalloc-one-arena]
    allocator = "jemalloc"                 # a built-in allocator name, or a library path
    env = { MALLOC_CONF = "narenas:1" }

    [configs.clang-native]
    allocator = "system"
    build = { compiler = "clang++", cmake_flags = ["-DCMAKE_CXX_FLAGS=-march=native"] }
"""

import hashlib
import os
import re
import subprocess
import sys
import sysconfig
import tomllib

from . import ToolError, warn
from .context import build_type, file_sha256, package_version
from .reports import LABEL_PATTERN

# The allocators: library file names to look for, and the Debian package.
ALLOCATORS = {
    "system": ((), None),
    "jemalloc": (("libjemalloc.so.2",), "libjemalloc2"),
    "mimalloc": (("libmimalloc.so.2", "libmimalloc.so.2.0"), "libmimalloc2.0"),
    "tcmalloc": (("libtcmalloc_minimal.so.4",), "libtcmalloc-minimal4"),
}

# Built-in configurations. huge_pages: the configuration asks for them, and each run must show them.
BUILT_IN = {
    "system": {"allocator": "system", "env": {}},
    "jemalloc": {"allocator": "jemalloc", "env": {}},
    "mimalloc": {"allocator": "mimalloc", "env": {}},
    "tcmalloc": {"allocator": "tcmalloc", "env": {}},
    "system+thp": {"allocator": "system", "env": {"GLIBC_TUNABLES": "glibc.malloc.hugetlb=1"}, "huge_pages": True},
    "jemalloc+thp": {"allocator": "jemalloc", "env": {"MALLOC_CONF": "thp:always,metadata_thp:always"},
                     "huge_pages": True},
    "mimalloc+thp": {"allocator": "mimalloc", "env": {"MIMALLOC_LARGE_OS_PAGES": "1"}, "huge_pages": True},
}
DEFAULT_NAMES = ("system", "jemalloc", "mimalloc", "tcmalloc")
CONFIG_KEYS = {"allocator", "env", "build", "huge_pages"}
BUILD_KEYS = {"compiler", "cmake_flags"}
PROJECT_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


# --- the configuration file ---------------------------------------------------------------

def _line_of(text, name):
    """The line of the table header of configuration `name`, for errors."""
    quoted = re.escape(name)
    pattern = rf'^\s*\[\s*configs\s*\.\s*(?:{quoted}|"{quoted}"|\'{quoted}\')\s*\]'
    for number, line in enumerate(text.splitlines(), start=1):
        if re.match(pattern, line):
            return number
    return 1


def load_file(path):
    """The configurations of a TOML file, checked; one error line naming file, line and problem."""
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except OSError as e:
        raise ToolError(f"{path}: cannot read: {e.strerror}") from None
    text = raw.decode("utf-8", "replace")
    try:
        document = tomllib.loads(raw.decode("utf-8"))
    except UnicodeDecodeError:
        raise ToolError(f"{path}:1: not UTF-8 text") from None
    except tomllib.TOMLDecodeError as e:
        m = re.search(r"\(at line (\d+), column \d+\)", str(e))
        message = re.sub(r"\s*\(at line \d+, column \d+\)", "", str(e))
        raise ToolError(f"{path}:{m.group(1) if m else 1}: {message}") from None
    extra = set(document) - {"configs"}
    if extra or not isinstance(document.get("configs"), dict):
        raise ToolError(f"{path}:1: expected [configs.NAME] tables only"
                        + (f", not {', '.join(sorted(extra))}" if extra else ""))
    configs = {}
    for name, spec in document["configs"].items():
        def fail(problem):
            raise ToolError(f"{path}:{_line_of(text, name)}: configuration {name!r}: {problem}")
        if not LABEL_PATTERN.fullmatch(name):
            fail("a name is letters, digits, '_', '+', '-' or '.', not first")
        if name in BUILT_IN:
            fail("a built-in configuration has this name; choose another")
        if not isinstance(spec, dict):
            fail("expected a table")
        unknown = set(spec) - CONFIG_KEYS
        if unknown:
            fail(f"unknown key {', '.join(sorted(unknown))} (known: {', '.join(sorted(CONFIG_KEYS))})")
        allocator = spec.get("allocator")
        if not isinstance(allocator, str) or not allocator:
            fail("'allocator' is required: a built-in allocator name or a library path")
        if allocator not in ALLOCATORS and "/" not in allocator:
            fail(f"allocator {allocator!r} is neither {', '.join(ALLOCATORS)} nor a library path")
        env = spec.get("env", {})
        if not isinstance(env, dict) or not all(isinstance(v, str) for v in env.values()):
            fail("'env' must be a table of strings")
        build = spec.get("build")
        if build is not None:
            if not isinstance(build, dict) or set(build) - BUILD_KEYS or not isinstance(build.get("compiler"), str):
                fail("'build' must be a table with 'compiler' and, optionally, 'cmake_flags'")
            flags = build.get("cmake_flags", [])
            if not isinstance(flags, list) or not all(isinstance(f, str) for f in flags):
                fail("'cmake_flags' must be a list of strings")
            build = {"compiler": build["compiler"], "cmake_flags": list(flags)}
        huge_pages = spec.get("huge_pages", False)
        if not isinstance(huge_pages, bool):
            fail("'huge_pages' must be true or false")
        configs[name] = {"allocator": allocator, "env": dict(env), "build": build, "huge_pages": huge_pages}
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
    compiler, flags = build["compiler"], build.get("cmake_flags", [])
    version = compiler_version(compiler)
    key = hashlib.sha256("\0".join([compiler, *flags]).encode()).hexdigest()[:10]
    folder = os.path.join(build_root, f"{re.sub(r'[^A-Za-z0-9_.+-]', '_', os.path.basename(compiler))}-{key}")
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
    binary = os.path.join(folder, "bucketbench")
    return binary, {"compiler": compiler, "compiler_version": version, "cmake_flags": list(flags),
                    "build_folder": folder, "build_type": build_type(binary)}


# --- resolving ----------------------------------------------------------------------------

def resolve(names, file_configs, compilers, default_binary, build_root, thp_mode, progress):
    """The configurations to run, in order, each with its library, environment and binary.

    A name given twice gets a second label (NAME-2), for the noise floor. An allocator that is
    not installed, or a huge-page configuration on a kernel whose mode is `never`, gets a loud
    warning and is left out, never run as something else."""
    known = {**BUILT_IN, **file_configs}
    cache = None
    seen, chosen = {}, []
    for name in names:
        if name not in known:
            raise ToolError(f"unknown configuration {name!r} (known: {', '.join(known)})")
        spec = known[name]
        seen[name] = seen.get(name, 0) + 1
        label = name if seen[name] == 1 else f"{name}-{seen[name]}"
        allocator = spec["allocator"]
        if spec.get("huge_pages") and thp_mode == "never":
            warn(f"{name} asks for transparent huge pages, but this kernel's mode is 'never': it will NOT be run")
            continue
        library = None
        if allocator in ALLOCATORS and allocator != "system":
            files, package = ALLOCATORS[allocator]
            cache = loader_cache() if cache is None else cache
            library = find_library(files, cache)
            if library is None:
                warn(f"allocator {allocator} is NOT installed ({' or '.join(files)} not found): {name} will NOT "
                     f"be run; install Debian's {package} to include it")
                continue
        elif allocator not in ALLOCATORS:
            if not os.path.isfile(allocator):
                warn(f"{name}: library {allocator} does NOT exist: it will NOT be run")
                continue
            library = os.path.realpath(allocator)
        config = {"label": label, "name": name, "allocator": allocator if allocator in ALLOCATORS else "library",
                  "library": library, "env": dict(spec.get("env", {})), "huge_pages": bool(spec.get("huge_pages")),
                  "build": spec.get("build")}
        if library:
            config.update(version=package_version(library), library_sha256=file_sha256(library))
        else:
            config.update(version=os.confstr("CS_GNU_LIBC_VERSION") if hasattr(os, "confstr") else None,
                          library_sha256=None)
        chosen.append(config)
    if compilers:  # every configuration built with every compiler
        chosen = [{**config, "label": f"{config['label']}-{os.path.basename(compiler)}",
                   "build": {"compiler": compiler, "cmake_flags": (config.get("build") or {}).get("cmake_flags", [])}}
                  for config in chosen for compiler in compilers]
    if not chosen:
        raise ToolError("none of the requested configurations can run here")
    for config in chosen:
        LABEL_PATTERN.fullmatch(config["label"]) or _bad_label(config["label"])
        if config["build"]:
            config["binary"], config["build"] = build_binary(config["build"], build_root, progress)
        else:
            config["binary"] = default_binary
        config["binary_sha256"] = file_sha256(config["binary"])
    return chosen


def _bad_label(label):
    raise ToolError(f"a configuration's label {label!r} is not a plain name (letters, digits, '_', '+', '-' or '.')")
