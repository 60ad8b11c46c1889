"""Start-up of the program: home lookup, credentials check, loading of
config.json and global.json, the command tree, help and version screens,
usage errors and exit statuses."""

import json
import os
import re
import unittest

from harness import (E2ECase, Home, Layer, backend, help_rows, help_sections, log_entries,
                     parse_stderr)

moto = layer = None

APP_USAGE = "a new torva cloud storage commandline utils"
INIT_DEFAULT = "Initialize s3 client with default configuration."
CREDENTIALS_HINT = ("Please ensure that you've configured s3 credentials in {}!\n"
                    "The credentials config might look like:\n\n"
                    "[default]\naws_access_key_id = <TORVA-ACCESS-KEY>\n"
                    "aws_secret_access_key = <TORVA-SECRET-KEY>")
SWITCH_USAGE = "switch to a new region, available regions are "

TOP_COMMANDS = [
    ("config", None),
    ("list, ls", "list all buckets, including line storage class buckets."),
    ("copy, cp", "copy an object from source to destination, uses as <LocalPath> <VuroUri> "
                 "or <VuroUri> <LocalPath> or <VuroUri> <VuroUri>"),
    ("sync", "sync all files to remote bucket"),
    ("bucket", None),
    ("object", None),
    ("stats", "show usage stats of Torva Line Storage"),
    ("help, h", "Shows a list of commands or help for one command"),
]
CONFIG_COMMANDS = [
    ("current", "show current default configurations of vurocli."),
    ("update", "update local cached configurations from torva storage service."),
    ("switch", SWITCH_USAGE + "cn-east-1 | cn-north-1"),
    ("use", "set default bucket of sub operations"),
    ("help, h", "Shows a list of commands or help for one command"),
]
COPY_FLAGS = [
    ("--prefix value", "assign search prefix of object name"),
    ("--include value",
     "Don't exclude files or objects in the command that match the specified pattern."),
    ("--exclude value",
     "Exclude all files or objects from the command that matches the specified pattern."),
    ("--recursive, -r", "copy source recursive if it is a directory."),
    ("--force, -f", "overwrite destination if exists"),
    ("--jobs value, -j value",
     "requests in flight at once, each on its own connection (default: 1)"),
    ("--part-size value",
     "MiB per part of a large object moved in parts (5 to 5120) (default: 16)"),
    ("--copy-in-parts",
     "copy objects over the part size between buckets in parts, --jobs at once "
     "(always over 5 GiB)"),
    ("--skip-same",
     "skip each entry the destination already holds: the same size and content (MD5 or ETag)"),
    ("--delete",
     "after a copy that succeeded, remove what the destination holds that no source entry "
     "matches"),
    ("--dry-run", "show what would be copied, skipped and removed; change nothing"),
]
BUCKET_LIST_FLAGS = [
    ("--delimiter value", "a character use to group object keys"),
    ("--prefix value", "limits the response to keys that begin with the specified prefix"),
    ("--marker value", "the name of the object"),
    ("--max-keys value", "maximum number of keys returned in the response body (default: 0)"),
    ("--with-detail", "display object details if it is true"),
]
HELP_FLAG = [("--help, -h", "show help")]


def setUpModule():
    global moto, layer
    moto = backend(auth=True)
    layer = Layer.for_backend(moto).start()


def tearDownModule():
    if layer:
        layer.stop()
    if moto:
        moto.stop()


class StartupCase(E2ECase):
    def setUp(self):
        layer.clear_requests()
        layer.clear_rules()
        self.home = Home(endpoint=layer.endpoint, access_key=moto.access_key,
                         secret=moto.secret)
        self.addCleanup(self.home.cleanup)

    def run_ok(self, *args, **kw):
        status, out, err = self.home.run(*args, **kw)
        self.assertEqual(0, status, err)
        return out.decode(), err

    def assertSections(self, text, headers):
        self.assertEqual(headers, [s.header for s in help_sections(text)], text)
        return {s.header: s.lines for s in help_sections(text)}

    def assertCommandRows(self, lines, expected):
        rows = help_rows(lines, 5)
        self.assertEqual([n for n, _ in expected], [n for n, _ in rows])
        for (name, usage), (_, got) in zip(expected, rows):
            if usage is not None:
                self.assertEqual(usage, got, name)
        return rows

    def assertCommandHelp(self, text, path, usage, flags=None):
        headers = ["NAME:", "USAGE:"] + (["OPTIONS:"] if flags else [])
        sec = self.assertSections(text, headers)
        if isinstance(usage, re.Pattern):
            self.assertEqual(1, len(sec["NAME:"]))
            self.assertTrue(sec["NAME:"][0].startswith(f"   {path} - "), sec["NAME:"])
            self.assertRegex(sec["NAME:"][0][len(path) + 6:], usage)
        else:
            self.assertEqual([f"   {path} - {usage}"], sec["NAME:"])
        opts = " [command options]" if flags else ""
        self.assertEqual([f"   {path}{opts} [arguments...]"], sec["USAGE:"])
        if flags:
            self.assertEqual(flags, help_rows(sec["OPTIONS:"], 3))


class HomeAndCredentialsTest(StartupCase):
    def test_missing_credentials_is_fatal(self):
        self.home.remove(".aws/credentials")
        # HOME is not consulted: credentials there do not help.
        os.makedirs(os.path.join(self.home.decoy_home, ".aws"))
        with open(os.path.join(self.home.decoy_home, ".aws", "credentials"), "w") as f:
            f.write(f"[default]\naws_access_key_id = {moto.access_key}\n"
                    f"aws_secret_access_key = {moto.secret}\n")
        want = CREDENTIALS_HINT.format(os.path.join(self.home.path, ".aws", "credentials"))
        for args in (["list"], ["config", "current"], ["bucket", "ls", "b"]):
            with self.subTest(args=args):
                status, out, err = self.home.run(*args)
                self.assertEqual(1, status)
                self.assertEqual(b"", out)
                self.assertLevels(err, [("FATAL", want)])
                self.assertEqual([], [e for e in parse_stderr(err) if e.kind == "raw"])
        # Screens run no action and need no credentials.
        for args, screen in (([], "NAME:\n"), (["-v"], "rerizad version 1.0.0\n")):
            with self.subTest(args=args):
                status, out, err = self.home.run(*args)
                self.assertEqual(0, status, err)
                self.assertTrue(out.decode().startswith(screen), out)
                self.assertLevels(err, [])
        self.assertEqual([], layer.requests)

    def test_unknown_user_is_fatal(self):
        # The user database has no entry for our uid.
        other = os.getuid() + 4242
        with open(self.home.passwd, "w") as f:
            f.write(f"someone:x:{other}:{other}::{self.home.path}:/bin/sh\n")
        for args in ([], ["list"]):
            with self.subTest(args=args):
                status, out, err = self.home.run(*args)
                self.assertEqual(1, status, err)
                self.assertEqual(b"", out)
                self.assertLevels(err, [("FATAL", f"user.Current(): unknown userid {os.getuid()}")])
        self.assertEqual([], layer.requests)

    def test_credentials_path_may_be_a_directory(self):
        self.home.remove(".aws/credentials")
        os.makedirs(self.home.file(".aws/credentials"))
        out, err = self.run_ok()
        self.assertTrue(out.startswith("NAME:\n"), out)
        self.assertLevels(err, [])


class ClientConfigTest(StartupCase):
    def test_missing_config_json_announces_defaults_first(self):
        self.home.remove(".aws/config.json")
        out, err = self.run_ok()
        self.assertTrue(out.startswith("NAME:\n"), out)
        self.assertLevels(err, [("INFO", INIT_DEFAULT)])
        self.assertTrue(err.startswith("\x1b[0;36m"), repr(err))
        # A command that fails still has the notice first.
        status, out, err = self.home.run("config", "current")
        self.assertEqual(1, status)
        entries = log_entries(err)
        self.assertGreaterEqual(len(entries), 2, err)
        self.assertEqual(("INFO", INIT_DEFAULT), (entries[0].level, entries[0].msg))
        self.assertEqual("ERROR", entries[1].level)
        self.assertIn(self.home.file(".aws/config.json"), entries[1].msg)
        # Start-up writes neither file.
        self.assertEqual(["credentials"], os.listdir(self.home.aws))

    def test_loaded_config_json_gives_no_notice(self):
        for doc in ({"bucket": "photos"}, {"endpoint": layer.endpoint},
                    {"BUCKET": "photos", "Region": "cn-north-1"}, {}):
            with self.subTest(doc=doc):
                self.home.write_config(doc)
                out, err = self.run_ok()
                self.assertTrue(out.startswith("NAME:\n"), out)
                self.assertLevels(err, [])

    def test_endpoint_and_region_come_from_config_json(self):
        # Keys are matched without regard to case; a missing region is cn-east-1.
        cases = [
            ({"endpoint": layer.endpoint, "region": "cn-east-1"}, "cn-east-1"),
            ({"Endpoint": layer.endpoint, "REGION": "cn-north-1"}, "cn-north-1"),
            ({"endpoint": layer.endpoint, "bucket": "photos"}, "cn-east-1"),
        ]
        for doc, region in cases:
            with self.subTest(doc=doc):
                layer.clear_requests()
                self.home.write_config(doc)
                out, err = self.run_ok("list")
                self.assertEqual("", out)
                self.assertEqual("OK", log_entries(err)[0].msg, err)
                reqs = layer.requests
                self.assertEqual([("GET", "/")], [(r.method, r.path) for r in reqs])
                self.assertRegex(reqs[0].headers.get("authorization", ""),
                                 rf"Credential={re.escape(moto.access_key)}/\d{{8}}/"
                                 rf"{region}/s3/aws4_request")

    def test_bad_config_json_is_fatal(self):
        cases = [
            ("not json", "{"),
            ("garbage", "endpoint = x"),
            ("empty file", ""),
            ("debug as text", json.dumps({"endpoint": layer.endpoint, "debug": "yes"})),
            ("region as number", json.dumps({"endpoint": layer.endpoint, "region": 5})),
            ("array", "[1, 2]"),
            ("directory", None),
        ]
        for name, text in cases:
            with self.subTest(name):
                layer.clear_requests()
                self.home.remove(".aws/config.json")
                if text is None:
                    os.makedirs(self.home.file(".aws/config.json"))
                else:
                    self.home.write_config(text)
                status, out, err = self.home.run("list")
                self.assertEqual(1, status, err)
                self.assertEqual(b"", out)
                entries = self.assertWellFormedLogs(err)
                self.assertEqual(["FATAL"], [e.level for e in entries if e.kind == "log"], err)
                self.assertTrue(entries[0].msg.strip(), err)
                self.assertNotIn(INIT_DEFAULT, err)
                self.assertEqual([], layer.requests)


class RegionCatalogueTest(StartupCase):
    def switch_usage(self):
        out, err = self.run_ok("config", "help", "switch")
        name = help_sections(out)[0].lines[0]
        prefix = "   rerizad config switch - "
        self.assertTrue(name.startswith(prefix), out)
        return name[len(prefix):], err

    def test_unreadable_global_json_warns_and_goes_on(self):
        cases = [("directory", None), ("not json", "{\"regions\": ["), ("empty", "")]
        for name, text in cases:
            with self.subTest(name):
                self.home.remove(".aws/global.json")
                if text is None:
                    os.makedirs(self.home.file(".aws/global.json"))
                else:
                    self.home.write_global(text)
                usage, err = self.switch_usage()
                self.assertLevels(err, [("WARN", re.compile(r"Refresh vuro service config: .+",
                                                            re.S))])
                # The catalogue stays the built-in one.
                self.assertEqual(SWITCH_USAGE + "cn-east-1 | cn-north-1", usage)
                status, out, err = self.home.run("list")
                self.assertEqual(0, status, err)
                self.assertEqual(["WARN", "INFO"], [e.level for e in log_entries(err)])

    def test_mistyped_global_json_warns(self):
        self.home.write_global({"regions": "cn-east-1"})
        out, err = self.run_ok()
        self.assertTrue(out.startswith("NAME:\n"))
        self.assertLevels(err, [("WARN", re.compile(r"Refresh vuro service config: .+", re.S))])

    def test_catalogue_sets_the_switch_usage(self):
        three = {"regions": [{"name": "r-one", "host": "http://127.0.0.1:1"},
                             {"name": "r-two", "host": "http://127.0.0.1:2"},
                             {"name": "r-three", "host": None}],
                 "created_at": "2017-03-01T14:05:09+08:00",
                 "updated_at": "2017-03-01T14:05:09.482113+08:00"}
        cases = [
            ("built-in", None, "cn-east-1 | cn-north-1"),
            ("three regions", three, "r-one | r-two | r-three"),
            ("empty list", {"regions": []}, ""),
            ("null list", {"regions": None}, ""),
            ("unnamed entries skipped",
             {"regions": [{"name": None, "host": "http://x"}, None, {"name": "solo"}]}, "solo"),
            ("keys in other case", {"REGIONS": [{"Name": "up-1", "HOST": "http://u"}]}, "up-1"),
        ]
        for name, doc, regions in cases:
            with self.subTest(name):
                self.home.remove(".aws/global.json")
                if doc is not None:
                    self.home.write_global(doc)
                want = (SWITCH_USAGE + regions).rstrip()
                usage, err = self.switch_usage()
                self.assertLevels(err, [])
                self.assertEqual(want, usage)
                # The same text in the other places the usage is shown.
                out, _ = self.run_ok("config", "switch", "--help")
                self.assertEqual(f"   rerizad config switch - {want}",
                                 help_sections(out)[0].lines[0])
                out, _ = self.run_ok("config")
                rows = dict(help_rows(help_sections(out)[2].lines, 5))
                self.assertEqual(want, rows["switch"])


class HelpScreensTest(StartupCase):
    def test_application_help(self):
        screens = {}
        for args in ([], ["-h"], ["--help"], ["help"], ["h"]):
            with self.subTest(args=args):
                out, err = self.run_ok(*args)
                self.assertLevels(err, [])
                screens[tuple(args)] = out
        self.assertEqual(1, len(set(screens.values())), "all forms print the same screen")
        out = screens[()]
        sections = help_sections(out)
        headers = [s.header for s in sections]
        self.assertEqual(["NAME:", "USAGE:", "VERSION:"], headers[:3])
        self.assertRegex(headers[3], r"^AUTHOR(S|\(S\))?:$")
        self.assertEqual(["COMMANDS:", "GLOBAL OPTIONS:"], headers[4:])
        sec = {s.header: s.lines for s in sections}
        self.assertEqual([f"   rerizad - {APP_USAGE}"], sec["NAME:"])
        self.assertEqual(["   rerizad [global options] command [command options] [arguments...]"],
                         sec["USAGE:"])
        self.assertEqual(["   1.0.0"], sec["VERSION:"])
        self.assertEqual(1, len(sections[3].lines))
        self.assertRegex(sections[3].lines[0], r"^   \S.* <[^<>\s]+@[^<>\s]+>$")
        self.assertCommandRows(sec["COMMANDS:"], TOP_COMMANDS)
        self.assertEqual(HELP_FLAG + [("--version, -v", "print the version")],
                         help_rows(sec["GLOBAL OPTIONS:"], 3))

    def test_group_help(self):
        for args in (["config"], ["config", "-h"], ["config", "--help"]):
            with self.subTest(args=args):
                out, err = self.run_ok(*args)
                self.assertLevels(err, [])
                sec = self.assertSections(out, ["NAME:", "USAGE:", "COMMANDS:", "OPTIONS:"])
                self.assertRegex(sec["NAME:"][0],
                                 r"^   rerizad config - opertations of configuring, see \S+ config$")
                self.assertEqual(["   rerizad config command [command options] [arguments...]"],
                                 sec["USAGE:"])
                self.assertCommandRows(sec["COMMANDS:"], CONFIG_COMMANDS)
                self.assertEqual(HELP_FLAG, help_rows(sec["OPTIONS:"], 3))
        cases = [
            (["bucket"], ["list, ls", "new, n", "info", "remove, rm", "clean", "help, h"]),
            (["object"], ["put", "get", "info", "remove, rm", "help, h"]),
        ]
        for args, names in cases:
            with self.subTest(args=args):
                out, _ = self.run_ok(*args)
                sec = self.assertSections(out, ["NAME:", "USAGE:", "COMMANDS:", "OPTIONS:"])
                self.assertRegex(sec["NAME:"][0], rf"^   rerizad {args[0]} - operations of ")
                self.assertEqual(names, [n for n, _ in help_rows(sec["COMMANDS:"], 5)])

    def test_group_help_command_shows_application_layout(self):
        for args in (["config", "help"], ["config", "h"]):
            with self.subTest(args=args):
                out, err = self.run_ok(*args)
                self.assertLevels(err, [])
                sec = self.assertSections(
                    out, ["NAME:", "USAGE:", "VERSION:", "COMMANDS:", "GLOBAL OPTIONS:"])
                self.assertRegex(sec["NAME:"][0], r"^   rerizad config - opertations of ")
                self.assertEqual(["   1.0.0"], sec["VERSION:"])
                self.assertCommandRows(sec["COMMANDS:"], CONFIG_COMMANDS)
                self.assertEqual(HELP_FLAG, help_rows(sec["GLOBAL OPTIONS:"], 3))

    def test_command_help(self):
        switch = SWITCH_USAGE + "cn-east-1 | cn-north-1"
        copy_usage = dict(TOP_COMMANDS)["copy, cp"]
        cases = [
            (["copy", "--help"], "rerizad copy", copy_usage, COPY_FLAGS),
            (["cp", "-h"], "rerizad copy", copy_usage, COPY_FLAGS),
            (["help", "copy"], "rerizad copy", copy_usage, COPY_FLAGS),
            (["help", "list"], "rerizad list", dict(TOP_COMMANDS)["list, ls"], None),
            (["list", "--help"], "rerizad list", dict(TOP_COMMANDS)["list, ls"], None),
            (["bucket", "list", "--help"], "rerizad bucket list",
             "list objects within the bucket", BUCKET_LIST_FLAGS),
            (["bucket", "ls", "-h"], "rerizad bucket list",
             "list objects within the bucket", BUCKET_LIST_FLAGS),
            (["bucket", "help", "ls"], "rerizad bucket list",
             "list objects within the bucket", BUCKET_LIST_FLAGS),
            (["config", "help", "switch"], "rerizad config switch", switch, None),
            (["config", "switch", "-h"], "rerizad config switch", switch, None),
            (["bucket", "new", "--help"], "rerizad bucket new",
             "create a new bucket, assigning storage class with --storage option",
             [("--storage value",
               "assign storage class for new bucket, available values are standard | line")]),
            (["help", "config"], "rerizad config",
             re.compile(r"^opertations of configuring, see \S+ config$"), None),
        ]
        for args, path, usage, flags in cases:
            with self.subTest(args=args):
                out, err = self.run_ok(*args)
                self.assertLevels(err, [])
                self.assertCommandHelp(out, path, usage, flags)

    def test_help_flag_after_arguments_stops_the_action(self):
        # The flags are moved ahead of the positional arguments, so this is
        # the help screen and config.json is left alone.
        with open(self.home.file(".aws/config.json")) as f:
            before = f.read()
        out, err = self.run_ok("config", "switch", "cn-north-1", "--help")
        self.assertTrue(out.startswith("NAME:\n   rerizad config switch - "), out)
        self.assertLevels(err, [])
        with open(self.home.file(".aws/config.json")) as f:
            self.assertEqual(before, f.read())


class UsageErrorsTest(StartupCase):
    def test_version(self):
        for args in (["-v"], ["--version"]):
            with self.subTest(args=args):
                out, err = self.run_ok(*args)
                self.assertEqual("rerizad version 1.0.0\n", out)
                self.assertLevels(err, [])

    def test_unknown_command_or_topic(self):
        cases = [["bogus"], ["config", "bogus"], ["bucket", "bogus"], ["object", "bogus"],
                 ["help", "bogus"], ["config", "help", "bogus"], ["LIST"], ["bucket", "LS"]]
        for args in cases:
            with self.subTest(args=args):
                status, out, err = self.home.run(*args)
                self.assertEqual(3, status, err)
                self.assertEqual(b"", out)
                self.assertLevels(err, [])
                self.assertEqual(f"No help topic for '{args[-1]}'", err.strip())
        self.assertEqual([], layer.requests)

    def test_flag_errors(self):
        copy_name = "rerizad copy - copy an object from source to destination"
        cases = [
            (["copy", "--nosuchflag", "a", "b"], copy_name),
            (["cp", "a", "b", "--nosuchflag"], copy_name),
            (["bucket", "list", "--max-keys", "ten"], "rerizad bucket list - list objects"),
            (["bucket", "list", "--prefix"], "rerizad bucket list - list objects"),
            (["list", "--force"], "rerizad list - list all buckets"),
            (["list", "-v"], "rerizad list - list all buckets"),
            (["config", "-v"], "rerizad config - opertations of configuring"),
            (["config", "--version"], "rerizad config - opertations of configuring"),
            (["--nosuchflag"], f"rerizad - {APP_USAGE}"),
        ]
        for args, name in cases:
            with self.subTest(args=args):
                layer.clear_requests()
                status, out, err = self.home.run(*args)
                self.assertEqual(1, status, err)
                out = out.decode()
                self.assertTrue(out.startswith("Incorrect Usage.\n\nNAME:\n   " + name), out)
                help_sections(out.partition("\n\n")[2])
                self.assertEqual([], log_entries(err), "the action must not run")
                # The fault is named on one line of standard error.
                self.assertRegex(err, r"\A(flag provided but not defined: -|flag needs an "
                                      r"argument: -|invalid value \")[^\n]*\n\Z")
                self.assertEqual([], layer.requests)
        self.assertEqual(["config.json", "credentials"], sorted(os.listdir(self.home.aws)))


if __name__ == "__main__":
    unittest.main()
