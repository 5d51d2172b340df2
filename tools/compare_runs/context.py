"""What a run really had: the kernel's huge-page mode, the machine, the environment that steers
allocators, the binaries and the allocator libraries."""

import datetime
import hashlib
import os
import platform
import re
import subprocess

from . import formatting as fmt
from .files import read_if_present
from .system import cpus
from .model.plan import BinaryInfo, Context, HugePageMode, LibraryInfo, NoiseSources, Scheduler

# Environment variables that steer an allocator or the loader.
STEERING = re.compile(r"^(MALLOC_|MIMALLOC_|TCMALLOC_|JEMALLOC_|JE_MALLOC_|_RJEM_|GLIBC_TUNABLES$|LD_PRELOAD$|"
                      r"LD_LIBRARY_PATH$|LD_BIND_NOW$|LD_AUDIT$)")


def selected_word(text):
    """The kernel's selected word of a sysfs choice such as 'always [madvise] never'."""
    if text is None:
        return None
    m = re.search(r"\[([^\]]+)\]", text)
    return m.group(1) if m else text.strip() or None


def transparent_hugepage(root="/sys/kernel/mm/transparent_hugepage"):
    return HugePageMode(selected_word(read_if_present(os.path.join(root, "enabled"))),
                        selected_word(read_if_present(os.path.join(root, "defrag"))))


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
    cache = read_if_present(os.path.join(os.path.dirname(binary), "CMakeCache.txt")) or ""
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
    text = read_if_present("/proc/cpuinfo") or ""
    m = re.search(r"^model name\s*:\s*(.*)$", text, re.M)
    return m.group(1).strip() if m else (platform.processor() or None)


def memory_available_kib():
    m = re.search(r"^MemAvailable:\s+(\d+) kB", read_if_present("/proc/meminfo") or "", re.M)
    return int(m.group(1)) if m else None


def memory_total_kib():
    m = re.search(r"^MemTotal:\s+(\d+) kB", read_if_present("/proc/meminfo") or "", re.M)
    return int(m.group(1)) if m else None


def load_average():
    text = read_if_present("/proc/loadavg")
    return tuple(float(v) for v in text.split()[:3]) if text else None


def machine_cpu_times(text=None):
    """Seconds of CPU time the whole machine has spent busy since it booted (user, nice, system,
    irq and softirq over all CPUs) and the time the hypervisor took from it (steal), from
    /proc/stat; None where it cannot be read."""
    text = read_if_present("/proc/stat") if text is None else text
    first = (text or "").split("\n", 1)[0].split()
    if len(first) < 9 or first[0] != "cpu":
        return None
    user, nice, system, _idle, _iowait, irq, softirq, steal = (int(v) for v in first[1:9])
    tick = os.sysconf("SC_CLK_TCK")
    return (user + nice + system + irq + softirq) / tick, steal / tick


def _read(path):
    text = read_if_present(path)
    return text.strip() if text is not None else None


def noise_sources(root="/"):
    """What else on the machine can take time from a run: the kernel's DAMON monitors, the
    huge-page collapser, NUMA balancing, swap, and a CPU quota on the tool's cgroup."""
    def at(path):
        return os.path.join(root, path.lstrip("/"))
    damon = []
    kdamonds = at("/sys/kernel/mm/damon/admin/kdamonds")
    for name in sorted(os.listdir(kdamonds)) if os.path.isdir(kdamonds) else []:
        if not name.isdigit() or _read(os.path.join(kdamonds, name, "state")) != "on":
            continue
        contexts = os.path.join(kdamonds, name, "contexts")
        for context_name in sorted(n for n in os.listdir(contexts) if n.isdigit()) if os.path.isdir(contexts) else []:
            context = os.path.join(contexts, context_name)
            operations = _read(os.path.join(context, "operations")) or "?"
            sample = _read(os.path.join(context, "monitoring_attrs", "intervals", "sample_us"))
            schemes = os.path.join(context, "schemes")
            actions = [_read(os.path.join(schemes, n, "action")) for n in sorted(os.listdir(schemes)) if n.isdigit()] \
                if os.path.isdir(schemes) else []
            damon.append(f"on {operations}" + (f", schemes {', '.join(a for a in actions if a)}" if actions else "")
                         + (f", sampling every {int(sample) / 1000:g} ms" if sample and sample.isdigit() else ""))
    thp = at("/sys/kernel/mm/transparent_hugepage/khugepaged")
    pages, sleep = _read(os.path.join(thp, "pages_to_scan")), _read(os.path.join(thp, "scan_sleep_millisecs"))
    khugepaged = f"scans {pages} pages every {int(sleep) / 1000:g} s" if pages and sleep and sleep.isdigit() else None
    numa = _read(at("/proc/sys/kernel/numa_balancing"))
    swap = re.search(r"^SwapTotal:\s+(\d+) kB", read_if_present(at("/proc/meminfo")) or "", re.M)
    return NoiseSources(tuple(damon), khugepaged, {"0": "off", "1": "on"}.get(numa, numa), int(swap.group(1))
                        if swap else None, cpu_quota(root))


def cpu_quota(root="/"):
    """The CPU quota of the tool's cgroup as a share of CPUs, 'none', or None where unknown."""
    lines = (read_if_present(os.path.join(root, "proc/self/cgroup")) or "").splitlines()
    for line in lines:
        number, controllers, path = (line.split(":", 2) + ["", ""])[:3]
        if number == "0" and not controllers:  # cgroup v2
            text = _read(os.path.join(root, "sys/fs/cgroup", path.lstrip("/"), "cpu.max"))
            if text:
                quota, period = (text.split() + ["100000"])[:2]
                return "none" if quota == "max" else f"{int(quota) / int(period):g} CPU"
        if "cpu" in controllers.split(","):  # cgroup v1
            base = os.path.join(root, "sys/fs/cgroup", "cpu,cpuacct" if "cpuacct" in controllers else "cpu",
                                path.lstrip("/"))
            quota, period = _quota(base)
            if quota is None:
                base = os.path.join(root, "sys/fs/cgroup/cpu", path.lstrip("/"))
                quota, period = _quota(base)
            if quota is not None and period:
                return "none" if int(quota) < 0 else f"{int(quota) / int(period):g} CPU"
    return None


def _quota(base):
    """A cgroup v1 folder's CPU quota and period, as written (None where unreadable)."""
    return _read(os.path.join(base, "cpu.cfs_quota_us")), _read(os.path.join(base, "cpu.cfs_period_us"))


def cpu_list(cpus):
    """A set of CPU numbers as the kernel lists them: 0-3,6."""
    ranges, ordered = [], sorted(cpus)
    for cpu in ordered:
        if ranges and cpu == ranges[-1][1] + 1:
            ranges[-1][1] = cpu
        else:
            ranges.append([cpu, cpu])
    return ",".join(str(a) if a == b else f"{a}-{b}" for a, b in ranges)


def machine_context(environ=None):
    environ = os.environ if environ is None else environ
    aslr = read_if_present("/proc/sys/kernel/randomize_va_space")
    governor = read_if_present("/sys/devices/system/cpu/cpu0/cpufreq/scaling_governor")
    return Context(
        date=datetime.datetime.now().isoformat(timespec="seconds"),
        system=platform.system(), kernel=platform.release(),
        transparent_hugepage=transparent_hugepage(),
        aslr=int(aslr) if aslr and aslr.strip().isdigit() else None,
        cpu_governor=governor.strip() if governor else None,
        glibc=os.confstr("CS_GNU_LIBC_VERSION") if hasattr(os, "confstr") else None,
        processor=cpu_model(), cpus=os.cpu_count(), memory_kib=memory_total_kib(),
        load_average_start=load_average(), python=platform.python_version(),
        host=platform.node() or None, installation=installation_id(), tool_cpus=cpu_list(cpus()),
        environment=steering_environment(environ), noise=noise_sources(), scheduler=scheduler(environ),
    )


def scheduler(environ):
    """The batch scheduler's facts about the job that runs the tool, from its environment (Slurm
    sets SLURM_*); None outside one."""
    if "SLURM_JOB_ID" not in environ:
        return None
    return Scheduler("slurm", environ.get("SLURM_JOB_ID"), environ.get("SLURM_ARRAY_JOB_ID"),
                     environ.get("SLURM_ARRAY_TASK_ID"), environ.get("SLURMD_NODENAME"),
                     environ.get("SLURM_JOB_PARTITION"))


def installation_id(paths=("/etc/machine-id", "/var/lib/dbus/machine-id")):
    """This installation's id, as the context records it: a hash of the system's machine id (the
    id itself is never recorded), so that another installation with the same host name and
    hardware is another machine; None where the system has none."""
    for path in paths:
        text = (read_if_present(path) or "").strip()
        if text:
            return hashlib.sha256(b"bucketbench installation\n" + text.encode()).hexdigest()[:16]
    return None


def machine_identity(context):
    """What tells machines apart: the host name, the processor and its CPUs, and the installation
    where it was recorded. The memory total is not part of it (the kernel's figure moves by some
    KiB from one boot to the next, and no rounding of it is free of an edge), nor are the kernel and
    the other software facts: an update changes a fact of the machine between two sittings, not
    the machine."""
    return (context.host, context.processor, context.cpus, context.installation)


def machine_names(contexts):
    """A short name for each distinct machine among the contexts (None for none), in order:
    the host name, with the processor and CPUs added where a host name alone is ambiguous, and a
    number where that is too."""
    identities = list(dict.fromkeys(machine_identity(c) for c in contexts if c is not None))
    names = {}
    for identity in identities:
        host, processor, cpus, _ = identity
        base = host or processor or "unknown"
        same_host = {other[:3] for other in identities if (other[0] or other[1] or "unknown") == base}
        if len(same_host) > 1:
            base += f" ({processor}, {cpus} CPUs)"
        names[identity] = base
        if list(names.values()).count(base) > 1:  # the same to every fact: numbered
            names[identity] = f"{base} #{list(names.values()).count(base)}"
    return names


# The facts of two machines' contexts that a comparison between them takes in, beside the machines.
MACHINE_FACTS = (("processor", lambda c: c.processor), ("CPUs", lambda c: c.cpus),
                 ("memory", lambda c: None if c.memory_kib is None else f"{c.memory_kib / 2**20:.1f} GiB"),
                 ("system", lambda c: c.system), ("kernel", lambda c: c.kernel), ("glibc", lambda c: c.glibc),
                 ("transparent huge pages", lambda c: c.transparent_hugepage.enabled),
                 ("huge-page defrag", lambda c: c.transparent_hugepage.defrag),
                 ("CPU governor", lambda c: c.cpu_governor))


def facts_differing(a, b):
    """The facts in which two contexts differ: {fact: [a's, b's]}, in MACHINE_FACTS' order."""
    if a is None or b is None:
        return {}
    return {name: [str(read(a)), str(read(b))] for name, read in MACHINE_FACTS if read(a) != read(b)}


def binary_info(binary, built=None):
    """A binary as the context records it: its path relative to the project where it lies inside
    (so that a page rendered again elsewhere shows the same), its sha256, build type and compiler."""
    return BinaryInfo(fmt.path(binary), file_sha256(binary), build_type(binary), binary_compiler(binary), built)


def library_info(configs):
    """Each allocator library of the configurations, once."""
    found = {c.library: LibraryInfo(c.library, c.library_sha256, c.library_version) for c in configs if c.library}
    return tuple(found.values())


def package_version(path):
    try:
        owner = subprocess.run(["dpkg-query", "-S", path], capture_output=True, text=True, check=True, timeout=10)
        package = owner.stdout.split(":")[0]
        out = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True, text=True,
                             check=True, timeout=10)
        return out.stdout.strip() or None
    except (OSError, subprocess.SubprocessError):
        return None
