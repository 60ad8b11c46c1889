#!/usr/bin/env python3
"""Signs S3 requests with botocore's S3SigV4Auth, as a reference signer.

Reads a JSON list of requests on stdin, each an object with:
  method, scheme, host (with port if any), bucket, key,
  query: [[name, value], ...] (raw; a value-less parameter has ""),
  headers: [[name, value], ...] (host is taken from the URL),
  body (text, sent UTF-8 encoded), unsigned_payload (bool),
  access_key, secret_key, token ("" for none), region, time (unix seconds).
Prints a JSON list with, for each request: path (the encoded path botocore's
serializer builds for bucket and key), canonical_request, string_to_sign
and authorization.

Exits non-zero when botocore is not importable.
"""

import datetime
import json
import sys
from unittest import mock

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.config import Config
from botocore.credentials import Credentials
from botocore.utils import percent_encode


class RecordingS3SigV4Auth(S3SigV4Auth):
    """S3SigV4Auth that keeps the intermediate texts it computes."""

    canonical = None
    sts = None

    def canonical_request(self, request):
        self.canonical = super().canonical_request(request)
        return self.canonical

    def string_to_sign(self, request, canonical_request):
        self.sts = super().string_to_sign(request, canonical_request)
        return self.sts


def encoded_path(bucket, key):
    # The rest-xml serializer: "/{Bucket}/{Key+}", the bucket encoded as a
    # plain label, the key as a greedy one ("/" kept).
    if not bucket:
        return "/"
    path = "/" + percent_encode(bucket)
    if key:
        path += "/" + percent_encode(key, safe="/~")
    return path


def sign(req):
    path = encoded_path(req["bucket"], req["key"])
    url = f'{req["scheme"]}://{req["host"]}{path}'
    request = AWSRequest(
        method=req["method"],
        url=url,
        headers=dict(req.get("headers", [])),
        data=req.get("body", "").encode("utf-8"),
        params=[tuple(p) for p in req.get("query", [])],
    )
    if req.get("unsigned_payload"):
        request.context["client_config"] = Config(s3={"payload_signing_enabled": False})
    creds = Credentials(req["access_key"], req["secret_key"], req.get("token") or None)
    auth = RecordingS3SigV4Auth(creds, "s3", req["region"])
    when = datetime.datetime.fromtimestamp(req["time"], datetime.timezone.utc).replace(tzinfo=None)
    with mock.patch("botocore.auth.get_current_datetime", return_value=when):
        auth.add_auth(request)
    return {
        "path": path,
        "canonical_request": auth.canonical,
        "string_to_sign": auth.sts,
        "authorization": request.headers["Authorization"],
    }


def main():
    requests = json.load(sys.stdin)
    json.dump([sign(r) for r in requests], sys.stdout, ensure_ascii=False)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
