"""End-to-end tests of where downloads and local copies write: destinations
that are not plain files (links, pipes, devices), runs stopped by a signal
while a download waits, and sources that are not plain files.

The program talks to our fault proxy (program -> FaultProxy -> Layer -> moto),
which can hold a reply back while the program waits for it.
"""

import itertools
import os
import signal
import stat
import subprocess
import threading
import time
import unittest

from faults import FaultProxy
from harness import E2ECase, Home, Layer, backend, log_entries, rerizad_bin

moto = layer = proxy = None
_ids = itertools.count()

DATA = b"object bytes \x00\x01\x02 " * 1000


def setUpModule():
    global moto, layer, proxy
    moto = backend(auth=True)
    layer = Layer.for_backend(moto).start()
    proxy = FaultProxy(layer.port).start()


def tearDownModule():
    for server in (proxy, layer, moto):
        if server:
            server.stop()


def temp_files(folder):
    """The hidden temporary files of our writes left in `folder`."""
    return sorted(n for n in os.listdir(folder) if n.startswith(".") and ".rerizad-" in n)


class DestinationCase(E2ECase):
    def setUp(self):
        self.home = Home(endpoint=proxy.endpoint, access_key=moto.access_key,
                         secret=moto.secret)
        self.addCleanup(self.home.cleanup)
        self.home.write_global({"regions": [{"name": "cn-east-1", "host": proxy.endpoint}],
                                "created_at": "2017-03-01T14:05:09+08:00",
                                "updated_at": "2017-03-01T14:05:09+08:00"})
        self.s3 = moto.client()
        proxy.clear()
        layer.clear_rules()
        layer.clear_requests()
        self.bucket = f"dst-{next(_ids)}"
        moto.create_bucket(self.bucket, endpoint=layer.endpoint)
        self.s3.put_object(Bucket=self.bucket, Key="obj.bin", Body=DATA)
        self.uri = f"vuro://{self.bucket}/obj.bin"

    def w(self, rel):
        return os.path.join(self.home.workdir, rel)

    def write(self, rel, data):
        path = self.w(rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def read(self, rel):
        with open(self.w(rel), "rb") as f:
            return f.read()

    def names(self, rel=""):
        return sorted(os.listdir(self.w(rel)))


class OntoLinks(DestinationCase):
    """A link as the destination: the file it ends at gets the bytes, in its
    own folder, and the link stays a link."""

    def test_link_is_followed_and_kept(self):
        src = self.write("src.bin", b"local source bytes")
        # command -> bytes the link's target must hold afterwards
        commands = [
            ("object get", lambda out: ["object", "get", "--force", "--output", out, self.uri],
             DATA),
            ("copy storage to local", lambda out: ["copy", "--force", self.uri, out], DATA),
            ("copy local to local", lambda out: ["copy", "--force", src, out],
             b"local source bytes"),
        ]
        # link text -> where its chain ends, relative to the work folder
        layouts = [
            ("relative link", {"links/out": "../data/real.bin"}, "links/out", "data/real.bin"),
            ("chain of links", {"links/out": "hop", "links/hop": "../data/real.bin"},
             "links/out", "data/real.bin"),
            ("dangling link", {"links/out": "../data/fresh.bin"}, "links/out", "data/fresh.bin"),
        ]
        for name, argv, want in commands:
            for layout, links, dest, target in layouts:
                with self.subTest(name, layout=layout):
                    for d in ("links", "data"):
                        os.makedirs(self.w(d), exist_ok=True)
                        for n in os.listdir(self.w(d)):
                            os.remove(os.path.join(self.w(d), n))
                    self.write("data/real.bin", b"old target bytes")
                    for link, text in links.items():
                        os.symlink(text, self.w(link))
                    r = self.home.run(*argv(self.w(dest)))
                    self.assertEqual(0, r.status, r.stderr)
                    for link, text in links.items():
                        self.assertTrue(os.path.islink(self.w(link)), f"{link} was replaced")
                        self.assertEqual(text, os.readlink(self.w(link)))
                    self.assertTrue(stat.S_ISREG(os.lstat(self.w(target)).st_mode))
                    self.assertEqual(want, self.read(target))
                    if target != "data/real.bin":
                        self.assertEqual(b"old target bytes", self.read("data/real.bin"))
                    self.assertEqual([], temp_files(self.w("data")))
                    self.assertEqual(sorted(os.path.basename(l) for l in links),
                                     self.names("links"))


class OntoSpecialFiles(DestinationCase):
    """Pipes and devices are written straight through, never replaced."""

    def read_fifo_in_background(self, path):
        got = {}

        def reader():
            with open(path, "rb") as f:
                got["data"] = f.read()

        t = threading.Thread(target=reader, daemon=True)
        t.start()
        return t, got

    def test_pipe_gets_the_bytes_and_stays_a_pipe(self):
        src = self.write("src.bin", b"local source bytes")
        commands = [
            ("object get", ["object", "get", "--force", "--output", "PIPE", self.uri], DATA),
            ("copy storage to local", ["copy", "--force", self.uri, "PIPE"], DATA),
            ("copy local to local", ["copy", "--force", src, "PIPE"], b"local source bytes"),
        ]
        os.makedirs(self.w("p"))
        fifo = self.w("p/fifo")
        os.mkfifo(fifo)
        for name, argv, want in commands:
            with self.subTest(name):
                t, got = self.read_fifo_in_background(fifo)
                r = self.home.run(*[fifo if a == "PIPE" else a for a in argv], timeout=20)
                t.join(timeout=10)
                self.assertEqual(0, r.status, r.stderr)
                self.assertFalse(t.is_alive(), "the reader never saw the end of the data")
                self.assertEqual(want, got.get("data"))
                self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))
                self.assertEqual(["fifo"], self.names("p"))

    def test_failed_download_writes_nothing_into_a_pipe(self):
        # The error reply's body must not reach the pipe: the reader sees
        # the end of the data at once, with no byte.
        fifo = self.w("fifo")
        os.mkfifo(fifo)
        for argv in (["object", "get", "--force", "--output", fifo,
                      f"vuro://{self.bucket}/missing"],
                     ["copy", "--force", self.uri, fifo]):
            with self.subTest(argv[0]):
                if argv[0] == "copy":
                    # The object exists for copy's own lookup; its download fails.
                    proxy.reply((404, b"<Error><Code>NoSuchKey</Code><Message>gone</Message>"
                                      b"</Error>"), method="GET",
                                path=f"/{self.bucket}/obj\\.bin")
                t, got = self.read_fifo_in_background(fifo)
                r = self.home.run(*argv, timeout=20)
                t.join(timeout=10)
                self.assertEqual(1, r.status, r.stderr)
                self.assertIn("404", r.stderr)
                self.assertFalse(t.is_alive(), "the pipe was never closed")
                self.assertEqual(b"", got.get("data"))
                self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))
                self.assertEqual(["fifo"], self.names(""))

    def assertStillNullDevice(self, path, before):
        st = os.lstat(path)
        self.assertTrue(stat.S_ISCHR(st.st_mode), f"{path} is no longer a character device")
        self.assertEqual(before.st_rdev, st.st_rdev)
        self.assertEqual(before.st_ino, st.st_ino)

    def test_character_device_stays_a_device(self):
        # A null device of our own first, checked without subtests: a
        # program that replaces device nodes stops the test here, before it
        # could do so to the system's /dev/null.
        node = self.w("null")
        try:
            os.mknod(node, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
            with open(node, "wb") as f:
                f.write(b"x")
        except OSError as e:
            self.skipTest(f"cannot make and use a device node here: {e}")
        commands = (["object", "get", "--force", "--output", "DEV", self.uri],
                    ["copy", "--force", self.uri, "DEV"])
        for path in (node, "/dev/null"):
            before = os.lstat(path)
            for argv in commands:
                r = self.home.run(*[path if a == "DEV" else a for a in argv])
                self.assertEqual(0, r.status, f"{argv[0]} onto {path}: {r.stderr}")
                self.assertStillNullDevice(path, before)
        self.assertEqual(["null"], self.names(""))
        self.assertEqual([], temp_files("/dev"))


class ReadOnlyFolder(DestinationCase):
    """A writable file in a folder that takes no new file is rewritten in
    place, but only once the download is whole and checked: the bytes wait
    in a staging file in $TMPDIR. As root the program runs without the
    capabilities that override file permissions, so the folder's mode holds."""

    OLD = b"the old destination, longer than the object " * 1000

    def setUp(self):
        super().setUp()
        os.makedirs(self.w("ro"))
        self.dest = self.write("ro/dest.bin", self.OLD)
        os.chmod(self.dest, 0o666)
        os.chmod(self.w("ro"), 0o555)
        self.addCleanup(os.chmod, self.w("ro"), 0o755)
        os.makedirs(self.w("staging"))
        self.inode = os.stat(self.dest).st_ino

    def run_unprivileged(self, *args):
        cmd = [rerizad_bin(), *args]
        if os.geteuid() == 0:
            cmd = ["setpriv", "--bounding-set=-dac_override,-dac_read_search", "--", *cmd]
        proc = subprocess.run(cmd, env=self.home.env({"TMPDIR": self.w("staging")}),
                              cwd=self.home.workdir, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=60)
        return proc.returncode, proc.stderr.decode("utf-8", errors="replace")

    def commands(self):
        return [("object get", ["object", "get", "--force", "--output", self.dest, self.uri]),
                ("copy", ["copy", "--force", self.uri, self.dest])]

    def reset(self):
        os.chmod(self.w("ro"), 0o755)
        self.write("ro/dest.bin", self.OLD)
        os.chmod(self.w("ro"), 0o555)

    def test_a_failed_or_corrupt_download_leaves_the_file_as_it_was(self):
        # Every attempt fails, whatever the program tries again: a cut reply
        # brings no byte, so going on from the first missing one gets nowhere.
        cases = [("flipped byte", "flip", {"offset": 100}),
                 ("reply cut", "cut_reply", {"at": 0})]
        for name, argv in self.commands():
            for fault_name, kind, kw in cases:
                with self.subTest(name, fault=fault_name):
                    self.reset()
                    proxy.clear()
                    proxy.add(kind, method="GET", path=f"/{self.bucket}/obj\\.bin", times=None,
                              **kw)
                    status, stderr = self.run_unprivileged(*argv)
                    self.assertEqual(1, status, stderr)
                    self.assertTrue(any(q.method == "GET" for q in proxy.requests))
                    with open(self.dest, "rb") as f:
                        self.assertEqual(self.OLD, f.read())
                    self.assertEqual(self.inode, os.stat(self.dest).st_ino)
                    self.assertEqual(["dest.bin"], self.names("ro"))
                    self.assertEqual([], self.names("staging"))

    def test_a_whole_download_rewrites_the_file_in_place(self):
        for name, argv in self.commands():
            with self.subTest(name):
                self.reset()
                status, stderr = self.run_unprivileged(*argv)
                self.assertEqual(0, status, stderr)
                self.assertEqual(DATA, self.read("ro/dest.bin"))
                self.assertEqual(self.inode, os.stat(self.dest).st_ino)
                self.assertEqual(0o666, stat.S_IMODE(os.stat(self.dest).st_mode))
                self.assertEqual(["dest.bin"], self.names("ro"))
                self.assertEqual([], self.names("staging"))


class Interrupted(DestinationCase):
    """A run stopped by SIGINT, SIGTERM or SIGHUP while a download waits
    leaves no temporary file behind and dies by that signal."""

    def start(self, *args):
        return subprocess.Popen([rerizad_bin(), *args], env=self.home.env(),
                                cwd=self.home.workdir, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)

    def wait_for_temp_file(self, proc, folder, timeout=15):
        deadline = time.monotonic() + timeout
        while not (temp_files(folder) and proxy.count("GET", f"/{self.bucket}/obj.bin")):
            self.assertIsNone(proc.poll(), "the program ended before its download began")
            self.assertLess(time.monotonic(), deadline, "no download began")
            time.sleep(0.02)

    def test_signal_during_a_stalled_download(self):
        os.makedirs(self.w("out"))
        self.write("out/kept.bin", b"old bytes")
        commands = [
            ("object get new file", ["object", "get", "--output", "out/new.bin", self.uri]),
            ("object get over a file", ["object", "get", "--force", "--output", "out/kept.bin",
                                        self.uri]),
            ("copy storage to local", ["copy", self.uri, "out/copied.bin"]),
        ]
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            for name, argv in commands:
                with self.subTest(name, signal=sig.name):
                    proxy.clear()
                    proxy.add("stall", method="GET", path=f"/{self.bucket}/obj\\.bin",
                              seconds=30, then="drop")
                    proc = self.start(*argv)
                    try:
                        self.wait_for_temp_file(proc, self.w("out"))
                        proc.send_signal(sig)
                        proc.wait(timeout=10)
                    finally:
                        if proc.poll() is None:
                            proc.kill()
                            proc.wait()
                        proc.stderr.close()
                    self.assertEqual(-sig, proc.returncode)
                    self.assertEqual([], temp_files(self.w("out")))
                    self.assertEqual(["kept.bin"], self.names("out"))
                    self.assertEqual(b"old bytes", self.read("out/kept.bin"))


class SameFile(DestinationCase):
    def test_copy_onto_a_link_to_the_source_is_refused(self):
        data = b"source bytes " * 10000
        src = self.write("a.bin", data)
        os.symlink("a.bin", self.w("link"))
        r = self.home.run("copy", "--force", "a.bin", "link")
        self.assertEqual(1, r.status, r.stderr)
        self.assertIn("a.bin and link are identical (not copied).", r.stderr)
        self.assertEqual(data, self.read("a.bin"))
        self.assertEqual(["a.bin", "link"], self.names(""))
        self.assertEqual("a.bin", os.readlink(self.w("link")))


class SpecialSources(DestinationCase):
    """A pipe as the source is refused at once: nothing opened, no request."""

    def test_pipe_as_source_is_refused(self):
        fifo = self.w("fifo")
        os.mkfifo(fifo)
        os.symlink("fifo", self.w("to-fifo"))
        cases = [
            # arguments, the text of the error line
            (["copy", "fifo", f"vuro://{self.bucket}/k"],
             "fifo is not a regular file or directory (not copied)."),
            (["copy", "--force", "to-fifo", f"vuro://{self.bucket}/k"],
             "to-fifo is not a regular file or directory (not copied)."),
            (["copy", "fifo", "out.bin"], "fifo is not a regular file or directory (not copied)."),
            (["copy", "--recursive", "to-fifo", "out.bin"],
             "to-fifo is not a regular file or directory (not copied)."),
            (["object", "put", "--input", "fifo", f"vuro://{self.bucket}/k"],
             "os.Open(fifo): fifo is not a regular file (not uploaded)."),
            (["object", "put", "--force", "--input", "to-fifo", f"vuro://{self.bucket}/k"],
             "os.Open(to-fifo): to-fifo is not a regular file (not uploaded)."),
        ]
        for argv, text in cases:
            with self.subTest(" ".join(argv)):
                layer.clear_requests()
                proxy.clear()
                started = time.monotonic()
                r = self.home.run(*argv, timeout=10)
                self.assertLess(time.monotonic() - started, 5)
                self.assertEqual(1, r.status, r.stderr)
                errors = [e.msg for e in log_entries(r.stderr) if e.level == "ERROR"]
                self.assertEqual([text], errors, r.stderr)
                self.assertEqual([], proxy.requests)
                self.assertEqual([], layer.requests)
                self.assertEqual(["fifo", "to-fifo"], self.names(""))
                self.assertEqual([], self.s3.list_objects(Bucket=self.bucket,
                                                          Prefix="k").get("Contents", []))


if __name__ == "__main__":
    unittest.main()
