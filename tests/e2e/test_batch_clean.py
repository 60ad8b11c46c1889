"""`bucket clean --batch`: each listing page's keys go in DeleteObjects
requests of up to 1000 keys, with the same console lines as one DeleteObject
after another; a request that fails as a whole is split in halves; a reply
that leaves keys out or names keys never sent fails those keys.

program -> FaultProxy -> layer (checks Content-MD5 in front of moto) -> server.
"""

import concurrent.futures
import itertools
import re
import unittest

from digest_layer import DigestLayer
from faults import FaultProxy
from harness import E2ECase, Home, Layer, backend, log_entries

store = layer = proxy = None
_names = itertools.count()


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


def deletes(method="POST"):
    return [q for q in proxy.requests if q.method == method and
            (method != "POST" or q.query.startswith("delete"))]


class BatchClean(E2ECase):
    maxDiff = None

    def setUp(self):
        self.home = Home(endpoint=proxy.endpoint, access_key=store.access_key,
                         secret=store.secret)
        self.addCleanup(self.home.cleanup)
        self.home.write_config({"endpoint": proxy.endpoint, "region": "cn-east-1"})
        self.s3 = store.client()
        proxy.clear()
        self.addCleanup(proxy.clear)

    def bucket(self, keys):
        name = f"batch-{next(_names)}"
        store.create_bucket(name)
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            list(pool.map(lambda k: self.s3.put_object(Bucket=name, Key=k, Body=b"x"), keys))
        return name

    def left(self, bucket):
        keys = []
        for page in self.s3.get_paginator("list_objects").paginate(Bucket=bucket):
            keys += [o["Key"] for o in page.get("Contents", [])]
        return keys

    def messages(self, r, bucket):
        return [(e.level, e.msg.replace(bucket, "B")) for e in log_entries(r.stderr)]

    def test_the_lines_of_one_removal_after_another_in_far_fewer_requests(self):
        keys = [f"p/{i:04d}" for i in range(1100)] + ["q/keep"]
        one_by_one, batched = self.bucket(keys), self.bucket(keys)
        plain = self.home.run("bucket", "clean", "--prefix", "p/", one_by_one, timeout=300)
        self.assertEqual(0, plain.status, plain.stderr[-2000:])
        proxy.clear()
        r = self.home.run("bucket", "clean", "--batch", "-j", "4", "--prefix", "p/", batched,
                          timeout=300)
        self.assertEqual(0, r.status, r.stderr[-2000:])
        self.assertEqual(self.messages(plain, one_by_one), self.messages(r, batched))
        # Pages of 1000: two listings; at -j 4 a page goes over two
        # requests, so 500, 500 and 100 keys.
        # (The keys p/0000..p/1099 are all as long.)
        sizes = [q.body_read for q in deletes()]
        self.assertEqual(3, len(sizes), sizes)
        self.assertEqual(sizes[0], sizes[1])
        self.assertTrue(sizes[0] / 6 < sizes[2] < sizes[0] / 4, sizes)
        self.assertEqual([], deletes("DELETE"))
        lists = [q for q in proxy.requests if q.method == "GET"]
        self.assertTrue(all("max-keys=1000" in q.query for q in lists), lists)
        self.assertEqual(["q/keep"], self.left(batched))

    def test_a_request_that_fails_as_a_whole_is_split_in_halves(self):
        b = self.bucket([f"k{i}" for i in range(10)])
        # The first request and the client's retry of it fail.
        proxy.add("status", method="POST", query=r"delete=?", status=503, times=2,
                  body=b"<Error><Code>SlowDown</Code><Message>Reduce your rate</Message></Error>")
        r = self.home.run("bucket", "clean", "--batch", "--prefix", "k", b)
        self.assertEqual(0, r.status, r.stderr)
        self.assertEqual(4, len(deletes()))  # 10 keys twice, then 5 and 5
        self.assertEqual([], self.left(b))
        removed = [m for lvl, m in self.messages(r, b) if m.startswith("Removing object")]
        self.assertEqual([f"Removing object vuro://B/k{i}" for i in range(10)], removed)

    def test_a_reply_that_leaves_keys_out_or_names_others_fails_them(self):
        b = self.bucket(["k1", "k2", "k3", "k4"])
        reply = ("<DeleteResult><Deleted><Key>k1</Key><DeleteMarker>true</DeleteMarker>"
                 "<DeleteMarkerVersionId>v1</DeleteMarkerVersionId></Deleted>"
                 "<Error><Key>k2</Key><Code>AccessDenied</Code><Message>Access Denied</Message>"
                 "</Error><Deleted><Key>stranger</Key></Deleted></DeleteResult>")
        proxy.add("status", method="POST", query=r"delete=?", status=200, body=reply)
        r = self.home.run("bucket", "clean", "--batch", "--prefix", "k", b)
        self.assertEqual(1, r.status, r.stderr)
        msgs = self.messages(r, b)
        self.assertIn(("INFO", "OK\n{\n  DeleteMarker: true,\n  VersionId: \"v1\"\n}"), msgs)
        errors = [m for lvl, m in msgs if lvl == "ERROR"]
        self.assertEqual([
            "s3client.DeleteObject(vuro://B/k2): AccessDenied: Access Denied",
            "s3client.DeleteObject(vuro://B/k3): DeleteObjects: the reply does not name this key",
            "s3client.DeleteObject(vuro://B/k4): DeleteObjects: the reply does not name this key",
            "s3client.DeleteObjects(vuro://B): the reply names a key that was not sent: stranger",
            "4 objects could not be removed",
        ], errors)

    def test_a_key_xml_cannot_hold_goes_alone(self):
        b = self.bucket(["k\x01ctl", "k-plain"])
        r = self.home.run("bucket", "clean", "--batch", "--prefix", "k", b)
        self.assertEqual(0, r.status, r.stderr)
        self.assertEqual(1, len(deletes()))
        self.assertEqual(1, len(deletes("DELETE")))
        self.assertEqual([], self.left(b))


if __name__ == "__main__":
    unittest.main()
