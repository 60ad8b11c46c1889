"""A fault-injecting HTTP proxy for the end-to-end tests.

It sits between the program and our layer (program -> FaultProxy -> Layer ->
moto) on a free loopback port and passes every request through unchanged,
except those matched by a fault rule, which it answers badly on purpose:

    drop        cut the connection before any reply
    cut_reply   forward, then send the reply's headers with the full
                Content-Length, part of its body (`fraction` of it, or the
                first `at` bytes when `at` is given), and cut the connection
    lose_reply  forward, then cut the connection without a reply: the
                service did the work, the program never hears of it
    strip_header forward, and relay the reply without the header named by
                `header` (a reply that breaks the protocol: a 206 without
                its Content-Range)
    short_body  forward, then send the whole body under a Content-Length
                larger than the body, and cut the connection
    long_body   forward, then relay the reply's headers without its
                Content-Length, its body, and after it junk bytes (b"X")
                until the client closes the connection, or `limit` bytes of
                junk have gone (a guard for a client that never stops;
                None: no guard), then close: a body that does not end where
                the object does
    endless_error answer with `status` (default 500) and a body that never
                ends: no Content-Length, junk bytes until the client closes
                the connection or `limit` bytes have gone
    drip        forward, then relay the reply's headers (Content-Length as
                sent) and its body one byte every `interval` seconds, until
                it is all sent or the client closes the connection
    close_short forward, then relay the reply's headers without its
                Content-Length, part of its body (`fraction` of it, or the
                first `at` bytes), and close the connection in good order:
                a close-delimited body that looks complete but is short
    cut_upload  read part of the request body, then cut the connection
    status      answer with a canned status and body (500, 503, SlowDown,
                200 with an <Error> document...)
    stall       wait some seconds, then forward (or, with then="drop", cut)
    skew        the service's clock is `shift` seconds off: a request whose
                X-Amz-Date is further than 15 minutes from it is refused with
                403 RequestTimeTooSkewed and a Date header of that clock, as
                S3 does; requests signed near it pass
    flip        forward, then relay the reply with the body byte at `offset`
                xor 0x01 (Content-Length unchanged): a download receives a
                corrupted body of the right length
    flip_upload flip the request body's byte at `offset` (xor 0x01) while
                forwarding it: the server receives a corrupted upload of the
                right length
    storm       a throttling service: for `seconds` from the first request
                the rule takes, answer a random `share` of the matching
                requests with 503 SlowDown (or the rule's status and body),
                drawn from a generator seeded with `seed`; the others are
                forwarded.  `window` gives the storm's (start, end) on the
                time.monotonic() clock once it has begun

A rule matches by method and by regular expressions over the whole path and
the whole raw query; `nth` skips the first nth-1 matching requests; `every`
then takes one matching request in `every`; `times` limits how often it
fires (None: always).  Every request is recorded in
`requests` (also those never forwarded), with the number of body bytes read
and its arrival time `at` (time.monotonic()).
A flip at an offset beyond the body changes nothing; the request's Seen then
has `flipped` False.
"""

import datetime
import email.utils
import http.client
import random
import re
import socket
import struct
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler

from harness import LoopbackServer, s3_error_xml

MAX_SKEW_SECONDS = 15 * 60

_HOP_BY_HOP = {"connection", "keep-alive", "proxy-connection", "te", "trailer",
               "upgrade", "transfer-encoding", "expect"}

SLOWDOWN = (503, s3_error_xml("SlowDown", "Please reduce your request rate."))
INTERNAL = (500, s3_error_xml("InternalError", "We encountered an internal error. Please try again."))
UNAVAILABLE = (503, s3_error_xml("ServiceUnavailable", "Service is unable to handle request."))
BAD_GATEWAY = (502, b"")
OK_WITH_ERROR = (200, s3_error_xml("InternalError", "We encountered an internal error. Please try again."))
REQUEST_TIMEOUT = (400, s3_error_xml(
    "RequestTimeout",
    "Your socket connection to the server was not read from or written to within the timeout period."))
ACCESS_DENIED = (403, s3_error_xml("AccessDenied", "Access Denied"))


class Fault:
    """One rule; see the module text for the kinds."""

    def __init__(self, kind, method=None, path=None, query=None, times=1, nth=1,
                 status=None, body=b"", headers=None, seconds=0.0, then="forward",
                 fraction=0.5, shift=0, offset=0, at=None, share=0.5, seed=0, header=None,
                 every=1, limit=256 * 1024 * 1024, interval=0.5):
        self.kind = kind
        self.method = method
        self.path = re.compile(path) if path is not None else None
        self.query = re.compile(query) if query is not None else None
        self.times, self.nth = times, nth
        self.status = status
        self.body = body.encode() if isinstance(body, str) else body
        self.headers = dict(headers or {})
        self.seconds, self.then = seconds, then
        self.fraction, self.shift = fraction, shift
        self.offset = offset
        self.at = at
        self.limit = limit
        self.interval = interval
        self.every = every
        self.header = header.lower() if header else None
        self.share = share
        self._draw = random.Random(seed)
        self.window = None  # storm: (start, end) once begun
        self.seen = 0   # matching requests so far
        self.fired = 0  # of which this rule answered

    def _matches(self, method, path, query):
        if self.method is not None and self.method != method:
            return False
        if self.path is not None and not self.path.fullmatch(path):
            return False
        if self.query is not None and not self.query.fullmatch(query):
            return False
        return True

    def take(self, method, path, query, now=None):
        """Counts a request that arrived at `now` (time.monotonic(), by
        default the present); True when this rule answers it."""
        if not self._matches(method, path, query):
            return False
        self.seen += 1
        if self.seen < self.nth:
            return False
        if (self.seen - self.nth) % self.every != 0:
            return False
        if self.times is not None and self.fired >= self.times:
            return False
        if self.kind == "storm":
            now = time.monotonic() if now is None else now
            if self.window is None:
                self.window = (now, now + self.seconds)
            if now >= self.window[1] or self._draw.random() >= self.share:
                return False
        self.fired += 1
        return True


class Seen:
    """One request as the proxy received it."""

    def __init__(self, method, path, query, headers):
        self.method, self.path, self.query, self.headers = method, path, query, headers
        self.at = time.monotonic()  # when it arrived
        self.body_read = 0
        self.fault = None  # kind of the fault that answered it, if any
        self.flipped = False  # a flip fault changed a byte of its body or reply

    def __repr__(self):
        return f"Seen({self.method} {self.path}?{self.query} fault={self.fault})"


def http_date(when):
    return email.utils.format_datetime(when.astimezone(datetime.timezone.utc), usegmt=True)


def skew_reply(request_time, server_time):
    body = (
        '<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>RequestTimeTooSkewed</Code>'
        '<Message>The difference between the request time and the current time is too large.'
        f'</Message><RequestTime>{request_time}</RequestTime>'
        f'<ServerTime>{server_time.strftime("%Y-%m-%dT%H:%M:%SZ")}</ServerTime>'
        '<MaxAllowedSkewMilliseconds>900000</MaxAllowedSkewMilliseconds>'
        '<RequestId>FAULT000000000001</RequestId></Error>').encode()
    return body


class FaultProxy(LoopbackServer):
    owner_attr = "proxy"

    def __init__(self, upstream_port):
        self.upstream = ("127.0.0.1", upstream_port)
        self._faults = []
        self._requests = []
        self._lock = threading.Lock()
        self.server = None
        self.port = None
        self.endpoint = None

    # -- test controls -----------------------------------------------------------
    def add(self, kind, **kw):
        fault = Fault(kind, **kw)
        with self._lock:
            self._faults.append(fault)
        return fault

    def storm(self, seconds, share=0.5, seed=0, **kw):
        """A throttling storm; see the module text."""
        return self.add("storm", seconds=seconds, share=share, seed=seed, times=None, **kw)

    def reply(self, status_body, **kw):
        """A canned reply, given as (status, body)."""
        status, body = status_body
        return self.add("status", status=status, body=body, **kw)

    def clear(self):
        with self._lock:
            self._faults.clear()
            self._requests.clear()

    @property
    def requests(self):
        with self._lock:
            return list(self._requests)

    def count(self, method=None, path=None):
        """Requests received with this method and a path matching the regex."""
        return sum(1 for r in self.requests
                   if (method is None or r.method == method)
                   and (path is None or re.fullmatch(path, r.path)))

    # -- handler side ------------------------------------------------------------
    def _take(self, method, path, query, now=None):
        with self._lock:
            for f in self._faults:
                if f.take(method, path, query, now):
                    return f
        return None

    def _record(self, seen):
        with self._lock:
            self._requests.append(seen)


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "rerizad-e2e-faults"
    timeout = 120

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        proxy = self.server.proxy
        split = urllib.parse.urlsplit(self.path)
        seen = Seen(self.command, split.path, split.query,
                    {k.lower(): v for k, v in self.headers.items()})
        proxy._record(seen)
        self._seen = seen
        fault = proxy._take(self.command, split.path, split.query, seen.at)
        if fault is None:
            return self._forward(self._read_body(seen))
        if fault.kind == "skew":
            return self._skew(fault, seen)
        seen.fault = fault.kind
        if fault.kind == "cut_upload":
            want = int(self.headers.get("Content-Length") or 0)
            self._read_body(seen, limit=int(want * fault.fraction))
            return self._cut(abort=True)
        body = self._read_body(seen)
        if fault.kind == "drop":
            return self._cut()
        if fault.kind == "status":
            return self._send(fault.status, fault.body, fault.headers)
        if fault.kind == "endless_error":
            return self._endless_error(fault)
        if fault.kind == "storm":
            status, body = (fault.status, fault.body) if fault.status else SLOWDOWN
            return self._send(status, body, fault.headers)
        if fault.kind == "stall":
            time.sleep(fault.seconds)
            if fault.then == "drop":
                return self._cut()
            return self._forward(body)
        if fault.kind in ("cut_reply", "short_body", "flip", "lose_reply", "strip_header",
                          "long_body", "close_short", "drip"):
            return self._forward(body, damage=fault)
        if fault.kind == "flip_upload":
            return self._forward(self._flip(body, fault.offset))
        raise AssertionError(f"unknown fault kind {fault.kind!r}")

    do_HEAD = do_PUT = do_POST = do_DELETE = do_GET

    # -- pieces --------------------------------------------------------------------
    def _read_body(self, seen, limit=None):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            raise AssertionError("the fault proxy does not take chunked uploads")
        left = int(self.headers.get("Content-Length") or 0)
        if limit is not None:
            left = min(left, limit)
        parts = []
        while left > 0:
            data = self.rfile.read(min(65536, left))
            if not data:
                break
            parts.append(data)
            left -= len(data)
            seen.body_read += len(data)
        return b"".join(parts)

    def _flip(self, data, offset):
        """`data` with the byte at `offset` xor 0x01, when there is one."""
        if not 0 <= offset < len(data):
            return data
        self._seen.flipped = True
        changed = bytearray(data)
        changed[offset] ^= 0x01
        return bytes(changed)

    def _cut(self, abort=False):
        """Ends the connection after what was sent so far: an orderly close,
        or with `abort` a reset (what a peer that stops reading an upload
        midway sends, as unread bytes are left behind)."""
        self.close_connection = True
        if abort:
            try:
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                           struct.pack("ii", 1, 0))
                self.connection.close()
            except OSError:
                pass

    def _send(self, status, body, headers=None, length=None):
        headers = dict(headers or {})
        names = {k.lower() for k in headers}
        self.send_response_only(status)
        self.send_header("Server", self.server_version)
        if "date" not in names:
            self.send_header("Date", self.date_time_string())
        for k, v in headers.items():
            self.send_header(k, v)
        if "content-type" not in names and body:
            self.send_header("Content-Type", "application/xml")
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _skew(self, fault, seen):
        server_now = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(
            seconds=fault.shift)
        amz = self.headers.get("X-Amz-Date", "")
        try:
            signed = datetime.datetime.strptime(amz, "%Y%m%dT%H%M%SZ").replace(
                tzinfo=datetime.timezone.utc)
            off = abs((signed - server_now).total_seconds())
        except ValueError:
            off = float("inf")
        body = self._read_body(seen)
        if off <= MAX_SKEW_SECONDS:
            fault.fired -= 1  # passed: not a use of the rule
            return self._forward(body)
        seen.fault = "skew"
        self._send(403, skew_reply(amz, server_now),
                   {"Date": http_date(server_now)})

    def _forward(self, body, damage=None):
        proxy = self.server.proxy
        conn = http.client.HTTPConnection(*proxy.upstream, timeout=120)
        try:
            conn.putrequest(self.command, self.path, skip_host=True, skip_accept_encoding=True)
            for k, v in self.headers.items():
                if k.lower() not in _HOP_BY_HOP:
                    conn.putheader(k, v)
            conn.putheader("Connection", "close")
            conn.endheaders()
            if body:
                conn.send(body)
            resp = conn.getresponse()
            announced = resp.getheader("Content-Length")
            if self.command == "HEAD":
                data = b""
            elif damage is not None and damage.kind == "cut_reply" and damage.at is not None:
                data = resp.read(damage.at)  # what is relayed before the cut, no more
            else:
                data = resp.read()
        except (OSError, http.client.HTTPException) as e:
            conn.close()
            return self._send(502, s3_error_xml("BadGateway", str(e)))
        conn.close()
        if damage is not None and damage.kind == "lose_reply":
            return self._cut(abort=True)

        self.send_response_only(resp.status, resp.reason)
        length = None
        for k, v in resp.getheaders():
            lk = k.lower()
            if lk in _HOP_BY_HOP:
                continue
            if lk == "content-length":
                length = v
                continue
            if lk in ("server", "date"):
                continue
            if damage is not None and damage.kind == "strip_header" and lk == damage.header:
                continue
            self.send_header(k, v)
        self.send_header("Server", self.server_version)
        self.send_header("Date", self.date_time_string())
        if self.command == "HEAD":
            if length is not None:
                self.send_header("Content-Length", length)
            self.end_headers()
            if damage is not None and damage.kind != "flip":
                self._cut()
            return
        if damage is None or damage.kind == "strip_header":
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        if damage.kind == "flip":
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(self._flip(data, damage.offset))
            return
        if damage.kind in ("long_body", "close_short"):
            return self._close_delimited(data, damage)
        if damage.kind == "drip":
            return self._drip(data, damage)
        if damage.kind == "cut_reply":
            whole = announced if damage.at is not None and announced else str(len(data))
            self.send_header("Content-Length", whole)
            self.end_headers()
            cut = damage.at if damage.at is not None else int(len(data) * damage.fraction)
            self.wfile.write(data[:cut])
        else:  # short_body
            self.send_header("Content-Length", str(len(data) + max(1, len(data) // 2)))
            self.end_headers()
            self.wfile.write(data)
        self._cut()

    def _endless_error(self, fault):
        self.send_response_only(fault.status or 500)
        self.send_header("Server", self.server_version)
        self.send_header("Date", self.date_time_string())
        self.send_header("Content-Type", "application/xml")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        if self.command == "HEAD":
            return
        junk = b"<Error>" + b" " * 65529
        sent = 0
        try:
            while fault.limit is None or sent < fault.limit:
                self.wfile.write(junk)
                sent += len(junk)
        except OSError:
            pass  # the client stopped reading

    def _drip(self, data, damage):
        """Ends the headers with the body's own length and sends the body a
        byte at a time, `damage.interval` seconds apart."""
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.close_connection = True
        try:
            for i in range(len(data)):
                self.wfile.write(data[i:i + 1])
                self.wfile.flush()
                time.sleep(damage.interval)
        except OSError:
            pass  # the client gave up

    def _close_delimited(self, data, damage):
        """Ends the headers of a reply without a Content-Length, whose body
        ends when the connection closes: part of `data` for close_short,
        `data` and then junk for long_body."""
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        try:
            if damage.kind == "close_short":
                cut = damage.at if damage.at is not None else int(len(data) * damage.fraction)
                self.wfile.write(data[:cut])
                return
            self.wfile.write(data)
            junk = b"X" * 65536
            sent = 0
            while damage.limit is None or sent < damage.limit:
                self.wfile.write(junk)
                sent += len(junk)
        except OSError:
            pass  # the client closed: the end of an endless body


FaultProxy.handler = _Handler
