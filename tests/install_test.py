#!/usr/bin/python3
"""cmake --install into a temporary prefix, then the installed commands run
from there: copybench, copysweep --help and a short sweep that replays a
shipped distribution and a distribution recorded with the installed
libcopytrace.so, copysweep-plot on its output; and CPack's package holding
the same files.  For a Windows build: the installed copybench.exe and the
.zip that holds it.

Usage: install_test.py --cmake CMAKE --cpack CPACK --build DIR --source DIR
                       [--copysweep] [--copytrace] [--windows]
"""
import argparse
import filecmp
import os
import re
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zipfile

ARGS = None


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, timeout=240, **kwargs)


class Install(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.temporary = tempfile.TemporaryDirectory(prefix="install_test.")
        cls.prefix = os.path.join(cls.temporary.name, "prefix")
        installed = run([ARGS.cmake, "--install", ARGS.build, "--prefix", cls.prefix])
        if installed.returncode != 0:
            raise AssertionError("cmake --install failed: " + installed.stdout + installed.stderr)

    @classmethod
    def tearDownClass(cls):
        cls.temporary.cleanup()

    def expected_files(self):
        """The files an install must hold, relative to the prefix."""
        # What the README links: the pictures, the design note, the pages
        # of docs/ and those of its folders (the machines' pages).
        docs = os.path.join(ARGS.source, "docs")
        linked = ["share/doc/copybench/docs/" + os.path.relpath(os.path.join(d, name), docs)
                  for d, _, names in os.walk(docs) for name in names
                  if name.endswith((".png", ".md"))]
        source = os.path.join(ARGS.source, "sweep", "distributions")
        distributions = []
        for directory, _, names in os.walk(source):
            for name in names:
                if name.endswith((".csv", ".md", ".TXT")):
                    relative = os.path.relpath(os.path.join(directory, name), source)
                    distributions.append("share/copysweep/distributions/" + relative)
        if ARGS.windows:
            files = ["bin/copybench.exe", "share/doc/copybench/README.md"] + linked
            if ARGS.copysweep:
                files += ["bin/copysweep.exe"] + distributions
            return sorted(files)
        files = ["bin/copybench", "bin/copysweep-plot", "share/doc/copybench/README.md"] + linked
        if ARGS.copysweep:
            files.append("bin/copysweep")
        if ARGS.copytrace:
            files += ["lib/libcopytrace.so", "share/doc/copybench/sweep/copytrace/README.md"]
        files += distributions
        # copysweep-plot's modules, which it finds in share/copysweep/plotting.
        modules = os.path.join(ARGS.source, "sweep", "plotting")
        files += ["share/copysweep/plotting/" + name for name in os.listdir(modules)
                  if name.endswith(".py")]
        return sorted(files)

    def installed(self, name):
        return os.path.join(self.prefix, name)

    def test_install_holds_the_programs_the_plot_command_and_the_data(self):
        found = sorted(os.path.relpath(os.path.join(d, n), self.prefix)
                       for d, _, names in os.walk(self.prefix) for n in names)
        self.assertEqual(found, self.expected_files())
        if not ARGS.windows or ARGS.copysweep:
            self.assertIn("share/copysweep/distributions/LICENSE.TXT", found)
        for name in found:
            if name.startswith("share/copysweep/distributions/"):
                source = os.path.join(ARGS.source, "sweep", "distributions",
                                      name[len("share/copysweep/distributions/"):])
                self.assertTrue(filecmp.cmp(self.installed(name), source, shallow=False), name)
            if name.startswith("share/copysweep/plotting/"):
                source = os.path.join(ARGS.source, "sweep", "plotting", os.path.basename(name))
                self.assertTrue(filecmp.cmp(self.installed(name), source, shallow=False), name)
            if name.startswith("bin/"):
                self.assertTrue(os.access(self.installed(name), os.X_OK), name)
        if not ARGS.windows:
            # The interpreter that the configuration found.
            with open(os.path.join(ARGS.build, "CMakeCache.txt")) as f:
                python = re.search(r"^COPYSWEEP_PLOT_PYTHON:FILEPATH=(.*)$", f.read(), re.M)[1]
            with open(self.installed("bin/copysweep-plot")) as f:
                self.assertEqual(f.readline(), "#!%s\n" % python)
            self.assertEqual(run([python, "-c", "import matplotlib"]).returncode, 0)

    def test_package_holds_what_the_install_holds(self):
        with tempfile.TemporaryDirectory() as directory:
            packed = run([ARGS.cpack, "--config", os.path.join(ARGS.build, "CPackConfig.cmake"),
                          "-B", directory])
            self.assertEqual(packed.returncode, 0, packed.stdout + packed.stderr)
            if ARGS.windows:
                package = os.path.join(directory, "copybench-Windows-x86_64.zip")
                with zipfile.ZipFile(package) as archive:
                    names = [n for n in archive.namelist() if not n.endswith("/")]
                    exe = archive.read("copybench-Windows-x86_64/bin/copybench.exe")
                self.assertEqual(exe[:2], b"MZ")
            else:
                package = os.path.join(directory, "copybench-Linux-x86_64.tar.gz")
                with tarfile.open(package) as archive:
                    names = [m.name for m in archive.getmembers() if not m.isdir()]
                    plot = archive.getmember("copybench-Linux-x86_64/bin/copysweep-plot")
                    self.assertTrue(plot.mode & 0o111)
        top = "copybench-%s-x86_64/" % ("Windows" if ARGS.windows else "Linux")
        self.assertEqual(sorted(n[len(top):] for n in names), self.expected_files())

    def test_installed_commands_run_from_the_prefix(self):
        if ARGS.windows:
            self.skipTest("the Windows build's programs run in its Wine tests")
        bench = run([self.installed("bin/copybench")], stdin=subprocess.DEVNULL)
        self.assertEqual(bench.returncode, 0, bench.stderr)
        self.assertIn(b"--- ok ---", bench.stdout.encode())
        if not ARGS.copysweep:
            return
        copysweep = self.installed("bin/copysweep")
        usage = run([copysweep, "--help"])
        self.assertEqual(usage.returncode, 0, usage.stderr)
        self.assertIn("--distribution=LIST", usage.stdout + usage.stderr)
        directory = self.temporary.name
        distributions = "MemcpyGoogleA"
        if ARGS.copytrace:
            # A distribution recorded from a real program by the installed
            # recorder, replayed beside a shipped one.
            recorded = os.path.join(directory, "ls_sizes.csv")
            traced = run(["ls", "-l", "/usr/bin"], env=dict(
                os.environ, LD_PRELOAD=self.installed("lib/libcopytrace.so"),
                COPYTRACE_OUT=recorded))
            self.assertEqual(traced.returncode, 0, traced.stderr)
            self.assertTrue(os.path.getsize(recorded) > 0)
            distributions += "," + recorded
        out = os.path.join(directory, "run.json")
        sweep = run([copysweep, "--benchmark_min_time=0.001", "--warmup=0",
                     "--distribution=" + distributions, "--sizes=64",
                     "--benchmark_filter=^(MemCo2|memcpy)/", "--benchmark_out=" + out])
        self.assertEqual(sweep.returncode, 0, sweep.stderr)
        plots = os.path.join(directory, "plots")
        plot = run([self.installed("bin/copysweep-plot"), out, "--out", plots, "--html"],
                   cwd=directory)
        self.assertEqual(plot.returncode, 0, plot.stderr)
        self.assertEqual(plot.stderr, "")
        # The shipped distribution's file found in the prefix, the recorded
        # one beside the JSON file.
        for name in ("sizes.png", "relative.png", "distributions.png",
                     "distribution-sizes.png", "index.html"):
            self.assertIn("wrote " + os.path.join(plots, name), plot.stdout)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--copysweep", action="store_true")
    parser.add_argument("--copytrace", action="store_true")
    parser.add_argument("--windows", action="store_true")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
