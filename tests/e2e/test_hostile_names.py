"""Keys, file names and bucket names that try to break things: line breaks,
control characters, invalid UTF-8, "..", a leading "/", very long names and
bucket names a host cannot hold.  Each round-trips or is refused with a clear
message; nothing is written outside a destination; no log line is split or
coloured by a name."""

import itertools
import os
import re
import unittest

from harness import E2ECase, Home, Layer, Moto, log_entries

moto = layer = None
_ids = itertools.count()

AUDIT_HEAD = re.compile(rb"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} - \[(INFO|ERROR)\] - ")


def setUpModule():
    global moto, layer
    moto = Moto(auth=False).start()
    layer = Layer.for_moto(moto, verify_all=True).start()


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
    """Every path below root with its size (None for folders)."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(os.fsencode(root)):
        for n in dirnames:
            out[os.path.join(dirpath, n)] = None
        for n in filenames:
            p = os.path.join(dirpath, n)
            out[p] = os.lstat(p).st_size
    return out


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
                    self.assertEqual("ERROR", log_entries(r.stderr)[-1].level, r.stderr)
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
                if r.status != 0:  # moto answers 404 to a key with a line break
                    self.assertEqual(1, r.status)
                    self.assertEqual("ERROR", log_entries(r.stderr)[-1].level, r.stderr)
                    continue
                self.assertEqual(f"/{b}/" + pct(name), put.path)
                if valid_utf8(name):  # moto stores invalid UTF-8 with U+FFFD
                    self.assertEqual(name, self.s3.get_object(
                        Bucket=b, Key=name.decode())["Body"].read())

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
