#!/usr/bin/python3
"""A strict Signature V4 check in front of an S3-compatible test server.

The test server (s3rver) verifies neither signatures, nor Content-MD5, nor
session tokens. This proxy does, independently of the client under test:
every request is signed again with botocore's S3 signer (over the same
method, path, query, headers and body, with the credentials devcloud issued
under the request's access key and the request's own X-Amz-Date), and the
request is refused with 403 when

  - it has no AWS4-HMAC-SHA256 Authorization, or the access key is unknown;
  - the credentials are past their expiration;
  - the Authorization differs from the one botocore computes (wrong secret,
    a header sent but not signed, wrong x-amz-content-sha256, a missing or
    wrong x-amz-security-token: botocore signs the session token devcloud
    issued, so any other token makes the signatures differ);
  - X-Amz-Date is more than 15 minutes away from now;
  - a Content-MD5 does not match the body, or a PUT carries none;
  - it names another bucket than the credentials' one, or an object name,
    listing prefix or key of a multi-object delete outside the account's
    prefix (a multi-object delete also needs a Content-MD5).

A request that passes is signed again with the upstream server's own key
and forwarded; the answer is passed back unchanged. The check verifies
nothing else: what the store does is the store's business.

Control (for tests; never forwarded):
  GET  /_s3check/refusals        the refused requests [{method, path, reason}]
  POST /_s3check/clear           forget them and every scripted answer
  POST /_s3check/script {method, path_has, query_has, status, body,
       content_type, delay_ms}   answer the next matching checked request
                                 like this instead of forwarding it

Usage: s3check.py --upstream http://127.0.0.1:PORT --credentials DEVCLOUD_ORIGIN
                  [--host 127.0.0.1] [--port 0] [--upstream-key S3RVER:S3RVER]
Prints {"port": N} on standard output once it accepts connections.
"""

import argparse
import base64
import datetime
import hashlib
import http.client
import http.server
import json
import re
import sys
import threading
import time
import urllib.parse
import urllib.request
import xml.etree.ElementTree

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

# Headers that clients send without signing them (added by the HTTP
# library, or hop-by-hop); every other header must be signed.
UNSIGNED = {"authorization", "accept", "accept-encoding", "content-length", "connection",
            "expect", "user-agent", "transfer-encoding", "keep-alive", "te"}
HOP_BY_HOP = {"connection", "keep-alive", "transfer-encoding", "te", "trailer", "upgrade",
              "proxy-authorization", "proxy-authenticate"}
AUTH_RE = re.compile(r"^AWS4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/s3/aws4_request, "
                     r"SignedHeaders=([a-z0-9;-]+), Signature=([0-9a-f]{64})$")
MAX_SKEW = datetime.timedelta(minutes=15)


class FixedTimeS3Auth(S3SigV4Auth):
    """botocore's S3 signer with the request's own timestamp instead of now."""

    def __init__(self, credentials, region, timestamp):
        super().__init__(credentials, "s3", region)
        self._timestamp = timestamp

    def add_auth(self, request):
        request.context["timestamp"] = self._timestamp
        self._modify_request_before_signing(request)
        canonical_request = self.canonical_request(request)
        string_to_sign = self.string_to_sign(request, canonical_request)
        signature = self.signature(string_to_sign, request)
        self._inject_signature_to_request(request, signature)


class Refused(Exception):
    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message


class State:
    def __init__(self, upstream, credentials_url, upstream_key):
        self.upstream = urllib.parse.urlsplit(upstream)
        self.credentials_url = credentials_url.rstrip("/")
        self.upstream_key = upstream_key
        self.lock = threading.Lock()
        self.refusals = []
        self.scripts = []

    def credentials(self, access_key):
        url = "%s/_devcloud/s3/credentials?access_key_id=%s" % (
            self.credentials_url, urllib.parse.quote(access_key, safe=""))
        try:
            with urllib.request.urlopen(url, timeout=10) as r:
                return json.loads(r.read())
        except urllib.error.HTTPError as e:
            if e.code == 404:
                return None
            raise

    def take_script(self, method, path, query):
        with self.lock:
            for i, s in enumerate(self.scripts):
                if s.get("method", method) != method:
                    continue
                if s.get("path_has", "") not in path or s.get("query_has", "") not in query:
                    continue
                return self.scripts.pop(i)
        return None


def s3_error(code, message):
    return ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>%s</Code><Message>%s</Message>"
            "</Error>" % (code, message)).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state = None  # set by main

    def log_message(self, fmt, *args):
        pass

    # -- plumbing ------------------------------------------------------------
    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    def answer(self, status, body, content_type="application/xml", headers=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_GET(self):
        self.handle_any()

    def do_PUT(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def do_DELETE(self):
        self.handle_any()

    def do_HEAD(self):
        self.handle_any()

    # -- control -------------------------------------------------------------
    def control(self, body):
        st = self.state
        path = urllib.parse.urlsplit(self.path).path
        if path == "/_s3check/refusals" and self.command == "GET":
            with st.lock:
                out = json.dumps(st.refusals).encode()
            return self.answer(200, out, "application/json")
        if path == "/_s3check/clear" and self.command == "POST":
            with st.lock:
                st.refusals.clear()
                st.scripts.clear()
            return self.answer(200, b"{}", "application/json")
        if path == "/_s3check/script" and self.command == "POST":
            with st.lock:
                st.scripts.append(json.loads(body or b"{}"))
            return self.answer(200, b"{}", "application/json")
        return self.answer(404, b"{}", "application/json")

    # -- the check -----------------------------------------------------------
    def handle_any(self):
        body = self.read_body()
        split = urllib.parse.urlsplit(self.path)
        if split.path.startswith("/_s3check/"):
            return self.control(body)
        try:
            self.check(split, body)
        except Refused as r:
            with self.state.lock:
                self.state.refusals.append({"method": self.command, "path": self.path,
                                            "reason": r.code + ": " + r.message})
            return self.answer(403, s3_error(r.code, r.message))
        script = self.state.take_script(self.command, split.path, split.query)
        if script is not None:
            time.sleep(script.get("delay_ms", 0) / 1000.0)
            return self.answer(script.get("status", 200), script.get("body", "").encode(),
                               script.get("content_type", "application/xml"))
        self.forward(split, body)

    def check(self, split, body):
        auth = self.headers.get("Authorization", "")
        m = AUTH_RE.match(auth)
        if not m:
            raise Refused("AccessDenied", "no AWS4-HMAC-SHA256 authorization")
        access_key, scope_date, region = m.group(1), m.group(2), m.group(3)
        creds = self.state.credentials(access_key)
        if creds is None:
            raise Refused("InvalidAccessKeyId", "unknown access key")
        if time.time() >= creds["expiration"]:
            raise Refused("ExpiredToken", "the credentials have expired")

        amz_date = self.headers.get("X-Amz-Date", "")
        try:
            when = datetime.datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ")
        except ValueError:
            raise Refused("AccessDenied", "no valid X-Amz-Date")
        if abs(datetime.datetime.utcnow() - when) > MAX_SKEW or scope_date != amz_date[:8]:
            raise Refused("RequestTimeTooSkewed", "request time too far from now")

        md5 = self.headers.get("Content-MD5")
        if md5 is None and self.command == "PUT":
            raise Refused("BadDigest", "PUT without Content-MD5")
        if md5 is not None and md5 != base64.b64encode(hashlib.md5(body).digest()).decode():
            raise Refused("BadDigest", "Content-MD5 does not match the body")

        # Every header the request carries, except those no client signs.
        headers = {}
        for name in self.headers.keys():
            if name.lower() in UNSIGNED:
                continue
            if name.lower() in headers:
                raise Refused("AccessDenied", "header %s sent twice" % name.lower())
            headers[name.lower()] = self.headers.get(name)
        host = self.headers.get("Host", "")
        url = "http://%s%s" % (host, self.path)
        request = AWSRequest(method=self.command, url=url, headers=headers, data=body)
        credentials = Credentials(access_key, creds["secret_access_key"], creds["session_token"])
        FixedTimeS3Auth(credentials, region, amz_date).add_auth(request)
        if request.headers["Authorization"] != auth:
            raise Refused("SignatureDoesNotMatch",
                          "the signature differs from the one computed with the issued credentials")

        # Scope: the credentials' bucket and the account's prefix only.
        parts = split.path.lstrip("/").split("/", 1)
        bucket = urllib.parse.unquote(parts[0])
        if bucket != creds["bucket"]:
            raise Refused("AccessDenied", "another bucket")
        below = creds["prefix"].rstrip("/") + "/"
        if len(parts) > 1 and parts[1]:
            name = urllib.parse.unquote(parts[1])
            if not name.startswith(below):
                raise Refused("AccessDenied", "object outside the account's prefix")
        else:
            query = urllib.parse.parse_qs(split.query, keep_blank_values=True)
            if self.command == "POST" and "delete" in query:
                # A multi-object delete: every key it names.
                if md5 is None:
                    raise Refused("InvalidRequest", "multi-object delete without Content-MD5")
                try:
                    root = xml.etree.ElementTree.fromstring(body)
                except xml.etree.ElementTree.ParseError:
                    raise Refused("MalformedXML", "the delete request is not XML")
                keys = [k.text or "" for k in root.iter() if k.tag.rsplit("}", 1)[-1] == "Key"]
                if not keys or any(not k.startswith(below) for k in keys):
                    raise Refused("AccessDenied", "delete outside the account's prefix")
                return
            prefix = query.get("prefix", [""])[0]
            if not prefix.startswith(below):
                raise Refused("AccessDenied", "listing outside the account's prefix")

    def forward(self, split, body):
        st = self.state
        up = st.upstream
        headers = {}
        for name in self.headers.keys():
            lname = name.lower()
            if lname in HOP_BY_HOP or lname in ("authorization", "host", "x-amz-date",
                                                "x-amz-security-token", "content-length",
                                                "expect"):
                continue
            headers[name] = self.headers.get(name)
        url = "%s://%s%s" % (up.scheme, up.netloc, self.path)
        request = AWSRequest(method=self.command, url=url, headers=headers, data=body)
        key, secret = st.upstream_key.split(":", 1)
        S3SigV4Auth(Credentials(key, secret), "s3", "us-east-1").add_auth(request)
        conn = http.client.HTTPConnection(up.hostname, up.port, timeout=60)
        try:
            conn.request(self.command, self.path, body=body if body else None,
                         headers=dict(request.headers.items()))
            r = conn.getresponse()
            data = r.read()
            out = [(k, v) for k, v in r.getheaders()
                   if k.lower() not in HOP_BY_HOP and k.lower() not in ("content-length",
                                                                        "content-type")]
            self.answer(r.status, data, r.getheader("Content-Type", "application/xml"), out)
        finally:
            conn.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--upstream", required=True)
    ap.add_argument("--credentials", required=True, help="devcloud origin")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--upstream-key", default="S3RVER:S3RVER")
    a = ap.parse_args()
    Handler.state = State(a.upstream, a.credentials, a.upstream_key)
    server = http.server.ThreadingHTTPServer((a.host, a.port), Handler)
    server.daemon_threads = True
    print(json.dumps({"port": server.server_address[1]}), flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    sys.exit(main())
