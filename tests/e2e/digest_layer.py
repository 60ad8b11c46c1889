"""Our layer, checking the digests of uploads as S3 does.

moto stores a request body whatever its Content-MD5, x-amz-content-sha256
or x-amz-checksum-* header says.  DigestLayer is the harness's Layer with
those checks added: it streams a body with a Content-Length on to the server
while hashing it, but holds back its last byte; when a digest does not match,
it drops the connection to the server before that byte (so the server never
receives a whole request and stores nothing) and answers as S3 does:

    Content-MD5 unreadable               400 InvalidDigest
    Content-MD5 differs                  400 BadDigest
    x-amz-content-sha256 (hex) differs   400 XAmzContentSHA256Mismatch
    x-amz-checksum-crc32/-sha1/-sha256   400 BadDigest

Bodies sent chunked (Transfer-Encoding or aws-chunked) pass unchecked.  A
real S3 server (the gateway) makes these checks itself.
"""

import base64
import binascii
import re
import threading
from http.server import ThreadingHTTPServer

from harness import Layer, _LayerHandler, s3_error_xml
from parts_server import CHECKSUMS, Digests

_HEX64 = re.compile(r"[0-9a-fA-F]{64}")


class _Mismatch(OSError):
    """Raised inside the body relay: the request is answered with the
    refusal instead of being completed upstream."""


class _Check:
    """The digests one request's headers promise, and the body's."""

    def __init__(self, headers):
        self.md5 = headers.get("Content-MD5")
        sha = headers.get("x-amz-content-sha256") or ""
        self.sha256 = sha.lower() if _HEX64.fullmatch(sha) else None
        self.checksums = {n: headers[f"x-amz-checksum-{n}"] for n in CHECKSUMS
                          if headers.get(f"x-amz-checksum-{n}") is not None}
        self.digests = Digests(set(self.checksums))

    @classmethod
    def of(cls, headers):
        """None when the request promises no digest or is sent chunked."""
        if ("chunked" in headers.get("Transfer-Encoding", "").lower()
                or "aws-chunked" in headers.get("Content-Encoding", "").lower()):
            return None
        check = cls(headers)
        if check.md5 is None and check.sha256 is None and not check.checksums:
            return None
        return check

    def refusal(self):
        """None when every promised digest matches, else (status, body)."""
        d = self.digests
        if self.md5 is not None:
            try:
                raw = base64.b64decode(self.md5, validate=True)
            except binascii.Error:
                raw = b""
            if len(raw) != 16:
                return 400, s3_error_xml("InvalidDigest",
                                         "The Content-MD5 you specified was invalid.")
            if raw != d.md5.digest():
                return 400, s3_error_xml("BadDigest", "The Content-MD5 you specified did "
                                         "not match what we received.")
        if self.sha256 is not None and self.sha256 != d.sha256.hexdigest():
            return 400, s3_error_xml("XAmzContentSHA256Mismatch",
                                     "The provided 'x-amz-content-sha256' header does not "
                                     "match what was computed.")
        for name, given in sorted(self.checksums.items()):
            if given != d.checksum(name):
                return 400, s3_error_xml("BadDigest", f"The {CHECKSUMS[name]} you specified "
                                         "did not match the calculated checksum.")
        return None


class _DigestHandler(_LayerHandler):
    def _forward(self, layer, path, query):
        self._check = _Check.of(self.headers)
        self._refusal = None
        try:
            return super()._forward(layer, path, query)
        finally:
            self._check = None

    def _body_chunks(self, raw_chunked):
        pieces = super()._body_chunks(raw_chunked)
        check = getattr(self, "_check", None)
        if check is None:
            yield from pieces
            return
        held = b""
        for piece in pieces:
            check.digests.update(piece)
            data = held + piece
            held = data[-1:]
            if len(data) > 1:
                yield data[:-1]
        self._refusal = check.refusal()
        if self._refusal is not None:
            raise _Mismatch("digest mismatch")
        if held:
            yield held

    def _reply(self, status, body=b"", headers=None):
        if getattr(self, "_refusal", None) is not None:
            status, body = self._refusal
            self._refusal = None
        return super()._reply(status, body, headers)


class DigestLayer(Layer):
    """The harness's Layer that refuses uploads whose digests do not match."""

    def start(self):
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), _DigestHandler)
        self.server.daemon_threads = True
        self.server.block_on_close = False
        self.server.layer = self
        self.port = self.server.server_address[1]
        self.endpoint = f"http://127.0.0.1:{self.port}"
        self._thread = threading.Thread(target=self.server.serve_forever,
                                        kwargs={"poll_interval": 0.1}, daemon=True)
        self._thread.start()
        return self
