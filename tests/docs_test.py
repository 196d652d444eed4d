#!/usr/bin/python3
"""What the documentation promises, held to what the programs do: the user
guide's list of options is copysweep's --help; the README's first screen
gives the two lines that CI runs; the pages that state the default number
of processes or the check's count of cases state today's.

Usage: docs_test.py PATH_TO_COPYSWEEP PATH_TO_CHECK_ROUTINES_SO
       docs_test.py --write-options PATH_TO_COPYSWEEP   (rewrites the guide's list)
"""
import os
import re
import subprocess
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GUIDE = os.path.join(ROOT, "docs", "user_guide.md")
COPYSWEEP = CHECK_ROUTINES = None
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


# A terminal's first screen of the README.
FIRST_SCREEN = 24


def ci_commands():
    """The commands .ci/run runs, without the redirections CI gives them."""
    with open(os.path.join(ROOT, ".ci", "run")) as run:
        lines = [line.strip() for line in run]
    commands = [line for line in lines
                if line and not line.startswith(("#", "set ", "cd "))]
    return [re.sub(r"\s*<\s*/dev/null$", "", command) for command in commands]


def first_screen_commands(readme):
    """The commands in the code lines of the README's first screen, without
    their comments."""
    return [line.strip().split("  #")[0].strip() for line in readme.splitlines()[:FIRST_SCREEN]
            if line.startswith("    ") and line.strip()]


class SetUp(unittest.TestCase):
    def test_the_first_screen_gives_the_lines_that_ci_runs(self):
        with open(os.path.join(ROOT, "README.md")) as readme:
            shown = first_screen_commands(readme.read())
        self.assertEqual(shown, ci_commands())
        self.assertEqual(len(shown), 2, shown)


# Pages whose words a figure the code decides may contradict; the machines'
# pages are made from their runs and name them.
PAGES = ["README.md"] + ["docs/" + name for name in sorted(os.listdir(os.path.join(ROOT, "docs")))
                         if name.endswith(".md")]
# A paragraph that says this of itself is history, not a claim about today.
RECORD = "a record of an earlier version"
WORDS = {"one": 1, "two": 2, "three": 3, "four": 4, "five": 5, "six": 6, "seven": 7,
         "eight": 8, "nine": 9, "ten": 10}
NUMBER = r"(\d+|%s)" % "|".join(WORDS)
# How the pages state the default number of processes.
PROCESSES = [
    r"\bdefault (?:is (?:therefore )?|of )?%s (?:fresh )?processes\b" % NUMBER,
    r"\bdefault of %s\b" % NUMBER,
    r"\b%s (?:fresh )?processes (?:of itself )?by default\b" % NUMBER,
    r"\bby default\b[^.]{0,80}?\b%s fresh processes\b" % NUMBER,
    r"\bdefault sweep\b[^.]*?\beach in %s fresh processes\b" % NUMBER,
]
# How they state the check's count of cases: "766,816 cases", and "782,348
# with `:memmove`".
COUNT = r"(\d{1,3}(?:,\d{3})+|\d{4,})"
CASES = COUNT + r" cases\b(?! with `:memmove`)"
MEMMOVE_CASES = COUNT + r" (?:cases )?with `:memmove`"


def paragraphs(page):
    """A page's paragraphs and list items, each on one line."""
    with open(os.path.join(ROOT, page)) as text:
        chunks = re.split(r"\n\s*\n|\n(?=\s*[-*] )", text.read())
    return [" ".join(chunk.split()) for chunk in chunks]


def claims(patterns):
    """(page, the words around it, number) for each claim that `patterns`
    find, outside the paragraphs that call themselves a record."""
    found = []
    for page in PAGES:
        for paragraph in paragraphs(page):
            if RECORD in paragraph.lower():
                continue
            for pattern in patterns:
                for match in re.finditer(pattern, paragraph, re.IGNORECASE):
                    word = match.group(1).lower().replace(",", "")
                    said = paragraph[max(0, match.start() - 60):match.end() + 20]
                    found.append((page, said, WORDS.get(word) or int(word)))
    return found


def default_processes():
    """--processes's default, as --help (the table of options) says it."""
    for form, description in options(help_blocks(help_text(COPYSWEEP))):
        if form == "--processes=N":
            return int(re.search(r"; default (\d+)", description).group(1))
    raise RuntimeError("--help has no --processes=N")


def check_counts():
    """The check's count of cases, and with :memmove, as copysweep reports
    them: a routine that fails every case stops at once and says of how
    many."""
    done = subprocess.run([COPYSWEEP, "--check", "--routine=%s:wrong_return=copy" % CHECK_ROUTINES,
                           "--routine=%s:wrong_return:memmove=move" % CHECK_ROUTINES],
                          capture_output=True, text=True, timeout=120)
    counts = dict(re.findall(r"^(copy|move): FAILED, \d+ of (\d+) cases", done.stdout, re.M))
    if sorted(counts) != ["copy", "move"]:
        raise RuntimeError("copysweep --check said:\n" + done.stdout + done.stderr)
    return int(counts["copy"]), int(counts["move"])


class Figures(unittest.TestCase):
    def assertClaims(self, patterns, value, what):
        found = claims(patterns)
        wrong = ["%s: %d in '...%s...'" % (page, number, said)
                 for page, said, number in found if number != value]
        self.assertEqual(wrong, [], "%s is %d now; mark a page's record of an earlier version "
                                    "with the words %r" % (what, value, RECORD))
        return found

    def test_the_pages_give_the_default_number_of_processes(self):
        found = self.assertClaims(PROCESSES, default_processes(), "the default number of processes")
        # The README and the user guide state it, so that a change shows here.
        self.assertIn("README.md", [page for page, _, _ in found])

    def test_the_pages_give_the_checks_count_of_cases(self):
        copy, move = check_counts()
        self.assertLess(copy, move)
        found = self.assertClaims([CASES], copy, "the check's count of cases")
        self.assertClaims([MEMMOVE_CASES], move, "the check's count of cases with :memmove")
        self.assertTrue(found)

    def test_a_claim_is_found_in_its_forms_and_a_record_is_left_alone(self):
        # The patterns above against the forms the pages use, so that a
        # rewording that hides a claim from them fails here first.
        for text, number in (("with the default four processes the", 4),
                             ("The default is therefore 4 processes at", 4),
                             ("what the default of 3 is for", 3),
                             ("in five fresh processes by default, and", 5),
                             ("So by default copysweep runs its plan in four fresh processes", 4),
                             ("The default sweep is the rows, each in four fresh processes.", 4)):
            with self.subTest(text=text):
                numbers = [WORDS.get(m.group(1).lower()) or int(m.group(1))
                           for pattern in PROCESSES for m in re.finditer(pattern, text, re.I)]
                self.assertEqual(numbers, [number])
        self.assertEqual(re.findall(CASES, "That is 766,816 cases, 782,348 with `:memmove`."),
                         ["766,816"])
        self.assertEqual(re.findall(MEMMOVE_CASES, "That is 766,816 cases, 782,348 with `:memmove`."),
                         ["782,348"])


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
    global CHECK_ROUTINES
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    COPYSWEEP, CHECK_ROUTINES = sys.argv.pop(1), sys.argv.pop(1)
    unittest.main()


if __name__ == "__main__":
    main()
