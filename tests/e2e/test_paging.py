"""End-to-end tests of paging through a bucket behind a server that sends
URL-encoded keys but a plain NextMarker (as Ceph's RADOS Gateway does), and of
`bucket clean` when some deletions fail."""

import itertools
import re
import unittest
import urllib.parse

from harness import Layer, backend, log_entries, s3_error_xml
from test_copy import CopyCase, objects, tree

moto = layer = None
test_names = itertools.count()

# 151 keys whose 100th, k099%41, decodes to k099A when taken as URL-encoded:
# a listing that resumed after k099A would skip k099+x.
KEYS = ([f"k{i:03d}" for i in range(99)] + ["k099%41", "k099+x"]
        + [f"k{i:03d}" for i in range(100, 150)])


def setUpModule():
    global moto, layer
    # Keys with "%" and "+" trip moto's own signature check; the layer checks
    # every signature itself instead.
    moto = backend(auth=False)
    layer = Layer.for_backend(moto, verify_all=True, rgw_listing=True).start()
    PagingCase.server = (moto, layer)


def tearDownModule():
    if layer:
        layer.stop()
    if moto:
        moto.stop()


class PagingCase(CopyCase):
    server = None  # set by setUpModule

    def bucket_with_keys(self, stem):
        name = f"{stem}-{next(test_names)}"
        self.moto.create_bucket(name)
        self.put(name, {k: k.encode() for k in KEYS})
        return name

    def listing_markers(self, bucket):
        return [urllib.parse.parse_qs(q.query, keep_blank_values=True)["marker"][0]
                for q in self.layer.requests
                if q.method == "GET" and q.path == "/" + bucket and "max-keys" in q.query]


class PlainNextMarker(PagingCase):
    def test_the_layer_sends_a_plain_next_marker(self):
        # What the tests below rely on: the first page ends at k099%41 (sent
        # encoded as a key) with NextMarker k099%41 as it is.
        src = self.bucket_with_keys("raw")
        through_layer = self.moto.client(endpoint=self.layer.endpoint)
        page = through_layer.list_objects(Bucket=src, MaxKeys=100, EncodingType="url")
        self.assertTrue(page["IsTruncated"])
        self.assertEqual("k099%2541", page["Contents"][-1]["Key"])
        self.assertEqual("k099%41", page["NextMarker"])

    def test_whole_bucket_commands_lose_no_key(self):
        all_keys = {k: k.encode() for k in KEYS}
        cases = [
            ("download", lambda src, dst: ["copy", "vuro://" + src, "out"], True,
             lambda src, dst: self.assertEqual(all_keys, tree(self.w("out")))),
            ("server-side copy", lambda src, dst: ["copy", "vuro://" + src, "vuro://" + dst],
             True, lambda src, dst: self.assertEqual(all_keys, objects(self.s3, dst))),
            ("clean", lambda src, dst: ["bucket", "clean", "--prefix", "k", src], False,
             lambda src, dst: self.assertEqual({}, objects(self.s3, src))),
        ]
        for name, args, audited, check in cases:
            with self.subTest(name):
                src = self.bucket_with_keys("src")
                dst = f"dst-{next(test_names)}"
                self.moto.create_bucket(dst)
                self.clear_audit()
                self.layer.clear_requests()
                r = self.home.run(*args(src, dst), timeout=120)
                self.assertEqual(0, r.status, r.stderr)
                check(src, dst)
                # The second page starts after the last key of the first.
                self.assertEqual(["", "k099%41"], self.listing_markers(src))
                if audited:
                    pages = [m for _, m in self.audit() if m.startswith("OK! ")]
                    self.assertEqual(["OK! {NextMarker: k099%41, IsTruncated: true}"], pages)


class CleanWithFailedDeletions(PagingCase):
    CASES = [
        # (failing keys, exit status, last console line)
        ([], 0, ("INFO", "OK\n{\n\n}")),
        (["k120"], 1, ("ERROR", "1 object could not be removed")),
        (["k005", "k099%41", "k140"], 1, ("ERROR", "3 objects could not be removed")),
    ]

    def test_cleaning_goes_on_and_fails_at_the_end(self):
        for failing, status, last in self.CASES:
            with self.subTest(failing=failing):
                bucket = self.bucket_with_keys("cl")
                self.layer.clear_rules()
                self.layer.clear_requests()
                for key in failing:
                    self.layer.add_rule(
                        "DELETE", "/" + bucket + "/" + re.escape(urllib.parse.quote(key)),
                        status=403, body=s3_error_xml("AccessDenied", "Access Denied"),
                        times=None)
                r = self.home.run("bucket", "clean", "--prefix", "k", bucket, timeout=120)
                self.assertEqual(status, r.status, r.stderr)
                entries = log_entries(r.stderr)
                self.assertEqual(last, (entries[-1].level, entries[-1].msg))
                errors = [e.msg for e in entries if e.level == "ERROR"]
                want = [f"s3client.DeleteObject(vuro://{bucket}/{k}): AccessDenied: "
                        "Access Denied" for k in failing]
                self.assertEqual(want, [m[:len(w)] for m, w in zip(errors, want)])
                self.assertEqual(len(failing) + (1 if failing else 0), len(errors), errors)
                # Every key was tried, on both pages; only the failing ones stay.
                self.assertEqual(len(KEYS), len([q for q in self.layer.requests
                                                 if q.method == "DELETE"]))
                self.assertEqual(sorted(failing), sorted(objects(self.s3, bucket)))
                if failing:
                    self.assertTrue(r.stderr.endswith(last[1] + "\n"), r.stderr[-200:])


if __name__ == "__main__":
    unittest.main()
