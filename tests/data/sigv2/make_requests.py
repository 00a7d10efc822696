"""Writes the Version 2 requests of this folder: raw HTTP requests signed by botocore's own
signers (HmacV1Auth for the Authorization header, HmacV1QueryAuth for presigned URLs, the
HMAC of HmacV1Auth.sign_string for a form's policy) at the fixed time SIGNED_AT, so a server
whose clock is moved to that time serves them. Run with Debian's python3-botocore:
    /usr/bin/python3 make_requests.py
"""
import base64
import email.utils
import hashlib
import json
import os
import time

from botocore.auth import HmacV1Auth, HmacV1QueryAuth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

HERE = os.path.dirname(os.path.abspath(__file__))
ACCESS = "AKIAIOSFODNN7EXAMPLE"
SECRET = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"
SIGNED_AT = 1796904000  # Thu, 10 Dec 2026 12:00:00 GMT
HOST = "127.0.0.1:9000"


class FixedHeaderAuth(HmacV1Auth):
    def _get_date(self):
        return email.utils.formatdate(SIGNED_AT, usegmt=True)


class FixedQueryAuth(HmacV1QueryAuth):
    def _get_date(self):
        return str(SIGNED_AT + int(self._expires))


def raw(method, target, headers, body=b"", host=HOST):
    lines = ["%s %s HTTP/1.1" % (method, target), "Host: " + host]
    lines += ["%s: %s" % (k, v) for k, v in headers.items()]
    if body or method in ("PUT", "POST"):
        lines.append("Content-Length: %d" % len(body))
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def header_signed(name, method, target, headers=None, body=b"", access=ACCESS, secret=SECRET,
                  vhost_bucket=None):
    host = "%s.localhost:9000" % vhost_bucket if vhost_bucket else HOST
    req = AWSRequest(method=method, url="http://%s%s" % (host, target), headers=headers or {})
    if vhost_bucket:
        # The resource signed names the bucket, as botocore signs virtual-host requests.
        req.auth_path = "/" + vhost_bucket + target.split("?")[0]
    FixedHeaderAuth(Credentials(access, secret)).add_auth(req)
    write(name, raw(method, target, dict(req.headers.items()), body, host))


def query_signed(name, method, target, headers=None, body=b"", expires=3600, send_headers=True):
    req = AWSRequest(method=method, url="http://%s%s" % (HOST, target), headers=headers or {})
    FixedQueryAuth(Credentials(ACCESS, SECRET), expires).add_auth(req)
    signed_target = req.url[len("http://" + HOST):]
    write(name, raw(method, signed_target, (headers or {}) if send_headers else {}, body))


def form(name, fields_before, content, policy_conditions):
    policy = {"expiration": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(SIGNED_AT + 3600)),
              "conditions": policy_conditions}
    b64 = base64.b64encode(json.dumps(policy).encode()).decode()
    fields = dict(fields_before)
    fields["AWSAccessKeyId"] = ACCESS
    fields["policy"] = b64
    fields["signature"] = HmacV1Auth(Credentials(ACCESS, SECRET)).sign_string(b64)
    boundary = "----sigv2formboundary"
    body = b""
    for k, v in fields.items():
        body += ("--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n%s\r\n"
                 % (boundary, k, v)).encode()
    body += ("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"up.txt\"\r\n"
             "Content-Type: application/octet-stream\r\n\r\n" % boundary).encode()
    body += content + ("\r\n--%s--\r\n" % boundary).encode()
    write(name, raw("POST", "/sig2", {"Content-Type": "multipart/form-data; boundary=" + boundary},
                    body))


def write(name, data):
    with open(os.path.join(HERE, name + ".req"), "wb") as f:
        f.write(data)


def md5_b64(b):
    return base64.b64encode(hashlib.md5(b).digest()).decode()


body = b"signed by botocore"
header_signed("h01_create_bucket", "PUT", "/sig2")
header_signed("h02_put_object", "PUT", "/sig2/dir/a%20b.txt",
              {"Content-Type": "text/plain", "Content-MD5": md5_b64(body),
               "x-amz-meta-Color": "blue", "X-Amz-Meta-Shape": "  round  "}, body)
header_signed("h03_get_overrides", "GET",
              "/sig2/dir/a%20b.txt?response-content-type=text%2Fx-signed"
              "&response-content-disposition=attachment%3B%20filename%3D%22x.txt%22")
header_signed("h04_get_acl", "GET", "/sig2?acl")
header_signed("h05_get_location", "GET", "/sig2?location")
header_signed("h06_list_prefix", "GET", "/sig2?list-type=2&prefix=dir%2F")
delete_doc = b"<Delete><Object><Key>gone.txt</Key></Object></Delete>"
header_signed("h07_multi_delete", "POST", "/sig2?delete",
              {"Content-MD5": md5_b64(delete_doc), "Content-Type": "application/xml"}, delete_doc)
header_signed("h08_wrong_key", "GET", "/sig2/dir/a%20b.txt", access="AKIDNOTTHESERVERSKEY")
header_signed("h09_wrong_secret", "GET", "/sig2/dir/a%20b.txt", secret="not-the-secret-key")
header_signed("h10_delete_object", "DELETE", "/sig2/dir/a%20b.txt")
header_signed("h11_vhost_get", "GET", "/dir/a%20b.txt?response-content-type=text%2Fx-vhost",
              vhost_bucket="sig2")
query_signed("q01_get", "GET", "/sig2/dir/a%20b.txt?response-content-type=text%2Fx-presigned")
query_signed("q02_put_typed", "PUT", "/sig2/q.txt", {"Content-Type": "text/x-q"}, b"presigned put",
             send_headers=False)
form("f01_form", [("key", "form/${filename}"), ("Content-Type", "text/x-form")],
     b"form body", [{"bucket": "sig2"}, ["starts-with", "$key", "form/"],
                    {"Content-Type": "text/x-form"}])
