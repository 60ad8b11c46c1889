"""The fault matrix: every command that reaches the service, run through our
fault proxy (program -> FaultProxy -> Layer -> moto) against each fault that
applies to its main request, with the outcome stated per fault.

Outcomes:
  OK_RETRIED  the fault is met once, the request is sent again and the
              command succeeds (two attempts)
  OK_WAITED   a stall shorter than the client's limits: one attempt, success
  OK_RESIGNED a clock-skew refusal, corrected from the reply's Date: success,
              the second attempt signed with the server's clock
  FAILED      exit status 1 with an ERROR line naming the fault, after one
              retry (two attempts); local and stored state unchanged
  FAILED_NOW  as FAILED, but without a retry (one attempt): what cannot or
              should not be sent again
"""

import collections
import datetime
import hashlib
import itertools
import json
import os
import random
import signal
import subprocess
import time
import unittest

import faults
from faults import FaultProxy
from harness import NSS_WRAPPER, E2ECase, Home, Layer, backend, log_entries, rerizad_bin

FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"

moto = layer = proxy = None
_ids = itertools.count()


def setUpModule():
    global moto, layer, proxy
    # moto's own signature check refuses some right signatures (a "/" in a
    # query value); the layer checks every signature instead.
    moto = backend(auth=False)
    layer = Layer.for_backend(moto, verify_all=True).start()
    proxy = FaultProxy(layer.port).start()


def tearDownModule():
    for server in (proxy, layer, moto):
        if server:
            server.stop()


OK_RETRIED, OK_WAITED, OK_RESIGNED, FAILED, FAILED_NOW = (
    "ok after retry", "ok after waiting", "ok after re-signing", "fails after retry",
    "fails at once")

# name -> (kind and arguments of the fault rule, outcome, text the error names)
FAULTS = {
    "connection cut before reply, once": (dict(kind="drop"), OK_RETRIED, None),
    "connection cut before reply, always": (dict(kind="drop", times=None), FAILED,
                                            "Empty reply from server"),
    "500 InternalError once": (dict(kind="status", status=500, body=faults.INTERNAL[1]),
                               OK_RETRIED, None),
    "502 always": (dict(kind="status", status=502, times=None), FAILED, "status code: 502"),
    "503 always": (dict(kind="status", status=503, body=faults.UNAVAILABLE[1], times=None),
                   FAILED, "status code: 503"),
    "504 once": (dict(kind="status", status=504), OK_RETRIED, None),
    "SlowDown once": (dict(kind="status", status=503, body=faults.SLOWDOWN[1]), OK_RETRIED, None),
    "SlowDown always": (dict(kind="status", status=503, body=faults.SLOWDOWN[1], times=None),
                        FAILED, "status code: 503"),
    "RequestTimeout once": (dict(kind="status", status=400, body=faults.REQUEST_TIMEOUT[1]),
                            OK_RETRIED, None),
    "403 AccessDenied": (dict(kind="status", status=403, body=faults.ACCESS_DENIED[1],
                              times=None), FAILED_NOW, "status code: 403"),
    "200 with <Error> once": (dict(kind="status", status=200, body=faults.OK_WITH_ERROR[1]),
                              OK_RETRIED, None),
    "200 with <Error> always": (dict(kind="status", status=200, body=faults.OK_WITH_ERROR[1],
                                     times=None), FAILED, "InternalError: We encountered"),
    "reply body cut midway, once": (dict(kind="cut_reply"), None, None),
    "body shorter than Content-Length, once": (dict(kind="short_body"), None, None),
    "upload cut midway, once": (dict(kind="cut_upload"), OK_RETRIED, None),
    "stall 1s": (dict(kind="stall", seconds=1.0), OK_WAITED, None),
    "stall 1s then cut, once": (dict(kind="stall", seconds=1.0, then="drop"), OK_RETRIED, None),
    "clock 2h ahead": (dict(kind="skew", shift=7200, times=None), OK_RESIGNED, None),
}

# The faults that need a reply body, an XML reply or an upload body.
BODY_FAULTS = {"reply body cut midway, once", "body shorter than Content-Length, once"}
# Faults told by an error document, which replies to HEAD cannot carry.
DOCUMENT_FAULTS = {"RequestTimeout once"}
XML_FAULTS = {"200 with <Error> once", "200 with <Error> always"}
UPLOAD_FAULTS = {"upload cut midway, once"}
STALL_FAULTS = {"stall 1s", "stall 1s then cut, once"}
# The proxy plays a server whose clock is off; a real server behind it (the
# gateway) checks the re-signed request against its own, right clock and
# refuses it, so these run in front of moto only.
SKEW_FAULTS = {"clock 2h ahead"}


def applicable(cmd, name):
    """The outcome of fault `name` on command `cmd`, None when it does not
    apply to the command's main request."""
    _, outcome, _ = FAULTS[name]
    if name in BODY_FAULTS:
        # An XML reply is held whole and can be asked for again. A download
        # goes on from the first byte that did not come; a reply that claimed
        # more bytes than the object has is refused when the rest is asked for.
        if cmd.get("reply") == "data":
            return OK_RETRIED if name == "reply body cut midway, once" else FAILED
        return {"xml": OK_RETRIED}.get(cmd.get("reply"))
    if name in XML_FAULTS and cmd.get("reply") != "xml":
        return None
    if name in UPLOAD_FAULTS and not cmd.get("upload"):
        return None
    if name in STALL_FAULTS and not cmd.get("stall"):
        return None
    if name in DOCUMENT_FAULTS and cmd["target"](collections.defaultdict(str))[0] == "HEAD":
        return None
    if name in SKEW_FAULTS and moto.kind != "moto":
        return None  # see SKEW_FAULTS
    return outcome


def fault_text(name, cmd):
    text = FAULTS[name][2]
    if name in BODY_FAULTS:
        return "status code: 416" if cmd.get("reply") == "data" else "transfer closed with"
    return text


def listing(t):
    return sorted(os.listdir(t.dir))


class FaultCase(E2ECase):
    def setUp(self):
        self.home = Home(endpoint=proxy.endpoint, access_key=moto.access_key,
                         secret=moto.secret)
        self.addCleanup(self.home.cleanup)
        self.audit_dir = os.path.join(self.home.root, "audit")
        os.makedirs(self.audit_dir)
        self.home.write_config({"endpoint": proxy.endpoint, "region": "cn-east-1",
                                "auditlog": self.audit_dir})
        self.home.write_global({"regions": [{"name": "cn-east-1", "host": proxy.endpoint}],
                                "created_at": "2017-03-01T14:05:09+08:00",
                                "updated_at": "2017-03-01T14:05:09+08:00"})
        self.s3 = moto.client()
        proxy.clear()
        layer.clear_rules()

    # -- helpers ---------------------------------------------------------------
    def bucket(self, objs=None, stem="flt"):
        name = f"{stem}-{next(_ids)}"
        moto.create_bucket(name, endpoint=layer.endpoint)  # the layer learns its region
        for key, data in (objs or {}).items():
            self.s3.put_object(Bucket=name, Key=key, Body=data)
        return name

    def keys(self, bucket):
        return sorted(o["Key"] for o in self.s3.list_objects(Bucket=bucket).get("Contents", []))

    def body(self, bucket, key):
        return self.s3.get_object(Bucket=bucket, Key=key)["Body"].read()

    def exists(self, bucket):
        try:
            self.s3.head_bucket(Bucket=bucket)
            return True
        except self.s3.exceptions.ClientError:
            return False

    def new_dir(self):
        path = os.path.join(self.home.workdir, f"d{next(_ids)}")
        os.makedirs(path)
        return path

    def write(self, path, data):
        with open(path, "wb") as f:
            f.write(data)
        return path

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def assertFailedWith(self, r, text, status=1):
        """The run ended with `status` and an ERROR or WARN line that names
        the fault (the last one unless the command goes on after it)."""
        self.assertEqual(status, r.status, r.stderr)
        entries = [e for e in log_entries(r.stderr) if e.level in ("ERROR", "WARN")]
        self.assertTrue(entries, r.stderr)
        if status == 1:
            self.assertEqual(entries[-1].msg, log_entries(r.stderr)[-1].msg, r.stderr)
        if text:
            self.assertIn(text, entries[-1].msg)

    # -- the matrix --------------------------------------------------------------
    def run_matrix(self, commands):
        for cmd in commands:
            for name in FAULTS:
                outcome = applicable(cmd, name)
                if outcome is None:
                    continue
                with self.subTest(command=cmd["name"], fault=name, outcome=outcome):
                    proxy.clear()
                    ctx = cmd["setup"](self)
                    method, path, query = cmd["target"](ctx)
                    fault = dict(FAULTS[name][0])
                    kind = fault.pop("kind")
                    proxy.add(kind, method=method, path=path, query=query, **fault)
                    started = time.monotonic()
                    r = self.home.run(*cmd["args"](ctx), timeout=60)
                    took = time.monotonic() - started
                    attempts = [q for q in proxy.requests if q.method == method
                                and faults.re.fullmatch(path, q.path)
                                and (query is None or faults.re.fullmatch(query, q.query))]
                    if outcome in (OK_RETRIED, OK_WAITED, OK_RESIGNED):
                        self.assertEqual(0, r.status, r.stderr)
                        self.assertEqual(1 if outcome == OK_WAITED else 2, len(attempts),
                                         attempts)
                        cmd["ok"](self, ctx, r)
                    else:
                        self.assertFailedWith(r, fault_text(name, cmd),
                                              cmd.get("failure_status", 1))
                        self.assertEqual(2 if outcome == FAILED else 1, len(attempts), attempts)
                        cmd["kept"](self, ctx, r)
                    if outcome == OK_WAITED:
                        self.assertGreaterEqual(took, 1.0)
                    if outcome == OK_RESIGNED:
                        self.assertSignedNear(attempts[1], FAULTS[name][0]["shift"])

    def assertSignedNear(self, request, shift):
        signed = datetime.datetime.strptime(request.headers["x-amz-date"], "%Y%m%dT%H%M%SZ")
        want = datetime.datetime.utcnow() + datetime.timedelta(seconds=shift)
        self.assertLess(abs((signed - want).total_seconds()), 120, request.headers["x-amz-date"])


def nothing_kept(t, ctx, r):
    """Commands that change nothing: the error line is the whole check."""


# ---------------------------------------------------------------------------


def in_stderr(text_of):
    def ok(t, ctx, r):
        t.assertIn(text_of(ctx), r.stderr)
    return ok


BIG = random.Random(7).randbytes(2 * 1024 * 1024 + 17)


class Service(FaultCase):
    def test_list_config_and_stats(self):
        def use_setup(t):
            ctx = {"b": t.bucket()}
            ctx["before"] = t.read(t.home.file(".aws/config.json"))
            return ctx

        def use_ok(t, ctx, r):
            t.assertEqual(ctx["b"], json.loads(t.read(t.home.file(".aws/config.json")))["bucket"])

        def use_fallback(t, ctx, r):
            # A failed lookup is not fatal here: the bucket becomes the
            # default with the default region.
            doc = json.loads(t.read(t.home.file(".aws/config.json")))
            t.assertEqual((ctx["b"], "cn-east-1", proxy.endpoint),
                          (doc["bucket"], doc["region"], doc["endpoint"]))
            t.assertEqual("Use default bucket region of cn-east-1", log_entries(r.stderr)[-2].msg)

        def update_setup(t):
            return {"before": t.read(t.home.file(".aws/global.json"))}

        def update_ok(t, ctx, r):
            doc = json.loads(t.read(t.home.file(".aws/global.json")))
            t.assertEqual(["cn-east-1", "cn-north-1"], [g["name"] for g in doc["regions"]])
            t.assertEqual({layer.endpoint}, {g["host"] for g in doc["regions"]})

        def update_kept(t, ctx, r):
            t.assertEqual(ctx["before"], t.read(t.home.file(".aws/global.json")))
            t.assertEqual(["config.json", "credentials", "global.json"],
                          sorted(os.listdir(t.home.aws)))

        self.run_matrix([
            dict(name="list", setup=lambda t: {"b": t.bucket()}, args=lambda c: ["list"],
                 target=lambda c: ("GET", "/", ""), reply="xml", stall=True,
                 ok=in_stderr(lambda c: f'Name:"{c["b"]}"'), kept=nothing_kept),
            dict(name="config use", setup=use_setup, args=lambda c: ["config", "use", c["b"]],
                 target=lambda c: ("HEAD", f"/{c['b']}", None), ok=use_ok, kept=use_fallback,
                 failure_status=0),
            dict(name="config update", setup=update_setup, args=lambda c: ["config", "update"],
                 target=lambda c: ("GET", "/", "globalConfig="), reply="xml", stall=True,
                 ok=update_ok, kept=update_kept),
            dict(name="stats", setup=lambda t: {},
                 args=lambda c: ["stats", "--start", "20170101", "--end", "20170102"],
                 target=lambda c: ("GET", "/", ".*stats=.*"), reply="xml",
                 ok=in_stderr(lambda c: "1024"), kept=nothing_kept),
        ])


class Buckets(FaultCase):
    def test_bucket_commands(self):
        def gone(t, ctx, r):
            t.assertFalse(t.exists(ctx["b"]))

        def there(t, ctx, r):
            t.assertTrue(t.exists(ctx["b"]))

        def clean_ok(t, ctx, r):
            t.assertEqual(["keep"], t.keys(ctx["b"]))

        def clean_kept(t, ctx, r):
            t.assertEqual(["keep", "tmp/a", "tmp/b"], t.keys(ctx["b"]))

        self.run_matrix([
            dict(name="bucket list", setup=lambda t: {"b": t.bucket({"k1": b"1"})},
                 args=lambda c: ["bucket", "list", f"vuro://{c['b']}"],
                 target=lambda c: ("GET", f"/{c['b']}", None), reply="xml", stall=True,
                 ok=in_stderr(lambda c: 'k1 ("c4ca4238a0b923820dcc509a6f75849b")'), kept=nothing_kept),
            dict(name="bucket new", setup=lambda t: {"b": f"flt-new-{next(_ids)}"},
                 args=lambda c: ["bucket", "new", c["b"]],
                 target=lambda c: ("PUT", f"/{c['b']}", None), upload=True, ok=there, kept=gone),
            dict(name="bucket info", setup=lambda t: {"b": t.bucket()},
                 args=lambda c: ["bucket", "info", f"vuro://{c['b']}"],
                 target=lambda c: ("HEAD", f"/{c['b']}", None),
                 ok=in_stderr(lambda c: '"region": "cn-east-1"'), kept=nothing_kept),
            dict(name="bucket remove", setup=lambda t: {"b": t.bucket()},
                 args=lambda c: ["bucket", "remove", c["b"]],
                 target=lambda c: ("DELETE", f"/{c['b']}", None), ok=gone, kept=there),
            dict(name="bucket clean",
                 setup=lambda t: {"b": t.bucket({"tmp/a": b"a", "tmp/b": b"b", "keep": b"k"})},
                 args=lambda c: ["bucket", "clean", "--prefix", "tmp/", f"vuro://{c['b']}"],
                 target=lambda c: ("GET", f"/{c['b']}", ".*prefix=tmp.*"), reply="xml",
                 ok=clean_ok, kept=clean_kept),
        ])

    def test_clean_goes_on_after_a_failed_deletion(self):
        b = self.bucket({"tmp/a": b"a", "tmp/b": b"b", "tmp/c": b"c"})
        proxy.reply(faults.UNAVAILABLE, method="DELETE", path=f"/{b}/tmp/b", times=None)
        r = self.home.run("bucket", "clean", "--prefix", "tmp/", f"vuro://{b}")
        self.assertEqual(1, r.status, r.stderr)
        self.assertEqual(["tmp/b"], self.keys(b))
        errors = [e.msg for e in log_entries(r.stderr) if e.level == "ERROR"]
        self.assertEqual(2, len(errors), r.stderr)
        self.assertTrue(errors[0].startswith(f"s3client.DeleteObject(vuro://{b}/tmp/b): "
                                             "ServiceUnavailable"), errors[0])
        self.assertEqual("1 object could not be removed", errors[1])
        self.assertEqual(2, proxy.count("DELETE", f"/{b}/tmp/b"))

    def test_clean_stops_on_a_failed_listing_page(self):
        objs = {f"tmp/{i:03d}": b"x" for i in range(103)}
        b = self.bucket(objs)
        proxy.reply(faults.UNAVAILABLE, method="GET", path=f"/{b}", query=".*&marker=[^&]+&.*",
                    times=None)
        r = self.home.run("bucket", "clean", "--prefix", "tmp/", f"vuro://{b}", timeout=120)
        self.assertFailedWith(r, "status code: 503")
        self.assertTrue(log_entries(r.stderr)[-1].msg.startswith("s3client.ListObjects("))
        # The first page went; the rest stays, and nothing was deleted after
        # the failed listing.
        self.assertEqual(sorted(objs)[100:], self.keys(b))
        self.assertEqual(100, proxy.count("DELETE"))
        self.assertEqual("GET", proxy.requests[-1].method)


class Objects(FaultCase):
    def test_object_commands(self):
        def put_setup(t):
            d = t.new_dir()
            return {"b": t.bucket(), "f": t.write(os.path.join(d, "big.bin"), BIG)}

        def put_ok(t, ctx, r):
            t.assertEqual(hashlib.sha256(BIG).hexdigest(),
                          hashlib.sha256(t.body(ctx["b"], "up")).hexdigest())

        def put_kept(t, ctx, r):
            t.assertEqual([], t.keys(ctx["b"]))

        def get_setup(t):
            d = t.new_dir()
            out = t.write(os.path.join(d, "out.bin"), b"old content")
            return {"b": t.bucket({"obj": BIG}), "dir": d, "out": out}

        def get_ok(t, ctx, r):
            t.assertEqual(BIG, t.read(ctx["out"]))
            t.assertEqual(["out.bin"], sorted(os.listdir(ctx["dir"])))

        def get_kept(t, ctx, r):
            t.assertEqual(b"old content", t.read(ctx["out"]))
            t.assertEqual(["out.bin"], sorted(os.listdir(ctx["dir"])))

        def obj_there(t, ctx, r):
            t.assertEqual(["obj"], t.keys(ctx["b"]))

        def obj_gone(t, ctx, r):
            t.assertEqual([], t.keys(ctx["b"]))

        self.run_matrix([
            dict(name="object put", setup=put_setup,
                 args=lambda c: ["object", "put", "--input", c["f"], f"vuro://{c['b']}/up"],
                 target=lambda c: ("PUT", f"/{c['b']}/up", None), upload=True, stall=True,
                 ok=put_ok, kept=put_kept),
            dict(name="object get", setup=get_setup,
                 args=lambda c: ["object", "get", "--force", "--output", c["out"],
                                 f"vuro://{c['b']}/obj"],
                 target=lambda c: ("GET", f"/{c['b']}/obj", None), reply="data", stall=True,
                 ok=get_ok, kept=get_kept),
            dict(name="object info", setup=lambda t: {"b": t.bucket({"obj": b"123"})},
                 args=lambda c: ["object", "info", f"vuro://{c['b']}/obj"],
                 target=lambda c: ("HEAD", f"/{c['b']}/obj", None),
                 ok=in_stderr(lambda c: "ContentLength: 3"), kept=nothing_kept),
            dict(name="object remove", setup=lambda t: {"b": t.bucket({"obj": b"123"})},
                 args=lambda c: ["object", "remove", f"vuro://{c['b']}/obj"],
                 target=lambda c: ("DELETE", f"/{c['b']}/obj", None), ok=obj_gone,
                 kept=obj_there),
        ])

    def test_download_to_standard_output_goes_on_after_a_cut(self):
        b = self.bucket({"obj": BIG})
        proxy.add("cut_reply", method="GET", path=f"/{b}/obj", at=len(BIG) // 2)
        r = self.home.run("object", "get", f"vuro://{b}/obj")
        self.assertEqual(0, r.status, r.stderr)
        self.assertEqual(BIG, r.stdout)
        first, second = [q for q in proxy.requests if q.method == "GET" and q.path == f"/{b}/obj"]
        self.assertNotIn("range", first.headers)
        self.assertEqual(f"bytes={len(BIG) // 2}-{len(BIG) - 1}", second.headers["range"])
        self.assertEqual(self.s3.head_object(Bucket=b, Key="obj")["ETag"],
                         second.headers["if-match"])


class Copies(FaultCase):
    def test_copy_in_three_directions(self):
        def up_setup(t):
            d = t.new_dir()
            t.write(os.path.join(d, "big.bin"), BIG)
            return {"dir": d, "d": t.bucket()}

        def up_ok(t, ctx, r):
            t.assertEqual(BIG, t.body(ctx["d"], "up"))

        def up_kept(t, ctx, r):
            t.assertEqual([], t.keys(ctx["d"]))

        def down_setup(t):
            d = t.new_dir()
            t.write(os.path.join(d, "out.bin"), b"old content")
            return {"dir": d, "b": t.bucket({"obj": BIG})}

        def down_ok(t, ctx, r):
            t.assertEqual(BIG, t.read(os.path.join(ctx["dir"], "out.bin")))
            t.assertEqual(["out.bin"], sorted(os.listdir(ctx["dir"])))

        def down_kept(t, ctx, r):
            t.assertEqual(b"old content", t.read(os.path.join(ctx["dir"], "out.bin")))
            t.assertEqual(["out.bin"], sorted(os.listdir(ctx["dir"])))

        def s2s_setup(t):
            return {"b": t.bucket({"obj": b"server side"}), "d": t.bucket()}

        def s2s_ok(t, ctx, r):
            t.assertEqual(b"server side", t.body(ctx["d"], "cp"))

        def s2s_kept(t, ctx, r):
            t.assertEqual([], t.keys(ctx["d"]))

        self.run_matrix([
            dict(name="copy local to storage", setup=up_setup,
                 args=lambda c: ["copy", os.path.join(c["dir"], "big.bin"), f"vuro://{c['d']}/up"],
                 target=lambda c: ("PUT", f"/{c['d']}/up", None), upload=True, ok=up_ok,
                 kept=up_kept),
            dict(name="copy storage to local", setup=down_setup,
                 args=lambda c: ["copy", "--force", f"vuro://{c['b']}/obj",
                                 os.path.join(c["dir"], "out.bin")],
                 target=lambda c: ("GET", f"/{c['b']}/obj", None), reply="data", stall=True,
                 ok=down_ok, kept=down_kept),
            dict(name="copy storage to storage", setup=s2s_setup,
                 args=lambda c: ["copy", f"vuro://{c['b']}/obj", f"vuro://{c['d']}/cp"],
                 target=lambda c: ("PUT", f"/{c['d']}/cp", None), reply="xml", ok=s2s_ok,
                 kept=s2s_kept),
        ])

    def test_recursive_copies_stop_at_the_first_failed_object(self):
        files = {"a": b"A", "b": b"B", "c": b"C"}
        src = self.bucket(files)
        cases = [
            ("upload", lambda d, dst: ["copy", "--recursive", d, f"vuro://{dst}"],
             "PUT", "/{dst}/b"),
            ("download", lambda d, dst: ["copy", "--recursive", f"vuro://{src}",
                                         os.path.join(d, "out")], "GET", f"/{src}/b"),
            ("server side", lambda d, dst: ["copy", "--recursive", f"vuro://{src}",
                                            f"vuro://{dst}"], "PUT", "/{dst}/b"),
        ]
        for name, args, method, path in cases:
            with self.subTest(name):
                proxy.clear()
                d = self.new_dir()
                for k, v in files.items():
                    self.write(os.path.join(d, k), v)
                dst = self.bucket()
                path = path.replace("{dst}", dst)
                proxy.reply(faults.UNAVAILABLE, method=method, path=path, times=None)
                r = self.home.run(*args(d, dst))
                self.assertFailedWith(r, "status code: 503")
                self.assertEqual(2, proxy.count(method, path))
                if name == "download":
                    self.assertEqual(["a"], sorted(os.listdir(os.path.join(d, "out"))))
                    self.assertEqual(0, proxy.count("GET", f"/{src}/c"))
                else:
                    self.assertEqual(["a"], self.keys(dst))
                    self.assertEqual(0, proxy.count("PUT", f"/{dst}/c"))

    def test_a_program_clock_hours_ahead_is_corrected_from_the_server(self):
        # The program runs two hours ahead (libfaketime) and the server's
        # clock is right.  The gateway refuses the first request by itself;
        # moto checks no clock, so in front of it the proxy plays a server
        # with the right time.
        self.assertTrue(os.path.exists(FAKETIME_LIB), f"{FAKETIME_LIB} (package libfaketime)")
        d = self.new_dir()
        for k in "ab":
            self.write(os.path.join(d, k), k.encode())
        dst = self.bucket()
        layer.clear_requests()
        if moto.kind == "moto":
            proxy.add("skew", shift=0, times=None)
        r = self.home.run("copy", "--recursive", d, f"vuro://{dst}", env={
            "LD_PRELOAD": f"{NSS_WRAPPER}:{FAKETIME_LIB}", "FAKETIME": "+2h",
            "FAKETIME_DONT_FAKE_MONOTONIC": "1"})
        self.assertEqual(0, r.status, r.stderr)
        self.assertEqual(["a", "b"], self.keys(dst))
        sent = [(q.method, q.path) for q in proxy.requests]
        self.assertEqual([("HEAD", f"/{dst}")] * 2 + [("PUT", f"/{dst}/a"), ("PUT", f"/{dst}/b")],
                         sent)
        self.assertSignedNear(proxy.requests[0], 7200)
        for q in proxy.requests[1:]:
            self.assertSignedNear(q, 0)
        if moto.kind != "moto":
            self.assertEqual([403, 200, 200, 200], [q.status for q in layer.requests])

    def test_clock_skew_is_corrected_once_for_the_whole_run(self):
        if moto.kind != "moto":
            self.skipTest("a faked server clock needs a server that checks none (see SKEW_FAULTS)")
        d = self.new_dir()
        for k in "abc":
            self.write(os.path.join(d, k), k.encode())
        dst = self.bucket()
        proxy.add("skew", shift=-3 * 3600, times=None)
        r = self.home.run("copy", "--recursive", d, f"vuro://{dst}")
        self.assertEqual(0, r.status, r.stderr)
        self.assertEqual(["a", "b", "c"], self.keys(dst))
        self.assertEqual([None] * 4, [q.fault for q in proxy.requests[1:]])
        self.assertEqual("skew", proxy.requests[0].fault)


class ConfigFiles(FaultCase):
    """config.json and global.json are replaced whole or not at all, even when
    the process is killed while it writes them."""

    def start(self, *args):
        return subprocess.Popen([rerizad_bin(), *args], env=self.home.env(),
                                cwd=self.home.workdir, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)

    def wait_for_request(self, proc, timeout=10):
        deadline = time.monotonic() + timeout
        while not proxy.requests:
            self.assertIsNone(proc.poll(), "the program ended before its request")
            self.assertLess(time.monotonic(), deadline, "no request arrived")
            time.sleep(0.02)

    def test_killed_while_waiting_for_a_stalled_reply(self):
        for args, name in ((["config", "update"], "global.json"),
                           (["config", "use", self.bucket()], "config.json")):
            with self.subTest(args[1]):
                proxy.clear()
                before = self.read(self.home.file(".aws/" + name))
                proxy.add("stall", seconds=30, then="drop")
                proc = self.start(*args)
                self.wait_for_request(proc)
                proc.send_signal(signal.SIGKILL)
                proc.wait(timeout=10)
                self.assertEqual(before, self.read(self.home.file(".aws/" + name)))
                self.assertEqual(["config.json", "credentials", "global.json"],
                                 sorted(os.listdir(self.home.aws)))

    def test_killed_at_random_moments_leaves_the_old_or_the_new_document(self):
        rng = random.Random(20170301)
        aws = self.home.aws
        for args, name, new in (
                (["config", "update"], "global.json",
                 lambda doc: {g["host"] for g in doc["regions"]} == {layer.endpoint}),
                (["config", "use", "flt-kill"], "config.json",
                 lambda doc: doc["bucket"] == "flt-kill")):
            moto.create_bucket("flt-kill", endpoint=layer.endpoint) if name == "config.json" \
                and not self.exists("flt-kill") else None
            seen = {"old": 0, "new": 0}
            for _ in range(25):
                path = os.path.join(aws, name)
                before = self.read(path)
                proc = self.start(*args)
                time.sleep(rng.uniform(0.0, 0.15))
                proc.send_signal(signal.SIGKILL)
                proc.wait(timeout=10)
                after = self.read(path)
                doc = json.loads(after)  # complete JSON, never a torn file
                if after == before:
                    seen["old"] += 1
                else:
                    self.assertTrue(new(doc), after)
                    seen["new"] += 1
                    # start the next run from the old document again
                    self.write(path, before)
                for stray in os.listdir(aws):
                    if stray.startswith("."):  # temporary files of killed writes
                        os.remove(os.path.join(aws, stray))
            with self.subTest(name, seen=seen):
                self.assertEqual(25, seen["old"] + seen["new"])


if __name__ == "__main__":
    unittest.main()
