"""The fault proxy's byte flips (faults.py kinds "flip" and "flip_upload"),
checked with curl as the client: a reply or an upload reaches the other end
with one byte changed and its length kept, and a server refuses an upload
whose Content-MD5 or x-amz-content-sha256 no longer matches.

Behind moto, which checks no digest, the layer is digest_layer.DigestLayer;
behind the gateway it is the plain layer and the gateway refuses by itself.
"""

import base64
import hashlib
import http.client
import os
import random
import shutil
import subprocess
import tempfile
import unittest

import botocore.exceptions

from digest_layer import DigestLayer
from faults import FaultProxy
from harness import Layer, backend
from parts_server import PartsServer

BUCKET = "flip-fault"
moto = layer = proxy = None


def setUpModule():
    global moto, layer, proxy
    moto = backend(auth=False)
    layer_class = DigestLayer if moto.kind == "moto" else Layer
    layer = layer_class.for_backend(moto, verify_all=True).start()
    proxy = FaultProxy(layer.port).start()
    moto.create_bucket(BUCKET)


def tearDownModule():
    for server in (proxy, layer, moto):
        if server:
            server.stop()


def md5_b64(data):
    return base64.b64encode(hashlib.md5(data).digest()).decode()


def differences(a, b):
    return [i for i, (x, y) in enumerate(zip(a, b)) if x != y]


class FlipCase(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        proxy.clear()
        self.dir = tempfile.mkdtemp(prefix="flip-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.s3 = moto.client()

    def curl(self, method, key, body=None, headers=()):
        """One SigV4-signed request by curl through the proxy; returns
        (status, reply headers with lower-case names, reply body)."""
        out, head = os.path.join(self.dir, "out"), os.path.join(self.dir, "head")
        args = ["curl", "-sS", "--max-time", "30", "--aws-sigv4", "aws:amz:cn-east-1:s3",
                "--user", f"{moto.access_key}:{moto.secret}", "-X", method,
                "-o", out, "-D", head, "-w", "%{http_code}"]
        if body is not None:
            src = os.path.join(self.dir, "body")
            with open(src, "wb") as f:
                f.write(body)
            args += ["--data-binary", "@" + src, "-H", "Content-Type: application/octet-stream"]
        if not any(h.lower().startswith("x-amz-content-sha256:") for h in headers):
            # curl does not send it itself; S3 wants it with every signed request.
            payload = hashlib.sha256(body or b"").hexdigest()
            headers = [*headers, f"x-amz-content-sha256: {payload}"]
        for h in headers:
            args += ["-H", h]
        proc = subprocess.run([*args, f"{proxy.endpoint}/{BUCKET}/{key}"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(0, proc.returncode, proc.stderr)
        with open(out, "rb") as f:
            reply = f.read()
        with open(head, "rb") as f:
            lines = f.read().decode("latin-1").split("\r\n")[1:]
        reply_headers = {k.strip().lower(): v.strip() for k, _, v in
                         (ln.partition(":") for ln in lines if ":" in ln)}
        return int(proc.stdout), reply_headers, reply

    def stored(self, key):
        try:
            return self.s3.get_object(Bucket=BUCKET, Key=key)["Body"].read()
        except botocore.exceptions.ClientError as e:
            self.assertEqual("NoSuchKey", e.response["Error"]["Code"])
            return None


class FlippedReplies(FlipCase):
    def test_a_download_differs_in_exactly_the_flipped_byte(self):
        data = random.Random(7).randbytes(200 * 1024)
        self.s3.put_object(Bucket=BUCKET, Key="down", Body=data)
        etag = '"%s"' % hashlib.md5(data).hexdigest()
        for offset in (0, 65536 + 7, len(data) - 1):
            with self.subTest(offset=offset):
                proxy.clear()
                proxy.add("flip", method="GET", path=f"/{BUCKET}/down", offset=offset)
                status, headers, got = self.curl("GET", "down")
                self.assertEqual((200, str(len(data)), etag),
                                 (status, headers.get("content-length"), headers.get("etag")))
                self.assertEqual(len(data), len(got))
                self.assertEqual([offset], differences(data, got))
                self.assertEqual(data[offset] ^ 0x01, got[offset])
                self.assertEqual([("flip", True)], [(r.fault, r.flipped) for r in proxy.requests])

        with self.subTest("offset past the end"):
            proxy.clear()
            proxy.add("flip", method="GET", path=f"/{BUCKET}/down", offset=len(data))
            self.assertEqual(data, self.curl("GET", "down")[2])
            self.assertEqual([("flip", False)], [(r.fault, r.flipped) for r in proxy.requests])
        # The stored object was never touched, and the rule fired once each.
        self.assertEqual(data, self.curl("GET", "down")[2])
        self.assertEqual(data, self.stored("down"))


class FlippedUploads(FlipCase):
    def test_an_upload_whose_digest_no_longer_matches_is_refused(self):
        data = random.Random(9).randbytes(100 * 1024)
        offset = 4321
        unsigned = "x-amz-content-sha256: UNSIGNED-PAYLOAD"
        cases = [
            ("Content-MD5", [f"Content-MD5: {md5_b64(data)}", unsigned], "BadDigest"),
            ("x-amz-content-sha256",
             [f"x-amz-content-sha256: {hashlib.sha256(data).hexdigest()}"],
             "XAmzContentSHA256Mismatch"),
        ]
        for name, headers, code in cases:
            key = "up-" + name.lower()
            with self.subTest(name):
                proxy.clear()
                proxy.add("flip_upload", method="PUT", path=f"/{BUCKET}/{key}", offset=offset)
                status, _, reply = self.curl("PUT", key, data, headers)
                self.assertEqual(400, status, reply)
                self.assertIn(f"<Code>{code}</Code>".encode(), reply)
                self.assertEqual([("flip_upload", True, len(data))],
                                 [(r.fault, r.flipped, r.body_read) for r in proxy.requests])
                self.assertIsNone(self.stored(key))
                # The same request, not flipped, is taken.
                status, _, reply = self.curl("PUT", key, data, headers)
                self.assertEqual(200, status, reply)
                self.assertEqual(data, self.stored(key))

    def test_without_a_digest_the_flipped_upload_is_stored_as_received(self):
        data = random.Random(11).randbytes(100 * 1024)
        offset = len(data) - 1
        proxy.add("flip_upload", method="PUT", path=f"/{BUCKET}/unchecked", offset=offset)
        status, _, reply = self.curl("PUT", "unchecked", data,
                                     ["x-amz-content-sha256: UNSIGNED-PAYLOAD"])
        self.assertEqual(200, status, reply)
        stored = self.stored("unchecked")
        self.assertEqual(len(data), len(stored))
        self.assertEqual([offset], differences(data, stored))


class FlipBeforeTheCountingServer(unittest.TestCase):
    """The flip in front of parts_server: a part changed on the way is
    refused, and the server saw the changed bytes at full length."""

    def test_a_flipped_part_is_refused_with_bad_digest(self):
        with PartsServer(buckets=["b"]) as parts, FaultProxy(parts.port) as flipper:
            data = random.Random(13).randbytes(64 * 1024)
            conn = http.client.HTTPConnection("127.0.0.1", flipper.port, timeout=30)
            self.addCleanup(conn.close)
            headers = {"x-amz-content-sha256": "UNSIGNED-PAYLOAD"}
            conn.request("POST", "/b/k?uploads", headers=headers)
            reply = conn.getresponse().read().decode()
            uid = reply.partition("<UploadId>")[2].partition("</UploadId>")[0]
            flipper.add("flip_upload", method="PUT", offset=10)
            conn = http.client.HTTPConnection("127.0.0.1", flipper.port, timeout=30)
            self.addCleanup(conn.close)
            conn.request("PUT", f"/b/k?partNumber=1&uploadId={uid}", body=data,
                         headers={**headers, "Content-MD5": md5_b64(data)})
            resp = conn.getresponse()
            self.assertEqual(400, resp.status)
            self.assertIn(b"<Code>BadDigest</Code>", resp.read())
            flipped = bytearray(data)
            flipped[10] ^= 0x01
            rec = parts.calls("UploadPart")[0]
            self.assertEqual((len(data), hashlib.md5(flipped).hexdigest()),
                             (rec.body_length, rec.md5))
            self.assertEqual([("b", "k", uid, [])], parts.open_uploads())


if __name__ == "__main__":
    unittest.main()
