#!/usr/bin/python3
"""copysweep end to end: a short real sweep read back from its JSON, the
check that marks a wrong copy as an error, and the plots drawn from a sweep.

Usage: sweep_test.py PATH_TO_COPYSWEEP PATH_TO_SWEEP_BROKEN PATH_TO_PLOT_PY
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

COPYSWEEP = BROKEN = PLOT = None
CONTEXT_KEYS = ["serialisation", "tsc_hz", "serialisation_overhead_ticks", "compiler",
                "invariant_tsc", "hypervisor", "placement", "buffers",
                "calibration_floor_ticks_per_call", "calibration_tsc_ticks_per_core_cycle",
                "calibration_linearity_error"]


def sweep(program, *args):
    """Runs a sweep with a short minimum time; returns its parsed JSON."""
    with tempfile.TemporaryDirectory() as directory:
        out = os.path.join(directory, "sweep.json")
        run = subprocess.run([program, "--benchmark_min_time=0.001",
                              "--benchmark_out=" + out, "--benchmark_out_format=json"]
                             + list(args), capture_output=True, text=True, timeout=300)
        if run.returncode != 0:
            raise AssertionError("%s failed: %s" % (program, run.stderr))
        with open(out) as f:
            return json.load(f)


class Sweep(unittest.TestCase):
    def test_short_sweep_reports_every_benchmark_with_its_cycles_and_context(self):
        data = sweep(COPYSWEEP, "--benchmark_filter="
                     "^(MemCo2|memcpy)/size:2048/dst:(0|7)/src:(0|8)/|^calibration/")
        names = [b["name"] for b in data["benchmarks"]]
        expected = ["calibration/floor/manual_time", "calibration/adds/n:2000/manual_time",
                    "calibration/adds/n:4000/manual_time"]
        for routine in ("MemCo2", "memcpy"):
            expected += ["%s/size:2048/dst:0/src:0/manual_time" % routine,
                         "%s/size:2048/dst:7/src:8/manual_time" % routine]
        self.assertEqual(names, expected)
        for bench in data["benchmarks"]:
            self.assertFalse(bench.get("error_occurred"), bench["name"])
            self.assertGreater(bench["cycles"], 0, bench["name"])
            if not bench["name"].startswith("calibration/"):
                self.assertGreater(bench["bytes_per_cycle"], 0, bench["name"])
                self.assertGreater(bench["real_time"], 0, bench["name"])
        for key in CONTEXT_KEYS:
            self.assertIn(key, data["context"])
        self.assertEqual(data["context"]["serialisation"], "lfence")
        self.assertGreater(int(data["context"]["tsc_hz"]), 10 ** 8)

    def test_options_choose_serialisation_and_placement(self):
        data = sweep(COPYSWEEP, "--serialise=cpuid", "--aliased", "--cold", "--sizes=100",
                     "--benchmark_filter=^MemCoP4/")
        self.assertEqual([b["name"] for b in data["benchmarks"]],
                         ["MemCoP4/size:100/dst:0/src:0/manual_time",
                          "MemCoP4/size:100/dst:7/src:8/manual_time"])
        self.assertEqual(data["context"]["serialisation"], "cpuid")
        self.assertTrue(data["context"]["placement"].startswith("aliased"))
        self.assertTrue(data["context"]["buffers"].startswith("cold"))
        self.assertFalse(any(b.get("error_occurred") for b in data["benchmarks"]))

    def test_unknown_option_is_refused(self):
        run = subprocess.run([COPYSWEEP, "--grid=lots"], capture_output=True, text=True,
                             timeout=60)
        self.assertEqual(run.returncode, 2)
        self.assertIn("--grid=SIZES", run.stderr)

    def test_wrong_copy_is_an_error_naming_size_and_offsets_and_the_run_goes_on(self):
        data = sweep(BROKEN, "--benchmark_filter=^(Broken|memcpy)/size:2048/dst:7/src:8/")
        results = {b["name"]: b for b in data["benchmarks"]}
        broken = results["Broken/size:2048/dst:7/src:8/manual_time"]
        self.assertTrue(broken["error_occurred"])
        self.assertIn("Broken size 2048 dst 7 src 8", broken["error_message"])
        good = results["memcpy/size:2048/dst:7/src:8/manual_time"]
        self.assertFalse(good.get("error_occurred"))
        self.assertGreater(good["cycles"], 0)


class Plots(unittest.TestCase):
    def test_plot_draws_heatmap_size_curves_and_relative_plot(self):
        data = sweep(COPYSWEEP, "--grid=64", "--sizes=16,64,256,1024",
                     "--benchmark_filter=^(MemCoP4|memcpy)/")
        with tempfile.TemporaryDirectory() as directory:
            source = os.path.join(directory, "sweep.json")
            with open(source, "w") as f:
                json.dump(data, f)
            run = subprocess.run([sys.executable, PLOT, source, "--out", directory],
                                 capture_output=True, text=True, timeout=120)
            self.assertEqual(run.returncode, 0, run.stderr)
            for name in ("heatmap-64.png", "sizes.png", "relative.png"):
                path = os.path.join(directory, name)
                self.assertIn("wrote " + path, run.stdout)
                with open(path, "rb") as png:
                    self.assertEqual(png.read(8), b"\x89PNG\r\n\x1a\n", name)
                self.assertGreater(os.path.getsize(path), 10000, name)


if __name__ == "__main__":
    PLOT = sys.argv.pop(3)
    BROKEN = sys.argv.pop(2)
    COPYSWEEP = sys.argv.pop(1)
    unittest.main(verbosity=2)
