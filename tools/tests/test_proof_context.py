"""Proof that settings took effect, and the fingerprint of what a run had."""

import os
import tempfile
import unittest

from support import read
from compare_runs import analysis, context, proof, runner, words
from compare_runs.files import read_if_present
from compare_runs.model.plan import BinaryInfo, Context, HugePageMode
from compare_runs.model.runs import BuildRecord, Config, Sample, Settings


def config(label, settings, library=None):
    return Config(label, label, settings, library, None, None, "/bin/true", "0" * 64)


class HugePages(unittest.TestCase):
    def test_huge_pages_are_proven_from_the_samples_of_a_run(self):
        with_thp = proof.parse_smaps_rollup(read("smaps_rollup-thp.txt"))
        self.assertEqual(with_thp, Sample(rss_kib=1048920, pss_kib=1048361, anonymous_kib=1046844,
                                          anon_huge_pages_kib=1042432))
        without = proof.parse_smaps_rollup(read("smaps_rollup-none.txt"))
        self.assertEqual(without.anon_huge_pages_kib, 0)
        rows = [([without, with_thp], True), ([without, without], False), ([None, without], False), ([], None),
                ([None], None)]
        for samples, verified in rows:
            with self.subTest(samples=len(samples), verified=verified):
                self.assertEqual(proof.huge_pages_verified(samples), verified)
        self.assertIsNone(proof.parse_smaps_rollup(""))  # a process gone before the read

    def test_an_allocators_complaints_are_found_on_its_stderr(self):
        stderr = ("<jemalloc>: Invalid conf pair: bogus_option:1\n"
                  "mimalloc: warning: unable to allocate huge OS page\n"
                  "bucketbench: the run ended on an exception: std::bad_alloc: std::bad_alloc\n")
        self.assertEqual(proof.allocator_complaints(stderr), ["<jemalloc>: Invalid conf pair: bogus_option:1",
                                                              "mimalloc: warning: unable to allocate huge OS page"])
        self.assertEqual(proof.allocator_complaints(""), [])


class Environment(unittest.TestCase):
    def test_each_configuration_gets_exactly_its_own_settings(self):
        inherited = {"PATH": "/usr/bin", "MALLOC_CONF": "narenas:9", "LD_PRELOAD": "/x.so", "GLIBC_TUNABLES": "a=1"}
        jemalloc = config("jemalloc", Settings("jemalloc", {"MALLOC_CONF": "thp:always"}), "/usr/lib/libjemalloc.so.2")
        self.assertEqual(runner.child_environment(jemalloc, inherited),
                         {"PATH": "/usr/bin", "MALLOC_CONF": "thp:always", "LD_PRELOAD": "/usr/lib/libjemalloc.so.2"})
        self.assertEqual(runner.child_environment(config("system", Settings("system")), inherited),
                         {"PATH": "/usr/bin"})


class Fingerprint(unittest.TestCase):
    def test_the_kernels_chosen_word_and_a_builds_type_are_read(self):
        rows = [("always [madvise] never\n", "madvise"), ("[always] madvise never", "always"),
                ("always defer defer+madvise [madvise] never\n", "madvise"), (None, None)]
        for text, word in rows:
            self.assertEqual(context.selected_word(text), word)
        folder = tempfile.mkdtemp()
        binary = os.path.join(folder, "bucketbench")
        self.assertIsNone(context.build_type(binary))
        with open(os.path.join(folder, "CMakeCache.txt"), "w") as f:
            f.write("CMAKE_BUILD_TYPE:STRING=Debug\nCMAKE_CXX_COMPILER:FILEPATH=/usr/bin/g++\n")
        self.assertEqual(context.build_type(binary), "Debug")

    def test_the_variables_that_steer_an_allocator_are_recorded_and_shown(self):
        environ = {"PATH": "/bin", "MALLOC_ARENA_MAX": "2", "MIMALLOC_VERBOSE": "1", "TCMALLOC_X": "y",
                   "GLIBC_TUNABLES": "glibc.malloc.hugetlb=1", "LD_PRELOAD": "/l.so", "LD_PRELOADX": "no",
                   "HOME": "/root"}
        self.assertEqual(list(context.steering_environment(environ)),
                         ["GLIBC_TUNABLES", "LD_PRELOAD", "MALLOC_ARENA_MAX", "MIMALLOC_VERBOSE", "TCMALLOC_X"])
        machine = context.machine_context(environ)
        self.assertEqual(machine.transparent_hugepage.enabled,
                         context.selected_word(read_if_present("/sys/kernel/mm/transparent_hugepage/enabled")))
        self.assertEqual(machine.environment["MALLOC_ARENA_MAX"], "2")
        header = "\n".join(words.context_facts(machine))
        self.assertIn("transparent huge pages: enabled", header)
        self.assertIn("MALLOC_ARENA_MAX=2", header)

    def test_header_names_each_binary_and_its_compiler(self):
        built = BuildRecord("clang++", "Debian clang version 14.0.6", ("-DCMAKE_CXX_FLAGS=-march=native",),
                            "build-compare/clang++-1", "Release")
        builds = (BinaryInfo("build/bucketbench", "ab" * 32, "Release", "GCC: (Debian 12.2.0-14) 12.2.0"),
                  BinaryInfo("build-compare/clang++-1/bucketbench", "cd" * 32, "Release", "clang version 14.0.6",
                             built),
                  BinaryInfo("other", None, None, None))
        lines = words.context_facts(Context(builds=builds))[3:]
        self.assertEqual(lines, [
            "binary build/bucketbench: sha256 abababababababab…, build type Release, GCC: (Debian 12.2.0-14) 12.2.0",
            "binary build-compare/clang++-1/bucketbench: sha256 cdcdcdcdcdcdcdcd…, build type Release, "
            "Debian clang version 14.0.6, CMake flags -DCMAKE_CXX_FLAGS=-march=native",
            "binary other: sha256 unknown, build type unknown, compiler unknown"])

    def test_mixed_modes_and_build_types_are_named(self):
        def ctx(thp, build):
            return Context(transparent_hugepage=HugePageMode(thp, "madvise"),
                           builds=(BinaryInfo("b", None, build, None),))
        found = analysis.mixed_findings([("a.json", ctx("madvise", "Release")), ("b.json", ctx("always", "Release")),
                                         ("c.json", ctx("madvise", "Debug"))])
        self.assertTrue(all(f.loud for f in found))
        self.assertEqual([words.finding(f) for f in found], [
            "the results compared differ in transparent huge pages: madvise in a.json, c.json; always in b.json",
            "the results compared differ in build type: Release in a.json, b.json; Debug in c.json"])
        self.assertEqual(analysis.mixed_findings([("a", ctx("madvise", "Release")), ("b", ctx("madvise", "Release"))]),
                         [])


if __name__ == "__main__":
    unittest.main()
