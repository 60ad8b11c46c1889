"""End-to-end tests of downloads that meet a fault of the local file system:
a disk too full for the new bytes of a file rewritten in place, and file
names as long as the file system takes.

Each class stands on its own; the module runs on moto and on RGW.
"""

import itertools
import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest

from harness import E2ECase, Home, Layer, backend, log_entries, rerizad_bin, s3_error_xml

moto = layer = None
MIB = 1024 * 1024


def setUpModule():
    global moto, layer
    moto = backend(auth=True)
    layer = Layer.for_backend(moto).start()


def tearDownModule():
    for server in (layer, moto):
        if server:
            server.stop()


def pattern(size, seed):
    """`size` bytes that differ from those of another seed at every offset."""
    block = bytes((seed + i) % 251 for i in range(251))
    return (block * (size // len(block) + 1))[:size]


class FullDiskInPlace(E2ECase):
    """A writable file in a read-only folder on a nearly full disk, rewritten
    in place by `object get --force --output`: when the object does not fit,
    the file keeps its length and bytes, and the run fails naming the file and
    the cause. As root the program runs without the capabilities that
    override file permissions (setpriv), so that the folder's mode holds."""

    OLD = pattern(1 * MIB, 7)
    NEW = pattern(12 * MIB, 11)

    @classmethod
    def setUpClass(cls):
        cls.bucket = "fault-rows-disk"
        moto.create_bucket(cls.bucket)
        moto.client().put_object(Bucket=cls.bucket, Key="big.bin", Body=cls.NEW)
        moto.client().put_object(Bucket=cls.bucket, Key="small.bin", Body=cls.OLD[:100 * 1024])

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a small tmpfs needs root")
        self.home = Home(endpoint=layer.endpoint, access_key=moto.access_key,
                         secret=moto.secret)
        self.addCleanup(self.home.cleanup)
        self.disk = os.path.join(self.home.workdir, "disk")
        os.makedirs(self.disk)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", self.disk],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if mounted.returncode != 0:
            self.skipTest("mount of a tmpfs not permitted: " + mounted.stderr.decode().strip())
        self.addCleanup(subprocess.run, ["umount", self.disk], check=True)
        self.folder = os.path.join(self.disk, "ro")
        os.makedirs(self.folder)
        self.dest = os.path.join(self.folder, "dest.bin")
        with open(self.dest, "wb") as f:
            f.write(self.OLD)
        os.chmod(self.dest, 0o666)
        # All but 1 MiB of the disk is taken.
        free = shutil.disk_usage(self.disk).free
        with open(os.path.join(self.disk, "filler"), "wb") as f:
            f.write(b"f" * (free - 1 * MIB))
        os.chmod(self.folder, 0o555)
        self.addCleanup(os.chmod, self.folder, 0o755)
        self.staging = tempfile.mkdtemp(prefix="rerizad-staging-")
        self.addCleanup(shutil.rmtree, self.staging, ignore_errors=True)
        self.inode = os.stat(self.dest).st_ino

    def run_unprivileged(self, *args):
        cmd = ["setpriv", "--bounding-set=-dac_override,-dac_read_search", "--",
               rerizad_bin(), *args]
        proc = subprocess.run(cmd, env=self.home.env({"TMPDIR": self.staging}),
                              cwd=self.home.workdir, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=120)
        return proc.returncode, proc.stderr.decode("utf-8", errors="replace")

    def read_dest(self):
        with open(self.dest, "rb") as f:
            return f.read()

    def test_object_that_does_not_fit_leaves_the_file_as_it_was(self):
        for jobs in ("1", "16"):
            with self.subTest(jobs=jobs):
                status, stderr = self.run_unprivileged(
                    "object", "get", "--force", "-j", jobs, "--part-size", "5",
                    "--output", self.dest, f"vuro://{self.bucket}/big.bin")
                self.assertEqual(1, status, stderr)
                self.assertIn(f"write {self.dest}: No space left on device (the new "
                              f"{len(self.NEW)} bytes do not fit; the file is left as it was)",
                              stderr)
                self.assertEqual(len(self.OLD), os.stat(self.dest).st_size)
                self.assertTrue(self.read_dest() == self.OLD, "the file changed")
                self.assertEqual(self.inode, os.stat(self.dest).st_ino)
                self.assertEqual(["dest.bin"], sorted(os.listdir(self.folder)))
                self.assertEqual([], os.listdir(self.staging))

    def test_object_that_fits_is_written_in_place(self):
        # The disk is as full as above, but the new bytes fit in the old ones.
        status, stderr = self.run_unprivileged(
            "object", "get", "--force", "--output", self.dest, f"vuro://{self.bucket}/small.bin")
        self.assertEqual(0, status, stderr)
        self.assertTrue(self.read_dest() == self.OLD[:100 * 1024])
        self.assertEqual(self.inode, os.stat(self.dest).st_ino)
        self.assertEqual(0o666, stat.S_IMODE(os.stat(self.dest).st_mode))
        self.assertEqual([], os.listdir(self.staging))


class LongFileNames(E2ECase):
    """A destination name of up to the file system's limit (NAME_MAX, 255
    bytes here) downloads: its temporary file beside it takes a shortened
    name of the same form."""

    SMALL = pattern(64 * 1024, 3)
    LARGE = pattern(12 * MIB, 5)
    TEMP_NAME = re.compile(rb"\..+\.rerizad-[A-Za-z0-9]{6}")

    @classmethod
    def setUpClass(cls):
        cls.bucket = "fault-rows-names"
        moto.create_bucket(cls.bucket)
        moto.client().put_object(Bucket=cls.bucket, Key="small.bin", Body=cls.SMALL)
        moto.client().put_object(Bucket=cls.bucket, Key="large.bin", Body=cls.LARGE)

    def setUp(self):
        self.home = Home(endpoint=layer.endpoint, access_key=moto.access_key,
                         secret=moto.secret)
        self.addCleanup(self.home.cleanup)
        self.out = os.path.join(self.home.workdir, "out")
        os.makedirs(self.out)
        self.name_max = os.pathconf(self.out, "PC_NAME_MAX")

    def test_names_up_to_the_limit_download(self):
        # 250 bytes, the limit in plain letters, and the limit in two-byte
        # characters (the temporary name is cut at a character's start).
        names = [b"n" * 250, b"m" * self.name_max,
                 "\u00e9".encode() * (self.name_max // 2)]
        for name in names:
            for key, data, jobs in (("small.bin", self.SMALL, "1"),
                                    ("large.bin", self.LARGE, "16")):
                with self.subTest(length=len(name), jobs=jobs):
                    dest = os.path.join(os.fsencode(self.out), name)
                    result = self.home.run("object", "get", "-j", jobs, "--part-size", "5",
                                           "--output", os.fsdecode(dest),
                                           f"vuro://{self.bucket}/{key}")
                    self.assertEqual(0, result.status, result.stderr)
                    with open(dest, "rb") as f:
                        self.assertTrue(f.read() == data, "the bytes differ")
                    self.assertEqual([name], os.listdir(os.fsencode(self.out)))
                    os.remove(dest)

    def test_long_key_downloads_into_a_folder(self):
        key = "k" * 250
        moto.client().put_object(Bucket=self.bucket, Key=key, Body=self.SMALL)
        for jobs in ("1", "16"):
            with self.subTest(jobs=jobs):
                result = self.home.run("copy", "-j", jobs, f"vuro://{self.bucket}/{key}",
                                       self.out + "/")
                self.assertEqual(0, result.status, result.stderr)
                with open(os.path.join(self.out, key), "rb") as f:
                    self.assertTrue(f.read() == self.SMALL)
                names = os.listdir(os.fsencode(self.out))
                self.assertEqual([key.encode()], names)
                self.assertFalse(any(self.TEMP_NAME.fullmatch(n) for n in names))
                os.remove(os.path.join(self.out, key))


class KeysNeverMerge(E2ECase):
    """Keys whose local paths are one file ("a/./b", "a//b" and "a/b"; "e/f"
    and "e/f/" holding bytes; "d/-x" listed before "d//-x") in a download of
    the bucket at -j 1 and -j 16: exit 1, an ERROR and an audit line naming
    the first pair in listing order, and the file holding the bytes of
    exactly one of its keys."""

    buckets = 0

    @classmethod
    def setUpClass(cls):
        cls.store = backend()

    @classmethod
    def tearDownClass(cls):
        cls.store.stop()

    def setUp(self):
        self.home = Home(endpoint=self.store.endpoint, access_key=self.store.access_key,
                         secret=self.store.secret)
        self.addCleanup(self.home.cleanup)
        self.audit = os.path.join(self.home.root, "audit")
        os.makedirs(self.audit)
        self.home.write_config({"endpoint": self.store.endpoint, "region": "cn-east-1",
                                "auditlog": self.audit})
        self.s3 = self.store.client()

    def audit_errors(self):
        text = ""
        for name in os.listdir(self.audit):
            with open(os.path.join(self.audit, name), encoding="utf-8") as f:
                text += f.read()
        return [line for line in text.splitlines() if " - [ERROR] - " in line]

    def test_keys_of_one_file_fail_naming_both(self):
        from harness import log_entries
        cases = [
            # (keys put, the pair named in listing order, the file)
            (["a/b", "a//b", "a/./b", "c.txt"], None, "a/b"),
            (["e/f", "e/f/", "c.txt"], ("e/f", "e/f/"), "e/f"),
            (["d/-x", "d//-x", "c.txt"], ("d/-x", "d//-x"), "d/-x"),
        ]
        for keys, pair, path in cases:
            for jobs in ("1", "16"):
                with self.subTest(keys=keys, jobs=jobs):
                    for name in os.listdir(self.audit):
                        os.remove(os.path.join(self.audit, name))
                    KeysNeverMerge.buckets += 1
                    bucket = f"merge-{KeysNeverMerge.buckets}"
                    self.store.create_bucket(bucket)
                    bodies = {}
                    for n, key in enumerate(keys):
                        bodies[key] = f"body {n} of {key}|".encode() * (1000 * (n + 1))
                        self.s3.put_object(Bucket=bucket, Key=key, Body=bodies[key])
                    listed = [o["Key"] for o in
                              self.s3.list_objects(Bucket=bucket).get("Contents", [])]
                    self.assertEqual(sorted(keys), listed)
                    colliding = [k for k in listed if k != "c.txt"]
                    first, second = pair or colliding[:2]
                    out = os.path.join(self.home.workdir, "out-" + bucket)
                    r = self.home.run("copy", "-j", jobs, "vuro://" + bucket, out, timeout=60)
                    self.assertEqual(1, r.status, r.stderr[-3000:])
                    target = os.path.join(out, path)
                    fault = (f"vuro://{bucket}/{first} and vuro://{bucket}/{second} are the "
                             f"same file {target} (not copied).")
                    errors = [e.msg for e in log_entries(r.stderr) if e.level == "ERROR"]
                    self.assertEqual(1, len(errors), r.stderr[-3000:])
                    self.assertTrue(errors[0].endswith(fault), errors)
                    audit = self.audit_errors()
                    self.assertEqual(1, len(audit), audit)
                    self.assertTrue(audit[0].endswith(
                        f"copy(vuro://{bucket}/{second}, {target}): {fault}"), audit)
                    with open(target, "rb") as f:
                        held = f.read()
                    self.assertIn(held, [bodies[k] for k in colliding])


_audit_names = itertools.count()


class _OwnBackend(E2ECase):
    """A server and layer of the class's own, and a home whose config.json
    points at the layer."""

    @classmethod
    def setUpClass(cls):
        cls.store = backend()
        cls.own_layer = Layer.for_backend(cls.store).start()

    @classmethod
    def tearDownClass(cls):
        cls.own_layer.stop()
        cls.store.stop()

    def make_home(self, **config):
        self.home = Home(endpoint=self.own_layer.endpoint, access_key=self.store.access_key,
                         secret=self.store.secret)
        self.addCleanup(self.home.cleanup)
        self.home.write_config({"endpoint": self.own_layer.endpoint, "region": "cn-east-1",
                                **config})
        self.s3 = self.store.client()
        self.addCleanup(self.own_layer.clear_rules)
        self.addCleanup(self.own_layer.clear_requests)


class AuditLogFull(_OwnBackend):
    """The audit folder on a file system that fills up: `copy -r` of 100
    files stores them all, and ends with exit 1 and one ERROR line that
    names the audit file and the system's reason, not with a silent exit 0
    and a cut audit log."""

    def setUp(self):
        self.audit_dir = tempfile.mkdtemp(prefix="rerizad-audit-full-")
        self.addCleanup(shutil.rmtree, self.audit_dir, ignore_errors=True)
        # One page of room: a few audit lines fit, a hundred do not.
        mount = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4k", "tmpfs",
                                self.audit_dir], capture_output=True, text=True)
        if mount.returncode != 0:
            self.skipTest("mount tmpfs: " + mount.stderr.strip())
        self.addCleanup(subprocess.run, ["umount", self.audit_dir], check=False)
        self.make_home(auditlog=self.audit_dir)

    def test_a_full_audit_folder_fails_the_copy(self):
        tree = os.path.join(self.home.workdir, "tree")
        os.makedirs(tree)
        for n in range(100):
            with open(os.path.join(tree, f"file-{n:03}"), "wb") as f:
                f.write(b"x" * n)
        for jobs in ("1", "8"):
            with self.subTest(jobs=jobs):
                for name in os.listdir(self.audit_dir):
                    os.remove(os.path.join(self.audit_dir, name))
                bucket = f"audit-full-{next(_audit_names)}"
                self.store.create_bucket(bucket)
                r = self.home.run("copy", "-r", "-j", jobs, "tree", f"vuro://{bucket}/t/",
                                  timeout=120)
                self.assertEqual(1, r.status, r.stderr[-3000:])
                names = os.listdir(self.audit_dir)
                self.assertEqual(1, len(names), names)
                audit_file = os.path.join(self.audit_dir, names[0])
                self.assertGreater(os.path.getsize(audit_file), 0)
                errors = [e.msg for e in log_entries(r.stderr) if e.level == "ERROR"]
                self.assertEqual(1, len(errors), r.stderr[-3000:])
                self.assertTrue(errors[0].endswith(
                    f"auditlog({audit_file}): No space left on device"), errors)
                self.assertIn("Helpers.Local2vuroCopy(", errors[0])
                stored = self.s3.list_objects(Bucket=bucket).get("Contents", [])
                self.assertEqual(100, len(stored))


class AbortNamed(_OwnBackend):
    """A part refused with 403 and every abort of the upload answered 500:
    the abort is sent again a bounded number of times, then the run ends
    with exit 1 and an ERROR line naming the bucket, key and upload id of
    the upload left open, which the service indeed still holds. Run as a
    stream from standard input (parts at any -j) and as a large file."""

    def setUp(self):
        self.make_home()

    def test_an_upload_that_cannot_be_aborted_is_named(self):
        big = os.path.join(self.home.workdir, "big")
        with open(big, "wb") as f:
            f.truncate(65 * 1024 * 1024)
        runs = [
            ("stdin", "1", lambda b: ["object", "put", "-j", "1", "--part-size", "5",
                                      "--input", "-", f"vuro://{b}/dir/k"]),
            ("stdin", "8", lambda b: ["object", "put", "-j", "8", "--part-size", "5",
                                      "--input", "-", f"vuro://{b}/dir/k"]),
            ("file", "8", lambda b: ["copy", "-j", "8", "--part-size", "5", "big",
                                     f"vuro://{b}/dir/k"]),
        ]
        layer = self.own_layer
        for source, jobs, args in runs:
            with self.subTest(source, jobs=jobs):
                bucket = f"abort-named-{next(_audit_names)}"
                self.store.create_bucket(bucket)
                layer.clear_rules()
                layer.clear_requests()
                layer.add_rule("PUT", "/" + bucket + "/dir/k", r"partNumber=\d+&uploadId=.*",
                               status=403, body=s3_error_xml("AccessDenied", "refused"),
                               times=None)
                layer.add_rule("DELETE", "/" + bucket + "/dir/k", r"uploadId=.*",
                               status=500, body=s3_error_xml("InternalError", "down"),
                               times=None)
                r = self.home.run(*args(bucket), input=b"s" * (11 * 1024 * 1024), timeout=120)
                self.assertEqual(1, r.status, r.stderr[-3000:])
                open_uploads = self.s3.list_multipart_uploads(Bucket=bucket).get("Uploads", [])
                self.assertEqual(1, len(open_uploads), open_uploads)
                upload_id = open_uploads[0]["UploadId"]
                self.addCleanup(self.s3.abort_multipart_upload, Bucket=bucket, Key="dir/k",
                                UploadId=upload_id)
                errors = [e.msg for e in log_entries(r.stderr) if e.level == "ERROR"]
                named = [m for m in errors if f"the upload {upload_id} of vuro://{bucket}/dir/k "
                         "could not be aborted: " in m]
                self.assertEqual(1, len(named), r.stderr[-3000:])
                self.assertIn("its parts stay stored until it is aborted", named[0])
                self.assertIn("AccessDenied", named[0])
                aborts = [q for q in layer.requests if q.method == "DELETE"]
                # Sent again with the parts' bound, the client's own retry
                # included, and no more.
                self.assertEqual(8, len(aborts), [q.query for q in aborts])


_cycle_names = itertools.count()


def _listing_xml(bucket, keys, truncated):
    contents = "".join(f"<Contents><Key>{k}</Key><Size>1</Size></Contents>" for k in keys)
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<ListBucketResult '
            'xmlns="http://s3.amazonaws.com/doc/2006-03-01/">'
            f"<Name>{bucket}</Name><Prefix></Prefix><Marker></Marker><MaxKeys>100</MaxKeys>"
            f"<IsTruncated>{'true' if truncated else 'false'}</IsTruncated>{contents}"
            "</ListBucketResult>")


class ListingsMoveForward(E2ECase):
    """Listing pages that cycle: the first gives k1 and k2, the page after k2
    gives k1, the page after k1 gives k2, each truncated. A copy from the
    bucket, `bucket clean` and `bucket clean --batch` end after the second
    page with exit 1 and an error naming the bucket and the marker, each
    key of the first page taken once."""

    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.store = backend()
        cls.cycle_layer = Layer.for_backend(cls.store).start()

    @classmethod
    def tearDownClass(cls):
        cls.cycle_layer.stop()
        cls.store.stop()

    def setUp(self):
        self.home = Home(endpoint=self.cycle_layer.endpoint, access_key=self.store.access_key,
                         secret=self.store.secret)
        self.addCleanup(self.home.cleanup)
        self.home.write_config({"endpoint": self.cycle_layer.endpoint, "region": "cn-east-1"})
        self.s3 = self.store.client()
        self.addCleanup(self.cycle_layer.clear_rules)
        self.addCleanup(self.cycle_layer.clear_requests)

    def cycling_bucket(self):
        """A bucket holding k1 and k2 whose listing cycles."""
        bucket = f"cycle-{next(_cycle_names)}"
        self.store.create_bucket(bucket)
        for key in ("k1", "k2"):
            self.s3.put_object(Bucket=bucket, Key=key, Body=b"x")
        self.cycle_layer.clear_rules()
        self.cycle_layer.clear_requests()
        for marker, keys in (("", ["k1", "k2"]), ("k2", ["k1"]), ("k1", ["k2"])):
            self.cycle_layer.add_rule("GET", "/" + bucket, rf"(.*&)?marker={marker}(&.*)?",
                                      body=_listing_xml(bucket, keys, True), times=None)
        return bucket

    def listed_markers(self, bucket):
        markers = []
        for q in self.cycle_layer.requests:
            m = re.search(r"(?:^|&)marker=([^&]*)", q.query)
            if q.method == "GET" and q.path == "/" + bucket and m:
                markers.append(m.group(1))
        return markers

    def test_cycling_pages_end_the_run(self):
        commands = [
            ("copy", lambda b, j: ["copy", "-j", j, "vuro://" + b, "out-" + b]),
            ("bucket clean", lambda b, j: ["bucket", "clean", "-j", j, "--prefix", "k", b]),
            ("bucket clean --batch",
             lambda b, j: ["bucket", "clean", "--batch", "-j", j, "--prefix", "k", b]),
        ]
        for name, args in commands:
            for jobs in ("1", "8"):
                with self.subTest(name, jobs=jobs):
                    bucket = self.cycling_bucket()
                    r = self.home.run(*args(bucket, jobs), timeout=30)
                    self.assertEqual(1, r.status, r.stderr[-3000:])
                    errors = [e.msg for e in log_entries(r.stderr) if e.level == "ERROR"]
                    fault = (f'the listing of bucket "{bucket}" goes back after the marker "k2": '
                             'the key "k1" does not sort after "k2"')
                    self.assertEqual(1, len(errors), r.stderr[-3000:])
                    self.assertTrue(errors[0].endswith(fault), errors)
                    self.assertEqual(["", "k2"], self.listed_markers(bucket))
                    requests = self.cycle_layer.requests
                    deletes = [q.path for q in requests if q.method == "DELETE"]
                    batches = [q for q in requests
                               if q.method == "POST" and re.match(r"delete=?(&|$)", q.query)]
                    gets = sorted(q.path for q in requests
                                  if q.method == "GET" and q.path != "/" + bucket)
                    if name == "copy":
                        self.assertEqual([f"/{bucket}/k1", f"/{bucket}/k2"], gets)
                    elif name == "bucket clean":
                        self.assertEqual([f"/{bucket}/k1", f"/{bucket}/k2"], sorted(deletes))
                    else:
                        self.assertEqual([], deletes)
                        self.assertEqual(1, len(batches), [q.query for q in requests])
                    if name != "copy":
                        left = self.s3.list_objects(Bucket=bucket).get("Contents", [])
                        self.assertEqual([], left)


if __name__ == "__main__":
    unittest.main()
