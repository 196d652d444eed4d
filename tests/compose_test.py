#!/usr/bin/python3
"""copysweep-compose: the composition's text form and its refusals, the
generated routines at every strategy's ends under copysweep's check, a
planted fault refused before anything is timed, and the search end to end
on a tiny space.  Under COPYSWEEP_HWCAPS the same tests meet the masked
features.

Usage: compose_test.py COPYSWEEP_COMPOSE COPYSWEEP CC [unittest options]
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "compose"))
import compose  # noqa: E402
import generate  # noqa: E402
import language  # noqa: E402
import search  # noqa: E402
import space  # noqa: E402

COMPOSE = COPYSWEEP = CC = None
TIMEOUT = 240


def run(*args):
    return subprocess.run([COMPOSE] + list(args), capture_output=True, text=True,
                          timeout=TIMEOUT)


def features():
    """What this run's processor offers, less COPYSWEEP_HWCAPS's."""
    return compose.features_of(search.Copysweep(COPYSWEEP, None).builtins("MemcpyGoogleQ"))


class TextForm(unittest.TestCase):
    def test_forms_read_back_as_written(self):
        for text in ["0+:rep",
                     "0:none,1:b1,2-3:ov2,4-7:ov4,8-15:ov8,16-31:ov16,32-63:ov32,64-255:loop64u,"
                     "256+:rep",
                     "desc,0-15:rep,16-31:ov16,32-2047:loop32x4a,2K+:nt32",
                     "class,0:none,1:b1,2-3:ov2,4-127:rep,128+:loop16x2u"]:
            self.assertEqual(language.parse(text).text(), text)
        self.assertEqual(language.parse("0-1023:rep,1024+:rep").ranges[1][0], 1024)
        self.assertEqual(language.parse("0-1K:rep,1025+:rep").ranges[0][1], 1024)

    def test_each_bad_part_is_named(self):
        cases = [  # (text, what the one line says)
            ("", "an empty composition"),
            ("0:none,1+rep", "'1+rep': not RANGE:STRATEGY"),
            ("0:none,1+:fast", "'1+:fast': 'fast' is no strategy"),
            ("0:none,1+:loop48u", "'loop48u' is no strategy"),
            ("0:none,x+:rep", "'x+:rep': 'x+' is no range"),
            ("up,0+:rep", "'up': no dispatch"),
            ("desc", "'desc': a dispatch and no ranges"),
            ("1+:rep", "'1+:rep': starts at 1, where 0 is the first size not yet covered"),
            ("0-3:rep,5+:rep", "'5+:rep': starts at 5, where 4"),
            ("0-3:rep,3+:rep", "'3+:rep': covers 3 again"),
            ("0-9:rep,5-3:rep", "'5-3:rep'"),
            ("0+:rep,5:b1", "'5:b1': after the open range 0+"),
            ("0:none,1:b1,2-3:ov2,4-8:ov4", "sizes from 9 are not covered"),
            ("0:none,1-2:b1,3+:rep", "'1-2:b1': b1 copies size 1 only"),
            ("0:none,1:b1,2-5:ov2,6+:rep", "'2-5:ov2': ov2 copies sizes 2 to 4"),
            ("0:none,1+:loop16u", "'1+:loop16u': loop16u copies sizes from 16"),
            ("0-15:rep,16+:nt32", "'16+:nt32': nt32 copies sizes from 32"),
            ("0-1:none,2+:rep", "'0-1:none': none copies size 0 only"),
            ("class,0-2:rep,3+:rep", "with class dispatch every range starts at 0, 1 or a "
                                     "power of two (3 is none)"),
            ("0-700:rep,701+:loop32u", "'701+:loop32u': the threshold 701 is not a size the "
                                       "check tries"),
        ]
        for text, said in cases:
            with self.subTest(text=text):
                with self.assertRaises(language.BadComposition) as caught:
                    language.parse(text)
                self.assertIn(said, str(caught.exception))
                self.assertNotIn("\n", str(caught.exception))

    def test_a_strategy_the_processor_lacks_is_refused(self):
        with self.assertRaises(language.BadComposition) as caught:
            language.parse("0-63:rep,64+:loop64u", ["avx2"])
        self.assertIn("'64+:loop64u': loop64u needs AVX-512F", str(caught.exception))
        with self.assertRaises(language.BadComposition) as caught:
            language.parse("0-31:rep,32-64:ov32,65+:rep", [])
        self.assertIn("ov32 needs AVX2", str(caught.exception))

    def test_bad_usage_is_one_line_and_exit_2(self):
        for args, said in [(["--source=0:none,1+:fast"], "'1+:fast': 'fast' is no strategy"),
                           (["--budget=abc", "MemcpyGoogleQ"], "--budget=abc: not a whole number"),
                           (["--finalists=1", "MemcpyGoogleQ"], "--finalists=1:"),
                           (["--dispatch=up", "MemcpyGoogleQ"], "'up' is no dispatch"),
                           (["--fast"], "--fast: unknown option"),
                           ([], "no workload")]:
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
                self.assertIn(said, result.stderr)


class Generated(unittest.TestCase):
    # Between them every strategy, each dispatch, ranges ending at sizes
    # where wide moves change path; each needs at most the feature named.
    COMPOSITIONS = [
        ("", "0:none,1:b1,2:b2,3:rep,4:b4,5-7:ov4,8:b8,9-15:ov8,16:b16,17-31:ov16,"
             "32-63:loop16u,64-127:loop16x2a,128-255:loop16x4u,256-1023:loop16a,1024+:nt16"),
        ("avx2", "desc,0-1:rep,2-3:ov2,4-31:rep,32:b32,33-64:ov32,65-255:loop32x4a,"
                 "256-511:loop32u,512-2047:loop32x2u,2048+:nt32"),
        ("avx512f", "class,0:none,1:b1,2-3:ov2,4-7:ov4,8-15:ov8,16-31:ov16,32-63:ov32,"
                    "64-127:ov64,128-255:loop64u,256-511:loop64x2a,512-4095:loop64x4a,4096+:nt64"),
        ("avx512f", "0-63:rep,64:b64,65-128:ov64,129-4111:loop64a,4112+:loop64x4u"),
    ]

    def test_every_strategy_boundaries_copied_right_under_the_check(self):
        runs = features()
        for needs, text in self.COMPOSITIONS:
            with self.subTest(text=text):
                with tempfile.TemporaryDirectory() as out:
                    result = run("--check=" + text, "--out=" + out)
                    if needs and needs not in runs:
                        # The processor (or the mask) lacks it: refused, not built.
                        self.assertEqual(result.returncode, 2, result.stderr)
                        self.assertIn("which this run lacks", result.stderr)
                        continue
                    self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                    self.assertRegex(result.stdout, r"composed_memcpy: passed, \d+ cases")
                    # Its moves are its own: no call of the C library's copy.
                    calls = generate.imports(os.path.join(out, "checked.so"))
                    self.assertFalse([c for c in calls if "mem" in c], calls)

    def test_a_planted_fault_is_refused_before_timing(self):
        text = "0:none,1:b1,2-3:ov2,4-7:ov4,8-15:ov8,16-31:ov16,32+:rep"
        good = generate.source(language.parse(text), "good")
        body = "move16(d, s); move16(d + n - 16, s + n - 16);"
        self.assertEqual(good.count(body), 1)
        # One byte short at the top of ov16's range.
        bad = generate.source(language.parse(text), "shortened").replace(
            body, "if (n == 31) n = 30; " + body)
        with tempfile.TemporaryDirectory() as out:
            loaded = []
            for name, source in (("good", good), ("shortened", bad)):
                path = os.path.join(out, name + ".c")
                generate.write(path, source)
                self.assertEqual(generate.build(CC, path, path[:-2] + ".so"), "")
                loaded.append((name, path[:-2] + ".so"))
            sweep = search.Copysweep(COPYSWEEP, out)
            ratios, failed = sweep.time(loaded, [], ["MemcpyGoogleQ"], 1, 1, "0.002",
                                        os.path.join(out, "run.json"))
            self.assertIn("count 31", failed.get("shortened", ""))
            self.assertNotIn("shortened", ratios)
            self.assertIn("MemcpyGoogleQ", ratios.get("good", {}))
            # Its row, if the run writes one, is the check's refusal, untimed.
            with open(os.path.join(out, "run.json")) as f:
                rows = [row for row in json.load(f)["benchmarks"]
                        if row["name"].startswith("shortened/")]
            for row in rows:
                self.assertIn("failed its checks and is not timed", row.get("error_message", ""))
                self.assertIsNone(row.get("ratio_to_baseline"), row)


class Search(unittest.TestCase):
    def test_features_restrict_the_space(self):
        runs = features()
        everything = space.space(["avx2", "avx512f"])
        mine = space.space(runs)
        self.assertTrue(mine)
        for composition in mine:
            language.parse(composition.text(), runs)
        self.assertEqual("avx512f" in runs,
                         any("avx512f" in c.features() for c in mine))
        self.assertLessEqual(len(mine), len(everything))
        if "avx512f" not in runs:
            with tempfile.NamedTemporaryFile("w", suffix=".txt") as listed:
                listed.write("0+:rep\n0-63:rep,64+:loop64u\n")
                listed.flush()
                result = run("--candidates=" + listed.name, "MemcpyGoogleQ")
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(":2: '64+:loop64u': loop64u needs AVX-512F", result.stderr)

    def test_search_end_to_end_on_a_tiny_space(self):
        texts = ["0+:rep", "class,0:none,1:b1,2-3:ov2,4-7:ov4,8-15:ov8,16+:loop16x4a"]
        with tempfile.TemporaryDirectory() as out:
            listed = os.path.join(out, "tiny.txt")
            with open(listed, "w") as f:
                f.write("\n".join(texts) + "\n")
            # A workload of a file, as a recording is (its rows name it by its stem).
            workload = os.path.join(out, "small.csv")
            with open(workload, "w") as f:
                f.write(",".join(str(1 + size % 5) for size in range(65)) + "\n")
            result = run("--candidates=" + listed, "--finalists=2", "--no-extras", "--processes=2",
                         "--out=" + out, workload)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertIn("small: 2 compositions, 2 timed", result.stdout)
            # The winner is the search's best at its last rung.
            with open(os.path.join(out, "search.tsv")) as f:
                rows = [line.split("\t") for line in f if not line.startswith("#")]
            self.assertEqual(len(rows), 2)
            scores = {r[0]: [float(v) for v in r[1].split()] for r in rows}
            furthest = max(len(v) for v in scores.values())
            best = min((v[-1], name) for name, v in scores.items() if len(v) == furthest)[1]
            with open(os.path.join(out, "winner.c")) as f:
                winner = f.read()
            composition = [r[2].strip() for r in rows if r[0] == best][0]
            self.assertIn(composition, winner)
            self.assertIn("composed by copysweep-compose", winner)
            self.assertRegex(winner, r"time over memcpy's, 95% interval: \d\.\d{3} \[")
            with open(os.path.join(out, "check.txt")) as f:
                self.assertRegex(f.read(), r"composed_memcpy: passed")
            # The confirmation: the finalists beside the references the
            # processor runs, in fresh processes (mean rows).
            ratios = search.read_ratios(os.path.join(out, "confirm.json"), 2)
            wanted = {best, "memcpy", "RepMovsb"} | (
                {"Avx512Loop"} if "avx512f" in features() else set())
            self.assertLessEqual(wanted, set(ratios), sorted(ratios))
            if "avx512f" not in features():
                self.assertNotIn("Avx512Loop", ratios)
            with open(os.path.join(out, "candidates.tsv")) as f:
                table = f.read()
            self.assertEqual(len([l for l in table.splitlines() if l[:1].isdigit()]), 2)
            self.assertTrue(os.path.getsize(os.path.join(out, "search.png")) > 10000)
            plotted = subprocess.run([sys.executable, os.path.join(HERE, "..", "sweep", "plot.py"),
                                      os.path.join(out, "confirm.json"), "--out",
                                      os.path.join(out, "plots")],
                                     capture_output=True, text=True, timeout=TIMEOUT)
            self.assertEqual(plotted.returncode, 0, plotted.stderr)


if __name__ == "__main__":
    COMPOSE, COPYSWEEP, CC = sys.argv[1:4]
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:])
