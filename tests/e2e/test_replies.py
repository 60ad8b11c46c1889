"""Replies the program must not take at face value (broken stats and catalogue
bodies, a bucket without a region), the credential lookup when the environment
holds half a key pair, and the CA certificates that TLS peers are checked
against."""

import json
import os
import re
import shutil
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from harness import E2ECase, Home, Layer, backend, log_entries, parse_stderr

moto = layer = None

# A proxy's error page: not XML (the <hr> is never closed).
HTML_PAGE = ("<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n"
             "<center><h1>502 Bad Gateway</h1></center>\r\n<hr><center>nginx</center>\r\n"
             "</body>\r\n</html>\r\n")
NO_REGION = "the reply lists no region with a name"


def setUpModule():
    global moto, layer
    moto = backend(auth=True)
    layer = Layer.for_backend(moto).start()


def tearDownModule():
    if layer:
        layer.stop()
    if moto:
        moto.stop()


def settled_requests(count, timeout=5.0):
    """The layer's requests once `count` have been recorded."""
    deadline = time.monotonic() + timeout
    while len(layer.requests) < count and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.05)
    return layer.requests


class RepliesCase(E2ECase):
    def setUp(self):
        layer.clear_requests()
        layer.clear_rules()
        self.addCleanup(layer.clear_rules)
        saved_stats = layer.stats_reply
        self.addCleanup(setattr, layer, "stats_reply", saved_stats)
        self.addCleanup(setattr, layer, "global_config_reply", None)
        self.home = Home(endpoint=layer.endpoint, access_key=moto.access_key,
                         secret=moto.secret)
        self.addCleanup(self.home.cleanup)

    def read(self, name):
        with open(self.home.file(".aws/" + name), "rb") as f:
            return f.read()

    def assertOneError(self, result, prefix):
        """Status 1, nothing on standard output, one ERROR line starting with
        `prefix`, then the error's text on its own line; returns that text."""
        status, out, err = result
        self.assertEqual((1, b""), (status, out), err)
        entries = log_entries(err)
        self.assertEqual(["ERROR"], [e.level for e in entries], err)
        self.assertTrue(entries[0].msg.startswith(prefix), entries[0].msg)
        text = entries[0].msg[len(prefix):]
        raw = [e.text for e in parse_stderr(err) if e.kind == "raw"]
        self.assertEqual([text + "\n"], raw, err)
        return text


class BrokenStatsReplyTest(RepliesCase):
    def test_a_reply_that_is_not_xml_fails(self):
        prefix = ('s3client.GetServiceSubresource({\n  Stats: true,\n  Line: true,\n'
                  '  Start: "",\n  End: ""\n}): ')
        cases = [
            ("cut after a complete item",
             '<?xml version="1.0"?>\n<StatsLineResult><Storage><Item><Date>20170101</Date>'
             '<Size>1024</Size></Item><Item><Date>2017'),
            ("cut mid-tag", "<StatsLineResult><Storage><Item><Da"),
            ("empty body", ""),
            ("HTML page", HTML_PAGE),
            ("garbage", "\x00\x01 not xml at all"),
        ]
        for what, body in cases:
            with self.subTest(what):
                layer.stats_reply = (200, body)
                text = self.assertOneError(self.home.run("stats"), prefix)
                self.assertRegex(text, re.compile(
                    r"^SerializationError: failed to decode S3 XML response\n"
                    r"\tstatus code: 200, request id: .*\n"
                    r"caused by: not well-formed XML: \S.*$", re.S))

    def test_a_well_formed_reply_still_prints(self):
        layer.stats_reply = (200, '<StatsLineResult><Usage><Item><Date>3</Date>'
                                  '<Size>4</Size></Item></Usage></StatsLineResult>')
        status, out, err = self.home.run("stats")
        self.assertEqual((0, b""), (status, out), err)
        self.assertLevels(err, [("INFO", 'OK\n{\n  "storage": null,\n  "usage": [\n    {\n'
                                         '      "date": 3,\n      "size": 4\n    }\n  ],\n'
                                         '  "addition": null,\n  "egress": null\n}')])


class CatalogueReplyTest(RepliesCase):
    def setUp(self):
        super().setUp()
        self.home.write_global({"regions": [{"name": "cn-east-1", "host": layer.endpoint},
                                            {"name": "cn-north-1", "host": "http://x.invalid"}]})

    def test_a_reply_without_a_complete_region_keeps_global_json(self):
        prefix = "s3client.GetServiceSubresource(config): "
        cases = [
            ("empty body", "", r" \(not well-formed XML: no element found\)"),
            ("HTML page", HTML_PAGE, r" \(not well-formed XML: .+\)"),
            ("a well-formed page without regions", "<html><body>moved</body></html>", ""),
            ("the only region cut off",
             "<ServiceCliConfigResult><Regions><Name>cn-west-1</Name><Host>https://w.ex",
             r" \(not well-formed XML: .+\)"),
            ("regions without a name or with an empty name",
             "<ServiceCliConfigResult><Regions><Host>https://g.example</Host></Regions>"
             "<Regions><Name></Name><Host>https://h.example</Host></Regions>"
             "</ServiceCliConfigResult>", ""),
        ]
        for what, body, tail in cases:
            with self.subTest(what):
                before = self.read("global.json")
                layer.global_config_reply = (200, body)
                text = self.assertOneError(self.home.run("config", "update"), prefix)
                self.assertRegex(text, "^" + re.escape(NO_REGION) + tail + "$")
                self.assertEqual(before, self.read("global.json"))
                # The catalogue still serves the next command.
                status, _, err = self.home.run("config", "switch", "cn-east-1")
                self.assertEqual(0, status, err)

    def test_a_cut_reply_keeps_its_complete_regions(self):
        layer.global_config_reply = (
            200, "<ServiceCliConfigResult>"
                 "<Regions><Name>a-1</Name><Host>https://a.example</Host></Regions>"
                 "<Regions><Name>b-2</Name></Regions>"
                 "<Regions><Name>c-3</Name><Host>https://c.exam")
        status, out, err = self.home.run("config", "update")
        self.assertEqual((0, b""), (status, out), err)
        self.assertLevels(err, [("INFO", f"OK ({self.home.file('.aws/global.json')})")])
        text = self.read("global.json").decode()
        self.assertIn('"regions": [\n        {\n            "name": "a-1",\n'
                      '            "host": "https://a.example"\n        },\n'
                      '        {\n            "name": "b-2",\n            "host": null\n'
                      '        }\n    ],', text)
        self.assertNotIn("c-3", text)


class UseWithoutRegionHeaderTest(RepliesCase):
    def test_bucket_without_region_header_gets_the_default_region(self):
        self.home.write_global({"regions": [{"name": "cn-north-1", "host": "http://n.invalid"},
                                            {"name": "cn-east-1", "host": layer.endpoint}]})
        layer.add_rule("HEAD", "/no-region-bucket", status=200, headers={}, times=None)
        status, out, err = self.home.run("config", "use", "no-region-bucket")
        self.assertEqual((0, b""), (status, out), err)
        self.assertLevels(err, [("INFO", "Use default bucket region of cn-east-1"),
                                ("INFO", "OK")])
        self.assertEqual([("HEAD", "/no-region-bucket", 200)],
                         [(r.method, r.path, r.status) for r in settled_requests(1)])
        doc = json.loads(self.read("config.json"))
        self.assertEqual(("cn-east-1", layer.endpoint, "no-region-bucket"),
                         (doc["region"], doc["endpoint"], doc["bucket"]))


class PartialEnvironmentTest(RepliesCase):
    def test_half_a_key_pair_falls_through_to_the_file(self):
        # The file holds the only working key; the environment's half pair
        # would be refused by moto if it were used.
        cases = [
            ("only the key id", {"AWS_ACCESS_KEY_ID": "AKIAENVONLY000000000"}),
            ("only the secret", {"AWS_SECRET_ACCESS_KEY": "env-only-secret"}),
            ("key id and an empty secret",
             {"AWS_ACCESS_KEY_ID": "AKIAENVONLY000000000", "AWS_SECRET_ACCESS_KEY": ""}),
            ("only a session token", {"AWS_SESSION_TOKEN": "env-only-token"}),
        ]
        for what, env in cases:
            with self.subTest(what):
                layer.clear_requests()
                status, out, err = self.home.run("list", env=env)
                self.assertEqual((0, b""), (status, out), err)
                self.assertEqual("OK", log_entries(err)[0].msg, err)
                got = settled_requests(1)
                self.assertEqual([("GET", "/", 200)], [(r.method, r.path, r.status) for r in got])
                self.assertIn(f"Credential={moto.access_key}/", got[0].headers["authorization"])
                self.assertNotIn("x-amz-security-token", got[0].headers)

    def test_no_credentials_names_its_code_once(self):
        env = {"AWS_ACCESS_KEY_ID": "AKIAENVONLY000000000", "AWS_PROFILE": "nope"}
        layer.clear_requests()
        text = self.assertOneError(self.home.run("list", env=env), "s3client.ListBuckets({\n\n}): ")
        self.assertTrue(text.startswith(
            "NoCredentialProviders: no valid credentials found: environment variable "
            "AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not; "), text)
        self.assertEqual(1, text.count("NoCredentialProviders"), text)
        self.assertIn('profile "nope" not found', text)
        self.assertNotIn(moto.secret, text)
        self.assertEqual([], settled_requests(0))


# ---------------------------------------------------------------------------
# TLS: a loopback HTTPS server with a certificate from a throwaway CA.

LISTING = (b'<?xml version="1.0" encoding="UTF-8"?>\n<ListAllMyBucketsResult>'
           b'<Owner><ID>o</ID></Owner><Buckets><Bucket><Name>tls-e2e-bucket</Name>'
           b'<CreationDate>2017-01-01T00:00:00.000Z</CreationDate></Bucket></Buckets>'
           b'</ListAllMyBucketsResult>')


class _TlsHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        with self.server.lock:
            self.server.hits += 1
        self.send_response(200)
        self.send_header("Content-Type", "application/xml")
        self.send_header("Content-Length", str(len(LISTING)))
        self.end_headers()
        self.wfile.write(LISTING)


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _make_ca(folder, name):
    _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
             "-subj", f"/CN={name}", "-keyout", f"{name}.key", "-out", f"{name}.pem",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
    return os.path.join(folder, f"{name}.pem")


@unittest.skipUnless(shutil.which("openssl"), "the openssl command is needed")
class TlsCaTest(E2ECase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="rerizad-tls-")
        d = cls.dir
        cls.ca = _make_ca(d, "test-ca")
        cls.wrong_ca = _make_ca(d, "wrong-ca")
        _openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
                 "-keyout", "server.key", "-out", "server.csr", cwd=d)
        with open(os.path.join(d, "ext.cnf"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                    "extendedKeyUsage=serverAuth\n")
        _openssl("x509", "-req", "-in", "server.csr", "-CA", "test-ca.pem",
                 "-CAkey", "test-ca.key", "-CAcreateserial", "-days", "2",
                 "-extfile", "ext.cnf", "-out", "server.pem", cwd=d)
        # A folder of hashed certificates holding the test CA only.
        cls.hashed = os.path.join(d, "hashed")
        os.makedirs(cls.hashed)
        shutil.copy(cls.ca, os.path.join(cls.hashed, "test-ca.pem"))
        _openssl("rehash", cls.hashed, cwd=d)
        if not any(re.fullmatch(r"[0-9a-f]{8}\.0", n) for n in os.listdir(cls.hashed)):
            raise AssertionError(f"openssl rehash made no link: {os.listdir(cls.hashed)}")

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(d, "server.pem"), os.path.join(d, "server.key"))
        cls.server = ThreadingHTTPServer(("127.0.0.1", 0), _TlsHandler)
        cls.server.daemon_threads = True
        cls.server.lock = threading.Lock()
        cls.server.hits = 0
        cls.server.socket = context.wrap_socket(cls.server.socket, server_side=True)
        cls.endpoint = f"https://127.0.0.1:{cls.server.server_address[1]}"
        cls.thread = threading.Thread(target=cls.server.serve_forever,
                                      kwargs={"poll_interval": 0.1}, daemon=True)
        cls.thread.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()
        cls.thread.join(timeout=10)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def hits(self):
        with self.server.lock:
            return self.server.hits

    def test_ca_settings(self):
        none = {"AWS_CA_BUNDLE": None, "SSL_CERT_FILE": None, "SSL_CERT_DIR": None}
        cases = [
            ("no CA setting", {}, False),
            ("SSL_CERT_FILE", {"SSL_CERT_FILE": self.ca}, True),
            ("SSL_CERT_DIR", {"SSL_CERT_DIR": self.hashed}, True),
            ("AWS_CA_BUNDLE", {"AWS_CA_BUNDLE": self.ca}, True),
            ("a wrong SSL_CERT_FILE", {"SSL_CERT_FILE": self.wrong_ca}, False),
            ("AWS_CA_BUNDLE wins over a wrong SSL_CERT_FILE",
             {"AWS_CA_BUNDLE": self.ca, "SSL_CERT_FILE": self.wrong_ca}, True),
            ("a wrong AWS_CA_BUNDLE wins over SSL_CERT_FILE",
             {"AWS_CA_BUNDLE": self.wrong_ca, "SSL_CERT_FILE": self.ca}, False),
            ("SSL_CERT_FILE wins over SSL_CERT_DIR",
             {"SSL_CERT_FILE": self.wrong_ca, "SSL_CERT_DIR": self.hashed}, False),
        ]
        with Home(endpoint=self.endpoint) as home:
            for what, env, passes in cases:
                with self.subTest(what):
                    before = self.hits()
                    status, out, err = home.run("list", env={**none, **env})
                    if passes:
                        self.assertEqual((0, b""), (status, out), err)
                        self.assertIn('Name:"tls-e2e-bucket"', err)
                        self.assertEqual(before + 1, self.hits())
                    else:
                        self.assertEqual(1, status, err)
                        self.assertRegex(err, r"(?i)certificate")
                        self.assertEqual(before, self.hits())


if __name__ == "__main__":
    unittest.main()
