"""`stats`: the signed usage-statistics read on the service root, answered by
our layer (which checks the signature and records the query)."""

import json
import re
import time
import unittest
import urllib.parse

from harness import (DEFAULT_STATS_REPLY, E2ECase, Home, Layer, backend, log_entries,
                     s3_error_xml)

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


def settled_requests(count, timeout=5.0):
    """The layer's requests once `count` have been recorded: the layer
    records a request after its reply is written, so the program may end
    before the record lands."""
    deadline = time.monotonic() + timeout
    while len(layer.requests) < count and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.05)  # and no more arrive
    return layer.requests


def item(date=None, size=None, days=None, error=None):
    """One printed item: date and size always, days and error_message only
    when given."""
    out = {"date": date, "size": size}
    if days is not None:
        out["days"] = days
    if error is not None:
        out["error_message"] = error
    return out


def printed(storage=None, usage=None, addition=None, egress=None):
    """The JSON text stats prints: two-blank indentation, <, > and & escaped."""
    text = json.dumps({"storage": storage, "usage": usage, "addition": addition,
                       "egress": egress}, indent=2, ensure_ascii=False)
    for c in "<>&":
        text = text.replace(c, "\\u%04x" % ord(c))
    return text


def request_record(start="", end=""):
    return ('{\n  Stats: true,\n  Line: true,\n  Start: %s,\n  End: %s\n}'
            % (json.dumps(start), json.dumps(end)))


def doc(body, root="StatsLineResult"):
    return f'<?xml version="1.0" encoding="UTF-8"?>\n<{root}>{body}</{root}>'


class StatsTest(E2ECase):
    def setUp(self):
        layer.clear_requests()
        layer.clear_rules()
        layer.stats_reply = (200, DEFAULT_STATS_REPLY)
        self.addCleanup(setattr, layer, "stats_reply", (200, DEFAULT_STATS_REPLY))
        self.home = Home(endpoint=layer.endpoint, access_key=moto.access_key,
                         secret=moto.secret)
        self.addCleanup(self.home.cleanup)

    def run_stats(self, *args, sends=1):
        """Runs stats; returns the result and the query parameters the layer
        received (as a list of pairs), checking that only the stats read was
        sent."""
        layer.clear_requests()
        result = self.home.run("stats", *args)
        got = settled_requests(sends)
        self.assertEqual([("GET", "/")] * sends, [(r.method, r.path) for r in got])
        self.assertEqual(1, len({r.query for r in got}))
        return result, urllib.parse.parse_qsl(got[0].query, keep_blank_values=True)

    def assertPrinted(self, result, text):
        status, out, err = result
        self.assertEqual((0, b""), (status, out), err)
        self.assertLevels(err, [("INFO", "OK\n" + text)])

    def assertFailed(self, result, start, end, error_re):
        """One ERROR line naming the query and the error, then the error on
        its own line; status 1.  Returns the error text."""
        status, out, err = result
        self.assertEqual((1, b""), (status, out), err)
        entries = log_entries(err)
        self.assertEqual(["ERROR"], [e.level for e in entries], err)
        prefix = f"s3client.GetServiceSubresource({request_record(start, end)}): "
        self.assertTrue(entries[0].msg.startswith(prefix), entries[0].msg)
        text = entries[0].msg[len(prefix):]
        self.assertRegex(text, re.compile(error_re, re.S))
        self.assertTrue(err.endswith("\x1b[0m" + text + "\n"), repr(err))
        return text

    def test_query_carries_the_flags_as_typed(self):
        cases = [
            ([], "", ""),
            (["--start", "20170101", "--end", "20170131"], "20170101", "20170131"),
            (["--start", "yesterday"], "yesterday", ""),
            (["--end=20170105"], "", "20170105"),
            (["ignored", "--start", "a b&c=d/é", "-end", "+1"], "a b&c=d/é", "+1"),
        ]
        for args, start, end in cases:
            with self.subTest(args=args):
                result, query = self.run_stats(*args)
                self.assertEqual(sorted([("stats", "true"), ("line", "true"),
                                         ("start", start), ("end", end)]), sorted(query))
                self.assertPrinted(result, printed(storage=[item(20170101, 1024)]))

    def test_printed_replies(self):
        cases = [
            ("one storage item",
             doc("<Storage><Item><Date>20170101</Date><Size>1024</Size></Item></Storage>"),
             printed(storage=[item(20170101, 1024)])),
            ("another root name",
             doc("<Storage><Item><Date>20170101</Date><Size>1024</Size></Item></Storage>",
                 root="Other"),
             printed(storage=[item(20170101, 1024)])),
            ("days, error message and a missing size",
             doc("<Usage><Item><Date>20170102</Date><AddtionalDays>3</AddtionalDays></Item>"
                 "<Item><Size>7</Size><Error>late &lt;b&gt; &amp; \"q\"\n</Error></Item>"
                 "</Usage>"),
             printed(usage=[item(20170102, None, days=3),
                            item(None, 7, error='late <b> & "q"\n')])),
            ("four series in key order",
             doc("<Egress><Item><Size>4</Size></Item></Egress>"
                 "<Addition><Item><Size>3</Size></Item><Item><Size>-3</Size></Item></Addition>"
                 "<Usage><Item><Size>2</Size></Item></Usage>"
                 "<Storage><Item><Size>1</Size></Item></Storage>"),
             printed([item(None, 1)], [item(None, 2)], [item(None, 3), item(None, -3)],
                     [item(None, 4)])),
            ("series without items", doc("<Storage/><Usage><Other/></Usage>"), printed()),
        ]
        for what, body, text in cases:
            with self.subTest(what):
                layer.stats_reply = (200, body)
                result, _ = self.run_stats()
                self.assertPrinted(result, text)

    def test_printed_text_layout(self):
        result, _ = self.run_stats()
        self.assertPrinted(result, '{\n  "storage": [\n    {\n      "date": 20170101,\n'
                                   '      "size": 1024\n    }\n  ],\n  "usage": null,\n'
                                   '  "addition": null,\n  "egress": null\n}')

    def test_decoding_errors(self):
        cases = [
            ("letters", "<Storage><Item><Date>2017-01-01</Date></Item></Storage>", "2017-01-01",
             "invalid syntax"),
            ("blanks", "<Usage><Item><Size> 5</Size></Item></Usage>", " 5", "invalid syntax"),
            ("empty", "<Egress><Item><AddtionalDays/></Item></Egress>", "", "invalid syntax"),
            ("too big", "<Addition><Item><Size>9223372036854775808</Size></Item></Addition>",
             "9223372036854775808", "value out of range"),
        ]
        for what, body, number, reason in cases:
            with self.subTest(what):
                layer.stats_reply = (200, doc(body))
                result, _ = self.run_stats("--start", "20170101")
                text = self.assertFailed(result, "20170101", "", r"SerializationError: .*")
                self.assertIn("\n\tstatus code: 200, request id: ", text)
                self.assertTrue(text.endswith(f'\ncaused by: strconv.ParseInt: parsing '
                                              f'"{number}": {reason}'), text)

    def test_failed_requests(self):
        cases = [
            ("server error", (500, s3_error_xml("InternalError", "busy")), 2,
             r"InternalError: busy\n\tstatus code: 500, request id: LAYER0000000001"),
            ("refused", (403, s3_error_xml("AccessDenied", "Access Denied")), 1,
             r"AccessDenied: Access Denied\n\tstatus code: 403, request id: LAYER0000000001"),
            ("not found without body", (404, b""), 1,
             r"NotFound: .*\n\tstatus code: 404, request id: .*"),
        ]
        for what, reply, sends, error_re in cases:
            with self.subTest(what):
                layer.stats_reply = reply
                result, _ = self.run_stats("--end", "x<y>", sends=sends)
                self.assertFailed(result, "", "x<y>", error_re)

    def test_wrong_secret_is_refused_by_the_service(self):
        self.home.write_credentials(moto.access_key, "wrong" + moto.secret)
        result, _ = self.run_stats()
        self.assertFailed(result, "", "", r"SignatureDoesNotMatch: .*status code: 403, .*")


if __name__ == "__main__":
    unittest.main()
