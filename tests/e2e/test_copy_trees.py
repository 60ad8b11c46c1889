"""End-to-end tests of copying whole trees: folder markers in a bucket
download, the name filter and left-out folders of a local recursive copy, a
file that cannot be read inside a tree, and a link given as the source."""

import os
import subprocess
import unittest

from harness import Layer, backend, rerizad_bin
from test_copy import CopyCase, fill, local_tree_is, make_files, tree, uploaded

moto = layer = None


def setUpModule():
    global moto, layer
    moto = backend(auth=True)
    layer = Layer.for_backend(moto).start()
    TreeCase.server = (moto, layer)


def tearDownModule():
    if layer:
        layer.stop()
    if moto:
        moto.stop()


class TreeCase(CopyCase):
    server = None  # set by setUpModule


# A bucket as a web console leaves it: zero-byte keys ending in "/" for the
# folders, some of them with nothing below.
MARKED = {"a.txt": b"A", "empty/": b"", "photos/": b"", "photos/1.jpg": b"P1",
          "x/y/": b"", "z.txt": b"Z"}

FOLDER_MARKER_CASES = [
    {"name": "markers make folders and the copy goes on", "objs": MARKED,
     "args": ["vuro://<src>", "out"], "status": 0,
     "audit": [("INFO", "copy(vuro://<src>/a.txt, <w>/out/a.txt): OK!"),
               ("INFO", "copy(vuro://<src>/empty/, <w>/out/empty): OK!"),
               ("INFO", "copy(vuro://<src>/photos/, <w>/out/photos): OK!"),
               ("INFO", "copy(vuro://<src>/photos/1.jpg, <w>/out/photos/1.jpg): OK!"),
               ("INFO", "copy(vuro://<src>/x/y/, <w>/out/x/y): OK!"),
               ("INFO", "copy(vuro://<src>/z.txt, <w>/out/z.txt): OK!")],
     "console": ("INFO", "Helpers.Vuro2localCopy(vuro://<src>, out): OK!"),
     "check": local_tree_is("out", {"a.txt": b"A", "empty": "dir", "photos": "dir",
                                    "photos/1.jpg": b"P1", "x": "dir", "x/y": "dir",
                                    "z.txt": b"Z"})},
    {"name": "a marker under the prefix", "objs": MARKED,
     "args": ["--prefix", "photos", "vuro://<src>", "out"], "status": 0,
     "audit": [("INFO", "copy(vuro://<src>/photos/, <w>/out/photos): OK!"),
               ("INFO", "copy(vuro://<src>/photos/1.jpg, <w>/out/photos/1.jpg): OK!")],
     "console": ("INFO", "Helpers.Vuro2localCopy(vuro://<src>, out): OK!"),
     "check": local_tree_is("out", {"photos": "dir", "photos/1.jpg": b"P1"})},
    {"name": "markers left out by the filter make no folder", "objs": MARKED,
     "args": ["--exclude", "/$", "vuro://<src>", "out"], "status": 0,
     "audit": [("INFO", "copy(vuro://<src>/a.txt, <w>/out/a.txt): OK!"),
               ("INFO", "copy(vuro://<src>/photos/1.jpg, <w>/out/photos/1.jpg): OK!"),
               ("INFO", "copy(vuro://<src>/z.txt, <w>/out/z.txt): OK!")],
     "console": ("INFO", "Helpers.Vuro2localCopy(vuro://<src>, out): OK!"),
     "check": local_tree_is("out", {"a.txt": b"A", "photos": "dir", "photos/1.jpg": b"P1",
                                    "z.txt": b"Z"})},
    # Bytes under a key ending in "/" have no file to go to.
    {"name": "a key ending in a slash that holds bytes still stops the copy",
     "objs": {"a.txt": b"A", "data/": b"not empty", "z.txt": b"Z"},
     "args": ["vuro://<src>", "out"], "status": 1,
     "audit": [("INFO", "copy(vuro://<src>/a.txt, <w>/out/a.txt): OK!")],
     "console": ("ERROR", "Helpers.Vuro2localCopy(vuro://<src>, out): open <w>/out/data: "
                          "Is a directory"),
     "check": local_tree_is("out", {"a.txt": b"A", "data": "dir"})},
]

# Names that tell a relative name from an absolute path: "^a" and "^sub/"
# match below the source folder only when the filter sees the relative name.
FILES = {"dir/a.txt": b"A", "dir/b.txt": b"B", "dir/sub/c.txt": b"C",
         "dir/sub/deep/d.txt": b"D", "dir/sub/link": ("link", "c.txt")}

FILTER_CASES = [
    {"name": "prefix of a subfolder", "files": FILES,
     "args": ["--recursive", "--prefix", "sub/", "dir", "out"], "status": 0,
     "audit": [("INFO", "copy(<w>/dir/sub/c.txt, <w>/out/sub/c.txt): OK!"),
               ("INFO", "copy(<w>/dir/sub/deep/d.txt, <w>/out/sub/deep/d.txt): OK!")],
     "console": ("INFO", "Helpers.LocalCopy(dir, out, true, ?): OK!"),
     "check": local_tree_is("out", {"sub": "dir", "sub/c.txt": b"C", "sub/deep": "dir",
                                    "sub/deep/d.txt": b"D", "sub/link": ("link", "c.txt")})},
    {"name": "the same through ./dir/", "files": FILES,
     "args": ["--recursive", "--prefix", "sub/", "./dir/", "out"], "status": 0,
     "audit": [("INFO", "copy(<w>/dir/sub/c.txt, <w>/out/sub/c.txt): OK!"),
               ("INFO", "copy(<w>/dir/sub/deep/d.txt, <w>/out/sub/deep/d.txt): OK!")],
     "console": ("INFO", "Helpers.LocalCopy(./dir/, out, true, ?): OK!"),
     "check": local_tree_is("out", {"sub": "dir", "sub/c.txt": b"C", "sub/deep": "dir",
                                    "sub/deep/d.txt": b"D", "sub/link": ("link", "c.txt")})},
    {"name": "anchored exclude on the relative name", "files": FILES,
     "args": ["--recursive", "--exclude", r"^a\.txt$", "--exclude", "^sub/deep/", "dir",
              "out"], "status": 0,
     "audit": [("INFO", "copy(<w>/dir/b.txt, <w>/out/b.txt): OK!"),
               ("INFO", "copy(<w>/dir/sub/c.txt, <w>/out/sub/c.txt): OK!")],
     "console": ("INFO", "Helpers.LocalCopy(dir, out, true, ?): OK!"),
     "check": local_tree_is("out", {"b.txt": b"B", "sub": "dir", "sub/c.txt": b"C",
                                    "sub/deep": "dir", "sub/link": ("link", "c.txt")})},
    {"name": "a link is tested by its relative name", "files": FILES,
     "args": ["--recursive", "--exclude", "^sub/link$", "dir", "out"], "status": 0,
     "audit": [("INFO", "copy(<w>/dir/a.txt, <w>/out/a.txt): OK!"),
               ("INFO", "copy(<w>/dir/b.txt, <w>/out/b.txt): OK!"),
               ("INFO", "copy(<w>/dir/sub/c.txt, <w>/out/sub/c.txt): OK!"),
               ("INFO", "copy(<w>/dir/sub/deep/d.txt, <w>/out/sub/deep/d.txt): OK!")],
     "console": ("INFO", "Helpers.LocalCopy(dir, out, true, ?): OK!"),
     "check": local_tree_is("out", {"a.txt": b"A", "b.txt": b"B", "sub": "dir",
                                    "sub/c.txt": b"C", "sub/deep": "dir",
                                    "sub/deep/d.txt": b"D"})},
    {"name": "a single file ignores the filter", "files": {"a.txt": b"A"},
     "args": ["--prefix", "zzz", "--exclude", "a", "a.txt", "b.txt"], "status": 0,
     "audit": [("INFO", "copy(<w>/a.txt, b.txt): OK!")],
     "console": ("INFO", "Helpers.LocalCopy(a.txt, b.txt, false, ?): OK!"),
     "check": local_tree_is("", {"a.txt": b"A", "b.txt": b"A"})},
]

LEFT_OUT_FOLDER_CASES = [
    # sub itself is left out; what passes below it still lands, and its
    # folders are made on the way.
    {"name": "an excluded folder is made for what passes below it",
     "files": {"tree/sub/deep/f.txt": b"F", "tree/sub/g.txt": b"G",
               "tree/sub/l": ("link", "g.txt"), "tree/top.txt": b"T"},
     "args": ["--exclude", "sub$", "--recursive", "tree", "out"], "status": 0,
     "audit": [("INFO", "copy(<w>/tree/sub/deep/f.txt, <w>/out/sub/deep/f.txt): OK!"),
               ("INFO", "copy(<w>/tree/sub/g.txt, <w>/out/sub/g.txt): OK!"),
               ("INFO", "copy(<w>/tree/top.txt, <w>/out/top.txt): OK!")],
     "console": ("INFO", "Helpers.LocalCopy(tree, out, true, ?): OK!"),
     "check": local_tree_is("out", {"sub": "dir", "sub/deep": "dir",
                                    "sub/deep/f.txt": b"F", "sub/g.txt": b"G",
                                    "sub/l": ("link", "g.txt"), "top.txt": b"T"})},
    {"name": "a file below an excluded folder and an excluded subfolder",
     "files": {"tree/sub/deep/f.txt": b"F", "tree/sub/g.txt": b"G", "tree/top.txt": b"T"},
     "args": ["--exclude", "sub$", "--exclude", "deep", "--recursive", "tree", "out"],
     "status": 0,
     "audit": [("INFO", "copy(<w>/tree/sub/g.txt, <w>/out/sub/g.txt): OK!"),
               ("INFO", "copy(<w>/tree/top.txt, <w>/out/top.txt): OK!")],
     "console": ("INFO", "Helpers.LocalCopy(tree, out, true, ?): OK!"),
     "check": local_tree_is("out", {"sub": "dir", "sub/g.txt": b"G", "top.txt": b"T"})},
    {"name": "nothing passes below an excluded folder: it is not made",
     "files": {"tree/sub/deep/f.txt": b"F", "tree/sub/g.txt": b"G", "tree/top.txt": b"T"},
     "args": ["--exclude", "^sub", "--recursive", "tree", "out"], "status": 0,
     "audit": [("INFO", "copy(<w>/tree/top.txt, <w>/out/top.txt): OK!")],
     "console": ("INFO", "Helpers.LocalCopy(tree, out, true, ?): OK!"),
     "check": local_tree_is("out", {"top.txt": b"T"})},
]

# A link given as the source is followed; links inside stay links (the local
# copy recreates them, the upload leaves them out).
LINKED = {"real/f.txt": b"F", "real/sub/g.txt": b"G", "real/inner": ("link", "f.txt"),
          "dirlink": ("link", "real")}

TOP_LINK_CASES = [
    {"name": "local copy of a link to a folder", "files": LINKED,
     "args": ["--recursive", "dirlink", "out"], "status": 0,
     "audit": [("INFO", "copy(<w>/dirlink/f.txt, <w>/out/f.txt): OK!"),
               ("INFO", "copy(<w>/dirlink/sub/g.txt, <w>/out/sub/g.txt): OK!")],
     "console": ("INFO", "Helpers.LocalCopy(dirlink, out, true, ?): OK!"),
     "check": local_tree_is("out", {"f.txt": b"F", "inner": ("link", "f.txt"), "sub": "dir",
                                    "sub/g.txt": b"G"})},
    {"name": "upload of a link to a folder", "files": LINKED,
     "args": ["--recursive", "dirlink", "vuro://<dst>"], "status": 0,
     "audit": [("INFO", "copy(<w>/dirlink/f.txt, vuro://<dst>/f.txt): OK!"),
               ("INFO", "copy(<w>/dirlink/sub/g.txt, vuro://<dst>/sub/g.txt): OK!")],
     "console": ("INFO", "Helpers.Local2vuroCopy(dirlink, vuro://<dst>): OK!"),
     "check": uploaded({"f.txt": b"F", "sub/g.txt": b"G"})},
    {"name": "upload of a link to a folder, with a prefix", "files": LINKED,
     "args": ["--recursive", "--prefix", "sub/", "dirlink", "vuro://<dst>"], "status": 0,
     "audit": [("INFO", "copy(<w>/dirlink/sub/g.txt, vuro://<dst>/sub/g.txt): OK!")],
     "console": ("INFO", "Helpers.Local2vuroCopy(dirlink, vuro://<dst>): OK!"),
     "check": uploaded({"sub/g.txt": b"G"})},
    {"name": "link to a folder without --recursive", "files": LINKED,
     "args": ["dirlink", "out"], "status": 1, "audit": [],
     "console": ("ERROR", "Helpers.LocalCopy(dirlink, out, false, ?): dirlink is a directory "
                          "(not copied). Please using --recursive option."),
     "check": local_tree_is("out", None)},
]


class FolderMarkers(TreeCase):
    def test_table(self):
        self.run_table(FOLDER_MARKER_CASES, fill)


class LocalFilter(TreeCase):
    def test_table(self):
        self.run_table(FILTER_CASES, fill)


class LeftOutFolders(TreeCase):
    def test_table(self):
        self.run_table(LEFT_OUT_FOLDER_CASES, fill)


class TopLevelLinks(TreeCase):
    def test_table(self):
        self.run_table(TOP_LINK_CASES, fill)


class UnreadableFile(TreeCase):
    """A file of the tree that cannot be opened stops a local recursive copy
    with an Error audit line. The superuser reads any file, so as root the
    program runs without the capabilities that override file permissions."""

    def run_unprivileged(self, *args):
        cmd = [rerizad_bin(), *args]
        if os.geteuid() == 0:
            cmd = ["setpriv", "--bounding-set=-dac_override,-dac_read_search", "--", *cmd]
        proc = subprocess.run(cmd, env=self.home.env(), cwd=self.home.workdir,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        return proc.returncode, proc.stderr.decode("utf-8", errors="replace")

    def test_unreadable_file_stops_the_copy(self):
        make_files(self.w(), {"d/a.txt": b"A", "d/b.txt": b"B", "d/c.txt": b"C"})
        os.chmod(self.w("d/b.txt"), 0)
        status, stderr = self.run_unprivileged("copy", "--recursive", "d", "out")
        self.assertEqual(1, status, stderr)
        reason = f"open {self.w('d/b.txt')}: Permission denied"
        self.assertEqual([("INFO", f"copy({self.w('d/a.txt')}, {self.w('out/a.txt')}): OK!"),
                          ("ERROR", f"copy({self.w('d/b.txt')}, {self.w('out/b.txt')}): "
                                    + reason)],
                         self.audit())
        self.assertEqual(("ERROR", f"Helpers.LocalCopy(d, out, true, ?): {reason}"),
                         self.last_log(stderr))
        self.assertEqual({"a.txt": b"A"}, tree(self.w("out")))


if __name__ == "__main__":
    unittest.main()
