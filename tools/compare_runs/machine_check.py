"""Before a matrix: how busy the machine is, measured over a few seconds while the tool waits, and
whether its runs would be flagged busy. A matrix on a busy machine takes as long as any and
answers nothing, so the tool says so before the first run, with what to do."""

import time
from dataclasses import dataclass

from . import context, proof
from . import formatting as fmt
from .system import cpus as usable_cpus

CHECK_S = 3.0  # how long the machine is watched: long enough for a job's burst, short beside a run


@dataclass(frozen=True)
class Check:
    """What the machine did while the tool watched it: the CPUs other work kept busy on average,
    of how many, over how long, and the load average."""
    busy_cpus: float | None
    cpus: int
    seconds: float
    load: float | None

    @property
    def busy(self):
        """Whether a run beside this work would be flagged: it keeps more CPUs busy than a run's limit."""
        return self.busy_cpus is not None and self.busy_cpus > proof.BUSY_LIMIT

    def line(self):
        """The check in one line, as the dry run shows it."""
        if self.busy_cpus is None:
            return "machine: how busy it is cannot be read here (no /proc/stat)"
        load = f", load {self.load:.1f}" if self.load is not None else ""
        said = (f"{self.busy_cpus:.2f} of {self.cpus} CPUs busy with other work over {fmt.duration(self.seconds)}"
                f"{load}")
        return f"machine: {said}: " + ("BUSY, so its runs would be flagged busy" if self.busy else "quiet enough")

    def warning(self):
        """The one line a busy machine is told in, with what to do."""
        load = f" (load {self.load:.1f})" if self.load is not None else ""
        return (f"the machine is BUSY: other work kept {self.busy_cpus:.2f} of its {self.cpus} CPUs busy over "
                f"{fmt.duration(self.seconds)} before the first run{load}, so its runs would be flagged busy and "
                "their times would not be the configurations' alone; stop that work (top shows it) and start again")


def check(seconds=CHECK_S, cpu_times=context.machine_cpu_times, sleep=time.sleep, clock=time.monotonic):
    """The machine watched for `seconds` while the tool waits: what else kept its CPUs busy."""
    count = len(usable_cpus())
    before, start = cpu_times(), clock()
    sleep(seconds)
    after, end = cpu_times(), clock()
    load = context.load_average()
    if before is None or after is None or end <= start:
        return Check(None, count, seconds, load[0] if load else None)
    return Check(max(0.0, (after[0] - before[0]) / (end - start)), count, end - start, load[0] if load else None)
