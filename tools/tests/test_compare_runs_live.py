"""One real run of the built benchmark under a preloaded allocator: the preload check must see it."""

import importlib.machinery
import importlib.util
import json
import os
import subprocess
import sys
import tempfile
import unittest

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "compare-runs")
BINARY = os.environ.get("BUCKETBENCH_EXE", "build/bucketbench")


def installed_allocator():
    """The first preloadable allocator on this machine, or None."""
    loader = importlib.machinery.SourceFileLoader("compare_runs", TOOL)
    spec = importlib.util.spec_from_loader("compare_runs", loader)
    tool = importlib.util.module_from_spec(spec)
    loader.exec_module(tool)
    for name, files, _ in tool.ALLOCATORS:
        if files and tool.find_library(files):
            return name
    return None


ALLOCATOR = os.environ.get("BUCKETBENCH_TEST_ALLOCATOR") or installed_allocator()


class LiveRun(unittest.TestCase):
    @unittest.skipUnless(ALLOCATOR, "no preloadable allocator installed (Debian: apt-get install libjemalloc2)")
    def test_preloaded_allocator_is_verified_in_the_process(self):
        results = tempfile.mkdtemp()
        done = subprocess.run([sys.executable, TOOL, "--results", results, "--name", "live", "run",
                               "--binary", BINARY, "--allocators", ALLOCATOR], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn("WARNING", done.stderr)
        with open(os.path.join(results, "live", "results.json")) as f:
            document = json.load(f)
        (run,) = document["runs"]
        self.assertEqual(run["allocator"]["name"], ALLOCATOR)
        self.assertTrue(run["preload_verified"])
        self.assertGreater(run["peak_rss_kib"], 1 << 20)  # the full store: well over 1 GiB
        self.assertGreater(run["wall_s"], 0)
        self.assertEqual(run["summary"]["buckets"], 27718037)


if __name__ == "__main__":
    unittest.main()
