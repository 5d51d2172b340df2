#!/usr/bin/python3
"""compare-runs as it starts where POSIX's modules and calls are absent (Windows): fcntl, resource,
SIGHUP, pthread_sigmask, fork, wait4, sched_getaffinity and pidfd_open hidden before the tool loads."""

import os
import signal
import sys

for module in ("fcntl", "resource", "termios"):
    sys.modules[module] = None  # an import of it fails, as on Windows
for name in ("SIGHUP", "pthread_sigmask"):
    if hasattr(signal, name):
        delattr(signal, name)
for name in ("fork", "wait4", "waitid", "sched_getaffinity", "sched_setaffinity", "pidfd_open", "killpg"):
    if hasattr(os, name):
        delattr(os, name)

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from compare_runs.cli import main  # noqa: E402

sys.exit(main())
