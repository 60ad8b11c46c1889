"""Checks of the end-to-end fixtures themselves: if these fail, the other
end-to-end results mean nothing."""

import hashlib
import os
import contextlib
import re
import shutil
import subprocess
import tempfile
import unittest
from unittest import mock
import urllib.error
import urllib.request

import botocore.auth
import botocore.awsrequest
import botocore.credentials
import botocore.exceptions

import harness
from harness import Home, Layer, backend, files_below, parse_stderr, tree_below, walk_below

moto = layer = None


def setUpModule():
    global moto, layer
    moto = backend(auth=True)
    layer = Layer.for_backend(moto).start()


def tearDownModule():
    if layer:
        layer.stop()
    if moto:
        moto.stop()


def botocore_signed_get(url, key, secret, region="cn-east-1"):
    """A GET signed by botocore's own SigV4 signer; returns (status, body)."""
    req = botocore.awsrequest.AWSRequest(method="GET", url=url)
    botocore.auth.S3SigV4Auth(botocore.credentials.Credentials(key, secret),
                              "s3", region).add_auth(req)
    prepared = urllib.request.Request(url, headers=dict(req.headers.items()))
    try:
        with urllib.request.urlopen(prepared, timeout=30) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def curl_sigv4(url, key, secret, *extra):
    """curl as an independent SigV4 signer; returns (status, body bytes)."""
    out = subprocess.run(
        ["curl", "-sS", "--max-time", "30", "--aws-sigv4", "aws:amz:cn-east-1:s3",
         "--user", f"{key}:{secret}", "-o", "-", "-w", "\n%{http_code}", *extra, url],
        stdout=subprocess.PIPE, check=True, timeout=60).stdout
    body, _, code = out.rpartition(b"\n")
    return int(code), body


class MotoAuthTest(unittest.TestCase):
    def test_signed_requests_pass_and_others_are_refused(self):
        s3 = moto.client()
        s3.list_buckets()  # the IAM key works
        with self.assertRaises(botocore.exceptions.ClientError) as cm:
            moto.client(secret="wrong" + moto.secret).list_buckets()
        self.assertEqual("SignatureDoesNotMatch", cm.exception.response["Error"]["Code"])
        with self.assertRaises(botocore.exceptions.ClientError) as cm:
            moto.client(access_key="AKIANOSUCHKEY0000000").list_buckets()
        self.assertEqual("InvalidAccessKeyId", cm.exception.response["Error"]["Code"])
        # An unsigned request never gets the account's listing: moto answers
        # it with an error (a 500 in moto 5.x, from a missing Authorization
        # header), the gateway with the empty listing of an anonymous user.
        s3.create_bucket(Bucket="harness-auth",
                         CreateBucketConfiguration={"LocationConstraint": "cn-east-1"})
        self.assertIn("harness-auth", [b["Name"] for b in s3.list_buckets()["Buckets"]])
        try:
            with urllib.request.urlopen(moto.endpoint + "/", timeout=30) as r:
                status, body = r.status, r.read()
        except urllib.error.HTTPError as e:
            status, body = e.code, b""
        if moto.kind == "moto":
            self.assertGreaterEqual(status, 400)
        else:
            self.assertEqual(200, status)
            self.assertIn(b"<ListAllMyBucketsResult", body)
            self.assertNotIn(b"harness-auth", body)


class LayerTest(unittest.TestCase):
    def setUp(self):
        layer.clear_rules()
        layer.clear_requests()

    def test_moto_still_checks_the_client_signature_through_the_layer(self):
        moto.client(endpoint=layer.endpoint).list_buckets()
        with self.assertRaises(botocore.exceptions.ClientError) as cm:
            moto.client(endpoint=layer.endpoint, secret="x" + moto.secret).list_buckets()
        self.assertEqual("SignatureDoesNotMatch", cm.exception.response["Error"]["Code"])
        self.assertEqual([("GET", "/", 200), ("GET", "/", 403)],
                         [(r.method, r.path, r.status) for r in layer.requests])
        self.assertEqual(f"127.0.0.1:{layer.port}", layer.requests[0].headers["host"])

    def test_head_bucket_reports_region_and_storage_class(self):
        s3 = moto.client(endpoint=layer.endpoint)

        def add_line_class(params, **kw):
            params["headers"]["X-Amz-Storage-Class"] = "line"

        s3.meta.events.register("before-call.s3.CreateBucket", add_line_class)
        s3.create_bucket(Bucket="harness-line",
                         CreateBucketConfiguration={"LocationConstraint": "cn-east-1"})
        s3.meta.events.unregister("before-call.s3.CreateBucket", add_line_class)
        s3.create_bucket(Bucket="harness-std",
                         CreateBucketConfiguration={"LocationConstraint": "cn-east-1"})
        cases = [("harness-line", "cn-east-1", "line"),
                 ("harness-std", "cn-east-1", "STANDARD")]
        for name, region, sc in cases:
            with self.subTest(bucket=name):
                h = s3.head_bucket(Bucket=name)["ResponseMetadata"]["HTTPHeaders"]
                self.assertEqual(region, h.get("x-amz-region"))
                self.assertEqual(sc, h.get("x-amz-storage-class"))
        layer.set_bucket("harness-std", region="cn-north-9", storage_class="line")
        h = s3.head_bucket(Bucket="harness-std")["ResponseMetadata"]["HTTPHeaders"]
        self.assertEqual(("cn-north-9", "line"),
                         (h.get("x-amz-region"), h.get("x-amz-storage-class")))
        with self.assertRaises(botocore.exceptions.ClientError) as cm:
            s3.head_bucket(Bucket="harness-missing")
        self.assertEqual("404", cm.exception.response["Error"]["Code"])

    def test_large_bodies_stream_both_ways(self):
        s3 = moto.client(endpoint=layer.endpoint)
        s3.create_bucket(Bucket="harness-big",
                         CreateBucketConfiguration={"LocationConstraint": "cn-east-1"})
        data = os.urandom(9 * 1024 * 1024 + 17)
        s3.put_object(Bucket="harness-big", Key="blob", Body=data)
        got = s3.get_object(Bucket="harness-big", Key="blob")["Body"].read()
        self.assertEqual(hashlib.sha256(data).hexdigest(), hashlib.sha256(got).hexdigest())

        # A chunked upload from another client (curl streams stdin chunked).
        # A real S3 server (the gateway) refuses a chunked body without
        # aws-chunked framing (411 MissingContentLength), so the layer's
        # relaying of chunked bodies is checked in front of moto only.
        if moto.kind != "moto":
            return
        small = b"chunked body through the layer\n" * 5000
        url = f"{layer.endpoint}/harness-big/chunked"
        code, _ = subprocess.run(
            ["curl", "-sS", "--max-time", "30", "--aws-sigv4", "aws:amz:cn-east-1:s3",
             "--user", f"{moto.access_key}:{moto.secret}", "-T", "-",
             "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD",
             "-o", "/dev/null", "-w", "%{http_code}", url],
            input=small, stdout=subprocess.PIPE, check=True, timeout=60).stdout, None
        self.assertEqual(b"200", code)
        self.assertEqual("chunked", layer.requests[-1].headers.get("transfer-encoding"))
        got = s3.get_object(Bucket="harness-big", Key="chunked")["Body"].read()
        self.assertEqual(small, got)

    def test_service_reads_check_the_signature(self):
        # curl (7.88) signs a one-parameter query correctly but does not sort
        # longer ones, so those are signed by botocore.
        cases = [
            (curl_sigv4, "/?globalConfig=", moto.secret, 200, b"<Name>cn-north-1</Name>"),
            (curl_sigv4, "/?globalConfig=", "bad" + moto.secret, 403,
             b"<Code>SignatureDoesNotMatch</Code>"),
            (botocore_signed_get, "/?stats=true&line=true&start=20170101&end=", moto.secret,
             200, b"<Size>1024</Size>"),
            (botocore_signed_get, "/?stats=true&line=true&start=&end=", "bad", 403,
             b"SignatureDoesNotMatch"),
        ]
        for signer, path, secret, status, needle in cases:
            with self.subTest(path=path, good=secret == moto.secret):
                code, body = signer(layer.endpoint + path, moto.access_key, secret)
                self.assertEqual(status, code, body)
                self.assertIn(needle, body)
        with self.assertRaises(urllib.error.HTTPError) as cm:
            urllib.request.urlopen(layer.endpoint + "/?globalConfig=", timeout=30)
        self.assertEqual(403, cm.exception.code)
        code, body = curl_sigv4(layer.endpoint + "/?globalConfig=", "AKIAUNKNOWN0000", "s")
        self.assertEqual((403, True), (code, b"InvalidAccessKeyId" in body))

        layer.stats_reply = (500, b"<Error><Code>InternalError</Code></Error>")
        try:
            code, body = botocore_signed_get(
                layer.endpoint + "/?stats=true&line=true&start=&end=",
                moto.access_key, moto.secret)
        finally:
            from harness import DEFAULT_STATS_REPLY
            layer.stats_reply = (200, DEFAULT_STATS_REPLY)
        self.assertEqual((500, b"<Error><Code>InternalError</Code></Error>"), (code, body))
        self.assertEqual(["globalConfig=", "stats=true&line=true&start=20170101&end="],
                         [r.query for r in layer.requests][:3:2])

    def test_url_encoded_listings_encode_every_name(self):
        # botocore asks for encoding-type=url and decodes Prefix, Delimiter
        # and the common prefixes as S3 encodes them; moto alone sends those
        # raw, so "+" would come back as a blank and "\x01" as broken XML.
        # moto's own signature check refuses such keys: a moto without it.
        open_moto = backend(auth=False)
        self.addCleanup(open_moto.stop)
        open_layer = Layer.for_backend(open_moto, verify_all=True).start()
        self.addCleanup(open_layer.stop)
        s3 = open_moto.client(endpoint=open_layer.endpoint)
        s3.create_bucket(Bucket="harness-enc",
                         CreateBucketConfiguration={"LocationConstraint": "cn-east-1"})
        for key in ("a b+%41|1", "p\x01|2", "plain"):
            s3.put_object(Bucket="harness-enc", Key=key, Body=b"x")
        got = s3.list_objects(Bucket="harness-enc", Delimiter="|")
        self.assertEqual(["a b+%41|", "p\x01|"], [p["Prefix"] for p in got["CommonPrefixes"]])
        self.assertEqual(("|", ["plain"]), (got["Delimiter"], [o["Key"] for o in got["Contents"]]))
        # botocore leaves the top-level Prefix of a v1 listing as sent:
        # encoded by the layer in front of moto, plain from the gateway.
        got = s3.list_objects(Bucket="harness-enc", Prefix="a b+%41")
        self.assertEqual(("a%20b%2B%2541" if open_moto.kind == "moto" else "a b+%41",
                          ["a b+%41|1"]),
                         (got["Prefix"], [o["Key"] for o in got["Contents"]]))
        # A listing that did not ask for the encoding passes unchanged.
        code, body = botocore_signed_get(f"{open_layer.endpoint}/harness-enc?prefix=a%20b",
                                         open_moto.access_key, open_moto.secret)
        self.assertEqual(200, code, body)
        self.assertIn(b"<Prefix>a b</Prefix>", body)
        self.assertIn(b"<Key>a b+%41|1</Key>", body)

    def test_rules_answer_once_or_always(self):
        s3 = moto.client(endpoint=layer.endpoint)
        s3.create_bucket(Bucket="harness-rule",
                         CreateBucketConfiguration={"LocationConstraint": "cn-east-1"})
        once = layer.add_rule("DELETE", r"/harness-rule/?", "", status=500,
                              body="<Error><Code>InternalError</Code><Message>canned"
                                   "</Message></Error>", times=1)
        with self.assertRaises(botocore.exceptions.ClientError) as cm:
            s3.delete_bucket(Bucket="harness-rule")
        self.assertEqual("InternalError", cm.exception.response["Error"]["Code"])
        s3.delete_bucket(Bucket="harness-rule")  # the rule is spent: moto answers
        self.assertEqual(1, once.hits)
        always = layer.add_rule("GET", "/", r"", status=200, headers={"X-Canned": "yes"},
                                body=b"<ListAllMyBucketsResult><Buckets><Bucket><Name>"
                                     b"canned</Name></Bucket></Buckets></ListAllMyBucketsResult>",
                                times=None)
        for _ in range(2):
            self.assertEqual(["canned"], [b["Name"] for b in s3.list_buckets()["Buckets"]])
        self.assertEqual(2, always.hits)
        # Query regexes are matched against the whole query.
        self.assertFalse(always.matches("GET", "/", "globalConfig="))
        self.assertTrue(always.matches("GET", "/", ""))


class HomeTest(unittest.TestCase):
    def test_user_database_names_the_throwaway_home(self):
        with Home(endpoint="http://127.0.0.1:9") as home:
            out = subprocess.run(["getent", "passwd", str(os.getuid())], env=home.env(),
                                 stdout=subprocess.PIPE, text=True, check=True).stdout
            self.assertEqual(home.path, out.strip().split(":")[5])
            env = home.env({"AWS_PROFILE": "x"})
            self.assertNotEqual(os.path.expanduser("~"), env["HOME"])
            self.assertEqual("x", env["AWS_PROFILE"])
            self.assertFalse([k for k in home.env() if k.startswith("AWS_")])

    def test_log_parser(self):
        text = ("\x1b[0;36m2017/03/01 14:05:09 - [INFO] - OK\n\x1b[0m"
                "{\n  Name:\"a\"\n}\n"
                "\x1b[0;35m2017/03/01 14:05:10 - [ERROR] - x: y\n\tstatus code: 403\n\x1b[0m"
                "x: y\n\tstatus code: 403\n")
        got = [(e.kind, e.level, e.colour, e.msg, e.text if e.kind == "raw" else None)
               for e in parse_stderr(text)]
        self.assertEqual([
            ("log", "INFO", 36, "OK", None),
            ("raw", None, None, None, '{\n  Name:"a"\n}\n'),
            ("log", "ERROR", 35, "x: y\n\tstatus code: 403", None),
            ("raw", None, None, None, "x: y\n\tstatus code: 403\n"),
        ], got)
        self.assertFalse(re.search("\x1b", parse_stderr(text)[1].text))


class WalkBelowTest(unittest.TestCase):
    """The walks of a tree that a run may still be writing: an entry that
    goes between being listed and being looked at is left out, and nothing
    else is."""

    TREE = {"a.txt": b"a", "d": "dir", "d/.b.txt.rerizad-Ab12Cd": b"partial", "d/fifo": "fifo",
            "d/sub": "dir", "d/sub/c.txt": b"c", "link": ("link", "a.txt")}

    def make(self):
        root = tempfile.mkdtemp(prefix="walk-")
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        for rel, what in self.TREE.items():
            path = os.path.join(root, rel)
            if what == "dir":
                os.mkdir(path)
            elif what == "fifo":
                os.mkfifo(path)
            elif isinstance(what, tuple):
                os.symlink(what[1], path)
            else:
                with open(path, "wb") as f:
                    f.write(what)
        return root

    @contextlib.contextmanager
    def changed_before(self, step, path, change):
        """Runs change() the first time the walk calls `step` (os.scandir,
        os.lstat, os.readlink, or the harness's open) on `path`, just before
        the call goes through: what a running program does to the entry
        the walk has just listed.  Gives a list that holds True once it did."""
        fired = []
        if step == "open":
            real, target = open, (harness, "open")
        else:
            real, target = getattr(os, step), (os, step)

        def call(p, *args, **kw):
            if not fired and isinstance(p, (str, bytes)) and os.fsdecode(p) == path:
                fired.append(True)
                change()
            return real(p, *args, **kw)
        with mock.patch.object(*target, call, create=True):
            yield fired

    def test_an_entry_gone_before_it_is_looked_at_is_left_out(self):
        tmp = "d/.b.txt.rerizad-Ab12Cd"
        # what is done to the entry, the walk's step it comes just before,
        # the entries that walk leaves out, and the entries that take the
        # entry's place (a walk afterwards sees those instead of it)
        cases = [
            ("a temporary file renamed into place", tmp, "open", {tmp}, {"d/b.txt": b"partial"}),
            ("a file removed after the listing", "a.txt", "lstat", {"a.txt"}, {}),
            ("a link removed before it is read", "link", "readlink", {"link"}, {}),
            ("a folder removed before it is listed", "d/sub", "scandir", {"d/sub/c.txt"}, {}),
            ("a folder removed after the listing", "d/sub", "lstat", {"d/sub", "d/sub/c.txt"},
             {}),
            ("a folder turned into a file before it is listed", "d", "scandir",
             {tmp, "d/fifo", "d/sub", "d/sub/c.txt"}, {"d": b""}),
        ]

        def change(root, victim, instead):
            path = os.path.join(root, victim)
            if victim == tmp:
                return lambda: os.rename(path, os.path.join(root, "d/b.txt"))

            def remove():
                if os.path.isdir(path) and not os.path.islink(path):
                    shutil.rmtree(path)
                else:
                    os.remove(path)
                if victim in instead:
                    open(path, "wb").close()
            return remove

        def regular(t):
            return {k: v for k, v in t.items() if isinstance(v, bytes)}
        for name, victim, step, gone, instead in cases:
            for walk, want in ((tree_below, dict), (files_below, regular)):
                with self.subTest(name, walk=walk.__name__):
                    root = self.make()
                    self.assertEqual(want(self.TREE), walk(root))
                    with self.changed_before(step, os.path.join(root, victim),
                                             change(root, victim, instead)) as fired:
                        got = walk(root)
                    self.assertEqual([True], fired, "the walk never looked at the entry")
                    self.assertEqual(want({k: v for k, v in self.TREE.items() if k not in gone}),
                                     got)
                    # Once nothing moves, the walk sees every entry there is.
                    now = {k: v for k, v in self.TREE.items() if k not in gone and k != victim}
                    self.assertEqual(want({**now, **instead}), walk(root))

    def test_other_errors_and_a_missing_root(self):
        root = self.make()
        denied = mock.Mock(side_effect=PermissionError(13, "Permission denied"))
        with mock.patch.object(harness, "open", denied, create=True):
            with self.assertRaises(PermissionError):
                files_below(root)
        gone = os.path.join(root, "nothing")
        self.assertIsNone(tree_below(gone))
        self.assertEqual({}, files_below(gone))
        self.assertEqual([], list(walk_below(gone)))

    def test_bytes_names_depth_first_in_name_order(self):
        root = self.make()
        os.mkdir(os.path.join(os.fsencode(root), b"bad\xff"))
        open(os.path.join(os.fsencode(root), b"bad\xff", b"x"), "wb").close()
        got = [rel for rel, _, _ in walk_below(os.fsencode(root))]
        self.assertEqual([b"a.txt", b"bad\xff", b"bad\xff/x", b"d", b"d/.b.txt.rerizad-Ab12Cd",
                          b"d/fifo", b"d/sub", b"d/sub/c.txt", b"link"], got)


if __name__ == "__main__":
    unittest.main()
