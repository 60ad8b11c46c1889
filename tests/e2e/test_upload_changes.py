"""End-to-end tests of uploads whose bytes are not the file's of one moment:
a file rewritten while its upload runs, and a body changed on the way to a
server that stores what it receives.

The fault proxy holds a request (a `stall` rule, which reads the request's
whole body before it waits) while the test rewrites the file in place, so
that each change falls between two known steps of the upload. Behind the
proxy the plain layer, so that moto stores what reaches it unchecked (it
checks no Content-MD5); the gateway checks it.

The module runs on moto and on RGW.
"""

import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import botocore.exceptions

from faults import FaultProxy
from harness import E2ECase, Home, Layer, backend, on_rgw, rerizad_bin

MIB = 1024 * 1024
BIG = 80 * MIB    # five parts of 16 MiB, sent four at once
SMALL = 8 * MIB   # one PutObject at one job
HOLD_SECONDS = 4  # how long a held request waits; the rewrite takes well under that

store = layer = proxy = None


def setUpModule():
    global store, layer, proxy
    # As in test_multipart: moto's own signature check refuses some right
    # signatures (a "/" in an upload id); the layer checks every one.
    store = backend(auth=False)
    layer = Layer.for_backend(store, verify_all=True).start()
    proxy = FaultProxy(layer.port).start()


def tearDownModule():
    for server in (proxy, layer, store):
        if server:
            server.stop()


def pattern(size, seed):
    """`size` bytes that differ from those of another seed at every offset."""
    block = bytes((seed + i) % 251 for i in range(251))
    return (block * (size // len(block) + 1))[:size]


def md5_hex(data):
    return hashlib.md5(data).hexdigest()


def part_number(seen):
    m = re.search(r"(?:^|&)partNumber=(\d+)", seen.query)
    return int(m.group(1)) if m else None


class UploadCase(E2ECase):
    def setUp(self):
        proxy.clear()
        self.addCleanup(proxy.clear)
        self.home = Home(endpoint=proxy.endpoint, access_key=store.access_key,
                         secret=store.secret)
        self.addCleanup(self.home.cleanup)
        self.s3 = store.client()
        self.bucket = "changes-" + self.id().rsplit(".", 1)[-1].replace("_", "-")[:40].lower()
        store.create_bucket(self.bucket)
        self.addCleanup(self.empty_bucket)
        self.dir = tempfile.mkdtemp(prefix="rerizad-changes-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def empty_bucket(self):
        for o in self.s3.list_objects(Bucket=self.bucket).get("Contents", []):
            self.s3.delete_object(Bucket=self.bucket, Key=o["Key"])
        for u in self.open_uploads():
            self.s3.abort_multipart_upload(Bucket=self.bucket, Key=u["Key"],
                                           UploadId=u["UploadId"])
        self.s3.delete_bucket(Bucket=self.bucket)

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    @staticmethod
    def rewrite(path, data):
        """Writes `data` over the file in place: the same file, its length kept."""
        with open(path, "r+b") as f:
            f.write(data)

    def start(self, *args):
        proc = subprocess.Popen([rerizad_bin(), *args], env=self.home.env(),
                                cwd=self.home.workdir, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(self.end, proc)
        return proc

    @staticmethod
    def end(proc):
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stderr.close()

    def finish(self, proc):
        try:
            proc.wait(timeout=120)
        except subprocess.TimeoutExpired:
            self.fail("the run did not end")
        return proc.returncode, proc.stderr.read().decode("utf-8", errors="replace")

    def wait_for(self, what, proc, timeout=60):
        deadline = time.monotonic() + timeout
        while not what():
            if proc.poll() is not None:
                self.fail(f"the run ended early with {proc.returncode}: "
                          + proc.stderr.read().decode(errors="replace")[-2000:])
            if time.monotonic() > deadline:
                self.fail("timed out waiting for the upload to get under way")
            time.sleep(0.02)

    @staticmethod
    def received_whole(seen):
        """The proxy has read the whole body of the request `seen`: the
        program has read it from the file."""
        return seen.body_read == int(seen.headers.get("content-length") or -1)

    def part_puts(self):
        return [q for q in proxy.requests if q.method == "PUT" and part_number(q) is not None]

    def object_bytes(self, key):
        try:
            return self.s3.get_object(Bucket=self.bucket, Key=key)["Body"].read()
        except botocore.exceptions.ClientError as e:
            self.assertIn(e.response["Error"]["Code"], ("NoSuchKey", "404"))
            return None

    def open_uploads(self):
        return self.s3.list_multipart_uploads(Bucket=self.bucket).get("Uploads", [])

    def assertAbortedUnstored(self, key):
        """No object under `key`, no upload left open, the upload aborted
        through the proxy and never completed."""
        self.assertIsNone(self.object_bytes(key))
        self.assertEqual([], self.open_uploads())
        requests = proxy.requests
        self.assertEqual([], [q for q in requests
                              if q.method == "POST" and "uploadId=" in q.query],
                         "the upload was completed")
        self.assertEqual(1, len([q for q in requests
                                 if q.method == "DELETE" and "uploadId=" in q.query]))


class FileRewrittenInParts(UploadCase):
    """A file of five parts rewritten in place while they go up, four at a
    time: the upload is aborted once the parts have ended, never
    completed, and the run fails naming the file."""

    def test_a_file_rewritten_while_its_parts_are_held_is_not_stored(self):
        cases = [
            # Parts 1-4 read from the old file, part 5 (read once a slot
            # frees) from the new one: 64 MiB of one and 16 MiB of the other.
            ("parts 1-4 held, part 5 read after the rewrite", "object",
             r"partNumber=[1-4]&.*", 4, {1, 2, 3, 4}),
            # Every part read before the rewrite, which comes before the end.
            ("part 5 held after every part was read", "copy", r"partNumber=5&.*", 1,
             {1, 2, 3, 4, 5}),
        ]
        old, new = pattern(BIG, 1), pattern(BIG, 2)
        for name, command, held, held_parts, read_before in cases:
            with self.subTest(name):
                proxy.clear()
                key = f"{command}.bin"
                path = self.write(key, old)
                proxy.add("stall", method="PUT", query=held, seconds=HOLD_SECONDS,
                          times=held_parts)
                args = (["object", "put", f"vuro://{self.bucket}/{key}", "--input", path]
                        if command == "object" else
                        ["copy", path, f"vuro://{self.bucket}/{key}"])
                proc = self.start(*args, "-j", "4", "--part-size", "16")

                def all_read():
                    whole = {part_number(q) for q in self.part_puts() if self.received_whole(q)}
                    return read_before <= whole
                self.wait_for(all_read, proc)
                self.rewrite(path, new)
                # The change landed where this case wants it.
                self.assertEqual(set(read_before), {part_number(q) for q in self.part_puts()},
                                 "a part started before the file was rewritten")
                self.assertIsNone(proc.poll(), "the run ended before the file was rewritten")
                status, stderr = self.finish(proc)

                self.assertEqual(1, status, stderr[-3000:])
                self.assertIn(f"{path} changed while it was uploaded (not stored)", stderr)
                self.assertEqual(5, len({part_number(q) for q in self.part_puts()}))
                self.assertAbortedUnstored(key)


class FileRewrittenUnderOnePut(UploadCase):
    """A file rewritten once its one PutObject's bytes went out, while the
    reply is held: the server stored the old bytes, but the program cannot
    tell which it read, so the run fails saying that the stored object does
    not hold the file's bytes. The object is left there."""

    def test_a_file_rewritten_while_its_put_is_held_fails(self):
        old, new = pattern(SMALL, 3), pattern(SMALL, 4)
        path = self.write("small.bin", old)
        proxy.add("stall", method="PUT", path=rf"/{self.bucket}/small\.bin",
                  seconds=HOLD_SECONDS)
        proc = self.start("object", "put", f"vuro://{self.bucket}/small.bin", "--input", path,
                          "-j", "1")
        self.wait_for(lambda: any(q.method == "PUT" and self.received_whole(q)
                                  for q in proxy.requests), proc)
        self.rewrite(path, new)
        self.assertIsNone(proc.poll(), "the run ended before the file was rewritten")
        status, stderr = self.finish(proc)

        self.assertEqual(1, status, stderr[-3000:])
        self.assertIn(f"{path} changed while it was uploaded: the stored object "
                      f"vuro://{self.bucket}/small.bin does not hold the file's bytes", stderr)
        self.assertEqual(1, len([q for q in proxy.requests if q.method == "PUT"]))
        self.assertTrue(self.object_bytes("small.bin") == old, "the object was not left")


class BodyChangedOnTheWay(UploadCase):
    """A byte of an upload flipped on the way (the proxy's flip_upload): the
    gateway refuses it for its Content-MD5; moto stores it and answers with
    its MD5 as the ETag, which is not the MD5 sent, and the run fails all
    the same. A multipart upload is aborted."""

    def test_a_put_stored_with_other_bytes_fails(self):
        data = pattern(SMALL, 5)
        path = self.write("put.bin", data)
        proxy.add("flip_upload", method="PUT", path=rf"/{self.bucket}/put\.bin", offset=12345)
        r = self.home.run("object", "put", f"vuro://{self.bucket}/put.bin", "--input", path,
                          "-j", "1")
        self.assertEqual(1, r.status, r.stderr[-3000:])
        self.assertEqual([True], [q.flipped for q in proxy.requests if q.method == "PUT"])
        if on_rgw():
            self.assertIn("BadDigest", r.stderr)
            self.assertIsNone(self.object_bytes("put.bin"))
            return
        flipped = bytearray(data)
        flipped[12345] ^= 0x01
        self.assertIn(f'vuro://{self.bucket}/put.bin: the stored object differs from the bytes '
                      f'sent: its ETag "{md5_hex(bytes(flipped))}" is not their MD5 '
                      f'"{md5_hex(data)}"', r.stderr)
        self.assertTrue(self.object_bytes("put.bin") == bytes(flipped))

    def test_a_part_stored_with_other_bytes_aborts_the_upload(self):
        data = pattern(BIG, 6)
        path = self.write("parts.bin", data)
        proxy.add("flip_upload", method="PUT", query=r"partNumber=2&.*", offset=7)
        r = self.home.run("object", "put", f"vuro://{self.bucket}/parts.bin", "--input", path,
                          "-j", "4", "--part-size", "16", timeout=120)
        self.assertEqual(1, r.status, r.stderr[-3000:])
        if on_rgw():
            self.assertIn("BadDigest", r.stderr)
        else:
            part = bytearray(data[16 * MIB:32 * MIB])
            part[7] ^= 0x01
            self.assertIn(f'the stored part 2 differs from the bytes sent: its ETag '
                          f'"{md5_hex(bytes(part))}" is not their MD5 '
                          f'"{md5_hex(data[16 * MIB:32 * MIB])}"', r.stderr)
        self.assertEqual(1, len([q for q in self.part_puts() if part_number(q) == 2]),
                         "the part was sent again")
        self.assertAbortedUnstored("parts.bin")


if __name__ == "__main__":
    unittest.main()
