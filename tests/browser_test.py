#!/usr/bin/python3
"""plot.py's HTML report in a real browser.

A short real sweep, plot.py --html, and headless Chromium driven through its
DevTools protocol on a pipe (--remote-debugging-pipe): the page must load
with no console error, no uncaught exception, no failed load, no request
that leaves the file system, every image decoded, and a screenshot of the
whole page that shows the figures (not blank, and the routines' colours
where the images lie); the page no wider than its window, and the
findings' figure and table on its first screen.  The same check must catch each planted fault: a
missing image, a console error, a script from the network, figures that do
not show, a page too wide, findings pushed down.  The page of a
comparison of the run with itself must load as clean and fit 1400 pixels.

Usage: browser_test.py CHROMIUM COPYSWEEP PLOT_PY [--screenshot PNG]
  --screenshot PNG   keep the screenshot of the report as written
"""
import base64
import fcntl
import importlib.util
import io
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import matplotlib.colors
import matplotlib.image
import numpy

CHROMIUM = COPYSWEEP = PLOT = SCREENSHOT = None
TIMEOUT = 60  # seconds for any one answer of the browser
ROUTINES = ("MemCo2", "MemCoP4")  # swept beside memcpy
WIDTH = 1280
# The report's first screen: what a window of WIDTH by this shows unscrolled.
FIRST_SCREEN = 900
# What must be on it: the findings' figure and table.
FINDINGS = ('img[src="findings.png"]', "table.findings")
# A comparison's page must fit a window this wide.
COMPARISON_WIDTH = 1400

# The browser's flags: no first-run work, no connections of its own (the
# machine's network is closed), a new empty profile.
FLAGS = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--hide-scrollbars", "--remote-debugging-pipe"]


class Browser:
    """Chromium with its DevTools protocol on file descriptors 3 (commands
    in) and 4 (answers and events out), messages ended by a NUL byte."""

    def __init__(self, profile):
        commands_read, self.commands = os.pipe()
        self.answers, answers_write = os.pipe()
        # The child's ends moved above 4, so that putting them at 3 and 4
        # cannot close one of them first.
        child_read = fcntl.fcntl(commands_read, fcntl.F_DUPFD_CLOEXEC, 10)
        child_write = fcntl.fcntl(answers_write, fcntl.F_DUPFD_CLOEXEC, 10)
        os.close(commands_read)
        os.close(answers_write)

        def at_3_and_4():
            os.dup2(child_read, 3)
            os.dup2(child_write, 4)

        flags = FLAGS + ["--user-data-dir=" + profile]
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            flags.append("--no-sandbox")  # Chromium refuses to start as root with its sandbox
        self.log = tempfile.TemporaryFile()
        self.process = subprocess.Popen([CHROMIUM] + flags + ["about:blank"],
                                        stdin=subprocess.DEVNULL, stdout=self.log,
                                        stderr=self.log, preexec_fn=at_3_and_4, close_fds=False)
        os.close(child_read)
        os.close(child_write)
        self.buffer, self.next_id, self.events = b"", 0, []

    def send(self, method, params=None, session=None):
        """The result of one command; events that arrive meanwhile are kept."""
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.commands, json.dumps(message).encode() + b"\0")
        while True:
            answer = self.receive()
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise AssertionError("%s: %s" % (method, answer["error"]))
                return answer.get("result", {})
            self.events.append(answer)

    def wait_for(self, method):
        while True:
            for index, event in enumerate(self.events):
                if event.get("method") == method:
                    return self.events.pop(index)
            self.events.append(self.receive())

    def receive(self):
        deadline = time.monotonic() + TIMEOUT
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.answers], [], [], left)[0]:
                raise AssertionError("no answer from the browser in %d s: %s"
                                     % (TIMEOUT, self.output()))
            chunk = os.read(self.answers, 1 << 20)
            if not chunk:
                raise AssertionError("the browser ended: %s" % self.output())
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def output(self):
        # pread: the browser writes at the offset it shares with this file,
        # which a seek would move.
        size = os.fstat(self.log.fileno()).st_size
        tail = os.pread(self.log.fileno(), 2000, max(0, size - 2000))
        return tail.decode(errors="replace")

    def close(self):
        try:
            self.send("Browser.close")
        except (AssertionError, OSError):
            pass
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        os.close(self.commands)
        os.close(self.answers)
        self.log.close()


def load(page, routines, width=WIDTH, first_screen=()):
    """Loads the page in a window `width` pixels wide; returns what went
    wrong (a list of lines) and the screenshot of the whole page (PNG
    bytes).  routines: those whose colour the figures must show (none: only
    that the page is not blank).  The page must fit the window's width, and
    each element of first_screen (CSS selectors) must lie whole within its
    first FIRST_SCREEN pixels."""
    with tempfile.TemporaryDirectory() as profile:
        browser = Browser(profile)
        try:
            target = browser.send("Target.createTarget", {"url": "about:blank"})["targetId"]
            session = browser.send("Target.attachToTarget",
                                   {"targetId": target, "flatten": True})["sessionId"]
            for domain in ("Page", "Runtime", "Log", "Network"):
                browser.send(domain + ".enable", session=session)
            browser.send("Emulation.setDeviceMetricsOverride",
                         {"width": width, "height": FIRST_SCREEN, "deviceScaleFactor": 1,
                          "mobile": False}, session=session)
            browser.send("Page.navigate", {"url": "file://" + os.path.abspath(page)},
                         session=session)
            browser.wait_for("Page.loadEventFired")
            # Each image: its src, whether it decoded, and where it lies on
            # the page (the screenshot's pixels, which start at the page's top).
            images = json.loads(browser.send("Runtime.evaluate", {
                "expression": "JSON.stringify(Array.from(document.images, image => "
                              "[image.getAttribute('src'), image.complete && "
                              "image.naturalWidth > 0, (r => [r.left + scrollX, r.top + "
                              "scrollY, r.right + scrollX, r.bottom + scrollY])("
                              "image.getBoundingClientRect())]))",
                "returnByValue": True}, session=session)["result"]["value"])
            # How wide the page lays out, and where the first screen's
            # elements lie (None: not on the page).
            layout = json.loads(browser.send("Runtime.evaluate", {
                "expression": "JSON.stringify([document.documentElement.scrollWidth, %s.map("
                              "s => document.querySelector(s)).map(e => e && (r => [r.top + "
                              "scrollY, r.bottom + scrollY])(e.getBoundingClientRect()))])"
                              % json.dumps(list(first_screen)),
                "returnByValue": True}, session=session)["result"]["value"])
            size = browser.send("Page.getLayoutMetrics", session=session)["cssContentSize"]
            shot = browser.send("Page.captureScreenshot", {
                "format": "png", "captureBeyondViewport": True,
                "clip": {"x": 0, "y": 0, "width": width,
                         "height": min(size["height"], 16000), "scale": 1}},
                session=session)["data"]
        finally:
            browser.close()
    problems = ["image not shown: %s" % src for src, shown, _ in images if not shown]
    if layout[0] > width:
        problems.append("wider than the window: %d pixels in %d" % (layout[0], width))
    for selector, box in zip(first_screen, layout[1]):
        if box is None or box[1] > FIRST_SCREEN:
            problems.append("not on the first screen: %s %s" % (
                selector, "missing" if box is None else "ends at %d pixels" % box[1]))
    urls = {}
    for event in browser.events:
        method, params = event.get("method"), event.get("params", {})
        if method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "assert"):
            problems.append("console error: %s" % " ".join(
                str(a.get("value", a.get("description", ""))) for a in params.get("args", [])))
        elif method == "Runtime.exceptionThrown":
            problems.append("uncaught exception: %s"
                            % params["exceptionDetails"].get("exception", {}).get(
                                "description", params["exceptionDetails"].get("text")))
        elif method == "Log.entryAdded" and params["entry"].get("level") == "error":
            problems.append("browser error: %s %s" % (params["entry"].get("text"),
                                                      params["entry"].get("url", "")))
        elif method == "Network.requestWillBeSent":
            url = params["request"]["url"]
            urls[params["requestId"]] = url
            if not url.startswith(("file:", "data:")):
                problems.append("request beyond the file system: %s" % url)
        elif method == "Network.loadingFailed":
            problems.append("failed to load %s: %s" % (urls.get(params["requestId"], "?"),
                                                       params.get("errorText")))
    png = base64.b64decode(shot)
    problems += screenshot_problems(png, routines, [box for _, _, box in images])
    return problems, png


def screenshot_problems(png, routines, boxes):
    """Whether the screenshot shows the figures: many colours, and pixels
    of the colours plot.py gives the run's routines where the images lie
    (the page's text names routines in their colours too)."""
    pixels = (matplotlib.image.imread(io.BytesIO(png), format="png")[:, :, :3] * 255).round()
    inside = numpy.zeros(pixels.shape[:2], dtype=bool)
    for left, top, right, bottom in boxes:
        inside[max(0, int(top)):max(0, int(bottom)), max(0, int(left)):max(0, int(right))] = True
    flat = pixels.astype(numpy.int32).reshape(-1, 3)
    figures = pixels[inside].astype(numpy.int32)
    distinct = len(numpy.unique((flat[:, 0] << 16) | (flat[:, 1] << 8) | flat[:, 2]))
    problems = []
    if distinct < 100:
        problems.append("screenshot nearly blank: %d distinct colours" % distinct)
    plot = load_plot_module()
    for routine in routines:
        colour = numpy.array(matplotlib.colors.to_rgb(plot.COLOURS[plot.ROUTINES.index(routine)]))
        near = int((numpy.abs(figures - colour * 255).max(axis=1) <= 8).sum())
        if near < 500:
            problems.append("screenshot shows no figure: %d pixels of %s's colour" % (near, routine))
    return problems


def load_plot_module():
    spec = importlib.util.spec_from_file_location("plot", PLOT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class Report(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.mkdtemp(prefix="browser_test.")
        run = os.path.join(cls.directory, "run.json")
        sweep = subprocess.run(
            [COPYSWEEP, "--benchmark_min_time=0.001", "--benchmark_out=" + run,
             "--benchmark_out_format=json",
             "--benchmark_filter=^(%s|memcpy)/size:(2048|16|64|256|1024)/" % "|".join(ROUTINES) +
             "|^calibration/"], capture_output=True, text=True, timeout=300)
        if sweep.returncode != 0:
            raise AssertionError("copysweep failed: " + sweep.stderr)
        cls.report = os.path.join(cls.directory, "report")
        plot = subprocess.run([sys.executable, PLOT, run, "--out", cls.report, "--html"],
                              capture_output=True, text=True, timeout=300)
        if plot.returncode != 0:
            raise AssertionError("plot.py failed: " + plot.stderr)
        # The page of a comparison: the run against itself.
        cls.comparison = os.path.join(cls.directory, "comparison")
        plot = subprocess.run([sys.executable, PLOT, run, run, "--out", cls.comparison,
                               "--html"], capture_output=True, text=True, timeout=300)
        if plot.returncode != 0:
            raise AssertionError("plot.py failed to compare: " + plot.stderr)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.directory)

    def test_page_loads_clean_and_each_planted_fault_is_caught(self):
        # What is planted before </body>; what the check must then report.
        cases = [
            ("the report as written", "", None),
            ("a missing image", '<img src="planted-missing.png" alt="x">',
             "image not shown: planted-missing.png"),
            ("a console error", "<script>console.error('planted error')</script>",
             "console error: planted error"),
            ("a script from the network", '<script src="http://127.0.0.1:9/planted.js"></script>',
             "request beyond the file system: http://127.0.0.1:9/planted.js"),
            ("figures that do not show", "<style>img { visibility: hidden }</style>",
             "screenshot shows no figure"),
            ("a page wider than the window", '<div style="width: 2000px">wide</div>',
             "wider than the window: 20"),
            ("findings pushed below the first screen",
             "<style>h1 { margin-bottom: 1200px }</style>",
             'not on the first screen: img[src="findings.png"] ends at'),
        ]
        with open(os.path.join(self.report, "index.html")) as f:
            page = f.read()
        self.assertIn("</body>", page)
        for name, planted, expected in cases:
            with self.subTest(name):
                copy = os.path.join(self.directory, "case")
                shutil.rmtree(copy, ignore_errors=True)
                shutil.copytree(self.report, copy)
                with open(os.path.join(copy, "index.html"), "w") as f:
                    f.write(page.replace("</body>", planted + "</body>"))
                problems, png = load(os.path.join(copy, "index.html"), ROUTINES,
                                     first_screen=FINDINGS)
                if expected is None:
                    self.assertEqual(problems, [])
                    if SCREENSHOT:
                        with open(SCREENSHOT, "wb") as f:
                            f.write(png)
                else:
                    self.assertTrue(any(p.startswith(expected) for p in problems),
                                    "%r not in %r" % (expected, problems))

    def test_the_comparisons_page_loads_clean_and_fits_its_window(self):
        problems, _ = load(os.path.join(self.comparison, "index.html"), (),
                           width=COMPARISON_WIDTH)
        self.assertEqual(problems, [])


if __name__ == "__main__":
    if "--screenshot" in sys.argv:
        index = sys.argv.index("--screenshot")
        SCREENSHOT = sys.argv.pop(index + 1)
        sys.argv.pop(index)
    PLOT = sys.argv.pop(3)
    COPYSWEEP = sys.argv.pop(2)
    CHROMIUM = sys.argv.pop(1)
    unittest.main(verbosity=2)
