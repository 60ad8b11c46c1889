"""Transfers that meet a broken network, and the proof of their bytes.

A download cut after some of its bytes goes on from the first missing byte
with a ranged GET pinned to the object's ETag (If-Match), one GET at -j 1
(to a file and to standard output) and every range of a ranged download; an
object that changes meanwhile, a flipped byte, a partial reply that does not
say which bytes it holds, all fail the run and leave the destination as it
was. Multipart uploads survive lost replies to their POSTs, and the objects
they make are checked on download by the MD5 of their parts' MD5s.

program -> FaultProxy -> layer -> moto or the gateway.
"""

import hashlib
import itertools
import os
import threading
import time
import unittest

from digest_layer import DigestLayer
from faults import FaultProxy
from harness import E2ECase, Home, Layer, backend, log_entries

MIB = 1024 * 1024
store = layer = proxy = None
_names = itertools.count()
DATA = os.urandom(16 * MIB + 12345)  # four ranges of 5 MiB at --part-size 5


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
        self.b = f"resume-{next(_names)}"
        store.create_bucket(self.b)
        self.addCleanup(self.empty_bucket, self.b)
        self.out = os.path.join(self.home.workdir, "out.bin")
        with open(self.out, "wb") as f:
            f.write(b"old content")

    def empty_bucket(self, name):
        for o in self.s3.list_objects(Bucket=name).get("Contents", []):
            self.s3.delete_object(Bucket=name, Key=o["Key"])
        for u in self.open_uploads():
            self.s3.abort_multipart_upload(Bucket=name, Key=u["Key"], UploadId=u["UploadId"])

    def open_uploads(self):
        return self.s3.list_multipart_uploads(Bucket=self.b).get("Uploads", [])

    def put(self, data=DATA, key="obj"):
        self.s3.put_object(Bucket=self.b, Key=key, Body=data)
        return self.s3.head_object(Bucket=self.b, Key=key)["ETag"]

    def get(self, *flags, key="obj", debug=False):
        if debug:
            self.home.write_config({"endpoint": proxy.endpoint, "region": "cn-east-1",
                                    "debug": True})
        return self.home.run("object", "get", *flags, "--force", "--output", self.out,
                             f"vuro://{self.b}/{key}", timeout=120)

    def gets(self, key="obj"):
        return [q for q in proxy.requests if q.method == "GET" and q.path == f"/{self.b}/{key}"]

    def read_out(self):
        with open(self.out, "rb") as f:
            return f.read()

    def assertUntouched(self):
        self.assertEqual(b"old content", self.read_out())
        self.assertEqual(["out.bin"], os.listdir(self.home.workdir))

    def assertFailedNaming(self, r, text):
        self.assertEqual(1, r.status, r.stderr)
        errors = [e.msg for e in log_entries(r.stderr) if e.level == "ERROR"]
        self.assertTrue(any(text in m for m in errors), r.stderr)

    def replace_when(self, nth_get, data, key="obj"):
        """Replaces the object as soon as the proxy has seen the nth GET of it
        (held back by a stall rule, so that it goes on after the change)."""
        def run():
            deadline = time.monotonic() + 30
            while len(self.gets(key)) < nth_get and time.monotonic() < deadline:
                time.sleep(0.01)
            self.s3.put_object(Bucket=self.b, Key=key, Body=data)
        t = threading.Thread(target=run)
        t.start()
        self.addCleanup(t.join)


class Downloads(Case):
    def test_a_cut_single_get_goes_on_from_the_first_missing_byte(self):
        etag = self.put()
        half = len(DATA) // 2
        for where in ("file", "stdout"):
            with self.subTest(where=where):
                proxy.clear()
                proxy.add("cut_reply", method="GET", path=f"/{self.b}/obj", at=half)
                if where == "file":
                    r = self.get("-j", "1")
                    got = self.read_out()
                else:
                    r = self.home.run("object", "get", "-j", "1", f"vuro://{self.b}/obj",
                                      timeout=120)
                    got = r.stdout
                self.assertEqual(0, r.status, r.stderr)
                self.assertEqual(hashlib.sha256(DATA).hexdigest(),
                                 hashlib.sha256(got).hexdigest())
                first, second = self.gets()
                self.assertNotIn("if-match", first.headers)
                self.assertEqual(f"bytes={half}-{len(DATA) - 1}", second.headers["range"])
                self.assertEqual(etag, second.headers["if-match"])

    def test_a_cut_in_a_later_range_goes_on_at_j8(self):
        etag = self.put()
        proxy.add("cut_reply", method="GET", path=f"/{self.b}/obj", nth=3, at=1000)
        r = self.get("-j", "8", "--part-size", "5")
        self.assertEqual(0, r.status, r.stderr)
        self.assertEqual(DATA, self.read_out())
        ranges = [q.headers.get("range") for q in self.gets()]
        self.assertEqual(5, len(ranges), ranges)  # 4 ranges, the cut one in two requests
        cut = self.gets()[2].headers["range"]
        first = int(cut.split("=")[1].split("-")[0])
        last = cut.split("-")[1]
        self.assertIn(f"bytes={first + 1000}-{last}", ranges)
        self.assertTrue(all(q.headers.get("if-match") == etag for q in self.gets()[1:]))

    def test_a_dead_link_fails_in_bounded_time(self):
        self.put()
        proxy.add("cut_reply", method="GET", path=f"/{self.b}/obj", at=1000)
        # (The cut takes the first GET; the drop every one after it.)
        proxy.add("drop", method="GET", path=f"/{self.b}/obj", times=None)
        started = time.monotonic()
        r = self.get("-j", "1")
        took = time.monotonic() - started
        self.assertFailedNaming(r, "Empty reply from server")
        self.assertUntouched()
        self.assertLess(took, 30)
        self.assertLess(len(self.gets()), 12, self.gets())

    def test_a_changed_object_fails_the_run_with_the_cause_named(self):
        cases = [
            # between two ranges of a ranged download
            ("-j", "2", "--part-size", "5"),
            # between a cut and its resumption
            ("-j", "1"),
        ]
        for flags in cases:
            with self.subTest(flags=flags):
                proxy.clear()
                self.put()
                if flags[1] == "1":
                    proxy.add("cut_reply", method="GET", path=f"/{self.b}/obj", at=1000)
                # The second GET (the cut rule took the first, if any) waits
                # while the object is replaced.
                proxy.add("stall", method="GET", path=f"/{self.b}/obj", seconds=2.0,
                          nth=1 if flags[1] == "1" else 2)
                self.replace_when(2, b"new" + DATA)
                r = self.get(*flags)
                self.assertFailedNaming(r, "the object changed while it was downloaded")
                self.assertUntouched()

    def test_a_flipped_byte_fails_the_run(self):
        self.put()
        proxy.add("flip", method="GET", path=f"/{self.b}/obj", nth=3, offset=100)
        r = self.get("-j", "8", "--part-size", "5")
        self.assertFailedNaming(r, "checksum mismatch")
        self.assertUntouched()

    def test_a_partial_reply_that_does_not_say_its_bytes_fails(self):
        self.put()
        for flags in (("-j", "8", "--part-size", "5"), ("-j", "1", "--range", "10,99")):
            with self.subTest(flags=flags):
                proxy.clear()
                proxy.add("strip_header", method="GET", path=f"/{self.b}/obj",
                          header="Content-Range")
                r = self.get(*flags)
                self.assertFailedNaming(r, "Content-Range")
                self.assertUntouched()


class CutEvery64MiB(Case):
    def test_a_big_download_cut_again_and_again_completes_exactly(self):
        # 1 GiB on the gateway; moto holds objects in memory: a quarter.
        size = 1024 * MIB if store.kind != "moto" else 256 * MIB
        src = os.path.join(self.home.root, "big.bin")
        digest = hashlib.sha256()
        with open(src, "wb") as f:
            for _ in range(size // (64 * MIB)):
                block = os.urandom(64 * MIB)
                digest.update(block)
                f.write(block)
        self.s3.upload_file(src, self.b, "big")
        os.remove(src)
        cases = [
            # one GET, cut after each 64 MiB it brings
            (("-j", "1"), dict(at=64 * MIB)),
            # ranges of 16 MiB: one in four cut halfway, a cut per 64 MiB
            (("-j", "16"), dict(at=8 * MIB, every=4)),
        ]
        for flags, cut in cases:
            with self.subTest(flags=flags):
                proxy.clear()
                proxy.add("cut_reply", method="GET", path=f"/{self.b}/big", times=None, **cut)
                r = self.get(*flags, key="big")
                self.assertEqual(0, r.status, r.stderr)
                got = hashlib.sha256()
                with open(self.out, "rb") as f:
                    while block := f.read(8 * MIB):
                        got.update(block)
                self.assertEqual(digest.hexdigest(), got.hexdigest())
                cuts = [q for q in proxy.requests if q.fault == "cut_reply"]
                self.assertGreaterEqual(len(cuts), size // (64 * MIB) - 1)
                os.remove(self.out)
                with open(self.out, "wb") as f:
                    f.write(b"old content")


class StopOnFailure(Case):
    """A failure of the run stops the big transfer in flight beside it: no
    new part or range goes out, and the upload is aborted."""

    def test_a_failed_small_upload_stops_a_multipart_upload(self):
        tree = os.path.join(self.home.root, "tree")
        os.makedirs(tree)
        with open(os.path.join(tree, "a.bin"), "wb") as f:
            f.write(os.urandom(64 * MIB + 1))  # 13 parts of 5 MiB
        with open(os.path.join(tree, "b.txt"), "wb") as f:
            f.write(b"small")
        proxy.add("status", method="PUT", path=f"/{self.b}/b.txt", status=403, times=None,
                  body=b"<Error><Code>AccessDenied</Code><Message>no</Message></Error>")
        proxy.add("stall", method="PUT", path=f"/{self.b}/a.bin", seconds=0.3, times=None)
        r = self.home.run("copy", "-r", "-j", "4", "--part-size", "5", tree,
                          f"vuro://{self.b}", timeout=120)
        self.assertEqual(1, r.status, r.stderr)
        self.assertIn("AccessDenied", r.stderr)
        parts = [q for q in proxy.requests if q.method == "PUT" and q.path == f"/{self.b}/a.bin"]
        self.assertLess(len(parts), 13, parts)
        self.assertEqual([], self.open_uploads())
        self.assertEqual([], self.s3.list_objects(Bucket=self.b).get("Contents", []))

    def test_a_failed_small_download_stops_a_ranged_download(self):
        self.s3.put_object(Bucket=self.b, Key="a.bin", Body=os.urandom(64 * MIB + 1))
        self.s3.put_object(Bucket=self.b, Key="b.txt", Body=b"small")
        proxy.add("status", method="GET", path=f"/{self.b}/b.txt", status=403, times=None,
                  body=b"<Error><Code>AccessDenied</Code><Message>no</Message></Error>")
        proxy.add("stall", method="GET", path=f"/{self.b}/a.bin", seconds=0.3, times=None)
        dest = os.path.join(self.home.root, "dest")
        os.makedirs(dest)
        r = self.home.run("copy", "-r", "--force", "-j", "4", "--part-size", "5",
                          f"vuro://{self.b}", dest, timeout=120)
        self.assertEqual(1, r.status, r.stderr)
        self.assertIn("AccessDenied", r.stderr)
        ranges = [q for q in proxy.requests if q.method == "GET" and q.path == f"/{self.b}/a.bin"]
        self.assertLess(len(ranges), 13, ranges)
        self.assertEqual([], os.listdir(dest))


class Multipart(Case):
    # From 64 MiB an upload with more than one job goes in parts: five of 16 MiB.
    def upload(self, *flags, size=64 * MIB + 7):
        data = os.urandom(size)
        src = os.path.join(self.home.root, "src.bin")
        with open(src, "wb") as f:
            f.write(data)
        r = self.home.run("object", "put", "--force", "-j", "4", "--part-size", "16", *flags,
                          "--input", src, f"vuro://{self.b}/mp", timeout=120)
        return r, data

    def test_an_object_uploaded_in_parts_is_checked_on_download(self):
        r, data = self.upload()
        self.assertEqual(0, r.status, r.stderr)
        self.assertTrue(self.s3.head_object(Bucket=self.b, Key="mp")["ETag"].endswith('-5"'))
        for jobs in ("1", "8"):
            with self.subTest(jobs=jobs):
                proxy.clear()
                r = self.get("-j", jobs, "--part-size", "16", key="mp", debug=True)
                self.assertEqual(0, r.status, r.stderr)
                self.assertEqual(data, self.read_out())
                self.assertNotIn("not checked", r.stderr)
                # A flipped byte in its last part is found.
                with open(self.out, "wb") as f:
                    f.write(b"old content")
                proxy.clear()
                proxy.add("flip", method="GET", path=f"/{self.b}/mp",
                          nth=5 if jobs == "8" else 1, offset=6 if jobs == "8" else len(data) - 1)
                r = self.get("-j", jobs, "--part-size", "16", key="mp")
                self.assertFailedNaming(r, "checksum mismatch: the body's parts give")
                self.assertUntouched()

    def test_an_object_of_parts_from_elsewhere_says_why_it_is_not_checked(self):
        # Parts of 5 MiB put with another client: no part size in its
        # metadata; the service is asked for the size of part 1.
        data = os.urandom(11 * MIB)
        up = self.s3.create_multipart_upload(Bucket=self.b, Key="foreign")["UploadId"]
        parts = []
        for i, at in enumerate(range(0, len(data), 5 * MIB)):
            e = self.s3.upload_part(Bucket=self.b, Key="foreign", UploadId=up, PartNumber=i + 1,
                                    Body=data[at:at + 5 * MIB])["ETag"]
            parts.append({"PartNumber": i + 1, "ETag": e})
        self.s3.complete_multipart_upload(Bucket=self.b, Key="foreign", UploadId=up,
                                          MultipartUpload={"Parts": parts})
        r = self.get("-j", "1", key="foreign", debug=True)
        self.assertEqual(0, r.status, r.stderr)
        self.assertEqual(data, self.read_out())
        heads = [q for q in proxy.requests if q.method == "HEAD"]
        self.assertEqual(["partNumber=1"], [q.query for q in heads])
        if store.kind != "moto":
            # RGW 16.2 answers a HEAD with partNumber with the whole object.
            self.assertIn("the body is not checked against its ETag: the service does not tell"
                          " the size of its parts", r.stderr)
            return
        # moto tells the size of part 1 and the count of parts: the object is
        # checked, and a flipped byte is found.
        self.assertNotIn("not checked", r.stderr)
        with open(self.out, "wb") as f:
            f.write(b"old content")
        proxy.clear()
        proxy.add("flip", method="GET", path=f"/{self.b}/foreign", offset=len(data) - 1)
        r = self.get("-j", "1", key="foreign")
        self.assertFailedNaming(r, "checksum mismatch: the body's parts give")
        self.assertUntouched()

    def test_lost_replies_to_create_and_complete(self):
        # Another client's upload of the same key, begun before the run: the
        # search for what a lost Create opened must leave it alone. It goes
        # through the layer, which keeps its real start time.
        other = store.client(endpoint=layer.endpoint).create_multipart_upload(
            Bucket=self.b, Key="mp")["UploadId"]
        time.sleep(5)
        for name, query in (("create", r"uploads=?"), ("complete", r"uploadId=.*")):
            with self.subTest(lost=name):
                proxy.clear()
                proxy.add("lose_reply", method="POST", path=f"/{self.b}/mp", query=query)
                self.home.write_config({"endpoint": proxy.endpoint, "region": "cn-east-1",
                                        "debug": True})
                r, data = self.upload()
                self.assertEqual(0, r.status, r.stderr)
                self.assertEqual(data, self.s3.get_object(Bucket=self.b, Key="mp")["Body"].read())
                self.assertEqual([other], [u["UploadId"] for u in self.open_uploads()], r.stderr)
                creates = [q for q in proxy.requests if q.method == "POST" and "uploads" in q.query
                           and "uploadId" not in q.query]
                self.assertEqual(2 if name == "create" else 1, len(creates))
                if name == "create":
                    # The upload the lost reply opened was found and aborted.
                    aborts = [q for q in proxy.requests if q.method == "DELETE"]
                    self.assertEqual(1, len(aborts), aborts)


if __name__ == "__main__":
    unittest.main()
