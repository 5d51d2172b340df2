"""Running the benchmark under each configuration, round by round, losing no finished run.

The results folder is made and named before the first run. Each run's report, stderr and record
(status, cause, rusage, wall time, preload check) are written into it the moment the run ends,
so an interrupted or failed matrix keeps every finished run, and `--resume` runs only the runs
that have no record yet.
"""

import hashlib
import json
import os
import random
import re
import selectors
import signal
import subprocess
import sys
import sysconfig
import time

from . import ToolError
from .reports import PASS_COUNT, check_label, parse_report

PLAN_FILE = "plan.json"
RUNS_DIR = "runs"

# The allocators of run mode: (name, library file names to look for, Debian package).
ALLOCATORS = (
    ("system", (), None),
    ("jemalloc", ("libjemalloc.so.2",), "libjemalloc2"),
    ("mimalloc", ("libmimalloc.so.2", "libmimalloc.so.2.0"), "libmimalloc2.0"),
    ("tcmalloc", ("libtcmalloc_minimal.so.4",), "libtcmalloc-minimal4"),
)
ALLOCATOR_NAMES = tuple(name for name, _, _ in ALLOCATORS)


class Interrupted(Exception):
    """Ctrl-C or SIGTERM: the matrix stops, keeping what it has."""

    def __init__(self, signal_number):
        super().__init__(signal.Signals(signal_number).name)
        self.signal_number = signal_number


def warn(message):
    print(f"compare-runs: WARNING: {message}", file=sys.stderr, flush=True)


# --- finding allocator libraries ------------------------------------------------------------

def loader_cache():
    """name -> path from the loader's cache (ldconfig -p), for this machine's word size."""
    try:
        listing = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True, timeout=10).stdout
    except (OSError, subprocess.SubprocessError):
        try:
            listing = subprocess.run(["/sbin/ldconfig", "-p"], capture_output=True, text=True, timeout=10).stdout
        except (OSError, subprocess.SubprocessError):
            return {}
    found = {}
    for line in listing.splitlines():
        m = re.match(r"\s*(\S+) \(([^)]*)\) => (\S+)", line)
        if m and ("64" in m.group(2) or sys.maxsize <= 2**32):
            found.setdefault(m.group(1), m.group(3))
    return found


def library_dirs():
    """The machine's own library folders: its multiarch folders first."""
    multiarch = sysconfig.get_config_var("MULTIARCH")
    dirs = []
    if multiarch:
        dirs += [f"/usr/lib/{multiarch}", f"/lib/{multiarch}"]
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


def package_version(path):
    try:
        owner = subprocess.run(["dpkg-query", "-S", path], capture_output=True, text=True, check=True, timeout=10)
        package = owner.stdout.split(":")[0]
        out = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True, text=True,
                             check=True, timeout=10)
        return out.stdout.strip() or None
    except (OSError, subprocess.SubprocessError):
        return None


def resolve_configs(requested):
    """A configuration per requested name, in order; the second of a name gets the label
    NAME-2, so that `system,system` measures the noise floor. A missing allocator gets a loud
    warning and is left out, never run as the system's."""
    known = {name: (files, package) for name, files, package in ALLOCATORS}
    cache = None
    configs, seen = [], {}
    for name in requested:
        if name not in known:
            raise ToolError(f"unknown allocator {name!r} (known: {', '.join(known)})")
        files, package = known[name]
        seen[name] = seen.get(name, 0) + 1
        label = name if seen[name] == 1 else f"{name}-{seen[name]}"
        if name == "system":
            libc = os.confstr("CS_GNU_LIBC_VERSION") if hasattr(os, "confstr") else None
            configs.append({"label": label, "allocator": name, "library": None, "version": libc})
            continue
        cache = loader_cache() if cache is None else cache
        library = find_library(files, cache)
        if library is None:
            warn(f"allocator {name} is NOT installed ({' or '.join(files)} not found): it will NOT be run; "
                 f"install Debian's {package} to include it")
            continue
        configs.append({"label": label, "allocator": name, "library": library, "version": package_version(library)})
    if not configs:
        raise ToolError("none of the requested allocators is available")
    return configs


# --- the plan -----------------------------------------------------------------------------

def file_sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def make_plan(binary, configs, runs, seed):
    """What a matrix runs: the binary (by content), the configurations, the runs of each and,
    from the seed, the shuffled order of every round."""
    shuffler = random.Random(seed)
    order = []
    for _ in range(runs):
        labels = [config["label"] for config in configs]
        shuffler.shuffle(labels)
        order.append(labels)
    return {"binary": binary, "binary_sha256": file_sha256(binary), "configs": configs, "runs": runs,
            "seed": seed, "order": order}


def plan_difference(saved, wanted):
    """None when the two plans run the same matrix; otherwise what differs, in words."""
    if saved.get("binary_sha256") != wanted["binary_sha256"]:
        return f"the binary differs ({saved.get('binary')} there, {wanted['binary']} here, by content)"
    there = [(c.get("label"), c.get("allocator"), c.get("library")) for c in saved.get("configs", [])]
    here = [(c["label"], c["allocator"], c["library"]) for c in wanted["configs"]]
    if there != here:
        return (f"the configurations differ ({', '.join(c[0] for c in there)} there, "
                f"{', '.join(c[0] for c in here)} here)")
    if saved.get("runs") != wanted["runs"]:
        return f"the runs differ ({saved.get('runs')} there, {wanted['runs']} here)"
    return None


def run_id(label, index):
    return f"{label}-{index}"


def planned_runs(plan):
    """(round index from 1, label) in the order the plan runs them."""
    return [(round_index + 1, label) for round_index, labels in enumerate(plan["order"]) for label in labels]


# --- the folder ----------------------------------------------------------------------------

def write_atomically(path, text):
    """Writes the whole file or, on any failure, leaves no part of it."""
    staging = f"{path}.partial"
    try:
        with open(staging, "w", encoding="utf-8") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.replace(staging, path)
    except OSError as e:
        try:
            os.unlink(staging)
        except OSError:
            pass
        raise ToolError(f"cannot write {path}: {e.strerror}") from None


def save_run(folder, run):
    """The run's report, stderr and record, the moment it ends; the record is written last, so
    a run counts as done only when all three are there."""
    base = os.path.join(folder, RUNS_DIR, run_id(run["label"], run["run"]))
    write_atomically(base + ".txt", run["report_text"] or "")
    write_atomically(base + ".stderr", run["stderr"] or "")
    write_atomically(base + ".json", json.dumps(run["record"], indent=2) + "\n")


def load_runs(folder, plan):
    """Every run of the plan that has a record in the folder, parsed again from its report."""
    configs = {config["label"]: config for config in plan["configs"]}
    runs = []
    for round_index, label in planned_runs(plan):
        base = os.path.join(folder, RUNS_DIR, run_id(label, round_index))
        try:
            with open(base + ".json", encoding="utf-8") as f:
                record = json.load(f)
            with open(base + ".txt", encoding="utf-8") as f:
                text = f.read()
        except FileNotFoundError:
            continue
        except (OSError, ValueError) as e:
            raise ToolError(f"{base}.json: cannot read the run's record: {e}") from None
        runs.append(make_run(configs[label], round_index, text, record, stderr=None))
    return runs


def make_run(config, index, text, record, stderr):
    source = f"{config['label']} run {index}"
    run = {"label": config["label"], "run": index, "source": source, "config": config, "report": None,
           "record": record, "report_text": text, "stderr": stderr}
    if record.get("failed") is None:
        try:
            run["report"] = parse_report(text, source)
        except ToolError as e:
            record["failed"] = f"its report is not whole: {e}"
    return run


# --- one run -----------------------------------------------------------------------------

def library_mapped(maps_text, library):
    """Whether the library file appears in the text of a /proc/PID/maps."""
    real = os.path.realpath(library)
    for line in maps_text.splitlines():
        fields = line.split(maxsplit=5)
        if len(fields) == 6 and os.path.realpath(fields[5].strip()) == real:
            return True
    return False


def read_maps(pid):
    try:
        with open(f"/proc/{pid}/maps") as maps:
            return maps.read()
    except OSError:
        return ""


def failure_cause(status_word, stderr_text):
    """In words, why a run failed; None when it ended well."""
    last = next((line.strip() for line in reversed(stderr_text.splitlines()) if line.strip()), None)
    if os.WIFSIGNALED(status_word):
        number = os.WTERMSIG(status_word)
        name = signal.Signals(number).name if number in signal.valid_signals() else f"signal {number}"
        cause = f"killed by {name}"
        if number == signal.SIGKILL:
            cause += " (the kernel's out-of-memory killer sends this)"
    else:
        status = os.WEXITSTATUS(status_word)
        if status == 0:
            return None
        cause = f"exited with status {status}"
    return f"{cause}: {last}" if last else cause


def kill_and_reap(proc):
    """The benchmark and anything it started: killed and waited for, never left running."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass
    proc.wait()


def run_once(binary, config, progress):
    """Runs the benchmark once; returns its stdout, stderr and record. Both streams are read as
    they come, so a child that floods stderr cannot block on a full pipe."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    if config["library"]:
        env["LD_PRELOAD"] = config["library"]
    started = time.monotonic()
    proc = subprocess.Popen([binary], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=env, start_new_session=True)
    try:
        out, err = bytearray(), bytearray()
        preload = None  # not applicable without a library
        preload_pending = config["library"] is not None
        binary_real = os.path.realpath(binary)
        passes_done = 0
        with selectors.DefaultSelector() as selector:
            selector.register(proc.stdout, selectors.EVENT_READ, out)
            selector.register(proc.stderr, selectors.EVENT_READ, err)
            open_streams = 2
            while open_streams:
                for key, _ in selector.select():
                    chunk = os.read(key.fileobj.fileno(), 1 << 16)
                    if not chunk:
                        selector.unregister(key.fileobj)
                        open_streams -= 1
                        continue
                    key.data.extend(chunk)
                    if key.data is not out:
                        continue
                    if preload_pending:
                        maps = read_maps(proc.pid)
                        if library_mapped(maps, binary_real):  # past exec: the maps are the benchmark's
                            preload = library_mapped(maps, config["library"])
                            preload_pending = False
                    passes_now = out.count(b"\nitems:")
                    if passes_now != passes_done:
                        passes_done = passes_now
                        progress(f"pass {passes_done}/{PASS_COUNT}, {time.monotonic() - started:.0f} s")
        _, status_word, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status_word)
    except BaseException:
        kill_and_reap(proc)
        raise
    finally:
        proc.stdout.close()
        proc.stderr.close()
    stdout, stderr = out.decode("utf-8", "replace"), err.decode("utf-8", "replace")
    if preload_pending:
        preload = False  # never saw the benchmark's own maps
    record = {
        "status": proc.returncode, "failed": failure_cause(status_word, stderr),
        "wall_s": round(time.monotonic() - started, 3), "preload_verified": preload,
        "peak_rss_kib": usage.ru_maxrss,
        "user_s": round(usage.ru_utime, 3), "system_s": round(usage.ru_stime, 3),
        "minor_faults": usage.ru_minflt, "major_faults": usage.ru_majflt,
        "voluntary_switches": usage.ru_nvcsw, "involuntary_switches": usage.ru_nivcsw,
    }
    return stdout, stderr, record


# --- the matrix ----------------------------------------------------------------------------

def raise_interrupted(signal_number, _frame):
    raise Interrupted(signal_number)


def run_matrix(plan, folder, progress):
    """Runs every run of the plan that has no record in the folder yet. Returns the runs of the
    whole plan that are done (earlier ones included) and whether the matrix was interrupted,
    as (runs, interrupted signal number or None)."""
    os.makedirs(os.path.join(folder, RUNS_DIR), exist_ok=True)
    configs = {config["label"]: config for config in plan["configs"]}
    done = {(run["label"], run["run"]) for run in load_runs(folder, plan)}
    todo = [(index, label) for index, label in planned_runs(plan) if (label, index) not in done]
    total = len(planned_runs(plan))
    previous = {sig: signal.signal(sig, raise_interrupted) for sig in (signal.SIGINT, signal.SIGTERM)}
    interrupted = None
    try:
        for position, (index, label) in enumerate(todo, start=len(done) + 1):
            def step(message, position=position, label=label, index=index):
                progress(f"[{position}/{total}] {label} run {index}/{plan['runs']}: {message}")
            step("starting")
            stdout, stderr, record = run_once(plan["binary"], configs[label], step)
            run = make_run(configs[label], index, stdout, record, stderr)
            save_run(folder, run)
            if record["failed"]:
                warn(f"{run['source']} FAILED: {record['failed']}; the matrix goes on")
            elif configs[label]["library"] and not record["preload_verified"]:
                warn(f"{run['source']}: {configs[label]['library']} was NOT mapped in the benchmark process: "
                     "this run is marked preload_verified=false")
    except Interrupted as e:
        interrupted = e.signal_number
    except KeyboardInterrupt:
        interrupted = signal.SIGINT
    finally:
        for sig, handler in previous.items():
            signal.signal(sig, handler)
    return load_runs(folder, plan), interrupted


def save_plan(folder, plan):
    write_atomically(os.path.join(folder, PLAN_FILE), json.dumps(plan, indent=2) + "\n")


def load_plan(folder):
    path = os.path.join(folder, PLAN_FILE)
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        raise ToolError(f"{folder}: not a results folder of a matrix (no {PLAN_FILE})") from None
    except (OSError, ValueError) as e:
        raise ToolError(f"{path}: cannot read the plan: {e}") from None


def check_labels(configs):
    for config in configs:
        check_label(config["label"], "a configuration")
