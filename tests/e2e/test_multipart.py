"""End-to-end tests of multipart uploads, uploads of standard input, ranged
downloads, and the checksums of whole transfers.

Where the stored bytes matter the program talks to the chosen server
(moto or the gateway) through our layer; on moto the layer checks
Content-MD5 and x-amz-content-sha256 as S3 does (digest_layer), the gateway
checks them itself.  Where counting matters (part sizes, retries, aborts,
a 5 GiB file) it talks to the counting server (parts_server), which keeps
no bytes.  Faults come from the fault proxy in front of either.
"""

import glob
import hashlib
import itertools
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.parse

import faults
import digest_layer
from digest_layer import DigestLayer
from faults import FaultProxy
from harness import E2ECase, Home, Layer, backend, log_entries, rerizad_bin, s3_operation
from parts_server import MIB, PartsServer

store = layer = proxy = None
data_dir = None
_names = itertools.count()

BIG = 70 * MIB            # goes in parts with more than one job
BIG_DATA = None           # its bytes, made once
BIG_FILE = None           # a file holding them


class _MotoCompleteHandler(digest_layer._DigestHandler):
    def _relay(self, resp, extra):
        params = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        if self.command != "POST" or "uploadId" not in params or resp.status != 200:
            return super()._relay(resp, extra)
        # moto names the reply's root CompleteMultipartUploadResponse, S3
        # and the gateway CompleteMultipartUploadResult: left as it is.
        body = resp.read()
        if self.server.layer.blank_complete_etag:
            body = re.sub(rb"<ETag>.*?</ETag>", b"<ETag></ETag>", body)
        self._relay_body(resp, body)


class MotoLayer(DigestLayer):
    """The digest-checking layer; with blank_complete_etag the ETag of the
    CompleteMultipartUpload reply is left empty, as the gateway leaves it."""

    handler = _MotoCompleteHandler
    blank_complete_etag = False


def setUpModule():
    global store, layer, proxy, data_dir, BIG_DATA, BIG_FILE
    # moto's own signature check refuses some right signatures (a "/" in a
    # query value, as upload ids may hold); the layer checks every one.
    store = backend(auth=False)
    layer_class = MotoLayer if store.kind == "moto" else Layer
    layer = layer_class.for_backend(store, verify_all=True).start()
    proxy = FaultProxy(layer.port).start()
    data_dir = tempfile.mkdtemp(prefix="rerizad-mp-")
    BIG_DATA = os.urandom(BIG)
    BIG_FILE = os.path.join(data_dir, "big.bin")
    with open(BIG_FILE, "wb") as f:
        f.write(BIG_DATA)


def tearDownModule():
    for s in (proxy, layer, store):
        if s:
            s.stop()
    if data_dir:
        shutil.rmtree(data_dir, ignore_errors=True)


def operations(requests, key=None):
    """The operations of the requests, on one key if given, in order."""
    return [s3_operation(q) for q in requests
            if key is None or urllib.parse.unquote(q.path).endswith("/" + key)]


def signed_headers(q):
    auth = q.headers.get("authorization", "")
    return auth.partition("SignedHeaders=")[2].partition(",")[0].split(";")


def md5(data):
    return hashlib.md5(data).hexdigest()


def temp_files(folder):
    return glob.glob(os.path.join(folder, ".*.rerizad-*"))


def last_error(stderr):
    """The message of the last ERROR line on the console, or "" if none."""
    errors = [e.msg for e in log_entries(stderr) if e.level == "ERROR"]
    return errors[-1] if errors else ""


def sparse_file(folder, name, size):
    path = os.path.join(folder, name)
    subprocess.run(["truncate", "-s", str(size), path], check=True)
    return path


class StoreCase(E2ECase):
    """A run of the program against the chosen server, through the layer
    (or through the fault proxy in front of it)."""

    def setUp(self):
        self.home = Home(endpoint=layer.endpoint, access_key=store.access_key,
                         secret=store.secret)
        self.addCleanup(self.home.cleanup)
        self.s3 = store.client()
        layer.clear_rules()
        layer.clear_requests()
        proxy.clear()
        self.addCleanup(proxy.clear)

    def through_proxy(self):
        self.home.write_config({"endpoint": proxy.endpoint, "region": "cn-east-1"})

    def bucket(self, stem="mp"):
        name = f"{stem}-{next(_names)}"
        store.create_bucket(name)
        self.addCleanup(self.empty_bucket, name)
        return name

    def empty_bucket(self, name):
        # Large objects are dropped after each test, to keep the server small.
        for page in self.s3.get_paginator("list_objects").paginate(Bucket=name):
            for o in page.get("Contents", []):
                self.s3.delete_object(Bucket=name, Key=o["Key"])
        for u in self.s3.list_multipart_uploads(Bucket=name).get("Uploads", []):
            self.s3.abort_multipart_upload(Bucket=name, Key=u["Key"], UploadId=u["UploadId"])

    def stored(self, bucket, key):
        return self.s3.get_object(Bucket=bucket, Key=key)["Body"].read()

    def absent(self, bucket, key):
        keys = [o["Key"] for o in self.s3.list_objects(Bucket=bucket).get("Contents", [])]
        return key not in keys

    def open_uploads(self, bucket):
        return self.s3.list_multipart_uploads(Bucket=bucket).get("Uploads", [])

    def assertChecksummedUploads(self, requests):
        """Every PutObject and UploadPart carried a signed Content-MD5 and an
        unsigned payload."""
        uploads = [q for q in requests if s3_operation(q) in ("PutObject", "UploadPart")]
        self.assertTrue(uploads)
        for q in uploads:
            self.assertIn("content-md5", q.headers, q)
            self.assertIn("content-md5", signed_headers(q), q)
            self.assertEqual("UNSIGNED-PAYLOAD", q.headers.get("x-amz-content-sha256"), q)


class PartsCase(E2ECase):
    """A run of the program against the counting server."""

    def setUp(self):
        self.parts = PartsServer(buckets=["count"]).start()
        self.addCleanup(self.parts.stop)
        self.home = Home(endpoint=self.parts.endpoint, access_key=self.parts.access_key,
                         secret="parts/secret")
        self.addCleanup(self.home.cleanup)

    def part_sizes(self, key):
        """The sizes of the parts the object `key` was completed from."""
        return [p.size for p in self.parts.object("count", key).parts]


# ---------------------------------------------------------------------------
# Uploads of files.


class FileUploads(StoreCase):
    def test_large_file_goes_in_parts_with_several_jobs(self):
        cases = [
            # (flags, parts; 0 for one PutObject)
            (["-j", "4"], 5),
            (["-j", "4", "--part-size", "5"], 14),
            (["--jobs", "1"], 0),
        ]
        for flags, parts in cases:
            with self.subTest(flags=flags):
                bucket = self.bucket()
                layer.clear_requests()
                r = self.home.run("object", "put", f"vuro://{bucket}/big.bin", "--input", BIG_FILE,
                                  *flags, timeout=300)
                self.assertEqual(0, r.status, r.stderr[-2000:])
                ops = operations(layer.requests, "big.bin")
                self.assertEqual("HeadObject", ops[0])
                if parts:
                    self.assertEqual(["CreateMultipartUpload"] + ["UploadPart"] * parts
                                     + ["CompleteMultipartUpload"], ops[1:])
                    numbers = sorted(int(urllib.parse.parse_qs(q.query)["partNumber"][0])
                                     for q in layer.requests if s3_operation(q) == "UploadPart")
                    self.assertEqual(list(range(1, parts + 1)), numbers)
                else:
                    self.assertEqual(["PutObject"], ops[1:])
                self.assertChecksummedUploads(layer.requests)
                self.assertEqual(md5(BIG_DATA), md5(self.stored(bucket, "big.bin")))
                self.assertEqual([], self.open_uploads(bucket))

    def test_copy_of_a_tree_sends_only_the_large_file_in_parts(self):
        bucket = self.bucket()
        root = os.path.join(self.home.workdir, "tree")
        os.makedirs(os.path.join(root, "sub"))
        small = {"a.txt": b"alpha\n", "sub/b.txt": b"beta\n" * 100, "sub/c.bin": os.urandom(5000)}
        for rel, data in small.items():
            with open(os.path.join(root, rel), "wb") as f:
                f.write(data)
        os.link(BIG_FILE, os.path.join(root, "sub", "big.bin"))
        r = self.home.run("copy", "-j", "4", "-r", "tree", f"vuro://{bucket}", timeout=300)
        self.assertEqual(0, r.status, r.stderr[-2000:])
        reqs = layer.requests
        self.assertEqual(["CreateMultipartUpload"] + ["UploadPart"] * 5
                         + ["CompleteMultipartUpload"],
                         [op for op in operations(reqs, "sub/big.bin") if op != "HeadObject"])
        for rel in small:
            self.assertEqual(["PutObject"],
                             [op for op in operations(reqs, rel) if op != "HeadObject"], rel)
        self.assertChecksummedUploads(reqs)
        for rel, data in small.items():
            self.assertEqual(data, self.stored(bucket, rel))
        self.assertEqual(md5(BIG_DATA), md5(self.stored(bucket, "sub/big.bin")))


class PartSizes(PartsCase):
    """Which uploads go in parts, and the parts' sizes, on the counting
    server."""

    CASES = [
        # (size, flags, part sizes; [] for one PutObject)
        (64 * MIB - 1, ["-j", "2"], []),
        (64 * MIB, ["-j", "2"], [16 * MIB] * 4),
        (64 * MIB + 1, ["-j", "2"], [16 * MIB] * 4 + [1]),
        (64 * MIB + 1, ["-j", "1"], []),
        (64 * MIB + 1, ["-j", "2", "--part-size", "5"], [5 * MIB] * 12 + [4 * MIB + 1]),
        (64 * MIB + 1, ["-j", "2", "--part-size", "40"], [40 * MIB, 24 * MIB + 1]),
    ]

    def test_from_64_mib_with_more_than_one_job(self):
        for size, flags, sizes in self.CASES:
            with self.subTest(size=size, flags=flags):
                key = f"f{next(_names)}"
                path = sparse_file(self.home.workdir, key, size)
                self.parts.clear_requests()
                r = self.home.run("object", "put", f"vuro://count/{key}", "--input", path,
                                  *flags, timeout=120)
                self.assertEqual(0, r.status, r.stderr[-2000:])
                puts = self.parts.calls("PutObject")
                if sizes:
                    self.assertEqual([], puts)
                    self.assertEqual(1, len(self.parts.calls("CreateMultipartUpload")))
                    self.assertEqual(1, len(self.parts.calls("CompleteMultipartUpload")))
                    self.assertEqual(sizes, self.part_sizes(key))
                    self.assertEqual(len(sizes), len(self.parts.calls("UploadPart")))
                else:
                    self.assertEqual([size], [p.body_length for p in puts])
                    self.assertEqual([], self.parts.calls("CreateMultipartUpload"))
                for q in self.parts.calls("UploadPart") + puts:
                    self.assertIn("content-md5", q.signed_headers, q)
                    self.assertEqual("UNSIGNED-PAYLOAD", q.headers["x-amz-content-sha256"])
                self.assertEqual(size, self.parts.object("count", key).size)
                self.assertEqual([], self.parts.open_uploads())
                os.remove(path)


@unittest.skipIf(os.environ.get("RERIZAD_E2E_SANITIZED") == "1",
                 "hashing 5 GiB under the sanitizers takes too long; the normal build runs it")
class OverFiveGiB(PartsCase):
    def test_file_over_5_gib_goes_in_parts_with_one_job(self):
        size = 5 * 1024 * MIB + 1
        path = sparse_file(self.home.workdir, "huge.bin", size)
        started = time.monotonic()
        r = self.home.run("object", "put", "vuro://count/huge.bin", "--input", path, "-j", "1",
                          timeout=1800)
        took = time.monotonic() - started
        self.assertEqual(0, r.status, r.stderr[-2000:])
        self.assertEqual([], self.parts.calls("PutObject"))
        self.assertEqual([16 * MIB] * 320 + [1], self.part_sizes("huge.bin"))
        self.assertEqual(321, len(self.parts.calls("UploadPart")))
        self.assertEqual(1, len(self.parts.calls("CompleteMultipartUpload")))
        self.assertEqual(size, self.parts.object("count", "huge.bin").size)
        self.assertEqual([], self.parts.open_uploads())
        print(f"\n5 GiB + 1 byte upload: {took:.1f} s", flush=True)


class CopyOverFiveGiB(PartsCase):
    """A source over 5 GiB, which one CopyObject cannot copy, is copied in
    parts made on the service's side; the counting server holds no bytes,
    so the source costs nothing."""

    SIZE = 5 * 1024 * MIB + 1

    def setUp(self):
        super().setUp()
        self.parts.add_bucket("dst")
        self.src = self.parts.put_sized("count", "huge.mp4", self.SIZE, content_type="video/mp4",
                                        metadata={"origin": "cam", "rerizad-part-size": "8"},
                                        headers={"Cache-Control": "no-cache"})
        self.etag = self.src.etag
        # A copy takes a little while on the service's side, so that parts
        # in flight at once overlap there.
        self.parts.copy_seconds = 0.005

    def assertCopied(self, key):
        copy = self.parts.object("dst", key)
        self.assertIsNotNone(copy)
        ranges = [p.source for p in copy.parts]
        self.assertEqual({("count", "huge.mp4")}, {r[:2] for r in ranges})
        # Consecutive ranges of 16 MiB, from the first byte to the last.
        self.assertEqual([(i * 16 * MIB, min((i + 1) * 16 * MIB, self.SIZE) - 1)
                          for i in range(321)], [r[2:] for r in ranges])
        self.assertEqual(("video/mp4", {"origin": "cam", "rerizad-part-size": str(16 * MIB)},
                          {"cache-control": "no-cache"}),
                         (copy.content_type, copy.metadata, copy.headers))
        copies = self.parts.calls("UploadPartCopy")
        self.assertTrue(all(q.headers["x-amz-copy-source-if-match"] == self.etag
                            for q in copies))
        self.assertEqual([], [q for q in self.parts.calls("CopyObject")
                              if q.path == f"/dst/{key}"])
        self.assertEqual([], self.parts.open_uploads())
        return copies

    @staticmethod
    def most_at_once(requests):
        events = sorted([(q.started, 1) for q in requests] + [(q.ended, -1) for q in requests])
        most = now = 0
        for _, step in events:
            now += step
            most = max(most, now)
        return most

    def test_one_object_in_parts_at_one_job_and_at_many(self):
        for jobs in (1, 8):
            with self.subTest(jobs=jobs):
                self.parts.clear_requests()
                key = f"copy-{jobs}.mp4"
                r = self.home.run("copy", "-j", str(jobs), "vuro://count/huge.mp4",
                                  f"vuro://dst/{key}", timeout=600)
                self.assertEqual(0, r.status, r.stderr[-2000:])
                copies = self.assertCopied(key)
                self.assertEqual(321, len(copies))
                most = self.most_at_once(copies)
                if jobs == 1:
                    self.assertEqual(1, most)
                else:
                    self.assertTrue(1 < most <= jobs, most)

    def test_a_bucket_copy_sends_the_large_object_in_parts_and_the_others_whole(self):
        self.parts.put_sized("count", "small.txt", 10, content_type="text/plain")
        r = self.home.run("copy", "-j", "4", "vuro://count", "vuro://dst", timeout=600)
        self.assertEqual(0, r.status, r.stderr[-2000:])
        self.assertCopied("huge.mp4")
        self.assertEqual(["/dst/small.txt"], [q.path for q in self.parts.calls("CopyObject")])

    def test_a_source_changed_during_the_copy_fails_and_aborts_it(self):
        self.parts.change_source(nth=3)
        r = self.home.run("copy", "-j", "2", "vuro://count/huge.mp4", "vuro://dst/moved.mp4",
                          timeout=600)
        self.assertEqual(1, r.status, r.stderr[-2000:])
        self.assertIn("the source changed while it was copied (it no longer has the ETag "
                      f"{self.etag}): PreconditionFailed", last_error(r.stderr))
        self.assertIsNone(self.parts.object("dst", "moved.mp4"))
        self.assertEqual(1, len(self.parts.calls("AbortMultipartUpload")))
        self.assertEqual([], self.parts.open_uploads())
        # The failure stops the copy: no part goes after it.
        self.assertLess(len(self.parts.calls("UploadPartCopy")), 10)


class PartFaults(PartsCase):
    SIZE = 64 * MIB + 1

    def put(self, key):
        path = sparse_file(self.home.workdir, key, self.SIZE)
        return self.home.run("object", "put", f"vuro://count/{key}", "--input", path, "-j", "2",
                             timeout=120)

    def sent(self, number):
        return [r for r in self.parts.calls("UploadPart")
                if urllib.parse.parse_qs(r.query)["partNumber"] == [str(number)]]

    def test_a_cut_part_is_sent_again(self):
        self.parts.cut_part(part=2, times=1)
        r = self.put("cut.bin")
        self.assertEqual(0, r.status, r.stderr[-2000:])
        self.assertEqual(2, len(self.sent(2)))
        self.assertEqual(["cut", None], [q.fault for q in self.sent(2)])
        self.assertEqual(1, len(self.parts.calls("CompleteMultipartUpload")))
        self.assertEqual(self.SIZE, self.parts.object("count", "cut.bin").size)
        self.assertEqual([], self.parts.calls("AbortMultipartUpload"))

    def test_a_failing_part_is_sent_again_then_given_up(self):
        # A part is the same request each time: after the client's own retry
        # the upload sends it again after a pause, four times in all (each
        # with its retry), before it gives up and aborts.
        self.parts.clear_faults()
        self.parts.clear_requests()
        self.parts.fail_part(part=3, times=3)
        key = f"fail{next(_names)}.bin"
        r = self.put(key)
        self.assertEqual(0, r.status, r.stderr[-2000:])
        self.assertEqual(4, len(self.sent(3)))
        self.assertEqual(self.SIZE, self.parts.object("count", key).size)
        self.assertEqual([], self.parts.calls("AbortMultipartUpload"))

        self.parts.clear_faults()
        self.parts.clear_requests()
        self.parts.fail_part(part=3, times=None)
        key = f"fail{next(_names)}.bin"
        started = time.monotonic()
        r = self.put(key)
        self.assertEqual(1, r.status, r.stderr[-2000:])
        self.assertEqual(8, len(self.sent(3)))
        self.assertLess(time.monotonic() - started, 30)
        self.assertEqual([], self.parts.calls("CompleteMultipartUpload"))
        self.assertEqual(1, len(self.parts.calls("AbortMultipartUpload")))
        self.assertEqual([], self.parts.open_uploads())
        self.assertIsNone(self.parts.object("count", key))
        line = last_error(r.stderr)
        self.assertTrue(line.startswith(f"s3client.PubObject(vuro://count/{key}, "), line)
        self.assertIn("InternalError", line)


# ---------------------------------------------------------------------------
# Uploads of standard input.


class StandardInput(StoreCase):
    def test_stdin_goes_up_in_parts_or_at_once(self):
        stream = os.urandom(40 * MIB)
        cases = [
            # (name, bytes, flags, parts; 0 for one PutObject)
            ("40 MiB", stream, ["--part-size", "5", "-j", "4"], 8),
            ("40 MiB and a byte", stream + b"!", ["--part-size", "5", "-j", "4"], 9),
            ("40 MiB, one job", stream, ["--part-size", "5"], 8),
            ("10 bytes", b"0123456789", ["-j", "4"], 0),
            ("nothing", b"", ["-j", "4"], 0),
        ]
        for name, data, flags, parts in cases:
            with self.subTest(name):
                bucket = self.bucket()
                layer.clear_requests()
                r = self.home.run("object", "put", f"vuro://{bucket}/in.bin", "--input", "-",
                                  *flags, input=data, timeout=300)
                self.assertEqual(0, r.status, r.stderr[-2000:])
                ops = [op for op in operations(layer.requests, "in.bin") if op != "HeadObject"]
                if parts:
                    self.assertEqual(["CreateMultipartUpload"] + ["UploadPart"] * parts
                                     + ["CompleteMultipartUpload"], ops)
                else:
                    self.assertEqual(["PutObject"], ops)
                self.assertChecksummedUploads(layer.requests)
                self.assertEqual(md5(data), md5(self.stored(bucket, "in.bin")))

    def run_timed(self, args, data):
        """Runs the program under /usr/bin/time -v: its result and its peak
        resident memory in MiB."""
        stats = os.path.join(self.home.workdir, "time.txt")
        proc = subprocess.run(["/usr/bin/time", "-v", "-o", stats, rerizad_bin(), *args],
                              env=self.home.env(), cwd=self.home.workdir, input=data,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=300)
        with open(stats) as f:
            peak = re.search(r"Maximum resident set size \(kbytes\): (\d+)", f.read())
        self.assertIsNotNone(peak)
        return proc, int(peak.group(1)) / 1024

    def test_stdin_memory_follows_the_bytes_read_not_the_part_size(self):
        stream = os.urandom(60 * MIB + 3)
        cases = [
            # (name, bytes, flags, parts (0 for one PutObject), peak memory bound in MiB)
            ("3 bytes, 5120 MiB parts", b"abc", ["--part-size", "5120"], 0, 64),
            ("3 bytes, 5120 MiB parts, 4 jobs", b"abc", ["--part-size", "5120", "-j", "4"], 0, 64),
            # Parts held: the ones in flight and the one being read.
            ("60 MiB and 3 bytes, 5 MiB parts, 2 jobs", stream, ["--part-size", "5", "-j", "2"],
             13, 48),
        ]
        for name, data, flags, parts, bound in cases:
            with self.subTest(name):
                bucket = self.bucket()
                layer.clear_requests()
                proc, peak = self.run_timed(
                    ["object", "put", f"vuro://{bucket}/in.bin", "--input", "-", *flags], data)
                self.assertEqual(0, proc.returncode, proc.stderr[-2000:])
                if os.environ.get("RERIZAD_E2E_SANITIZED") != "1":
                    self.assertLess(peak, bound)
                elif not parts:
                    # The sanitizer's shadow memory and its quarantine of freed
                    # blocks (each part's chunks) raise every peak; a whole
                    # part allocated up front still shows.
                    self.assertLess(peak, 4 * bound)
                ops = [op for op in operations(layer.requests, "in.bin") if op != "HeadObject"]
                if parts:
                    self.assertEqual(["CreateMultipartUpload"] + ["UploadPart"] * parts
                                     + ["CompleteMultipartUpload"], ops)
                else:
                    self.assertEqual(["PutObject"], ops)
                self.assertEqual(md5(data), md5(self.stored(bucket, "in.bin")))

    def test_stdin_needs_a_key(self):
        bucket = self.bucket()
        for args in (["--input", "-"], ["--input", "-", "-j", "4"]):
            with self.subTest(args=args):
                layer.clear_requests()
                r = self.home.run("object", "put", f"vuro://{bucket}", *args, input=b"data")
                self.assertEqual(1, r.status, r.stderr)
                self.assertEqual([], layer.requests)
                self.assertEqual([], self.s3.list_objects(Bucket=bucket).get("Contents", []))
        r = self.home.run("object", "put", f"vuro://{bucket}", "--key", "named", "--input", "-",
                          "-j", "4", input=b"data")
        self.assertEqual(0, r.status, r.stderr)
        self.assertEqual(b"data", self.stored(bucket, "named"))


class CompletedWithoutEtag(StoreCase):
    """The gateway answers CompleteMultipartUpload with an empty ETag; the
    upload is complete all the same (on moto the layer empties it)."""

    def test_an_upload_completed_without_an_etag_is_a_success(self):
        layer.blank_complete_etag = True
        self.addCleanup(setattr, layer, "blank_complete_etag", False)
        bucket = self.bucket("noetag")
        data = os.urandom(11 * MIB)
        r = self.home.run("object", "put", f"vuro://{bucket}/in.bin", "--input", "-",
                          "--part-size", "5", "-j", "2", input=data, timeout=120)
        ops = [op for op in operations(layer.requests, "in.bin") if op != "HeadObject"]
        self.assertEqual(["CreateMultipartUpload"] + ["UploadPart"] * 3
                         + ["CompleteMultipartUpload"], ops)
        self.assertEqual(md5(data), md5(self.stored(bucket, "in.bin")))
        self.assertEqual(0, r.status, r.stderr[-2000:])
        # The object's ETag is worked out from the parts' MD5s.
        parts = [data[i:i + 5 * MIB] for i in range(0, len(data), 5 * MIB)]
        whole = hashlib.md5(b"".join(hashlib.md5(p).digest() for p in parts)).hexdigest()
        self.assertIn(f'ETag: "\\"{whole}-3\\""', r.stderr)


class SlowStandardInput(PartsCase):
    """A part read from standard input goes up while the next one is still
    being read: a producer slower than the link does not hold back the
    parts it has already given."""

    def test_a_part_goes_up_while_the_next_is_read(self):
        for jobs in ("1", "2"):
            with self.subTest(jobs=jobs):
                self.parts.clear_requests()
                key = f"slow{jobs}.bin"
                proc = subprocess.Popen(
                    [rerizad_bin(), "object", "put", f"vuro://count/{key}", "--input", "-",
                     "--part-size", "5", "-j", jobs], env=self.home.env(), cwd=self.home.workdir,
                    stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                try:
                    proc.stdin.write(b"\1" * (5 * MIB + 10))
                    proc.stdin.flush()
                    deadline = time.monotonic() + 10
                    while (not [q for q in self.parts.calls("UploadPart") if q.status == 200]
                           and time.monotonic() < deadline and proc.poll() is None):
                        time.sleep(0.1)
                    first = [q.body_length for q in self.parts.calls("UploadPart")]
                    # The rest of the stream, then its end.
                    proc.stdin.write(b"\1" * (5 * MIB))
                    proc.stdin.close()
                    proc.wait(timeout=60)
                    err = proc.stderr.read()
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                    proc.stderr.close()
                self.assertEqual(0, proc.returncode, err.decode(errors="replace")[-2000:])
                self.assertEqual([5 * MIB], first, "no part went up in 10 s while the "
                                 "program waited for more of its input")
                self.assertEqual([5 * MIB, 5 * MIB, 10], self.part_sizes(key))


# ---------------------------------------------------------------------------
# Downloads.


class RangedDownloads(StoreCase):
    def setUp(self):
        super().setUp()
        self.through_proxy()
        self.src = self.bucket("dl")
        self.s3.put_object(Bucket=self.src, Key="big.bin", Body=BIG_DATA)
        self.etag = self.s3.head_object(Bucket=self.src, Key="big.bin")["ETag"]

    def gets(self):
        return [q for q in proxy.requests if q.method == "GET" and q.path.endswith("/big.bin")]

    def test_downloads_with_jobs_ask_for_ranges_pinned_to_the_etag(self):
        src = f"vuro://{self.src}"
        cases = [
            # (name, arguments, where the object lands, ranged)
            ("object get", ["object", "get", "-j", "4", "--output", "a.out", f"{src}/big.bin"],
             "a.out", True),
            ("copy of the object", ["copy", "-j", "4", f"{src}/big.bin", "b.out"], "b.out", True),
            # Its size known from the listing.
            ("copy of the bucket", ["copy", "-j", "4", src, "tree"], "tree/big.bin", True),
            ("object get, one job", ["object", "get", f"{src}/big.bin", "--output", "c.out"],
             "c.out", False),
        ]
        for name, args, landed, ranged in cases:
            with self.subTest(name):
                proxy.clear()
                r = self.home.run(*args, timeout=300)
                self.assertEqual(0, r.status, r.stderr[-2000:])
                with open(os.path.join(self.home.workdir, landed), "rb") as f:
                    self.assertEqual(md5(BIG_DATA), md5(f.read()))
                self.assertEqual([], temp_files(os.path.dirname(
                    os.path.join(self.home.workdir, landed))))
                gets = self.gets()
                if not ranged:
                    self.assertEqual(1, len(gets))
                    self.assertNotIn("range", gets[0].headers)
                    self.assertNotIn("if-match", gets[0].headers)
                    continue
                self.assertEqual(5, len(gets))
                first, rest = gets[0], gets[1:]
                self.assertEqual(f"bytes=0-{16 * MIB - 1}", first.headers.get("range"))
                self.assertNotIn("if-match", first.headers)
                for q in rest:
                    self.assertEqual(self.etag, q.headers.get("if-match"), q)
                spans = sorted(tuple(int(n) for n in re.fullmatch(
                    r"bytes=(\d+)-(\d+)", q.headers["range"]).groups()) for q in gets)
                # The ranges cover the object once, with nothing left out.
                self.assertEqual(0, spans[0][0])
                self.assertEqual(BIG - 1, spans[-1][1])
                for (_, last), (first_byte, _) in zip(spans, spans[1:]):
                    self.assertEqual(last + 1, first_byte)

    def test_a_failed_range_leaves_the_destination_as_it_was(self):
        cases = [
            ("500 on every later range", dict(kind="status", status=500,
                                              body=faults.INTERNAL[1])),
            ("connection dropped on every later range", dict(kind="drop")),
        ]
        for name, fault in cases:
            with self.subTest(name):
                folder = os.path.join(self.home.workdir, f"d{next(_names)}")
                os.makedirs(folder)
                out = os.path.join(folder, "big.out")
                with open(out, "wb") as f:
                    f.write(b"what was there before\n")
                proxy.clear()
                # The first range and one more pass; from the third GET on,
                # retries included, every one fails.
                proxy.add(method="GET", path=f"/{self.src}/big.bin", nth=3, times=None, **fault)
                r = self.home.run("object", "get", f"vuro://{self.src}/big.bin", "--output", out,
                                  "--force", "-j", "4", timeout=300)
                self.assertEqual(1, r.status, r.stderr[-2000:])
                self.assertIn("ERROR", [e.level for e in log_entries(r.stderr)])
                with open(out, "rb") as f:
                    self.assertEqual(b"what was there before\n", f.read())
                self.assertEqual(["big.out"], sorted(os.listdir(folder)))
                self.assertGreater(len(self.gets()), 2)


class Checksums(StoreCase):
    """A body changed on the way is found by its MD5 and refused."""

    DATA = bytes(range(256)) * 12

    def test_a_flipped_download_fails_and_leaves_the_destination(self):
        src = self.bucket("flip")
        self.s3.put_object(Bucket=src, Key="small.bin", Body=self.DATA)
        self.through_proxy()
        commands = [
            ("object get", lambda out: ["object", "get", f"vuro://{src}/small.bin",
                                        "--output", out]),
            ("copy", lambda out: ["copy", f"vuro://{src}/small.bin", out]),
        ]
        for name, args in commands:
            for jobs in ("1", "4"):
                for before in (b"older bytes\n", None):
                    with self.subTest(name, jobs=jobs, existing=before is not None):
                        folder = os.path.join(self.home.workdir, f"f{next(_names)}")
                        os.makedirs(folder)
                        out = os.path.join(folder, "small.out")
                        if before is not None:
                            with open(out, "wb") as f:
                                f.write(before)
                        proxy.clear()
                        proxy.add("flip", method="GET", path=f"/{src}/small.bin", offset=1000,
                                  times=None)
                        r = self.home.run(*args(out), "--force", "-j", jobs)
                        self.assertEqual(1, r.status, r.stderr)
                        self.assertIn("checksum mismatch", r.stderr)
                        self.assertTrue(any(q.flipped for q in proxy.requests))
                        if before is None:
                            self.assertEqual([], os.listdir(folder))
                        else:
                            self.assertEqual(["small.out"], os.listdir(folder))
                            with open(out, "rb") as f:
                                self.assertEqual(before, f.read())
                        # The same without the fault.
                        proxy.clear()
                        r = self.home.run(*args(out), "--force", "-j", jobs)
                        self.assertEqual(0, r.status, r.stderr)
                        with open(out, "rb") as f:
                            self.assertEqual(self.DATA, f.read())
                        self.assertEqual(["small.out"], os.listdir(folder))

        # To standard output the bytes are gone when the check fails: the
        # run still fails, and names the mismatch.
        for jobs in ("1", "4"):
            with self.subTest("object get to standard output", jobs=jobs):
                proxy.clear()
                proxy.add("flip", method="GET", path=f"/{src}/small.bin", offset=1000, times=None)
                r = self.home.run("object", "get", f"vuro://{src}/small.bin", "-j", jobs)
                self.assertEqual(1, r.status, r.stderr)
                self.assertIn("checksum mismatch", r.stderr)
                proxy.clear()
                r = self.home.run("object", "get", f"vuro://{src}/small.bin", "-j", jobs)
                self.assertEqual(0, r.status, r.stderr)
                self.assertEqual(self.DATA, r.stdout)

    def test_a_flipped_upload_is_refused(self):
        small = os.path.join(self.home.workdir, "small.bin")
        with open(small, "wb") as f:
            f.write(self.DATA)
        cases = [
            # (name, file, flags, the request flipped)
            ("PutObject", small, [], dict(method="PUT", query="")),
            ("UploadPart", BIG_FILE, ["-j", "2"], dict(method="PUT", query=r".*partNumber=2&.*")),
        ]
        self.through_proxy()
        for name, path, flags, match in cases:
            with self.subTest(name):
                bucket = self.bucket("up")
                proxy.clear()
                proxy.add("flip_upload", path=f"/{bucket}/x.bin", offset=7, times=None, **match)
                r = self.home.run("object", "put", f"vuro://{bucket}/x.bin", "--input", path,
                                  *flags, timeout=300)
                self.assertEqual(1, r.status, r.stderr[-2000:])
                self.assertTrue(any(q.flipped for q in proxy.requests))
                self.assertIn("BadDigest", last_error(r.stderr))
                self.assertTrue(self.absent(bucket, "x.bin"))
                self.assertEqual([], self.open_uploads(bucket))
                if name == "UploadPart":
                    self.assertIn("AbortMultipartUpload", operations(proxy.requests, "x.bin"))


# ---------------------------------------------------------------------------
# Flags.


class FlagRanges(StoreCase):
    BAD = [["--jobs", "-1"], ["-j", "0"], ["-j", "257"],
           ["--part-size", "0"], ["--part-size", "3"], ["--part-size", "6000"]]

    def test_values_out_of_range_are_refused_before_any_request(self):
        bucket = self.bucket("flags")
        self.s3.put_object(Bucket=bucket, Key="k", Body=b"x")
        src = os.path.join(self.home.workdir, "in.txt")
        with open(src, "w") as f:
            f.write("in\n")
        commands = [
            # (command, its arguments, requests it may send before the refusal)
            ("object put", ["object", "put"], [f"vuro://{bucket}/new", "--input", src], []),
            ("object get", ["object", "get"], [f"vuro://{bucket}/k", "--output", "got"], []),
            ("copy", ["copy"], [src, f"vuro://{bucket}/copied"], []),
        ]
        for name, command, args, before in commands:
            for bad in self.BAD:
                with self.subTest(name, flag=bad):
                    layer.clear_requests()
                    r = self.home.run(*command, *bad, *args)
                    self.assertEqual(1, r.status, r.stderr)
                    flag = bad[0].lstrip("-")
                    flag = "jobs" if flag == "j" else flag
                    self.assertIn(f'invalid value "{bad[1]}" for flag -{flag}', r.stderr)
                    self.assertIn("[WARN]", r.stderr)
                    self.assertEqual(before, [s3_operation(q) for q in layer.requests])
        # bucket clean has no part size.
        for bad in [b for b in self.BAD if b[0] in ("-j", "--jobs")]:
            with self.subTest("bucket clean", flag=bad):
                layer.clear_requests()
                r = self.home.run("bucket", "clean", *bad, "--prefix", "k", bucket)
                self.assertEqual(1, r.status, r.stderr)
                self.assertIn(f'invalid value "{bad[1]}" for flag -jobs', r.stderr)
                self.assertEqual([], [s3_operation(q) for q in layer.requests])
        self.assertEqual({"k"}, {o["Key"] for o in
                                 self.s3.list_objects(Bucket=bucket).get("Contents", [])})
        self.assertFalse(os.path.exists(os.path.join(self.home.workdir, "got")))


    def test_zero_and_negative_values_are_refused_like_any_value_out_of_range(self):
        bucket = self.bucket("flags")
        self.s3.put_object(Bucket=bucket, Key="k", Body=b"x")
        cases = [
            # (arguments, the message); -j 300 was refused so before 0 was
            (["object", "get", "-j", "300", f"vuro://{bucket}/k"],
             'invalid value "300" for flag -jobs: from 1 to 256'),
            (["object", "get", "-j", "0", f"vuro://{bucket}/k"],
             'invalid value "0" for flag -jobs: from 1 to 256'),
            (["copy", "--jobs=0", "in.txt", f"vuro://{bucket}/c"],
             'invalid value "0" for flag -jobs: from 1 to 256'),
            (["object", "put", "--part-size", "0", "--content", "x", f"vuro://{bucket}/n"],
             'invalid value "0" for flag -part-size: from 5 to 5120 (MiB)'),
            (["object", "put", "--part-size", "-5", "--content", "x", f"vuro://{bucket}/n"],
             'invalid value "-5" for flag -part-size: from 5 to 5120 (MiB)'),
            (["bucket", "list", "--max-keys", "-1", bucket],
             'invalid value "-1" for flag -max-keys: from 0 to 2147483647'),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                layer.clear_requests()
                r = self.home.run(*args)
                self.assertEqual(1, r.status, r.stderr)
                # (object get names its object at INFO before it reads its flags.)
                self.assertEqual([("WARN", message)], [(e.level, e.msg) for e in
                                                       log_entries(r.stderr) if e.level != "INFO"])
                self.assertTrue(r.stderr.endswith("\x1b[0m" + message + "\n"), r.stderr)
                self.assertIn(b"USAGE:", r.stdout)
                self.assertEqual([], layer.requests)
        self.assertEqual({"k"}, {o["Key"] for o in
                                 self.s3.list_objects(Bucket=bucket).get("Contents", [])})

# ---------------------------------------------------------------------------
# Interrupted uploads.


class Interrupted(PartsCase):
    """SIGINT during a multipart upload: the upload is aborted before the
    run ends by the signal."""

    def setUp(self):
        super().setUp()
        self.proxy = FaultProxy(self.parts.port).start()
        self.addCleanup(self.proxy.stop)
        self.home.write_config({"endpoint": self.proxy.endpoint, "region": "cn-east-1"})

    def start(self, *args, stdin=subprocess.DEVNULL):
        proc = subprocess.Popen([rerizad_bin(), *args], env=self.home.env(),
                                cwd=self.home.workdir, stdin=stdin, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
        self.addCleanup(self.end, proc)
        return proc

    @staticmethod
    def end(proc):
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        for pipe in (proc.stdin, proc.stderr):
            if pipe is not None:
                try:
                    pipe.close()
                except OSError:
                    pass

    def wait_for(self, what, proc, timeout=60):
        deadline = time.monotonic() + timeout
        while not what():
            if proc.poll() is not None:
                self.fail(f"the run ended early with {proc.returncode}: "
                          + proc.stderr.read().decode(errors="replace")[-2000:])
            if time.monotonic() > deadline:
                self.fail("timed out waiting for the upload to get under way")
            time.sleep(0.05)

    def interrupt(self, proc):
        started = time.monotonic()
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.fail("the run went on after SIGINT")
        return time.monotonic() - started

    def assertAborted(self, proc):
        self.assertEqual(-signal.SIGINT, proc.returncode)
        self.assertEqual(1, len(self.parts.calls("CreateMultipartUpload")))
        self.assertEqual(1, len(self.parts.calls("AbortMultipartUpload")))
        self.assertEqual([], self.parts.calls("CompleteMultipartUpload"))
        self.assertEqual([], self.parts.open_uploads())

    def test_sigint_while_a_part_is_on_its_way(self):
        path = sparse_file(self.home.workdir, "slow.bin", 64 * MIB + 1)
        self.proxy.add("stall", method="PUT", query=r"partNumber=2&.*", seconds=20)
        proc = self.start("object", "put", "vuro://count/slow.bin", "--input", path, "-j", "2")
        self.wait_for(lambda: any("partNumber=2&" in q.query for q in self.proxy.requests), proc)
        took = self.interrupt(proc)
        self.assertAborted(proc)
        self.assertLess(took, 15)

    def test_sigint_while_parts_are_copied(self):
        self.parts.put_sized("count", "huge.bin", 5 * 1024 * MIB + 1)
        for jobs in ("1", "16"):
            with self.subTest(jobs=jobs):
                self.parts.clear_requests()
                self.proxy.clear()
                self.proxy.add("stall", method="PUT", query=r"partNumber=3&.*", seconds=20)
                proc = self.start("copy", "-j", jobs, "vuro://count/huge.bin",
                                  f"vuro://count/copy{jobs}.bin")
                self.wait_for(lambda: any("partNumber=3&" in q.query
                                          for q in self.proxy.requests), proc)
                took = self.interrupt(proc)
                self.assertAborted(proc)
                self.assertLess(took, 15)
                self.assertIsNone(self.parts.object("count", f"copy{jobs}.bin"))

    def test_sigint_while_waiting_for_standard_input(self):
        for jobs in ("1", "2"):
            with self.subTest(jobs=jobs):
                self.parts.clear_requests()
                proc = self.start("object", "put", f"vuro://count/piped{jobs}.bin", "--input", "-",
                                  "--part-size", "5", "-j", jobs, stdin=subprocess.PIPE)
                # A first part and a little of the second; the stream stays open.
                proc.stdin.write(b"\0" * (5 * MIB + 10))
                proc.stdin.flush()
                self.wait_for(lambda: self.parts.calls("CreateMultipartUpload"), proc)
                time.sleep(0.5)
                took = self.interrupt(proc)
                self.assertAborted(proc)
                self.assertLess(took, 15)


if __name__ == "__main__":
    unittest.main()
