#!/usr/bin/python3
"""A small stand-in for the API server that checks OAuth 1.0 signatures.

It answers a status update the way the real API would, but only after it has
verified the request's HMAC-SHA1 signature with python3-oauthlib (RFC 5849),
an implementation independent of the proxy's own. Run it with Debian's
/usr/bin/python3, which has python3-oauthlib.

    /usr/bin/python3 scripts/fake_api_server.py --port 8081 \
        --settings ~/.config/oauth_pellix/mornel_pellix.ini

The first line on stdout is "listening <port>"; then one JSON line per request
with the verdict and the exact reply sent. Each connection carries one request
and is closed after the reply, as the proxy expects.
"""

import argparse
import configparser
import hmac
import json
import socket
import socketserver
import sys
import threading
import urllib.parse
from xml.sax.saxutils import escape as xml_escape

from oauthlib.oauth1.rfc5849 import signature, utils

MAX_HEADER_BYTES = 65536
DRAIN_TIMEOUT_SECONDS = 5.0


class Keys:
    def __init__(self, consumer_secret, token_secret, consumer_key=None, token=None):
        self.consumer_secret = consumer_secret
        self.token_secret = token_secret
        self.consumer_key = consumer_key  # checked when known
        self.token = token


def keys_from_settings(path):
    """The USER section of the proxy's settings file (names match in any case)."""
    parser = configparser.ConfigParser(interpolation=None, strict=False)
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        parser.read_file(f)
    user = next((parser[s] for s in parser.sections() if s.upper() == "USER"), {})

    def value(key):
        text = user.get(key, "").strip()
        if len(text) >= 2 and text[0] == text[-1] and text[0] in "\"'":
            text = text[1:-1]
        return text

    return Keys(value("Consumer_secret"), value("Access_Token_Secret"),
                value("Consumer_key"), value("Access_Token"))


def read_request(conn):
    """Request line, headers (lower-case names) and body by Content-Length."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            raise ValueError("connection closed inside the header block")
        data += chunk
        if len(data) > MAX_HEADER_BYTES:
            raise ValueError("header block too large")
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    request_line = lines[0]
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), value.strip())  # first one wins
    length = int(headers.get("content-length", "0") or "0")
    while len(rest) < length:
        chunk = conn.recv(4096)
        if not chunk:
            raise ValueError("connection closed inside the body")
        rest += chunk
    # Anything after the body (the proxy sends "\r\n\r\n" there) is left for
    # the drain after the reply.
    return request_line, headers, rest[:length]


def verify(request_line, headers, body, keys):
    """(verified, reason, form parameters) of one request."""
    method, target, _ = (request_line.split(" ") + ["", ""])[:3]
    parts = urllib.parse.urlsplit(target)
    host = headers.get("host", "")
    uri = "http://" + host + (parts.path or "/")
    authorization = headers.get("authorization", "")
    if not authorization.startswith("OAuth "):
        return False, "no OAuth Authorization header", {}
    try:
        params = signature.collect_parameters(
            uri_query=parts.query, body=body, headers={"Authorization": authorization})
        # Header values stay percent-encoded here (RFC 5849 section 3.5.1).
        oauth = {k: utils.unescape(v) for k, v in utils.parse_authorization_header(authorization)}
    except ValueError as error:
        return False, "unreadable parameters: %s" % error, {}
    form = dict(urllib.parse.parse_qsl(body, keep_blank_values=True))
    if oauth.get("oauth_signature_method") != "HMAC-SHA1":
        return False, "signature method is not HMAC-SHA1", form
    if keys.consumer_key is not None and oauth.get("oauth_consumer_key") != keys.consumer_key:
        return False, "unknown consumer key", form
    if keys.token is not None and oauth.get("oauth_token") != keys.token:
        return False, "unknown token", form
    base = signature.signature_base_string(
        method, signature.base_string_uri(uri), signature.normalize_parameters(params))
    expected = signature.sign_hmac_sha1(base, keys.consumer_secret, keys.token_secret)
    if not hmac.compare_digest(expected, oauth.get("oauth_signature", "")):
        return False, "signature mismatch (base string %s)" % base, form
    return True, "signature verified", form


def reply_for(verified, reason, form, path):
    if not verified:
        body = ('<?xml version="1.0" encoding="UTF-8"?>\n<hash>\n'
                "  <request>%s</request>\n  <error>%s</error>\n</hash>\n"
                % (xml_escape(path), xml_escape(reason)))
        return "401 Unauthorized", "application/xml", body
    status = form.get("status", "")
    reply_to = form.get("in_reply_to_status_id")
    if path.endswith(".json"):
        echo = {"id": 1, "text": status}
        if reply_to is not None:
            echo["in_reply_to_status_id"] = reply_to
        return "200 OK", "application/json", json.dumps(echo, ensure_ascii=False) + "\n"
    body = '<?xml version="1.0" encoding="UTF-8"?>\n<status>\n  <id>1</id>\n'
    body += "  <text>%s</text>\n" % xml_escape(status)
    if reply_to is not None:
        body += "  <in_reply_to_status_id>%s</in_reply_to_status_id>\n" % xml_escape(reply_to)
    return "200 OK", "application/xml", body + "</status>\n"


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        conn = self.request
        try:
            request_line, headers, raw_body = read_request(conn)
        except ValueError as error:
            self.server.report({"verified": False, "reason": str(error)})
            return
        body = raw_body.decode("utf-8", errors="replace")
        path = urllib.parse.urlsplit(request_line.split(" ")[1] if " " in request_line else "").path
        verified, reason, form = verify(request_line, headers, body, self.server.keys)
        status, content_type, text = reply_for(verified, reason, form, path)
        payload = text.encode("utf-8")
        reply = ("HTTP/1.1 %s\r\nContent-Type: %s; charset=utf-8\r\nContent-Length: %d\r\n"
                 "Connection: close\r\n\r\n" % (status, content_type, len(payload))).encode() + payload
        conn.sendall(reply)
        self.server.report({
            "verified": verified, "reason": reason, "request_line": request_line,
            "host": headers.get("host", ""), "body": body, "status": form.get("status"),
            "in_reply_to_status_id": form.get("in_reply_to_status_id"),
            "reply": reply.decode("utf-8"),
        })
        # Lingering close: end our side, then read to the peer's end, so bytes
        # still in flight after the body never turn our close into a reset.
        conn.shutdown(socket.SHUT_WR)
        conn.settimeout(DRAIN_TIMEOUT_SECONDS)
        try:
            while conn.recv(4096):
                pass
        except OSError:
            pass


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port, keys):
        super().__init__(("127.0.0.1", port), Handler)
        self.keys = keys
        self.lock = threading.Lock()

    def report(self, record):
        with self.lock:
            print(json.dumps(record, ensure_ascii=False), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--settings", help="the proxy's settings file (USER section)")
    parser.add_argument("--consumer-secret", default="")
    parser.add_argument("--token-secret", default="")
    args = parser.parse_args()
    keys = (keys_from_settings(args.settings) if args.settings
            else Keys(args.consumer_secret, args.token_secret))
    with Server(args.port, keys) as server:
        print("listening %d" % server.server_address[1], flush=True)
        try:
            server.serve_forever()
        except KeyboardInterrupt:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
