"""Replies that never end. A body that brings a byte every half second: the
window rule (at least 4 KiB in every 10 s once a body has begun) ends each
attempt after ten seconds; a listing is sent once more, a download goes on
from its first missing byte, and a try that brings under 4 KiB counts as
no progress, so the run fails in bounded time, far within two minutes,
instead of crawling on for hours. An error reply whose body never ends is
read as far as its error document is kept (64 KiB), then taken as the
reply it is.

These wait the limits out for real (tens of seconds each); the limits
themselves are tested through the scripted sender, whose time leaps.

program -> FaultProxy (drip) -> layer -> moto or the gateway.
"""

import itertools
import os
import time

from faults import FaultProxy
from harness import E2ECase, Home, Layer, backend, log_entries

store = layer = proxy = None
_names = itertools.count()
BODY = os.urandom(300 * 1024)  # takes 42 hours at a byte every half second


def setUpModule():
    global store, layer, proxy
    store = backend(auth=False)
    layer = Layer.for_backend(store, verify_all=True).start()
    proxy = FaultProxy(layer.port).start()


def tearDownModule():
    for s in (proxy, layer, store):
        if s:
            s.stop()


class Drip(E2ECase):
    def setUp(self):
        self.home = Home(endpoint=proxy.endpoint, access_key=store.access_key,
                         secret=store.secret)
        self.addCleanup(self.home.cleanup)
        self.home.write_config({"endpoint": proxy.endpoint, "region": "cn-east-1"})
        self.s3 = store.client()
        proxy.clear()
        self.addCleanup(proxy.clear)
        self.b = f"time-limits-{next(_names)}"
        store.create_bucket(self.b)
        self.addCleanup(self.empty_bucket)

    def empty_bucket(self):
        for o in self.s3.list_objects(Bucket=self.b).get("Contents", []):
            self.s3.delete_object(Bucket=self.b, Key=o["Key"])

    def errors(self, r):
        return [e.msg for e in log_entries(r.stderr) if e.level == "ERROR"]

    def timed(self, *args):
        start = time.monotonic()
        r = self.home.run(*args, timeout=150)
        return r, time.monotonic() - start

    def test_a_dripping_listing_fails_after_two_windows(self):
        self.s3.put_object(Bucket=self.b, Key="k", Body=b"x")
        proxy.add("drip", method="GET", path=f"/{self.b}", times=None)
        r, took = self.timed("bucket", "list", f"vuro://{self.b}")
        self.assertEqual(1, r.status, r.stderr)
        self.assertTrue(any("too slow" in m for m in self.errors(r)), r.stderr)
        listings = [q for q in proxy.requests if q.method == "GET" and q.path == f"/{self.b}"]
        self.assertEqual(2, len(listings))
        self.assertGreaterEqual(took, 20)
        self.assertLess(took, 40)

    def test_a_dripping_download_gives_up_after_four_tries(self):
        self.s3.put_object(Bucket=self.b, Key="d/big.bin", Body=BODY)
        out = os.path.join(self.home.workdir, "out")
        os.makedirs(out)
        runs = [
            ("object get -j 1", ("object", "get", "-j", "1", "--output",
                                 os.path.join(out, "big.bin"), f"vuro://{self.b}/d/big.bin")),
            ("copy -r -j 8", ("copy", "-r", "-j", "8", f"vuro://{self.b}", os.path.join(out, "tree"))),
        ]
        for name, args in runs:
            with self.subTest(run=name):
                proxy.clear()
                proxy.add("drip", method="GET", path=f"/{self.b}/d/big.bin", times=None)
                r, took = self.timed(*args)
                self.assertEqual(1, r.status, r.stderr)
                self.assertTrue(any("too slow" in m for m in self.errors(r)), r.stderr)
                gets = [q for q in proxy.requests
                        if q.method == "GET" and q.path == f"/{self.b}/d/big.bin"]
                # The first GET and three resumes, each pinned to the object.
                self.assertEqual(4, len(gets), gets)
                self.assertTrue(all(q.headers.get("if-match") for q in gets[1:]), gets)
                self.assertGreaterEqual(took, 40)
                self.assertLess(took, 120)
                self.assertEqual([], [f for _, _, files in os.walk(out) for f in files])

    def test_an_endless_error_body_is_read_only_as_far_as_it_is_kept(self):
        self.s3.put_object(Bucket=self.b, Key="k", Body=b"x")
        out = os.path.join(self.home.workdir, "k")
        runs = [
            ("object get", ("object", "get", "--output", out, f"vuro://{self.b}/k"),
             f"/{self.b}/k"),
            ("bucket list", ("bucket", "list", f"vuro://{self.b}"), f"/{self.b}"),
        ]
        for name, args, path in runs:
            with self.subTest(run=name):
                proxy.clear()
                proxy.add("endless_error", method="GET", path=path, times=None,
                          limit=None)
                r, took = self.timed(*args)
                self.assertEqual(1, r.status, r.stderr)
                self.assertTrue(any("status code: 500" in m for m in self.errors(r)), r.stderr)
                asked = [q for q in proxy.requests if q.method == "GET" and q.path == path]
                self.assertEqual(2, len(asked), asked)
                self.assertLess(took, 10)
                self.assertFalse(os.path.exists(out))
