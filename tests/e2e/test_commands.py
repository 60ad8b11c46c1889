"""The command line as a whole: flag errors and their exit status, help and
version screens on a machine without any .aws folder, and storage URIs that
do not parse given to the bucket and object commands."""

import os
import unittest

from harness import E2ECase, Home, Layer, backend, help_sections, log_entries, parse_stderr

moto = layer = None

INIT_DEFAULT = "Initialize s3 client with default configuration."
CREDENTIALS_HINT = ("Please ensure that you've configured s3 credentials in {}!\n"
                    "The credentials config might look like:\n\n"
                    "[default]\naws_access_key_id = <TORVA-ACCESS-KEY>\n"
                    "aws_secret_access_key = <TORVA-SECRET-KEY>")
SWITCH_USAGE = "switch to a new region, available regions are "


def setUpModule():
    global moto, layer
    moto = backend(auth=True)
    layer = Layer.for_backend(moto).start()


def tearDownModule():
    if layer:
        layer.stop()
    if moto:
        moto.stop()


def raw_text(stderr):
    return "".join(e.text for e in parse_stderr(stderr) if e.kind == "raw")


class CommandsCase(E2ECase):
    def setUp(self):
        layer.clear_requests()
        layer.clear_rules()
        # A fully set-up home: its screens are the reference.
        self.home = Home(endpoint=layer.endpoint, access_key=moto.access_key,
                         secret=moto.secret)
        self.addCleanup(self.home.cleanup)

    def bare_home(self):
        """A home whose user has no .aws folder at all."""
        home = Home(credentials=False, config=None)
        self.addCleanup(home.cleanup)
        home.remove(".aws")
        self.assertFalse(os.path.exists(home.aws))
        return home

    def screen(self, *args):
        """The help or version screen of a line on the fully set-up home."""
        status, out, err = self.home.run(*args)
        self.assertEqual(0, status, err)
        self.assertEqual("", err)
        self.assertTrue(out, args)
        return out.decode()


class FlagErrorsTest(CommandsCase):
    # (arguments, the line on standard error, the line whose screen follows
    # "Incorrect Usage.")
    CASES = [
        (["copy", "--nosuchflag", "a", "b"], "flag provided but not defined: -nosuchflag",
         ["copy", "--help"]),
        (["cp", "a", "b", "--nosuchflag"], "flag provided but not defined: -nosuchflag",
         ["copy", "--help"]),
        (["bucket", "list", "--max-keys", "ten"], 'invalid value "ten" for flag -max-keys',
         ["bucket", "list", "--help"]),
        (["bucket", "ls", "b", "--max-keys=1.5"], 'invalid value "1.5" for flag -max-keys',
         ["bucket", "list", "--help"]),
        (["bucket", "list", "--prefix"], "flag needs an argument: -prefix",
         ["bucket", "list", "--help"]),
        (["object", "get", "--output"], "flag needs an argument: -output",
         ["object", "get", "--help"]),
        (["object", "put", "--force=maybe"], 'invalid boolean value "maybe" for -force',
         ["object", "put", "--help"]),
        (["list", "-v"], "flag provided but not defined: -v", ["list", "--help"]),
        (["config", "-v"], "flag provided but not defined: -v", ["config", "--help"]),
        (["bucket", "--nosuch", "list"], "flag provided but not defined: -nosuch",
         ["bucket", "--help"]),
        (["--nosuchflag"], "flag provided but not defined: -nosuchflag", ["--help"]),
    ]

    def test_flag_error_exits_one_with_the_fault_on_stderr(self):
        for args, fault, help_args in self.CASES:
            with self.subTest(args=args):
                layer.clear_requests()
                status, out, err = self.home.run(*args)
                self.assertEqual(1, status, err)
                self.assertEqual("Incorrect Usage.\n\n" + self.screen(*help_args), out.decode())
                self.assertEqual(fault + "\n", err)
                self.assertEqual([], layer.requests)
        # No action ran: nothing was written beside the files of the home.
        self.assertEqual(["config.json", "credentials"], sorted(os.listdir(self.home.aws)))

    def test_flag_error_needs_no_credentials(self):
        home = self.bare_home()
        for args, fault, help_args in self.CASES[:3] + self.CASES[-2:]:
            with self.subTest(args=args):
                status, out, err = home.run(*args)
                self.assertEqual(1, status, err)
                self.assertEqual("Incorrect Usage.\n\n" + self.screen(*help_args), out.decode())
                self.assertLevels(err, [("INFO", INIT_DEFAULT)])
                self.assertEqual(fault + "\n", raw_text(err))
        self.assertFalse(os.path.exists(home.aws))


class ScreensWithoutSetupTest(CommandsCase):
    SCREENS = [
        [], ["--help"], ["-h"], ["help"], ["h"], ["-v"], ["--version"],
        ["copy", "--help"], ["cp", "a", "b", "-h"], ["help", "copy"], ["list", "--help"],
        ["bucket", "list", "--help"], ["stats", "-h"],
        ["config"], ["bucket"], ["object"], ["object", "--help"],
        ["config", "help"], ["bucket", "h"],
        ["config", "help", "switch"], ["config", "switch", "--help"], ["bucket", "help", "ls"],
        ["object", "help", "put"],
    ]

    def test_screens_need_no_credentials_and_no_configuration(self):
        home = self.bare_home()
        for args in self.SCREENS:
            with self.subTest(args=args):
                status, out, err = home.run(*args)
                self.assertEqual(0, status, err)
                self.assertEqual(self.screen(*args), out.decode())
                self.assertLevels(err, [("INFO", INIT_DEFAULT)])
                self.assertEqual("", raw_text(err))
        # A screen writes no file.
        self.assertFalse(os.path.exists(home.aws))

    def test_unknown_command_needs_no_credentials(self):
        home = self.bare_home()
        for args in (["bogus"], ["config", "bogus"], ["help", "bogus"], ["bucket", "help", "x"]):
            with self.subTest(args=args):
                status, out, err = home.run(*args)
                self.assertEqual(3, status, err)
                self.assertEqual(b"", out)
                self.assertLevels(err, [("INFO", INIT_DEFAULT)])
                self.assertEqual(f"No help topic for '{args[-1]}'\n", raw_text(err))

    def test_screens_pass_over_a_configuration_that_does_not_load(self):
        # No credentials, a config.json that does not decode and one that is
        # a folder: the screens stand, on the built-in defaults.
        for name, setup in (("not json", lambda h: h.write_config("{")),
                            ("debug as text", lambda h: h.write_config({"debug": "yes"})),
                            ("folder", lambda h: os.makedirs(h.file(".aws/config.json")))):
            with self.subTest(name):
                home = self.bare_home()
                setup(home)
                for args in ([], ["-v"], ["bucket", "list", "--help"]):
                    status, out, err = home.run(*args)
                    self.assertEqual(0, status, err)
                    self.assertEqual(self.screen(*args), out.decode())
                    self.assertLevels(err, [("INFO", INIT_DEFAULT)])

    def test_switch_help_lists_the_loaded_catalogue(self):
        home = self.bare_home()
        home.write_global({"regions": [{"name": "r-one", "host": "http://127.0.0.1:1"},
                                       {"name": "r-two", "host": "http://127.0.0.1:2"},
                                       {"name": "r-three", "host": None}]})
        home.write_config("not json")
        want = f"   rerizad config switch - {SWITCH_USAGE}r-one | r-two | r-three"
        for args in (["config", "switch", "--help"], ["config", "help", "switch"]):
            with self.subTest(args=args):
                status, out, err = home.run(*args)
                self.assertEqual(0, status, err)
                self.assertEqual(want, help_sections(out.decode())[0].lines[0])
                self.assertNotIn("FATAL", err)

    def test_an_action_still_needs_the_credentials_file(self):
        home = self.bare_home()
        want = CREDENTIALS_HINT.format(os.path.join(home.path, ".aws", "credentials"))
        for args in (["list"], ["config", "current"], ["config", "switch", "cn-north-1"],
                     ["bucket", "ls", "photos"], ["copy", "a", "b"],
                     ["object", "put", "--content", "x", "vuro://b/k"], ["-h=false", "list"]):
            with self.subTest(args=args):
                status, out, err = home.run(*args)
                self.assertEqual(1, status, err)
                self.assertEqual(b"", out)
                self.assertLevels(err, [("FATAL", want)])
                self.assertEqual("", raw_text(err))
        self.assertFalse(os.path.exists(home.aws))
        self.assertEqual([], layer.requests)

    def test_an_action_still_stops_on_a_configuration_that_does_not_load(self):
        self.home.write_config("{")
        status, out, err = self.home.run("list")
        self.assertEqual(1, status, err)
        self.assertEqual(b"", out)
        self.assertEqual(["FATAL"], [e.level for e in log_entries(err)], err)
        self.assertEqual([], layer.requests)


class UnparsableUrisTest(CommandsCase):
    BUCKET = "cmd-default"

    @classmethod
    def setUpClass(cls):
        moto.create_bucket(cls.BUCKET)

    def setUp(self):
        super().setUp()
        self.home.write_config({"endpoint": layer.endpoint, "region": "cn-east-1",
                                "bucket": self.BUCKET})
        self.s3 = moto.client()
        for key in self.keys():
            self.s3.delete_object(Bucket=self.BUCKET, Key=key)

    def keys(self):
        return [o["Key"] for o in self.s3.list_objects(Bucket=self.BUCKET).get("Contents", [])]

    def test_unparsable_uri_is_an_error_before_any_request(self):
        blank = 'invalid character " " in host name'
        cases = [
            (["object", "put", "--content", "x", "vuro://bad name/k"], "object put",
             f"parse vuro://bad name/k: {blank}"),
            (["object", "put", " vuro://bad name/k ", "--content", "x"], "object put",
             f"parse vuro://bad name/k: {blank}"),
            (["object", "get", "vuro://b/%zz"], "object get",
             'parse vuro://b/%zz: invalid URL escape "%zz"'),
            (["object", "info", "vuro://b:x/k"], "object info",
             'parse vuro://b:x/k: invalid port ":x" after host'),
            (["object", "rm", "vuro://bad name/k"], "object remove",
             f"parse vuro://bad name/k: {blank}"),
            (["bucket", "list", "vuro://bad name"], "bucket list",
             f"parse vuro://bad name: {blank}"),
            (["bucket", "ls", "--prefix", "p", "vuro://b/k%"], "bucket list",
             'parse vuro://b/k%: invalid URL escape "%"'),
            (["bucket", "new", "vuro://bad name"], "bucket new",
             f"parse vuro://bad name: {blank}"),
            (["bucket", "info", "vuro://b{}/k"], "bucket info",
             'parse vuro://b{}/k: invalid character "{" in host name'),
            (["bucket", "rm", "vuro://bad name"], "bucket remove",
             f"parse vuro://bad name: {blank}"),
            (["bucket", "clean", "--prefix", "p", "vuro://bad name"], "bucket clean",
             f"parse vuro://bad name: {blank}"),
        ]
        for args, command, message in cases:
            with self.subTest(args=args):
                layer.clear_requests()
                status, out, err = self.home.run(*args)
                self.assertEqual(1, status, err)
                self.assertEqual(b"", out)
                self.assertLevels(err, [("ERROR", f"{command}: {message}")])
                self.assertEqual(message + "\n", raw_text(err))
                self.assertEqual([], layer.requests)
        self.assertEqual([], self.keys())

    def test_texts_that_parse_or_lack_the_scheme_work_as_before(self):
        cases = [
            # A URI that parses names its bucket and key.
            (["object", "put", "--content", "x", f"vuro://{self.BUCKET}/a%20b"], "a b"),
            # Without the exact scheme the text is a key in the default bucket.
            (["object", "put", "--content", "x", "bad name/k"], "bad name/k"),
        ]
        for args, key in cases:
            with self.subTest(args=args):
                status, out, err = self.home.run(*args)
                self.assertEqual(0, status, err)
                self.assertIn(key, self.keys())
        status, _, err = self.home.run("bucket", "info", f"vuro://{self.BUCKET}/any/key")
        self.assertEqual(0, status, err)
        self.assertEqual(f"Exploring bucket vuro://{self.BUCKET}", log_entries(err)[0].msg)


if __name__ == "__main__":
    unittest.main()
