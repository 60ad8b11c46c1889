"""End-to-end tests of --jobs: several requests in flight on one loop.

A run with many jobs must say what a run with one says, in the same order,
whatever order the replies come in; it must never have more requests in
flight than it was given jobs; and at the first failure (in walk order) it
must start nothing new, finish what is in flight and log it truthfully.

The layer in front of the server here is metered: it counts the requests
it is answering at once, and can hold each object request for a random
moment, so that replies to requests sent together come back out of order.
"""

import itertools
import os
import random
import re
import time
import unittest
import urllib.parse

from harness import Layer, _LayerHandler, backend, files_below, s3_error_xml
from test_copy import CopyCase, objects

store = layer = None
_names = itertools.count()

STAMP = re.compile(r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}")

# 150 files in nested folders (two listing pages of 100 keys) and two at the
# top, left alone by `bucket clean --prefix d`.
TREE = {f"d{i % 3}/s{i % 4}/f{i:03d}.txt": (f"file {i}\n" * (i % 7 + 1)).encode()
        for i in range(150)}
TREE.update({"top-a.txt": b"a\n", "top-b.txt": b"b\n"})


class _MeteredHandler(_LayerHandler):
    def _handle(self):
        layer = self.server.layer
        path = urllib.parse.urlsplit(self.path).path
        on_object = path.strip("/").count("/") >= 1
        layer._enter(self.command, path)
        try:
            if on_object and layer.hold is not None:
                time.sleep(layer.hold(urllib.parse.unquote(path)))
            super()._handle()
        finally:
            layer._leave(self.command, path)


class MeteredLayer(Layer):
    """The harness's Layer that also counts requests being answered at once
    (`peak`, the most seen since clear_meter) and records the order in which
    replies were finished (`finished`).  `hold`, when set, is a function of
    the request's path giving the seconds each object request waits before
    it is handled."""

    def __init__(self, *args, **kw):
        super().__init__(*args, **kw)
        self.hold = None
        self.clear_meter()

    handler = _MeteredHandler

    def clear_meter(self):
        with self._lock:
            self.active = 0
            self.peak = 0
            self.finished = []

    def _enter(self, method, path):
        with self._lock:
            self.active += 1
            self.peak = max(self.peak, self.active)

    def _leave(self, method, path):
        with self._lock:
            self.active -= 1
            self.finished.append((method, path))


def setUpModule():
    global store, layer
    print(f"\njitter seed {JITTER_SEED} (RERIZAD_E2E_JITTER_SEED)", flush=True)
    # Listing pages resume after a key with "/" in it; moto's own signature
    # check refuses some right signatures with a "/" in a query value, so
    # the layer checks every signature instead.
    store = backend(auth=False)
    layer = MeteredLayer.for_backend(store, verify_all=True).start()
    JobsCase.server = (store, layer)


def tearDownModule():
    if layer:
        layer.stop()
    if store:
        store.stop()


def write_tree(root, files):
    for rel, data in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def walk_order(root):
    """The regular files below root in the order the program walks them:
    depth first, each folder's entries in byte order."""
    out = []
    for name in sorted(os.listdir(root)):
        path = os.path.join(root, name)
        if os.path.isdir(path):
            out += walk_order(path)
        else:
            out.append(path)
    return out


# The holds' draws come from one generator with a known seed, printed when
# the module starts, so that a failing order of replies can be asked for
# again (RERIZAD_E2E_JITTER_SEED=<seed>).
JITTER_SEED = int(os.environ.get("RERIZAD_E2E_JITTER_SEED", "20170301"))
_jitter = random.Random(JITTER_SEED)


def jitter(path=None):
    return _jitter.uniform(0, 0.03)


class JobsCase(CopyCase):
    server = None  # set by setUpModule

    def setUp(self):
        super().setUp()
        layer.hold = None
        layer.clear_meter()
        self.addCleanup(setattr, layer, "hold", None)

    def bucket(self, stem, files=None):
        name = f"{stem}-{next(_names)}"
        self.moto.create_bucket(name)
        if files:
            self.put(name, files)
        return name

    def run_masked(self, args, names):
        """Runs the program; gives its status, standard output, console
        lines (stamps masked) and audit lines, with each text in `names`
        replaced by its placeholder."""
        self.clear_audit()
        r = self.home.run(*args, timeout=300)

        def mask(text):
            for value, placeholder in names.items():
                text = text.replace(value, placeholder)
            return text
        console = mask(STAMP.sub("<stamp>", r.stderr)).splitlines()
        audit = [(lvl, mask(msg)) for lvl, msg in self.audit()]
        return r.status, mask(r.stdout.decode()), console, audit


class SameOutput(JobsCase):
    """Each whole-tree command with -j 1 and -j 8: the same exit status,
    standard output, console lines and audit lines, and the same data."""

    def test_whole_trees_give_the_same_lines_with_one_job_and_eight(self):
        write_tree(self.w("tree"), TREE)
        src = self.bucket("src", TREE)
        clean_src = {j: self.bucket(f"clean{j}", TREE) for j in (1, 8)}
        dst = {j: self.bucket(f"dst{j}") for j in (1, 8)}
        up = {j: self.bucket(f"up{j}") for j in (1, 8)}
        out = {j: self.w(f"out{j}") for j in (1, 8)}
        cases = [
            ("up", lambda j, flag: ["copy", *flag, "-r", "tree", f"vuro://{up[j]}"],
             lambda j: {up[j]: "<dst>"},
             lambda j: self.assertEqual(TREE, objects(self.s3, up[j]))),
            ("down", lambda j, flag: ["copy", *flag, f"vuro://{src}", f"out{j}"],
             lambda j: {out[j]: "<dst>", f"out{j}": "<dst>"},
             lambda j: self.assertEqual(TREE, files_below(out[j]))),
            ("bucket to bucket",
             lambda j, flag: ["copy", *flag, f"vuro://{src}", f"vuro://{dst[j]}"],
             lambda j: {dst[j]: "<dst>"},
             lambda j: self.assertEqual(TREE, objects(self.s3, dst[j]))),
            ("clean", lambda j, flag: ["bucket", "clean", *flag, "--prefix", "d", clean_src[j]],
             lambda j: {clean_src[j]: "<dst>"},
             lambda j: self.assertEqual({"top-a.txt": b"a\n", "top-b.txt": b"b\n"},
                                        objects(self.s3, clean_src[j]))),
        ]
        for name, args, names, check in cases:
            with self.subTest(name):
                runs = {}
                for j in (1, 8):
                    layer.hold = jitter
                    layer.clear_meter()
                    runs[j] = self.run_masked(args(j, ["--jobs", str(j)]), names(j))
                    self.assertEqual(0, runs[j][0], "\n".join(runs[j][2][-20:]))
                    check(j)
                    finished = [p for m, p in layer.finished if m in ("PUT", "GET", "DELETE")
                                and p.strip("/").count("/") >= 1]
                    if j == 8:
                        # The test means something only when replies came
                        # back out of order.
                        self.assertTrue(finished != sorted(finished),
                                        "the replies came back in order")
                self.assertEqual(runs[1], runs[8])
                status, stdout, console, audit = runs[8]
                if name != "clean":
                    # Every object has its OK line; a listed bucket, one
                    # line for its second page.
                    oks = [m for lvl, m in audit if m.endswith(": OK!")]
                    self.assertEqual(len(TREE), len(oks))
                    pages = [m for lvl, m in audit if m.startswith("OK! {NextMarker: ")]
                    self.assertEqual(0 if name == "up" else 1, len(pages))
                else:
                    removing = [ln for ln in console if "Removing object" in ln]
                    self.assertEqual(150, len(removing))


class RequestsInFlight(JobsCase):
    """Requests answered at once and connections opened, counted at the
    layer while each object request is held for a moment."""

    FILES = {f"p{i // 8}/f{i:02d}.bin": bytes([i]) * (100 + i) for i in range(24)}

    def test_no_more_requests_than_jobs(self):
        write_tree(self.w("small"), self.FILES)
        src = self.bucket("flight-src", self.FILES)
        cases = [
            ("up", lambda: ["-r", "small", f"vuro://{self.bucket('flight-up')}"]),
            ("down", lambda: [f"vuro://{src}", f"down-{next(_names)}"]),
            ("bucket to bucket", lambda: [f"vuro://{src}", f"vuro://{self.bucket('flight-dst')}"]),
            ("clean", lambda: ["--prefix", "p", self.bucket("flight-clean", self.FILES)]),
        ]
        for name, args in cases:
            command = ["bucket", "clean"] if name == "clean" else ["copy"]
            for jobs in (1, 4):
                with self.subTest(name, jobs=jobs):
                    argv = command + ["--jobs", str(jobs)] + args()
                    layer.hold = lambda path: 0.1
                    layer.clear_meter()
                    before = layer.connections
                    r = self.home.run(*argv, timeout=120)
                    layer.hold = None
                    self.assertEqual(0, r.status, r.stderr[-2000:])
                    connections = layer.connections - before
                    # With 24 objects held 0.1 s each, four jobs do fill
                    # their four slots; one job never has two requests.
                    self.assertEqual(jobs, layer.peak)
                    if jobs == 1:
                        self.assertEqual(1, connections)
                    else:
                        self.assertLessEqual(connections, jobs)
                        self.assertGreaterEqual(connections, 2)


    def test_rerizad_jobs_sets_the_default_and_the_flag_wins(self):
        write_tree(self.w("small"), self.FILES)
        cases = [
            ({"RERIZAD_JOBS": "4"}, [], 4),
            ({"RERIZAD_JOBS": "4"}, ["-j", "1"], 1),
            ({"RERIZAD_JOBS": "0"}, ["-j", "2"], 2),  # the flag wins over a bad value too
            ({"RERIZAD_JOBS": ""}, [], 1),  # empty: unset
        ]
        for env, flags, peak in cases:
            with self.subTest(env=env, flags=flags):
                layer.hold = lambda path: 0.1
                layer.clear_meter()
                r = self.home.run("copy", *flags, "-r", "small",
                                  f"vuro://{self.bucket('env-up')}", env=env, timeout=120)
                layer.hold = None
                self.assertEqual(0, r.status, r.stderr[-2000:])
                self.assertEqual(peak, layer.peak)

    def test_bad_rerizad_jobs_is_refused_as_the_flag_is(self):
        write_tree(self.w("small"), self.FILES)
        src = self.bucket("refuse-src", self.FILES)
        commands = [
            ["copy", "-r", "small", f"vuro://{src}"],
            ["bucket", "clean", "--prefix", "p", src],
            ["object", "put", "--input", "small/p0/f00.bin", f"vuro://{src}/x.bin"],
            ["object", "get", "--output", "got.bin", f"vuro://{src}/p0/f00.bin"],
        ]
        for argv in commands:
            for value in ("0", "257", "-1", "ten"):
                with self.subTest(argv[:2], value=value):
                    layer.clear_meter()
                    r = self.home.run(*argv, env={"RERIZAD_JOBS": value})
                    self.assertEqual(0, layer.peak)  # refused before any request
                    self.assertEqual(1, r.status, r.stderr)
                    self.assertIn(f'invalid value "{value}" for RERIZAD_JOBS: from 1 to 256',
                                  r.stderr)
                    if value != "ten":
                        # Word for word what the flag's own refusal says.
                        f = self.home.run(*argv[:2], "-j", value, *argv[2:])
                        self.assertEqual(f.status, r.status)
                        self.assertEqual(
                            STAMP.sub("<stamp>", f.stderr).replace("flag -jobs", "RERIZAD_JOBS"),
                            STAMP.sub("<stamp>", r.stderr))
        self.assertEqual(self.FILES, objects(self.s3, src))  # nothing removed or added
        self.assertFalse(os.path.exists(self.w("got.bin")))


class FailureInTheMiddle(JobsCase):
    """A refusal of one upload in the middle of the walk: the run stops
    starting uploads, and the audit log says exactly what happened."""

    AUDIT = re.compile(r"copy\((.*), vuro://([^/]+)/(.*)\): (.*)", re.S)

    def test_failure_stops_the_walk_and_the_log_tells_the_truth(self):
        root = self.w("tree")
        write_tree(root, TREE)
        order = walk_order(root)
        keys = [os.path.relpath(p, root) for p in order]
        failing = keys[70]
        for jobs in (1, 8):
            with self.subTest(jobs=jobs):
                dst = self.bucket(f"mid{jobs}")
                self.layer.clear_rules()
                self.layer.add_rule("PUT", "/" + dst + "/" + re.escape(urllib.parse.quote(failing)),
                                    status=403, body=s3_error_xml("AccessDenied", "Access Denied"),
                                    times=None)
                self.layer.clear_requests()
                # The upload just before the refused one is slow: the
                # refusal comes back while it is still on its way.
                slow = "/" + dst + "/" + keys[69]
                layer.hold = lambda path: 1.0 if path == slow else jitter()
                self.clear_audit()
                r = self.home.run("copy", "--jobs", str(jobs), "-r", "tree", f"vuro://{dst}",
                                  timeout=300)
                layer.hold = None
                self.assertEqual(1, r.status, r.stderr[-2000:])
                self.assertIn("AccessDenied", self.last_log(r.stderr)[1])

                lines = []
                for lvl, msg in self.audit():
                    m = self.AUDIT.fullmatch(msg)
                    self.assertIsNotNone(m, msg)
                    self.assertEqual(dst, m.group(2))
                    self.assertEqual(os.path.join(root, m.group(3)), m.group(1))
                    lines.append((lvl, m.group(3), m.group(4)))
                logged = [k for _, k, _ in lines]
                # In walk order, each object once.
                self.assertEqual(sorted(logged, key=keys.index), logged)
                self.assertEqual(len(set(logged)), len(logged))
                at = logged.index(failing)
                # Everything before the failure was copied, and said so.
                self.assertEqual(keys[:70], logged[:at])
                self.assertTrue(all(lvl == "INFO" and what == "OK!"
                                    for lvl, _, what in lines[:at]), lines[:at])
                lvl, _, what = lines[at]
                self.assertEqual("ERROR", lvl)
                self.assertTrue(what.startswith("AccessDenied: Access Denied"), what)
                after = lines[at + 1:]
                self.assertTrue(all(lvl == "INFO" and what == "OK!" for lvl, _, what in after),
                                after)
                # The bucket holds exactly the objects logged OK, and no
                # upload was started that the log does not name.
                ok = {k for lvl, k, _ in lines if lvl == "INFO"}
                self.assertEqual({k: TREE[k] for k in ok}, objects(self.s3, dst))
                sent = {urllib.parse.unquote(q.path.split("/", 2)[2]) for q in self.layer.requests
                        if q.method == "PUT" and q.path.startswith(f"/{dst}/")}
                self.assertEqual(ok | {failing}, sent)
                # Once the refusal is in, nothing new starts: the walk ends
                # well before the tree does (81 files follow the refused one).
                self.assertLess(len(after), len(keys) - 71 - jobs, after)


if __name__ == "__main__":
    unittest.main()
