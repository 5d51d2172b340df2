"""What a run really had: the kernel's huge-page mode, the machine, the environment that steers
allocators, the binary and the allocator libraries, and warnings when compared results differ
in what decides a comparison."""

import datetime
import hashlib
import os
import platform
import re
import subprocess

# Environment variables that steer an allocator or the loader.
STEERING = re.compile(r"^(MALLOC_|MIMALLOC_|TCMALLOC_|JEMALLOC_|JE_MALLOC_|_RJEM_|GLIBC_TUNABLES$|LD_PRELOAD$|"
                      r"LD_LIBRARY_PATH$|LD_BIND_NOW$|LD_AUDIT$)")


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def selected_word(text):
    """The kernel's selected word of a sysfs choice such as 'always [madvise] never'."""
    if text is None:
        return None
    m = re.search(r"\[([^\]]+)\]", text)
    return m.group(1) if m else text.strip() or None


def transparent_hugepage(root="/sys/kernel/mm/transparent_hugepage"):
    return {"enabled": selected_word(read_text(os.path.join(root, "enabled"))),
            "defrag": selected_word(read_text(os.path.join(root, "defrag")))}


def steering_environment(environ):
    return {key: value for key, value in sorted(environ.items()) if STEERING.match(key)}


def file_sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def build_type(binary):
    """CMAKE_BUILD_TYPE from the CMake cache beside the binary, or None."""
    cache = read_text(os.path.join(os.path.dirname(binary), "CMakeCache.txt")) or ""
    m = re.search(r"^CMAKE_BUILD_TYPE:\w+=(.*)$", cache, re.M)
    return (m.group(1).strip() or None) if m else None


def binary_compiler(binary):
    """The compiler named in the binary's .comment section, if any."""
    try:
        with open(binary, "rb") as f:
            data = f.read()
    except OSError:
        return None
    match = re.search(rb"(GCC: \([^)]*\) [0-9][0-9.]*|clang version [0-9][0-9.]*)", data)
    return match.group(1).decode() if match else None


def cpu_model():
    text = read_text("/proc/cpuinfo") or ""
    m = re.search(r"^model name\s*:\s*(.*)$", text, re.M)
    return m.group(1).strip() if m else (platform.processor() or None)


def memory_total_kib():
    m = re.search(r"^MemTotal:\s+(\d+) kB", read_text("/proc/meminfo") or "", re.M)
    return int(m.group(1)) if m else None


def load_average():
    text = read_text("/proc/loadavg")
    return [float(v) for v in text.split()[:3]] if text else None


def machine_context(environ=None):
    environ = os.environ if environ is None else environ
    aslr = read_text("/proc/sys/kernel/randomize_va_space")
    governor = read_text("/sys/devices/system/cpu/cpu0/cpufreq/scaling_governor")
    return {
        "date": datetime.datetime.now().isoformat(timespec="seconds"),
        "system": platform.system(), "kernel": platform.release(),
        "transparent_hugepage": transparent_hugepage(),
        "aslr": int(aslr) if aslr and aslr.strip().isdigit() else None,
        "cpu_governor": governor.strip() if governor else None,
        "glibc": os.confstr("CS_GNU_LIBC_VERSION") if hasattr(os, "confstr") else None,
        "processor": cpu_model(), "cpus": os.cpu_count(), "memory_kib": memory_total_kib(),
        "load_average_start": load_average(), "python": platform.python_version(),
        "environment": steering_environment(environ),
    }


def binary_context(binary):
    return {"binary": binary, "binary_sha256": file_sha256(binary), "build_type": build_type(binary),
            "compiler": binary_compiler(binary)}


def package_version(path):
    try:
        owner = subprocess.run(["dpkg-query", "-S", path], capture_output=True, text=True, check=True, timeout=10)
        package = owner.stdout.split(":")[0]
        out = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True, text=True,
                             check=True, timeout=10)
        return out.stdout.strip() or None
    except (OSError, subprocess.SubprocessError):
        return None


def header_lines(context):
    """The parts of the context that decide a comparison, for the top of summary.md."""
    thp = context.get("transparent_hugepage") or {}
    load = (context.get("load_average_start"), context.get("load_average_end"))
    lines = [
        f"- kernel {context.get('kernel')}; transparent huge pages: enabled `{thp.get('enabled')}`, "
        f"defrag `{thp.get('defrag')}`; ASLR {context.get('aslr')}; CPU governor "
        f"{context.get('cpu_governor') or 'none (not exposed)'}",
        f"- {context.get('processor')} × {context.get('cpus')}; "
        f"{(context.get('memory_kib') or 0) / 2**20:.1f} GiB; {context.get('glibc')}; load average "
        f"{' / '.join(str(v[0]) if v else '?' for v in load)} (1 min, start / end)"
        + "".join(f"; resumed {r.get('date')} at load {(r.get('load_average') or ['?'])[0]}"
                  for r in context.get("resumes") or []),
        "- allocator and loader environment: "
        + (", ".join(f"`{k}={v}`" for k, v in (context.get("environment") or {}).items()) or "none"),
    ]
    for build in context.get("builds") or []:
        # A build made by the tool names the compiler's own version line, not just its command.
        compiler = build.get("compiler_version") or build.get("compiler") or "compiler unknown"
        flags = " ".join(build.get("cmake_flags") or [])
        lines.append(f"- binary {build.get('binary')}: sha256 {str(build.get('binary_sha256'))[:16]}…, "
                     f"build type {build.get('build_type') or 'unknown'}, {compiler}"
                     + (f", CMake flags `{flags}`" if flags else ""))
    for lib in context.get("libraries") or []:
        sha = f"{lib['sha256'][:16]}…" if lib.get("sha256") else "unknown"
        lines.append(f"- {lib.get('library')}: sha256 {sha}, package version "
                     f"{lib.get('version') or 'unknown'}")
    return lines


def mixed_warnings(contexts):
    """A warning for each thing that decides a comparison and differs between the given
    (source, context) pairs: the huge-page mode and the build type."""
    found = []
    checks = (("transparent huge pages", lambda c: (c.get("transparent_hugepage") or {}).get("enabled")),
              ("THP defrag", lambda c: (c.get("transparent_hugepage") or {}).get("defrag")),
              ("build type", lambda c: tuple(sorted({str(b.get("build_type")) for b in c.get("builds") or []}))))
    for what, get in checks:
        seen = {}
        for source, context in contexts:
            if context:
                value = get(context)
                if value not in (None, ()):
                    seen.setdefault(value if not isinstance(value, tuple) else ", ".join(value), []).append(source)
        if len(seen) > 1:
            found.append(f"the results compared differ in {what}: "
                         + "; ".join(f"{value} in {', '.join(sources)}" for value, sources in seen.items()))
    return found
