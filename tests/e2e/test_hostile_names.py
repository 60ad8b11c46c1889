"""Keys, file names and bucket names that try to break things: line breaks,
control characters, invalid UTF-8, "..", a leading "/", very long names and
bucket names a host cannot hold.  Each round-trips or is refused with a clear
message; nothing is written outside a destination; no log line is split or
coloured by a name."""

import hashlib
import itertools
import os
import re
import stat
import unittest

from harness import E2ECase, Home, Layer, backend, log_entries, parse_stderr, walk_below

moto = layer = None
_ids = itertools.count()

AUDIT_HEAD = re.compile(rb"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} - \[(INFO|ERROR)\] - ")


def setUpModule():
    global moto, layer
    moto = backend(auth=False, line_break_keys=True)
    layer = Layer.for_backend(moto, verify_all=True).start()


def tearDownModule():
    for server in (layer, moto):
        if server:
            server.stop()


def escaped(name):
    """A name as the log lines show it: control bytes escaped, the rest as is."""
    out = bytearray()
    for c in name:
        if c == 0x0A:
            out += b"\\n"
        elif c == 0x0D:
            out += b"\\r"
        elif c == 0x09:
            out += b"\\t"
        elif c < 0x20 or c == 0x7F:
            out += b"\\x%02x" % c
        else:
            out.append(c)
    return out.decode("utf-8", "replace")


def pct(name, safe=b"/"):
    """Percent-escapes of every byte outside the unreserved set (and `safe`)."""
    keep = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~" + safe
    return "".join(chr(c) if c in keep else "%%%02X" % c for c in name)


def valid_utf8(name):
    try:
        name.decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


def snapshot(root):
    """Every path below root, as bytes, with its size (None for folders)."""
    return {path: None if stat.S_ISDIR(st.st_mode) else st.st_size
            for _, path, st in walk_below(os.fsencode(root))}


KEYS = [
    b"line\nbreak", b"cr\rtab\tbell\x07", b"esc\x1b[31mred", b"del\x7fend",
    b"bad\xff\xfeutf8", b"../up", b"/leading", b"a/../b", b"k" * 1024,
]


class HostileNames(E2ECase):
    def setUp(self):
        self.home = Home(endpoint=layer.endpoint, access_key=moto.access_key, secret=moto.secret)
        self.addCleanup(self.home.cleanup)
        self.audit = os.path.join(self.home.root, "audit")
        os.makedirs(self.audit)
        self.home.write_config({"endpoint": layer.endpoint, "region": "cn-east-1",
                                "auditlog": self.audit})
        self.s3 = moto.client()

    def bucket(self):
        name = f"hostile-{next(_ids)}"
        moto.create_bucket(name, endpoint=layer.endpoint)
        return name

    def assertNamesEscaped(self, stderr, *names):
        """No raw control byte of a name reached a log line; each name shows
        in its escaped form."""
        for e in log_entries(stderr):
            self.assertNotRegex(e.msg, r"[\x00-\x08\x0b-\x1f\x7f]", e.msg)
        for name in names:
            if name:
                self.assertIn(escaped(name), stderr)

    def assertAuditOneLinePerMessage(self, lines_expected):
        text = b""
        for n in os.listdir(self.audit):
            with open(os.path.join(self.audit, n), "rb") as f:
                text += f.read()
        lines = text.split(b"\n")
        self.assertEqual(b"", lines[-1])
        for line in lines[:-1]:
            self.assertRegex(line, AUDIT_HEAD)
        self.assertEqual(lines_expected, len(lines) - 1, text)

    def test_keys_round_trip_or_are_refused_clearly(self):
        for key in KEYS:
            with self.subTest(key=key[:40]):
                b = self.bucket()
                data = b"payload of " + key
                layer.clear_requests()
                r = self.home.run("object", "put", "--content", data, "--key", key, f"vuro://{b}")
                self.assertNamesEscaped(r.stderr, key)
                if r.status != 0:
                    self.assertEqual(1, r.status)
                    last = log_entries(r.stderr)[-1]
                    heads = [q.status for q in layer.requests if q.method == "HEAD"]
                    if heads and heads[0] not in (200, 404):
                        # The server refused the existence check itself (the
                        # gateway refuses a key that is not UTF-8); any
                        # answer but "not found" counts as an existing object.
                        self.assertEqual(("WARN", "The object has been existed!"),
                                         (last.level, last.msg), r.stderr)
                        self.assertEqual([], [q for q in layer.requests if q.method == "PUT"])
                    else:
                        self.assertEqual("ERROR", last.level, r.stderr)
                    continue
                # The exact bytes went out, percent-escaped byte by byte.
                put = [q for q in layer.requests if q.method == "PUT"][-1]
                self.assertEqual(f"/{b}/" + pct(key), put.path)
                if not valid_utf8(key):
                    continue  # moto stores such keys with U+FFFD in place
                stored = self.s3.get_object(Bucket=b, Key=key.decode())["Body"].read()
                self.assertEqual(data, stored)
                r = self.home.run("object", "get", f"vuro://{b}/" + pct(key, safe=b""))
                self.assertEqual(0, r.status, r.stderr)
                self.assertEqual(data, r.stdout)
                self.assertNamesEscaped(r.stderr, key)

    def test_downloads_stay_inside_the_destination(self):
        for key in [b"../evil", b"a/../../evil", b"/abs/evil", b"sub/../inside", b"k" * 200,
                    b"ctl\x01\x1b name", b"bad\xff"]:
            with self.subTest(key=key):
                b = self.bucket()
                self.s3.put_object(Bucket=b, Key=key.decode("latin-1") if b"\xff" in key
                                   else key.decode(), Body=b"x")
                outer = os.path.join(self.home.workdir, f"outer{next(_ids)}")
                dst = os.path.join(outer, "dst")
                os.makedirs(dst)
                before = snapshot(self.home.root)
                for n in os.listdir(self.audit):
                    os.remove(os.path.join(self.audit, n))
                r = self.home.run("copy", "--recursive", "--force", f"vuro://{b}", dst)
                after = snapshot(self.home.root)
                added = {p for p in after if p not in before and not p.startswith(
                    os.fsencode(self.audit))}
                outside = {p for p in added if not p.startswith(os.fsencode(dst) + b"/")}
                self.assertEqual(set(), outside)
                self.assertNamesEscaped(r.stderr)
                if r.status == 0:
                    self.assertEqual(1, sum(1 for p in added if after[p] is not None), added)
                    self.assertAuditOneLinePerMessage(1)
                else:
                    self.assertEqual(1, r.status)
                    self.assertRegex(log_entries(r.stderr)[-1].msg,
                                     r"refusing key .*outside|Copy", r.stderr)

    def test_uploads_of_awkward_file_names(self):
        names = [b"new\nline", b"ctl\x01\x1b[1m", b"bad\xff\xfe", b"n" * 255, b"sp ace%41"]
        for name in names:
            with self.subTest(name=name):
                b = self.bucket()
                src = os.path.join(os.fsencode(self.home.workdir), b"src%d" % next(_ids))
                os.makedirs(src)
                with open(os.path.join(src, name), "wb") as f:
                    f.write(name)
                for n in os.listdir(self.audit):
                    os.remove(os.path.join(self.audit, n))
                layer.clear_requests()
                r = self.home.run("copy", "--recursive", src, f"vuro://{b}")
                self.assertNamesEscaped(r.stderr)
                self.assertAuditOneLinePerMessage(1)
                put = [q for q in layer.requests if q.method == "PUT"][-1]
                if r.status != 0:
                    self.assertEqual(1, r.status)
                    last = log_entries(r.stderr)[-1]
                    heads = [q.status for q in layer.requests if q.method == "HEAD"]
                    if heads and heads[0] not in (200, 404):
                        # The server refused the existence check itself (the
                        # gateway refuses a key that is not UTF-8); any
                        # answer but "not found" counts as an existing object.
                        self.assertEqual(("WARN", "The object has been existed!"),
                                         (last.level, last.msg), r.stderr)
                        self.assertEqual([], [q for q in layer.requests if q.method == "PUT"])
                    else:
                        self.assertEqual("ERROR", last.level, r.stderr)
                    continue
                self.assertEqual(f"/{b}/" + pct(name), put.path)
                if valid_utf8(name):  # moto stores invalid UTF-8 with U+FFFD
                    self.assertEqual(name, self.s3.get_object(
                        Bucket=b, Key=name.decode())["Body"].read())

    def raw_text(self, stderr):
        """Standard error without the logger's lines."""
        return "".join(e.text for e in parse_stderr(stderr) if e.kind == "raw")

    def test_listings_of_keys_xml_cannot_carry(self):
        # C0 controls other than tab, line feed and carriage return are not
        # XML 1.0 characters; the listing has them URL-encoded and decoded.
        keys = sorted([b"c/ctl\x01key", b"c/line\nbreak", b"c/cr\rtab\tesc\x1b[31m",
                       b"c/del\x7f", b"c/dir\x02/sub\x03", b"c/100%25 a+b", b"c/plain.txt"])
        b = self.bucket()
        for key in keys:
            self.s3.put_object(Bucket=b, Key=key.decode(), Body=b"body of " + key)
        etag = {k: hashlib.md5(b"body of " + k).hexdigest() for k in keys}

        # bucket list: one line per object, its key escaped.
        r = self.home.run("bucket", "list", f"vuro://{b}")
        self.assertEqual(0, r.status, r.stderr)
        self.assertEqual([f'{escaped(k)} ("{etag[k]}")' for k in keys],
                         self.raw_text(r.stderr).split("\n")[:-1])
        self.assertNamesEscaped(r.stderr)

        # Grouped by "/": the common prefix comes back decoded, as a record.
        r = self.home.run("bucket", "list", "--prefix", "c/dir\x02/", "--delimiter", "/",
                          f"vuro://{b}")
        self.assertEqual(0, r.status, r.stderr)
        sub = b"c/dir\x02/sub\x03"
        self.assertEqual(f'{escaped(sub)} ("{etag[sub]}")\n', self.raw_text(r.stderr))
        r = self.home.run("bucket", "list", "--prefix", "c/", "--delimiter", "/", f"vuro://{b}")
        self.assertEqual(0, r.status, r.stderr)
        self.assertIn('{\n  Prefix: "c/dir\\x02/"\n}\n', self.raw_text(r.stderr))
        self.assertEqual(len(keys) - 1, self.raw_text(r.stderr).count(" (\""))

        # The whole bucket copied out to local files ...
        dst = os.path.join(self.home.workdir, f"out{next(_ids)}")
        for n in os.listdir(self.audit):
            os.remove(os.path.join(self.audit, n))
        r = self.home.run("copy", f"vuro://{b}", dst)
        self.assertEqual(0, r.status, r.stderr)
        self.assertAuditOneLinePerMessage(len(keys))
        files = {os.path.relpath(p, os.fsencode(dst)): size
                 for p, size in snapshot(dst).items() if size is not None}
        self.assertEqual(set(keys), set(files))
        for k in keys:
            with open(os.path.join(os.fsencode(dst), k), "rb") as f:
                self.assertEqual(b"body of " + k, f.read())

        # ... and into another bucket.
        b2 = self.bucket()
        r = self.home.run("copy", f"vuro://{b}", f"vuro://{b2}")
        self.assertEqual(0, r.status, r.stderr)
        copied = self.s3.list_objects(Bucket=b2).get("Contents", [])
        self.assertEqual(keys, sorted(o["Key"].encode() for o in copied))

        # bucket clean removes every one of them, one log line each.
        r = self.home.run("bucket", "clean", "--prefix", "c/", f"vuro://{b}")
        self.assertEqual(0, r.status, r.stderr)
        self.assertEqual([f"Removing object vuro://{b}/{escaped(k)}" for k in keys],
                         [e.msg for e in log_entries(r.stderr)
                          if e.msg.startswith("Removing object")])
        self.assertNotIn("Contents", self.s3.list_objects(Bucket=b))

    def test_copy_names_one_object_on_one_line(self):
        b = self.bucket()
        self.s3.put_object(Bucket=b, Key="line\nbreak", Body=b"x")
        with open(os.path.join(self.home.workdir, "new\nline.txt"), "wb") as f:
            f.write(b"y")
        cases = [
            (f"vuro://{b}/line%0Abreak", "got\x1b[1m",
             f"Helpers.Vuro2localCopy(vuro://{b}/line\\nbreak, got\\x1b[1m): OK!"),
            (f"vuro://{b}/line%0Abreak", f"vuro://{b}/other%0D%0Aline",
             f"Helpers.Vuro2vuroCopy(vuro://{b}/line\\nbreak, vuro://{b}/other\\r\\nline): OK!"),
            ("new\nline.txt", f"vuro://{b}/up%0Akey",
             f"Helpers.Local2vuroCopy(new\\nline.txt, vuro://{b}/up\\nkey): OK!"),
            ("new\nline.txt", "copied\r\nname",
             "Helpers.LocalCopy(new\\nline.txt, copied\\r\\nname, false, ?): OK!"),
        ]
        for src, dst, line in cases:
            with self.subTest(src=src, dst=dst):
                r = self.home.run("copy", src, dst)
                self.assertEqual(0, r.status, r.stderr)
                self.assertLevels(r.stderr, [("INFO", line)])
                self.assertEqual(1, r.stderr.count("\n"), r.stderr)
        self.assertEqual(b"x", self.s3.get_object(Bucket=b, Key="other\r\nline")["Body"].read())
        self.assertEqual(b"y", self.s3.get_object(Bucket=b, Key="up\nkey")["Body"].read())

    def test_bucket_names_a_host_cannot_hold(self):
        for name in ["bad bucket", "UPPER", "under_score", "x" * 70, "new\nline", "..",
                     "a/b", "ctl\x1b[31m"]:
            with self.subTest(name=name):
                r = self.home.run("bucket", "new", name)
                self.assertIn(r.status, (0, 1), r.stderr)
                self.assertNamesEscaped(r.stderr, name.encode())
                if r.status == 1:
                    self.assertIn(log_entries(r.stderr)[-1].level, ("ERROR", "WARN"), r.stderr)
                    self.assertNotRegex(r.stderr, r"(?i)sanitizer|terminate|segmentation")


if __name__ == "__main__":
    unittest.main()
