"""End-to-end tests of paging through a bucket by hand with `bucket list`:
the NextMarker it prints, given back as --marker, lists the next key, whether
the service sends NextMarker URL-encoded, unencoded (as Ceph's RADOS Gateway
does), as a token of its own (moto), or not at all (S3 without a delimiter)."""

import itertools
import re
import unittest
import urllib.parse

from harness import E2ECase, Home, Layer, _LayerHandler, backend, log_entries, on_rgw, \
    parse_stderr

# Keys that a client taking an unencoded NextMarker as URL-encoded misreads:
# after "a%41" it would resume at "aA" and skip "a+b"; after "a+b" it would
# resume at "a b" and list "a+b" again.
KEYS = ["a%41", "a+b", "b c", "c"]

server = None
layers = []
bucket_names = itertools.count()


class _NoNextMarkerHandler(_LayerHandler):
    """Drops NextMarker from listings asked for without a delimiter, as S3
    sends it only with one."""

    def _relay_body(self, resp, body):
        query = urllib.parse.urlsplit(self.path).query
        params = urllib.parse.parse_qs(query, keep_blank_values=True)
        if b"<ListBucketResult" in body and not params.get("delimiter", [""])[0]:
            body = re.sub(rb"<NextMarker>.*?</NextMarker>", b"", body, flags=re.S)
        super()._relay_body(resp, body)


class NoNextMarkerLayer(Layer):
    handler = _NoNextMarkerHandler


def setUpModule():
    global server
    # Keys with "%" and "+" trip moto's own signature check; the layer checks
    # every signature itself instead.
    server = backend(auth=False)
    if on_rgw():
        layers.append(("the gateway's own listing", Layer.for_backend(server).start()))
        return
    layers.extend([
        ("moto's token as NextMarker", Layer.for_backend(server, verify_all=True).start()),
        ("an unencoded NextMarker",
         Layer.for_backend(server, verify_all=True, rgw_listing=True).start()),
        ("no NextMarker", NoNextMarkerLayer.for_backend(server, verify_all=True).start()),
    ])


def tearDownModule():
    for _, layer in layers:
        layer.stop()
    if server:
        server.stop()


def raw_text(stderr):
    return "".join(e.text for e in parse_stderr(stderr) if e.kind == "raw")


OK_BLOCK = re.compile(r"OK!\n\{\n\tNextMarker: (.*),\n\tIsTruncated: (true|false)\n\}", re.S)


class PagingByHand(E2ECase):
    def list_page(self, home, bucket, marker):
        """(keys listed, printed NextMarker, IsTruncated) of one page."""
        r = home.run("bucket", "list", "--max-keys", "1", "--marker", marker, bucket)
        self.assertEqual(0, r.status, r.stderr)
        self.assertEqual(b"", r.stdout)
        oks = [m for m in (OK_BLOCK.fullmatch(e.msg) for e in log_entries(r.stderr)) if m]
        self.assertEqual(1, len(oks), r.stderr)
        keys = [ln.rsplit(" (", 1)[0] for ln in raw_text(r.stderr).splitlines()]
        return keys, oks[0].group(1), oks[0].group(2) == "true"

    def test_every_key_is_listed_once(self):
        for name, layer in layers:
            with self.subTest(name):
                bucket = f"next-marker-{next(bucket_names)}"
                server.create_bucket(bucket)
                s3 = server.client()
                for key in KEYS:
                    s3.put_object(Bucket=bucket, Key=key, Body=key.encode())
                home = Home(endpoint=layer.endpoint, access_key=server.access_key,
                            secret=server.secret)
                self.addCleanup(home.cleanup)
                home.write_config({"endpoint": layer.endpoint, "region": "cn-east-1"})
                layer.clear_requests()
                seen, markers, marker = [], [], ""
                for _ in range(len(KEYS) + 2):
                    keys, marker, truncated = self.list_page(home, bucket, marker)
                    seen += keys
                    if not truncated:
                        break
                    markers.append(marker)
                self.assertEqual(KEYS, seen)
                self.assertFalse(truncated)
                # The markers went out as printed (the layer saw them).
                sent = [urllib.parse.parse_qs(q.query, keep_blank_values=True)["marker"][0]
                        for q in layer.requests if q.method == "GET" and q.path == "/" + bucket]
                self.assertEqual([""] + markers, sent)
                if name != "moto's token as NextMarker":
                    # A service's NextMarker is the last key of the page.
                    self.assertEqual(KEYS[:len(markers)], markers)


if __name__ == "__main__":
    unittest.main()
