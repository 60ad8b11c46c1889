"""End-to-end tests of the object commands: put, get, info and remove."""

import hashlib
import os
import re
import socket
import stat
import subprocess
import threading
import unittest

from harness import E2ECase, Home, Layer, backend, log_entries

moto = layer = None
BUCKET = "obj-bucket"


def setUpModule():
    global moto, layer
    moto = backend(auth=True)
    layer = Layer.for_backend(moto).start()
    moto.create_bucket(BUCKET)


def tearDownModule():
    if layer:
        layer.stop()
    if moto:
        moto.stop()


def peak_rss_kib(home, *args):
    """Runs the program and returns (status, peak resident memory in KiB)."""
    proc = subprocess.Popen([os.environ.get("RERIZAD_BIN", "rerizad"), *args], env=home.env(),
                            cwd=home.workdir, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, usage.ru_maxrss


class ObjectCase(E2ECase):
    def setUp(self):
        self.home = Home(endpoint=layer.endpoint, access_key=moto.access_key, secret=moto.secret)
        self.s3 = moto.client()
        layer.clear_rules()
        layer.clear_requests()

    def tearDown(self):
        self.home.cleanup()

    def work(self, name):
        return os.path.join(self.home.workdir, name)

    def write(self, name, data):
        path = self.work(name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def head(self, key, bucket=BUCKET):
        return self.s3.head_object(Bucket=bucket, Key=key)

    def body(self, key, bucket=BUCKET):
        return self.s3.get_object(Bucket=bucket, Key=key)["Body"].read()


class Put(ObjectCase):
    def test_content_input_key_and_mime_rules(self):
        self.write("dir/photo.png", b"\x89PNG")
        self.write("a.txt", b"text a")
        cases = [
            (["--content", "hello", f"vuro://{BUCKET}/greeting"], "greeting", b"hello",
             "application/octet-stream"),
            ([f"vuro://{BUCKET}/empty"], "empty", b"", "application/octet-stream"),
            (["--input", "a.txt", "--key", "docs/b.txt", f"vuro://{BUCKET}/c.txt"], "docs/b.txt",
             b"text a", "text/plain"),
            (["--content", "x", "--mime", "text/plain; charset=utf-8", f"vuro://{BUCKET}/k"], "k",
             b"x", "text/plain; charset=utf-8"),
            (["--input", "./dir/photo.png"], "photo.png", b"\x89PNG", "image/png"),
            (["--input", "a.txt", "--content", "ignored", f"vuro://{BUCKET}/both"], "both",
             b"text a", "application/octet-stream"),
        ]
        self.home.write_config({"endpoint": layer.endpoint, "region": "cn-east-1",
                                "bucket": BUCKET})
        for args, key, data, ctype in cases:
            with self.subTest(args=args):
                r = self.home.run("object", "put", *args)
                self.assertEqual(0, r.status, r.stderr)
                entries = log_entries(r.stderr)
                self.assertEqual(("INFO", f"Uploading object vuro://{BUCKET}/{key}"),
                                 (entries[0].level, entries[0].msg))
                etag = self.head(key)["ETag"]
                self.assertEqual(f'OK\n{{\n  ETag: "{etag.replace(chr(34), chr(92) + chr(34))}"\n}}',
                                 entries[-1].msg)
                self.assertEqual(data, self.body(key))
                self.assertEqual(ctype, self.head(key)["ContentType"])

    def test_argument_faults_warn_with_help(self):
        cases = [
            (["--key", "k", "--input", "nofile"], "The name of bucket cannot be empty!"),
            ([f"vuro://{BUCKET}"], "The name of object cannot be empty!"),
        ]
        for args, msg in cases:
            with self.subTest(args=args):
                r = self.home.run("object", "put", *args)
                self.assertEqual(1, r.status)
                self.assertLevels(r.stderr, [("WARN", msg)])
                self.assertIn("object put [command options]", r.stdout.decode())
        self.assertEqual([], layer.requests)

    def test_existing_object_is_kept_unless_forced(self):
        self.s3.put_object(Bucket=BUCKET, Key="exists", Body=b"old")
        r = self.home.run("object", "put", "--input", "missing-file", f"vuro://{BUCKET}/exists")
        self.assertEqual(1, r.status)
        self.assertLevels(r.stderr, [("INFO", f"Uploading object vuro://{BUCKET}/exists"),
                                     ("WARN", "The object has been existed!")])
        self.assertEqual(b"old", self.body("exists"))

        layer.clear_requests()
        r = self.home.run("object", "put", "--force", "--content", "new", f"vuro://{BUCKET}/exists")
        self.assertEqual(0, r.status, r.stderr)
        self.assertEqual(["PUT"], [q.method for q in layer.requests])
        self.assertEqual(b"new", self.body("exists"))

    def test_lookup_failure_other_than_not_found_counts_as_existing(self):
        layer.add_rule("HEAD", f"/{BUCKET}/guarded", status=403)
        r = self.home.run("object", "put", "--content", "x", f"vuro://{BUCKET}/guarded")
        self.assertEqual(1, r.status)
        self.assertEqual("The object has been existed!", log_entries(r.stderr)[-1].msg)

    def test_open_and_upload_failures(self):
        r = self.home.run("object", "put", "--input", "nofile", f"vuro://{BUCKET}/nofile")
        self.assertEqual(1, r.status)
        self.assertEqual(("ERROR", "os.Open(nofile): open nofile: No such file or directory"),
                         (log_entries(r.stderr)[-1].level, log_entries(r.stderr)[-1].msg))
        r = self.home.run("object", "put", "--content", "x", "vuro://obj-nosuch-bucket/k")
        self.assertEqual(1, r.status)
        msg = log_entries(r.stderr)[-1].msg
        self.assertTrue(msg.startswith(
            "s3client.PubObject(vuro://obj-nosuch-bucket/k, /dev/stdin): NoSuchBucket: "), msg)


class Get(ObjectCase):
    def setUp(self):
        super().setUp()
        self.data = bytes(range(256)) * 40
        self.s3.put_object(Bucket=BUCKET, Key="blob.bin", Body=self.data)
        self.s3.put_object(Bucket=BUCKET, Key="zero", Body=b"")

    def test_stdout_gets_exactly_the_bytes(self):
        r = self.home.run("object", "get", f"vuro://{BUCKET}/blob.bin")
        self.assertEqual(0, r.status, r.stderr)
        self.assertEqual(self.data, r.stdout)
        self.assertLevels(r.stderr, [("INFO", f"Downloading object vuro://{BUCKET}/blob.bin")])
        r = self.home.run("object", "get", f"vuro://{BUCKET}/zero")
        self.assertEqual((0, b""), (r.status, r.stdout))

    def test_output_file_is_created_with_umask_and_refused_when_present(self):
        old = os.umask(0o027)
        try:
            r = self.home.run("object", "get", "--output", "out.bin", f"vuro://{BUCKET}/blob.bin")
        finally:
            os.umask(old)
        self.assertEqual(0, r.status, r.stderr)
        with open(self.work("out.bin"), "rb") as f:
            self.assertEqual(self.data, f.read())
        self.assertEqual(0o640, stat.S_IMODE(os.stat(self.work("out.bin")).st_mode))

        self.write("out.bin", b"keep me")
        os.chmod(self.work("out.bin"), 0o600)
        layer.clear_requests()
        r = self.home.run("object", "get", "--output", "out.bin", f"vuro://{BUCKET}/blob.bin")
        self.assertEqual(1, r.status)
        self.assertEqual(("WARN", "The object has been existed!"),
                         (log_entries(r.stderr)[-1].level, log_entries(r.stderr)[-1].msg))
        self.assertEqual([], layer.requests)
        with open(self.work("out.bin"), "rb") as f:
            self.assertEqual(b"keep me", f.read())

        r = self.home.run("object", "get", "--force", "--output", "out.bin",
                          f"vuro://{BUCKET}/zero")
        self.assertEqual(0, r.status, r.stderr)
        self.assertEqual(0, os.path.getsize(self.work("out.bin")))
        self.assertEqual(0o600, stat.S_IMODE(os.stat(self.work("out.bin")).st_mode))
        self.assertEqual(["out.bin"], os.listdir(self.home.workdir))

    def test_missing_object_leaves_existing_file_and_prints_request(self):
        self.write("keep.bin", b"precious")
        r = self.home.run("object", "get", "--force", "--output", "keep.bin",
                          f"vuro://{BUCKET}/nope")
        self.assertEqual(1, r.status)
        msg = log_entries(r.stderr)[-1].msg
        self.assertTrue(msg.startswith(
            f's3client.GetObject({{\n  Bucket: "{BUCKET}",\n  Key: "nope"\n}}): NoSuchKey: '), msg)
        with open(self.work("keep.bin"), "rb") as f:
            self.assertEqual(b"precious", f.read())
        self.assertEqual(["keep.bin"], os.listdir(self.home.workdir))

    def test_destination_that_cannot_be_opened_fails_before_any_request(self):
        os.mkdir(self.work("adir"))
        for out in ("adir", "nodir/x.bin"):
            with self.subTest(output=out):
                layer.clear_requests()
                r = self.home.run("object", "get", "--force", "--output", out,
                                  f"vuro://{BUCKET}/blob.bin")
                self.assertEqual(1, r.status)
                msg = log_entries(r.stderr)[-1].msg
                self.assertTrue(msg.startswith(
                    f"os.OpenFile({out}, O_WRONLY|O_CREATE|O_TRUNC, 0666): open {out}: "), msg)
                self.assertEqual([], layer.requests)

    def test_missing_bucket_or_key(self):
        for arg in (f"vuro://{BUCKET}", "justakey"):
            with self.subTest(arg=arg):
                r = self.home.run("object", "get", arg)
                self.assertEqual(1, r.status)
                self.assertLevels(r.stderr, [("WARN", "The name of bucket cannot be empty!")])

    def test_range_flag(self):
        cases = [("0,9", self.data[0:10]), ("100,", self.data[100:]), ("5,5", self.data[5:6])]
        for flag, want in cases:
            with self.subTest(range=flag):
                r = self.home.run("object", "get", "--range", flag, f"vuro://{BUCKET}/blob.bin")
                self.assertEqual(0, r.status, r.stderr)
                self.assertEqual(want, r.stdout)
        for bad in ("ten", "-1,5", "9,3", "1-5", ",5", "1,2,3"):
            with self.subTest(bad=bad):
                layer.clear_requests()
                r = self.home.run("object", "get", "--range", bad, f"vuro://{BUCKET}/blob.bin")
                self.assertEqual(1, r.status)
                entries = log_entries(r.stderr)
                self.assertEqual("WARN", entries[0].level)
                self.assertIn("--range", entries[0].msg)
                self.assertIn("FIRST,LAST", entries[0].msg)
                self.assertIn("object get [command options]", r.stdout.decode())
                self.assertEqual([], layer.requests)


class CutDownload(ObjectCase):
    """A server that promises more bytes than it sends, then hangs up."""

    def setUp(self):
        super().setUp()
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.stop = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.stop:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                conn.recv(65536)
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n"
                             b"Content-Type: application/octet-stream\r\n\r\n" + b"x" * 5000)

    def tearDown(self):
        self.stop = True
        self.sock.close()
        super().tearDown()

    def test_existing_file_keeps_its_bytes_and_no_temp_file_is_left(self):
        port = self.sock.getsockname()[1]
        self.home.write_config({"endpoint": f"http://127.0.0.1:{port}", "region": "cn-east-1"})
        self.write("old.bin", b"old bytes")
        r = self.home.run("object", "get", "--force", "--output", "old.bin", "vuro://bkt/key")
        self.assertEqual(1, r.status, r.stderr)
        msg = log_entries(r.stderr)[-1].msg
        self.assertTrue(msg.startswith("io.Copy(old.bin, vuro://bkt/key): "), msg)
        with open(self.work("old.bin"), "rb") as f:
            self.assertEqual(b"old bytes", f.read())
        self.assertEqual(["old.bin"], os.listdir(self.home.workdir))
        r = self.home.run("object", "get", "vuro://bkt/key")
        self.assertEqual(1, r.status)


class InfoRemove(ObjectCase):
    def test_info_prints_metadata_and_remove_prints_reply(self):
        self.s3.put_object(Bucket=BUCKET, Key="meta.txt", Body=b"12345", ContentType="text/plain",
                           Metadata={"author": "ann"})
        self.s3.put_object(Bucket=BUCKET, Key="plain", Body=b"1")
        r = self.home.run("object", "info", f"vuro://{BUCKET}/meta.txt")
        self.assertEqual(0, r.status, r.stderr)
        msg = log_entries(r.stderr)[-1].msg
        self.assertTrue(msg.startswith("OK\n{\n"), msg)
        self.assertIn("\n  ContentLength: 5,\n", msg)
        self.assertIn('\n  ContentType: "text/plain",\n', msg)
        self.assertRegex(msg, r'\n  Metadata: \{\n    Author: "ann"\n  \}(,\n|\n\}$)')
        self.assertRegex(msg, r"\n  LastModified: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \+0000 UTC,\n")
        fields = re.findall(r"^  (\w+):", msg, re.M)
        self.assertEqual(sorted(fields, key=INFO_ORDER.index), fields)

        r = self.home.run("object", "info", f"vuro://{BUCKET}/plain")
        self.assertRegex(log_entries(r.stderr)[-1].msg, r"\n  Metadata: \{\n\n  \}(,\n|\n\}$)")

        self.home.write_config({"endpoint": layer.endpoint, "region": "cn-east-1",
                                "bucket": BUCKET})
        r = self.home.run("object", "rm", "plain")
        self.assertEqual(0, r.status, r.stderr)
        self.assertLevels(r.stderr, [("INFO", f"Removing object vuro://{BUCKET}/plain"),
                                     ("INFO", "OK\n{\n\n}")])
        r = self.home.run("object", "info", f"vuro://{BUCKET}/plain")
        self.assertEqual(1, r.status)
        self.assertTrue(log_entries(r.stderr)[-1].msg.startswith(
            f"s3client.HeadObject(vuro://{BUCKET}/plain): NotFound: Not Found\n\tstatus code: 404"))

    def test_missing_key_is_refused_without_request(self):
        for cmd in ("info", "remove"):
            r = self.home.run("object", cmd, f"vuro://{BUCKET}")
            self.assertEqual(1, r.status)
            self.assertLevels(r.stderr, [("WARN", "The name of bucket cannot be empty!")])
        self.assertEqual([], layer.requests)


INFO_ORDER = ["AcceptRanges", "CacheControl", "ContentDisposition", "ContentEncoding",
              "ContentLanguage", "ContentLength", "ContentType", "DeleteMarker", "ETag",
              "Expiration", "Expires", "LastModified", "Metadata", "MissingMeta", "PartsCount",
              "ReplicationStatus", "RequestCharged", "Restore", "SSECustomerAlgorithm",
              "SSECustomerKeyMD5", "SSEKMSKeyId", "ServerSideEncryption", "StorageClass",
              "VersionId", "WebsiteRedirectLocation"]


class AwkwardKeys(E2ECase):
    """Keys round-trip through put, list, info, get and remove unchanged.
    moto's own signature check refuses some of these keys although they are
    signed right, so this class runs against a moto without the check; the
    signing of such keys is proven against botocore in the unit tests."""

    KEYS = ["with space.txt", "plus+sign", "eq=and*star", "tilde~x", "dir//double", "a/../b",
            "./dot", "\u4e2d\u6587/\u00e9t\u00e9.txt", "trailing/"]

    @classmethod
    def setUpClass(cls):
        cls.moto = backend(auth=False)
        cls.layer = Layer.for_backend(cls.moto, check_signature=False).start()
        cls.moto.create_bucket("awk-bucket")

    @classmethod
    def tearDownClass(cls):
        cls.layer.stop()
        cls.moto.stop()

    def test_round_trip(self):
        with Home(endpoint=self.layer.endpoint, access_key=self.moto.access_key,
                  secret=self.moto.secret) as home:
            s3 = self.moto.client()
            for i, key in enumerate(self.KEYS):
                with self.subTest(key=key):
                    data = f"data {i}".encode()
                    uri = "vuro://awk-bucket/" + "".join(
                        chr(b) if chr(b).isascii() and (chr(b).isalnum() or chr(b) in "/._-~")
                        else "%%%02X" % b for b in key.encode())
                    r = home.run("object", "put", "--content", data.decode(), uri)
                    self.assertEqual(0, r.status, r.stderr)
                    self.assertEqual(data, s3.get_object(Bucket="awk-bucket", Key=key)["Body"].read())
                    r = home.run("bucket", "list", "--prefix", key, "awk-bucket")
                    self.assertIn(key + " (", r.stderr)
                    r = home.run("object", "info", uri)
                    self.assertEqual(0, r.status, r.stderr)
                    r = home.run("object", "get", uri)
                    self.assertEqual((0, data), (r.status, r.stdout), r.stderr)
                    r = home.run("object", "remove", uri)
                    self.assertEqual(0, r.status, r.stderr)
                    self.assertNotIn("Contents", s3.list_objects(Bucket="awk-bucket", Prefix=key))


class LargeObjects(ObjectCase):
    def test_100_mib_round_trip_keeps_memory_flat(self):
        size = 100 * 1024 * 1024
        path = self.work("big.bin")
        digest = hashlib.sha256()
        with open(path, "wb") as f:
            block = os.urandom(1024 * 1024)
            for i in range(size // len(block)):
                chunk = bytes([i % 256]) + block[1:]
                digest.update(chunk)
                f.write(chunk)
        self.write("small.bin", b"s" * 1024)
        status, small_put = peak_rss_kib(self.home, "object", "put", "--force", "--input",
                                         "small.bin", f"vuro://{BUCKET}/small.bin")
        self.assertEqual(0, status)
        status, big_put = peak_rss_kib(self.home, "object", "put", "--force", "--input", "big.bin",
                                       f"vuro://{BUCKET}/big.bin")
        self.assertEqual(0, status)
        os.remove(path)
        status, small_get = peak_rss_kib(self.home, "object", "get", "--output", "small.out",
                                         f"vuro://{BUCKET}/small.bin")
        self.assertEqual(0, status)
        status, big_get = peak_rss_kib(self.home, "object", "get", "--output", "big.out",
                                       f"vuro://{BUCKET}/big.bin")
        self.assertEqual(0, status)
        check = hashlib.sha256()
        with open(self.work("big.out"), "rb") as f:
            for chunk in iter(lambda: f.read(1 << 20), b""):
                check.update(chunk)
        self.assertEqual(digest.hexdigest(), check.hexdigest())
        # Growth over a tiny transfer stays far below the object's size.
        self.assertLess(big_put - small_put, 16 * 1024, (small_put, big_put))
        self.assertLess(big_get - small_get, 16 * 1024, (small_get, big_get))
        self.s3.delete_object(Bucket=BUCKET, Key="big.bin")


if __name__ == "__main__":
    unittest.main()
