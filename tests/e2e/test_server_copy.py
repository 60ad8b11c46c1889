"""Copies between buckets made in parts on the service's side: with
--copy-in-parts an object over the part size is copied with
CreateMultipartUpload, UploadPartCopy of consecutive ranges pinned to the
source's ETag, and Complete, up to --jobs parts at once; the copy keeps the
source's bytes, content type, metadata and content headers. A part that
keeps failing aborts the upload; a passing fault is taken up again. Without
the switch an object of any size under 5 GiB goes with one CopyObject.
(Sources over 5 GiB are copied in parts whatever the switch; that path runs
against the counting server in test_multipart.)

program -> FaultProxy -> layer -> moto or the RADOS Gateway.
"""

import itertools
import os
import re
import unittest

from faults import ACCESS_DENIED, INTERNAL, FaultProxy
from harness import E2ECase, Home, Layer, backend, log_entries

MIB = 1024 * 1024
store = layer = proxy = None
_names = itertools.count()


def setUpModule():
    global store, layer, proxy
    store = backend(auth=False)
    layer = Layer.for_backend(store, verify_all=True).start()
    proxy = FaultProxy(layer.port).start()


def tearDownModule():
    for s in (proxy, layer, store):
        if s:
            s.stop()


def part_copies():
    return [q for q in proxy.requests
            if q.method == "PUT" and "partNumber=" in q.query
            and "x-amz-copy-source" in q.headers]


def source_ranges(requests):
    """(first, last) of each UploadPartCopy by part number."""
    out = {}
    for q in requests:
        number = int(re.search(r"partNumber=(\d+)", q.query).group(1))
        m = re.fullmatch(r"bytes=(\d+)-(\d+)", q.headers["x-amz-copy-source-range"])
        out[number] = (int(m.group(1)), int(m.group(2)))
    return [out[n] for n in sorted(out)]


class ServerCopy(E2ECase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.s3 = store.client()
        cls.src = f"copysrc-{next(_names)}"
        store.create_bucket(cls.src)
        cls.big = os.urandom(23 * MIB + 12345)
        cls.s3.put_object(Bucket=cls.src, Key="dir/big.bin", Body=cls.big,
                          ContentType="image/png", Metadata={"color": "blue", "n": "1"},
                          CacheControl="max-age=60",
                          ContentDisposition='attachment; filename="b.png"')
        cls.small = b"small object\n"
        cls.s3.put_object(Bucket=cls.src, Key="dir/small.txt", Body=cls.small,
                          ContentType="text/plain")
        cls.etag = cls.s3.head_object(Bucket=cls.src, Key="dir/big.bin")["ETag"]

    def setUp(self):
        self.home = Home(endpoint=proxy.endpoint, access_key=store.access_key,
                         secret=store.secret)
        self.addCleanup(self.home.cleanup)
        self.audit_dir = os.path.join(self.home.root, "audit")
        os.makedirs(self.audit_dir)
        self.home.write_config({"endpoint": proxy.endpoint, "region": "cn-east-1",
                                "auditlog": self.audit_dir})
        proxy.clear()
        self.addCleanup(proxy.clear)

    def bucket(self):
        name = f"copydst-{next(_names)}"
        store.create_bucket(name)
        return name

    def audit_text(self):
        text = ""
        for name in sorted(os.listdir(self.audit_dir)):
            with open(os.path.join(self.audit_dir, name), encoding="utf-8") as f:
                text += f.read()
        return text

    def open_uploads(self, bucket):
        return self.s3.list_multipart_uploads(Bucket=bucket).get("Uploads", [])

    def assert_big_copied(self, dst, key):
        got = self.s3.get_object(Bucket=dst, Key=key)
        self.assertEqual(self.big, got["Body"].read())
        self.assertEqual("image/png", got["ContentType"])
        self.assertEqual("max-age=60", got["CacheControl"])
        self.assertEqual('attachment; filename="b.png"', got["ContentDisposition"])
        self.assertEqual({"color": "blue", "n": "1", "rerizad-part-size": str(5 * MIB)},
                         got["Metadata"])
        self.assertTrue(got["ETag"].endswith('-5"'), got["ETag"])

    def test_parts_copied_at_once_keep_bytes_type_and_metadata(self):
        for jobs in (1, 4):
            with self.subTest(jobs=jobs):
                proxy.clear()
                dst = self.bucket()
                # Part 1 is held a second: one job waits for it, more
                # jobs send every other part meanwhile.
                proxy.add("stall", method="PUT", query=r"partNumber=1&.*", seconds=1.0)
                r = self.home.run("copy", "--copy-in-parts", "--part-size", "5", "-j", str(jobs),
                                  f"vuro://{self.src}/dir/big.bin", f"vuro://{dst}/big.bin")
                self.assertEqual(0, r.status, r.stderr[-2000:])
                self.assert_big_copied(dst, "big.bin")
                copies = part_copies()
                held = next(q for q in copies if q.query.startswith("partNumber=1&"))
                meanwhile = [q for q in copies if q is not held and abs(q.at - held.at) < 0.9]
                self.assertEqual(0 if jobs == 1 else 4, len(meanwhile),
                                 [(q.query[:12], q.at - held.at) for q in copies])
                size = len(self.big)
                self.assertEqual([(i * 5 * MIB, min((i + 1) * 5 * MIB, size) - 1)
                                  for i in range(5)], source_ranges(copies))
                for q in copies:
                    self.assertEqual(f"/{self.src}/dir/big.bin", q.headers["x-amz-copy-source"])
                    self.assertEqual(self.etag, q.headers["x-amz-copy-source-if-match"])
                self.assertEqual([], [q for q in proxy.requests if q.method == "PUT"
                                      and "partNumber=" not in q.query])
                self.assertEqual([], self.open_uploads(dst))
                # The copy's ETag is proved on the way down, as an upload's.
                out = os.path.join(self.home.workdir, f"down-{jobs}")
                down = self.home.run("copy", f"vuro://{dst}/big.bin", out)
                self.assertEqual(0, down.status, down.stderr[-2000:])
                with open(out, "rb") as f:
                    self.assertEqual(self.big, f.read())

    def test_a_tree_copies_big_objects_in_parts_and_small_ones_whole(self):
        dst = self.bucket()
        r = self.home.run("copy", "--copy-in-parts", "--part-size", "5", "-j", "8",
                          f"vuro://{self.src}", f"vuro://{dst}")
        self.assertEqual(0, r.status, r.stderr[-2000:])
        self.assert_big_copied(dst, "dir/big.bin")
        small = self.s3.get_object(Bucket=dst, Key="dir/small.txt")
        self.assertEqual(self.small, small["Body"].read())
        self.assertEqual("text/plain", small["ContentType"])
        whole = [q.path for q in proxy.requests if q.method == "PUT"
                 and "partNumber=" not in q.query]
        self.assertEqual([f"/{dst}/dir/small.txt"], whole)
        self.assertEqual(5, len(part_copies()))
        # The listing gave the sizes: only the object copied in parts is
        # looked up, for what its copy keeps.
        heads = [q.path for q in proxy.requests if q.method == "HEAD"
                 and q.path.startswith(f"/{self.src}/")]
        self.assertEqual([f"/{self.src}/dir/big.bin"], heads)
        self.assertEqual([], self.open_uploads(dst))

    def test_without_the_switch_one_copy_object(self):
        dst = self.bucket()
        r = self.home.run("copy", "-j", "4", "--part-size", "5",
                          f"vuro://{self.src}/dir/big.bin", f"vuro://{dst}/big.bin")
        self.assertEqual(0, r.status, r.stderr[-2000:])
        self.assertEqual([], part_copies())
        puts = [q for q in proxy.requests if q.method == "PUT"]
        self.assertEqual([(f"/{dst}/big.bin", f"/{self.src}/dir/big.bin")],
                         [(q.path, q.headers.get("x-amz-copy-source")) for q in puts])
        got = self.s3.get_object(Bucket=dst, Key="big.bin")
        self.assertEqual(self.big, got["Body"].read())
        self.assertEqual("image/png", got["ContentType"])

    def test_a_part_that_keeps_failing_aborts_the_copy(self):
        for jobs in (1, 8):
            with self.subTest(jobs=jobs):
                proxy.clear()
                dst = self.bucket()
                proxy.reply(ACCESS_DENIED, method="PUT", query=r".*partNumber=3.*", times=None)
                r = self.home.run("copy", "--copy-in-parts", "--part-size", "5", "-j", str(jobs),
                                  f"vuro://{self.src}/dir/big.bin", f"vuro://{dst}/big.bin")
                self.assertEqual(1, r.status, r.stderr[-2000:])
                errors = [e.msg for e in log_entries(r.stderr) if e.level == "ERROR"]
                self.assertTrue(any("AccessDenied" in m for m in errors), errors)
                aborted = [q for q in proxy.requests
                           if q.method == "DELETE" and "uploadId=" in q.query]
                self.assertEqual(1, len(aborted))
                self.assertEqual([], self.open_uploads(dst))
                self.assertNotIn("Contents", self.s3.list_objects(Bucket=dst))
                audit = self.audit_text()
                self.assertRegex(audit, rf"ERROR.*copy\(vuro://{self.src}/dir/big.bin, "
                                        rf"vuro://{dst}/big.bin\): .*AccessDenied")

    def test_a_passing_fault_on_a_part_is_taken_up_again(self):
        dst = self.bucket()
        proxy.reply(INTERNAL, method="PUT", query=r".*partNumber=2.*", times=3)
        r = self.home.run("copy", "--copy-in-parts", "--part-size", "5", "-j", "4",
                          f"vuro://{self.src}/dir/big.bin", f"vuro://{dst}/big.bin")
        self.assertEqual(0, r.status, r.stderr[-2000:])
        self.assert_big_copied(dst, "big.bin")
        self.assertEqual(4, len([q for q in part_copies() if "partNumber=2" in q.query]))
        self.assertEqual([], self.open_uploads(dst))


if __name__ == "__main__":
    unittest.main()
