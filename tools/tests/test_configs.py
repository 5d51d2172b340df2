"""Configurations: the file format, good and bad; what is left out, loudly; labels and builds."""

import contextlib
import io
import os
import tempfile
import unittest
from unittest import mock

import support  # noqa: F401  (puts the package on the path)
from compare_runs import ToolError, configs
from compare_runs.model.plan import Context, HugePageMode
from compare_runs.model.runs import Build, BuildRecord, Settings


def config_file(text):
    path = os.path.join(tempfile.mkdtemp(), "configs.toml")
    with open(path, "w") as f:
        f.write(text)
    return path


GOOD = """\
# allocator options and a build of our own
[configs.jemalloc-one-arena]
allocator = "jemalloc"                 # a built-in allocator name, or a library path
env = { MALLOC_CONF = "narenas:1" }

[configs.clang-native]
allocator = "system"
build = { compiler = "clang++", cmake_flags = ["-DCMAKE_CXX_FLAGS=-march=native"] }

[configs."system+madvise"]
allocator = "system"
env = { GLIBC_TUNABLES = "glibc.malloc.hugetlb=1" }
huge_pages = true
"""


class ConfigFile(unittest.TestCase):
    def test_a_good_file(self):
        loaded = configs.load_file(config_file(GOOD))
        self.assertEqual(loaded["jemalloc-one-arena"], Settings("jemalloc", {"MALLOC_CONF": "narenas:1"}))
        self.assertEqual(loaded["clang-native"].build, Build("clang++", ("-DCMAKE_CXX_FLAGS=-march=native",)))
        self.assertTrue(loaded["system+madvise"].huge_pages)

    def test_bad_files_name_file_line_and_problem(self):
        rows = [
            ('[configs.a]\nallocator = "jemalloc\n', ":2: ", "Illegal character"),
            ('[configs.a]\nenv = { X = "1" }\n', ":1: ", "'allocator' is required"),
            ('\n\n[configs.b]\nallocator = "nosuch"\n', ":3: ", "allocator 'nosuch' is neither"),
            ('[configs.c]\nallocator = "system"\nenv = { X = 1 }\n', ":1: ", "'env' must be a table of strings"),
            ('[configs.c]\nallocator = "system"\nhuge_pages = "yes"\n', ":1: ", "'huge_pages' must be true or false"),
            ('[configs.c]\nallocator = 3\n', ":1: ", "'allocator' must be a built-in allocator name"),
            ('[configs.d]\nallocator = "system"\ncolour = "red"\n', ":1: ", "unknown key colour"),
            ('[configs.e]\nallocator = "system"\nbuild = { flags = [] }\n', ":1: ", "'build' must be a table"),
            ('[configs.f]\nallocator = "system"\nbuild = { compiler = "g++", cmake_flags = "-O3" }\n', ":1: ",
             "'cmake_flags' must be a list of strings"),
            ('[configs."../x"]\nallocator = "system"\n', ":1: ", "a name is letters, digits"),
            ('[configs.jemalloc]\nallocator = "system"\n', ":1: ", "a built-in configuration has this name"),
            ('[other]\nx = 1\n', ":1: ", "expected [configs.NAME] tables only, not other"),
            # Numbers too long to read, nesting beyond reading, and what no environment can carry.
            ('[configs.g]\nallocator = "system"\nx = ' + "9" * 5000 + "\n", ": ", "Exceeds the limit"),
            ('[configs.g]\nallocator = "system"\nx = ' + "[" * 1000 + "]" * 1000 + "\n", ": ", "nested too deeply"),
            ('[configs.h]\nallocator = "system"\nenv = { "A=B" = "1" }\n', ":1: ", "env: 'A=B' is not a variable's name"),
            ('[configs.h]\nallocator = "system"\nenv = { A = "x\\u0000y" }\n', ":1: ", "env: A's value holds a NUL"),
            ("[configs." + "x" * 300 + ']\nallocator = "system"\n', ":1: ", "and at most 120 of them"),
        ]
        for text, line, problem in rows:
            with self.subTest(problem):
                path = config_file(text)
                with self.assertRaises(ToolError) as caught:
                    configs.load_file(path)
                self.assertTrue(str(caught.exception).startswith(path + line), str(caught.exception))
                self.assertIn(problem, str(caught.exception))
                self.assertEqual(str(caught.exception).count("\n"), 0)


def resolve(names, file_configs=None, thp="madvise", compilers=()):
    err = io.StringIO()
    machine = Context(transparent_hugepage=HugePageMode(thp, "madvise"), glibc="glibc 2.36")
    with contextlib.redirect_stderr(err), mock.patch.object(configs, "file_sha256", return_value="0" * 64):
        chosen, _ = configs.resolve(names, file_configs or {}, list(compilers), "/bin/true", "/nonexistent",
                                    machine, progress=lambda message: None)
    return chosen, err.getvalue()


class Resolve(unittest.TestCase):
    def test_built_in_huge_page_configurations_and_the_noise_floor(self):
        with mock.patch.object(configs, "find_library", return_value="/usr/lib/libjemalloc.so.2"), \
                mock.patch.object(configs, "package_version", return_value="5.3.0-1"):
            chosen, err = resolve(["system", "system+thp", "jemalloc+thp", "system"])
        self.assertEqual([c.label for c in chosen], ["system", "system+thp", "jemalloc+thp", "system-2"])
        self.assertEqual(chosen[1].settings.env, {"GLIBC_TUNABLES": "glibc.malloc.hugetlb=1"})
        self.assertEqual(chosen[2].settings.env, {"MALLOC_CONF": "thp:always,metadata_thp:always"})
        self.assertEqual([c.settings.huge_pages for c in chosen], [False, True, True, False])
        self.assertEqual(chosen[0].library_version, "glibc 2.36")  # the context's, read once
        self.assertEqual(err, "")

    def test_two_configurations_never_share_a_label(self):
        # system given twice is labelled system-2, which a configuration of the file is named too.
        own = {"system-2": Settings("system", {"FOO": "1"})}
        with self.assertRaises(ToolError) as caught:
            resolve(["system", "system", "system-2"], own)
        self.assertEqual(str(caught.exception), "two configurations would share the label system-2: 'system' given a "
                                                "second time and 'system-2'; give the configuration of the file "
                                                "another name")

    def test_what_cannot_run_here_is_left_out_loudly(self):
        with mock.patch.object(configs, "find_library", return_value=None):
            chosen, err = resolve(["system", "jemalloc", "system+thp"], thp="never")
        self.assertEqual([c.label for c in chosen], ["system"])
        self.assertIn("WARNING: allocator jemalloc is NOT installed", err)
        self.assertIn("WARNING: system+thp asks for transparent huge pages, but this kernel's mode is 'never'", err)
        with self.assertRaises(ToolError):
            resolve(["nosuch"])

    def test_a_library_path_and_compilers(self):
        library = tempfile.NamedTemporaryFile(suffix=".so")
        own = {"mine": Settings(library.name, {"X_MALLOC": "1"})}
        built = BuildRecord("g++", "g++ 12", (), "f", "Release")
        with mock.patch.object(configs, "build_binary", return_value=("/built/bucketbench", built)) as build, \
                mock.patch.object(configs, "package_version", return_value=None):
            chosen, _ = resolve(["mine", "system"], own, compilers=["g++", "clang++"])
        self.assertEqual([c.label for c in chosen], ["mine-g++", "mine-clang++", "system-g++", "system-clang++"])
        self.assertEqual(chosen[0].library, os.path.realpath(library.name))
        self.assertEqual(chosen[0].binary, "/built/bucketbench")
        self.assertEqual([call.args[0].compiler for call in build.call_args_list], ["g++", "clang++"] * 2)


if __name__ == "__main__":
    unittest.main()
