"""End-to-end fixtures: a local S3 emulator (moto), our HTTP layer in front of
it, and throwaway home directories in which the program under test runs.

Everything listens on loopback ports picked at random and is torn down by the
test module that started it.
"""

import collections
import datetime
import html
import http.client
import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# Keep boto3/botocore in this process away from the user's own files: every
# client we build gets its keys explicitly.
os.environ["AWS_CONFIG_FILE"] = os.devnull
os.environ["AWS_SHARED_CREDENTIALS_FILE"] = os.devnull
os.environ["AWS_EC2_METADATA_DISABLED"] = "true"
for _k in ("AWS_PROFILE", "AWS_DEFAULT_PROFILE", "AWS_ACCESS_KEY_ID",
           "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_DEFAULT_REGION",
           "AWS_REGION", "AWS_ENDPOINT_URL"):
    os.environ.pop(_k, None)

import boto3  # noqa: E402
import botocore.auth  # noqa: E402
import botocore.awsrequest  # noqa: E402
import botocore.config  # noqa: E402
import botocore.credentials  # noqa: E402

NSS_WRAPPER = "/usr/lib/x86_64-linux-gnu/libnss_wrapper.so"
DEFAULT_REGION = "cn-east-1"
# moto counts the calls it lets through unsigned; the IAM set-up below makes
# exactly this many (create user, create access key, attach the policy).
IAM_SETUP_CALLS = 3

ALLOW_ALL_POLICY = json.dumps({
    "Version": "2012-10-17",
    "Statement": [{"Effect": "Allow", "Action": "*", "Resource": "*"}],
})


def free_port():
    """A loopback TCP port that nothing listens on right now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def scrubbed_env(extra=None):
    """This process's environment without any AWS_* variable."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
    for k, v in (extra or {}).items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return env


def rerizad_bin():
    path = os.environ.get("RERIZAD_BIN")
    if not path:
        src = os.environ.get("RERIZAD_SOURCE_DIR",
                             os.path.join(os.path.dirname(__file__), "..", ".."))
        guess = os.path.join(src, "build", "rerizad")
        if os.path.exists(guess):
            return os.path.abspath(guess)
        raise unittest.SkipTest("RERIZAD_BIN is not set and no build/rerizad found")
    if not os.access(path, os.X_OK):
        raise AssertionError(f"RERIZAD_BIN={path} is not an executable file")
    return path


def s3_error_xml(code, message, request_id="LAYER0000000001"):
    return (f'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>{code}</Code>'
            f'<Message>{message}</Message><RequestId>{request_id}</RequestId>'
            f'</Error>').encode()


# What a folder walk meets when the program it watches is still at work: an
# entry listed a moment ago has been renamed or removed (a temporary file
# moved into place, a folder of one cleaned up) before it is looked at.
VANISHED = (FileNotFoundError, NotADirectoryError)


def walk_below(root):
    """Every entry below root (str or bytes), depth first, each folder's
    entries in name order: (path relative to root, path, lstat result).
    Links are not followed.  A missing root gives nothing, as os.walk does.

    An entry gone between its folder's listing and its lstat, and a folder
    gone before it is listed, are left out: a walk during a run sees the
    tree as it was at some moment of each folder, and one after the run
    sees all of it.  Any other error (a folder that cannot be read) is
    raised."""
    def below(folder, rel):
        try:
            with os.scandir(folder) as it:
                names = sorted(e.name for e in it)
        except VANISHED:
            return
        for name in names:
            path = os.path.join(folder, name)
            try:
                st = os.lstat(path)
            except VANISHED:
                continue
            r = os.path.join(rel, name) if rel else name
            yield r, path, st
            if stat.S_ISDIR(st.st_mode):
                yield from below(path, r)
    return below(root, root[:0])


def _contents_below(root):
    """(relative path, mode, contents) of each entry below root: a file's
    bytes, "dir", "fifo" or ("link", text); an entry that vanishes before
    it is read is left out like one gone before its lstat."""
    for rel, path, st in walk_below(root):
        mode = st.st_mode
        try:
            if stat.S_ISLNK(mode):
                value = ("link", os.readlink(path))
            elif stat.S_ISDIR(mode):
                value = "dir"
            elif stat.S_ISFIFO(mode):
                value = "fifo"
            else:
                with open(path, "rb") as f:
                    value = f.read()
        except VANISHED:
            continue
        yield rel, mode, value


def tree_below(root):
    """The local tree below root as relative path -> bytes, "dir", "fifo" or
    ("link", text); None when root does not exist.  Safe to call while a run
    writes below root (see walk_below); after the run it is the whole tree."""
    if not os.path.lexists(root):
        return None
    return {rel: value for rel, _, value in _contents_below(root)}


def files_below(root):
    """Every regular file below root: relative path -> bytes ({} when root
    does not exist).  Safe to call while a run writes below root (see
    walk_below); after the run it is every file."""
    return {rel: value for rel, mode, value in _contents_below(root) if stat.S_ISREG(mode)}


def _wait_for_port(port, proc=None, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"server exited early with status {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on 127.0.0.1:{port} after {timeout}s")


class Moto:
    """moto's S3 server on a free loopback port.

    With auth=True moto checks SigV4 signatures and IAM permissions after the
    first IAM_SETUP_CALLS unsigned calls, which this fixture spends on creating
    a user with an access key and an allow-all policy.  With auth=False any key
    is accepted; access_key/secret are then the ones given (or made up).
    """

    kind = "moto"

    def __init__(self, auth=True, access_key=None, secret=None, line_break_keys=False):
        self.auth = auth
        # moto's routes refuse keys with a line break (404); with this set the
        # server runs through moto_line_breaks.py, whose routes take them.
        self.line_break_keys = line_break_keys
        self.access_key = access_key or "AKIALOCALTESTKEY0001"
        self.secret = secret or "local/test/secret/key/0000000000000000000"
        self.proc = None
        self.port = None
        self.endpoint = None
        self._dir = None

    def start(self):
        self._dir = tempfile.mkdtemp(prefix="moto-")
        self.port = free_port()
        self.endpoint = f"http://127.0.0.1:{self.port}"
        extra = {"INITIAL_NO_AUTH_ACTION_COUNT": str(IAM_SETUP_CALLS) if self.auth else None}
        self.log_path = os.path.join(self._dir, "moto.log")
        with open(self.log_path, "wb") as log:
            server = ([os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                    "moto_line_breaks.py")]
                      if self.line_break_keys else ["-m", "moto.server"])
            self.proc = subprocess.Popen(
                [sys.executable, *server, "-H", "127.0.0.1", "-p", str(self.port)],
                env=scrubbed_env(extra), stdin=subprocess.DEVNULL, stdout=log,
                stderr=subprocess.STDOUT, start_new_session=True)
        try:
            _wait_for_port(self.port, self.proc)
            if self.auth:
                self._setup_iam()
        except BaseException:
            self.stop()
            raise
        return self

    def _setup_iam(self):
        # IAM lives per partition in moto; our regions are cn-*, so the user
        # must be made in the aws-cn partition.
        iam = boto3.client("iam", region_name="cn-north-1", endpoint_url=self.endpoint,
                           aws_access_key_id="setup", aws_secret_access_key="setup")
        iam.create_user(UserName="rerizad-e2e")
        key = iam.create_access_key(UserName="rerizad-e2e")["AccessKey"]
        iam.put_user_policy(UserName="rerizad-e2e", PolicyName="allow-all",
                            PolicyDocument=ALLOW_ALL_POLICY)
        self.access_key = key["AccessKeyId"]
        self.secret = key["SecretAccessKey"]

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
                self.proc.wait(timeout=10)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                try:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                self.proc.wait(timeout=10)
        self.proc = None
        if self._dir:
            shutil.rmtree(self._dir, ignore_errors=True)
            self._dir = None

    def client(self, service="s3", region=DEFAULT_REGION, endpoint=None,
               access_key=None, secret=None):
        """A boto3 client signed with this server's key (path-style for S3)."""
        cfg = botocore.config.Config(s3={"addressing_style": "path"},
                                     retries={"total_max_attempts": 1})
        return boto3.client(service, region_name=region,
                            endpoint_url=endpoint or self.endpoint,
                            aws_access_key_id=access_key or self.access_key,
                            aws_secret_access_key=secret or self.secret, config=cfg)

    def create_bucket(self, name, region=DEFAULT_REGION, endpoint=None):
        kwargs = {"Bucket": name}
        if region != "us-east-1":
            kwargs["CreateBucketConfiguration"] = {"LocationConstraint": region}
        self.client(region=region, endpoint=endpoint).create_bucket(**kwargs)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


RGW_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                          "scripts", "rgw.sh")


class Rgw:
    """Ceph's RADOS Gateway (a real S3 server with a memory-backed store),
    started through scripts/rgw.sh in a folder of its own on free ports.

    The gateway always checks SigV4 signatures; `auth` is accepted for the
    same call shape as Moto and changes nothing.  access_key/secret choose the
    keys of the one user it is started with.
    """

    kind = "rgw"

    def __init__(self, auth=True, access_key=None, secret=None):
        self.auth = auth
        self.access_key = access_key or "AKIARGWTESTKEY000001"
        self.secret = secret or "rgw/test/secret/key/00000000000000000000"
        self.port = None
        self.endpoint = None
        self._dir = None

    def start(self):
        base = tempfile.mkdtemp(prefix="rgw-")
        self._dir = os.path.join(base, "cluster")
        env = scrubbed_env({"RGW_ACCESS_KEY": self.access_key, "RGW_SECRET": self.secret,
                            "RGW_WATCH_PID": str(os.getpid())})
        try:
            proc = subprocess.run(["bash", RGW_SCRIPT, "start", self._dir], env=env,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, timeout=180)
            if proc.returncode != 0:
                raise RuntimeError(
                    f"scripts/rgw.sh start failed ({proc.returncode}):\n"
                    + proc.stderr.decode("utf-8", "replace")[-4000:])
            values = dict(line.split("=", 1) for line in
                          proc.stdout.decode().splitlines() if "=" in line)
            self.endpoint = values["RGW_ENDPOINT"]
            self.port = int(self.endpoint.rsplit(":", 1)[1])
        except BaseException:
            self.stop()
            shutil.rmtree(base, ignore_errors=True)
            raise
        self._base = base
        return self

    def stop(self):
        if self._dir is not None:
            subprocess.run(["bash", RGW_SCRIPT, "stop", self._dir], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
            shutil.rmtree(os.path.dirname(self._dir), ignore_errors=True)
            self._dir = None

    def add_user(self, name, access_key, secret):
        """Another S3 user of this gateway, with keys of its own."""
        proc = subprocess.run(["bash", RGW_SCRIPT, "user", self._dir, name, access_key, secret],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=120)
        if proc.returncode != 0:
            raise RuntimeError("scripts/rgw.sh user failed:\n"
                               + proc.stdout.decode("utf-8", "replace")[-2000:])

    client = Moto.client
    create_bucket = Moto.create_bucket

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


BACKENDS = {"moto": Moto, "rgw": Rgw}


def backend_name():
    """The S3 server the end-to-end tests run against: RERIZAD_E2E_BACKEND,
    "moto" (the default) or "rgw"."""
    name = os.environ.get("RERIZAD_E2E_BACKEND") or "moto"
    if name not in BACKENDS:
        raise AssertionError(f"RERIZAD_E2E_BACKEND={name!r}: want one of {sorted(BACKENDS)}")
    return name


def on_rgw():
    return backend_name() == "rgw"


def backend(auth=True, access_key=None, secret=None, **moto_options):
    """A started server of the chosen kind.  auth=False asks moto not to
    check signatures (the gateway always does); moto_options go to Moto
    only (such as line_break_keys)."""
    if backend_name() == "rgw":
        return Rgw(auth=auth, access_key=access_key, secret=secret).start()
    return Moto(auth=auth, access_key=access_key, secret=secret, **moto_options).start()


# ---------------------------------------------------------------------------
# The layer: our proxy in front of moto or the gateway.

class Recorded:
    """One request the layer received; `status` is filled in once answered.
    A request is recorded before its reply is sent, so a test that reads
    `requests` after the program ended sees every request it made."""

    def __init__(self, method, path, query, headers, status=0):
        self.method, self.path, self.query = method, path, query
        self.headers, self.status = headers, status

    def __repr__(self):
        return f"Recorded({self.method} {self.path}?{self.query} -> {self.status})"

_HOP_BY_HOP = {"connection", "keep-alive", "proxy-connection", "expect", "te",
               "trailer", "upgrade", "transfer-encoding"}
_CHUNK = 64 * 1024
_TEE_LIMIT = 1 << 20

DEFAULT_STATS_REPLY = (
    b'<?xml version="1.0" encoding="UTF-8"?>\n<StatsLineResult>'
    b'<Storage><Item><Date>20170101</Date><Size>1024</Size></Item></Storage>'
    b'</StatsLineResult>')


class Rule:
    """A canned reply for requests whose method, path and query match.

    path and query are regular expressions matched against the whole path and
    the whole raw query string; None matches anything.  times=None answers
    every matching request, an integer that many and then stops matching.
    """

    def __init__(self, method, path, query, status, body, headers, times):
        self.method = method
        self.path = re.compile(path) if path is not None else None
        self.query = re.compile(query) if query is not None else None
        self.status = status
        self.body = body.encode() if isinstance(body, str) else body
        self.headers = dict(headers or {})
        self.times = times
        self.hits = 0

    def matches(self, method, path, query):
        if self.times is not None and self.hits >= self.times:
            return False
        if self.method is not None and self.method != method:
            return False
        if self.path is not None and not self.path.fullmatch(path):
            return False
        if self.query is not None and not self.query.fullmatch(query):
            return False
        return True


def _between(text, first, second):
    return text.partition(first)[2].partition(second)[0]


class _ThreadingServer(ThreadingHTTPServer):
    # A run with many jobs opens many connections at once, and each request
    # through a proxy of ours opens one more to the server behind it.  With
    # socketserver's listen backlog of 5 the kernel's accept queue overflows
    # and some of those connections are reset (a 502 BadGateway from the
    # proxy, which the program takes as the service's fault).
    request_queue_size = 128
    daemon_threads = True
    block_on_close = False


class LoopbackServer:
    """An HTTP server of ours on a free loopback port, served from a thread.
    Its request handler class is `handler`; the handler finds this object as
    `self.server.<owner_attr>`."""

    handler = None
    owner_attr = "owner"
    server = None

    def start(self):
        self.server = _ThreadingServer(("127.0.0.1", 0), self.handler)
        setattr(self.server, self.owner_attr, self)
        self.port = self.server.server_address[1]
        self.endpoint = f"http://127.0.0.1:{self.port}"
        self._thread = threading.Thread(target=self.server.serve_forever,
                                        kwargs={"poll_interval": 0.1}, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self.server is not None:
            self.server.shutdown()
            self.server.server_close()
            self._thread.join(timeout=10)
            self.server = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class Layer(LoopbackServer):
    """HTTP proxy in front of moto that adds what moto lacks.

    * HEAD of a bucket gets X-Amz-Region and X-Amz-Storage-Class reply headers,
      learnt from the CreateBucket requests that passed through (or set_bucket).
    * GET /?globalConfig= and GET /?stats=... are answered here, after checking
      the SigV4 signature against `credentials` (access key -> secret).
    * ListObjects (v1) replies asked for encoding-type=url get Prefix, Marker,
      NextMarker, Delimiter and the common prefixes URL-encoded, as S3 sends
      them; moto encodes only the keys, and writes the rest raw (a control
      character there makes the reply unreadable XML).
    * ListMultipartUploads replies get each upload's real start time in
      Initiated, for uploads created through the layer (moto gives every
      upload the same fixed date).
    * add_rule() installs canned replies for any request.
    * Every request is recorded in `requests`.
    Bodies stream through in chunks; Host and all signed headers pass
    unchanged, so moto still checks the client's own signature.
    """

    owner_attr = "layer"

    def __init__(self, upstream_port, credentials=None, check_signature=True,
                 verify_all=False, rgw_listing=False, rewrite_listings=True):
        self.upstream = ("127.0.0.1", upstream_port)
        self.credentials = dict(credentials or {})
        self.check_signature = check_signature
        # Check the signature of every request here, not only of the service
        # reads: for use in front of a moto whose own check is off, where
        # moto's checker refuses right signatures (a "/" in a query value).
        self.verify_all = verify_all
        # URL-encoded listings as Ceph's RADOS Gateway sends them: see
        # _url_encode_listing_names.
        self.rgw_listing = rgw_listing
        # Off in front of a server that encodes listings itself.
        self.rewrite_listings = rewrite_listings
        self.buckets = {}  # name -> {"region": str|None, "storage_class": str}
        self.initiated = {}  # upload id -> when its CreateMultipartUpload passed
        self.global_config_reply = None  # (status, body); None: the default
        self.stats_reply = (200, DEFAULT_STATS_REPLY)
        self._rules = []
        self._requests = []
        self.connections = 0  # client connections accepted so far
        self._lock = threading.Lock()
        self.server = None
        self.port = None
        self.endpoint = None

    @classmethod
    def for_backend(cls, server, **kw):
        """A layer in front of a Moto or an Rgw.  The gateway writes its own
        URL-encoded listings, so those pass unchanged in front of it."""
        if server.kind == "rgw":
            kw.setdefault("rewrite_listings", False)
        return cls(server.port, {server.access_key: server.secret}, **kw)

    for_moto = for_backend

    # -- lifecycle ---------------------------------------------------------

    # -- test controls -----------------------------------------------------
    def add_rule(self, method=None, path=None, query=None, status=200, body=b"",
                 headers=None, times=1):
        rule = Rule(method, path, query, status, body, headers, times)
        with self._lock:
            self._rules.append(rule)
        return rule

    def clear_rules(self):
        with self._lock:
            self._rules.clear()

    def set_bucket(self, name, region=None, storage_class="STANDARD"):
        with self._lock:
            self.buckets[name] = {"region": region, "storage_class": storage_class}

    def default_global_config(self):
        return (
            '<?xml version="1.0" encoding="UTF-8"?>\n<ServiceCliConfigResult>'
            f'<Regions><Name>cn-east-1</Name><Host>{self.endpoint}</Host></Regions>'
            f'<Regions><Name>cn-north-1</Name><Host>{self.endpoint}</Host></Regions>'
            '</ServiceCliConfigResult>').encode()

    @property
    def requests(self):
        with self._lock:
            return list(self._requests)

    def clear_requests(self):
        with self._lock:
            self._requests.clear()

    # -- internals used by the handler ---------------------------------------
    def _take_rule(self, method, path, query):
        with self._lock:
            for rule in self._rules:
                if rule.matches(method, path, query):
                    rule.hits += 1
                    return rule
        return None

    def _record(self, rec):
        with self._lock:
            self._requests.append(rec)

    def verify_signature(self, method, raw_path, headers):
        """None when the SigV4 signature of a received request is right, else
        (status, code, message) of the refusal."""
        auth = headers.get("Authorization", "")
        if not auth.startswith("AWS4-HMAC-SHA256 "):
            return 403, "AccessDenied", "Access Denied"
        scope = _between(auth, "Credential=", ",").split("/")
        if len(scope) != 5:
            return 400, "AuthorizationHeaderMalformed", "The authorization header is malformed"
        key, _day, region, service, _term = scope
        secret = self.credentials.get(key)
        if secret is None:
            return (403, "InvalidAccessKeyId",
                    "The AWS Access Key Id you provided does not exist in our records.")
        signed = _between(auth, "SignedHeaders=", ",").split(";")
        given = _between(auth, "Signature=", ",")
        chosen = {k: v for k, v in headers.items() if k.lower() in signed}
        amz_date = next((v for k, v in chosen.items() if k.lower() == "x-amz-date"), None)
        if amz_date is None:
            return 403, "AccessDenied", "X-Amz-Date is not signed"
        req = botocore.awsrequest.AWSRequest(method=method, url=raw_path, headers=chosen)
        req.context["timestamp"] = amz_date
        signer = botocore.auth.S3SigV4Auth(
            botocore.credentials.Credentials(key, secret), service, region)
        canonical = signer.canonical_request(req)
        expected = signer.signature(signer.string_to_sign(req, canonical), req)
        if expected != given:
            return (403, "SignatureDoesNotMatch",
                    "The request signature we calculated does not match the "
                    "signature you provided. Check your key and signing method.")
        return None


_V1_LISTING_PARAMS = {"delimiter", "encoding-type", "marker", "max-keys", "prefix"}
_LISTING_NAME = re.compile(rb"<(Prefix|Marker|NextMarker|Delimiter)>(.*?)</\1>", re.S)


def s3_operation(q):
    """The S3 operation of a request recorded by the layer or the proxy."""
    params = urllib.parse.parse_qs(q.query, keep_blank_values=True)
    if q.path.strip("/").count("/") == 0:
        if q.method == "GET" and set(params) <= _V1_LISTING_PARAMS and params:
            return "ListObjects"
        if q.method == "POST" and "delete" in params:
            return "DeleteObjects"
        if q.method == "HEAD":
            return "HeadBucket"
        return f"{q.method} bucket?{q.query}"
    if q.method == "POST":
        return "CreateMultipartUpload" if "uploads" in params else "CompleteMultipartUpload"
    if q.method == "PUT":
        if "partNumber" in params:
            return "UploadPart"
        return "CopyObject" if "x-amz-copy-source" in q.headers else "PutObject"
    if q.method == "DELETE":
        return "AbortMultipartUpload" if "uploadId" in params else "DeleteObject"
    return {"GET": "GetObject", "HEAD": "HeadObject"}.get(q.method, q.method)


def _is_url_encoded_v1_listing(method, bucket, query):
    if method != "GET" or bucket is None:
        return False
    params = urllib.parse.parse_qs(query, keep_blank_values=True)
    return (set(params) <= _V1_LISTING_PARAMS
            and params.get("encoding-type") == ["url"])


def _url_encode_listing_names(body, rgw=False):
    """A v1 listing body with the names that moto leaves raw URL-encoded the
    way moto encodes keys (urllib.parse.quote, "/" kept).

    With rgw=True the body is shaped as Ceph's RADOS Gateway sends it: keys,
    the delimiter and common prefixes encoded, but the listing's own Prefix
    and Marker left plain, and NextMarker (moto sends a token of its own)
    the plain last key of a truncated page."""
    def encode(m):
        text = html.unescape(m.group(2).decode("utf-8", "surrogateescape"))
        quoted = urllib.parse.quote(text.encode("utf-8", "surrogateescape"), safe="/")
        return b"<%s>%s</%s>" % (m.group(1), quoted.encode(), m.group(1))
    if not rgw:
        return _LISTING_NAME.sub(encode, body)

    def encode_inside(m):
        return _LISTING_NAME.sub(encode, m.group(0))
    body = re.sub(rb"<CommonPrefixes>.*?</CommonPrefixes>|<Delimiter>.*?</Delimiter>",
                  encode_inside, body, flags=re.S)
    keys = re.findall(rb"<Key>(.*?)</Key>", body, re.S)
    plain = b""
    if keys:
        last = urllib.parse.unquote_to_bytes(html.unescape(keys[-1].decode()))
        plain = html.escape(last.decode("utf-8", "surrogateescape"), quote=False).encode(
            "utf-8", "surrogateescape")
    return re.sub(rb"<NextMarker>.*?</NextMarker>", lambda _: b"<NextMarker>%s</NextMarker>" % plain,
                  body, flags=re.S)


def _bucket_of(path):
    """The bucket name when the path names a bucket alone, else None."""
    parts = path.strip("/").split("/")
    if path.startswith("/") and len(parts) == 1 and parts[0]:
        return urllib.parse.unquote(parts[0])
    return None


def _upload_times(layer, method, body):
    """Notes when each upload a CreateMultipartUpload reply names was made,
    and writes those times into a ListMultipartUploads reply."""
    if method == "POST":
        m = re.search(rb"<UploadId>([^<]+)</UploadId>", body)
        if m:
            with layer._lock:
                layer.initiated[m.group(1)] = time.time()
        return body

    def upload(m):
        block = m.group(0)
        uid = re.search(rb"<UploadId>([^<]+)</UploadId>", block)
        with layer._lock:
            when = layer.initiated.get(uid.group(1)) if uid else None
        if when is None:
            return block
        stamp = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(when)) + ".%03dZ" % (
            int(when * 1000) % 1000)
        return re.sub(rb"<Initiated>[^<]*</Initiated>",
                      b"<Initiated>" + stamp.encode() + b"</Initiated>", block)
    return re.sub(rb"<Upload>.*?</Upload>", upload, body, flags=re.S)


class _LayerHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "rerizad-e2e-layer"
    timeout = 120

    def log_message(self, fmt, *args):
        pass

    def setup(self):
        super().setup()
        with self.server.layer._lock:
            self.server.layer.connections += 1

    def do_GET(self):
        self._handle()

    do_HEAD = do_PUT = do_POST = do_DELETE = do_OPTIONS = do_PATCH = do_GET

    # -- request body ------------------------------------------------------
    def _body_chunks(self, raw_chunked):
        """Yields the request body in pieces.  With raw_chunked the chunked
        transfer framing is yielded as received (for relaying)."""
        te = self.headers.get("Transfer-Encoding", "").lower()
        if "chunked" in te:
            while True:
                line = self.rfile.readline(65537)
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if raw_chunked:
                    yield line
                if size == 0:
                    while True:  # trailers up to the empty line
                        trailer = self.rfile.readline(65537)
                        if raw_chunked:
                            yield trailer
                        if trailer in (b"\r\n", b"\n", b""):
                            return
                left = size
                while left:
                    data = self.rfile.read(min(_CHUNK, left))
                    if not data:
                        raise ConnectionError("client closed inside a chunk")
                    left -= len(data)
                    yield data
                crlf = self.rfile.readline(3)
                if raw_chunked:
                    yield crlf
            return
        left = int(self.headers.get("Content-Length") or 0)
        while left > 0:
            data = self.rfile.read(min(_CHUNK, left))
            if not data:
                raise ConnectionError("client closed inside the body")
            left -= len(data)
            yield data

    def _drain(self):
        for _ in self._body_chunks(raw_chunked=False):
            pass

    # -- replies -------------------------------------------------------------
    def _reply(self, status, body=b"", headers=None):
        self._rec.status = status
        self.send_response(status)
        names = set()
        for k, v in (headers or {}).items():
            self.send_header(k, v)
            names.add(k.lower())
        if "content-type" not in names and body:
            self.send_header("Content-Type", "application/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD" and body:
            self.wfile.write(body)
        return status

    def _handle(self):
        layer = self.server.layer
        split = urllib.parse.urlsplit(self.path)
        path, query = split.path, split.query
        keep = ("host", "authorization", "content-type", "content-length",
                "transfer-encoding", "x-amz-date", "x-amz-content-sha256",
                "x-amz-storage-class", "x-amz-copy-source", "range", "user-agent",
                "content-md5", "expect")
        hdrs = {k.lower(): v for k, v in self.headers.items()
                if k.lower() in keep or k.lower().startswith("x-amz-")}
        self._rec = Recorded(self.command, path, query, hdrs)
        layer._record(self._rec)
        self._dispatch(layer, path, query)

    def _dispatch(self, layer, path, query):
        rule = layer._take_rule(self.command, path, query)
        if rule is not None:
            self._drain()
            return self._reply(rule.status, rule.body, rule.headers)

        if self.command == "GET" and path == "/" and query:
            params = urllib.parse.parse_qs(query, keep_blank_values=True)
            if "globalConfig" in params or "stats" in params:
                self._drain()
                if layer.check_signature:
                    refusal = layer.verify_signature(self.command, self.path, self.headers)
                    if refusal is not None:
                        code, name, message = refusal
                        return self._reply(code, s3_error_xml(name, message))
                if "globalConfig" in params:
                    reply = layer.global_config_reply or (200, layer.default_global_config())
                else:
                    reply = layer.stats_reply
                st, body = reply
                return self._reply(st, body.encode() if isinstance(body, str) else body)

        if layer.verify_all:
            refusal = layer.verify_signature(self.command, self.path, self.headers)
            if refusal is not None:
                self._drain()
                code, name, message = refusal
                return self._reply(code, s3_error_xml(name, message))
        return self._forward(layer, path, query)

    def _forward(self, layer, path, query):
        bucket = _bucket_of(path)
        creating = self.command == "PUT" and bucket is not None and query == ""
        tee = bytearray()
        conn = http.client.HTTPConnection(*layer.upstream, timeout=120)
        try:
            conn.putrequest(self.command, self.path, skip_host=True,
                            skip_accept_encoding=True)
            chunked = "chunked" in self.headers.get("Transfer-Encoding", "").lower()
            for k, v in self.headers.items():
                if k.lower() not in _HOP_BY_HOP:
                    conn.putheader(k, v)
            if chunked:
                conn.putheader("Transfer-Encoding", "chunked")
            conn.putheader("Connection", "close")
            conn.endheaders()
            for piece in self._body_chunks(raw_chunked=chunked):
                if creating and len(tee) < _TEE_LIMIT:
                    tee += piece
                conn.send(piece)
            resp = conn.getresponse()
        except (OSError, http.client.HTTPException) as e:
            conn.close()
            return self._reply(502, s3_error_xml("BadGateway", str(e)))

        try:
            extra = {}
            if 200 <= resp.status < 300 and bucket is not None and query == "":
                if creating:
                    m = re.search(rb"<LocationConstraint>([^<]*)</LocationConstraint>", bytes(tee))
                    region = m.group(1).decode() if m else "us-east-1"
                    sc = self.headers.get("X-Amz-Storage-Class") or "STANDARD"
                    layer.set_bucket(bucket, region=region, storage_class=sc)
                elif self.command == "DELETE":
                    with layer._lock:
                        layer.buckets.pop(bucket, None)
                elif self.command == "HEAD":
                    with layer._lock:
                        meta = dict(layer.buckets.get(bucket) or {"storage_class": "STANDARD"})
                    if meta.get("region") is not None:
                        extra["X-Amz-Region"] = meta["region"]
                    if meta.get("storage_class") is not None:
                        extra["X-Amz-Storage-Class"] = meta["storage_class"]
            if resp.status == 200 and self.command in ("GET", "POST") and "uploads" in (
                    urllib.parse.parse_qs(query, keep_blank_values=True)):
                self._relay_body(resp, _upload_times(layer, self.command, resp.read()))
                return resp.status
            if (resp.status == 200 and layer.rewrite_listings
                    and _is_url_encoded_v1_listing(self.command, bucket, query)):
                self._relay_body(resp, _url_encode_listing_names(
                    resp.read(), rgw=layer.rgw_listing))
                return resp.status
            self._relay(resp, extra)
            return resp.status
        finally:
            conn.close()

    def _relay_body(self, resp, body):
        """Relays the reply's status and headers with another body."""
        self._rec.status = resp.status
        self.send_response_only(resp.status, resp.reason)
        for k, v in resp.getheaders():
            if k.lower() not in _HOP_BY_HOP and k.lower() != "content-length":
                self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _relay(self, resp, extra):
        self._rec.status = resp.status
        self.send_response_only(resp.status, resp.reason)
        length = None
        for k, v in resp.getheaders():
            lk = k.lower()
            if lk in _HOP_BY_HOP or lk in (h.lower() for h in extra):
                continue
            if lk == "content-length":
                length = v
            self.send_header(k, v)
        for k, v in extra.items():
            self.send_header(k, v)
        bodyless = (self.command == "HEAD" or resp.status in (204, 304)
                    or 100 <= resp.status < 200)
        if bodyless:
            self.end_headers()
            return
        if length is not None:
            self.end_headers()
            while True:
                data = resp.read(_CHUNK)
                if not data:
                    break
                self.wfile.write(data)
            return
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        while True:
            data = resp.read(_CHUNK)
            if not data:
                break
            self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.write(b"0\r\n\r\n")


# ---------------------------------------------------------------------------
# Throwaway homes.

Result = collections.namedtuple("Result", "status stdout stderr")


Layer.handler = _LayerHandler


class Home:
    """A temporary home directory that the program finds through the user
    database (nss_wrapper), with .aws/credentials and optionally config.json
    and global.json.  HOME of the child points elsewhere on purpose.
    """

    def __init__(self, endpoint=None, access_key=None, secret=None,
                 region=DEFAULT_REGION, config="default", credentials=True):
        self.root = tempfile.mkdtemp(prefix="rerizad-home-")
        self.path = os.path.join(self.root, "home")
        self.aws = os.path.join(self.path, ".aws")
        self.workdir = os.path.join(self.root, "work")
        self.decoy_home = os.path.join(self.root, "decoy")
        for d in (self.aws, self.workdir, self.decoy_home):
            os.makedirs(d)
        self.passwd = os.path.join(self.root, "passwd")
        self.group = os.path.join(self.root, "group")
        uid, gid = os.getuid(), os.getgid()
        with open(self.passwd, "w") as f:
            f.write(f"e2euser:x:{uid}:{gid}:rerizad e2e:{self.path}:/bin/sh\n")
        with open(self.group, "w") as f:
            f.write(f"e2egroup:x:{gid}:\n")
        if credentials is True:
            self.write_credentials(access_key or "AKIANOTUSED", secret or "not-used")
        elif isinstance(credentials, str):
            self.write_file(".aws/credentials", credentials)
        if config == "default":
            self.write_config({"endpoint": endpoint, "region": region})
        elif config is not None:
            self.write_config(config)

    # -- files ---------------------------------------------------------------
    def file(self, rel):
        return os.path.join(self.path, rel)

    def write_file(self, rel, text):
        path = self.file(rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(text.encode() if isinstance(text, str) else text)
        return path

    def write_credentials(self, key, secret, profile="default", more=""):
        return self.write_file(
            ".aws/credentials",
            f"[{profile}]\naws_access_key_id = {key}\naws_secret_access_key = {secret}\n{more}")

    def write_config(self, doc):
        """doc: a dict (written as indented JSON) or raw text."""
        text = doc if isinstance(doc, (str, bytes)) else json.dumps(doc, indent=4)
        return self.write_file(".aws/config.json", text)

    def write_global(self, doc):
        text = doc if isinstance(doc, (str, bytes)) else json.dumps(doc, indent=4)
        return self.write_file(".aws/global.json", text)

    def remove(self, rel):
        path = self.file(rel)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        elif os.path.lexists(path):
            os.remove(path)

    # -- running -------------------------------------------------------------
    def env(self, env=None):
        base = scrubbed_env()
        # The tester's own default number of jobs stays out of the runs.
        base.pop("RERIZAD_JOBS", None)
        # Log lines are checked with their colours; the tester's NO_COLOR stays out.
        base.pop("NO_COLOR", None)
        preload = base.get("LD_PRELOAD", "")
        base.update({
            "HOME": self.decoy_home,
            "LD_PRELOAD": NSS_WRAPPER + (":" + preload if preload else ""),
            "NSS_WRAPPER_PASSWD": self.passwd,
            "NSS_WRAPPER_GROUP": self.group,
            # nss_wrapper is preloaded ahead of the sanitizer runtime.
            "ASAN_OPTIONS": ":".join(filter(None, [base.get("ASAN_OPTIONS"),
                                                   "verify_asan_link_order=0"])),
        })
        for k, v in (env or {}).items():
            if v is None:
                base.pop(k, None)
            else:
                base[k] = v
        return base

    def run(self, *args, env=None, input=None, timeout=60):
        proc = subprocess.run([rerizad_bin(), *args], env=self.env(env), cwd=self.workdir,
                              input=input, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=timeout)
        return Result(proc.returncode, proc.stdout,
                      proc.stderr.decode("utf-8", errors="replace"))

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()


# ---------------------------------------------------------------------------
# Console log lines.

LEVEL_COLOURS = {"DEBUG": 38, "INFO": 36, "WARN": 33, "ERROR": 35, "FATAL": 31,
                 "PANIC": 31, "Stack": 32, "LOG": 30}

_LOG_RE = re.compile(
    r"\x1b\[0;(\d+)m(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) - \[([A-Za-z]+)\] - (.*?)\x1b\[0m",
    re.S)
_ANSI_RE = re.compile(r"\x1b\[[0-9;]*m")


class Entry(collections.namedtuple("Entry", "kind level colour stamp msg text")):
    """kind is "log" (a coloured logger line) or "raw" (anything else)."""

    @property
    def when(self):
        return datetime.datetime.strptime(self.stamp, "%Y/%m/%d %H:%M:%S")


def parse_stderr(text):
    """Splits standard error into logger lines and the raw text between them.
    A log entry's msg is the message without the line break that the logger
    adds."""
    out = []
    pos = 0
    for m in _LOG_RE.finditer(text):
        if m.start() > pos:
            out.append(Entry("raw", None, None, None, None, text[pos:m.start()]))
        msg = m.group(4)
        if msg.endswith("\n"):
            msg = msg[:-1]
        out.append(Entry("log", m.group(3), int(m.group(1)), m.group(2), msg, m.group(0)))
        pos = m.end()
    if pos < len(text):
        out.append(Entry("raw", None, None, None, None, text[pos:]))
    return out


def log_entries(text):
    return [e for e in parse_stderr(text) if e.kind == "log"]


def strip_colours(text):
    return _ANSI_RE.sub("", text)


class E2ECase(unittest.TestCase):
    """Assertions shared by the end-to-end tests."""

    maxDiff = None

    def assertWellFormedLogs(self, stderr):
        """Every logger line carries its level's colour and a current stamp;
        returns the parsed entries."""
        entries = parse_stderr(stderr)
        now = datetime.datetime.now()
        for e in entries:
            if e.kind != "log":
                continue
            self.assertIn(e.level, LEVEL_COLOURS, e.text)
            self.assertEqual(LEVEL_COLOURS[e.level], e.colour, e.text)
            self.assertTrue(e.text.endswith("\n\x1b[0m"), repr(e.text))
            self.assertLess(abs((now - e.when).total_seconds()), 300, e.text)
        return entries

    def assertLevels(self, stderr, expected):
        """The logger lines are exactly `expected`: a list of (level, message)
        pairs where a message given as re.Pattern is matched in full."""
        got = [(e.level, e.msg) for e in self.assertWellFormedLogs(stderr) if e.kind == "log"]
        self.assertEqual(len(expected), len(got), f"log lines: {got!r}")
        for (lvl, want), (glvl, gmsg) in zip(expected, got):
            self.assertEqual(lvl, glvl, gmsg)
            if isinstance(want, re.Pattern):
                self.assertTrue(want.fullmatch(gmsg), f"{gmsg!r} !~ {want.pattern!r}")
            else:
                self.assertEqual(want, gmsg)


# ---------------------------------------------------------------------------
# Help screens.

HelpSection = collections.namedtuple("HelpSection", "header lines")


def help_sections(text):
    """Splits a help screen into its sections: a header line at the left
    margin, then its indented content lines (trailing blanks dropped).
    Sections are separated by one blank line."""
    sections = []
    for block in text.rstrip("\n").split("\n\n"):
        lines = [ln.rstrip() for ln in block.split("\n")]
        sections.append(HelpSection(lines[0], lines[1:]))
    return sections


def help_rows(lines, indent):
    """Parses two-column rows that all start with `indent` blanks; returns
    [(first, second)] and the column at which the second column starts, or
    raises AssertionError when the rows are not aligned."""
    rows, starts = [], set()
    for ln in lines:
        if not ln.startswith(" " * indent) or ln[indent] == " ":
            raise AssertionError(f"row not indented by {indent}: {ln!r}")
        m = re.fullmatch(r"(.*?\S)( {2,})(\S.*)", ln[indent:])
        if not m:
            raise AssertionError(f"row without two columns: {ln!r}")
        rows.append((m.group(1), m.group(3)))
        starts.add(indent + len(m.group(1)) + len(m.group(2)))
    if rows:
        want = indent + max(len(r[0]) for r in rows) + 2
        if starts != {want}:
            raise AssertionError(f"second column starts at {sorted(starts)}, want {want}")
    return rows
