#!/usr/bin/python3
"""What the documentation promises, held to what the programs do: the user
guide's list of options is copysweep's --help.

Usage: docs_test.py PATH_TO_COPYSWEEP
       docs_test.py --write-options PATH_TO_COPYSWEEP   (rewrites the guide's list)
"""
import os
import re
import subprocess
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GUIDE = os.path.join(ROOT, "docs", "user_guide.md")
COPYSWEEP = None
# The guide's list of options lies between these two lines.
BEGIN = "<!-- options: made from copysweep --help by tests/docs_test.py --write-options -->"
END = "<!-- end of options -->"
# Where --help starts each option's description.
HELP_COLUMN = 24


def help_text(copysweep):
    done = subprocess.run([copysweep, "--help"], capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise RuntimeError("copysweep --help: exit status %d" % done.returncode)
    return done.stdout


def help_blocks(text):
    """copysweep's part of --help (up to the library's own), after its title
    line: a list of paragraphs (strings) and groups of options (a title and a
    list of [form, description]), in order, as blank lines part them."""
    text = text[:text.index("\nbenchmark [")] if "\nbenchmark [" in text else text
    blocks = []
    for chunk in text.split("\n\n")[1:]:
        lines = chunk.strip("\n").splitlines()
        first = next((i for i, line in enumerate(lines) if line.startswith("  --")), None)
        if first is None:
            blocks.append(" ".join(line.strip() for line in lines))
            continue
        group = []
        for line in lines[first:]:
            if line.startswith("  --"):
                form, _, rest = line.strip().partition("  ")
                group.append([form, rest.strip()])
            elif line.startswith(" " * HELP_COLUMN):
                group[-1][1] = (group[-1][1] + " " + line.strip()).strip()
            else:
                raise RuntimeError("--help: a line in a group of options: %r" % line)
        blocks.append((" ".join(line.strip() for line in lines[:first]), group))
    return blocks


def options(blocks):
    return [entry for block in blocks if isinstance(block, tuple) for entry in block[1]]


def markdown(blocks):
    """The guide's list: each group of options a table under its title,
    each paragraph as it is."""
    cell = lambda text: text.replace("|", "\\|")
    lines = []
    for block in blocks:
        if isinstance(block, str):
            lines += ["", block]
            continue
        title, group = block
        lines += ["", title, "", "| option | default | what it does |", "|---|---|---|"]
        for form, description in group:
            said, default = description, ""
            at = description.rfind("; default ")
            if at >= 0:
                said, default = description[:at], description[at + len("; default "):]
            lines.append("| `%s` | %s | %s |" % (cell(form), cell(default), cell(said)))
    return "\n".join(lines[1:]) + "\n"


def guide_block(text):
    start, end = text.index(BEGIN) + len(BEGIN) + 1, text.index(END)
    return start, end


class Options(unittest.TestCase):
    def test_the_guides_list_is_the_help(self):
        with open(GUIDE) as guide:
            text = guide.read()
        start, end = guide_block(text)
        expected = markdown(help_blocks(help_text(COPYSWEEP)))
        self.assertEqual(text[start:end], expected,
                         "docs/user_guide.md's options differ from --help: run "
                         "tests/docs_test.py --write-options build/copysweep")

    def test_every_option_is_listed_once_with_its_form(self):
        # A row that this script would misread (a form with a space, a
        # wrapped line taken for an option) shows as a missing or odd form.
        listed = options(help_blocks(help_text(COPYSWEEP)))
        forms = [form for form, _ in listed]
        self.assertEqual(len(forms), len(set(forms)), forms)
        for name in ("--grid=SIZES", "--processes=N", "--quiet", "--benchmark_min_time=SECONDS"):
            self.assertIn(name, forms)
        for form, description in listed:
            self.assertTrue(description, form)
            self.assertRegex(form, r"^--[a-z_-]+(=\S+|\[=BOOL\])?$")


def main():
    global COPYSWEEP
    if len(sys.argv) == 3 and sys.argv[1] == "--write-options":
        with open(GUIDE) as guide:
            text = guide.read()
        start, end = guide_block(text)
        text = text[:start] + markdown(help_blocks(help_text(sys.argv[2]))) + text[end:]
        with open(GUIDE + ".new", "w") as guide:
            guide.write(text)
        os.replace(GUIDE + ".new", GUIDE)
        return
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    COPYSWEEP = sys.argv.pop(1)
    unittest.main()


if __name__ == "__main__":
    main()
