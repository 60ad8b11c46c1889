"""`list` (alias `ls`): the bucket catalogue of the account, through our layer
in front of moto with signatures checked."""

import re
import time
import unittest

from harness import (E2ECase, Home, Layer, backend, free_port, log_entries, on_rgw,
                     parse_stderr, s3_error_xml)

moto = layer = None

EMPTY_REQUEST = "s3client.ListBuckets({\n\n}): "
# The refusals as moto words them; the gateway sends them without a Message,
# so there the reason phrase of the 403 stands in for it.
BAD_SIGNATURE = "SignatureDoesNotMatch: " + (
    "Forbidden" if on_rgw() else
    "The request signature we calculated does not match the signature you provided. "
    "Check your key and signing method.")
UNKNOWN_KEY = "InvalidAccessKeyId: " + (
    "Forbidden" if on_rgw() else
    "The AWS Access Key Id you provided does not exist in our records.")


def setUpModule():
    global moto, layer
    moto = backend(auth=True)
    layer = Layer.for_backend(moto).start()


def tearDownModule():
    if layer:
        layer.stop()
    if moto:
        moto.stop()


def blocks(names):
    return "".join('{\n  Name:"%s"\n}\n' % n for n in names)


class ListCase(E2ECase):
    def setUp(self):
        layer.clear_requests()
        layer.clear_rules()
        self.home = Home(endpoint=layer.endpoint, access_key=moto.access_key,
                         secret=moto.secret)
        self.addCleanup(self.home.cleanup)

    def assertListed(self, result, names):
        """A successful listing: OK, then one block per name, nothing else."""
        status, out, err = result
        self.assertEqual(0, status, err)
        self.assertEqual(b"", out)
        entries = self.assertWellFormedLogs(err)
        self.assertEqual(("log", "INFO", "OK"), entries[0][:2] + (entries[0].msg,), err)
        self.assertEqual(blocks(names), "".join(e.text for e in entries[1:]))
        self.assertEqual(1, len(log_entries(err)))

    def assertFailed(self, result, error_re):
        """A failed listing: one ERROR line with the empty request record and
        the error text, then that text again on its own; status 1.  Returns
        the error text."""
        status, out, err = result
        self.assertEqual(1, status, err)
        self.assertEqual(b"", out)
        entries = self.assertWellFormedLogs(err)
        self.assertEqual(2, len(entries), err)
        self.assertEqual(("log", "ERROR"), entries[0][:2], err)
        self.assertTrue(entries[0].msg.startswith(EMPTY_REQUEST), entries[0].msg)
        text = entries[0].msg[len(EMPTY_REQUEST):]
        self.assertRegex(text, error_re)
        self.assertEqual("raw", entries[1].kind)
        self.assertEqual(text + "\n", entries[1].text)
        return text


class ListTest(ListCase):
    def test_account_without_then_with_buckets(self):
        # One test, so the empty account is seen before any bucket exists.
        self.assertListed(self.home.run("list"), [])
        for name in ("zeta-e2e", "alpha-e2e", "mid-e2e"):
            moto.create_bucket(name)
        service_order = [b["Name"] for b in moto.client().list_buckets()["Buckets"]]
        self.assertEqual({"zeta-e2e", "alpha-e2e", "mid-e2e"}, set(service_order))
        layer.clear_requests()
        self.assertListed(self.home.run("list"), service_order)

        reqs = layer.requests
        self.assertEqual([("GET", "/", "")], [(r.method, r.path, r.query) for r in reqs])
        self.assertEqual(f"127.0.0.1:{layer.port}", reqs[0].headers.get("host"))
        self.assertRegex(reqs[0].headers.get("authorization", ""),
                         rf"^AWS4-HMAC-SHA256 Credential={re.escape(moto.access_key)}/\d{{8}}/"
                         r"cn-east-1/s3/aws4_request, ?SignedHeaders=[a-z0-9;-]*host")

    def test_alias_and_extra_arguments_change_nothing(self):
        baseline = None
        for args in (["list"], ["ls"], ["list", "foo", "bar"], ["ls", "vuro://x", "--", "-y"]):
            with self.subTest(args=args):
                layer.clear_requests()
                status, out, err = self.home.run(*args)
                self.assertEqual(0, status, err)
                self.assertEqual(b"", out)
                shape = ([(e.kind, e.level, e.msg if e.kind == "log" else e.text)
                          for e in parse_stderr(err)],
                         [(r.method, r.path, r.query) for r in layer.requests])
                if baseline is None:
                    baseline = shape
                self.assertEqual(baseline, shape)
                self.assertEqual([("GET", "/", "")], shape[1])

    def test_names_are_written_unescaped_in_service_order(self):
        # (name in the reply, as written): quotes and backslashes as they
        # are; control characters escaped, so that no name spans two lines.
        names = [('we"ird', 'we"ird'), ("back\\slash", "back\\slash"), ("b-z", "b-z"),
                 ("a-a", "a-a"), ("line\nbreak", "line\\nbreak"), ("tab\tcr&#13;", "tab\\tcr\\r")]
        body = ("<ListAllMyBucketsResult><Owner><ID>x</ID></Owner><Buckets>"
                + "".join(f"<Bucket><Name>{n}</Name><CreationDate>2017-03-01T06:05:09.000Z"
                          f"</CreationDate></Bucket>" for n, _ in names)
                + "</Buckets></ListAllMyBucketsResult>")
        layer.add_rule("GET", "/", "", status=200, body=body)
        self.assertListed(self.home.run("list"), [shown for _, shown in names])

    def test_debug_dumps_go_to_stderr_without_secrets(self):
        # Dumps on standard output would mix with the bytes of a download
        # written there, so they go to standard error.
        self.home.write_config({"endpoint": layer.endpoint, "region": "cn-east-1",
                                "debug": True})
        status, out, err = self.home.run("list")
        self.assertEqual(0, status, err)
        self.assertEqual(b"", out)
        self.assertIn("GET", err)
        self.assertIn("OK", [e.msg for e in log_entries(err)])
        self.assertNotIn(moto.secret, err)
        signature = [r.headers["authorization"] for r in layer.requests][-1].split("Signature=")[1]
        self.assertNotIn(signature, err)


class ListFailureTest(ListCase):
    def test_refused_credentials(self):
        cases = [
            ("wrong secret", moto.access_key, "x" + moto.secret, BAD_SIGNATURE),
            ("unknown key", "AKIANOSUCHKEY0000000", moto.secret, UNKNOWN_KEY),
        ]
        for name, key, secret, message in cases:
            with self.subTest(name):
                layer.clear_requests()
                self.home.write_credentials(key, secret)
                self.assertFailed(self.home.run("list"),
                                  "^" + re.escape(message)
                                  + r"\n\tstatus code: 403, request id: \S*$")
                self.assertEqual([403], sorted({r.status for r in layer.requests}))

    def test_credentials_lookup(self):
        good = (moto.access_key, moto.secret)
        bad = (moto.access_key, "bad" + moto.secret)

        def creds_file(default, other):
            return (f"[default]\naws_access_key_id = {default[0]}\n"
                    f"aws_secret_access_key = {default[1]}\n\n"
                    f"[e2e]\naws_access_key_id = {other[0]}\n"
                    f"aws_secret_access_key = {other[1]}\n")

        cases = [
            ("environment before file", creds_file(bad, bad),
             {"AWS_ACCESS_KEY_ID": good[0], "AWS_SECRET_ACCESS_KEY": good[1]}, True),
            ("wrong environment wins over good file", creds_file(good, good),
             {"AWS_ACCESS_KEY_ID": bad[0], "AWS_SECRET_ACCESS_KEY": bad[1]}, False),
            ("profile from AWS_PROFILE", creds_file(bad, good), {"AWS_PROFILE": "e2e"}, True),
            ("AWS_PROFILE is not ignored", creds_file(good, bad), {"AWS_PROFILE": "e2e"}, False),
            ("default profile", creds_file(good, bad), {}, True),
        ]
        for name, text, env, works in cases:
            with self.subTest(name):
                self.home.write_file(".aws/credentials", text)
                result = self.home.run("list", env=env)
                if works:
                    self.assertEqual(0, result.status, result.stderr)
                    self.assertEqual("OK", log_entries(result.stderr)[0].msg)
                else:
                    self.assertFailed(result, "^" + re.escape(BAD_SIGNATURE))

    def test_unreachable_endpoint(self):
        port = free_port()
        self.home.write_config({"endpoint": f"http://127.0.0.1:{port}", "region": "cn-east-1"})
        started = time.monotonic()
        result = self.home.run("list", timeout=60)
        elapsed = time.monotonic() - started
        text = self.assertFailed(result, r"\ncaused by: ")
        self.assertIn("127.0.0.1", text)
        self.assertIn(str(port), text)
        self.assertLess(elapsed, 30)

    def test_service_errors_and_retry(self):
        cases = [
            ("server error", 500, "InternalError", "We encountered an internal error."),
            ("slow down", 503, "SlowDown", "Please reduce your request rate."),
            ("access denied", 403, "AccessDenied", "Access Denied"),
        ]
        for name, status, code, message in cases:
            with self.subTest(name):
                layer.clear_rules()
                layer.clear_requests()
                layer.add_rule("GET", "/", "", status=status, times=None,
                               body=s3_error_xml(code, message, "REQ123"))
                self.assertFailed(self.home.run("list"),
                                  "^" + re.escape(f"{code}: {message}\n\tstatus code: {status}, "
                                                  "request id: REQ123") + "$")
                # At most one retry of a failed request.
                self.assertIn(len(layer.requests), (1, 2))


if __name__ == "__main__":
    unittest.main()
