"""No secret leaves the program: with debug dumps on, every command's standard
output, standard error, audit log and the configuration files are searched
for the secret key, the session token and every request signature the layer
saw.  Credentials files of the wrong form are refused with a clear error."""

import os
import re
import unittest
import urllib.parse

from harness import E2ECase, Home, Layer, backend, log_entries

moto = layer = None

ACCESS_KEY = "AKIASECRETSTEST00001"
SECRET = "SeCrEt/Marker+Xq9Zr7Wv3Lp0Kd5Hs2Nf8Gb4Tj6"
TOKEN = "ToKeN/Marker+FwoGZXIvYXdzEJr//////////wEaDGhKSecret=="
BUCKET = "secrets-bucket"


def setUpModule():
    global moto, layer
    # moto takes any key here; the layer checks every signature, session
    # token included, against our own secret.
    moto = backend(auth=False, access_key=ACCESS_KEY, secret=SECRET)
    layer = Layer.for_backend(moto, verify_all=True).start()
    moto.create_bucket(BUCKET, endpoint=layer.endpoint)
    moto.client().put_object(Bucket=BUCKET, Key="tmp/a", Body=b"a")


def tearDownModule():
    for server in (layer, moto):
        if server:
            server.stop()


def forms(secret):
    """The secret as written and in the escapes it could appear under."""
    return {secret, urllib.parse.quote(secret, safe=""), urllib.parse.quote(secret),
            secret.replace("/", "\\/")}


class Secrets(E2ECase):
    def commands(self, work):
        b = BUCKET
        with open(os.path.join(work, "up.txt"), "wb") as f:
            f.write(b"upload")
        os.makedirs(os.path.join(work, "tree"), exist_ok=True)
        with open(os.path.join(work, "tree", "t.txt"), "wb") as f:
            f.write(b"tree")
        return [
            ["list"],
            ["bucket", "new", "secrets-new"],
            ["bucket", "info", "vuro://secrets-new"],
            ["bucket", "list", f"vuro://{b}"],
            ["object", "put", "--force", "--input", "up.txt", f"vuro://{b}/up.txt"],
            ["object", "get", "--force", "--output", "down.txt", f"vuro://{b}/up.txt"],
            ["object", "get", f"vuro://{b}/up.txt"],
            ["object", "info", f"vuro://{b}/up.txt"],
            ["object", "info", f"vuro://{b}/missing"],  # a failing request
            ["object", "get", "--output", "nothing.txt", f"vuro://{b}/missing"],
            ["copy", "--recursive", "--force", "tree", f"vuro://{b}"],
            ["copy", "--recursive", "--force", f"vuro://{b}", "fetched"],
            ["copy", "--force", f"vuro://{b}/up.txt", f"vuro://{b}/copied.txt"],
            ["object", "remove", f"vuro://{b}/copied.txt"],
            ["bucket", "clean", "--prefix", "tmp/", f"vuro://{b}"],
            ["bucket", "remove", "secrets-new"],
            ["stats", "--start", "20170101", "--end", "20170102"],
            ["config", "update"],
            ["config", "use", b],
            ["config", "current"],
            ["config", "switch", "cn-east-1"],
        ]

    def run_all(self, home, env):
        audit = os.path.join(home.root, "audit")
        os.makedirs(audit, exist_ok=True)
        home.write_config({"endpoint": layer.endpoint, "region": "cn-east-1",
                           "auditlog": audit, "debug": True})
        layer.clear_requests()
        outputs = []
        for args in self.commands(home.workdir):
            r = home.run(*args, env=env)
            self.assertIn(r.status, (0, 1), (args, r.stderr))
            outputs.append((args, "stdout", r.stdout.decode("utf-8", "replace")))
            outputs.append((args, "stderr", r.stderr))
        # The dumps are on: the test sees them, or it would prove nothing.
        self.assertIn("DEBUG: Request s3/PutObject", "".join(t for _, _, t in outputs))
        for name in sorted(os.listdir(audit)):
            with open(os.path.join(audit, name), encoding="utf-8", errors="replace") as f:
                outputs.append((name, "audit", f.read()))
        self.assertTrue(any(w == "audit" and "OK!" in t for _, w, t in outputs))
        for name in ("config.json", "global.json"):
            with open(home.file(".aws/" + name), encoding="utf-8") as f:
                outputs.append((name, "file", f.read()))

        signatures = set()
        for q in layer.requests:
            m = re.search(r"Signature=([0-9a-f]{64})", q.headers.get("authorization", ""))
            if m:
                signatures.add(m.group(1))
        self.assertGreater(len(signatures), 15)
        self.assertTrue(all(q.headers.get("x-amz-security-token") == TOKEN
                            for q in layer.requests if "authorization" in q.headers))
        self.assertNotIn(403, [q.status for q in layer.requests])
        needles = forms(SECRET) | forms(TOKEN) | signatures
        for where, kind, text in outputs:
            for needle in needles:
                self.assertNotIn(needle, text, f"{where} {kind}")

    def test_environment_credentials(self):
        with Home(endpoint=layer.endpoint) as home:
            self.run_all(home, {"AWS_ACCESS_KEY_ID": ACCESS_KEY, "AWS_SECRET_ACCESS_KEY": SECRET,
                                "AWS_SESSION_TOKEN": TOKEN})

    def test_credentials_file(self):
        with Home(endpoint=layer.endpoint) as home:
            home.write_credentials(ACCESS_KEY, SECRET, more=f"aws_session_token = {TOKEN}\n")
            self.run_all(home, None)


class WrongCredentialsFile(E2ECase):
    def test_malformed_files_are_refused_clearly(self):
        cases = [
            ("binary junk", bytes(range(256)) * 4),
            ("no section", f"aws_access_key_id = {ACCESS_KEY}\naws_secret_access_key = {SECRET}\n"),
            ("section without keys", "[default]\n"),
            ("keys without values", "[default]\naws_access_key_id =\naws_secret_access_key =\n"),
            ("only the key id", f"[default]\naws_access_key_id = {ACCESS_KEY}\n"),
            ("other profile only", f"[work]\naws_access_key_id = {ACCESS_KEY}\n"
                                   f"aws_secret_access_key = {SECRET}\n"),
            ("unterminated section", "[default\naws_access_key_id = x\n"),
            ("empty", ""),
            ("a directory", None),
        ]
        for name, content in cases:
            with self.subTest(name), Home(endpoint=layer.endpoint, credentials=False) as home:
                if content is None:
                    os.makedirs(home.file(".aws/credentials"))
                else:
                    home.write_file(".aws/credentials", content)
                layer.clear_requests()
                r = home.run("list")
                self.assertEqual(1, r.status, r.stderr)
                entries = log_entries(r.stderr)
                self.assertTrue(entries, r.stderr)
                self.assertEqual("ERROR", entries[-1].level, r.stderr)
                self.assertRegex(entries[-1].msg, r"credential", r.stderr)
                self.assertNotRegex(r.stderr, r"(?i)sanitizer|terminate|abort|segmentation")
                self.assertNotIn(SECRET, r.stderr)
                self.assertEqual([], layer.requests)


if __name__ == "__main__":
    unittest.main()
