"""One real run of the built benchmark under a preloaded allocator: the preload check must see
it, and the record must hold the real run's figures."""

import json
import os
import tempfile
import unittest

from support import run_tool
from compare_runs import matrix

BINARY = os.environ.get("BUCKETBENCH_EXE", "build/bucketbench")


def installed_allocator():
    """The first preloadable allocator on this machine, or None."""
    cache = matrix.loader_cache()
    return next((name for name, files, _ in matrix.ALLOCATORS if files and matrix.find_library(files, cache)), None)


ALLOCATOR = os.environ.get("BUCKETBENCH_TEST_ALLOCATOR") or installed_allocator()


class LiveRun(unittest.TestCase):
    @unittest.skipUnless(ALLOCATOR, "no preloadable allocator installed (Debian: apt-get install libjemalloc2)")
    def test_preloaded_allocator_is_verified_in_the_process(self):
        results = tempfile.mkdtemp()
        done = run_tool("--name", "live", "--no-plots", "run", "--binary", BINARY, "--allocators", ALLOCATOR,
                        "--runs", "1", results=results)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn("WARNING", done.stderr)
        with open(os.path.join(results, "live", "results.json")) as f:
            document = json.load(f)
        (run,) = document["runs"]
        self.assertEqual(run["config"]["allocator"], ALLOCATOR)
        record = run["record"]
        self.assertTrue(record["preload_verified"])
        self.assertIsNone(record["failed"])
        self.assertGreater(record["peak_rss_kib"], 1 << 20)  # the full store: well over 1 GiB
        self.assertGreater(record["user_s"], 10)
        self.assertGreater(record["minor_faults"], 100000)
        self.assertEqual(run["report"]["summary"]["buckets"], 27718037)
        self.assertEqual(document["statistics"][ALLOCATOR]["phase_ms"]["n"], 1)


if __name__ == "__main__":
    unittest.main()
