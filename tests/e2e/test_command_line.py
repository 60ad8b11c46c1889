"""End-to-end tests of how a command line is read: flags anywhere among the
arguments with the arguments kept in the order typed, `object put` into a
folder key, the warnings for entries a tree copy leaves out, and NO_COLOR.
Through our layer in front of the server with signatures checked."""

import os
import socket
import unittest

from harness import E2ECase, Home, Layer, backend, log_entries

server = layer = None
BUCKET = "cmdline-bucket"
MIB = 1024 * 1024


def setUpModule():
    global server, layer
    server = backend(auth=True)
    layer = Layer.for_backend(server).start()
    server.create_bucket(BUCKET)


def tearDownModule():
    if layer:
        layer.stop()
    if server:
        server.stop()


class CommandLineCase(E2ECase):
    def setUp(self):
        self.home = Home(endpoint=layer.endpoint, access_key=server.access_key,
                         secret=server.secret)
        self.s3 = server.client()
        layer.clear_rules()
        layer.clear_requests()

    def tearDown(self):
        self.home.cleanup()

    def work(self, name):
        return os.path.join(self.home.workdir, name)

    def write(self, name, data):
        path = self.work(name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def read(self, name):
        with open(self.work(name), "rb") as f:
            return f.read()

    def body(self, key):
        return self.s3.get_object(Bucket=BUCKET, Key=key)["Body"].read()

    def keys(self, prefix):
        keys = []
        for page in self.s3.get_paginator("list_objects").paginate(Bucket=BUCKET):
            keys += [o["Key"] for o in page.get("Contents", []) if o["Key"].startswith(prefix)]
        return sorted(keys)

    def messages(self, stderr, level=None):
        return [e.msg for e in log_entries(stderr) if level is None or e.level == level]


class FlagsAnywhere(CommandLineCase):
    def test_flag_between_arguments_keeps_their_order(self):
        # Each line names the storage object first and the local file second:
        # a download, whatever flags stand between or around them.
        lines = [
            ["copy", "vuro://{b}/{k}", "-f", "local.txt"],
            ["copy", "vuro://{b}/{k}", "--force", "local.txt"],
            ["copy", "-f", "vuro://{b}/{k}", "local.txt"],
            ["copy", "vuro://{b}/{k}", "local.txt", "--force"],
        ]
        for i, line in enumerate(lines):
            with self.subTest(line=line):
                key = f"swap/{i}.txt"
                self.s3.put_object(Bucket=BUCKET, Key=key, Body=b"remote bytes")
                self.write("local.txt", b"local bytes")
                args = [a.format(b=BUCKET, k=key) for a in line]
                r = self.home.run(*args)
                self.assertEqual(0, r.status, r.stderr)
                self.assertEqual(b"remote bytes", self.body(key), "the stored object was replaced")
                self.assertEqual(b"remote bytes", self.read("local.txt"))
                self.assertIn(f"Helpers.Vuro2localCopy(vuro://{BUCKET}/{key}, local.txt): OK!",
                              self.messages(r.stderr, "INFO"))

    def test_upload_with_a_flag_between_the_arguments(self):
        self.write("up.txt", b"up")
        self.s3.put_object(Bucket=BUCKET, Key="swap/up.txt", Body=b"old")
        r = self.home.run("copy", "up.txt", "-f", f"vuro://{BUCKET}/swap/up.txt")
        self.assertEqual(0, r.status, r.stderr)
        self.assertEqual(b"up", self.body("swap/up.txt"))
        self.assertEqual(b"up", self.read("up.txt"))

    def test_jobs_after_the_argument_take_effect(self):
        data = os.urandom(12 * MIB)
        self.s3.put_object(Bucket=BUCKET, Key="ranged.bin", Body=data)
        for jobs_last in (False, True):
            with self.subTest(jobs_last=jobs_last):
                layer.clear_requests()
                out = f"ranged-{jobs_last}.bin"
                flags = ["-j", "8", "--part-size", "5"]
                args = (["object", "get", "--output", out, f"vuro://{BUCKET}/ranged.bin"] + flags
                        if jobs_last else
                        ["object", "get"] + flags + ["--output", out, f"vuro://{BUCKET}/ranged.bin"])
                r = self.home.run(*args, timeout=120)
                self.assertEqual(0, r.status, r.stderr)
                self.assertEqual(data, self.read(out))
                gets = [q for q in layer.requests
                        if q.method == "GET" and q.path.endswith("/ranged.bin")]
                ranges = sorted(q.headers.get("range", "") for q in gets)
                self.assertEqual(["bytes=0-5242879", "bytes=10485760-12582911",
                                  "bytes=5242880-10485759"], ranges)

    def test_after_double_dash_everything_is_an_argument(self):
        self.write("-f", b"dash")
        r = self.home.run("object", "put", f"vuro://{BUCKET}/dash/k", "--input", "-f", "--force")
        self.assertEqual(0, r.status, r.stderr)
        self.assertEqual(b"dash", self.body("dash/k"))
        # "-f" after "--" is the destination name, not the flag.
        self.s3.put_object(Bucket=BUCKET, Key="dash/k2", Body=b"two")
        r = self.home.run("copy", f"vuro://{BUCKET}/dash/k2", "--", "-f")
        self.assertEqual(1, r.status, r.stderr)
        self.assertIn("The destination of -f has been existed!", self.messages(r.stderr, "WARN"))
        self.assertEqual(b"dash", self.read("-f"))

    def test_unknown_flag_after_an_argument_is_a_usage_error(self):
        r = self.home.run("copy", "a", "--nosuchflag", "b")
        self.assertIn(b"Incorrect Usage.", r.stdout)
        self.assertIn("flag provided but not defined: -nosuchflag", r.stderr)
        self.assertEqual([], [q for q in layer.requests if q.method != "HEAD"])


class PutIntoFolder(CommandLineCase):
    def test_folder_key_takes_the_file_name(self):
        self.write("docs/README.txt", b"read me")
        cases = [
            (["--input", "docs/README.txt", f"vuro://{BUCKET}/notes/"], "notes/README.txt"),
            (["--input", "docs/README.txt", "--key", "kept/", f"vuro://{BUCKET}/x"],
             "kept/README.txt"),
            (["--input", "docs/README.txt", f"vuro://{BUCKET}/plain.txt"], "plain.txt"),
        ]
        for args, key in cases:
            with self.subTest(args=args):
                r = self.home.run("object", "put", "--force", *args)
                self.assertEqual(0, r.status, r.stderr)
                self.assertEqual(b"read me", self.body(key))
                self.assertIn(f"Uploading object vuro://{BUCKET}/{key}",
                              self.messages(r.stderr, "INFO"))
        self.assertEqual(["notes/README.txt"], self.keys("notes"))

    def test_content_and_stdin_keep_the_key(self):
        r = self.home.run("object", "put", "--force", "--content", "marker",
                          f"vuro://{BUCKET}/folder-c/")
        self.assertEqual(0, r.status, r.stderr)
        r = self.home.run("object", "put", "--force", "--input", "-", f"vuro://{BUCKET}/folder-s/",
                          input=b"from stdin")
        self.assertEqual(0, r.status, r.stderr)
        self.assertEqual(b"marker", self.body("folder-c/"))
        self.assertEqual(b"from stdin", self.body("folder-s/"))
        self.assertEqual(["folder-c/"], self.keys("folder-c"))
        self.assertEqual(["folder-s/"], self.keys("folder-s"))


class SkippedEntries(CommandLineCase):
    def make_tree(self):
        self.write("tree/a.txt", b"A")
        self.write("tree/sub/b.txt", b"B")
        os.symlink("a.txt", self.work("tree/link"))
        os.symlink("sub", self.work("tree/dirlink"))
        os.mkfifo(self.work("tree/pipe"))
        sock = socket.socket(socket.AF_UNIX)
        sock.bind(self.work("tree/sock"))
        self.addCleanup(sock.close)
        return self.work("tree")

    def test_upload_warns_for_each_entry_left_out(self):
        root = self.make_tree()
        for jobs in ("1", "8"):
            with self.subTest(jobs=jobs):
                prefix = f"skip{jobs}/"
                r = self.home.run("copy", "-r", "-j", jobs, "tree", f"vuro://{BUCKET}/{prefix}")
                self.assertEqual(0, r.status, r.stderr)
                self.assertEqual([prefix + "a.txt", prefix + "sub/b.txt"], self.keys(prefix))
                self.assertEqual([f"{root}/dirlink is a symbolic link (not copied).",
                                  f"{root}/link is a symbolic link (not copied).",
                                  f"{root}/pipe is a named pipe (not copied).",
                                  f"{root}/sock is a socket (not copied)."],
                                 self.messages(r.stderr, "WARN"))

    def test_local_copy_recreates_links_and_warns_for_the_rest(self):
        root = self.make_tree()
        r = self.home.run("copy", "-r", "tree", "out")
        self.assertEqual(0, r.status, r.stderr)
        self.assertEqual([f"{root}/pipe is a named pipe (not copied).",
                          f"{root}/sock is a socket (not copied)."],
                         self.messages(r.stderr, "WARN"))
        self.assertEqual("a.txt", os.readlink(self.work("out/link")))
        self.assertEqual("sub", os.readlink(self.work("out/dirlink")))
        self.assertFalse(os.path.lexists(self.work("out/pipe")))
        self.assertFalse(os.path.lexists(self.work("out/sock")))

    def test_filtered_entries_are_not_warned_about(self):
        self.make_tree()
        r = self.home.run("copy", "-r", "--exclude", "^(link|dirlink|pipe|sock)$", "tree",
                          f"vuro://{BUCKET}/filtered/")
        self.assertEqual(0, r.status, r.stderr)
        self.assertEqual([], self.messages(r.stderr, "WARN"))


class NoColor(CommandLineCase):
    def test_no_color_drops_the_escapes(self):
        self.s3.put_object(Bucket=BUCKET, Key="nc/k", Body=b"x")
        for value, coloured in (("1", False), ("", True), (None, True)):
            with self.subTest(NO_COLOR=value):
                r = self.home.run("bucket", "list", f"vuro://{BUCKET}", env={"NO_COLOR": value})
                self.assertEqual(0, r.status, r.stderr)
                self.assertEqual(coloured, "\x1b" in r.stderr, repr(r.stderr[:200]))
                if not coloured:
                    # The same lines, only without escapes.
                    self.assertRegex(r.stderr, r"(?m)^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d - \[INFO\] - "
                                               r"Listing objects of vuro://" + BUCKET)
                    self.assertRegex(r.stderr, r"(?m)^nc/k")


if __name__ == "__main__":
    unittest.main()
