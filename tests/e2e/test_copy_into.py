"""End-to-end tests of `copy` into folders: a storage key ending in "/", an
existing local folder, a key prefix for a tree or a whole bucket; the short
flags -r and -f; and the content types that uploads and server-side copies
leave on the objects.  Through our layer in front of moto with signatures
checked."""

import os
import unittest

from harness import Home, Layer, backend, help_rows, help_sections
from test_copy import CopyCase, fill, new_bucket, objects, tree
from test_startup import COPY_FLAGS

moto = layer = None

PNG = b"\x89PNG\r\n\x1a\n"


def setUpModule():
    global moto, layer
    moto = backend(auth=True)
    layer = Layer.for_backend(moto).start()


def tearDownModule():
    if layer:
        layer.stop()
    if moto:
        moto.stop()


class IntoCase(CopyCase):
    @classmethod
    def setUpClass(cls):
        cls.server = (moto, layer)


def local_is(rel, want):
    def check(t, ctx):
        t.assertEqual(want, tree(os.path.join(ctx["w"], rel)))
    return check


def bucket_has(want, types=None):
    """The destination bucket holds exactly `want`; each key of `types`
    carries that content type."""
    def check(t, ctx):
        t.assertEqual(want, objects(t.s3, ctx["dst"]))
        for key, ctype in (types or {}).items():
            t.assertEqual(ctype, t.s3.head_object(Bucket=ctx["dst"], Key=key)["ContentType"], key)
    return check


PHOTOS = {"photos/a.html": b"<p>", "photos/b.png": PNG, "photos/sub/c.unknown": b"C"}

UPLOAD_CASES = [
    {"name": "file into a folder key", "files": {"f.txt": b"F"},
     "args": ["f.txt", "vuro://<dst>/dir/"], "status": 0,
     "audit": [("INFO", "copy(<w>/f.txt, vuro://<dst>/dir/f.txt): OK!")],
     "console": ("INFO", "Helpers.Local2vuroCopy(f.txt, vuro://<dst>/dir/f.txt): OK!"),
     "check": bucket_has({"dir/f.txt": b"F"}, {"dir/f.txt": "text/plain"})},
    # A folder marker at the key is no reason to refuse; the file goes inside.
    {"name": "file from a sub folder next to a folder marker",
     "files": {"d/e/g.png": PNG}, "dst_objs": {"dir/": b""},
     "args": ["./d/e/g.png", "vuro://<dst>/dir/"], "status": 0,
     "audit": [("INFO", "copy(<w>/d/e/g.png, vuro://<dst>/dir/g.png): OK!")],
     "console": ("INFO", "Helpers.Local2vuroCopy(./d/e/g.png, vuro://<dst>/dir/g.png): OK!"),
     "check": bucket_has({"dir/": b"", "dir/g.png": PNG}, {"dir/g.png": "image/png"})},
    {"name": "existing object at the final key refused",
     "files": {"f.txt": b"new"}, "dst_objs": {"dir/f.txt": b"old"},
     "args": ["f.txt", "vuro://<dst>/dir/"], "status": 1, "audit": [],
     "console": ("WARN", "The destination of vuro://<dst>/dir/f.txt has been existed!"),
     "check": bucket_has({"dir/f.txt": b"old"})},
    {"name": "existing object at the final key with -f",
     "files": {"f.txt": b"new"}, "dst_objs": {"dir/f.txt": b"old"},
     "args": ["-f", "f.txt", "vuro://<dst>/dir/"], "status": 0,
     "audit": [("INFO", "copy(<w>/f.txt, vuro://<dst>/dir/f.txt): OK!")],
     "console": ("INFO", "Helpers.Local2vuroCopy(f.txt, vuro://<dst>/dir/f.txt): OK!"),
     "check": bucket_has({"dir/f.txt": b"new"})},
    {"name": "a single file to a key without a slash keeps that key",
     "files": {"f.txt": b"F"},
     "args": ["f.txt", "vuro://<dst>/dir"], "status": 0,
     "audit": [("INFO", "copy(<w>/f.txt, vuro://<dst>/dir): OK!")],
     "console": ("INFO", "Helpers.Local2vuroCopy(f.txt, vuro://<dst>/dir): OK!"),
     "check": bucket_has({"dir": b"F"}, {"dir": "application/octet-stream"})},
    # Types guessed from each key; a folder marker at the prefix is kept and
    # does not refuse the copy.
    {"name": "tree below a prefix, -r after the arguments",
     "files": PHOTOS, "dst_objs": {"2016/": b""},
     "args": ["photos", "vuro://<dst>/2016/", "-r"], "status": 0,
     "audit": [("INFO", "copy(<w>/photos/a.html, vuro://<dst>/2016/a.html): OK!"),
               ("INFO", "copy(<w>/photos/b.png, vuro://<dst>/2016/b.png): OK!"),
               ("INFO", "copy(<w>/photos/sub/c.unknown, vuro://<dst>/2016/sub/c.unknown): OK!")],
     "console": ("INFO", "Helpers.Local2vuroCopy(photos, vuro://<dst>/2016): OK!"),
     "check": bucket_has({"2016/": b"", "2016/a.html": b"<p>", "2016/b.png": PNG,
                          "2016/sub/c.unknown": b"C"},
                         {"2016/a.html": "text/html", "2016/b.png": "image/png",
                          "2016/sub/c.unknown": "application/octet-stream"})},
    # The filter still sees the name relative to the folder, not the key.
    {"name": "tree below a deeper prefix, filtered by the relative name",
     "files": PHOTOS,
     "args": ["-r", "--prefix", "sub/", "photos/", "vuro://<dst>/y/2016/"], "status": 0,
     "audit": [("INFO", "copy(<w>/photos/sub/c.unknown, vuro://<dst>/y/2016/sub/c.unknown)"
                        ": OK!")],
     "console": ("INFO", "Helpers.Local2vuroCopy(photos/, vuro://<dst>/y/2016): OK!"),
     "check": bucket_has({"y/2016/sub/c.unknown": b"C"})},
    {"name": "special file in a tree below a prefix",
     "files": {"d/a.txt": b"A", "d/pipe": "fifo"},
     "args": ["-r", "d", "vuro://<dst>/p/"], "status": 0,
     "audit": [("INFO", "copy(<w>/d/a.txt, vuro://<dst>/p/a.txt): OK!"),
               ("ERROR", "copy(<w>/d/pipe, vuro://<dst>/p/pipe): not a regular file (skipped)")],
     "console": ("INFO", "Helpers.Local2vuroCopy(d, vuro://<dst>/p): OK!"),
     "check": bucket_has({"p/a.txt": b"A"}, {"p/a.txt": "text/plain"})},
    {"name": "tree to a key without a slash still refused", "files": PHOTOS,
     "args": ["-r", "photos", "vuro://<dst>/2016"], "status": 1, "audit": [],
     "console": ("ERROR", "Helpers.Local2vuroCopy(photos, vuro://<dst>/2016): <w>/photos is a "
                          "directory and vuro://<dst>/2016 is an object (not copied)."),
     "check": bucket_has({})},
]

OBJS = {"a.txt": b"A", "photos/": b"", "photos/1.jpg": b"P1", "x/y.txt": b"Y"}

DOWNLOAD_CASES = [
    {"name": "object into an existing folder", "objs": OBJS, "files": {"existing": "dir"},
     "args": ["vuro://<src>/x/y.txt", "existing"], "status": 0,
     "audit": [("INFO", "copy(vuro://<src>/x/y.txt, <w>/existing/y.txt): OK!")],
     "console": ("INFO", "Helpers.Vuro2localCopy(vuro://<src>/x/y.txt, existing/y.txt): OK!"),
     "check": local_is("existing", {"y.txt": b"Y"})},
    {"name": "folder written with a trailing slash", "objs": OBJS,
     "files": {"existing/keep": b"K"},
     "args": ["vuro://<src>/a.txt", "./existing/"], "status": 0,
     "audit": [("INFO", "copy(vuro://<src>/a.txt, <w>/existing/a.txt): OK!")],
     "console": ("INFO", "Helpers.Vuro2localCopy(vuro://<src>/a.txt, ./existing/a.txt): OK!"),
     "check": local_is("existing", {"keep": b"K", "a.txt": b"A"})},
    {"name": "existing file inside the folder refused", "objs": OBJS,
     "files": {"existing/y.txt": b"old"},
     "args": ["vuro://<src>/x/y.txt", "existing"], "status": 1, "audit": [],
     "console": ("WARN", "The destination of existing/y.txt has been existed!"),
     "check": local_is("existing", {"y.txt": b"old"})},
    {"name": "existing file inside the folder with -f", "objs": OBJS,
     "files": {"existing/y.txt": b"old"},
     "args": ["-f", "vuro://<src>/x/y.txt", "existing"], "status": 0,
     "audit": [("INFO", "copy(vuro://<src>/x/y.txt, <w>/existing/y.txt): OK!")],
     "console": ("INFO", "Helpers.Vuro2localCopy(vuro://<src>/x/y.txt, existing/y.txt): OK!"),
     "check": local_is("existing", {"y.txt": b"Y"})},
    {"name": "whole bucket into an existing folder still refused", "objs": OBJS,
     "files": {"existing": "dir"},
     "args": ["vuro://<src>", "existing"], "status": 1, "audit": [],
     "console": ("WARN", "The destination of existing has been existed!"),
     "check": local_is("existing", {})},
]

LOCAL_CASES = [
    {"name": "file into an existing folder", "files": {"f.txt": b"F", "existing": "dir"},
     "args": ["f.txt", "existing"], "status": 0,
     "audit": [("INFO", "copy(<w>/f.txt, existing/f.txt): OK!")],
     "console": ("INFO", "Helpers.LocalCopy(f.txt, existing/f.txt, false, ?): OK!"),
     "check": local_is("", {"f.txt": b"F", "existing": "dir", "existing/f.txt": b"F"})},
    {"name": "file from elsewhere into an absolute folder",
     "files": {"d/f.txt": b"F", "existing": "dir"},
     "args": ["d/f.txt", "<w>/existing"], "status": 0,
     "audit": [("INFO", "copy(<w>/d/f.txt, <w>/existing/f.txt): OK!")],
     "console": ("INFO", "Helpers.LocalCopy(d/f.txt, <w>/existing/f.txt, false, ?): OK!"),
     "check": local_is("existing", {"f.txt": b"F"})},
    {"name": "existing file inside the folder refused",
     "files": {"f.txt": b"new", "existing/f.txt": b"old"},
     "args": ["f.txt", "existing"], "status": 1, "audit": [],
     "console": ("WARN", "The destination of existing/f.txt has been existed!"),
     "check": local_is("existing", {"f.txt": b"old"})},
    {"name": "existing file inside the folder with -f",
     "files": {"f.txt": b"new", "existing/f.txt": b"old"},
     "args": ["f.txt", "existing", "-f"], "status": 0,
     "audit": [("INFO", "copy(<w>/f.txt, existing/f.txt): OK!")],
     "console": ("INFO", "Helpers.LocalCopy(f.txt, existing/f.txt, false, ?): OK!"),
     "check": local_is("existing", {"f.txt": b"new"})},
    # Into its own folder the file would replace itself.
    {"name": "file into its own folder", "files": {"f.txt": b"keep"},
     "args": ["-f", "f.txt", "."], "status": 1, "audit": [],
     "console": ("ERROR", "Helpers.LocalCopy(f.txt, ./f.txt, false, ?): f.txt and ./f.txt "
                          "are identical (not copied)."),
     "check": local_is("", {"f.txt": b"keep"})},
    {"name": "tree into an existing folder still refused",
     "files": {"d/a.txt": b"A", "existing": "dir"},
     "args": ["-r", "d", "existing"], "status": 1, "audit": [],
     "console": ("WARN", "The destination of existing has been existed!"),
     "check": local_is("existing", {})},
]

SERVER_SIDE_CASES = [
    {"name": "object into a folder key", "objs": OBJS,
     "args": ["vuro://<src>/x/y.txt", "vuro://<dst>/dir/"], "status": 0,
     "audit": [("INFO", "copy(vuro://<src>/x/y.txt, vuro://<dst>/dir/y.txt): OK!")],
     "console": ("INFO", "Helpers.Vuro2vuroCopy(vuro://<src>/x/y.txt, vuro://<dst>/dir/y.txt)"
                         ": OK!"),
     "check": bucket_has({"dir/y.txt": b"Y"})},
    {"name": "folder marker into a folder key stays a marker", "objs": OBJS,
     "args": ["vuro://<src>/photos/", "vuro://<dst>/dir/"], "status": 0,
     "audit": [("INFO", "copy(vuro://<src>/photos/, vuro://<dst>/dir/photos/): OK!")],
     "console": ("INFO", "Helpers.Vuro2vuroCopy(vuro://<src>/photos, vuro://<dst>/dir/photos)"
                         ": OK!"),
     "check": bucket_has({"dir/photos/": b""})},
    {"name": "existing object at the final key refused", "objs": OBJS,
     "dst_objs": {"dir/y.txt": b"old"},
     "args": ["vuro://<src>/x/y.txt", "vuro://<dst>/dir/"], "status": 1, "audit": [],
     "console": ("WARN", "The destination of vuro://<dst>/dir/y.txt has been existed!"),
     "check": bucket_has({"dir/y.txt": b"old"})},
    {"name": "existing object at the final key with -f", "objs": OBJS,
     "dst_objs": {"dir/y.txt": b"old"},
     "args": ["-f", "vuro://<src>/x/y.txt", "vuro://<dst>/dir/"], "status": 0,
     "audit": [("INFO", "copy(vuro://<src>/x/y.txt, vuro://<dst>/dir/y.txt): OK!")],
     "console": ("INFO", "Helpers.Vuro2vuroCopy(vuro://<src>/x/y.txt, vuro://<dst>/dir/y.txt)"
                         ": OK!"),
     "check": bucket_has({"dir/y.txt": b"Y"})},
    # Listed keys keep their whole name below the prefix; the listed marker
    # photos/ is copied as itself, and the marker 2016/ does not refuse.
    {"name": "bucket below a prefix", "objs": OBJS, "dst_objs": {"2016/": b""},
     "args": ["vuro://<src>", "vuro://<dst>/2016/"], "status": 0,
     "audit": [("INFO", f"copy(vuro://<src>/{k}, vuro://<dst>/2016/{k}): OK!")
               for k in sorted(OBJS)],
     "console": ("INFO", "Helpers.Vuro2vuroCopy(vuro://<src>, vuro://<dst>/2016): OK!"),
     "check": bucket_has(dict({"2016/": b""}, **{"2016/" + k: v for k, v in OBJS.items()}))},
    {"name": "bucket below a prefix, filtered by the listed key", "objs": OBJS,
     "args": ["--prefix", "photos", "--exclude", "/$", "vuro://<src>/", "vuro://<dst>/b/"],
     "status": 0,
     "audit": [("INFO", "copy(vuro://<src>/photos/1.jpg, vuro://<dst>/b/photos/1.jpg): OK!")],
     "console": ("INFO", "Helpers.Vuro2vuroCopy(vuro://<src>, vuro://<dst>/b): OK!"),
     "check": bucket_has({"b/photos/1.jpg": b"P1"})},
    {"name": "bucket to a key without a slash still refused", "objs": OBJS,
     "args": ["vuro://<src>", "vuro://<dst>/2016"], "status": 1, "audit": [],
     "console": ("ERROR", "Helpers.Vuro2vuroCopy(vuro://<src>, vuro://<dst>/2016): vuro://<src> "
                          "is a bucket and vuro://<dst>/2016 is an object (not copied)."),
     "check": bucket_has({})},
]


class IntoFolders(IntoCase):
    def test_upload(self):
        self.run_table(UPLOAD_CASES, fill)

    def test_download(self):
        self.run_table(DOWNLOAD_CASES, fill)

    def test_local(self):
        self.run_table(LOCAL_CASES, fill)

    def test_server_side(self):
        self.run_table(SERVER_SIDE_CASES, fill)


class ServerSideContentTypes(IntoCase):
    """A server-side copy sends no content type of its own, and the copy
    keeps the source's, whatever its key would suggest."""

    def copy_requests(self):
        return [q for q in self.layer.requests
                if q.method == "PUT" and "x-amz-copy-source" in q.headers]

    def test_copies_keep_the_source_type(self):
        src = new_bucket(self.moto, "src")
        r = self.home.run("object", "put", "--content", "plain words", "--mime", "text/plain",
                          f"vuro://{src}/notes.bin")
        self.assertEqual(0, r.status, r.stderr)
        self.s3.put_object(Bucket=src, Key="pics/raw.dat", Body=PNG, ContentType="image/png")
        self.assertEqual("text/plain",
                         self.s3.head_object(Bucket=src, Key="notes.bin")["ContentType"])
        want = {"notes.bin": "text/plain", "pics/raw.dat": "image/png"}

        cases = [
            ("single object", lambda dst: [f"vuro://{src}/notes.bin", f"vuro://{dst}/n.html"],
             {"n.html": "text/plain"}),
            ("single object into a folder",
             lambda dst: [f"vuro://{src}/pics/raw.dat", f"vuro://{dst}/dir/"],
             {"dir/raw.dat": "image/png"}),
            ("whole bucket", lambda dst: [f"vuro://{src}", f"vuro://{dst}"], want),
            ("whole bucket below a prefix", lambda dst: [f"vuro://{src}", f"vuro://{dst}/p/"],
             {"p/" + k: v for k, v in want.items()}),
        ]
        for name, args, types in cases:
            with self.subTest(name):
                dst = new_bucket(self.moto, "dst")
                self.layer.clear_requests()
                r = self.cp(*args(dst))
                self.assertEqual(0, r.status, r.stderr)
                self.assertEqual(sorted(types), sorted(objects(self.s3, dst)))
                for key, ctype in types.items():
                    self.assertEqual(ctype,
                                     self.s3.head_object(Bucket=dst, Key=key)["ContentType"], key)
                sent = self.copy_requests()
                self.assertEqual(len(types), len(sent), sent)
                self.assertEqual([None] * len(sent),
                                 [q.headers.get("content-type") for q in sent])
                self.assertEqual([None] * len(sent),
                                 [q.headers.get("x-amz-metadata-directive") for q in sent])


class ShortFlagsInHelp(IntoCase):
    def test_copy_help_rows(self):
        for args in (["copy", "--help"], ["cp", "-h"], ["help", "copy"]):
            with self.subTest(args=args):
                r = self.home.run(*args)
                self.assertEqual(0, r.status, r.stderr)
                sections = help_sections(r.stdout.decode())
                options = [s for s in sections if s.header == "OPTIONS:"]
                self.assertEqual(1, len(options), sections)
                self.assertEqual(COPY_FLAGS, help_rows(options[0].lines, 3))

    def test_short_flags_of_other_commands_unchanged(self):
        # -f belongs to copy alone: object put keeps only --force.
        r = self.home.run("object", "put", "-f", "--content", "x", "vuro://nobucket/k")
        self.assertEqual(1, r.status, r.stderr)
        self.assertTrue(r.stdout.startswith(b"Incorrect Usage.\n\n"), r.stdout)
        self.assertIn("flag provided but not defined: -f", r.stderr)


if __name__ == "__main__":
    unittest.main()
