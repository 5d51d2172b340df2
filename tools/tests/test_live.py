"""One real run of the built benchmark under a preloaded allocator: the preload check must see
it, and the record must hold the real run's figures."""

import json
import os
import tempfile
import unittest

from support import fixture, run_tool
from compare_runs import configs, context

BINARY = os.environ.get("BUCKETBENCH_EXE", "build/bucketbench")


def installed_allocator():
    """The first preloadable allocator on this machine, or None."""
    cache = configs.loader_cache()
    return next((name for name, (files, _) in configs.ALLOCATORS.items()
                 if files and configs.find_library(files, cache)), None)


ALLOCATOR = os.environ.get("BUCKETBENCH_TEST_ALLOCATOR") or installed_allocator()
THP_MODE = context.transparent_hugepage().enabled


def results_of(results, name):
    with open(os.path.join(results, name, "results.json")) as f:
        return json.load(f)


class LiveRun(unittest.TestCase):
    @unittest.skipUnless(ALLOCATOR, "no preloadable allocator installed (Debian: apt-get install libjemalloc2)")
    def test_preloaded_allocator_is_verified_in_the_process(self):
        results = tempfile.mkdtemp()
        done = run_tool("--name", "live", "--no-plots", "run", "--binary", BINARY, "--allocators", ALLOCATOR,
                        "--runs", "1", "--yes", results=results)
        self.assertEqual(done.returncode, 0, done.stderr)
        # No warning but a busy machine's: the whole-run tests run two at a time, each beside the other.
        warned = [line for line in done.stderr.splitlines() if "WARNING" in line]
        busy = [line for line in warned if "ran on a BUSY machine" in line]
        checked = [line for line in warned if "the machine is BUSY" in line]  # the check before the first run
        self.assertEqual([line for line in warned if line not in busy + checked
                          and not (busy and line.endswith(f"{len(busy)} warning(s), listed under the tables"))], [])
        with open(os.path.join(results, "live", "results.json")) as f:
            document = json.load(f)
        (run,) = document["runs"]
        self.assertEqual(run["config"]["settings"]["allocator"], ALLOCATOR)
        record = run["record"]
        self.assertTrue(record["preload_verified"])
        self.assertIsNone(record["failed"])
        self.assertGreater(record["peak_rss_kib"], 1 << 20)  # the full store: well over 1 GiB
        self.assertGreater(record["user_s"], 10)
        self.assertGreater(record["minor_faults"], 100000)
        self.assertEqual(run["report"]["summary"]["buckets"], 27718037)
        self.assertEqual(document["statistics"][ALLOCATOR]["phase_ms"]["n"], 1)


class LiveHugePages(unittest.TestCase):
    @unittest.skipIf(THP_MODE in (None, "never"), f"transparent huge pages are off here ({THP_MODE})")
    def test_the_system_allocator_with_its_tunable_gets_huge_pages(self):
        results = tempfile.mkdtemp()
        done = run_tool("--name", "thp", "--no-plots", "run", "--binary", BINARY, "--allocators", "system+thp",
                        "--runs", "1", "--yes", results=results)
        self.assertEqual(done.returncode, 0, done.stderr)
        (run,) = results_of(results, "thp")["runs"]
        self.assertTrue(run["record"]["huge_pages_verified"])
        last = run["record"]["smaps"][-1]  # sampled while the last pass's reads ran
        self.assertGreater(last["anon_huge_pages_kib"], last["rss_kib"] // 2)  # most of the store


class LiveClangBuild(unittest.TestCase):
    def test_a_clang_build_does_the_same_work(self):
        results, builds = tempfile.mkdtemp(), tempfile.mkdtemp()
        done = run_tool("--name", "clang", "--no-plots", "run", "--binary", BINARY, "--allocators", "system",
                        "--compilers", "clang++", "--builds", builds, "--runs", "1", "--yes", results=results)
        self.assertEqual(done.returncode, 0, done.stderr)
        doc = results_of(results, "clang")
        (build,) = doc["context"]["builds"]
        self.assertIn("clang", build["built"]["compiler_version"])
        self.assertEqual(build["build_type"], "Release")
        # Every fixed figure equals that of a g++ report: the tool refuses the comparison otherwise.
        done = run_tool("--name", "same", "--no-plots", "reports", f"gcc={fixture('linux-glibc-1.txt')}",
                        os.path.join(results, "clang", "results.json"), results=results)
        self.assertEqual(done.returncode, 0, done.stderr)


if __name__ == "__main__":
    unittest.main()
