"""The config group: current, switch, use and update, run as a user would,
against our layer in front of moto (signatures checked)."""

import datetime
import json
import os
import re
import time
import unittest

from harness import E2ECase, Home, Layer, backend, log_entries, parse_stderr, s3_error_xml

moto = layer = None

INIT_DEFAULT = "Initialize s3 client with default configuration."
EMPTY_REGION = "The name of region cannot be empty!"
EMPTY_BUCKET = "The name of bucket cannot be empty!"
INVALID_REGION = "Invalid torva storage region"
CONFIG_KEYS = ["endpoint", "region", "bucket", "auditlog", "debug", "created_at", "updated_at"]
GLOBAL_KEYS = ["regions", "created_at", "updated_at"]
RFC3339 = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?(Z|[+-]\d\d:\d\d)")
NORTH_HOST = "http://127.0.0.1:9/north"  # never contacted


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
    """The layer's requests once `count` have been recorded: the layer
    records a request after its reply is written, so the program may end
    before the record lands."""
    deadline = time.monotonic() + timeout
    while len(layer.requests) < count and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.05)  # and no more arrive
    return layer.requests


def ordered(text):
    """A JSON document as nested lists of (key, value) pairs, keeping order."""
    return json.loads(text, object_pairs_hook=list)


def instant(text):
    """An RFC 3339 text as a comparable (UTC datetime to the second, nanos)."""
    m = re.fullmatch(r"(.{19})(?:\.(\d+))?(Z|[+-]\d\d:\d\d)", text)
    seconds = datetime.datetime.fromisoformat(m.group(1) + m.group(3).replace("Z", "+00:00"))
    return seconds.astimezone(datetime.timezone.utc), int((m.group(2) or "").ljust(9, "0"))


def regions_xml(regions, root="ServiceCliConfigResult"):
    parts = []
    for name, host in regions:
        inner = ""
        if name is not None:
            inner += f"<Name>{name}</Name>"
        if host is not None:
            inner += f"<Host>{host}</Host>"
        parts.append(f"<Regions>{inner}</Regions>")
    return f'<?xml version="1.0" encoding="UTF-8"?>\n<{root}>{"".join(parts)}</{root}>'


class ConfigCase(E2ECase):
    def setUp(self):
        layer.clear_requests()
        layer.clear_rules()
        layer.global_config_reply = None
        self.addCleanup(setattr, layer, "global_config_reply", None)

    def new_home(self, config="default", catalogue=True):
        """A home whose client talks to the layer; with `catalogue`, a
        global.json whose cn-east-1 is the layer and cn-north-1 a dead host."""
        home = Home(endpoint=layer.endpoint, access_key=moto.access_key, secret=moto.secret,
                    config=config)
        self.addCleanup(home.cleanup)
        if catalogue:
            home.write_global({"regions": [{"name": "cn-east-1", "host": layer.endpoint},
                                           {"name": "cn-north-1", "host": NORTH_HOST}]})
        return home

    def read(self, home, name):
        with open(home.file(".aws/" + name), "rb") as f:
            return f.read().decode()

    def assertRecordFile(self, text, keys):
        """A file as Flush writes it: keys in order, four-blank indentation,
        no line break at the end; returns it decoded."""
        self.assertFalse(text.endswith("\n"), repr(text))
        doc = ordered(text)
        self.assertEqual(keys, [k for k, _ in doc])
        canonical = json.dumps(json.loads(text), indent=4, ensure_ascii=False)
        for c in "<>&":
            canonical = canonical.replace(c, "\\u%04x" % ord(c))
        self.assertEqual(canonical, text)
        values = dict(doc)
        for key in ("created_at", "updated_at"):
            self.assertRegex(values[key], RFC3339)
            self.assertNotEqual("0001-01-01T00:00:00Z", values[key])
        return json.loads(text)

    def assertFailed(self, result, error, logs, help_of=None, home=None):
        """Status 1; exactly `logs` logged, then the error text on its own
        line; standard output holds the help screen of `help_of` (a command
        path under config) or nothing."""
        status, out, err = result
        self.assertEqual(1, status, err)
        self.assertLevels(err, logs)
        tail = [e for e in parse_stderr(err) if e.kind == "raw"]
        self.assertEqual([error + "\n"], [e.text for e in tail], err)
        if help_of is None:
            self.assertEqual(b"", out)
        else:
            screen = home.run("config", help_of, "--help")
            self.assertEqual(0, screen.status)
            self.assertEqual(screen.stdout, out)
            self.assertIn(b"config " + help_of.encode(), out)


class CurrentAndSwitchTest(ConfigCase):
    def test_current_before_and_after_writes(self):
        home = self.new_home(config=None, catalogue=False)
        path = home.file(".aws/config.json")
        missing = f"open {path}: No such file or directory"
        self.assertFailed(home.run("config", "current"), missing,
                          [("INFO", INIT_DEFAULT), ("ERROR", f"os.ReadFile({path}): {missing}")])
        self.assertFalse(os.path.exists(path))

        status, out, err = home.run("config", "switch", "cn-north-1")
        self.assertEqual((0, b""), (status, out), err)
        self.assertLevels(err, [("INFO", INIT_DEFAULT), ("INFO", "OK")])
        first_text = self.read(home, "config.json")
        first = self.assertRecordFile(first_text, CONFIG_KEYS)
        self.assertEqual("cn-north-1", first["region"])
        self.assertRegex(first["endpoint"], r"https://\S+")
        self.assertEqual(("", "", False), (first["bucket"], first["auditlog"], first["debug"]))
        self.assertEqual(first["created_at"], first["updated_at"])

        # The file as stored, after "OK (path)"; no default notice any more.
        status, out, err = home.run("config", "current", "extra", "args")
        self.assertEqual((0, b""), (status, out), err)
        self.assertLevels(err, [("INFO", f"OK ({path})\n{first_text}")])

        # A later write keeps created_at and moves updated_at.
        status, _, err = home.run("config", "switch", "cn-east-1")
        self.assertEqual(0, status, err)
        second = self.assertRecordFile(self.read(home, "config.json"), CONFIG_KEYS)
        self.assertEqual("cn-east-1", second["region"])
        self.assertNotEqual(first["endpoint"], second["endpoint"])
        self.assertEqual(first["created_at"], second["created_at"])
        self.assertGreater(instant(second["updated_at"]), instant(first["updated_at"]))

    def test_current_prints_the_stored_bytes_unchanged(self):
        home = self.new_home(config=None, catalogue=False)
        # Start-up fails on a broken file, so only its exact bytes are at stake
        # on a file it accepts: odd spacing, other key case, unknown keys.
        text = '{ "Bucket" : "photos" ,"unknown":[1, 2],\n\n"REGION":"cn-north-1"}\n\n'
        home.write_config(text)
        status, out, err = home.run("config", "current")
        self.assertEqual((0, b""), (status, out), err)
        self.assertLevels(err, [("INFO", f"OK ({home.file('.aws/config.json')})\n" +
                                 text[:-1])])
        self.assertTrue(err.endswith(text + "\x1b[0m"), repr(err))

    def test_switch_trims_blanks_and_ignores_a_second_argument(self):
        for args in (["cn-north-1"], ["  cn-north-1\t"], ["\ncn-north-1 "],
                     ["cn-north-1", "cn-east-1"], ["\u3000cn-north-1\u00a0"]):
            with self.subTest(args=args):
                home = self.new_home()
                status, out, err = home.run("config", "switch", *args)
                self.assertEqual((0, b""), (status, out), err)
                self.assertLevels(err, [("INFO", "OK")])
                doc = self.assertRecordFile(self.read(home, "config.json"), CONFIG_KEYS)
                self.assertEqual((NORTH_HOST, "cn-north-1"), (doc["endpoint"], doc["region"]))

    def test_switch_refusals_leave_config_json_unchanged(self):
        home = self.new_home()
        home.write_global({"regions": [{"name": "cn-east-1", "host": layer.endpoint},
                                       {"name": "cn-north-1", "host": NORTH_HOST},
                                       {"name": "cn-west-1", "host": ""},
                                       {"name": "cn-west-2", "host": None},
                                       None]})
        before = self.read(home, "config.json")
        cases = [
            ([], EMPTY_REGION),
            (["   "], EMPTY_REGION),
            (["", "cn-north-1"], EMPTY_REGION),
            (["cn-south-9"], INVALID_REGION),
            (["CN-NORTH-1"], INVALID_REGION),
            (["cn-west-1"], INVALID_REGION),
            (["cn-west-2"], INVALID_REGION),
        ]
        for args, error in cases:
            with self.subTest(args=args):
                logs = [("WARN", EMPTY_REGION)] if error == EMPTY_REGION else []
                self.assertFailed(home.run("config", "switch", *args), error, logs,
                                  help_of="switch", home=home)
                self.assertEqual(before, self.read(home, "config.json"))
        self.assertEqual([], settled_requests(0))


class UseTest(ConfigCase):
    def test_bucket_region_decides_region_and_endpoint(self):
        # (region the bucket reports, or None for no header; stored region, host)
        cases = [
            ("cn-east-1", "cn-east-1", None),
            ("cn-north-1", "cn-north-1", NORTH_HOST),
            ("cn-west-7", "cn-west-7", None),  # not in the catalogue: first region's host
            (None, "cn-east-1", None),          # no X-Amz-Region header: the default
        ]
        for i, (reported, region, host) in enumerate(cases):
            with self.subTest(reported=reported):
                bucket = f"use-e2e-{i}"
                moto.create_bucket(bucket)
                layer.set_bucket(bucket, region=reported)
                home = self.new_home()
                layer.clear_requests()
                status, out, err = home.run("config", "use", f"  {bucket} ", "ignored")
                self.assertEqual((0, b""), (status, out), err)
                fallback = [] if reported else [("INFO", "Use default bucket region of cn-east-1")]
                self.assertLevels(err, fallback + [("INFO", "OK")])
                self.assertEqual([("HEAD", f"/{bucket}", 200)],
                                 [(r.method, r.path, r.status) for r in settled_requests(1)])
                doc = self.assertRecordFile(self.read(home, "config.json"), CONFIG_KEYS)
                self.assertEqual((host or layer.endpoint, region, bucket),
                                 (doc["endpoint"], doc["region"], doc["bucket"]))

    def test_missing_bucket_is_still_set_with_the_default_region(self):
        home = self.new_home()
        home.write_global({"regions": [{"name": "cn-north-1", "host": NORTH_HOST},
                                       {"name": "cn-east-1", "host": layer.endpoint}]})
        status, out, err = home.run("config", "use", "use-e2e-missing")
        self.assertEqual((0, b""), (status, out), err)
        self.assertLevels(err, [
            ("ERROR", re.compile(r"Helpers\.ResolveRegionOfBucket\(\?, use-e2e-missing\): "
                                 r"NotFound: .*\n\tstatus code: 404, request id: .*", re.S)),
            ("INFO", "Use default bucket region of cn-east-1"),
            ("INFO", "OK"),
        ])
        doc = self.assertRecordFile(self.read(home, "config.json"), CONFIG_KEYS)
        self.assertEqual((layer.endpoint, "cn-east-1", "use-e2e-missing"),
                         (doc["endpoint"], doc["region"], doc["bucket"]))

    def test_refusals(self):
        moto.create_bucket("use-e2e-refused")
        layer.set_bucket("use-e2e-refused", region="cn-east-1")
        cases = [
            ("no bucket", [], None, EMPTY_BUCKET, [("WARN", EMPTY_BUCKET)], True),
            ("blank bucket", [" \t "], None, EMPTY_BUCKET, [("WARN", EMPTY_BUCKET)], True),
            ("empty catalogue", ["use-e2e-refused"], {"regions": None}, INVALID_REGION, [],
             False),
            ("empty list", ["use-e2e-refused"], {"regions": []}, INVALID_REGION, [], False),
            ("first region without host", ["use-e2e-refused"],
             {"regions": [{"name": "cn-east-2", "host": None}]}, INVALID_REGION, [], False),
        ]
        for what, args, catalogue, error, logs, shows_help in cases:
            with self.subTest(what):
                home = self.new_home()
                if catalogue is not None:
                    home.write_global(catalogue)
                before = self.read(home, "config.json")
                self.assertFailed(home.run("config", "use", *args), error, logs,
                                  help_of="use" if shows_help else None, home=home)
                self.assertEqual(before, self.read(home, "config.json"))


class UpdateTest(ConfigCase):
    def run_update(self, home, sends=1):
        """config update; the layer must have seen `sends` catalogue reads
        (a 5xx reply is tried once more) and nothing else."""
        layer.clear_requests()
        result = home.run("config", "update", "ignored")
        self.assertEqual([("GET", "/", "globalConfig=")] * sends,
                         [(r.method, r.path, r.query) for r in settled_requests(sends)])
        return result

    def test_three_regions_replace_the_catalogue(self):
        home = self.new_home()
        path = home.file(".aws/global.json")
        os.remove(path)
        # A first update creates global.json ...
        layer.global_config_reply = (200, regions_xml([("r-one", "https://one.example")]))
        status, out, err = self.run_update(home)
        self.assertEqual((0, b""), (status, out), err)
        self.assertLevels(err, [("INFO", f"OK ({path})")])
        first = self.assertRecordFile(self.read(home, "global.json"), GLOBAL_KEYS)
        self.assertEqual([{"name": "r-one", "host": "https://one.example"}], first["regions"])

        # ... and a second one rewrites it in reply order, keeping created_at.
        layer.global_config_reply = (200, regions_xml([
            ("zz-last", "https://z.example/"), ("aa-first", "https://a.example"),
            ("mm-mid", "https://m.example?x=<&>")]).replace("<&>", "&lt;&amp;&gt;"))
        status, out, err = self.run_update(home)
        self.assertEqual((0, b""), (status, out), err)
        text = self.read(home, "global.json")
        second = self.assertRecordFile(text, GLOBAL_KEYS)
        self.assertEqual([{"name": "zz-last", "host": "https://z.example/"},
                          {"name": "aa-first", "host": "https://a.example"},
                          {"name": "mm-mid", "host": "https://m.example?x=<&>"}],
                         second["regions"])
        self.assertIn("x=\\u003c\\u0026\\u003e", text)
        self.assertEqual(first["created_at"], second["created_at"])
        self.assertGreater(instant(second["updated_at"]), instant(first["updated_at"]))
        self.assertEqual([["name", "zz-last"], ["host", "https://z.example/"]],
                         [list(p) for p in ordered(text)[0][1][0]])

        # The next run's switch usage lists the three names in that order.
        status, out, _ = home.run("config", "switch", "--help")
        self.assertEqual(0, status)
        self.assertIn(b"available regions are zz-last | aa-first | mm-mid\n", out)
        status, _, err = home.run("config", "switch", "aa-first")
        self.assertEqual(0, status, err)
        self.assertEqual("https://a.example",
                         json.loads(self.read(home, "config.json"))["endpoint"])

    def test_odd_replies(self):
        # Only regions read whole and with a name count (a missing or empty
        # host is stored as null); a reply with none of them is refused and
        # global.json stays as it was (None).
        a1_b2 = [{"name": "a-1", "host": "https://a.example"}, {"name": "b-2", "host": None}]
        cases = [
            ("another root name", regions_xml([("a-1", "https://a.example"), ("b-2", None)],
                                              root="Other"), a1_b2),
            ("broken after two regions",
             regions_xml([("a-1", "https://a.example"), ("b-2", None)])
             .replace("</ServiceCliConfigResult>", "<Regions><Name>c-3</Nam></Regions>"),
             a1_b2),
            ("host-less regions only", regions_xml([("n-1", None), ("n-2", "")]),
             [{"name": "n-1", "host": None}, {"name": "n-2", "host": None}]),
            ("a host-less region cut off after its name",
             regions_xml([("a-1", "https://a.example")])
             .replace("</ServiceCliConfigResult>", "<Regions><Name>c-3</Name>"),
             [{"name": "a-1", "host": "https://a.example"}]),
            ("missing and empty elements", regions_xml([(None, "https://h.example"), ("", ""),
                                                        (None, None)]), None),
            ("nested Regions and other elements are not regions",
             "<R><Other><Regions><Name>x</Name></Regions></Other><Regions><Name>y</Name>"
             "<Extra>1</Extra><Host>h</Host></Regions></R>", [{"name": "y", "host": "h"}]),
            ("empty body", "", None),
            ("no regions", "<ServiceCliConfigResult/>", None),
        ]
        for what, body, regions in cases:
            with self.subTest(what):
                home = self.new_home()
                before = self.read(home, "global.json")
                layer.global_config_reply = (200, body)
                status, out, err = self.run_update(home)
                if regions is None:
                    self.assertEqual((1, b""), (status, out), err)
                    self.assertEqual(["ERROR"], [e.level for e in log_entries(err)], err)
                    self.assertEqual(before, self.read(home, "global.json"))
                    continue
                self.assertEqual((0, b""), (status, out), err)
                doc = self.assertRecordFile(self.read(home, "global.json"), GLOBAL_KEYS)
                self.assertEqual(regions, doc["regions"])

    def test_host_less_region_is_listed_but_not_switched_to(self):
        home = self.new_home()
        layer.global_config_reply = (200, regions_xml([("cn-east-1", layer.endpoint),
                                                       ("no-host", None)]))
        status, out, err = self.run_update(home)
        self.assertEqual((0, b""), (status, out), err)
        doc = self.assertRecordFile(self.read(home, "global.json"), GLOBAL_KEYS)
        self.assertEqual([{"name": "cn-east-1", "host": layer.endpoint},
                          {"name": "no-host", "host": None}], doc["regions"])
        status, out, _ = home.run("config", "switch", "--help")
        self.assertEqual(0, status)
        self.assertIn(b"available regions are cn-east-1 | no-host\n", out)
        before = self.read(home, "config.json")
        status, _, err = home.run("config", "switch", "no-host")
        self.assertEqual(1, status, err)
        self.assertTrue(err.endswith(INVALID_REGION + "\n"), err)
        self.assertEqual(before, self.read(home, "config.json"))

    def test_failed_request_leaves_global_json(self):
        cases = [
            ("server error", (500, s3_error_xml("InternalError", "try later")), 2,
             r"InternalError: try later\n\tstatus code: 500, request id: LAYER0000000001"),
            ("refused", (403, s3_error_xml("AccessDenied", "Access Denied")), 1,
             r"AccessDenied: Access Denied\n\tstatus code: 403, request id: LAYER0000000001"),
            ("not found without body", (404, ""), 1,
             r"NotFound: .*\n\tstatus code: 404, request id: .*"),
            ("redirect", (301, ""), 1, r".*\n\tstatus code: 301, request id: .*"),
        ]
        for what, reply, sends, error_re in cases:
            with self.subTest(what):
                home = self.new_home()
                before = self.read(home, "global.json")
                layer.global_config_reply = reply
                status, out, err = self.run_update(home, sends)
                self.assertEqual((1, b""), (status, out), err)
                entries = log_entries(err)
                self.assertEqual(1, len(entries), err)
                self.assertEqual("ERROR", entries[0].level)
                prefix = "s3client.GetServiceSubresource(config): "
                self.assertTrue(entries[0].msg.startswith(prefix), entries[0].msg)
                text = entries[0].msg[len(prefix):]
                self.assertRegex(text, re.compile(error_re, re.S))
                self.assertTrue(err.endswith("\x1b[0m" + text + "\n"), repr(err))
                self.assertEqual(before, self.read(home, "global.json"))

    def test_wrong_secret_is_refused_by_the_service(self):
        home = self.new_home()
        home.write_credentials(moto.access_key, "wrong" + moto.secret)
        before = self.read(home, "global.json")
        status, _, err = self.run_update(home)
        self.assertEqual(1, status, err)
        self.assertIn("s3client.GetServiceSubresource(config): SignatureDoesNotMatch: ", err)
        self.assertEqual(before, self.read(home, "global.json"))

    def test_folder_in_place_of_global_json(self):
        home = self.new_home(catalogue=False)
        folder = home.file(".aws/global.json")
        os.makedirs(folder)
        with open(os.path.join(folder, "inside"), "w") as f:
            f.write("kept")
        status, out, err = self.run_update(home)
        self.assertEqual((1, b""), (status, out), err)
        entries = log_entries(err)
        self.assertEqual(["WARN", "ERROR"], [e.level for e in entries], err)
        self.assertTrue(entries[0].msg.startswith("Refresh vuro service config: "))
        self.assertTrue(entries[1].msg.startswith("VuroConfig.Flush(): "), entries[1].msg)
        error = entries[1].msg[len("VuroConfig.Flush(): "):]
        self.assertTrue(error)
        self.assertTrue(err.endswith(error + "\n"), repr(err))
        self.assertEqual(["inside"], os.listdir(folder))
        self.assertEqual([".aws"], os.listdir(home.path))
        self.assertEqual(sorted(["config.json", "credentials", "global.json"]),
                         sorted(os.listdir(home.file(".aws"))))

    def test_folder_in_place_of_config_json_stops_at_start_up(self):
        home = self.new_home(config=None)
        os.makedirs(home.file(".aws/config.json"))
        for args in (["switch", "cn-north-1"], ["use", "b"], ["update"]):
            with self.subTest(args=args):
                status, out, err = home.run("config", *args)
                self.assertEqual((1, b""), (status, out), err)
                self.assertEqual(["FATAL"], [e.level for e in log_entries(err)], err)
                self.assertEqual([], os.listdir(home.file(".aws/config.json")))
        self.assertEqual([], settled_requests(0))


class LinkedFilesTest(ConfigCase):
    """config.json and global.json kept by a dotfile manager: symbolic links
    to files elsewhere, which the commands write through."""

    def linked_home(self):
        home = self.new_home()
        dots = os.path.join(home.root, "dots")
        os.makedirs(dots)
        # config.json: a relative link; global.json: a chain of two links.
        os.rename(home.file(".aws/config.json"), os.path.join(dots, "config.json"))
        os.symlink("../../dots/config.json", home.file(".aws/config.json"))
        os.rename(home.file(".aws/global.json"), os.path.join(dots, "global.json"))
        os.symlink(os.path.join(dots, "g-link.json"), home.file(".aws/global.json"))
        os.symlink("global.json", os.path.join(dots, "g-link.json"))
        return home, dots

    def assertLinksKept(self, home, dots):
        self.assertEqual("../../dots/config.json", os.readlink(home.file(".aws/config.json")))
        self.assertEqual(os.path.join(dots, "g-link.json"),
                         os.readlink(home.file(".aws/global.json")))
        self.assertEqual("global.json", os.readlink(os.path.join(dots, "g-link.json")))
        # No temporary file left beside the links or the targets.
        self.assertEqual(["config.json", "credentials", "global.json"],
                         sorted(os.listdir(home.file(".aws"))))
        self.assertEqual(["config.json", "g-link.json", "global.json"], sorted(os.listdir(dots)))
        self.assertFalse(os.path.islink(os.path.join(dots, "config.json")))
        self.assertFalse(os.path.islink(os.path.join(dots, "global.json")))

    def target(self, dots, name):
        with open(os.path.join(dots, name)) as f:
            return self.assertRecordFile(f.read(), CONFIG_KEYS if name == "config.json"
                                         else GLOBAL_KEYS)

    def test_switch_use_and_update_write_through_links(self):
        home, dots = self.linked_home()
        status, _, err = home.run("config", "switch", "cn-north-1")
        self.assertEqual(0, status, err)
        self.assertTrue(os.path.islink(home.file(".aws/config.json")))
        self.assertLinksKept(home, dots)
        doc = self.target(dots, "config.json")
        self.assertEqual(("cn-north-1", NORTH_HOST), (doc["region"], doc["endpoint"]))

        moto.create_bucket("linked-use")
        layer.set_bucket("linked-use", region="cn-east-1")
        status, _, err = home.run("config", "use", "linked-use")
        self.assertEqual(0, status, err)
        self.assertLinksKept(home, dots)
        doc = self.target(dots, "config.json")
        self.assertEqual(("cn-east-1", layer.endpoint, "linked-use"),
                         (doc["region"], doc["endpoint"], doc["bucket"]))
        # config current reads the file through the link.
        status, _, err = home.run("config", "current")
        self.assertEqual(0, status, err)
        self.assertIn('"bucket": "linked-use"', err)

        layer.global_config_reply = (200, regions_xml([("r-one", "https://one.example")]))
        status, _, err = home.run("config", "update")
        self.assertEqual(0, status, err)
        self.assertTrue(os.path.islink(home.file(".aws/global.json")))
        self.assertLinksKept(home, dots)
        self.assertEqual([{"name": "r-one", "host": "https://one.example"}],
                         self.target(dots, "global.json")["regions"])

    def test_dangling_links_and_loops_are_refused(self):
        # (file, how its link is broken, command, the error's words)
        cases = [
            ("config.json", "dangling", ["switch", "cn-north-1"], "dangling symbolic link"),
            ("global.json", "dangling", ["update"], "dangling symbolic link"),
            ("global.json", "loop", ["update"], "many levels of symbolic links"),
        ]
        for name, broken, args, words in cases:
            with self.subTest(name=name, broken=broken, args=args):
                home = self.new_home()
                path = home.file(".aws/" + name)
                os.remove(path)
                if broken == "dangling":
                    os.symlink("../gone/" + name, path)
                else:
                    os.symlink("other.json", path)
                    os.symlink(name, home.file(".aws/other.json"))
                before = sorted(os.listdir(home.file(".aws")))
                layer.global_config_reply = (200, regions_xml([("r-one", "https://o.example")]))
                status, out, err = home.run("config", *args)
                self.assertEqual((1, b""), (status, out), err)
                flush = "s3config.Flush(): " if name == "config.json" else "VuroConfig.Flush(): "
                errors = [e.msg for e in log_entries(err) if e.level == "ERROR"]
                self.assertTrue(errors and errors[-1].startswith(flush + "open " + path + ": "),
                                err)
                self.assertIn(words, errors[-1])
                self.assertTrue(os.path.islink(path))
                self.assertEqual(before, sorted(os.listdir(home.file(".aws"))))
                self.assertFalse(os.path.exists(os.path.join(home.path, "gone")))


if __name__ == "__main__":
    unittest.main()
