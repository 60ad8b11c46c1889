"""End-to-end tests of `copy` (alias `cp`) in its four directions, and of
`sync`, through our layer in front of moto with signatures checked."""

import itertools
import os
import re
import urllib.parse
import unittest

from harness import E2ECase, Home, Layer, backend, log_entries, s3_error_xml, tree_below

moto = layer = None
_names = itertools.count()

AUDIT_LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} - \[([A-Z]+)\] - ", re.M)


def setUpModule():
    global moto, layer
    moto = backend(auth=True)
    layer = Layer.for_backend(moto).start()


def tearDownModule():
    if layer:
        layer.stop()
    if moto:
        moto.stop()


def new_bucket(server, stem):
    name = f"{stem}-{next(_names)}"
    server.create_bucket(name)
    return name


def make_files(root, files):
    """files: relative path -> bytes (a file), "dir", "fifo" or ("link", text)."""
    for rel, what in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if what == "dir":
            os.makedirs(path, exist_ok=True)
        elif what == "fifo":
            os.mkfifo(path)
        elif isinstance(what, tuple):
            os.symlink(what[1], path)
        else:
            with open(path, "wb") as f:
                f.write(what)


# The local tree below a path as relative path -> bytes, "dir", "fifo" or
# ("link", text), None when it does not exist; the other copy modules take
# it from here.
tree = tree_below


def objects(s3, bucket):
    out = {}
    for page in s3.get_paginator("list_objects").paginate(Bucket=bucket):
        for o in page.get("Contents", []):
            out[o["Key"]] = s3.get_object(Bucket=bucket, Key=o["Key"])["Body"].read()
    return out


class CopyCase(E2ECase):
    server = None  # (moto, layer) of the class; the module's by default

    def setUp(self):
        self.moto, self.layer = self.server or (moto, layer)
        self.home = Home(endpoint=self.layer.endpoint, access_key=self.moto.access_key,
                         secret=self.moto.secret)
        self.addCleanup(self.home.cleanup)
        self.audit_dir = os.path.join(self.home.root, "audit")
        os.makedirs(self.audit_dir)
        self.home.write_config({"endpoint": self.layer.endpoint, "region": "cn-east-1",
                                "auditlog": self.audit_dir})
        self.s3 = self.moto.client()
        self.layer.clear_rules()
        self.layer.clear_requests()

    def w(self, rel=""):
        return os.path.normpath(os.path.join(self.home.workdir, rel))

    def cp(self, *args):
        return self.home.run("copy", *args)

    def audit(self):
        """(level, message) of every audit line of the run(s), in order."""
        lines = []
        for name in sorted(os.listdir(self.audit_dir)):
            with open(os.path.join(self.audit_dir, name), encoding="utf-8") as f:
                text = f.read()
            marks = list(AUDIT_LINE.finditer(text))
            for m, nxt in zip(marks, marks[1:] + [None]):
                msg = text[m.end():nxt.start() if nxt else len(text)]
                lines.append((m.group(1), msg[:-1] if msg.endswith("\n") else msg))
        return lines

    def clear_audit(self):
        for name in os.listdir(self.audit_dir):
            os.remove(os.path.join(self.audit_dir, name))

    def last_log(self, stderr):
        entries = log_entries(stderr)
        self.assertTrue(entries, stderr)
        return (entries[-1].level, entries[-1].msg)

    def put(self, bucket, objs):
        for key, data in objs.items():
            self.s3.put_object(Bucket=bucket, Key=key, Body=data)

    def run_table(self, cases, fill):
        """Each case: name, files (made in a folder of its own, <w>, where the
        program runs), objs and dst_objs (put into the fresh buckets <src> and
        <dst>), args, the exit status, the audit lines and the last console
        line (placeholders filled by fill), and check(test, ctx) for the
        result."""
        for case in cases:
            with self.subTest(case["name"]):
                self.clear_audit()
                ctx = {"w": self.w(), "src": new_bucket(self.moto, "src"),
                       "dst": new_bucket(self.moto, "dst")}
                root = os.path.join(self.w(), f"c{next(_names)}")
                os.makedirs(root)
                ctx["w"] = root
                make_files(root, case.get("files", {}))
                self.put(ctx["src"], case.get("objs", {}))
                self.put(ctx["dst"], case.get("dst_objs", {}))
                args = [fill(a, ctx) for a in case["args"]]
                self.layer.clear_requests()
                old = self.home.workdir
                self.home.workdir = root  # relative arguments start in the case's folder
                try:
                    r = self.home.run("copy", *args, timeout=60)
                finally:
                    self.home.workdir = old
                self.assertEqual(case["status"], r.status, r.stderr)
                self.assertEqual([(lvl, fill(m, ctx)) for lvl, m in case["audit"]], self.audit())
                lvl, msg = case["console"]
                self.assertEqual((lvl, fill(msg, ctx)), self.last_log(r.stderr))
                case["check"](self, ctx)


def fill(text, ctx):
    for k, v in ctx.items():
        text = text.replace("<" + k + ">", v)
    return text


# ---------------------------------------------------------------------------


def local_tree_is(rel, want):
    def check(t, ctx):
        t.assertEqual(want, tree(os.path.join(ctx["w"], rel)))
    return check


# The content types that uploads guess from these keys' extensions (the
# system's /etc/mime.types knows .txt; .log and .tmp are unknown).
GUESSED_TYPES = {".txt": "text/plain"}


def bucket_is(want, uploaded=()):
    """The destination bucket holds `want`; the keys in `uploaded` were sent by
    the program with the content type it guesses from the key."""
    def check(t, ctx):
        t.assertEqual(want, objects(t.s3, ctx["dst"]))
        for key in uploaded:
            head = t.s3.head_object(Bucket=ctx["dst"], Key=key)
            guessed = GUESSED_TYPES.get(os.path.splitext(key)[1], "application/octet-stream")
            t.assertEqual(guessed, head["ContentType"], key)
    return check


def uploaded(want):
    return bucket_is(want, uploaded=list(want))


def copied(want, sources):
    """The destination bucket holds `want`, made by one CopyObject per entry
    of `sources` (destination key -> source key), in that order, each with
    the source as /bucket/key and no content type of its own (the copy
    keeps the source's)."""
    def check(t, ctx):
        t.assertEqual(want, objects(t.s3, ctx["dst"]))
        puts = [q for q in t.layer.requests
                if q.method == "PUT" and "x-amz-copy-source" in q.headers]
        t.assertEqual([("/" + ctx["dst"] + "/" + k, "/" + ctx["src"] + "/" + src,
                        None) for k, src in sources],
                      [(q.path, q.headers["x-amz-copy-source"], q.headers.get("content-type"))
                       for q in puts])
    return check


TREE = {"dir/a.txt": b"A", "dir/sub/b.txt": b"B", "dir/sub/x.tmp": b"T",
        "dir/keep.log": b"K", "dir/other.log": b"O", "dir/empty": "dir",
        "dir/link": ("link", "sub/b.txt")}

LOCAL_CASES = [
    {"name": "single file", "files": {"a.txt": b"hello"},
     "args": ["a.txt", "b.txt"], "status": 0,
     "audit": [("INFO", "copy(<w>/a.txt, b.txt): OK!")],
     "console": ("INFO", "Helpers.LocalCopy(a.txt, b.txt, false, ?): OK!"),
     "check": local_tree_is("", {"a.txt": b"hello", "b.txt": b"hello"})},
    {"name": "recursive tree, links recreated", "files": TREE,
     "args": ["--recursive", "./dir", "out"], "status": 0,
     "audit": [("INFO", "copy(<w>/dir/a.txt, <w>/out/a.txt): OK!"),
               ("INFO", "copy(<w>/dir/keep.log, <w>/out/keep.log): OK!"),
               ("INFO", "copy(<w>/dir/other.log, <w>/out/other.log): OK!"),
               ("INFO", "copy(<w>/dir/sub/b.txt, <w>/out/sub/b.txt): OK!"),
               ("INFO", "copy(<w>/dir/sub/x.tmp, <w>/out/sub/x.tmp): OK!")],
     "console": ("INFO", "Helpers.LocalCopy(./dir, out, true, ?): OK!"),
     "check": local_tree_is("out", {"a.txt": b"A", "sub": "dir", "sub/b.txt": b"B",
                                    "sub/x.tmp": b"T", "keep.log": b"K", "other.log": b"O",
                                    "empty": "dir", "link": ("link", "sub/b.txt")})},
    {"name": "exclude with include rescue", "files": TREE,
     "args": ["--recursive", "--exclude", r"\.tmp$", "--exclude", r"\.log$",
              "--include", "keep", "dir", "out"], "status": 0,
     "audit": [("INFO", "copy(<w>/dir/a.txt, <w>/out/a.txt): OK!"),
               ("INFO", "copy(<w>/dir/keep.log, <w>/out/keep.log): OK!"),
               ("INFO", "copy(<w>/dir/sub/b.txt, <w>/out/sub/b.txt): OK!")],
     "console": ("INFO", "Helpers.LocalCopy(dir, out, true, ?): OK!"),
     "check": local_tree_is("out", {"a.txt": b"A", "sub": "dir", "sub/b.txt": b"B",
                                    "keep.log": b"K", "empty": "dir",
                                    "link": ("link", "sub/b.txt")})},
    # The filter sees names relative to the source folder: a prefix naming
    # the source itself, relative or absolute, matches nothing below it.
    {"name": "prefix naming the source folder", "files": TREE,
     "args": ["--recursive", "--prefix", "dir/", "dir", "out"], "status": 0, "audit": [],
     "console": ("INFO", "Helpers.LocalCopy(dir, out, true, ?): OK!"),
     "check": local_tree_is("out", {})},
    {"name": "absolute prefix", "files": TREE,
     "args": ["--recursive", "--prefix", "<w>/dir/sub", "<w>/dir/", "<w>/out"], "status": 0,
     "audit": [],
     "console": ("INFO", "Helpers.LocalCopy(<w>/dir/, <w>/out, true, ?): OK!"),
     "check": local_tree_is("out", {})},
    {"name": "absolute prefix of the walked paths", "files": TREE,
     "args": ["--recursive", "--prefix", "<w>/dir", "<w>/dir", "<w>/out"], "status": 0,
     "audit": [],
     "console": ("INFO", "Helpers.LocalCopy(<w>/dir, <w>/out, true, ?): OK!"),
     "check": local_tree_is("out", {})},
    {"name": "folder without --recursive", "files": TREE,
     "args": ["dir", "out"], "status": 1, "audit": [],
     "console": ("ERROR", "Helpers.LocalCopy(dir, out, false, ?): dir is a directory (not "
                          "copied). Please using --recursive option."),
     "check": local_tree_is("out", None)},
    {"name": "link to a folder as source", "cwd": True,
     "files": {"real/f.txt": b"F", "dirlink": ("link", "real")},
     "args": ["--recursive", "dirlink", "out"], "status": 0,
     "audit": [("INFO", "copy(<w>/dirlink/f.txt, <w>/out/f.txt): OK!")],
     "console": ("INFO", "Helpers.LocalCopy(dirlink, out, true, ?): OK!"),
     "check": local_tree_is("out", {"f.txt": b"F"})},
    {"name": "named pipe in the tree is skipped", "cwd": True,
     "files": {"dir/a.txt": b"A", "dir/pipe": "fifo", "dir/z.txt": b"Z"},
     "args": ["--recursive", "dir", "out"], "status": 0,
     "audit": [("INFO", "copy(<w>/dir/a.txt, <w>/out/a.txt): OK!"),
               ("ERROR", "copy(<w>/dir/pipe, <w>/out/pipe): not a regular file (skipped)"),
               ("INFO", "copy(<w>/dir/z.txt, <w>/out/z.txt): OK!")],
     "console": ("INFO", "Helpers.LocalCopy(dir, out, true, ?): OK!"),
     "check": local_tree_is("out", {"a.txt": b"A", "z.txt": b"Z"})},
    {"name": "existing destination refused", "cwd": True,
     "files": {"a.txt": b"new", "b.txt": b"old"},
     "args": ["a.txt", "b.txt"], "status": 1, "audit": [],
     "console": ("WARN", "The destination of b.txt has been existed!"),
     "check": local_tree_is("", {"a.txt": b"new", "b.txt": b"old"})},
    {"name": "existing destination with --force", "cwd": True,
     "files": {"a.txt": b"new", "b.txt": b"old"},
     "args": ["--force", "a.txt", "b.txt"], "status": 0,
     "audit": [("INFO", "copy(<w>/a.txt, b.txt): OK!")],
     "console": ("INFO", "Helpers.LocalCopy(a.txt, b.txt, false, ?): OK!"),
     "check": local_tree_is("", {"a.txt": b"new", "b.txt": b"new"})},
    {"name": "identical paths with --force", "files": {"a.txt": b"keep"},
     "args": ["--force", "a.txt", "./a.txt"], "status": 1, "audit": [],
     "console": ("ERROR", "Helpers.LocalCopy(a.txt, ./a.txt, false, ?): a.txt and ./a.txt "
                          "are identical (not copied)."),
     "check": local_tree_is("", {"a.txt": b"keep"})},
]

UPLOAD_CASES = [
    {"name": "single file to the bucket", "files": {"d/f.txt": b"F"},
     "args": ["d/f.txt", "vuro://<dst>"], "status": 0,
     "audit": [("INFO", "copy(<w>/d/f.txt, vuro://<dst>/f.txt): OK!")],
     "console": ("INFO", "Helpers.Local2vuroCopy(d/f.txt, vuro://<dst>): OK!"),
     "check": uploaded({"f.txt": b"F"})},
    {"name": "single file to a key", "files": {"d/f.txt": b"F"},
     "args": ["d/f.txt", "vuro://<dst>//x/y.txt"], "status": 0,
     "audit": [("INFO", "copy(<w>/d/f.txt, vuro://<dst>//x/y.txt): OK!")],
     "console": ("INFO", "Helpers.Local2vuroCopy(d/f.txt, vuro://<dst>/x/y.txt): OK!"),
     "check": uploaded({"/x/y.txt": b"F"})},
    {"name": "single file to a key ending in a slash", "files": {"f.txt": b"F"},
     "args": ["f.txt", "vuro://<dst>/dir/"], "status": 0,
     "audit": [("INFO", "copy(<w>/f.txt, vuro://<dst>/dir/f.txt): OK!")],
     "console": ("INFO", "Helpers.Local2vuroCopy(f.txt, vuro://<dst>/dir/f.txt): OK!"),
     "check": uploaded({"dir/f.txt": b"F"})},
    {"name": "recursive tree", "files": TREE,
     "args": ["--recursive", "./dir", "vuro://<dst>"], "status": 0,
     "audit": [("INFO", "copy(<w>/dir/a.txt, vuro://<dst>/a.txt): OK!"),
               ("INFO", "copy(<w>/dir/keep.log, vuro://<dst>/keep.log): OK!"),
               ("INFO", "copy(<w>/dir/other.log, vuro://<dst>/other.log): OK!"),
               ("INFO", "copy(<w>/dir/sub/b.txt, vuro://<dst>/sub/b.txt): OK!"),
               ("INFO", "copy(<w>/dir/sub/x.tmp, vuro://<dst>/sub/x.tmp): OK!")],
     "console": ("INFO", "Helpers.Local2vuroCopy(./dir, vuro://<dst>): OK!"),
     "check": uploaded({"a.txt": b"A", "keep.log": b"K", "other.log": b"O",
                         "sub/b.txt": b"B", "sub/x.tmp": b"T"})},
    {"name": "exclude with include rescue, prefix", "files": TREE,
     "args": ["--recursive", "--exclude", r"\.tmp$", "--exclude", r"\.log$", "--include",
              "^keep", "dir", "vuro://<dst>"], "status": 0,
     "audit": [("INFO", "copy(<w>/dir/a.txt, vuro://<dst>/a.txt): OK!"),
               ("INFO", "copy(<w>/dir/keep.log, vuro://<dst>/keep.log): OK!"),
               ("INFO", "copy(<w>/dir/sub/b.txt, vuro://<dst>/sub/b.txt): OK!")],
     "console": ("INFO", "Helpers.Local2vuroCopy(dir, vuro://<dst>): OK!"),
     "check": uploaded({"a.txt": b"A", "keep.log": b"K", "sub/b.txt": b"B"})},
    {"name": "prefix on the relative name", "files": TREE,
     "args": ["--recursive", "--prefix", "sub/", "dir", "vuro://<dst>"], "status": 0,
     "audit": [("INFO", "copy(<w>/dir/sub/b.txt, vuro://<dst>/sub/b.txt): OK!"),
               ("INFO", "copy(<w>/dir/sub/x.tmp, vuro://<dst>/sub/x.tmp): OK!")],
     "console": ("INFO", "Helpers.Local2vuroCopy(dir, vuro://<dst>): OK!"),
     "check": uploaded({"sub/b.txt": b"B", "sub/x.tmp": b"T"})},
    {"name": "folder without --recursive", "files": TREE,
     "args": ["dir", "vuro://<dst>"], "status": 1, "audit": [],
     "console": ("ERROR", "Helpers.Local2vuroCopy(dir, vuro://<dst>): <w>/dir is a directory "
                          "(not copied). Please using --recursive option."),
     "check": bucket_is({})},
    {"name": "folder to an object", "files": TREE,
     "args": ["--recursive", "dir", "vuro://<dst>/k"], "status": 1, "audit": [],
     "console": ("ERROR", "Helpers.Local2vuroCopy(dir, vuro://<dst>/k): <w>/dir is a directory "
                          "and vuro://<dst>/k is an object (not copied)."),
     "check": bucket_is({})},
    {"name": "link to a folder as source", "cwd": True,
     "files": {"real/f.txt": b"F", "dirlink": ("link", "real")},
     "args": ["--recursive", "dirlink", "vuro://<dst>"], "status": 0,
     "audit": [("INFO", "copy(<w>/dirlink/f.txt, vuro://<dst>/f.txt): OK!")],
     "console": ("INFO", "Helpers.Local2vuroCopy(dirlink, vuro://<dst>): OK!"),
     "check": uploaded({"f.txt": b"F"})},
    {"name": "named pipe in the tree is skipped", "cwd": True,
     "files": {"dir/a.txt": b"A", "dir/pipe": "fifo", "dir/z.txt": b"Z"},
     "args": ["--recursive", "dir", "vuro://<dst>"], "status": 0,
     "audit": [("INFO", "copy(<w>/dir/a.txt, vuro://<dst>/a.txt): OK!"),
               ("ERROR", "copy(<w>/dir/pipe, vuro://<dst>/pipe): not a regular file (skipped)"),
               ("INFO", "copy(<w>/dir/z.txt, vuro://<dst>/z.txt): OK!")],
     "console": ("INFO", "Helpers.Local2vuroCopy(dir, vuro://<dst>): OK!"),
     "check": uploaded({"a.txt": b"A", "z.txt": b"Z"})},
    {"name": "existing object refused", "files": {"f.txt": b"new"},
     "dst_objs": {"f.txt": b"old"},
     "args": ["f.txt", "vuro://<dst>/f.txt"], "status": 1, "audit": [],
     "console": ("WARN", "The destination of vuro://<dst>/f.txt has been existed!"),
     "check": bucket_is({"f.txt": b"old"})},
    {"name": "existing object with --force", "files": {"f.txt": b"new"},
     "dst_objs": {"f.txt": b"old"},
     "args": ["--force", "f.txt", "vuro://<dst>/f.txt"], "status": 0,
     "audit": [("INFO", "copy(<w>/f.txt, vuro://<dst>/f.txt): OK!")],
     "console": ("INFO", "Helpers.Local2vuroCopy(f.txt, vuro://<dst>/f.txt): OK!"),
     "check": uploaded({"f.txt": b"new"})},
    {"name": "an existing bucket alone is never refused", "cwd": True,
     "files": {"f.txt": b"new"}, "dst_objs": {"f.txt": b"old"},
     "args": ["f.txt", "vuro://<dst>/"], "status": 0,
     "audit": [("INFO", "copy(<w>/f.txt, vuro://<dst>/f.txt): OK!")],
     "console": ("INFO", "Helpers.Local2vuroCopy(f.txt, vuro://<dst>): OK!"),
     "check": uploaded({"f.txt": b"new"})},
]

OBJS = {"a.txt": b"A", "photos/1.jpg": b"P1", "photos/2.png": b"P2", "x/y/z.tmp": b"Z"}

DOWNLOAD_CASES = [
    {"name": "single object to a file", "objs": OBJS,
     "args": ["vuro://<src>/photos/1.jpg", "out.jpg"], "status": 0,
     "audit": [("INFO", "copy(vuro://<src>/photos/1.jpg, <w>/out.jpg): OK!")],
     "console": ("INFO", "Helpers.Vuro2localCopy(vuro://<src>/photos/1.jpg, out.jpg): OK!"),
     "check": local_tree_is("", {"out.jpg": b"P1"})},
    {"name": "single object into a missing folder", "objs": OBJS,
     "args": ["vuro://<src>/a.txt", "nodir/out.txt"], "status": 1, "audit": [],
     "console": ("ERROR", "Helpers.Vuro2localCopy(vuro://<src>/a.txt, nodir/out.txt): "
                          "open <w>/nodir/out.txt: No such file or directory"),
     "check": local_tree_is("", {})},
    {"name": "whole bucket", "objs": OBJS,
     "args": ["vuro://<src>", "out/sub"], "status": 0,
     "audit": [("INFO", "copy(vuro://<src>/a.txt, <w>/out/sub/a.txt): OK!"),
               ("INFO", "copy(vuro://<src>/photos/1.jpg, <w>/out/sub/photos/1.jpg): OK!"),
               ("INFO", "copy(vuro://<src>/photos/2.png, <w>/out/sub/photos/2.png): OK!"),
               ("INFO", "copy(vuro://<src>/x/y/z.tmp, <w>/out/sub/x/y/z.tmp): OK!")],
     "console": ("INFO", "Helpers.Vuro2localCopy(vuro://<src>, out/sub): OK!"),
     "check": local_tree_is("out/sub", {"a.txt": b"A", "photos": "dir", "photos/1.jpg": b"P1",
                                        "photos/2.png": b"P2", "x": "dir", "x/y": "dir",
                                        "x/y/z.tmp": b"Z"})},
    {"name": "prefix and exclude", "objs": OBJS,
     "args": ["--prefix", "photos", "--exclude", r"\.png$", "vuro://<src>/", "out"],
     "status": 0,
     "audit": [("INFO", "copy(vuro://<src>/photos/1.jpg, <w>/out/photos/1.jpg): OK!")],
     "console": ("INFO", "Helpers.Vuro2localCopy(vuro://<src>, out): OK!"),
     "check": local_tree_is("out", {"photos": "dir", "photos/1.jpg": b"P1"})},
    {"name": "include rescue", "objs": OBJS,
     "args": ["--exclude", "", "--include", "^x/", "vuro://<src>", "out"], "status": 0,
     "audit": [("INFO", "copy(vuro://<src>/x/y/z.tmp, <w>/out/x/y/z.tmp): OK!")],
     "console": ("INFO", "Helpers.Vuro2localCopy(vuro://<src>, out): OK!"),
     "check": local_tree_is("out", {"x": "dir", "x/y": "dir", "x/y/z.tmp": b"Z"})},
    # A key ending in "/" that holds bytes has a folder as its target: the
    # copy stops there.
    {"name": "key ending in a slash", "cwd": True,
     "objs": {"a.txt": b"A", "photos/": b"P", "z.txt": b"Z"},
     "args": ["vuro://<src>", "out"], "status": 1,
     "audit": [("INFO", "copy(vuro://<src>/a.txt, <w>/out/a.txt): OK!")],
     "console": ("ERROR", "Helpers.Vuro2localCopy(vuro://<src>, out): open <w>/out/photos: "
                          "Is a directory"),
     "check": local_tree_is("out", {"a.txt": b"A", "photos": "dir"})},
    {"name": "existing file refused", "objs": OBJS, "files": {"out.txt": b"old"},
     "args": ["vuro://<src>/a.txt", "out.txt"], "status": 1, "audit": [],
     "console": ("WARN", "The destination of out.txt has been existed!"),
     "check": local_tree_is("", {"out.txt": b"old"})},
    {"name": "existing file with --force", "objs": OBJS,
     "files": {"out.txt": b"old"},
     "args": ["--force", "vuro://<src>/a.txt", "out.txt"], "status": 0,
     "audit": [("INFO", "copy(vuro://<src>/a.txt, <w>/out.txt): OK!")],
     "console": ("INFO", "Helpers.Vuro2localCopy(vuro://<src>/a.txt, out.txt): OK!"),
     "check": local_tree_is("", {"out.txt": b"A"})},
    {"name": "missing object", "objs": OBJS,
     "args": ["vuro://<src>/nothing", "out.txt"], "status": 1, "audit": [],
     "console": ("ERROR", "Helpers.ParseAndCheckVuroUri(?, vuro://<src>/nothing): The "
                          "requested object is missing or you do not have access right!"),
     "check": local_tree_is("", {})},
]

SERVER_SIDE_CASES = [
    {"name": "single object, same key", "objs": OBJS,
     "args": ["vuro://<src>/photos/1.jpg", "vuro://<dst>"], "status": 0,
     "audit": [("INFO", "copy(vuro://<src>/photos/1.jpg, vuro://<dst>/photos/1.jpg): OK!")],
     "console": ("INFO", "Helpers.Vuro2vuroCopy(vuro://<src>/photos/1.jpg, vuro://<dst>): OK!"),
     "check": copied({"photos/1.jpg": b"P1"}, [("photos/1.jpg", "photos/1.jpg")])},
    {"name": "single object, new key", "objs": OBJS,
     "args": ["vuro://<src>/a.txt", "vuro://<dst>/n/m.bin"], "status": 0,
     "audit": [("INFO", "copy(vuro://<src>/a.txt, vuro://<dst>/n/m.bin): OK!")],
     "console": ("INFO", "Helpers.Vuro2vuroCopy(vuro://<src>/a.txt, vuro://<dst>/n/m.bin): OK!"),
     "check": copied({"n/m.bin": b"A"}, [("n/m.bin", "a.txt")])},
    {"name": "whole bucket", "objs": OBJS,
     "args": ["vuro://<src>", "vuro://<dst>"], "status": 0,
     "audit": [("INFO", f"copy(vuro://<src>/{k}, vuro://<dst>/{k}): OK!") for k in sorted(OBJS)],
     "console": ("INFO", "Helpers.Vuro2vuroCopy(vuro://<src>, vuro://<dst>): OK!"),
     "check": copied(OBJS, [(k, k) for k in sorted(OBJS)])},
    {"name": "exclude and prefix", "objs": OBJS,
     "args": ["--prefix", "photos", "--exclude", r"\.jpg$", "vuro://<src>", "vuro://<dst>"],
     "status": 0,
     "audit": [("INFO", "copy(vuro://<src>/photos/2.png, vuro://<dst>/photos/2.png): OK!")],
     "console": ("INFO", "Helpers.Vuro2vuroCopy(vuro://<src>, vuro://<dst>): OK!"),
     "check": copied({"photos/2.png": b"P2"}, [("photos/2.png", "photos/2.png")])},
    {"name": "include rescue", "objs": OBJS,
     "args": ["--exclude", "[.]", "--include", "tmp", "vuro://<src>", "vuro://<dst>"],
     "status": 0,
     "audit": [("INFO", "copy(vuro://<src>/x/y/z.tmp, vuro://<dst>/x/y/z.tmp): OK!")],
     "console": ("INFO", "Helpers.Vuro2vuroCopy(vuro://<src>, vuro://<dst>): OK!"),
     "check": copied({"x/y/z.tmp": b"Z"}, [("x/y/z.tmp", "x/y/z.tmp")])},
    {"name": "bucket to an object", "objs": OBJS,
     "args": ["vuro://<src>", "vuro://<dst>/n"], "status": 1, "audit": [],
     "console": ("ERROR", "Helpers.Vuro2vuroCopy(vuro://<src>, vuro://<dst>/n): vuro://<src> "
                          "is a bucket and vuro://<dst>/n is an object (not copied)."),
     "check": copied({}, [])},
    {"name": "existing object refused", "objs": OBJS, "dst_objs": {"a.txt": b"old"},
     "args": ["vuro://<src>/a.txt", "vuro://<dst>/a.txt"], "status": 1, "audit": [],
     "console": ("WARN", "The destination of vuro://<dst>/a.txt has been existed!"),
     "check": copied({"a.txt": b"old"}, [])},
    {"name": "existing object with --force", "objs": OBJS, "dst_objs": {"a.txt": b"old"},
     "args": ["--force", "vuro://<src>/a.txt", "vuro://<dst>/a.txt"], "status": 0,
     "audit": [("INFO", "copy(vuro://<src>/a.txt, vuro://<dst>/a.txt): OK!")],
     "console": ("INFO", "Helpers.Vuro2vuroCopy(vuro://<src>/a.txt, vuro://<dst>/a.txt): OK!"),
     "check": copied({"a.txt": b"A"}, [("a.txt", "a.txt")])},
    {"name": "missing source bucket", "objs": {},
     "args": ["vuro://no-such-bucket-here", "vuro://<dst>"], "status": 1, "audit": [],
     "console": ("ERROR", "Helpers.ParseAndCheckVuroUri(?, vuro://no-such-bucket-here): The "
                          "requested bucket is missing or you do not have access right!"),
     "check": copied({}, [])},
]


class LocalToLocal(CopyCase):
    def test_table(self):
        self.run_table(LOCAL_CASES, fill)


class LocalToStorage(CopyCase):
    def test_table(self):
        self.run_table(UPLOAD_CASES, fill)


class StorageToLocal(CopyCase):
    def test_table(self):
        self.run_table(DOWNLOAD_CASES, fill)


class StorageToStorage(CopyCase):
    def test_table(self):
        self.run_table(SERVER_SIDE_CASES, fill)


class Paging(CopyCase):
    """250 objects are listed in three pages of at most 100 keys."""

    def test_three_pages(self):
        src, dst = new_bucket(self.moto, "src"), new_bucket(self.moto, "dst")
        keys = [f"k{i:03d}" for i in range(250)]
        self.put(src, {k: k.encode() for k in keys})
        for args, check in (
                (["vuro://" + src, "vuro://" + dst],
                 lambda: self.assertEqual({k: k.encode() for k in keys}, objects(self.s3, dst))),
                (["vuro://" + src, "out"],
                 lambda: self.assertEqual({k: k.encode() for k in keys}, tree(self.w("out"))))):
            with self.subTest(args[1]):
                self.clear_audit()
                self.layer.clear_requests()
                r = self.cp(*args)
                self.assertEqual(0, r.status, r.stderr)
                check()
                lists = [q for q in self.layer.requests
                         if q.method == "GET" and q.path == "/" + src and q.query]
                self.assertEqual(3, len(lists), lists)
                queries = [urllib.parse.parse_qs(q.query, keep_blank_values=True) for q in lists]
                for q in queries:
                    self.assertEqual(["100"], q["max-keys"])
                    self.assertNotIn("delimiter", q)
                    self.assertNotIn("prefix", q)
                self.assertEqual([""], queries[0]["marker"])
                audit = self.audit()
                pages = [m for _, m in audit if m.startswith("OK! ")]
                self.assertEqual(2, len(pages), pages)
                # Each page line names the marker of the request that follows it.
                for line, q in zip(pages, queries[1:]):
                    self.assertEqual(f"OK! {{NextMarker: {q['marker'][0]}, IsTruncated: true}}",
                                     line)
                self.assertEqual(252, len(audit))
                self.assertEqual(("INFO", pages[0]), audit[100])
                self.assertEqual(("INFO", pages[1]), audit[201])


def listing_xml(bucket, keys, truncated, next_marker=None):
    contents = "".join(f"<Contents><Key>{k}</Key><Size>1</Size></Contents>" for k in keys)
    marker = f"<NextMarker>{next_marker}</NextMarker>" if next_marker is not None else ""
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<ListBucketResult '
            'xmlns="http://s3.amazonaws.com/doc/2006-03-01/">'
            f"<Name>{bucket}</Name><Prefix></Prefix><Marker></Marker><MaxKeys>100</MaxKeys>"
            f"<IsTruncated>{'true' if truncated else 'false'}</IsTruncated>{marker}{contents}"
            "</ListBucketResult>")


class HandMadePages(CopyCase):
    """Truncated first pages served by the layer; later pages come from moto."""

    CASES = [
        # (name, keys of page 1, NextMarker, status, keys copied, markers sent)
        ("the last key outranks NextMarker", ["a1"], "a2", 0, ["a1", "a2", "b1"], ["", "a1"]),
        ("NextMarker of a page without keys", [], "a2", 0, ["b1"], ["", "a2"]),
        ("no NextMarker: on from the last key", ["a1", "a2"], None, 0,
         ["a1", "a2", "b1"], ["", "a2"]),
        ("empty NextMarker: on from the last key", ["a1"], "", 0,
         ["a1", "a2", "b1"], ["", "a1"]),
        ("a page that cannot move on", [], None, 1, [], [""]),
    ]

    def test_pages(self):
        for name, page, next_marker, status, want, markers in self.CASES:
            with self.subTest(name):
                src, dst = new_bucket(self.moto, "src"), new_bucket(self.moto, "dst")
                self.put(src, {"a1": b"1", "a2": b"2", "b1": b"3"})
                self.clear_audit()
                self.layer.clear_rules()
                self.layer.clear_requests()
                self.layer.add_rule("GET", "/" + src, "encoding-type=url&marker=&max-keys=100",
                                    body=listing_xml(src, page, True, next_marker))
                r = self.cp("vuro://" + src, "vuro://" + dst)
                self.assertEqual(status, r.status, r.stderr)
                self.assertEqual(sorted(want), sorted(objects(self.s3, dst)))
                sent = [urllib.parse.parse_qs(q.query, keep_blank_values=True)["marker"][0]
                        for q in self.layer.requests if q.method == "GET" and q.path == "/" + src]
                self.assertEqual(markers, sent)
                pages = [m for _, m in self.audit() if m.startswith("OK! ")]
                self.assertEqual([f"OK! {{NextMarker: {m}, IsTruncated: true}}"
                                  for m in markers[1:]], pages)
                if status:
                    self.assertEqual(
                        ("ERROR", f"Helpers.Vuro2vuroCopy(vuro://{src}, vuro://{dst}): "
                                  f"ListObjects(vuro://{src}): the listing is marked truncated "
                                  'but does not move past the marker ""'),
                        self.last_log(r.stderr))


class CommandChecks(CopyCase):
    def test_missing_audit_folder_stops_with_status_2(self):
        self.home.write_config({"endpoint": self.layer.endpoint, "region": "cn-east-1",
                                "auditlog": os.path.join(self.home.root, "no-such-folder")})
        make_files(self.w(), {"a.txt": b"A"})
        self.layer.clear_requests()
        r = self.cp("a.txt", "b.txt")
        self.assertEqual(2, r.status, r.stderr)
        self.assertIn("Init audit logger with Failed to open log file " +
                      os.path.join(self.home.root, "no-such-folder"), r.stderr)
        self.assertFalse(os.path.exists(self.w("b.txt")))
        self.assertEqual([], self.layer.requests)

    def test_argument_faults(self):
        for args in (["a"], ["", "b"]):
            with self.subTest(args=args):
                r = self.cp(*args)
                self.assertEqual(1, r.status, r.stderr)
                self.assertEqual(("WARN", "Both source and destination are required of copy!"),
                                 self.last_log(r.stderr))
                self.assertIn(b"copy", r.stdout)  # the help screen
                self.assertEqual([], os.listdir(self.audit_dir))
        r = self.cp("VURO://b/k", "out")
        self.assertEqual(1, r.status, r.stderr)
        self.assertEqual([], log_entries(r.stderr))
        self.assertIn("Missing source of copy!", r.stderr)
        self.assertEqual(1, len(os.listdir(self.audit_dir)))  # opened, left empty
        self.assertEqual([], self.audit())

    def test_invalid_regular_expression_copies_nothing(self):
        dst = new_bucket(self.moto, "dst")
        make_files(self.w(), {"dir/a.txt": b"A"})
        for pattern in ("(", "a**"):
            for flag in ("--include", "--exclude"):
                with self.subTest(pattern=pattern, flag=flag):
                    r = self.cp("--recursive", flag, pattern, "dir", "vuro://" + dst)
                    self.assertEqual(1, r.status, r.stderr)
                    level, msg = self.last_log(r.stderr)
                    self.assertEqual("ERROR", level)
                    self.assertRegex(msg, "^" + re.escape(f"NewFilterWithPrefix({pattern}): "
                                                          "invalid regular expression: ") + ".+")
                    self.assertNotIn("re2/", r.stderr)  # RE2's own log stays quiet
                    self.assertEqual({}, objects(self.s3, dst))
                    r = self.cp("--recursive", flag, pattern, "dir", "out")
                    self.assertEqual(1, r.status, r.stderr)
                    self.assertFalse(os.path.exists(self.w("out")))

    def test_sync_only_warns(self):
        for args in ([], ["a", "b"], ["--include", "x", "vuro://nobucket", "."]):
            with self.subTest(args=args):
                self.layer.clear_requests()
                r = self.home.run("sync", *args)
                self.assertEqual(0, r.status, r.stderr)
                self.assertLevels(r.stderr, [("WARN", "Not Implemented!")])
                self.assertEqual([], self.layer.requests)

    def test_failed_download_leaves_the_existing_file_alone(self):
        src = new_bucket(self.moto, "src")
        self.put(src, {"a.txt": b"new"})
        make_files(self.w(), {"out.txt": b"old"})
        self.layer.add_rule("GET", f"/{src}/a.txt", None, status=403,
                            body=s3_error_xml("AccessDenied", "Access Denied"), times=None)
        r = self.cp("--force", f"vuro://{src}/a.txt", "out.txt")
        self.assertEqual(1, r.status, r.stderr)
        level, msg = self.last_log(r.stderr)
        self.assertEqual("ERROR", level)
        self.assertTrue(msg.startswith(f"Helpers.Vuro2localCopy(vuro://{src}/a.txt, out.txt): "
                                       "AccessDenied: Access Denied"), msg)
        self.assertEqual({"out.txt": b"old"}, tree(self.w()))  # no temporary file either
        self.assertEqual([], self.audit())

    def test_upload_to_a_missing_bucket_fails_in_the_engine(self):
        make_files(self.w(), {"f.txt": b"F"})
        r = self.cp("f.txt", "vuro://no-such-bucket-up/f.txt")
        self.assertEqual(1, r.status, r.stderr)
        level, msg = self.last_log(r.stderr)
        self.assertEqual("ERROR", level)
        self.assertTrue(msg.startswith("Helpers.Local2vuroCopy(f.txt, vuro://no-such-bucket-up/"
                                       "f.txt): NoSuchBucket: "), msg)
        [(alevel, amsg)] = self.audit()
        self.assertEqual("ERROR", alevel)
        self.assertTrue(amsg.startswith(f"copy({self.w('f.txt')}, vuro://no-such-bucket-up/f.txt)"
                                        ": NoSuchBucket: "), amsg)


class WithoutSignatureCheck(CopyCase):
    """What moto's own signature check refuses although it is signed right
    (keys with + = * or non-ASCII characters, and a "/" inside a query value
    such as prefix=photos%2F, which botocore's own requests trip over too)
    runs against a moto without that check."""

    @classmethod
    def setUpClass(cls):
        m = backend(auth=False)
        cls.server = (m, Layer.for_backend(m, check_signature=False).start())

    @classmethod
    def tearDownClass(cls):
        cls.server[1].stop()
        cls.server[0].stop()

    KEYS = ["with space.txt", "plus+sign", "eq=and*star", "\u4e2d\u6587/\u00e9t\u00e9.txt",
            "per%cent", "q?mark#hash"]

    def test_storage_to_storage_keeps_keys(self):
        src, dst = new_bucket(self.moto, "src"), new_bucket(self.moto, "dst")
        want = {k: f"data {i}".encode() for i, k in enumerate(self.KEYS)}
        self.put(src, want)
        r = self.cp("vuro://" + src, "vuro://" + dst)
        self.assertEqual(0, r.status, r.stderr)
        self.assertEqual(want, objects(self.s3, dst))
        self.assertEqual(sorted(f"copy(vuro://{src}/{k}, vuro://{dst}/{k}): OK!" for k in want),
                         sorted(m for _, m in self.audit()))
        # The copy source travels percent-encoded, slashes kept.
        sources = sorted(q.headers["x-amz-copy-source"] for q in self.layer.requests
                         if q.method == "PUT" and "x-amz-copy-source" in q.headers)
        self.assertEqual(sorted(f"/{src}/" + urllib.parse.quote(k, safe="/-_.~") for k in want),
                         sources)
        # A single object named by a percent-encoded URI.
        key = "\u4e2d\u6587/\u00e9t\u00e9.txt"
        r = self.cp("vuro://" + src + "/" + urllib.parse.quote(key), "vuro://" + dst + "/copy+1")
        self.assertEqual(0, r.status, r.stderr)
        self.assertEqual(want[key], objects(self.s3, dst)["copy+1"])

    def test_key_escaping_the_root_is_refused(self):
        src = new_bucket(self.moto, "src")
        self.put(src, {"-first.txt": b"1", "../escape.txt": b"E", "ok.txt": b"O"})
        r = self.cp("vuro://" + src, "out")
        self.assertEqual(1, r.status, r.stderr)
        self.assertEqual(("ERROR", f"Helpers.Vuro2localCopy(vuro://{src}, out): refusing key "
                                   f"\"../escape.txt\": its target is outside {self.w('out')}"),
                         self.last_log(r.stderr))
        self.assertEqual({"-first.txt": b"1"}, tree(self.w("out")))
        self.assertFalse(os.path.exists(self.w("escape.txt")))
        self.assertEqual([("INFO", f"copy(vuro://{src}/-first.txt, {self.w('out')}/-first.txt)"
                                   ": OK!")], self.audit())

        src2 = new_bucket(self.moto, "src")
        self.put(src2, {"a/../../x.txt": b"X"})
        r = self.cp("--force", "vuro://" + src2, "out")
        self.assertEqual(1, r.status, r.stderr)
        self.assertIn('refusing key "a/../../x.txt"', r.stderr)
        self.assertFalse(os.path.exists(self.w("x.txt")))
        self.assertFalse(os.path.exists(self.w("out/a")))

    def test_prefix_goes_into_the_listing(self):
        src = new_bucket(self.moto, "src")
        self.put(src, {"photos/a": b"a", "other": b"o"})
        r = self.cp("--prefix", "photos/", "vuro://" + src, "out")
        self.assertEqual(0, r.status, r.stderr)
        self.assertEqual({"photos": "dir", "photos/a": b"a"}, tree(self.w("out")))
        lists = [urllib.parse.parse_qs(q.query, keep_blank_values=True)
                 for q in self.layer.requests if q.method == "GET" and q.path == "/" + src]
        self.assertEqual([{"encoding-type": ["url"], "marker": [""], "max-keys": ["100"],
                           "prefix": ["photos/"]}], lists)


if __name__ == "__main__":
    unittest.main()
