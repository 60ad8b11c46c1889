"""Downloads whose reply bodies are not as long as the object: a body that
goes on past the object's end (no Content-Length, junk after the object's
bytes until the client closes) and a body that ends, in good order, before
it (no Content-Length, the connection closed early).

A body past the size the run knows (the listing's, the Content-Range's)
is stopped there: the run fails at once, not a byte past the size is
written, and nothing of the download is left. A body that closes short of
that size is a cut: the rest is asked for, and the run ends with the
object's bytes. Where the run knows no size at all (`object get` at one
job: no listing, no range), a reply without a Content-Length is not
written: a HEAD pinned to its ETag tells the size, and the GET is sent
again, pinned, and held to it as above.

The downloads go to a small tmpfs where the machine allows one, so that
bytes past the object's end would fill it; to a plain folder otherwise.

program -> FaultProxy -> layer -> moto or the gateway.
"""

import itertools
import os
import shutil
import subprocess
import threading
import time

from digest_layer import DigestLayer
from faults import FaultProxy
from harness import E2ECase, Home, Layer, backend, log_entries

MIB = 1024 * 1024
store = layer = proxy = None
_names = itertools.count()
TEN = b"0123456789"
RANGED = os.urandom(12 * MIB + 5)  # three ranges at --part-size 5
THREE = os.urandom(3 * MIB)


def setUpModule():
    global store, layer, proxy
    store = backend(auth=False)
    layer_class = DigestLayer if store.kind == "moto" else Layer
    layer = layer_class.for_backend(store, verify_all=True).start()
    proxy = FaultProxy(layer.port).start()


def tearDownModule():
    for s in (proxy, layer, store):
        if s:
            s.stop()


class SizeWatch:
    """Polls the sizes of the files below `root` while a run goes on; `most`
    is the largest size seen of any of them."""

    def __init__(self, root):
        self.root = root
        self.most = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)

    def _run(self):
        while not self._stop.is_set():
            for folder, _, files in os.walk(self.root):
                for name in files:
                    try:
                        self.most = max(self.most, os.stat(os.path.join(folder, name)).st_size)
                    except OSError:
                        pass  # gone meanwhile
            time.sleep(0.001)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


class Case(E2ECase):
    maxDiff = None

    def setUp(self):
        self.home = Home(endpoint=proxy.endpoint, access_key=store.access_key,
                         secret=store.secret)
        self.addCleanup(self.home.cleanup)
        self.home.write_config({"endpoint": proxy.endpoint, "region": "cn-east-1"})
        self.s3 = store.client()
        proxy.clear()
        self.addCleanup(proxy.clear)
        self.b = f"body-length-{next(_names)}"
        store.create_bucket(self.b)
        self.addCleanup(self.empty_bucket)
        self.disk = self.small_disk()

    def empty_bucket(self):
        for o in self.s3.list_objects(Bucket=self.b).get("Contents", []):
            self.s3.delete_object(Bucket=self.b, Key=o["Key"])
        for u in self.s3.list_multipart_uploads(Bucket=self.b).get("Uploads", []):
            self.s3.abort_multipart_upload(Bucket=self.b, Key=u["Key"], UploadId=u["UploadId"])

    def small_disk(self):
        """A folder for the downloads: a tmpfs of 32 MiB when it can be
        mounted, a plain folder otherwise."""
        disk = os.path.join(self.home.root, "disk")
        os.makedirs(disk)
        if os.geteuid() == 0:
            mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=32m", "tmpfs", disk],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if mounted.returncode == 0:
                self.addCleanup(subprocess.run, ["umount", disk], check=True)
        return disk

    def get(self, key, *flags):
        """`object get` of `key` into the disk's out.bin."""
        return self.home.run("object", "get", *flags, "--output",
                             os.path.join(self.disk, "out.bin"), f"vuro://{self.b}/{key}",
                             timeout=120)

    def copy_down(self, *flags):
        """`copy -r` of the bucket into the disk's tree/, which holds the old
        bytes of every key."""
        tree = os.path.join(self.disk, "tree")
        for o in self.s3.list_objects(Bucket=self.b).get("Contents", []):
            path = os.path.join(tree, o["Key"])
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(b"old bytes")
        return self.home.run("copy", "-r", "--force", *flags, f"vuro://{self.b}", tree,
                             timeout=120)

    def gets(self, key):
        return [q for q in proxy.requests if q.method == "GET" and q.path == f"/{self.b}/{key}"]

    def size_heads(self, key):
        """The HEADs of `key` that ask its size (not a part's)."""
        return [q for q in proxy.requests if q.method == "HEAD" and q.path == f"/{self.b}/{key}"
                and "partNumber" not in q.query]

    def assertAskedSizeThenPinned(self, key, gets):
        """The first GET of `key`, then a HEAD and `gets` more GETs, all
        pinned to the object's ETag."""
        etag = self.s3.head_object(Bucket=self.b, Key=key)["ETag"]
        heads = self.size_heads(key)
        self.assertEqual(1, len(heads), heads)
        self.assertEqual(etag, heads[0].headers.get("if-match"))
        found = self.gets(key)
        self.assertEqual(1 + gets, len(found), found)
        self.assertIsNone(found[0].headers.get("if-match"))
        self.assertTrue(found[0].at < heads[0].at < found[1].at, (found, heads))
        for q in found[1:]:
            self.assertEqual(etag, q.headers.get("if-match"), q)

    def errors(self, r):
        return [e.msg for e in log_entries(r.stderr) if e.level == "ERROR"]

    def assertFailedNaming(self, r, text):
        self.assertEqual(1, r.status, r.stderr)
        self.assertTrue(any(text in m for m in self.errors(r)), r.stderr)

    def assertNothingLeft(self, how):
        """No download of `how` left anything: no out.bin, no temporary
        file; every file of tree/ holds its old bytes."""
        tree = os.path.join(self.disk, "tree")
        if how == "get":
            self.assertEqual([], sorted(os.listdir(self.disk)))
            return
        self.assertEqual(["tree"], sorted(os.listdir(self.disk)))
        keys = [o["Key"] for o in self.s3.list_objects(Bucket=self.b).get("Contents", [])]
        found = sorted(os.path.relpath(os.path.join(folder, name), tree)
                       for folder, _, files in os.walk(tree) for name in files)
        self.assertEqual(sorted(keys), found)
        for key in keys:
            with open(os.path.join(tree, key), "rb") as f:
                self.assertEqual(b"old bytes", f.read(), key)

    def clear_disk(self):
        for name in os.listdir(self.disk):
            path = os.path.join(self.disk, name)
            if os.path.isdir(path):
                shutil.rmtree(path)
            else:
                os.unlink(path)


class EndlessBody(Case):
    """A body that goes on past the object's end: stopped at the size, the
    run fails without asking again."""

    def test_a_body_past_the_objects_size_is_stopped_at_it(self):
        self.s3.put_object(Bucket=self.b, Key="t/ten.bin", Body=TEN)
        runs = [
            # (command, flags, the size the run knows from, the text of the failure)
            ("copy", ("-j", "1"), "the listing", "the reply brings more than the object's 10 bytes"),
            ("copy", ("-j", "8"), "the listing", "the reply brings more than the object's 10 bytes"),
            ("get", ("-j", "8"), "the first range's Content-Range",
             "partial reply: it brings more than the 10 bytes of its Content-Range (bytes 0-9)"),
        ]
        for how, flags, known, text in runs:
            with self.subTest(how=how, flags=flags, known=known):
                proxy.clear()
                self.clear_disk()
                proxy.add("long_body", method="GET", path=f"/{self.b}/t/ten.bin", times=None)
                with SizeWatch(self.disk) as watch:
                    r = self.copy_down(*flags) if how == "copy" else self.get("t/ten.bin", *flags)
                self.assertFailedNaming(r, text)
                self.assertLessEqual(watch.most, max(len(TEN), len(b"old bytes")))
                self.assertEqual(1, len(self.gets("t/ten.bin")), "asked for again")
                self.assertNothingLeft(how)

    def test_ranges_past_their_ends_are_stopped_at_them(self):
        self.s3.put_object(Bucket=self.b, Key="big.bin", Body=RANGED)
        runs = [
            # (the GET that brings too much: 1 the first range, 2 one of the two later
            # ones, which go out at once; the failure)
            (1, "partial reply: it brings more than the 5242880 bytes of its Content-Range "
                "(bytes 0-5242879)"),
            (2, "ranged download: the reply brings more than the "),
        ]
        for nth, text in runs:
            with self.subTest(nth=nth):
                proxy.clear()
                self.clear_disk()
                proxy.add("long_body", method="GET", path=f"/{self.b}/big.bin", nth=nth)
                with SizeWatch(self.disk) as watch:
                    r = self.get("big.bin", "-j", "8", "--part-size", "5")
                self.assertFailedNaming(r, text)
                self.assertLessEqual(watch.most, len(RANGED))
                self.assertNothingLeft("get")

    def test_a_body_that_tells_no_length_is_held_to_the_size_a_head_tells(self):
        # At one job `object get` asks for the whole object and knows no
        # size: the reply without a Content-Length is refused unwritten, a
        # HEAD tells the size, and the GET sent again is held to it.
        self.s3.put_object(Bucket=self.b, Key="ten.bin", Body=TEN)
        runs = [
            # (GETs answered with an endless body: 1 only the first, None every one)
            1,
            None,
        ]
        for times in runs:
            with self.subTest(times=times):
                proxy.clear()
                self.clear_disk()
                proxy.add("long_body", method="GET", path=f"/{self.b}/ten.bin", times=times,
                          limit=4 * MIB)
                with SizeWatch(self.disk) as watch:
                    r = self.get("ten.bin", "-j", "1")
                self.assertLessEqual(watch.most, len(TEN))
                self.assertAskedSizeThenPinned("ten.bin", 1)
                if times is None:
                    self.assertFailedNaming(r, "the reply brings more than the object's 10 bytes")
                    self.assertNothingLeft("get")
                    continue
                self.assertEqual(0, r.status, r.stderr)
                with open(os.path.join(self.disk, "out.bin"), "rb") as f:
                    self.assertEqual(TEN, f.read())


class CloseShort(Case):
    """A body that closes in good order before the object's end: a cut, the
    rest is asked for from the first missing byte."""

    def put_in_parts(self, key, data, part_size):
        """An object of parts whose part size only the service knows."""
        upload = self.s3.create_multipart_upload(Bucket=self.b, Key=key)["UploadId"]
        parts = []
        for n, at in enumerate(range(0, len(data), part_size), start=1):
            etag = self.s3.upload_part(Bucket=self.b, Key=key, UploadId=upload, PartNumber=n,
                                       Body=data[at:at + part_size])["ETag"]
            parts.append({"ETag": etag, "PartNumber": n})
        self.s3.complete_multipart_upload(Bucket=self.b, Key=key, UploadId=upload,
                                          MultipartUpload={"Parts": parts})

    def read(self, how, key):
        path = (os.path.join(self.disk, "out.bin") if how == "get"
                else os.path.join(self.disk, "tree", key))
        with open(path, "rb") as f:
            return f.read()

    def test_a_body_short_of_the_size_the_run_knows_is_resumed(self):
        in_parts = os.urandom(6 * MIB + 3)
        self.s3.put_object(Bucket=self.b, Key="t/three.bin", Body=THREE)
        self.put_in_parts("t/parts.bin", in_parts, 5 * MIB)
        runs = [
            # (key, its bytes, command, flags)
            ("t/three.bin", THREE, "copy", ("-j", "1")),
            ("t/three.bin", THREE, "copy", ("-j", "8")),
            ("t/three.bin", THREE, "get", ("-j", "8")),
            ("t/parts.bin", in_parts, "copy", ("-j", "1")),
            ("t/parts.bin", in_parts, "get", ("-j", "8")),
        ]
        for key, data, how, flags in runs:
            with self.subTest(key=key, how=how, flags=flags):
                proxy.clear()
                self.clear_disk()
                proxy.add("close_short", method="GET", path=f"/{self.b}/{key}", at=1 * MIB)
                r = self.copy_down(*flags) if how == "copy" else self.get(key, *flags)
                self.assertEqual(0, r.status, r.stderr)
                self.assertTrue(self.read(how, key) == data, "the file is not the object's bytes")
                gets = self.gets(key)
                self.assertEqual(2, len(gets), gets)
                self.assertEqual(f"bytes={MIB}-{len(data) - 1}", gets[1].headers.get("range"))
                self.assertTrue(gets[1].headers.get("if-match"), "the rest is not pinned")

    def test_a_short_body_that_tells_no_length_is_resumed_at_the_size_a_head_tells(self):
        # At one job `object get` knows no size: the short reply without a
        # Content-Length is refused unwritten, a HEAD tells the size, and
        # the GET sent again is held to it: when it closes short too, the
        # rest is asked for.
        in_parts = os.urandom(6 * MIB + 3)
        self.s3.put_object(Bucket=self.b, Key="three.bin", Body=THREE)
        self.put_in_parts("parts.bin", in_parts, 5 * MIB)
        runs = [
            # (key, its bytes, GETs closed short, GETs after the HEAD)
            ("three.bin", THREE, 1, 1),
            ("three.bin", THREE, 2, 2),
            ("parts.bin", in_parts, 2, 2),
        ]
        for key, data, times, gets in runs:
            with self.subTest(key=key, times=times):
                proxy.clear()
                self.clear_disk()
                proxy.add("close_short", method="GET", path=f"/{self.b}/{key}", at=1 * MIB,
                          times=times)
                r = self.get(key, "-j", "1")
                self.assertEqual(0, r.status, r.stderr)
                self.assertTrue(self.read("get", key) == data, "the file is not the object's bytes")
                self.assertAskedSizeThenPinned(key, gets)
                if gets == 2:
                    self.assertEqual(f"bytes={MIB}-{len(data) - 1}",
                                     self.gets(key)[2].headers.get("range"))
