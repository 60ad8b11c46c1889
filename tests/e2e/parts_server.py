"""A counting S3 server for the end-to-end tests of multipart uploads.

PartsServer listens on a free loopback port and answers the S3 calls of an
upload, but keeps no object bytes: every body is streamed through MD5 and
SHA-256 and forgotten, so an upload of 5 GiB costs neither disk nor memory.
What it keeps per object or part is its size and digests.

Calls (path-style: /bucket/key):

    GET /                          ListBuckets
    PUT /b                         CreateBucket (region from LocationConstraint)
    HEAD /b                        200 with X-Amz-Region, or 404
    GET /b                         ListObjects (v1, or v2 with list-type=2) of
                                   the completed objects
    GET /b?location                GetBucketLocation
    GET /b?uploads                 ListMultipartUploads: the open uploads
    DELETE /b                      DeleteBucket
    HEAD /b/k                      200 with Content-Length and ETag for an
                                   object completed here (?partNumber=N: that
                                   part), its content type, user metadata and
                                   content headers, else 404
    PUT /b/k                       PutObject
    PUT /b/k (x-amz-copy-source)   CopyObject: the source's record under the
                                   new name (its metadata, or the request's
                                   with x-amz-metadata-directive REPLACE); a
                                   source over 5 GiB is refused with 400
                                   InvalidRequest, as S3 refuses it
    POST /b/k?uploads              CreateMultipartUpload
    PUT /b/k?partNumber=N&uploadId=U   UploadPart (N in 1..10000)
    ... the same with x-amz-copy-source   UploadPartCopy: the part is the range
                                   x-amz-copy-source-range (the whole source
                                   without one) of a stored object, at most
                                   5 GiB; x-amz-copy-source-if-match that is
                                   not the source's ETag is 412
                                   PreconditionFailed.  No bytes exist: the
                                   part's MD5 is made up from the source's
                                   ETag and the range, and the part records
                                   its source and range.
    GET /b/k?uploadId=U            ListParts
    POST /b/k?uploadId=U           CompleteMultipartUpload
    DELETE /b/k?uploadId=U         AbortMultipartUpload (204, parts forgotten)
    DELETE /b/k                    DeleteObject
    GET /b/k                       501 NotImplemented: no bytes are kept

A body sent to PutObject or UploadPart is checked as S3 checks it:
Content-MD5 (400 InvalidDigest when unreadable, BadDigest when it differs),
x-amz-content-sha256 when it is a hex hash (400 XAmzContentSHA256Mismatch),
x-amz-checksum-crc32/-sha1/-sha256 in a header or an aws-chunked trailer
(400 BadDigest), and its size: over 5 GiB is 400 EntityTooLarge.  ETags are
"md5hex"; a completed multipart object's is "md5(binary part md5s)-N".

aws-chunked bodies (Content-Encoding aws-chunked, x-amz-content-sha256
STREAMING-..., x-amz-decoded-content-length) are decoded and their decoded
bytes counted; chunk signatures are recorded and, when the server knows the
secret key, checked (403 SignatureDoesNotMatch): each chunk is signed over
"AWS4-HMAC-SHA256-PAYLOAD", the request's date and scope, the previous
signature (the first time: the Authorization header's own), the hash of
nothing and the hash of the chunk.  The request's own signature is not
checked; its SignedHeaders are recorded.

Every request is recorded in `requests` (a Received: method, path, query,
headers with lower-case names, the S3 operation, body length and digests,
chunk signatures, trailers, SignedHeaders, the reply's status and error
code, when it came and when its reply went), before its reply is sent.

put_sized() stores an object of any size without bytes (its MD5 made up),
as the source of copies; `copy_seconds` makes each UploadPartCopy take that
long.

Faults for tests, on UploadPart and UploadPartCopy: fail_part() answers the
n-th matching part with a canned status after reading its body (500
InternalError by default); cut_part() reads part of the n-th matching
part's body and resets the connection (UploadPart only); change_source()
gives the source of the n-th matching UploadPartCopy a new ETag before the
part is made, as if another client replaced it.  `nth` skips the first nth-1 matching requests, `part`
matches one part number, `times` limits how often the rule fires (None:
always).
"""

import base64
import binascii
import datetime
import email.utils
import hashlib
import hmac
import itertools
import re
import secrets
import socket
import struct
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ET
import zlib
from http.server import BaseHTTPRequestHandler
from xml.sax.saxutils import escape

from harness import LoopbackServer

KIB = 1024
MIB = 1024 * KIB
GIB = 1024 * MIB
MAX_UPLOAD_SIZE = 5 * GIB   # one PutObject or one part
MIN_PART_SIZE = 5 * MIB     # every part but the last
MAX_PART_NUMBER = 10000

S3_NS = "http://s3.amazonaws.com/doc/2006-03-01/"
EMPTY_SHA256 = hashlib.sha256(b"").hexdigest()
_READ = 1 << 20
_HEX64 = re.compile(r"[0-9a-fA-F]{64}")
_PAYLOAD_MODES = {"UNSIGNED-PAYLOAD", "STREAMING-UNSIGNED-PAYLOAD-TRAILER",
                  "STREAMING-AWS4-HMAC-SHA256-PAYLOAD",
                  "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER",
                  "STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD",
                  "STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD-TRAILER"}
# The additional checksums checked here (the others are recorded only).
CHECKSUMS = {"crc32": "CRC32", "sha1": "SHA1", "sha256": "SHA256"}


class S3Error(Exception):
    """A refusal, answered with S3's error document."""

    def __init__(self, status, code, message, **extra):
        super().__init__(f"{status} {code}: {message}")
        self.status, self.code, self.message, self.extra = status, code, message, extra


def error_xml(code, message, resource="", request_id="PARTS00000000001", **extra):
    more = "".join(f"<{k}>{escape(str(v))}</{k}>" for k, v in extra.items())
    return (f'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>{code}</Code>'
            f'<Message>{escape(message)}</Message>{more}<Resource>{escape(resource)}'
            f'</Resource><RequestId>{request_id}</RequestId></Error>').encode()


INTERNAL_ERROR = (500, error_xml("InternalError",
                                 "We encountered an internal error. Please try again."))


def _no_such_upload():
    return S3Error(404, "NoSuchUpload",
                   "The specified upload does not exist. The upload ID may be invalid, "
                   "or the upload may have been aborted or completed.")


def _too_large(size):
    return S3Error(400, "EntityTooLarge",
                   "Your proposed upload exceeds the maximum allowed size",
                   ProposedSize=size, MaxSizeAllowed=MAX_UPLOAD_SIZE)


def multipart_etag(part_md5s):
    """The ETag of an object completed from parts with these MD5s (hex)."""
    joined = b"".join(bytes.fromhex(m) for m in part_md5s)
    return f'"{hashlib.md5(joined).hexdigest()}-{len(part_md5s)}"'


def _iso(when):
    return when.strftime("%Y-%m-%dT%H:%M:%S.000Z")


def _http_date(when):
    return email.utils.format_datetime(when, usegmt=True)


def _now():
    return datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)


def _between(text, first, second):
    return text.partition(first)[2].partition(second)[0]


def signing_key(secret, day, region, service):
    key = ("AWS4" + secret).encode()
    for part in (day, region, service, "aws4_request"):
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    return key


# ---------------------------------------------------------------------------
# Records.

class Received:
    """One request as the server received it."""

    def __init__(self, method, path, query, headers):
        self.method, self.path, self.query, self.headers = method, path, query, headers
        auth = headers.get("authorization", "")
        self.signed_headers = (_between(auth, "SignedHeaders=", ",").split(";")
                               if "SignedHeaders=" in auth else [])
        self.operation = None
        self.part_number = None
        self.upload_id = None
        self.body_length = 0       # decoded body bytes read
        self.md5 = None            # hex digests of the decoded body, once read whole
        self.sha256 = None
        self.chunk_sizes = []      # aws-chunked: decoded size of each chunk
        self.chunk_signatures = []  # aws-chunked: each chunk's signature (None if unsigned)
        self.chunk_signatures_ok = None  # True/False once checked; None: not checked
        self.trailers = {}         # aws-chunked trailers, names lower-case
        self.status = 0
        self.code = None           # error code of the reply, if any
        self.fault = None          # "status", "cut" or "change" when a fault rule fired
        self.started = time.monotonic()  # when it arrived, and when its reply went
        self.ended = None

    def __repr__(self):
        return (f"Received({self.method} {self.path}?{self.query} {self.operation} "
                f"{self.body_length}B -> {self.status} {self.code or ''})")


class Part:
    def __init__(self, number, size, md5, sha256, source=None):
        self.number, self.size, self.md5, self.sha256 = number, size, md5, sha256
        self.source = source  # UploadPartCopy: (bucket, key, first, last)
        self.etag = f'"{md5}"'
        self.last_modified = _now()

    def __repr__(self):
        return f"Part({self.number}, {self.size}, {self.md5})"


class Upload:
    def __init__(self, upload_id, bucket, key, headers):
        self.id, self.bucket, self.key = upload_id, bucket, key
        self.headers = headers
        self.initiated = _now()
        self.parts = {}  # number -> Part


class StoredObject:
    """What the server knows of a completed object: no bytes."""

    def __init__(self, bucket, key, size, etag, content_type, md5=None, sha256=None,
                 parts=None, metadata=None, headers=None):
        self.bucket, self.key, self.size, self.etag = bucket, key, size, etag
        self.content_type = content_type
        self.md5, self.sha256 = md5, sha256   # single PutObject only
        self.parts = parts or []              # multipart: the Parts in order
        self.metadata = dict(metadata or {})  # x-amz-meta-<name>: names lower-case
        self.headers = dict(headers or {})    # CONTENT_HEADERS given, names lower-case
        self.last_modified = _now()

    def __repr__(self):
        return f"StoredObject({self.bucket}/{self.key}, {self.size}, {self.etag})"


# The headers stored with an object and given back by HEAD.
CONTENT_HEADERS = ("cache-control", "content-disposition", "content-encoding",
                   "content-language", "expires", "x-amz-website-redirect-location")


def _stored_fields(headers):
    """(metadata, content headers) that a request's headers give an object."""
    metadata = {k[len("x-amz-meta-"):]: v for k, v in headers.items()
                if k.startswith("x-amz-meta-")}
    kept = {k: headers[k] for k in CONTENT_HEADERS if k in headers}
    return metadata, kept


class PartFault:
    """A fault rule on UploadPart; see the module text."""

    def __init__(self, kind, nth=1, times=1, part=None, status=None, body=b"",
                 fraction=0.5):
        self.kind, self.nth, self.times, self.part = kind, nth, times, part
        self.status, self.body, self.fraction = status, body, fraction
        self.seen = 0
        self.fired = 0

    def take(self, part_number):
        if self.part is not None and self.part != part_number:
            return False
        self.seen += 1
        if self.seen < self.nth:
            return False
        if self.times is not None and self.fired >= self.times:
            return False
        self.fired += 1
        return True


# ---------------------------------------------------------------------------
# The server.

class PartsServer(LoopbackServer):
    owner_attr = "parts"

    def __init__(self, access_key=None, secret=None, region="cn-east-1", buckets=()):
        self.access_key = access_key or "AKIAPARTSTESTKEY0001"
        self.secret = secret
        self.region = region
        self._buckets = {name: region for name in buckets}  # name -> region
        self._objects = {}   # (bucket, key) -> StoredObject
        self._uploads = {}   # upload id -> Upload
        self._faults = []
        self._requests = []
        self.copy_seconds = 0  # how long each UploadPartCopy takes
        self._lock = threading.Lock()
        self.server = None
        self.port = None
        self.endpoint = None

    # -- test controls ---------------------------------------------------------
    def add_bucket(self, name, region=None):
        with self._lock:
            self._buckets[name] = region or self.region

    def fail_part(self, nth=1, times=1, part=None, status_body=INTERNAL_ERROR):
        status, body = status_body
        return self._add_fault(PartFault("status", nth=nth, times=times, part=part,
                                         status=status, body=body))

    def cut_part(self, nth=1, times=1, part=None, fraction=0.5):
        return self._add_fault(PartFault("cut", nth=nth, times=times, part=part,
                                         fraction=fraction))

    def change_source(self, nth=1, part=None):
        return self._add_fault(PartFault("change", nth=nth, times=1, part=part))

    def put_sized(self, bucket, key, size, content_type="binary/octet-stream", metadata=None,
                  headers=None):
        """Stores an object of `size` bytes that has none; returns it."""
        md5 = hashlib.md5(f"{bucket}/{key}/{size}/{secrets.token_hex(8)}".encode()).hexdigest()
        obj = StoredObject(bucket, key, size, f'"{md5}"', content_type, md5=md5,
                           metadata={k.lower(): v for k, v in (metadata or {}).items()},
                           headers={k.lower(): v for k, v in (headers or {}).items()})
        with self._lock:
            self._objects[(bucket, key)] = obj
        return obj

    def _add_fault(self, fault):
        with self._lock:
            self._faults.append(fault)
        return fault

    def clear_faults(self):
        with self._lock:
            self._faults.clear()

    @property
    def requests(self):
        with self._lock:
            return list(self._requests)

    def clear_requests(self):
        with self._lock:
            self._requests.clear()

    def calls(self, operation):
        """The recorded requests of one S3 operation, in arrival order."""

        return [r for r in self.requests if r.operation == operation]

    def object(self, bucket, key):
        """The StoredObject completed under this name, or None."""
        with self._lock:
            return self._objects.get((bucket, key))

    def open_uploads(self, bucket=None):
        """[(bucket, key, upload id, sorted part numbers)] of uploads neither
        completed nor aborted."""
        with self._lock:
            return sorted((u.bucket, u.key, u.id, sorted(u.parts))
                          for u in self._uploads.values()
                          if bucket is None or u.bucket == bucket)

    # -- handler side ------------------------------------------------------------
    def _record(self, rec):
        with self._lock:
            self._requests.append(rec)

    def _take_fault(self, part_number, *kinds):
        """The first rule of one of `kinds` (any kind when none is named)
        that takes this part."""
        with self._lock:
            for f in self._faults:
                if kinds and f.kind not in kinds:
                    continue
                if f.take(part_number):
                    return f
        return None


# ---------------------------------------------------------------------------
# Request bodies.

class _Sized:
    """The body of a request with a Content-Length."""

    def __init__(self, rfile, length):
        self.rfile, self.left = rfile, length

    def read(self, n):
        n = min(n, self.left)
        if n <= 0:
            return b""
        data = self.rfile.read(n)
        if not data:
            raise ConnectionError("client closed inside the body")
        self.left -= len(data)
        return data

    def readline(self, limit):
        line = self.rfile.readline(min(limit, self.left))
        self.left -= len(line)
        return line

    def drain(self):
        while self.read(_READ):
            pass


class _HttpChunked:
    """The body of a request sent with Transfer-Encoding: chunked."""

    def __init__(self, rfile):
        self.rfile, self.left, self.done = rfile, 0, False

    def _next(self):
        line = self.rfile.readline(4096)
        if not line:
            raise ConnectionError("client closed inside the body")
        self.left = int(line.split(b";")[0].strip() or b"0", 16)
        if self.left == 0:
            while self.rfile.readline(4096) not in (b"\r\n", b"\n", b""):
                pass
            self.done = True

    def read(self, n):
        if self.done:
            return b""
        if self.left == 0:
            self._next()
            if self.done:
                return b""
        data = self.rfile.read(min(n, self.left))
        if not data:
            raise ConnectionError("client closed inside a chunk")
        self.left -= len(data)
        if self.left == 0:
            self.rfile.readline(3)
        return data

    def readline(self, limit):
        out = bytearray()
        while len(out) < limit and not out.endswith(b"\n"):
            if self.done:
                break
            if self.left == 0:
                self._next()
                continue
            line = self.rfile.readline(min(limit - len(out), self.left))
            if not line:
                raise ConnectionError("client closed inside a chunk")
            out += line
            self.left -= len(line)
            if self.left == 0:
                self.rfile.readline(3)
        return bytes(out)

    def drain(self):
        while self.read(_READ):
            pass


class Digests:
    """MD5 and SHA-256 of a body, and the additional checksums asked for."""

    def __init__(self, checksums):
        self.length = 0
        self.md5 = hashlib.md5()
        self.sha256 = hashlib.sha256()
        self.crc32 = 0 if "crc32" in checksums else None
        self.sha1 = hashlib.sha1() if "sha1" in checksums else None

    def update(self, data):
        self.length += len(data)
        self.md5.update(data)
        self.sha256.update(data)
        if self.crc32 is not None:
            self.crc32 = zlib.crc32(data, self.crc32)
        if self.sha1 is not None:
            self.sha1.update(data)

    def checksum(self, name):
        """The base64 value S3 gives for checksum `name` (crc32, sha1, sha256)."""
        if name == "crc32":
            raw = struct.pack(">I", self.crc32)
        elif name == "sha1":
            raw = self.sha1.digest()
        else:
            raw = self.sha256.digest()
        return base64.b64encode(raw).decode()


class _ChunkVerifier:
    """Checks the signatures of an aws-chunked body, one chunk at a time."""

    def __init__(self, secret, headers):
        auth = headers.get("authorization", "")
        scope = _between(auth, "Credential=", ",").split("/")
        self.date = headers.get("x-amz-date", "")
        if len(scope) != 5 or not self.date:
            raise S3Error(400, "AuthorizationHeaderMalformed",
                          "The authorization header is malformed")
        _key, day, region, service, _term = scope
        self.scope = "/".join(scope[1:])
        self.key = signing_key(secret, day, region, service)
        self.previous = _between(auth, "Signature=", ",")

    def check(self, given, chunk_sha256):
        text = "\n".join(["AWS4-HMAC-SHA256-PAYLOAD", self.date, self.scope,
                          self.previous, EMPTY_SHA256, chunk_sha256])
        want = hmac.new(self.key, text.encode(), hashlib.sha256).hexdigest()
        if given is None or not hmac.compare_digest(want, given):
            raise S3Error(403, "SignatureDoesNotMatch",
                          "The request signature we calculated does not match the "
                          "signature you provided. Check your key and signing method.")
        self.previous = want


def _aws_chunks(stream, rec, verifier):
    """Yields the decoded bytes of an aws-chunked body; records each chunk's
    size and signature, and the trailers."""
    while True:
        line = stream.readline(4096)
        if not line.endswith(b"\r\n"):
            raise S3Error(400, "IncompleteBody", "The request body terminated unexpectedly")
        head = line[:-2].decode("ascii", "replace")
        size_text, _, ext = head.partition(";")
        try:
            size = int(size_text, 16)
        except ValueError:
            raise S3Error(400, "InvalidChunkSizeError",
                          "Only the last chunk is allowed to have a size less than 8192 bytes")
        name, _, value = ext.partition("=")
        signature = value if name == "chunk-signature" else None
        rec.chunk_sizes.append(size)
        rec.chunk_signatures.append(signature)
        digest = hashlib.sha256() if verifier is not None else None
        left = size
        while left:
            data = stream.read(min(left, _READ))
            if not data:
                raise S3Error(400, "IncompleteBody", "The request body terminated unexpectedly")
            left -= len(data)
            if digest is not None:
                digest.update(data)
            yield data
        if verifier is not None:
            verifier.check(signature, digest.hexdigest())
        if size == 0:
            while True:
                trailer = stream.readline(4096)
                if trailer in (b"\r\n", b"\n", b""):
                    return
                k, _, v = trailer.decode("ascii", "replace").strip().partition(":")
                rec.trailers[k.strip().lower()] = v.strip()
        if stream.read(2) != b"\r\n":
            raise S3Error(400, "IncompleteBody", "The request body terminated unexpectedly")


# ---------------------------------------------------------------------------
# The handler.

_request_ids = itertools.count(1)
# The calls that read their body themselves, after their own checks.
_READS_OWN_BODY = {"CreateBucket", "PutObject", "UploadPart", "CreateMultipartUpload",
                   "CompleteMultipartUpload"}


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "rerizad-e2e-parts"
    timeout = 120

    def log_message(self, fmt, *args):
        pass

    def handle_expect_100(self):
        # 100 Continue is sent only once the body is wanted (_body); a refusal
        # before that is sent instead of it.
        self._expecting = True
        return True

    def do_GET(self):
        parts = self.server.parts
        self._expecting = getattr(self, "_expecting", False)
        self._continued = False
        self._body_started = False
        split = urllib.parse.urlsplit(self.path)
        headers = {k.lower(): v for k, v in self.headers.items()}
        self.rec = Received(self.command, split.path, split.query, headers)
        parts._record(self.rec)
        self.params = urllib.parse.parse_qs(split.query, keep_blank_values=True)
        segments = split.path.lstrip("/").split("/", 1)
        self.bucket = urllib.parse.unquote(segments[0])
        self.key = urllib.parse.unquote(segments[1]) if len(segments) > 1 else ""
        try:
            self._route(parts)
        except S3Error as e:
            self._refuse(e)
        finally:
            self._expecting = False

    do_HEAD = do_PUT = do_POST = do_DELETE = do_GET

    # -- routing -----------------------------------------------------------------
    def _route(self, parts):
        m, p = self.command, self.params
        if not self.bucket:
            if m == "GET":
                return self._op("ListBuckets", self._list_buckets)
        elif not self.key:
            if m == "PUT" and not p:
                return self._op("CreateBucket", self._create_bucket)
            self._bucket_region()
            if m == "HEAD":
                return self._op("HeadBucket", self._head_bucket)
            if m == "GET" and "uploads" in p:
                return self._op("ListMultipartUploads", self._list_uploads)
            if m == "GET" and "location" in p:
                return self._op("GetBucketLocation", self._location)
            if m == "GET" and not set(p) - {"list-type", "prefix", "delimiter", "marker",
                                           "max-keys", "encoding-type", "continuation-token",
                                           "start-after", "fetch-owner"}:
                return self._op("ListObjects", self._list_objects)
            if m == "DELETE" and not p:
                return self._op("DeleteBucket", self._delete_bucket)
        else:
            self._bucket_region()
            if m == "POST" and "uploads" in p:
                return self._op("CreateMultipartUpload", self._create_upload)
            if m == "PUT" and "uploadId" in p and "partNumber" in p:
                if "x-amz-copy-source" in self.rec.headers:
                    return self._op("UploadPartCopy", self._upload_part_copy)
                return self._op("UploadPart", self._upload_part)
            if m == "GET" and "uploadId" in p:
                return self._op("ListParts", self._list_parts)
            if m == "POST" and "uploadId" in p:
                return self._op("CompleteMultipartUpload", self._complete)
            if m == "DELETE" and "uploadId" in p:
                return self._op("AbortMultipartUpload", self._abort)
            if m == "PUT" and not p and "x-amz-copy-source" not in self.rec.headers:
                return self._op("PutObject", self._put_object)
            if m == "PUT" and not p:
                return self._op("CopyObject", self._copy_object)
            if m == "HEAD":
                return self._op("HeadObject", self._head_object)
            if m == "DELETE" and not p:
                return self._op("DeleteObject", self._delete_object)
            if m == "GET" and not set(p) - {"partNumber", "versionId"}:
                self.rec.operation = "GetObject"
                if self._stored() is None:
                    raise S3Error(404, "NoSuchKey", "The specified key does not exist.")
        raise S3Error(501, "NotImplemented",
                      "A header or query you provided implies functionality that is not "
                      "implemented.")

    def _op(self, name, action):
        self.rec.operation = name
        if name not in _READS_OWN_BODY:
            self._body()
        return action(self.server.parts)

    def _bucket_region(self):
        parts = self.server.parts
        with parts._lock:
            region = parts._buckets.get(self.bucket)
        if region is None:
            raise S3Error(404, "NoSuchBucket", "The specified bucket does not exist",
                          BucketName=self.bucket)
        return region

    def _stored(self):
        parts = self.server.parts
        with parts._lock:
            return parts._objects.get((self.bucket, self.key))

    def _upload(self):
        parts = self.server.parts
        upload_id = self.params["uploadId"][0]
        self.rec.upload_id = upload_id
        with parts._lock:
            upload = parts._uploads.get(upload_id)
        if upload is None or (upload.bucket, upload.key) != (self.bucket, self.key):
            raise _no_such_upload()
        return upload

    # -- bodies --------------------------------------------------------------------
    def _stream(self):
        self._body_started = True
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            return _HttpChunked(self.rfile)
        return _Sized(self.rfile, int(self.headers.get("Content-Length") or 0))

    def _continue(self):
        if self._expecting and not self._continued:
            self._continued = True
            self.send_response_only(100)
            self.end_headers()

    def _has_body(self):
        return ("chunked" in self.headers.get("Transfer-Encoding", "").lower()
                or int(self.headers.get("Content-Length") or 0) > 0)

    def _declared_size(self):
        """The decoded body size the request announces, or None."""
        h = self.rec.headers
        text = (h.get("x-amz-decoded-content-length") if self._aws_chunked()
                else h.get("content-length"))
        try:
            return int(text) if text is not None else None
        except ValueError:
            raise S3Error(400, "InvalidArgument", "Invalid content length")

    def _aws_chunked(self):
        h = self.rec.headers
        return (h.get("x-amz-content-sha256", "").startswith("STREAMING-")
                or "aws-chunked" in h.get("content-encoding", "").lower())

    def _payload_mode(self):
        h = self.rec.headers
        mode = h.get("x-amz-content-sha256")
        if mode is None:
            if h.get("authorization", "").startswith("AWS4-HMAC-SHA256"):
                raise S3Error(400, "InvalidRequest",
                              "Missing required header for this request: x-amz-content-sha256")
            return None
        if mode not in _PAYLOAD_MODES and not _HEX64.fullmatch(mode):
            raise S3Error(400, "InvalidArgument",
                          "x-amz-content-sha256 must be UNSIGNED-PAYLOAD, STREAMING-... "
                          "or a valid sha256 value.", ArgumentName="x-amz-content-sha256",
                          ArgumentValue=mode)
        return mode

    def _checksums_wanted(self):
        h = self.rec.headers
        names = {n for n in CHECKSUMS if f"x-amz-checksum-{n}" in h}
        for t in h.get("x-amz-trailer", "").split(","):
            t = t.strip().lower()
            if t.startswith("x-amz-checksum-") and t[len("x-amz-checksum-"):] in CHECKSUMS:
                names.add(t[len("x-amz-checksum-"):])
        return names

    def _body(self, keep=False):
        """Reads the body through the digests and checks it as S3 does;
        returns the Digests, the checksum headers to echo and, with `keep`,
        the body itself (a small XML document).  (None, None, None) when a
        fault rule cut the connection."""
        h = self.rec.headers
        mode = self._payload_mode()
        declared = self._declared_size()
        if self.rec.operation in ("PutObject", "UploadPart"):
            if declared is not None and declared > MAX_UPLOAD_SIZE:
                raise _too_large(declared)
            limit = MAX_UPLOAD_SIZE
        else:
            limit = 1 << 20
        md5_given = h.get("content-md5")
        if md5_given is not None:
            try:
                md5_raw = base64.b64decode(md5_given, validate=True)
            except binascii.Error:
                md5_raw = b""
            if len(md5_raw) != 16:
                raise S3Error(400, "InvalidDigest", "The Content-MD5 you specified was invalid.",
                              ContentMD5=md5_given)
        wanted = self._checksums_wanted()
        digests = Digests(wanted)
        kept = bytearray() if keep else None
        if self._has_body():
            self._continue()
        stream = self._stream()
        fault = None
        if self.rec.operation == "UploadPart":
            fault = self.server.parts._take_fault(self.rec.part_number, "status", "cut")
        if fault is not None and fault.kind == "cut":
            self.rec.fault = "cut"
            want = int(h.get("content-length") or 0)
            self._read_then_reset(stream, int(want * fault.fraction))
            return None, None, None
        signed_chunks = (self._aws_chunked() and mode is not None
                         and mode.startswith("STREAMING-AWS4-HMAC"))
        if self._aws_chunked():
            secret = self.server.parts.secret
            verifier = _ChunkVerifier(secret, h) if secret is not None and signed_chunks else None
            pieces = _aws_chunks(stream, self.rec, verifier)
        else:
            pieces = iter(lambda: stream.read(_READ), b"")
        try:
            for data in pieces:
                digests.update(data)
                self.rec.body_length = digests.length
                if kept is not None:
                    kept += data
                if digests.length > limit:
                    stream.drain()
                    if limit == MAX_UPLOAD_SIZE:
                        raise _too_large(digests.length)
                    raise S3Error(400, "MaxMessageLengthExceeded", "Your request was too big.")
        except S3Error as e:
            self.close_connection = True
            if e.code == "SignatureDoesNotMatch":
                self.rec.chunk_signatures_ok = False
            raise
        if signed_chunks and self.server.parts.secret is not None:
            self.rec.chunk_signatures_ok = True
        self.rec.md5 = digests.md5.hexdigest()
        self.rec.sha256 = digests.sha256.hexdigest()
        if fault is not None:
            self.rec.fault = "status"
            raise S3Error(fault.status, *_code_and_message(fault.body), raw=fault.body)
        if declared is not None and self._aws_chunked() and declared != digests.length:
            raise S3Error(400, "IncompleteBody",
                          "You did not provide the number of bytes specified by the "
                          "Content-Length HTTP header")
        if md5_given is not None and md5_raw != digests.md5.digest():
            raise S3Error(400, "BadDigest", "The Content-MD5 you specified did not match what "
                          "we received.", ExpectedDigest=md5_given,
                          CalculatedDigest=base64.b64encode(digests.md5.digest()).decode())
        if mode is not None and _HEX64.fullmatch(mode) and mode.lower() != self.rec.sha256:
            raise S3Error(400, "XAmzContentSHA256Mismatch",
                          "The provided 'x-amz-content-sha256' header does not match what "
                          "was computed.", ClientComputedContentSHA256=mode,
                          S3ComputedContentSHA256=self.rec.sha256)
        echo = {}
        for name in sorted(wanted):
            field = f"x-amz-checksum-{name}"
            given = h.get(field, self.rec.trailers.get(field))
            if given is None:
                raise S3Error(400, "InvalidRequest",
                              f"The {CHECKSUMS[name]} trailer was announced but not sent.")
            if given != digests.checksum(name):
                raise S3Error(400, "BadDigest", f"The {CHECKSUMS[name]} you specified did not "
                              "match the calculated checksum.")
            echo[field] = given
        return digests, echo, (bytes(kept) if kept is not None else None)

    def _read_then_reset(self, stream, limit):
        while limit > 0:
            data = stream.read(min(limit, _READ))
            if not data:
                break
            limit -= len(data)
            self.rec.body_length += len(data)
        self.close_connection = True
        try:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       struct.pack("ii", 1, 0))
            self.connection.close()
        except OSError:
            pass

    # -- replies ---------------------------------------------------------------------
    def _reply(self, status, body=b"", headers=None, content_type="application/xml"):
        self.rec.status = status
        self.rec.ended = time.monotonic()
        self.send_response_only(status)
        self.send_header("Server", self.server_version)
        self.send_header("Date", self.date_time_string())
        self.send_header("x-amz-request-id", f"PARTS{next(_request_ids):011d}")
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        if body and content_type:
            self.send_header("Content-Type", content_type)
        if "content-length" not in {k.lower() for k in (headers or {})}:
            self.send_header("Content-Length", str(len(body)))
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD" and body:
            self.wfile.write(body)

    def _refuse(self, e):
        self.rec.code = e.code
        if self.rec.fault == "cut":
            return
        if not self._body_started and self._has_body():
            # Refused before the body was read: it is read away, unless the
            # client waits for 100 Continue (it then sends none, and the
            # connection ends, as S3 ends it).
            if self._expecting:
                self.close_connection = True
            else:
                self._stream().drain()
        body = e.extra.get("raw")
        if body is None:
            body = error_xml(e.code, e.message, resource=self.rec.path, **e.extra)
        self._reply(e.status, b"" if self.command == "HEAD" else body)

    def _xml(self, root, inner):
        self._reply(200, (f'<?xml version="1.0" encoding="UTF-8"?>\n<{root} xmlns="{S3_NS}">'
                          f"{inner}</{root}>").encode())

    # -- bucket calls ------------------------------------------------------------------
    def _list_buckets(self, parts):
        with parts._lock:
            names = sorted(parts._buckets)
        inner = "".join(f"<Bucket><Name>{escape(n)}</Name><CreationDate>{_iso(_now())}"
                        "</CreationDate></Bucket>" for n in names)
        self._xml("ListAllMyBucketsResult",
                  f"<Owner><ID>parts</ID><DisplayName>parts</DisplayName></Owner>"
                  f"<Buckets>{inner}</Buckets>")

    def _create_bucket(self, parts):
        body = self._body(keep=True)[2].decode("utf-8", "replace")
        region = _between(body, "<LocationConstraint>", "</LocationConstraint>") or "us-east-1"
        with parts._lock:
            if self.bucket in parts._buckets:
                raise S3Error(409, "BucketAlreadyOwnedByYou",
                              "Your previous request to create the named bucket succeeded "
                              "and you already own it.", BucketName=self.bucket)
            parts._buckets[self.bucket] = region
        self._reply(200, headers={"Location": "/" + self.bucket})

    def _head_bucket(self, parts):
        self._reply(200, headers={"X-Amz-Region": self._bucket_region(),
                                  "X-Amz-Bucket-Region": self._bucket_region(),
                                  "X-Amz-Storage-Class": "STANDARD"})

    def _location(self, parts):
        region = self._bucket_region()
        self._reply(200, (f'<?xml version="1.0" encoding="UTF-8"?>\n<LocationConstraint '
                          f'xmlns="{S3_NS}">{escape(region)}</LocationConstraint>').encode())

    def _delete_bucket(self, parts):
        with parts._lock:
            if any(b == self.bucket for b, _ in parts._objects):
                raise S3Error(409, "BucketNotEmpty",
                              "The bucket you tried to delete is not empty",
                              BucketName=self.bucket)
            parts._buckets.pop(self.bucket, None)
        self._reply(204)

    def _list_objects(self, parts):
        prefix = self.params.get("prefix", [""])[0]
        url = self.params.get("encoding-type", [""])[0] == "url"
        with parts._lock:
            found = sorted((k, o) for (b, k), o in parts._objects.items()
                           if b == self.bucket and k.startswith(prefix))

        def name(text):
            return escape(urllib.parse.quote(text, safe="/") if url else text)
        inner = "".join(
            f"<Contents><Key>{name(k)}</Key><LastModified>{_iso(o.last_modified)}"
            f"</LastModified><ETag>{escape(o.etag)}</ETag><Size>{o.size}</Size>"
            f"<StorageClass>STANDARD</StorageClass></Contents>" for k, o in found)
        v2 = self.params.get("list-type", [""])[0] == "2"
        head = f"<Name>{escape(self.bucket)}</Name><Prefix>{name(prefix)}</Prefix>"
        head += f"<KeyCount>{len(found)}</KeyCount>" if v2 else "<Marker></Marker>"
        head += "<MaxKeys>1000</MaxKeys>"
        if url:
            head += "<EncodingType>url</EncodingType>"
        self._xml("ListBucketResult", head + "<IsTruncated>false</IsTruncated>" + inner)

    def _list_uploads(self, parts):
        with parts._lock:
            found = sorted(((u.key, u.id, u.initiated) for u in parts._uploads.values()
                            if u.bucket == self.bucket))
        inner = "".join(
            f"<Upload><Key>{escape(k)}</Key><UploadId>{escape(i)}</UploadId>"
            "<Initiator><ID>parts</ID><DisplayName>parts</DisplayName></Initiator>"
            "<Owner><ID>parts</ID><DisplayName>parts</DisplayName></Owner>"
            f"<StorageClass>STANDARD</StorageClass><Initiated>{_iso(t)}</Initiated></Upload>"
            for k, i, t in found)
        self._xml("ListMultipartUploadsResult",
                  f"<Bucket>{escape(self.bucket)}</Bucket><KeyMarker></KeyMarker>"
                  "<UploadIdMarker></UploadIdMarker><NextKeyMarker></NextKeyMarker>"
                  "<NextUploadIdMarker></NextUploadIdMarker><MaxUploads>1000</MaxUploads>"
                  f"<IsTruncated>false</IsTruncated>{inner}")

    # -- object calls ------------------------------------------------------------------
    def _object_headers(self, obj):
        headers = {"ETag": obj.etag, "Last-Modified": _http_date(obj.last_modified),
                   "Content-Type": obj.content_type, "Accept-Ranges": "bytes"}
        headers.update({f"x-amz-meta-{k}": v for k, v in obj.metadata.items()})
        headers.update(obj.headers)
        return headers

    def _head_object(self, parts):
        obj = self._stored()
        if obj is None:
            raise S3Error(404, "NoSuchKey", "The specified key does not exist.")
        headers = self._object_headers(obj)
        size = obj.size
        if "partNumber" in self.params:
            number = int(self.params["partNumber"][0])
            if obj.parts:
                if not 1 <= number <= len(obj.parts):
                    raise S3Error(416, "InvalidPartNumber",
                                  "The requested partnumber is not satisfiable")
                size = obj.parts[number - 1].size
                headers["x-amz-mp-parts-count"] = str(len(obj.parts))
            elif number != 1:
                raise S3Error(416, "InvalidPartNumber",
                              "The requested partnumber is not satisfiable")
        headers["Content-Length"] = str(size)
        self._reply(200, headers=headers)

    def _put_object(self, parts):
        digests, echo, _ = self._body()
        if digests is None:
            return
        etag = f'"{self.rec.md5}"'
        obj = StoredObject(self.bucket, self.key, digests.length, etag,
                           self.rec.headers.get("content-type", "binary/octet-stream"),
                           md5=self.rec.md5, sha256=self.rec.sha256)
        with parts._lock:
            parts._objects[(self.bucket, self.key)] = obj
        self._reply(200, headers={"ETag": etag, **echo})

    def _copy_source(self, parts):
        """The StoredObject that x-amz-copy-source names, as it stands once
        a change_source fault (if one fires) has replaced it; refused as S3
        refuses it when missing or when x-amz-copy-source-if-match differs."""
        h = self.rec.headers
        name = urllib.parse.unquote(h["x-amz-copy-source"]).lstrip("/")
        bucket, _, key = name.partition("/")
        with parts._lock:
            obj = parts._objects.get((bucket, key))
        if obj is None:
            raise S3Error(404, "NoSuchKey", "The specified key does not exist.")
        if self.rec.operation == "UploadPartCopy":
            fault = parts._take_fault(self.rec.part_number, "change")
            if fault is not None:
                self.rec.fault = "change"
                md5 = hashlib.md5(obj.etag.encode() + b"/changed").hexdigest()
                with parts._lock:
                    obj.etag, obj.md5 = f'"{md5}"', md5
        wanted = h.get("x-amz-copy-source-if-match")
        if wanted is not None and wanted.strip() != obj.etag:
            raise S3Error(412, "PreconditionFailed",
                          "At least one of the pre-conditions you specified did not hold",
                          Condition="x-amz-copy-source-If-Match")
        return obj

    def _copy_object(self, parts):
        src = self._copy_source(parts)
        if src.size > MAX_UPLOAD_SIZE:
            raise S3Error(400, "InvalidRequest",
                          "The specified copy source is larger than the maximum allowable "
                          f"size for a copy source: {MAX_UPLOAD_SIZE}")
        h = self.rec.headers
        if h.get("x-amz-metadata-directive", "COPY").upper() == "REPLACE":
            metadata, kept = _stored_fields(h)
            content_type = h.get("content-type", "binary/octet-stream")
        else:
            metadata, kept, content_type = src.metadata, src.headers, src.content_type
        obj = StoredObject(self.bucket, self.key, src.size, src.etag, content_type,
                           md5=src.md5, sha256=src.sha256, parts=list(src.parts),
                           metadata=metadata, headers=kept)
        with parts._lock:
            parts._objects[(self.bucket, self.key)] = obj
        self._xml("CopyObjectResult", f"<LastModified>{_iso(obj.last_modified)}</LastModified>"
                                      f"<ETag>{escape(obj.etag)}</ETag>")

    def _upload_part_copy(self, parts):
        number = self._part_number()
        upload = self._upload()
        src = self._copy_source(parts)
        text = self.rec.headers.get("x-amz-copy-source-range")
        if text is None:
            first, last = 0, src.size - 1
        else:
            m = re.fullmatch(r"bytes=(\d+)-(\d+)", text.strip())
            if m is None or int(m.group(1)) > int(m.group(2)) or int(m.group(2)) >= src.size:
                raise S3Error(400, "InvalidArgument",
                              "The x-amz-copy-source-range value must be of the form "
                              "bytes=first-last where first and last are the zero-based offsets "
                              "of the first and last bytes to copy",
                              ArgumentName="x-amz-copy-source-range", ArgumentValue=text)
            first, last = int(m.group(1)), int(m.group(2))
        size = last - first + 1
        if size > MAX_UPLOAD_SIZE:
            raise S3Error(400, "InvalidRequest",
                          "The specified copy range is larger than the maximum allowable "
                          f"size for a copy part: {MAX_UPLOAD_SIZE}")
        fault = parts._take_fault(number, "status")
        if fault is not None:
            self.rec.fault = "status"
            raise S3Error(fault.status, *_code_and_message(fault.body), raw=fault.body)
        time.sleep(parts.copy_seconds)
        md5 = hashlib.md5(f"{src.etag}:{first}-{last}".encode()).hexdigest()
        part = Part(number, size, md5, None, source=(src.bucket, src.key, first, last))
        with parts._lock:
            if parts._uploads.get(upload.id) is not upload:
                raise _no_such_upload()
            upload.parts[number] = part
        self.rec.body_length = 0
        self._xml("CopyPartResult", f"<LastModified>{_iso(part.last_modified)}</LastModified>"
                                    f"<ETag>{escape(part.etag)}</ETag>")

    def _delete_object(self, parts):
        with parts._lock:
            parts._objects.pop((self.bucket, self.key), None)
        self._reply(204)

    def _create_upload(self, parts):
        self._body()
        upload_id = secrets.token_urlsafe(48)
        upload = Upload(upload_id, self.bucket, self.key, dict(self.rec.headers))
        self.rec.upload_id = upload_id
        with parts._lock:
            parts._uploads[upload_id] = upload
        headers = {}
        algorithm = self.rec.headers.get("x-amz-checksum-algorithm")
        if algorithm:
            headers["x-amz-checksum-algorithm"] = algorithm
        self._reply(200, (f'<?xml version="1.0" encoding="UTF-8"?>\n'
                          f'<InitiateMultipartUploadResult xmlns="{S3_NS}">'
                          f"<Bucket>{escape(self.bucket)}</Bucket><Key>{escape(self.key)}</Key>"
                          f"<UploadId>{escape(upload_id)}</UploadId>"
                          "</InitiateMultipartUploadResult>").encode(), headers)

    def _part_number(self):
        text = self.params["partNumber"][0]
        try:
            number = int(text)
        except ValueError:
            number = 0
        self.rec.part_number = number if number else None
        if not 1 <= number <= MAX_PART_NUMBER:
            raise S3Error(400, "InvalidArgument",
                          f"Part number must be an integer between 1 and {MAX_PART_NUMBER}, "
                          "inclusive", ArgumentName="partNumber", ArgumentValue=text)
        return number

    def _upload_part(self, parts):
        number = self._part_number()
        upload = self._upload()
        digests, echo, _ = self._body()
        if digests is None:
            return
        part = Part(number, digests.length, self.rec.md5, self.rec.sha256)
        with parts._lock:
            if parts._uploads.get(upload.id) is not upload:
                raise _no_such_upload()
            upload.parts[number] = part
        self._reply(200, headers={"ETag": part.etag, **echo})

    def _list_parts(self, parts):
        upload = self._upload()
        with parts._lock:
            found = sorted(upload.parts.values(), key=lambda p: p.number)
        inner = "".join(
            f"<Part><PartNumber>{p.number}</PartNumber><LastModified>{_iso(p.last_modified)}"
            f"</LastModified><ETag>{escape(p.etag)}</ETag><Size>{p.size}</Size></Part>"
            for p in found)
        self._xml("ListPartsResult",
                  f"<Bucket>{escape(self.bucket)}</Bucket><Key>{escape(self.key)}</Key>"
                  f"<UploadId>{escape(upload.id)}</UploadId>"
                  "<PartNumberMarker>0</PartNumberMarker>"
                  f"<NextPartNumberMarker>{found[-1].number if found else 0}"
                  "</NextPartNumberMarker><MaxParts>1000</MaxParts>"
                  f"<IsTruncated>false</IsTruncated>{inner}")

    def _abort(self, parts):
        upload = self._upload()
        with parts._lock:
            parts._uploads.pop(upload.id, None)
        self._reply(204)

    def _complete(self, parts):
        body = self._body(keep=True)[2]
        upload = self._upload()
        listed = _parse_complete(body)
        numbers = [n for n, _ in listed]
        if any(b <= a for a, b in zip(numbers, numbers[1:])):
            raise S3Error(400, "InvalidPartOrder",
                          "The list of parts was not in ascending order. The parts list must "
                          "be specified in order by part number.", UploadId=upload.id)
        with parts._lock:
            chosen = []
            for number, etag in listed:
                part = upload.parts.get(number)
                if part is None or part.md5 != etag.strip().strip('"').lower():
                    raise S3Error(400, "InvalidPart",
                                  "One or more of the specified parts could not be found.  "
                                  "The part may not have been uploaded, or the specified "
                                  "entity tag may not have matched the part's entity tag.",
                                  UploadId=upload.id, PartNumber=number, ETag=etag)
                chosen.append(part)
            for part in chosen[:-1]:
                if part.size < MIN_PART_SIZE:
                    raise S3Error(400, "EntityTooSmall",
                                  "Your proposed upload is smaller than the minimum allowed "
                                  "size", UploadId=upload.id, PartNumber=part.number,
                                  ProposedSize=part.size, MinSizeAllowed=MIN_PART_SIZE)
            if parts._uploads.pop(upload.id, None) is None:
                raise _no_such_upload()
            etag = multipart_etag([p.md5 for p in chosen])
            metadata, kept = _stored_fields(upload.headers)
            obj = StoredObject(self.bucket, self.key, sum(p.size for p in chosen), etag,
                               upload.headers.get("content-type", "binary/octet-stream"),
                               parts=chosen, metadata=metadata, headers=kept)
            parts._objects[(self.bucket, self.key)] = obj
        location = f"http://127.0.0.1:{parts.port}/{urllib.parse.quote(self.bucket)}/" \
                   f"{urllib.parse.quote(self.key)}"
        self._xml("CompleteMultipartUploadResult",
                  f"<Location>{escape(location)}</Location><Bucket>{escape(self.bucket)}</Bucket>"
                  f"<Key>{escape(self.key)}</Key><ETag>{escape(etag)}</ETag>")


def _code_and_message(body):
    text = body.decode("utf-8", "replace") if body else ""
    return (_between(text, "<Code>", "</Code>") or "InternalError",
            _between(text, "<Message>", "</Message>"))


def _parse_complete(body):
    """[(part number, etag)] of a CompleteMultipartUpload document."""
    malformed = S3Error(400, "MalformedXML",
                        "The XML you provided was not well-formed or did not validate "
                        "against our published schema")
    try:
        root = ET.fromstring(body)
    except ET.ParseError:
        raise malformed
    listed = []
    for el in root:
        if el.tag.rpartition("}")[2] != "Part":
            continue
        fields = {child.tag.rpartition("}")[2]: (child.text or "") for child in el}
        try:
            listed.append((int(fields["PartNumber"]), fields["ETag"]))
        except (KeyError, ValueError):
            raise malformed
    if root.tag.rpartition("}")[2] != "CompleteMultipartUpload" or not listed:
        raise malformed
    return listed


PartsServer.handler = _Handler
