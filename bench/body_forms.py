"""Sends one file as a PutObject body that the server verifies, in one of
two forms, and prints the wall and CPU time it took:

  md5      one MD5 pass over the file, then the body under UNSIGNED-PAYLOAD
           with a signed Content-MD5 (the file is read twice);
  chunked  STREAMING-AWS4-HMAC-SHA256-PAYLOAD: each 64 KiB chunk is hashed
           with SHA-256 and signed as it is sent (the file is read once).

  python3 bench/body_forms.py ENDPOINT ACCESS_KEY SECRET BUCKET FILE md5|chunked

Both forms run in the same language with the same library hashes, so their
difference is the form's, not the client's."""
import datetime, hashlib, hmac, http.client, os, resource, sys, time, base64
from urllib.parse import urlparse

ep, ak, sk, bucket, path, mode = sys.argv[1:7]
region = "us-east-1"
u = urlparse(ep)
size = os.path.getsize(path)
CHUNK = 64 * 1024

def h(b): return hashlib.sha256(b).hexdigest()
def hm(k, m): return hmac.new(k, m.encode(), hashlib.sha256).digest()

def signing_key(date):
    k = hm(("AWS4" + sk).encode(), date)
    k = hm(k, region); k = hm(k, "s3"); return hm(k, "aws4_request")

def sign(method, uri, headers, payload_hash, amzdate):
    date = amzdate[:8]
    names = sorted(k.lower() for k in headers)
    canon_h = "".join(f"{n}:{headers[[k for k in headers if k.lower()==n][0]].strip()}\n" for n in names)
    signed = ";".join(names)
    creq = "\n".join([method, uri, "", canon_h, signed, payload_hash])
    scope = f"{date}/{region}/s3/aws4_request"
    sts = "\n".join(["AWS4-HMAC-SHA256", amzdate, scope, h(creq.encode())])
    key = signing_key(date)
    sig = hmac.new(key, sts.encode(), hashlib.sha256).hexdigest()
    return key, scope, sig, signed

def put(key_name):
    amzdate = datetime.datetime.utcnow().strftime("%Y%m%dT%H%M%SZ")
    uri = f"/{bucket}/{key_name}"
    headers = {"host": u.netloc, "x-amz-date": amzdate}
    f = open(path, "rb")
    if mode == "md5":
        md5 = hashlib.md5()
        while True:
            b = f.read(1 << 20)
            if not b: break
            md5.update(b)
        f.seek(0)
        headers["content-md5"] = base64.b64encode(md5.digest()).decode()
        headers["x-amz-content-sha256"] = "UNSIGNED-PAYLOAD"
        _, scope, sig, signed = sign("PUT", uri, headers, "UNSIGNED-PAYLOAD", amzdate)
        length = size
        def body():
            while True:
                b = f.read(CHUNK * 4)
                if not b: return
                yield b
    else:
        n_full, rest = divmod(size, CHUNK)
        sizes = [CHUNK] * n_full + ([rest] if rest else []) + [0]
        sig_len = 64
        length = sum(len(f"{s:x}") + len(";chunk-signature=") + sig_len + 2 + s + 2 for s in sizes)
        headers["x-amz-content-sha256"] = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"
        headers["content-encoding"] = "aws-chunked"
        headers["x-amz-decoded-content-length"] = str(size)
        headers["content-length"] = str(length)
        key, scope, sig, signed = sign("PUT", uri, headers, "STREAMING-AWS4-HMAC-SHA256-PAYLOAD", amzdate)
        empty = h(b"")
        def body():
            prev = sig
            for s in sizes:
                b = f.read(s) if s else b""
                sts = "\n".join(["AWS4-HMAC-SHA256-PAYLOAD", amzdate, scope, prev, empty, h(b)])
                prev = hmac.new(key, sts.encode(), hashlib.sha256).hexdigest()
                yield f"{s:x};chunk-signature={prev}\r\n".encode() + b + b"\r\n"
    headers["Authorization"] = (f"AWS4-HMAC-SHA256 Credential={ak}/{scope}, SignedHeaders={signed}, Signature={sig}")
    headers["content-length"] = str(length)
    c = http.client.HTTPConnection(u.hostname, u.port)
    c.putrequest("PUT", uri, skip_host=True, skip_accept_encoding=True)
    for k, v in headers.items(): c.putheader(k, v)
    c.endheaders()
    for piece in body(): c.send(piece)
    r = c.getresponse()
    data = r.read()
    return r.status, r.getheader("ETag"), data[:200]

t0 = time.time(); r0 = resource.getrusage(resource.RUSAGE_SELF)
st, etag, data = put("bodyread-" + mode)
t1 = time.time(); r1 = resource.getrusage(resource.RUSAGE_SELF)
cpu = (r1.ru_utime - r0.ru_utime) + (r1.ru_stime - r0.ru_stime)
print(f"{mode} status={st} etag={etag} wall={t1-t0:.2f} cpu={cpu:.2f} {data if st != 200 else ''}")
