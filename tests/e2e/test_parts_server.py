"""Checks of the counting S3 server (parts_server.py) with known-good peers:
aws-cli uploads through it, and the AWS documentation's worked example of
an aws-chunked body with chunk signatures.  If these fail, the results of
tests that use the server mean nothing.

aws-cli comes from Debian's awscli package (scripts/setup.sh)."""

import base64
import hashlib
import http.client
import json
import os
import random
import resource
import shutil
import subprocess
import tempfile
import time
import unittest
import zlib

from harness import scrubbed_env
from parts_server import GIB, MIB, PartsServer

MOTO_ONLY = "no storage server is involved: the counting server is tested on its own"

AWS = shutil.which("aws")
BUCKET = "parts"
SECRET = "parts/test/secret/key/000000000000000000"
EMPTY_SHA256 = hashlib.sha256(b"").hexdigest()


def md5_etag(data):
    return '"%s"' % hashlib.md5(data).hexdigest()


def parts_etag(pieces):
    """The ETag S3 gives an object uploaded as these parts (bytes each)."""
    joined = b"".join(hashlib.md5(p).digest() for p in pieces)
    return '"%s-%d"' % (hashlib.md5(joined).hexdigest(), len(pieces))


def b64(raw):
    return base64.b64encode(raw).decode()


class Raw:
    """Plain HTTP requests to the server, for what no peer client sends."""

    AUTH = ("AWS4-HMAC-SHA256 Credential=AKIAPARTSTESTKEY0001/20240101/cn-east-1/s3/"
            "aws4_request, SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
            "Signature=" + "0" * 64)

    def __init__(self, server):
        self.server = server

    def request(self, method, path, body=b"", headers=None, sha256=True):
        hdrs = {"Authorization": self.AUTH, "x-amz-date": "20240101T000000Z"}
        if sha256:
            hdrs["x-amz-content-sha256"] = hashlib.sha256(body).hexdigest()
        hdrs.update(headers or {})
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=60)
        try:
            conn.request(method, path, body=body, headers=hdrs)
            resp = conn.getresponse()
            return resp.status, dict(resp.getheaders()), resp.read()
        finally:
            conn.close()

    def create_upload(self, key, bucket=BUCKET):
        status, _, body = self.request("POST", f"/{bucket}/{key}?uploads")
        assert status == 200, body
        return body.decode().partition("<UploadId>")[2].partition("</UploadId>")[0]


def error_code(body):
    text = body.decode() if isinstance(body, bytes) else body
    return text.partition("<Code>")[2].partition("</Code>")[0]


class ServerCase(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.server = PartsServer(secret=SECRET, buckets=[BUCKET]).start()
        self.addCleanup(self.server.stop)
        self.raw = Raw(self.server)
        self.dir = tempfile.mkdtemp(prefix="parts-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path


@unittest.skipUnless(AWS, "aws-cli (the aws command) is needed")
class AwsCliThroughTheServer(ServerCase):
    """aws-cli as the client: uploads with its own multipart logic, its own
    digests and its own retries."""

    def setUp(self):
        super().setUp()
        self.config = os.path.join(self.dir, "aws-config")
        creds = os.path.join(self.dir, "aws-credentials")
        with open(self.config, "w") as f:
            f.write("[default]\nregion = cn-east-1\n")
        with open(creds, "w") as f:
            f.write(f"[default]\naws_access_key_id = {self.server.access_key}\n"
                    f"aws_secret_access_key = {SECRET}\n")
        self.env = scrubbed_env({"AWS_CONFIG_FILE": self.config,
                                 "AWS_SHARED_CREDENTIALS_FILE": creds,
                                 "AWS_EC2_METADATA_DISABLED": "true",
                                 "AWS_RETRY_MODE": "standard", "AWS_MAX_ATTEMPTS": "3"})
        for setting in ("default.s3.multipart_threshold", "default.s3.multipart_chunksize"):
            self.aws("configure", "set", setting, "8MB", endpoint=False)

    def aws(self, *args, check=True, endpoint=True, timeout=120):
        cmd = [AWS, *(["--endpoint-url", self.server.endpoint] if endpoint else []), *args]
        proc = subprocess.run(cmd, env=self.env, cwd=self.dir, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              timeout=timeout)
        if check:
            self.assertEqual(0, proc.returncode, f"aws {args}: {proc.stderr}")
        return proc

    def aws_json(self, *args):
        return json.loads(self.aws(*args, "--output", "json").stdout or "{}")

    def assertAwsFails(self, code, *args, timeout=120):
        proc = self.aws(*args, check=False, timeout=timeout)
        self.assertNotEqual(0, proc.returncode, proc.stdout)
        self.assertIn(f"({code})", proc.stderr)

    def test_a_40_mib_copy_is_counted_part_by_part(self):
        data = random.Random(40).randbytes(40 * MIB)
        self.write("forty", data)
        self.aws("s3", "cp", "--no-progress", "forty", f"s3://{BUCKET}/dir/forty")

        pieces = [data[i:i + 8 * MIB] for i in range(0, len(data), 8 * MIB)]
        ops = [r.operation for r in self.server.requests]
        self.assertEqual(["CreateMultipartUpload"] + ["UploadPart"] * 5
                         + ["CompleteMultipartUpload"], ops)
        uploads = self.server.calls("UploadPart")
        self.assertEqual([1, 2, 3, 4, 5], sorted(r.part_number for r in uploads))
        upload_id = self.server.calls("CreateMultipartUpload")[0].upload_id
        for r in uploads:
            with self.subTest(part=r.part_number):
                piece = pieces[r.part_number - 1]
                self.assertEqual(upload_id, r.upload_id)
                self.assertEqual((200, len(piece)), (r.status, r.body_length))
                self.assertEqual(hashlib.md5(piece).hexdigest(), r.md5)
                self.assertEqual(hashlib.sha256(piece).hexdigest(), r.sha256)
                # Over plain HTTP botocore signs the payload's hash.
                self.assertEqual(r.sha256, r.headers["x-amz-content-sha256"])
                self.assertTrue({"host", "x-amz-content-sha256", "x-amz-date"}
                                <= set(r.signed_headers), r.signed_headers)
                crc = r.headers.get("x-amz-checksum-crc32")
                if crc is not None:
                    self.assertEqual(b64(zlib.crc32(piece).to_bytes(4, "big")), crc)

        obj = self.server.object(BUCKET, "dir/forty")
        self.assertEqual((len(data), parts_etag(pieces)), (obj.size, obj.etag))
        self.assertEqual([len(p) for p in pieces], [p.size for p in obj.parts])
        head = self.aws_json("s3api", "head-object", "--bucket", BUCKET, "--key", "dir/forty")
        self.assertEqual((len(data), parts_etag(pieces)), (head["ContentLength"], head["ETag"]))
        listing = self.aws("s3", "ls", f"s3://{BUCKET}/dir/").stdout
        self.assertRegex(listing, rf"\b{len(data)} forty\n")
        self.assertEqual([], self.server.open_uploads())
        self.assertNotIn("Uploads", self.aws_json("s3api", "list-multipart-uploads",
                                                  "--bucket", BUCKET))

    def test_a_small_copy_is_one_put_and_a_missing_object_is_not_found(self):
        self.assertAwsFails("404", "s3api", "head-object", "--bucket", BUCKET, "--key", "small")
        data = b"seven b"
        self.write("small", data)
        self.aws("s3", "cp", "--no-progress", "small", f"s3://{BUCKET}/small")
        self.assertEqual(["HeadObject", "PutObject"],
                         [r.operation for r in self.server.requests])
        put = self.server.calls("PutObject")[0]
        self.assertEqual((len(data), hashlib.md5(data).hexdigest()), (put.body_length, put.md5))
        head = self.aws_json("s3api", "head-object", "--bucket", BUCKET, "--key", "small")
        self.assertEqual((len(data), md5_etag(data)), (head["ContentLength"], head["ETag"]))
        self.assertAwsFails("404", "s3api", "head-bucket", "--bucket", "no-such-bucket")

    def test_an_aborted_upload_is_forgotten(self):
        self.write("piece", b"p" * 1024)
        created = self.aws_json("s3api", "create-multipart-upload", "--bucket", BUCKET,
                                "--key", "gone")
        uid = created["UploadId"]
        part = self.aws_json("s3api", "upload-part", "--bucket", BUCKET, "--key", "gone",
                             f"--upload-id={uid}", "--part-number", "1", "--body", "piece")
        self.assertEqual(md5_etag(b"p" * 1024), part["ETag"])
        listed = self.aws_json("s3api", "list-multipart-uploads", "--bucket", BUCKET)
        self.assertEqual([("gone", uid)], [(u["Key"], u["UploadId"]) for u in listed["Uploads"]])
        self.assertEqual([(BUCKET, "gone", uid, [1])], self.server.open_uploads())

        self.aws("s3api", "abort-multipart-upload", "--bucket", BUCKET, "--key", "gone",
                 f"--upload-id={uid}")
        self.assertEqual(204, self.server.calls("AbortMultipartUpload")[0].status)
        self.assertEqual([], self.server.open_uploads())
        self.assertNotIn("Uploads", self.aws_json("s3api", "list-multipart-uploads",
                                                  "--bucket", BUCKET))
        self.assertAwsFails("NoSuchUpload", "s3api", "upload-part", "--bucket", BUCKET,
                            "--key", "gone", f"--upload-id={uid}", "--part-number", "2",
                            "--body", "piece")
        self.assertAwsFails("NoSuchUpload", "s3api", "abort-multipart-upload", "--bucket",
                            BUCKET, "--key", "gone", f"--upload-id={uid}")
        self.assertIsNone(self.server.object(BUCKET, "gone"))

    def test_complete_checks_the_list_of_parts(self):
        sizes = {1: 5 * MIB, 2: MIB, 3: 1000}
        data = {n: bytes([n]) * size for n, size in sizes.items()}
        uid = self.aws_json("s3api", "create-multipart-upload", "--bucket", BUCKET,
                            "--key", "whole")["UploadId"]
        for n, piece in data.items():
            self.write(f"part{n}", piece)
            self.aws("s3api", "upload-part", "--bucket", BUCKET, "--key", "whole",
                     f"--upload-id={uid}", "--part-number", str(n), "--body", f"part{n}")

        def listing(*numbers, etags=None):
            return json.dumps({"Parts": [
                {"PartNumber": n, "ETag": (etags or {}).get(n, md5_etag(data.get(n, b"")))}
                for n in numbers]})

        refusals = [
            ("descending", listing(3, 1), "InvalidPartOrder"),
            ("repeated", listing(1, 1, 3), "InvalidPartOrder"),
            ("wrong ETag", listing(1, 3, etags={3: md5_etag(b"other")}), "InvalidPart"),
            ("never sent", listing(1, 4), "InvalidPart"),
            ("small middle part", listing(1, 2, 3), "EntityTooSmall"),
            ("no parts", json.dumps({"Parts": []}), "MalformedXML"),
        ]
        for name, parts, code in refusals:
            with self.subTest(name):
                self.assertAwsFails(code, "s3api", "complete-multipart-upload", "--bucket",
                                    BUCKET, "--key", "whole", f"--upload-id={uid}",
                                    "--multipart-upload", parts)
        self.assertIsNone(self.server.object(BUCKET, "whole"))
        self.assertEqual([(BUCKET, "whole", uid, [1, 2, 3])], self.server.open_uploads())

        done = self.aws_json("s3api", "complete-multipart-upload", "--bucket", BUCKET,
                             "--key", "whole", f"--upload-id={uid}",
                             "--multipart-upload", listing(1, 3))
        want = parts_etag([data[1], data[3]])
        self.assertEqual(want, done["ETag"])
        head = self.aws_json("s3api", "head-object", "--bucket", BUCKET, "--key", "whole")
        self.assertEqual((5 * MIB + 1000, want), (head["ContentLength"], head["ETag"]))
        self.assertEqual([], self.server.open_uploads())

    def test_put_object_digests_are_checked(self):
        data = b"the body as sent\n" * 100
        other = b"another body\n"
        self.write("body", data)
        cases = [
            ("right Content-MD5", ["--content-md5", b64(hashlib.md5(data).digest())], None),
            ("wrong Content-MD5", ["--content-md5", b64(hashlib.md5(other).digest())],
             "BadDigest"),
            ("unreadable Content-MD5", ["--content-md5", "not-an-md5"], "InvalidDigest"),
            ("SHA-256 checksum", ["--checksum-algorithm", "SHA256"], None),
            ("SHA-1 checksum", ["--checksum-algorithm", "SHA1"], None),
            ("wrong CRC32", ["--checksum-crc32", b64(zlib.crc32(other).to_bytes(4, "big"))],
             "BadDigest"),
            ("wrong SHA-256", ["--checksum-sha256", b64(hashlib.sha256(other).digest())],
             "BadDigest"),
        ]
        for name, flags, code in cases:
            with self.subTest(name):
                key = name.replace(" ", "-")
                args = ["s3api", "put-object", "--bucket", BUCKET, "--key", key,
                        "--body", "body", *flags]
                if code is None:
                    self.assertEqual(md5_etag(data), self.aws_json(*args)["ETag"])
                    self.assertEqual(len(data), self.server.object(BUCKET, key).size)
                else:
                    self.assertAwsFails(code, *args)
                    self.assertIsNone(self.server.object(BUCKET, key))

    def test_failed_and_cut_parts_are_sent_again(self):
        data = random.Random(24).randbytes(24 * MIB)
        self.write("retried", data)
        pieces = [data[i:i + 8 * MIB] for i in range(0, len(data), 8 * MIB)]
        cases = [
            ("500 on the 2nd part", lambda: self.server.fail_part(nth=2), 500, "status"),
            ("part 3 cut midway", lambda: self.server.cut_part(part=3), 0, "cut"),
        ]
        for name, add_fault, status, kind in cases:
            with self.subTest(name):
                self.server.clear_requests()
                self.server.clear_faults()
                rule = add_fault()
                self.aws("s3", "cp", "--no-progress", "retried", f"s3://{BUCKET}/{kind}")
                self.assertEqual(1, rule.fired)
                parts = self.server.calls("UploadPart")
                self.assertEqual(4, len(parts))
                faulted = [r for r in parts if r.fault is not None]
                self.assertEqual([(kind, status)], [(r.fault, r.status) for r in faulted])
                if kind == "cut":
                    self.assertEqual(3, faulted[0].part_number)
                    self.assertLess(faulted[0].body_length, 8 * MIB)
                self.assertEqual(parts_etag(pieces), self.server.object(BUCKET, kind).etag)
        self.assertEqual([], self.server.open_uploads())

    def test_a_part_that_always_fails_ends_in_an_abort(self):
        data = random.Random(16).randbytes(16 * MIB)
        self.write("doomed", data)
        self.server.fail_part(part=2, times=None)
        proc = self.aws("s3", "cp", "--no-progress", "doomed", f"s3://{BUCKET}/doomed",
                        check=False)
        self.assertNotEqual(0, proc.returncode)
        self.assertIn("InternalError", proc.stderr)
        failed = [r for r in self.server.calls("UploadPart") if r.part_number == 2]
        self.assertEqual([500] * 3, [r.status for r in failed])  # AWS_MAX_ATTEMPTS
        self.assertEqual(1, len(self.server.calls("AbortMultipartUpload")))
        self.assertEqual([], self.server.open_uploads())
        self.assertIsNone(self.server.object(BUCKET, "doomed"))

    @unittest.skipIf(os.environ.get("RERIZAD_E2E_SANITIZED") == "1",
                     "runs no part of the program: the normal build's run is enough")
    def test_five_gib_and_one_byte_sparse_file(self):
        size = 5 * GIB + 1
        path = os.path.join(self.dir, "sparse")
        subprocess.run(["truncate", "-s", str(size), path], check=True)
        rss_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        started = time.monotonic()
        self.aws("s3", "cp", "--no-progress", "sparse", f"s3://{BUCKET}/sparse", timeout=3600)
        took = time.monotonic() - started
        print(f"\n5 GiB + 1 byte through aws s3 cp: {took:.1f} s", flush=True)

        parts = self.server.calls("UploadPart")
        self.assertEqual(641, len(parts))
        zeros = hashlib.md5(bytes(8 * MIB)).hexdigest()
        by_number = {r.part_number: r for r in parts}
        self.assertEqual(set(range(1, 642)), set(by_number))
        self.assertTrue(all((r.body_length, r.md5) == (8 * MIB, zeros)
                            for n, r in by_number.items() if n < 641))
        self.assertEqual((1, hashlib.md5(b"\0").hexdigest()),
                         (by_number[641].body_length, by_number[641].md5))
        obj = self.server.object(BUCKET, "sparse")
        joined = bytes.fromhex(zeros) * 640 + hashlib.md5(b"\0").digest()
        self.assertEqual((size, '"%s-641"' % hashlib.md5(joined).hexdigest()),
                         (obj.size, obj.etag))
        # Bodies were streamed: the server's process did not grow by a part.
        grown_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - rss_before
        self.assertLess(grown_kib, 64 * 1024)

        # One PutObject of the same file is refused before its body is sent.
        self.server.clear_requests()
        self.assertAwsFails("EntityTooLarge", "s3api", "put-object", "--bucket", BUCKET,
                            "--key", "too-large", "--body", "sparse", timeout=3600)
        put = self.server.calls("PutObject")
        self.assertEqual([(400, "EntityTooLarge", 0)],
                         [(r.status, r.code, r.body_length) for r in put])

    def test_a_sized_object_over_5_gib_is_copied_by_ranges_not_whole(self):
        size = 5 * GIB + 1
        src = self.server.put_sized(BUCKET, "big", size, content_type="video/mp4",
                                    metadata={"origin": "cam"})
        self.assertAwsFails("InvalidRequest", "s3api", "copy-object", "--bucket", BUCKET,
                            "--key", "whole", "--copy-source", f"{BUCKET}/big")
        self.aws("s3", "cp", "--no-progress", f"s3://{BUCKET}/big", f"s3://{BUCKET}/copy")
        copy = self.server.object(BUCKET, "copy")
        self.assertEqual(size, copy.size)
        ranges = [p.source for p in copy.parts]
        self.assertEqual({(BUCKET, "big")}, {r[:2] for r in ranges})
        self.assertEqual([0] + [r[3] + 1 for r in ranges[:-1]], [r[2] for r in ranges])
        self.assertEqual(size - 1, ranges[-1][3])
        # (aws-cli copies in parts without the source's type and metadata.)
        head = self.aws_json("s3api", "head-object", "--bucket", BUCKET, "--key", "big")
        self.assertEqual(("video/mp4", {"origin": "cam"}, size),
                         (head["ContentType"], head["Metadata"], head["ContentLength"]))

        # A part pinned to another ETag is refused, and a range past the end.
        upload = self.aws_json("s3api", "create-multipart-upload", "--bucket", BUCKET,
                               "--key", "pinned")["UploadId"]
        part = ("s3api", "upload-part-copy", "--bucket", BUCKET, "--key", "pinned",
                f"--upload-id={upload}", "--part-number", "1", "--copy-source", f"{BUCKET}/big")
        self.assertAwsFails("PreconditionFailed", *part, "--copy-source-range", "bytes=0-9",
                            "--copy-source-if-match", '"0123"')
        self.assertAwsFails("InvalidArgument", *part, "--copy-source-range",
                            f"bytes={size - 5}-{size}")
        done = self.aws_json(*part, "--copy-source-range", "bytes=0-9",
                             "--copy-source-if-match", src.etag)
        self.assertTrue(done["CopyPartResult"]["ETag"])


class RawRequests(ServerCase):
    """What peers do not send: the server's refusals of bad sizes, part
    numbers and hashes."""

    def test_refusals_before_and_after_the_body(self):
        uid = self.raw.create_upload("raw")
        big = str(5 * GIB + 1)
        body = b"0123456789"
        cases = [
            ("PutObject over 5 GiB", "PUT", f"/{BUCKET}/big",
             {"Content-Length": big, "Expect": "100-continue"}, b"", 400, "EntityTooLarge"),
            ("part over 5 GiB", "PUT", f"/{BUCKET}/raw?partNumber=1&uploadId={uid}",
             {"Content-Length": big, "Expect": "100-continue"}, b"", 400, "EntityTooLarge"),
            ("part number 0", "PUT", f"/{BUCKET}/raw?partNumber=0&uploadId={uid}", {}, body,
             400, "InvalidArgument"),
            ("part number 10001", "PUT", f"/{BUCKET}/raw?partNumber=10001&uploadId={uid}", {},
             body, 400, "InvalidArgument"),
            ("part number 10000", "PUT", f"/{BUCKET}/raw?partNumber=10000&uploadId={uid}", {},
             body, 200, None),
            ("unknown upload", "PUT", f"/{BUCKET}/raw?partNumber=1&uploadId=nope", {}, body,
             404, "NoSuchUpload"),
            ("upload of another key", "PUT", f"/{BUCKET}/other?partNumber=1&uploadId={uid}",
             {}, body, 404, "NoSuchUpload"),
            ("wrong x-amz-content-sha256", "PUT", f"/{BUCKET}/k",
             {"x-amz-content-sha256": hashlib.sha256(b"x").hexdigest()}, body, 400,
             "XAmzContentSHA256Mismatch"),
            ("no x-amz-content-sha256", "PUT", f"/{BUCKET}/k", {"x-amz-content-sha256": None},
             body, 400, "InvalidRequest"),
            ("unknown bucket", "PUT", "/nobucket/k", {}, body, 404, "NoSuchBucket"),
        ]
        for name, method, path, headers, data, status, code in cases:
            with self.subTest(name):
                self.server.clear_requests()
                hdrs = {k: v for k, v in headers.items() if v is not None}
                sha = "x-amz-content-sha256" not in headers
                if "Content-Length" in hdrs:
                    got, _, reply = self._headers_only(method, path, hdrs)
                else:
                    got, _, reply = self.raw.request(method, path, data, hdrs, sha256=sha)
                self.assertEqual((status, code), (got, error_code(reply) or None), reply)
                rec = self.server.requests[-1]
                self.assertEqual((status, code), (rec.status, rec.code))
                if "Expect" in hdrs:
                    self.assertEqual(0, rec.body_length)  # refused before the body
        self.assertEqual([(BUCKET, "raw", uid, [10000])], self.server.open_uploads())

    def _headers_only(self, method, path, headers):
        """Sends only the request head and waits for the answer, as a client
        that asked for 100 Continue does."""
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=30)
        try:
            conn.putrequest(method, path)
            for k, v in {"Authorization": Raw.AUTH, "x-amz-date": "20240101T000000Z",
                         "x-amz-content-sha256": "UNSIGNED-PAYLOAD", **headers}.items():
                conn.putheader(k, v)
            conn.endheaders()
            resp = conn.getresponse()
            return resp.status, dict(resp.getheaders()), resp.read()
        finally:
            conn.close()

    def test_a_body_sent_in_http_chunks_is_counted(self):
        pieces = [b"x" * 70000, b"", b"y" * 3, b"z" * 65536]
        data = b"".join(pieces)
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=30)
        self.addCleanup(conn.close)
        conn.request("PUT", f"/{BUCKET}/chunked", body=iter(pieces), encode_chunked=True,
                     headers={"Transfer-Encoding": "chunked",
                              "x-amz-content-sha256": hashlib.sha256(data).hexdigest(),
                              "Content-MD5": b64(hashlib.md5(data).digest())})
        resp = conn.getresponse()
        self.assertEqual((200, md5_etag(data)), (resp.status, resp.getheader("ETag")))
        resp.read()
        # The connection stays usable after the last chunk.
        conn.request("HEAD", f"/{BUCKET}/chunked")
        resp = conn.getresponse()
        self.assertEqual((200, str(len(data))), (resp.status, resp.getheader("Content-Length")))
        rec = self.server.calls("PutObject")[0]
        self.assertEqual((len(data), hashlib.sha256(data).hexdigest()),
                         (rec.body_length, rec.sha256))

    def test_every_request_is_recorded_with_its_body_digests(self):
        body = b"<CreateBucketConfiguration><LocationConstraint>cn-north-1</LocationConstraint>" \
               b"</CreateBucketConfiguration>"
        self.assertEqual(200, self.raw.request("PUT", "/second", body)[0])
        status, headers, _ = self.raw.request("HEAD", "/second")
        self.assertEqual((200, "cn-north-1"), (status, headers.get("X-Amz-Region")))
        self.assertEqual(404, self.raw.request("HEAD", "/third")[0])
        rec = self.server.requests[0]
        self.assertEqual(("PUT", "/second", "", "CreateBucket"),
                         (rec.method, rec.path, rec.query, rec.operation))
        self.assertEqual((len(body), hashlib.md5(body).hexdigest(),
                          hashlib.sha256(body).hexdigest()),
                         (rec.body_length, rec.md5, rec.sha256))
        self.assertEqual(["host", "x-amz-content-sha256", "x-amz-date"], rec.signed_headers)
        self.assertEqual("20240101T000000Z", rec.headers["x-amz-date"])
        head = self.server.requests[1]
        self.assertEqual(("HeadBucket", 0, hashlib.md5(b"").hexdigest(), EMPTY_SHA256),
                         (head.operation, head.body_length, head.md5, head.sha256))


# The worked example of AWS's documentation "Signature Calculations for the
# Authorization Header: Transferring Payload in Multiple Chunks": 66560 bytes
# of "a" in chunks of 64 KiB, 1 KiB and 0, with the request's seed
# signature and each chunk's signature as the documentation gives them.
DOC_SECRET = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"
DOC_HEADERS = {
    "x-amz-date": "20130524T000000Z",
    "x-amz-storage-class": "REDUCED_REDUNDANCY",
    "Authorization": (
        "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/"
        "aws4_request,SignedHeaders=content-encoding;content-length;host;"
        "x-amz-content-sha256;x-amz-date;x-amz-decoded-content-length;x-amz-storage-class,"
        "Signature=4f232c4386841ef735655705268965c44a0e4690baa4adea153f7db9fa80a0a9"),
    "x-amz-content-sha256": "STREAMING-AWS4-HMAC-SHA256-PAYLOAD",
    "Content-Encoding": "aws-chunked",
    "x-amz-decoded-content-length": "66560",
}
DOC_CHUNKS = [
    (65536, "ad80c730a21e5b8d04586a2213dd63b9a0e99e0e2307b0ade35a65485a288648"),
    (1024, "0055627c9e194cb4542bae2aa5492e3c1575bbb81b612b7d234b86a503ef5497"),
    (0, "b6c6ea8a5354eaf15b3cb7646744f4275b71ea724fed81ceb9323e279d449df9"),
]


def aws_chunked(chunks, data=b"a"):
    """An aws-chunked body of (size, signature or None) chunks filled with
    `data` repeated."""
    out = b""
    for size, sig in chunks:
        ext = f";chunk-signature={sig}" if sig is not None else ""
        out += f"{size:x}{ext}\r\n".encode() + (data * size)[:size] + b"\r\n"
    return out


class AwsChunkedBodies(unittest.TestCase):
    def start(self, secret):
        server = PartsServer(secret=secret, buckets=["examplebucket"]).start()
        self.addCleanup(server.stop)
        return server

    def put(self, server, body, headers=DOC_HEADERS, path="/examplebucket/chunkObject.txt"):
        return Raw(server).request("PUT", path, body, dict(headers), sha256=False)

    def test_the_documented_example_is_decoded_and_its_signatures_checked(self):
        body = aws_chunked(DOC_CHUNKS)
        self.assertEqual(66824, len(body))  # the example's Content-Length
        for secret, checked in ((DOC_SECRET, True), (None, None)):
            with self.subTest(secret=secret):
                server = self.start(secret)
                status, headers, reply = self.put(server, body)
                self.assertEqual(200, status, reply)
                decoded = b"a" * 66560
                self.assertEqual(md5_etag(decoded), headers["ETag"])
                rec = server.requests[0]
                self.assertEqual((66560, hashlib.sha256(decoded).hexdigest()),
                                 (rec.body_length, rec.sha256))
                self.assertEqual([s for s, _ in DOC_CHUNKS], rec.chunk_sizes)
                self.assertEqual([sig for _, sig in DOC_CHUNKS], rec.chunk_signatures)
                self.assertEqual(checked, rec.chunk_signatures_ok)
                self.assertEqual(66560, server.object("examplebucket", "chunkObject.txt").size)

    def test_a_changed_chunk_or_signature_is_refused(self):
        server = self.start(DOC_SECRET)
        good = aws_chunked(DOC_CHUNKS)
        bad_sig = list(DOC_CHUNKS)
        bad_sig[1] = (1024, "1" + DOC_CHUNKS[1][1][1:])
        no_final = list(DOC_CHUNKS)
        no_final[2] = (0, "0" * 64)
        changed_byte = bytearray(good)
        changed_byte[good.index(b"a") + 100] ^= 0x01
        cases = [
            ("a data byte changed", bytes(changed_byte), DOC_HEADERS, 403,
             "SignatureDoesNotMatch"),
            ("second signature changed", aws_chunked(bad_sig), DOC_HEADERS, 403,
             "SignatureDoesNotMatch"),
            ("final signature wrong", aws_chunked(no_final), DOC_HEADERS, 403,
             "SignatureDoesNotMatch"),
            ("another secret's seed", good,
             {**DOC_HEADERS, "Authorization": DOC_HEADERS["Authorization"][:-64] + "f" * 64},
             403, "SignatureDoesNotMatch"),
            ("decoded length too large", good,
             {**DOC_HEADERS, "x-amz-decoded-content-length": "66561"}, 400, "IncompleteBody"),
            ("body cut before the final chunk", good[:-86], DOC_HEADERS, 400,
             "IncompleteBody"),
        ]
        for name, body, headers, status, code in cases:
            with self.subTest(name):
                got, _, reply = self.put(server, body, headers)
                self.assertEqual((status, code), (got, error_code(reply)))
                self.assertIsNone(server.object("examplebucket", "chunkObject.txt"))
        self.assertEqual([False, False, False, False],
                         [r.chunk_signatures_ok for r in server.requests[:4]])

    def test_unsigned_chunks_with_a_checksum_trailer(self):
        server = self.start(DOC_SECRET)
        uid = Raw(server).create_upload("trailed", bucket="examplebucket")
        data = b"trailer body " * 1000
        crc = b64(zlib.crc32(data).to_bytes(4, "big"))
        wrong = b64(zlib.crc32(data + b"!").to_bytes(4, "big"))

        def body(trailer_value):
            return (f"{len(data):x}\r\n".encode() + data + b"\r\n0\r\n"
                    + f"x-amz-checksum-crc32:{trailer_value}\r\n\r\n".encode())
        headers = {"x-amz-content-sha256": "STREAMING-UNSIGNED-PAYLOAD-TRAILER",
                   "Content-Encoding": "aws-chunked", "x-amz-trailer": "x-amz-checksum-crc32",
                   "x-amz-decoded-content-length": str(len(data))}
        path = f"/examplebucket/trailed?partNumber=1&uploadId={uid}"
        got, _, reply = self.put(server, body(wrong), headers, path)
        self.assertEqual((400, "BadDigest"), (got, error_code(reply)))
        got, reply_headers, reply = self.put(server, body(crc), headers, path)
        self.assertEqual(200, got, reply)
        self.assertEqual(crc, reply_headers.get("x-amz-checksum-crc32"))
        rec = server.requests[-1]
        self.assertEqual(({"x-amz-checksum-crc32": crc}, [len(data), 0], [None, None]),
                         (rec.trailers, rec.chunk_sizes, rec.chunk_signatures))
        self.assertEqual((len(data), hashlib.md5(data).hexdigest()), (rec.body_length, rec.md5))
        self.assertEqual([("examplebucket", "trailed", uid, [1])], server.open_uploads())


if __name__ == "__main__":
    unittest.main()
