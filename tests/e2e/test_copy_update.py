"""End-to-end tests of bringing a destination up to date with `copy`:
--skip-same leaves out each entry whose destination already holds the same
bytes (told by MD5, by the MD5 of parts for an object uploaded in parts, by
the ETag between buckets, by the bytes between two files), --delete removes
what the source no longer has once the whole copy went well, and --dry-run
says what a run would do and does none of it.

The tests count the requests our layer saw by method: a second run over an
unchanged tree must send no write at all, and a run over a tree that is
partly there sends only what is missing.

program -> layer -> moto or the gateway.
"""

import hashlib
import itertools
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import urllib.parse

from harness import (Layer, backend, files_below, log_entries, rerizad_bin, s3_error_xml,
                     s3_operation)
from test_copy import CopyCase, make_files, objects, tree

MIB = 1024 * 1024
store = layer = None
_names = itertools.count()


def setUpModule():
    global store, layer
    # The destination is listed below each common prefix (prefix=d%2F) and
    # multipart upload ids may hold a "/": moto's own signature check
    # refuses some right signatures with a "/" in a query value, so the
    # layer checks every signature instead.
    store = backend(auth=False)
    layer = Layer.for_backend(store, verify_all=True).start()
    UpdateCase.server = (store, layer)


def tearDownModule():
    if layer:
        layer.stop()
    if store:
        store.stop()


def body(name, version=0, size=1024):
    """`size` bytes of their own for each name and version: two versions of
    one name have the same size and differ."""
    seed = hashlib.sha256(f"{name}:{version}".encode()).digest()
    return (seed * (size // len(seed) + 1))[:size]


def sized(names, version=0, size=1024):
    return {n: body(n, version, size) for n in names}


# Ten files of 1 KiB.  "d-x.txt" < "d/..." < "d0.txt" in the byte order of
# keys, while a folder walk in name order meets "d" first: a merge of the
# walk with the destination's listing that does not follow the keys' order
# takes present entries for missing ones (or for extra ones).
TEN = ["a.txt", "b.txt", "d-x.txt", "d/e.txt", "d/f/g.txt", "d0.txt", "k/l.txt", "k/m.txt",
       "n.txt", "z.txt"]

def key_of(q):
    """The bucket and key a request on an object names."""
    bucket, _, key = urllib.parse.unquote(q.path).lstrip("/").partition("/")
    return bucket, key


def writes(requests):
    return [q for q in requests if q.method in ("PUT", "POST", "DELETE")]


def object_reads(requests):
    return [q for q in requests if s3_operation(q) == "GetObject"]


def stamps(root):
    """inode and modification time of each file below root."""
    out = {}
    for dirpath, _, names in os.walk(root):
        for name in names:
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            out[os.path.relpath(path, root)] = (st.st_ino, st.st_mtime_ns)
    return out


COUNTS = re.compile(r"copy: (\d+) copied \((\d+) bytes\), (\d+) skipped as the same "
                    r"\((\d+) bytes\), (\d+) removed \((\d+) bytes\)( \(dry run\))?")


def counts_line(n_copied, b_copied, n_same, b_same, n_removed, b_removed, dry=False):
    return (f"copy: {n_copied} copied ({b_copied} bytes), {n_same} skipped as the same "
            f"({b_same} bytes), {n_removed} removed ({b_removed} bytes)"
            + (" (dry run)" if dry else ""))


NOTHING_REMOVED = ("WARN", "copy --delete: nothing removed, the copy did not succeed")
# Found once the engine has run: the refusal is the outcome on its summary line.
NO_ENTRY = re.compile(r"Helpers\.\w+\(.+\): copy --delete: the source .+ has no entry to copy: "
                      r"nothing removed")
NOT_A_TREE = re.compile(r"copy --delete: the source .+ is not a folder or a bucket")


class Local:
    """One side of a copy in a local folder below the work folder."""

    kind = "local"

    def __init__(self, case, rel):
        self.case, self.rel = case, rel
        self.root = case.w(rel)

    def arg(self):
        return self.rel

    def name(self, rel):
        return os.path.join(self.root, rel)

    def make(self, entries):
        os.makedirs(self.root, exist_ok=True)
        make_files(self.root, entries)

    def files(self):
        return files_below(self.root)

    def everything(self):
        """What lies below the top folder of this side: files, folders and
        what is next to the copy's own root."""
        return tree(self.case.w(self.rel.split("/")[0]))


class Storage:
    """One side of a copy in a bucket of its own (a new one unless `bucket`
    is given), below `under` (a folder key or "")."""

    kind = "storage"

    def __init__(self, case, under="", bucket=None):
        self.case, self.under = case, under
        self.bucket = bucket
        if bucket is None:
            self.bucket = f"upd-{next(_names)}"
            case.moto.create_bucket(self.bucket)

    def arg(self):
        return f"vuro://{self.bucket}/{self.under}" if self.under else f"vuro://{self.bucket}"

    def name(self, rel):
        return f"vuro://{self.bucket}/{self.under}{rel}"

    def make(self, entries):
        self.case.put(self.bucket, {self.under + k: v for k, v in entries.items()})

    def files(self):
        """The objects below `under`, by their names relative to it."""
        return {k[len(self.under):]: v for k, v in objects(self.case.s3, self.bucket).items()
                if k.startswith(self.under)}

    def everything(self):
        return objects(self.case.s3, self.bucket)


MOVES = [("local to storage", "local", "storage"), ("storage to local", "storage", "local"),
         ("storage to storage", "storage", "storage"), ("local to local", "local", "local")]


class UpdateCase(CopyCase):
    server = None  # set by setUpModule

    def side(self, kind, role, under=""):
        if kind == "local":
            n = next(_names)
            return Local(self, f"{role}{n}/{under}".rstrip("/"))
        return Storage(self, under)

    def sides(self, move, src=None, dst=None, dst_under=""):
        """A fresh source and destination of `move`, holding `src` and `dst`."""
        _, src_kind, dst_kind = next(m for m in MOVES if m[0] == move)
        s = self.side(src_kind, "src")
        d = self.side(dst_kind, "dst", dst_under)
        s.make(src or {})
        if dst is not None:
            d.make(dst)
        return s, d

    def copy(self, s, d, *flags, jobs=1, timeout=120):
        """Runs copy from side s to side d; the audit log and the request log
        hold this run's only."""
        self.clear_audit()
        self.layer.clear_requests()
        recursive = ["-r"] if s.kind == "local" else []
        return self.home.run("copy", *recursive, "-j", str(jobs), *flags, s.arg(), d.arg(),
                             timeout=timeout)

    def run_unprivileged(self, s, d, *flags):
        """copy from s to d as a user the file modes hold for: as root without
        the capabilities that override them."""
        self.clear_audit()
        self.layer.clear_requests()
        cmd = [rerizad_bin(), "copy", "-r", *flags, s.arg(), d.arg()]
        if os.geteuid() == 0:
            cmd = ["setpriv", "--bounding-set=-dac_override,-dac_read_search", "--", *cmd]
        proc = subprocess.run(cmd, env=self.home.env(), cwd=self.home.workdir,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        return proc.returncode, proc.stderr.decode("utf-8", errors="replace")

    def logs(self, stderr):
        return [(e.level, e.msg) for e in log_entries(stderr)]

    def counts(self, stderr):
        """The one console line of counts."""
        lines = [(lvl, m) for lvl, m in self.logs(stderr) if COUNTS.fullmatch(m)]
        self.assertEqual(1, len(lines), stderr)
        self.assertEqual("INFO", lines[0][0])
        return lines[0][1]

    def assertNoWrites(self):
        self.assertEqual([], [(q.method, q.path, q.query) for q in writes(self.layer.requests)])

    def assertCopyLines(self, move, want, audit):
        """The copy lines of `audit` are `want`, in that order where the order
        is known: a bucket lists its keys in byte order, and a tree upload
        walks in the order of the keys it makes; a local copy's walk order is
        its own."""
        got = [line for line in audit if line[1].startswith("copy(")]
        if move == "local to local":
            self.assertEqual(sorted(want), sorted(got))
        else:
            self.assertEqual(want, got)


def same_line(s, d, rel, suffix=""):
    return ("INFO", f"copy({s.name(rel)}, {d.name(rel)}): the same (skipped){suffix}")


def copied_line(s, d, rel, suffix=""):
    return ("INFO", f"copy({s.name(rel)}, {d.name(rel)}): OK!{suffix}")


def removed_line(d, rel, suffix=""):
    return ("INFO", f"remove({d.name(rel)}): OK!{suffix}")


# ---------------------------------------------------------------------------
# --skip-same


class SameSizeEdits(UpdateCase):
    """A file edited in place to the same size, its times set back, is no
    longer the same: its bytes tell, not its size and times."""

    def test_edit_with_the_old_times_is_uploaded(self):
        s, d = self.sides("local to storage", sized(TEN))
        r = self.copy(s, d)
        self.assertEqual(0, r.status, r.stderr)
        path = s.name("d/e.txt")
        before = os.stat(path)
        with open(path, "r+b") as f:
            f.write(body("d/e.txt", 1))
        os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
        self.assertEqual(before.st_size, os.stat(path).st_size)
        r = self.copy(s, d, "--skip-same")
        self.assertEqual(0, r.status, r.stderr)
        self.assertEqual([("PutObject", d.bucket, "d/e.txt")],
                         [(s3_operation(q), *key_of(q)) for q in writes(self.layer.requests)])
        want = sized(TEN)
        want["d/e.txt"] = body("d/e.txt", 1)
        self.assertEqual(want, d.files())
        self.assertEqual(counts_line(1, 1024, 9, 9216, 0, 0), self.counts(r.stderr))

    def test_changed_object_is_downloaded_over_a_file_of_its_size_and_time(self):
        s, d = self.sides("storage to local", sized(TEN))
        r = self.copy(s, d)
        self.assertEqual(0, r.status, r.stderr)
        self.s3.put_object(Bucket=s.bucket, Key="k/l.txt", Body=body("k/l.txt", 1))
        # The file's time is the new object's: only the bytes differ.
        when = self.s3.head_object(Bucket=s.bucket, Key="k/l.txt")["LastModified"].timestamp()
        os.utime(d.name("k/l.txt"), (when, when))
        before = stamps(d.root)
        r = self.copy(s, d, "--skip-same")
        self.assertEqual(0, r.status, r.stderr)
        self.assertNoWrites()
        self.assertEqual([(s.bucket, "k/l.txt")],
                         [key_of(q) for q in object_reads(self.layer.requests)])
        want = sized(TEN)
        want["k/l.txt"] = body("k/l.txt", 1)
        self.assertEqual(want, d.files())
        after = stamps(d.root)
        del before["k/l.txt"], after["k/l.txt"]
        self.assertEqual(before, after)
        self.assertEqual(counts_line(1, 1024, 9, 9216, 0, 0), self.counts(r.stderr))


class SecondRun(UpdateCase):
    """A second run over what the first one copied sends no write and
    rewrites no file, in each direction; every entry is skipped with its
    audit line."""

    def test_second_run_writes_nothing(self):
        files = sized(TEN)
        for move, _, _ in MOVES:
            with self.subTest(move):
                s, d = self.sides(move, files)
                r = self.copy(s, d)
                self.assertEqual(0, r.status, r.stderr)
                self.assertEqual(files, d.files())
                before = stamps(d.root) if d.kind == "local" else None
                for jobs in (1, 8):
                    r = self.copy(s, d, "--skip-same", jobs=jobs)
                    self.assertEqual(0, r.status, r.stderr)
                    self.assertNoWrites()
                    self.assertEqual([], object_reads(self.layer.requests))
                    self.assertEqual([], [q for q in self.layer.requests
                                          if s3_operation(q) == "HeadObject"])
                    self.assertCopyLines(move, [same_line(s, d, k) for k in TEN], self.audit())
                    self.assertEqual(10, len(self.audit()))
                    self.assertEqual(counts_line(0, 0, 10, 10240, 0, 0), self.counts(r.stderr))
                    self.assertEqual(files, d.files())
                    if before is not None:
                        self.assertEqual(before, stamps(d.root))
                if s.kind == "local" and d.kind == "storage":
                    # The destination is listed, not looked up key by key.
                    self.assertTrue(self.layer.requests)
                    self.assertEqual({"HeadBucket", "ListObjects"},
                                     {s3_operation(q) for q in self.layer.requests})


class SingleEntries(UpdateCase):
    """A single file or object with --skip-same: a destination with the same
    bytes is skipped, one of the same size with other bytes is copied over
    without --force."""

    def test_single_entries(self):
        for move, _, _ in MOVES:
            for version, want_copied in ((0, False), (1, True)):
                with self.subTest(move, copied=want_copied):
                    s, d = self.sides(move, {"f.txt": body("f.txt")},
                                      {"f.txt": body("f.txt", version)})
                    before = stamps(d.root) if d.kind == "local" else None
                    self.clear_audit()
                    self.layer.clear_requests()
                    r = self.home.run("copy", "--skip-same", s.name("f.txt"), d.name("f.txt"))
                    self.assertEqual(0, r.status, r.stderr)
                    self.assertEqual({"f.txt": body("f.txt")}, d.files())
                    [(level, msg)] = self.audit()
                    self.assertEqual("INFO", level)
                    if want_copied:
                        self.assertRegex(msg, r"^copy\(.*\): OK!$")
                        self.assertEqual(counts_line(1, 1024, 0, 0, 0, 0), self.counts(r.stderr))
                    else:
                        self.assertRegex(msg, r"^copy\(.*\): the same \(skipped\)$")
                        self.assertEqual(counts_line(0, 0, 1, 1024, 0, 0), self.counts(r.stderr))
                        self.assertNoWrites()
                        self.assertEqual([], object_reads(self.layer.requests))
                        if before is not None:
                            self.assertEqual(before, stamps(d.root))


class Counts(UpdateCase):
    """The closing line counts what was copied, skipped and removed, and
    their bytes; the audit log has one line for each."""

    def test_three_changed_of_ten_and_two_extra(self):
        changed = ["b.txt", "d/f/g.txt", "k/m.txt"]
        for move, _, _ in MOVES:
            with self.subTest(move):
                dst = sized(TEN)
                dst.update(sized(changed, 1))
                dst.update({"x1.txt": body("x1", size=100), "y2.txt": body("y2", size=200)})
                s, d = self.sides(move, sized(TEN), dst)
                r = self.copy(s, d, "--skip-same", "--delete")
                self.assertEqual(0, r.status, r.stderr)
                self.assertEqual(counts_line(3, 3072, 7, 7168, 2, 300), self.counts(r.stderr))
                # The counts end the run, just after its summary line.
                logs = self.logs(r.stderr)
                self.assertEqual(("INFO", self.counts(r.stderr)), logs[-1], logs[-3:])
                self.assertEqual("INFO", logs[-2][0])
                self.assertTrue(logs[-2][1].startswith("Helpers."), logs[-2])
                self.assertEqual(sized(TEN), d.files())
                audit = self.audit()
                self.assertCopyLines(move, [copied_line(s, d, k) if k in changed
                                            else same_line(s, d, k) for k in TEN], audit)
                self.assertEqual(sorted([removed_line(d, "x1.txt"), removed_line(d, "y2.txt")]),
                                 sorted(line for line in audit if line[1].startswith("remove(")))
                self.assertEqual(12, len(audit), audit)
                ops = [s3_operation(q) for q in self.layer.requests]
                if d.kind == "storage":
                    self.assertEqual(1, ops.count("DeleteObjects"), ops)
                    self.assertEqual(0, ops.count("DeleteObject"), ops)
                    put = "PutObject" if s.kind == "local" else "CopyObject"
                    self.assertEqual(sorted((d.bucket, k) for k in changed),
                                     sorted(key_of(q) for q in self.layer.requests
                                            if s3_operation(q) == put))
                if move == "storage to local":
                    self.assertEqual(sorted((s.bucket, k) for k in changed),
                                     sorted(key_of(q) for q in object_reads(self.layer.requests)))


# ---------------------------------------------------------------------------
# Objects of parts


class PartsCase(UpdateCase):
    @classmethod
    def setUpClass(cls):
        cls.data_dir = tempfile.mkdtemp(prefix="rerizad-update-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.data_dir, ignore_errors=True)

    def big_file(self, name, data):
        path = os.path.join(self.data_dir, name)
        with open(path, "wb") as f:
            f.write(data)
        self.addCleanup(os.remove, path)
        return path

    def empty_later(self, side):
        def empty():
            for k in objects_keys(self.s3, side.bucket):
                self.s3.delete_object(Bucket=side.bucket, Key=k)
        self.addCleanup(empty)

    def local_tree(self, files, big):
        """A local side with `files` and the big files (name -> path) linked
        into it."""
        side = self.side("local", "src")
        side.make(files)
        for name, path in big.items():
            os.makedirs(os.path.dirname(side.name(name)), exist_ok=True)
            os.link(path, side.name(name))
        return side

    def multipart_put(self, bucket, key, data, part_size):
        """An upload in parts of `part_size` bytes made by another client,
        with no metadata of ours."""
        upload = self.s3.create_multipart_upload(Bucket=bucket, Key=key)["UploadId"]
        parts = []
        for n, start in enumerate(range(0, len(data), part_size), 1):
            etag = self.s3.upload_part(Bucket=bucket, Key=key, UploadId=upload, PartNumber=n,
                                       Body=data[start:start + part_size])["ETag"]
            parts.append({"ETag": etag, "PartNumber": n})
        self.s3.complete_multipart_upload(Bucket=bucket, Key=key, UploadId=upload,
                                          MultipartUpload={"Parts": parts})
        head = self.s3.head_object(Bucket=bucket, Key=key)
        self.assertTrue(head["ETag"].endswith(f'-{len(parts)}"'), head["ETag"])
        self.assertEqual({}, head["Metadata"])
        return head


def objects_keys(s3, bucket):
    keys = []
    for page in s3.get_paginator("list_objects").paginate(Bucket=bucket):
        keys += [o["Key"] for o in page.get("Contents", [])]
    return keys


class OurParts(PartsCase):
    """An object this program uploaded in parts carries its part size: the
    file is proved the same by the MD5 of its parts at any --jobs and
    --part-size of the later run, both ways, with no write and no
    download."""

    BIG = 70 * MIB

    def test_object_of_our_parts_is_the_same(self):
        data = os.urandom(self.BIG)
        path = self.big_file("big.bin", data)
        small = {"s.txt": body("s.txt")}
        for flags, parts, part_size in ((["-j", "4"], 5, 16 * MIB),
                                        (["-j", "4", "--part-size", "5"], 14, 5 * MIB)):
            with self.subTest(flags=flags):
                s = self.local_tree(small, {"big.bin": path})
                d = self.side("storage", "dst")
                self.empty_later(d)
                self.clear_audit()
                r = self.home.run("copy", "-r", *flags, s.arg(), d.arg(), timeout=300)
                self.assertEqual(0, r.status, r.stderr[-2000:])
                head = self.s3.head_object(Bucket=d.bucket, Key="big.bin")
                self.assertTrue(head["ETag"].endswith(f'-{parts}"'), head["ETag"])
                self.assertEqual({"rerizad-part-size": str(part_size)}, head["Metadata"])
                for jobs in (1, 16):
                    r = self.copy(s, d, "--skip-same", jobs=jobs, timeout=300)
                    self.assertEqual(0, r.status, r.stderr[-2000:])
                    self.assertNoWrites()
                    self.assertEqual([], object_reads(self.layer.requests))
                    self.assertLessEqual({s3_operation(q) for q in self.layer.requests},
                                         {"HeadBucket", "ListObjects", "HeadObject"})
                    heads = [key_of(q) for q in self.layer.requests
                             if s3_operation(q) == "HeadObject"]
                    self.assertLessEqual(set(heads), {(d.bucket, "big.bin")})
                    self.assertEqual([same_line(s, d, "big.bin"), same_line(s, d, "s.txt")],
                                     self.audit())
                    self.assertEqual(counts_line(0, 0, 2, self.BIG + 1024, 0, 0),
                                     self.counts(r.stderr))
                # The other way: the file already there is not downloaded.
                local = self.local_tree({"s.txt": small["s.txt"]}, {"big.bin": path})
                for jobs in (1, 16):
                    r = self.copy(d, local, "--skip-same", jobs=jobs, timeout=300)
                    self.assertEqual(0, r.status, r.stderr[-2000:])
                    self.assertNoWrites()
                    self.assertEqual([], object_reads(self.layer.requests))
                    self.assertEqual(counts_line(0, 0, 2, self.BIG + 1024, 0, 0),
                                     self.counts(r.stderr))


class OtherParts(PartsCase):
    """An object of parts made by another client has no part size of ours.
    Parts of whole MiB are found by trying the sizes that give its number of
    parts; parts of another size cannot be told from the ETag, and the
    object is copied."""

    ODD_PART = 5 * MIB + 12345
    WHOLE_PART = 8 * MIB

    def check_both_ways(self, data, part_size, want_copied):
        path = self.big_file(f"other-{next(_names)}.bin", data)
        s = self.local_tree({}, {"o.bin": path})
        d = self.side("storage", "dst")
        self.empty_later(d)
        self.multipart_put(d.bucket, "o.bin", data, part_size)
        r = self.copy(s, d, "--skip-same", timeout=300)
        self.assertEqual(0, r.status, r.stderr[-2000:])
        sent = [(s3_operation(q), key_of(q)) for q in writes(self.layer.requests)]
        if want_copied:
            self.assertTrue(sent, "nothing uploaded")
            self.assertLessEqual({op for op, _ in sent},
                                 {"PutObject", "CreateMultipartUpload", "UploadPart",
                                  "CompleteMultipartUpload"})
            self.assertEqual({(d.bucket, "o.bin")}, {k for _, k in sent})
            self.assertEqual([copied_line(s, d, "o.bin")], self.audit())
            got = self.s3.get_object(Bucket=d.bucket, Key="o.bin")["Body"].read()
            self.assertEqual(hashlib.md5(data).hexdigest(), hashlib.md5(got).hexdigest())
            # Made again for the other way.
            self.multipart_put(d.bucket, "o.bin", data, part_size)
        else:
            self.assertEqual([], sent)
            self.assertEqual([same_line(s, d, "o.bin")], self.audit())
        local = self.local_tree({}, {"o.bin": path})
        r = self.copy(d, local, "--skip-same", timeout=300)
        self.assertEqual(0, r.status, r.stderr[-2000:])
        self.assertNoWrites()
        reads = [key_of(q) for q in object_reads(self.layer.requests)]
        if want_copied:
            self.assertEqual({(d.bucket, "o.bin")}, set(reads))
            self.assertEqual([copied_line(d, local, "o.bin")], self.audit())
        else:
            self.assertEqual([], reads)
            self.assertEqual([same_line(d, local, "o.bin")], self.audit())
        with open(local.name("o.bin"), "rb") as f:
            self.assertEqual(hashlib.md5(data).hexdigest(), hashlib.md5(f.read()).hexdigest())

    def test_parts_of_an_odd_size_are_copied(self):
        data = os.urandom(2 * self.ODD_PART + 1000)
        self.check_both_ways(data, self.ODD_PART, want_copied=True)

    def test_parts_of_whole_mib_are_found(self):
        data = os.urandom(2 * self.WHOLE_PART + 1000)
        self.check_both_ways(data, self.WHOLE_PART, want_copied=False)


# ---------------------------------------------------------------------------
# Runs that were cut short


class MissingEntries(UpdateCase):
    """A tree upload that stopped halfway, run again, sends only what the
    bucket lacks."""

    def test_only_the_missing_files_are_sent(self):
        files = sized(TEN)

        def excluded(s, d):
            return self.copy(s, d, "--exclude", r"^d/", "--exclude", r"^z")

        def deleted(s, d):
            r = self.copy(s, d)
            for k in ("a.txt", "d-x.txt", "k/m.txt"):
                self.s3.delete_object(Bucket=d.bucket, Key=k)
            return r

        def failed(s, d):
            self.layer.add_rule("PUT", f"/{d.bucket}/d/f/g.txt", None, status=403,
                                body=s3_error_xml("AccessDenied", "Access Denied"), times=None)
            r = self.copy(s, d, jobs=4)
            self.layer.clear_rules()
            self.assertEqual(1, r.status, r.stderr)
            return r

        for name, first in (("excluded", excluded), ("deleted", deleted), ("failed", failed)):
            with self.subTest(name):
                s, d = self.sides("local to storage", files)
                first(s, d)
                there = d.files()
                missing = sorted(set(files) - set(there))
                self.assertTrue(missing)
                self.assertTrue(there)
                r = self.copy(s, d, "--skip-same", jobs=4)
                self.assertEqual(0, r.status, r.stderr)
                puts = [key_of(q) for q in self.layer.requests if s3_operation(q) == "PutObject"]
                self.assertEqual(sorted((d.bucket, k) for k in missing), sorted(puts))
                self.assertEqual(len(missing), len(writes(self.layer.requests)))
                self.assertEqual(files, d.files())
                n = len(missing)
                self.assertEqual(counts_line(n, n * 1024, 10 - n, (10 - n) * 1024, 0, 0),
                                 self.counts(r.stderr))


class ListingPages(UpdateCase):
    """A source and a destination listed in several pages (a bucket source in
    pages of 100 keys, a bucket destination's folders in pages of 1000):
    what is missing or changed is copied and what is extra is removed,
    wherever it falls among the pages."""

    FILES = {**{f"p/f{i:04d}.txt": body(f"p{i}", size=16) for i in range(1010)},
             **{f"t{i:03d}.txt": body(f"t{i}", size=16) for i in range(80)},
             "q/r/s.txt": body("s", size=16)}
    MISSING = ["p/f0007.txt", "p/f1005.txt", "q/r/s.txt", "t010.txt", "t079.txt"]
    CHANGED = ["p/f0500.txt", "p/f1009.txt", "t000.txt"]
    EXTRA = {"p/f0999a.txt": b"x" * 10, "p/zz.txt": b"x" * 20, "t050a.txt": b"x" * 30,
             "u/v.txt": b"x" * 40}

    def test_missing_changed_and_extra_among_the_pages(self):
        there = {k: v for k, v in self.FILES.items() if k not in self.MISSING}
        there.update({k: body(k, 1, size=16) for k in self.CHANGED})
        there.update(self.EXTRA)
        for move in ("local to storage", "storage to local", "storage to storage"):
            with self.subTest(move):
                s, d = self.sides(move, self.FILES, there)
                r = self.copy(s, d, "--skip-same", "--delete", jobs=4)
                self.assertEqual(0, r.status, r.stderr[-3000:])
                self.assertEqual(self.FILES, d.files())
                sent = sorted(self.MISSING + self.CHANGED)
                n_same = len(self.FILES) - len(sent)
                self.assertEqual(counts_line(len(sent), 16 * len(sent), n_same, 16 * n_same,
                                             len(self.EXTRA), 100), self.counts(r.stderr))
                requests = self.layer.requests
                if d.kind == "storage":
                    put = "PutObject" if s.kind == "local" else "CopyObject"
                    self.assertEqual([(d.bucket, k) for k in sent],
                                     sorted(key_of(q) for q in requests if s3_operation(q) == put))
                    self.assertEqual(len(sent), len([q for q in requests if q.method == "PUT"]))
                else:
                    self.assertEqual([(s.bucket, k) for k in sent],
                                     sorted(key_of(q) for q in object_reads(requests)))
                    self.assertFalse(os.path.exists(d.name("u")))
                self.assertEqual(sorted(removed_line(d, k) for k in self.EXTRA),
                                 sorted(line for line in self.audit()
                                        if line[1].startswith("remove(")))
                # The listings did go on past a first page on each bucket.
                for side in (s, d):
                    if side.kind == "storage":
                        markers = [urllib.parse.parse_qs(q.query).get("marker", [""])[0]
                                   for q in requests if s3_operation(q) == "ListObjects"
                                   and q.path == "/" + side.bucket]
                        self.assertTrue(any(markers), (side.bucket, markers))


# ---------------------------------------------------------------------------
# --dry-run


class DryRun(UpdateCase):
    """--dry-run with --skip-same and --delete over a destination with a
    changed, two missing and two extra entries: the lines of what would be
    done, on the console and in the audit log, and no change anywhere."""

    SRC = sized(["a.txt", "b.txt", "c/d.txt", "n/e.txt"])

    def test_dry_run_changes_nothing(self):
        dst = {"a.txt": body("a.txt"), "b.txt": body("b.txt", 1), "c/z.txt": body("c/z.txt"),
               "y.txt": body("y.txt")}
        for move, _, _ in MOVES:
            with self.subTest(move):
                s, d = self.sides(move, self.SRC, dst)
                local_before = tree(self.w())
                local_stamps = stamps(self.w())
                bucket_before = {b: objects(self.s3, b) for b in
                                 {x.bucket for x in (s, d) if x.kind == "storage"}}
                r = self.copy(s, d, "--skip-same", "--delete", "--dry-run")
                self.assertEqual(0, r.status, r.stderr)
                self.assertNoWrites()
                self.assertEqual(local_before, tree(self.w()))
                self.assertEqual(local_stamps, stamps(self.w()))
                for b, before in bucket_before.items():
                    self.assertEqual(before, objects(self.s3, b))
                if d.kind == "local":
                    self.assertFalse(os.path.exists(d.name("n")))
                dry = " (dry run)"
                copies = [same_line(s, d, "a.txt", dry), copied_line(s, d, "b.txt", dry),
                          copied_line(s, d, "c/d.txt", dry), copied_line(s, d, "n/e.txt", dry)]
                removes = [removed_line(d, "c/z.txt", dry), removed_line(d, "y.txt", dry)]
                console = [line for line in self.logs(r.stderr)
                           if line[1].startswith(("copy(", "remove("))]
                self.assertEqual(copies, console[:4])
                self.assertEqual(sorted(removes), sorted(console[4:]))
                self.assertEqual(counts_line(3, 3072, 1, 1024, 2, 2048, dry=True),
                                 self.counts(r.stderr))
                self.assertEqual(console, self.audit())

    def test_dry_run_into_a_missing_folder_makes_none(self):
        for move in ("storage to local", "local to local"):
            with self.subTest(move):
                s, d = self.sides(move, self.SRC)
                r = self.copy(s, d, "--skip-same", "--dry-run")
                self.assertEqual(0, r.status, r.stderr)
                self.assertFalse(os.path.lexists(d.root))
                self.assertNoWrites()
                self.assertEqual([], object_reads(self.layer.requests))
                self.assertCopyLines(move, [copied_line(s, d, k, " (dry run)")
                                            for k in sorted(self.SRC)], self.audit())
                self.assertEqual(counts_line(4, 4096, 0, 0, 0, 0, dry=True),
                                 self.counts(r.stderr))


# ---------------------------------------------------------------------------
# --delete


class Delete(UpdateCase):
    def assertRemoved(self, d, files, folders, audit):
        """The audit lines of removals name the files removed and, for a local
        destination, at most the folders they left empty and that went."""
        removes = sorted(line for line in audit if line[1].startswith("remove("))
        want = sorted(removed_line(d, rel) for rel in files)
        empty = {removed_line(d, rel) for rel in folders}
        self.assertEqual(want, [line for line in removes if line not in empty])

    def test_extra_entries_are_removed(self):
        src = sized(TEN)
        extra = sized(["c.txt", "d/e2.txt", "d/old/x.txt", "d/old/y/z.txt", "d.txt", "e/f.txt",
                       "zz/y.txt"])
        for (move, _, _), jobs in itertools.product(MOVES, (1, 8)):
            with self.subTest(move, jobs=jobs):
                s, d = self.sides(move, src, {**src, **extra})
                r = self.copy(s, d, "--skip-same", "--delete", jobs=jobs)
                self.assertEqual(0, r.status, r.stderr)
                self.assertEqual(src, d.files())
                audit = self.audit()
                self.assertCopyLines(move, [same_line(s, d, k) for k in TEN], audit)
                if d.kind == "storage":
                    self.assertRemoved(d, extra, [], audit)
                    self.assertEqual(["DeleteObjects"],
                                     [s3_operation(q) for q in writes(self.layer.requests)])
                else:
                    # Emptied folders are gone; the ones still holding a file stay.
                    self.assertEqual({**src, "d": "dir", "d/f": "dir", "k": "dir"}, tree(d.root))
                    self.assertRemoved(d, extra, ["d/old", "d/old/y", "e", "zz"], audit)
                    self.assertNoWrites()

    def test_an_extra_link_goes_and_what_it_points_to_stays(self):
        outside = {"keep.txt": b"K", "sub/deep.txt": b"D"}
        for move in ("storage to local", "local to local"):
            with self.subTest(move):
                s, d = self.sides(move, {"a.txt": b"A"}, {"a.txt": b"A"})
                target = self.w(f"outside{next(_names)}")
                make_files(target, outside)
                os.symlink(target, d.name("folder-link"))
                os.symlink(os.path.join(target, "keep.txt"), d.name("file-link"))
                r = self.copy(s, d, "--skip-same", "--delete")
                self.assertEqual(0, r.status, r.stderr)
                self.assertEqual({"a.txt": b"A"}, tree(d.root))
                self.assertEqual({"keep.txt": b"K", "sub": "dir", "sub/deep.txt": b"D"},
                                 tree(target))
                self.assertEqual(sorted([removed_line(d, "file-link"),
                                         removed_line(d, "folder-link")]),
                                 sorted(line for line in self.audit()
                                        if line[1].startswith("remove(")))

    def test_the_filter_and_the_root_bound_what_is_removed(self):
        src = sized(["a.txt", "sub/b.txt", "x.log"])
        cases = [
            # (name, flags, the destination root below the bucket or the top
            #  folder, what is there (by names relative to the bucket or the
            #  top folder), what goes)
            ("an excluded extra stays", ["--exclude", r"\.keep$"], "",
             {**src, "old.keep": b"K", "sub/new.keep": b"K", "y.txt": b"Y"}, ["y.txt"]),
            ("an extra outside the prefix stays", ["--prefix", "sub/"], "",
             {**src, "top.txt": b"T", "sub/old.txt": b"O"}, ["sub/old.txt"]),
            ("an included extra goes", ["--exclude", r"\.log$", "--include", "^y"], "",
             {**src, "old.log": b"L", "y.log": b"Y"}, ["y.log"]),
            ("an extra outside the destination root stays", [], "sub/",
             {"sub/a.txt": b"A", "sub/extra.txt": b"E", "other": b"O", "subway/x.txt": b"X",
              "sub.txt": b"S", "sub2/a.txt": b"A"}, ["sub/extra.txt"]),
        ]
        for move, _, _ in MOVES:
            for name, flags, under, there, removed in cases:
                with self.subTest(move, case=name):
                    s, d = self.sides(move, src, dst_under=under)
                    top = (Storage(self, bucket=d.bucket) if d.kind == "storage"
                           else Local(self, d.rel.split("/")[0]))
                    top.make(there)
                    before = top.files()
                    r = self.copy(s, d, "--skip-same", "--delete", *flags)
                    self.assertEqual(0, r.status, r.stderr)
                    # Only the extras named go; what the copy sends is the
                    # other tests' business.
                    self.assertEqual(sorted(removed), sorted(set(before) - set(top.files())))
                    self.assertEqual(sorted(removed_line(top, k) for k in removed),
                                     sorted(line for line in self.audit()
                                            if line[1].startswith("remove(")))

    def test_nothing_is_removed_after_a_failed_copy(self):
        src = sized(["a.txt", "b.txt", "c.txt"])
        extra = sized(["x.txt", "y/z.txt"])
        for move, _, _ in MOVES:
            with self.subTest(move):
                s, d = self.sides(move, src, {"a.txt": body("a.txt", 1), **extra})
                if s.kind == "local":
                    os.chmod(s.name("b.txt"), 0)
                    self.addCleanup(os.chmod, s.name("b.txt"), 0o644)
                    status, stderr = self.run_unprivileged(s, d, "--skip-same", "--delete")
                else:
                    method = "PUT" if d.kind == "storage" else "GET"
                    bucket = d.bucket if d.kind == "storage" else s.bucket
                    self.layer.add_rule(method, f"/{bucket}/b.txt", None, status=403,
                                        body=s3_error_xml("AccessDenied", "Access Denied"),
                                        times=None)
                    r = self.copy(s, d, "--skip-same", "--delete")
                    self.layer.clear_rules()
                    status, stderr = r.status, r.stderr
                self.assertEqual(1, status, stderr)
                self.assertIn(NOTHING_REMOVED, self.logs(stderr))
                self.assertTrue([m for lvl, m in self.logs(stderr)
                                 if lvl == "ERROR" and m.startswith("Helpers.")], stderr)
                files = d.files()
                for rel, data in extra.items():
                    self.assertEqual(data, files.get(rel), rel)
                self.assertEqual([], [line for line in self.audit()
                                      if line[1].startswith("remove(")])
                self.assertEqual([], [q for q in self.layer.requests
                                      if s3_operation(q) in ("DeleteObjects", "DeleteObject")])

    def test_a_source_with_nothing_to_copy_is_refused(self):
        dst = sized(["a.txt", "d/b.txt"])
        cases = [
            # (name, move, source entries, flags, the refusal)
            ("an empty folder", "local to storage", {}, [], NO_ENTRY),
            ("an empty folder", "local to local", {}, [], NO_ENTRY),
            ("a filter that passes nothing", "local to storage", {"a.txt": b"A"},
             ["--exclude", ""], NO_ENTRY),
            ("a prefix that matches nothing", "storage to storage", {"a.txt": b"A"},
             ["--prefix", "nothing/"], NO_ENTRY),
            ("a prefix that matches nothing", "storage to local", {"a.txt": b"A"},
             ["--prefix", "nothing/"], NO_ENTRY),
            ("an empty bucket", "storage to storage", {}, [], NO_ENTRY),
        ]
        for name, move, src, flags, refusal in cases:
            with self.subTest(name, move=move):
                s, d = self.sides(move, src, dst)
                before = d.everything()
                r = self.copy(s, d, "--skip-same", "--delete", *flags)
                self.assertEqual(1, r.status, r.stderr)
                errors = [m for lvl, m in self.logs(r.stderr) if lvl == "ERROR"]
                self.assertTrue(any(refusal.match(m) for m in errors), errors)
                self.assertEqual(before, d.everything())
                self.assertNoWrites()
                self.assertEqual([], [line for line in self.audit()
                                      if line[1].startswith("remove(")])

    def test_a_single_file_or_object_is_refused(self):
        for move, _, _ in MOVES:
            with self.subTest(move):
                s, d = self.sides(move, {"f.txt": b"F"}, {"x.txt": b"X"})
                before = d.everything()
                self.clear_audit()
                self.layer.clear_requests()
                r = self.home.run("copy", "--skip-same", "--delete", s.name("f.txt"), d.arg())
                self.assertEqual(1, r.status, r.stderr)
                errors = [m for lvl, m in self.logs(r.stderr) if lvl == "ERROR"]
                self.assertTrue(any(NOT_A_TREE.match(m) for m in errors), errors)
                self.assertEqual(before, d.everything())
                self.assertNoWrites()


if __name__ == "__main__":
    unittest.main()
