"""End-to-end tests of the bucket commands against moto behind our layer."""

import re
import unittest

from harness import E2ECase, Home, Layer, backend, help_sections, log_entries, parse_stderr

moto = layer = None
# moto's own signature check refuses right signatures whose query holds a
# "/" in a value (prefix=a%2F), botocore's own requests too. Listings with
# such prefixes run against a moto without the check, behind a layer that
# checks every request's signature itself.
open_moto = checking_layer = None


def setUpModule():
    global moto, layer, open_moto, checking_layer
    moto = backend(auth=True)
    layer = Layer.for_backend(moto).start()
    open_moto = backend(auth=False)
    checking_layer = Layer.for_backend(open_moto, verify_all=True).start()


def tearDownModule():
    for fixture in (checking_layer, open_moto, layer, moto):
        if fixture:
            fixture.stop()


def raw_text(stderr):
    return "".join(e.text for e in parse_stderr(stderr) if e.kind == "raw")


class BucketCase(E2ECase):
    checked_by_layer = False

    def setUp(self):
        self.moto = open_moto if self.checked_by_layer else moto
        self.layer = checking_layer if self.checked_by_layer else layer
        self.home = Home(endpoint=self.layer.endpoint, access_key=self.moto.access_key,
                         secret=self.moto.secret)
        self.s3 = self.moto.client()
        self.layer.clear_rules()
        self.layer.clear_requests()

    def tearDown(self):
        self.home.cleanup()

    def run_ok(self, *args):
        r = self.home.run(*args)
        self.assertEqual(0, r.status, r.stderr)
        self.assertEqual(b"", r.stdout)
        return r

    def put(self, bucket, key, body=b"x"):
        self.s3.put_object(Bucket=bucket, Key=key, Body=body)

    def bucket_names(self):
        return [b["Name"] for b in self.s3.list_buckets()["Buckets"]]


class BucketNewInfoRemove(BucketCase):
    def test_new_with_each_storage_value_then_info_shows_region_and_class(self):
        cases = [("", "nb-plain", "STANDARD"), ("standard", "nb-std", "STANDARD"),
                 ("LINE", "nb-line", "line"), ("line", "nb-line2", "line"),
                 ("glacier", "nb-other", "STANDARD")]
        for flag, name, shown in cases:
            with self.subTest(storage=flag):
                args = ["bucket", "new"] + (["--storage", flag] if flag else []) + [name]
                r = self.run_ok(*args)
                self.assertLevels(r.stderr, [("INFO", f"Creating new bucket vuro://{name}"),
                                             ("INFO", "OK")])
                self.assertIn(name, self.bucket_names())
                put = [q for q in layer.requests if q.method == "PUT" and q.path == f"/{name}"]
                self.assertEqual(1, len(put))
                want_header = "line" if flag.lower() == "line" else None
                self.assertEqual(want_header, put[0].headers.get("x-amz-storage-class"))

                r = self.run_ok("bucket", "info", f"vuro://{name}/ignored/key")
                self.assertLevels(r.stderr, [
                    ("INFO", f"Exploring bucket vuro://{name}"),
                    ("INFO", 'OK\n{\n\t"endpoint": "https://s3-cn-east-1.torvacloud.com",\n'
                             f'\t"region": "cn-east-1",\n\t"storage": "{shown}"\n}}')])

    def test_info_without_region_header_uses_first_catalogue_host(self):
        moto.create_bucket("nb-noregion")
        layer.set_bucket("nb-noregion", region=None, storage_class=None)
        self.home.write_global({"regions": [{"name": "cn-north-1", "host": "https://north"},
                                            {"name": "cn-east-1", "host": "https://east"}]})
        r = self.run_ok("bucket", "info", "nb-noregion")
        self.assertEqual('OK\n{\n\t"endpoint": "https://north",\n\t"region": "",\n\t"storage": ""\n}',
                         log_entries(r.stderr)[-1].msg)

    def test_new_without_argument_is_refused_even_with_a_default_bucket(self):
        self.home.write_config({"endpoint": self.layer.endpoint, "region": "cn-east-1",
                                "bucket": "dflt"})
        r = self.home.run("bucket", "new")
        self.assertEqual(1, r.status)
        self.assertLevels(r.stderr, [("WARN", "The name of bucket cannot be empty!")])
        self.assertEqual("NAME:", help_sections(r.stdout.decode())[0].header)
        self.assertIn("bucket new", r.stdout.decode())
        self.assertTrue(r.stderr.endswith("The name of bucket cannot be empty!\n"))
        self.assertEqual([], layer.requests)

    def test_failures_print_the_request_record_and_the_service_error(self):
        if moto.kind == "rgw":
            # A real S3 server answers the owner's own CreateBucket again
            # with success; a bucket of another user makes it fail.
            moto.add_user("nb-other", "AKIANBOTHER000000001", "nb/other/secret")
            moto.client(access_key="AKIANBOTHER000000001", secret="nb/other/secret") \
                .create_bucket(Bucket="nb-exists",
                               CreateBucketConfiguration={"LocationConstraint": "cn-east-1"})
            taken = "BucketAlreadyExists"
        else:
            moto.create_bucket("nb-exists")
            taken = "BucketAlreadyOwnedByYou"
        cases = [
            (["bucket", "new", "nb-exists"], "CreateBucket",
             "Creating new bucket vuro://nb-exists", "nb-exists", taken),
            (["bucket", "info", "nb-missing"], "HeadBucket",
             "Exploring bucket vuro://nb-missing", "nb-missing", "NotFound: Not Found"),
            (["bucket", "remove", "nb-missing"], "DeleteBucket",
             "Removing bucket vuro://nb-missing", "nb-missing", "NoSuchBucket"),
        ]
        for args, op, progress, bucket, code in cases:
            with self.subTest(op=op):
                r = self.home.run(*args)
                self.assertEqual(1, r.status, r.stderr)
                entries = log_entries(r.stderr)
                self.assertEqual([("INFO", progress)], [(e.level, e.msg) for e in entries[:1]])
                self.assertEqual("ERROR", entries[1].level)
                prefix = f's3client.{op}({{\n  Bucket: "{bucket}"\n}}): {code}'
                self.assertTrue(entries[1].msg.startswith(prefix), entries[1].msg)
                self.assertRegex(entries[1].msg, r"\n\tstatus code: \d+, request id: ")
                # The framework repeats the error's text on the last lines.
                error_text = entries[1].msg.split("): ", 1)[1]
                self.assertTrue(r.stderr.endswith(error_text + "\n"))

    def test_remove_reports_204_as_no_content_and_200_as_ok(self):
        moto.create_bucket("nb-gone")
        r = self.run_ok("bucket", "rm", "nb-gone")
        self.assertLevels(r.stderr, [("INFO", "Removing bucket vuro://nb-gone"),
                                     ("WARN", "No Content")])
        self.assertNotIn("nb-gone", self.bucket_names())

        layer.add_rule("DELETE", "/nb-ok", status=200)
        r = self.run_ok("bucket", "remove", "vuro://nb-ok")
        self.assertLevels(r.stderr, [("INFO", "Removing bucket vuro://nb-ok"), ("INFO", "OK")])

    def test_remove_without_argument_removes_the_default_bucket(self):
        moto.create_bucket("nb-default")
        self.home.write_config({"endpoint": self.layer.endpoint, "region": "cn-east-1",
                                "bucket": "nb-default"})
        self.run_ok("bucket", "remove")
        self.assertNotIn("nb-default", self.bucket_names())

    def test_remove_of_a_bucket_with_objects_is_refused_by_the_service(self):
        moto.create_bucket("nb-full")
        self.put("nb-full", "k")
        r = self.home.run("bucket", "remove", "nb-full")
        self.assertEqual(1, r.status)
        self.assertIn("BucketNotEmpty", log_entries(r.stderr)[-1].msg)
        self.assertIn("nb-full", self.bucket_names())

    def test_commands_without_any_bucket_warn_with_their_help(self):
        for cmd in ("list", "info", "remove", "clean"):
            with self.subTest(cmd=cmd):
                r = self.home.run("bucket", cmd, "vuro://")
                self.assertEqual(1, r.status)
                self.assertLevels(r.stderr, [("WARN", "The name of bucket cannot be empty!")])
                self.assertIn(f"bucket {cmd}", r.stdout.decode().splitlines()[1])
        self.assertEqual([], layer.requests)


class BucketList(BucketCase):
    checked_by_layer = True

    @classmethod
    def setUpClass(cls):
        open_moto.create_bucket("ls-bucket")
        s3 = open_moto.client()
        for key in ("a/1.txt", "a/2.txt", "a/sub/3.txt", "b.txt", "c.txt"):
            s3.put_object(Bucket="ls-bucket", Key=key, Body=key.encode())
        open_moto.create_bucket("ls-empty")

    def etags(self):
        out = self.s3.list_objects(Bucket="ls-bucket")["Contents"]
        return {o["Key"]: o["ETag"] for o in out}

    def test_keys_with_etags_and_ok_block(self):
        r = self.run_ok("bucket", "ls", "vuro://ls-bucket/some/key")
        entries = log_entries(r.stderr)
        self.assertEqual(["Listing objects of vuro://ls-bucket",
                          "OK!\n{\n\tNextMarker: ,\n\tIsTruncated: false\n}"],
                         [e.msg for e in entries])
        etags = self.etags()
        want = "".join(f"{k} ({etags[k]})\n" for k in sorted(etags))
        self.assertEqual(want, raw_text(r.stderr))
        query = [q.query for q in self.layer.requests if q.method == "GET"][0]
        # Without --max-keys no limit is sent: S3 answers max-keys=0 with nothing.
        # Names are asked for URL-encoded (and decoded by the client).
        self.assertEqual("delimiter=&encoding-type=url&marker=&prefix=", query)

    def test_delimiter_puts_prefixes_first(self):
        r = self.run_ok("bucket", "list", "--delimiter", "/", "--prefix", "a/", "ls-bucket")
        etags = self.etags()
        self.assertEqual('{\n  Prefix: "a/sub/"\n}\n'
                         f"a/1.txt ({etags['a/1.txt']})\na/2.txt ({etags['a/2.txt']})\n",
                         raw_text(r.stderr))

    def test_max_keys_and_marker_page_by_hand(self):
        r = self.run_ok("bucket", "list", "--max-keys", "2", "ls-bucket")
        self.assertEqual(["a/1.txt", "a/2.txt"],
                         [ln.split(" ")[0] for ln in raw_text(r.stderr).splitlines()])
        ok = log_entries(r.stderr)[1].msg
        self.assertTrue(ok.endswith("\tIsTruncated: true\n}"), ok)
        r = self.run_ok("bucket", "list", "--max-keys", "2", "--marker", "a/2.txt", "ls-bucket")
        self.assertEqual(["a/sub/3.txt", "b.txt"],
                         [ln.split(" ")[0] for ln in raw_text(r.stderr).splitlines()])

    def test_with_detail_prints_object_records(self):
        r = self.run_ok("bucket", "list", "--prefix", "b.", "--with-detail", "ls-bucket")
        text = raw_text(r.stderr)
        self.assertRegex(text, re.compile(
            r'\A\{\n  ETag: "\\"[0-9a-f]{32}\\"",\n  Key: "b\.txt",\n'
            r'  LastModified: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? \+0000 UTC,\n'
            r'(  Owner: \{\n    DisplayName: ".*",\n    ID: ".*"\n  \},\n)?'
            r'  Size: 5,\n  StorageClass: "STANDARD"\n\}\n\Z'))

    def test_empty_bucket_prints_only_the_ok_block(self):
        r = self.run_ok("bucket", "list", "ls-empty")
        self.assertEqual("", raw_text(r.stderr))
        self.assertEqual(2, len(log_entries(r.stderr)))

    def test_a_wrong_signature_is_refused(self):
        self.home.write_credentials(self.moto.access_key, "not-the-secret")
        r = self.home.run("bucket", "list", "--prefix", "a/", "ls-bucket")
        self.assertEqual(1, r.status)
        self.assertIn("SignatureDoesNotMatch", log_entries(r.stderr)[-1].msg)

    def test_default_bucket_and_missing_bucket(self):
        self.home.write_config({"endpoint": self.layer.endpoint, "region": "cn-east-1",
                                "bucket": "ls-bucket"})
        r = self.run_ok("bucket", "list")
        self.assertIn("b.txt (", raw_text(r.stderr))
        r = self.home.run("bucket", "list", "ls-nosuch")
        self.assertEqual(1, r.status)
        msg = log_entries(r.stderr)[-1].msg
        self.assertTrue(msg.startswith(
            's3client.ListObjects({\n  Bucket: "ls-nosuch",\n  Delimiter: "",\n  Marker: "",\n'
            '  Prefix: ""\n}): NoSuchBucket: '), msg)


class BucketClean(BucketCase):
    checked_by_layer = True

    def test_prefix_is_required(self):
        r = self.home.run("bucket", "clean", "somebucket")
        self.assertEqual(1, r.status)
        self.assertLevels(r.stderr, [("WARN", "Object prefix is required!")])
        self.assertIn("--prefix value", r.stdout.decode())
        self.assertEqual([], self.layer.requests)

    def test_prefix_is_textual(self):
        self.moto.create_bucket("cl-text")
        for key in ("a", "ab", "a/b", "b", "ba"):
            self.put("cl-text", key)
        r = self.run_ok("bucket", "clean", "--prefix", "a", "cl-text")
        left = [o["Key"] for o in self.s3.list_objects(Bucket="cl-text").get("Contents", [])]
        self.assertEqual(["b", "ba"], left)
        msgs = [e.msg for e in log_entries(r.stderr)]
        self.assertEqual("Cleaning objects of bucket vuro://cl-text with prefix a", msgs[0])
        self.assertEqual(["Removing object vuro://cl-text/a", "OK\n{\n\n}",
                          "Removing object vuro://cl-text/a/b", "OK\n{\n\n}",
                          "Removing object vuro://cl-text/ab", "OK\n{\n\n}"], msgs[1:])

    def test_250_objects_in_three_pages_with_one_failing_deletion(self):
        self.moto.create_bucket("cl-many")
        keys = [f"p/{i:03d}" for i in range(250)] + ["q/keep"]
        for key in keys:
            self.put("cl-many", key)
        self.layer.add_rule("DELETE", "/cl-many/p/120", status=403,
                       body="<Error><Code>AccessDenied</Code><Message>Access Denied</Message>"
                            "<RequestId>R1</RequestId></Error>", times=1)
        r = self.home.run("bucket", "clean", "--prefix", "p/", "vuro://cl-many")
        self.assertEqual(1, r.status, r.stderr)
        lists = [q for q in self.layer.requests if q.method == "GET"]
        self.assertEqual(3, len(lists))
        markers = [re.fullmatch(r"encoding-type=url&marker=([^&]*)&max-keys=100&prefix=p%2F",
                                q.query) for q in lists]
        self.assertTrue(all(markers), [q.query for q in lists])
        self.assertEqual("", markers[0].group(1))
        self.assertTrue(markers[1].group(1) and markers[2].group(1))
        self.assertNotEqual(markers[1].group(1), markers[2].group(1))
        deletes = [q for q in self.layer.requests if q.method == "DELETE"]
        self.assertEqual(250, len(deletes))
        removing = [e.msg for e in log_entries(r.stderr) if e.msg.startswith("Removing object")]
        self.assertEqual(250, len(removing))
        errors = [e.msg for e in log_entries(r.stderr) if e.level == "ERROR"]
        self.assertEqual(2, len(errors))
        self.assertTrue(errors[0].startswith(
            "s3client.DeleteObject(vuro://cl-many/p/120): AccessDenied: Access Denied"), errors[0])
        self.assertEqual("1 object could not be removed", errors[1])
        left = [o["Key"] for o in self.s3.list_objects(Bucket="cl-many")["Contents"]]
        self.assertEqual(["p/120", "q/keep"], left)

    def test_truncated_pages_without_next_marker_go_on_from_the_last_key(self):
        self.moto.create_bucket("cl-nomarker")
        page1 = ("<ListBucketResult><Name>cl-nomarker</Name><IsTruncated>true</IsTruncated>"
                 "<Contents><Key>x/1</Key></Contents><Contents><Key>x/2</Key></Contents>"
                 "</ListBucketResult>")
        page2 = ("<ListBucketResult><Name>cl-nomarker</Name><IsTruncated>false</IsTruncated>"
                 "<Contents><Key>x/3</Key></Contents></ListBucketResult>")
        self.layer.add_rule("GET", "/cl-nomarker", query=r".*&marker=&.*", body=page1)
        self.layer.add_rule("GET", "/cl-nomarker", query=r".*&marker=x%2F2&.*", body=page2)
        for key in ("x/1", "x/2", "x/3"):
            self.put("cl-nomarker", key)
        self.run_ok("bucket", "clean", "--prefix", "x/", "cl-nomarker")
        self.assertEqual(["x/1", "x/2", "x/3"],
                         [q.path.split("/", 2)[2] for q in self.layer.requests if q.method == "DELETE"])

    def test_a_truncated_page_that_cannot_move_on_stops_with_an_error(self):
        self.moto.create_bucket("cl-stuck")
        stuck = ("<ListBucketResult><IsTruncated>true</IsTruncated>"
                 "<NextMarker></NextMarker></ListBucketResult>")
        self.layer.add_rule("GET", "/cl-stuck", body=stuck, times=None)
        r = self.home.run("bucket", "clean", "--prefix", "x", "cl-stuck")
        self.assertEqual(1, r.status)
        self.assertEqual(1, len([q for q in self.layer.requests if q.method == "GET"]))


if __name__ == "__main__":
    unittest.main()
