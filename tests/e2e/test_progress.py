"""The progress line on a real terminal: the program runs in a tmux pane
against moto behind the layer and a bandwidth-capped latency proxy, so that a
32 MiB transfer lasts about four seconds, and the pane is read while it runs
and after it ended. The layer can hold listing pages back, so that a tree
copy's listing is still going on while its first objects move."""

import hashlib
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import time
import unittest
import urllib.parse

from harness import E2ECase, Home, Layer, _LayerHandler, backend, rerizad_bin, strip_colours

# How the line is drawn does not depend on the server behind the layer.
MOTO_ONLY = "the terminal's drawing does not depend on the storage server"

PROXY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                     "bench", "latency_proxy.py")
MIB = 1024 * 1024
SIZE = 32 * MIB
CAP_MIB_S = 8
BUCKET = "progress-bucket"
KEY = "big.bin"
COLUMNS = 100

# One drawn progress line of a 32 MiB transfer, as the pane shows it.
LINE_RE = re.compile(r" +\d+(\.\d+)? (B|KiB|MiB) / 32\.0 MiB +(\d{1,3})% +"
                     r"\d+(\.\d+)? (B|KiB|MiB)/s +(\d+:\d\d|-:--) left")
# Any remnant of one: a rate, a time left, a percentage or the counting mark.
REMNANT_RE = re.compile(r"/s\b| left\b|\d+% |\bcounting\b")
LOG_LINE_RE = re.compile(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d - \[([A-Z]+)\] - (.*)")

# A tree copy: 100 small objects on the first listing page, two of 16 MiB on
# the second, which the layer holds back. (A "/" in the marker that asks for
# the second page would trip moto's own signature check.)
TREE_BUCKET = "progress-tree"
TREE_SMALL = {f"a-{i:03d}.txt": f"small {i}\n".encode() for i in range(100)}
TREE_BIG = ["b/1.bin", "b/2.bin"]
TREE_OBJECTS = len(TREE_SMALL) + len(TREE_BIG)
# The line while the listing or walk goes on: bytes done, the rate once
# measured, the objects done out of those found so far.
COUNTING_RE = re.compile(r" +\d+(\.\d+)? (B|KiB|MiB)( +\d+(\.\d+)? (B|KiB|MiB)/s)?"
                         r" +(?P<done>\d+)/(?P<found>\d+)\+ objects, counting")


def known_tree_line(total):
    """The line of a tree whose total of `total` ("32.0 MiB") is known."""
    return re.compile(r" +\d+(\.\d+)? (B|KiB|MiB) / " + re.escape(total)
                      + r" +(?P<percent>\d{1,3})% +\d+(\.\d+)? (B|KiB|MiB)/s"
                      r" +(\d+(:\d\d)+|-:--) left +\d+/(?P<objects>\d+) objects")


class _HoldingHandler(_LayerHandler):
    def _handle(self):
        split = urllib.parse.urlsplit(self.path)
        params = urllib.parse.parse_qs(split.query, keep_blank_values=True)
        on_bucket = split.path.strip("/").count("/") == 0
        # A page after the first of a listing: it starts after a marker.
        if (self.command == "GET" and on_bucket and "max-keys" in params
                and params.get("marker", [""])[0]):
            time.sleep(self.server.layer.listing_hold)
        super()._handle()


class HoldingLayer(Layer):
    """The harness's Layer that holds each listing page after the first for
    `listing_hold` seconds before answering it."""

    handler = _HoldingHandler
    listing_hold = 0.0


moto = layer = proxy = None
proxy_port = None
payload = None


def setUpModule():
    global moto, layer, proxy, proxy_port, payload
    moto = backend(auth=True)
    layer = HoldingLayer.for_backend(moto).start()
    proxy = subprocess.Popen(
        # A small window: an upload is held back at the link's pace, not
        # taken in whole by the proxy.
        [sys.executable, PROXY, "--cap-mib-s", str(CAP_MIB_S), "--window-mib", "1", "0",
         f"127.0.0.1:{layer.port}"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
    line = proxy.stdout.readline()
    if not line.strip().isdigit():
        raise RuntimeError(f"the latency proxy printed {line!r}, not its port")
    proxy_port = int(line)
    moto.create_bucket(BUCKET)
    payload = os.urandom(SIZE)
    moto.client().put_object(Bucket=BUCKET, Key=KEY, Body=payload)
    moto.create_bucket(TREE_BUCKET)
    s3 = moto.client()
    for key, body in TREE_SMALL.items():
        s3.put_object(Bucket=TREE_BUCKET, Key=key, Body=body)
    for i, key in enumerate(TREE_BIG):
        s3.put_object(Bucket=TREE_BUCKET, Key=key, Body=tree_big_body(i))


def tree_big_body(i):
    half = SIZE // 2
    return payload[i * half:(i + 1) * half]


def tearDownModule():
    if proxy:
        proxy.terminate()
        proxy.wait(timeout=10)
        proxy.stdout.close()
    if layer:
        layer.stop()
    if moto:
        moto.stop()


class Run:
    """What a run in the pane showed: the pane's text every few tens of
    milliseconds while it ran, the pane after it ended, its exit status and
    how long it took."""

    def __init__(self, status, snapshots, final, seconds):
        self.status, self.snapshots, self.final, self.seconds = status, snapshots, final, seconds

    def progress_lines(self):
        return [ln for shot in self.snapshots for ln in shot.splitlines() if LINE_RE.fullmatch(ln)]


class ProgressOnTerminal(E2ECase):
    def setUp(self):
        self.tmux = shutil.which("tmux")
        if self.tmux is None:
            self.skipTest("tmux is not installed (Debian package tmux; scripts/setup.sh "
                          "installs it): no terminal to draw on")
        self.home = Home(endpoint=f"http://127.0.0.1:{proxy_port}",
                         access_key=moto.access_key, secret=moto.secret)
        # A server of its own, on a socket inside the throwaway home.
        self.socket = os.path.join(self.home.root, "tmux.sock")
        self.tmux_env = {k: v for k, v in os.environ.items() if not k.startswith("TMUX")}
        self.tmux_env["TERM"] = "xterm-256color"

    def tearDown(self):
        subprocess.run([self.tmux, "-S", self.socket, "kill-server"], env=self.tmux_env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
        self.home.cleanup()

    def work(self, name):
        return os.path.join(self.home.workdir, name)

    def tmux_cmd(self, *args):
        return subprocess.run([self.tmux, "-S", self.socket, *args], env=self.tmux_env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, timeout=30, check=True).stdout

    def run_in_pane(self, *args, stderr_file=None, interrupt=False, timeout=60):
        """Runs the program in a fresh tmux pane, its standard streams on the
        pane's terminal (standard error into `stderr_file` when given). With
        `interrupt`, Ctrl-C is typed into the pane once a progress line shows."""
        status_file = self.work(".status")
        env = self.home.env()
        command = ["env", "-i", *(f"{k}={v}" for k, v in env.items()), rerizad_bin(), *args]
        line = " ".join(shlex.quote(c) for c in command)
        if stderr_file:
            line += " 2>" + shlex.quote(stderr_file)
        script = self.work(".run.sh")
        with open(script, "w") as f:
            # The shell stays, so the pane can be read after the program ended.
            # A Ctrl-C ends the program, not the shell that reports its status.
            f.write(f"trap true INT\ncd {shlex.quote(self.home.workdir)}\n{line}\n"
                    f"echo $? > {shlex.quote(status_file)}.tmp\n"
                    f"mv {shlex.quote(status_file)}.tmp {shlex.quote(status_file)}\n"
                    f"exec sleep 600\n")
        start = time.monotonic()
        self.tmux_cmd("new-session", "-d", "-s", "main", "-x", str(COLUMNS), "-y", "40",
                      f"sh {shlex.quote(script)}")
        snapshots = []
        while not os.path.exists(status_file):
            self.assertLess(time.monotonic() - start, timeout, "the program did not end")
            shot = self.tmux_cmd("capture-pane", "-p", "-t", "main")
            snapshots.append(shot)
            if interrupt and any(LINE_RE.fullmatch(ln) for ln in shot.splitlines()):
                self.tmux_cmd("send-keys", "-t", "main", "C-c")
                interrupt = False
            time.sleep(0.05)
        seconds = time.monotonic() - start
        with open(status_file) as f:
            status = int(f.read())
        final = self.tmux_cmd("capture-pane", "-p", "-t", "main")
        return Run(status, snapshots, final, seconds)

    def assertSlowEnough(self, run):
        # The line would have had time to show (it waits one second).
        self.assertGreater(run.seconds, 2.5, "the transfer was too quick to tell")

    def assertLineRefreshedAndFitted(self, run):
        lines = run.progress_lines()
        self.assertTrue(lines, "no progress line seen:\n" + "\n----\n".join(run.snapshots[-5:]))
        self.assertGreaterEqual(len(set(lines)), 3, f"the line was not refreshed: {lines!r}")
        percents = [int(LINE_RE.fullmatch(ln).group(3)) for ln in lines]
        self.assertEqual(sorted(percents), percents, "the figures went backwards")
        for shot in run.snapshots:
            for ln in shot.splitlines():
                self.assertLess(len(ln), COLUMNS, ln)
                # A line cut short, wrapped or drawn over a log line shows here.
                if REMNANT_RE.search(ln):
                    self.assertRegex(ln, LINE_RE, "not a whole progress line")

    def assertCleanPane(self, run):
        for ln in run.final.splitlines():
            self.assertIsNone(REMNANT_RE.search(ln), f"left on the pane: {ln!r}\n{run.final}")

    def pane_log(self, text):
        """The log lines on the pane, each from its first column, as (level, message)."""
        out = []
        for ln in text.splitlines():
            m = LOG_LINE_RE.search(ln)
            if m:
                self.assertEqual(0, m.start(), f"log line does not start the row: {ln!r}")
                out.append((m.group(1), m.group(2)))
        return out

    def test_download_shows_a_refreshed_line_and_leaves_the_pane_clean(self):
        run = self.run_in_pane("object", "get", "--output", "out.bin", f"vuro://{BUCKET}/{KEY}")
        self.assertEqual(0, run.status, run.final)
        self.assertSlowEnough(run)
        self.assertLineRefreshedAndFitted(run)
        self.assertCleanPane(run)
        self.assertEqual([("INFO", f"Downloading object vuro://{BUCKET}/{KEY}")],
                         self.pane_log(run.final))
        with open(self.work("out.bin"), "rb") as f:
            self.assertEqual(hashlib.sha256(payload).digest(), hashlib.sha256(f.read()).digest())

    def test_a_range_download_counts_the_range_alone(self):
        run = self.run_in_pane("object", "get", "--range", f"0,{SIZE // 2 - 1}", "--output",
                               "part.bin", f"vuro://{BUCKET}/{KEY}")
        self.assertEqual(0, run.status, run.final)
        totals = set(re.findall(r"/ (\d+\.\d) MiB", "\n".join(run.snapshots)))
        self.assertEqual({"16.0"}, totals, run.snapshots[-3:])
        with open(self.work("part.bin"), "rb") as f:
            self.assertEqual(payload[:SIZE // 2], f.read())

    def test_upload_log_line_written_over_the_line_is_intact(self):
        # The reply's OK is logged while the line is still drawn: it takes
        # the line's place, whole, and the line does not come back.
        with open(self.work("big.bin"), "wb") as f:
            f.write(payload)
        run = self.run_in_pane("object", "put", "--force", "--input", "big.bin", "--key",
                               "up.bin", f"vuro://{BUCKET}")
        self.assertEqual(0, run.status, run.final)
        self.assertSlowEnough(run)
        self.assertLineRefreshedAndFitted(run)
        self.assertCleanPane(run)
        log = self.pane_log(run.final)
        self.assertEqual([("INFO", f"Uploading object vuro://{BUCKET}/up.bin"), ("INFO", "OK")],
                         log, run.final)
        self.assertIn("ETag", run.final)
        body = moto.client().get_object(Bucket=BUCKET, Key="up.bin")["Body"].read()
        self.assertEqual(hashlib.sha256(payload).digest(), hashlib.sha256(body).digest())

    def test_ctrl_c_mid_transfer_leaves_the_pane_clean(self):
        run = self.run_in_pane("object", "get", "--output", "out.bin", f"vuro://{BUCKET}/{KEY}",
                               interrupt=True)
        self.assertEqual(128 + signal.SIGINT, run.status, run.final)
        self.assertTrue(run.progress_lines())
        self.assertCleanPane(run)
        self.assertEqual([("INFO", f"Downloading object vuro://{BUCKET}/{KEY}")],
                         self.pane_log(run.final))
        self.assertFalse(os.path.exists(self.work("out.bin")))
        self.assertEqual([], [n for n in os.listdir(self.home.workdir) if "rerizad" in n])

    def test_standard_error_into_a_file_gets_no_line(self):
        run = self.run_in_pane("object", "get", "--output", "out.bin", f"vuro://{BUCKET}/{KEY}",
                               stderr_file="err.txt")
        self.assertEqual(0, run.status, run.final)
        self.assertSlowEnough(run)
        self.assertEqual([], run.progress_lines())
        with open(self.work("err.txt"), encoding="utf-8") as f:
            err = f.read()
        self.assertNotIn("\r", err)
        self.assertNotIn("\x1b[K", err)
        # The logger's colours are all the escapes there are.
        self.assertNotIn("\x1b", strip_colours(err))
        self.assertLevels(err, [("INFO", f"Downloading object vuro://{BUCKET}/{KEY}")])

    def assertCountingThenKnown(self, run, known_re, objects):
        """The line of a tree copy: counting while the walk or listing goes
        on, with no percentage, time left or total, then the line of a known
        total, never counting again; each drawn whole."""
        counting, known = [], []  # (snapshot, line)
        for i, shot in enumerate(run.snapshots):
            for ln in shot.splitlines():
                self.assertLess(len(ln), COLUMNS, ln)
                if "counting" in ln:
                    self.assertNotIn("%", ln)
                    self.assertNotIn("left", ln)
                    self.assertNotRegex(ln, r" / \d", "a total while counting")
                    self.assertRegex(ln, COUNTING_RE, "not a whole counting line")
                    counting.append((i, ln))
                elif REMNANT_RE.search(ln):
                    self.assertRegex(ln, known_re, "not a whole progress line")
                    known.append((i, ln))
        tail = "\n----\n".join(run.snapshots[-5:])
        self.assertTrue(counting, "no counting line seen:\n" + tail)
        self.assertTrue(known, "no line with the total seen:\n" + tail)
        self.assertLess(counting[-1][0], known[0][0], "counting again once the total was known")
        found = [int(COUNTING_RE.fullmatch(ln).group("found")) for _, ln in counting]
        self.assertEqual(sorted(found), found, "the objects found went backwards")
        self.assertLessEqual(found[-1], objects)
        percents = []
        for _, ln in known:
            m = known_re.fullmatch(ln)
            percents.append(int(m.group("percent")))
            self.assertEqual(objects, int(m.group("objects")), ln)
        self.assertEqual(sorted(percents), percents, "the figures went backwards")
        self.assertLess(percents[0], 100, "the total was known only at the end")

    def test_bucket_download_counts_until_the_last_listing_page(self):
        # Counting lasts while the second page is held: a line that took the
        # first page's total for the whole would show it ("/ 881 B").
        layer.listing_hold = 4.0
        self.addCleanup(setattr, layer, "listing_hold", 0.0)
        run = self.run_in_pane("copy", "--jobs", "2", f"vuro://{TREE_BUCKET}", "tree")
        self.assertEqual(0, run.status, run.final)
        self.assertCountingThenKnown(run, known_tree_line("32.0 MiB"), TREE_OBJECTS)
        self.assertCleanPane(run)
        for key, body in TREE_SMALL.items():
            with open(self.work(os.path.join("tree", key)), "rb") as f:
                self.assertEqual(body, f.read(), key)
        for i, key in enumerate(TREE_BIG):
            with open(self.work(os.path.join("tree", key)), "rb") as f:
                self.assertEqual(tree_big_body(i), f.read(), key)

    def test_tree_upload_counts_until_the_walk_ended(self):
        # The walk goes as far as the two jobs let it: a file is found when
        # one ahead of it is done, so the last two are found a second or two
        # after the first bytes moved.
        files = {f"up/d{i % 2}/f{i}.bin": payload[i * 4 * MIB:(i + 2) * 4 * MIB] for i in range(6)}
        for rel, body in files.items():
            os.makedirs(os.path.dirname(self.work(rel)), exist_ok=True)
            with open(self.work(rel), "wb") as f:
                f.write(body)
        run = self.run_in_pane("copy", "--recursive", "--jobs", "2", "up",
                               f"vuro://{BUCKET}/tree-up/")
        self.assertEqual(0, run.status, run.final)
        self.assertCountingThenKnown(run, known_tree_line("48.0 MiB"), len(files))
        self.assertCleanPane(run)
        s3 = moto.client()
        for rel, body in files.items():
            key = "tree-up/" + os.path.relpath(rel, "up")
            got = s3.get_object(Bucket=BUCKET, Key=key)["Body"].read()
            self.assertEqual(hashlib.sha256(body).digest(), hashlib.sha256(got).digest(), key)

    def test_debug_dumps_draw_no_line(self):
        self.home.write_config({"endpoint": f"http://127.0.0.1:{proxy_port}",
                                "region": "cn-east-1", "debug": True})
        run = self.run_in_pane("object", "get", "--output", "out.bin", f"vuro://{BUCKET}/{KEY}")
        self.assertEqual(0, run.status, run.final)
        self.assertSlowEnough(run)
        self.assertIn("DEBUG: Response s3/GetObject", run.final)
        self.assertEqual([], run.progress_lines())
        for shot in run.snapshots:
            self.assertNotRegex(shot, r"MiB/s", shot)


if __name__ == "__main__":
    unittest.main()
