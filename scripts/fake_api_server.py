#!/usr/bin/python3
"""A small stand-in for the API server that checks OAuth 1.0 signatures.

It answers the way the real API would, but only after it has verified the
request's signature with python3-oauthlib (RFC 5849), an implementation
independent of the proxy's own. Run it with Debian's /usr/bin/python3, which
has python3-oauthlib.

    /usr/bin/python3 scripts/fake_api_server.py --port 8081 \\
        --settings ~/.config/oauth_pellix/mornel_pellix.ini

The first line on stdout is "listening <port>"; then one JSON line per request,
written once the reply is decided and before it is sent. A client whose TLS
handshake fails gives a line {"tls_error": "..."} instead.

Every request, whatever its method, path and query, is verified. The signed
parameters are the query's pairs, the body's pairs when the body is a form
(Content-Type application/x-www-form-urlencoded, or no Content-Type and a body
that decodes as one, as the old clients send it) and the Authorization
header's oauth_ parameters (RFC 5849 section 3.4.1.3). A multipart/form-data
body (RFC 7578, as bti posts) is not signed, but its text fields are read as
the form's, so the old status-update API echoes its status too. The base string URI is
http://host/path or, with --tls-cert, https://host/path, the Host header's
port dropped when it is the scheme's default (section 3.4.1.2). Signature
methods: HMAC-SHA1, HMAC-SHA256 and PLAINTEXT. The consumer key and token are
checked when known (--settings, or --consumer-key and --token).

Endpoints:
  /1/statuses/update.xml, /1/statuses/update.json
      the old status-update API: the form's status echoed in XML, or as JSON
      {"id":1,"text":...}; 401 with an XML error when the signature fails.
  POST /2/tweets
      the v2 create-post endpoint: a JSON body {"text": ...} (optional reply,
      media, geo) gets 201 {"data":{"id":"<19 digits>","text":...,
      "edit_history_tweet_ids":["<id>"]}}, ids increasing per run; a form body
      400, the same text twice 403, past --rate-limit-after N posts 429 with
      x-rate-limit-* and retry-after headers, a bad signature 401, each with a
      JSON problem body.
  anything else
      200 with a JSON echo {"method","path","query","body"}; 401 when the
      signature fails.

Each record holds: verified, reason, method, path, query, request_line, host,
scheme, connection_index (1 for a connection's first request), content_type,
content_length (the header), body_length (bytes read by Content-Length), body
(as UTF-8 text), body_b64 (the raw bytes), signature_method, realm,
base_string, status and in_reply_to_status_id (the form's fields), json (the
body parsed as JSON, or null) and reply (the exact bytes sent as text, null
when --silent).

By default each connection carries one request and is closed after the reply
("Connection: close"), lingering until the client's close. --keep-alive
serves further requests on the connection instead, until the client closes, a
request says "Connection: close", or --idle-timeout passes with nothing sent.
"""

import argparse
import base64
import configparser
import email.parser
import email.policy
import hmac
import json
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse
import warnings
from xml.sax.saxutils import escape as xml_escape

from oauthlib.common import urldecode
from oauthlib.oauth1.rfc5849 import signature, utils

# oauthlib marks sign_hmac_* as deprecated in favour of its client objects;
# these functions are exactly the independent check we want.
warnings.filterwarnings("ignore", category=DeprecationWarning, module="oauthlib")

MAX_HEADER_BYTES = 65536
DRAIN_TIMEOUT_SECONDS = 5.0
FORM_TYPE = "application/x-www-form-urlencoded"
MULTIPART_TYPE = "multipart/form-data"
LEGACY_PATHS = ("/1/statuses/update.xml", "/1/statuses/update.json")
V2_POSTS_PATH = "/2/tweets"
FIRST_POST_ID = 1600000000000000001  # 19 digits, like the real ids
RATE_LIMIT_WINDOW_SECONDS = 900
TRAILER_FIELD = "X-Fake-Trailer"

SIGNERS = {
    "HMAC-SHA1": lambda base, keys: signature.sign_hmac_sha1(
        base, keys.consumer_secret, keys.token_secret),
    "HMAC-SHA256": lambda base, keys: signature.sign_hmac_sha256(
        base, keys.consumer_secret, keys.token_secret),
    "PLAINTEXT": lambda base, keys: signature.sign_plaintext(
        keys.consumer_secret, keys.token_secret),
}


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


# ---- Reading requests --------------------------------------------------------

class Request:
    def __init__(self, request_line, headers, body, complete):
        self.request_line = request_line
        self.headers = headers  # lower-case names, the first of each wins
        self.body = body
        self.complete = complete  # False: the client closed inside the body
        self.method, self.target, self.version = (request_line.split(" ") + ["", ""])[:3]
        parts = urllib.parse.urlsplit(self.target)
        self.path = parts.path
        self.query = parts.query
        # The Host header names the authority; an absolute target is the fallback.
        self.host = headers.get("host") or parts.netloc
        self.text = body.decode("utf-8", errors="replace")
        self.content_type = headers.get("content-type")
        media_type = (self.content_type or "").split(";")[0].strip().lower()
        self.declared_form = media_type == FORM_TYPE
        self.form_like = self.declared_form or (
            self.content_type is None and bool(body) and looks_like_form(self.text))
        if self.form_like:
            self.form = dict(urllib.parse.parse_qsl(self.text, keep_blank_values=True))
        elif media_type == MULTIPART_TYPE:
            self.form = multipart_fields(self.content_type, body)
        else:
            self.form = {}

    def wants_close(self):
        tokens = self.headers.get("connection", "").lower().split(",")
        return "close" in (token.strip() for token in tokens)


def multipart_fields(content_type, body):
    """The text fields of a multipart/form-data body (RFC 7578), the last of a
    name winning as in a form; parts with a file name are left out."""
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode("latin-1", errors="replace") + b"\r\n\r\n"
        + body)
    if not message.is_multipart():
        return {}
    fields = {}
    for part in message.iter_parts():
        name = part.get_param("name", header="content-disposition")
        if part.get_content_disposition() != "form-data" or name is None:
            continue
        if part.get_filename() is not None:
            continue
        payload = part.get_payload(decode=True) or b""
        fields[name] = payload.decode(part.get_content_charset() or "utf-8", errors="replace")
    return fields


def looks_like_form(text):
    try:
        urldecode(text)
        return True
    except ValueError:
        return False


class Stream:
    """Requests read one after another from one connection."""

    def __init__(self, conn):
        self.conn = conn
        self.buffer = b""

    def receive(self):
        chunk = self.conn.recv(4096)
        self.buffer += chunk
        return bool(chunk)

    def read_request(self):
        """The next request, or None when the client closed before sending one.

        Raises ValueError for a request that cannot be read."""
        while True:
            # Empty lines before a request line are ignored (RFC 9112 section
            # 2.2); the proxy sends "\r\n\r\n" after each body.
            while self.buffer.startswith(b"\r\n"):
                self.buffer = self.buffer[2:]
            if b"\r\n\r\n" in self.buffer:
                break
            if len(self.buffer) > MAX_HEADER_BYTES:
                raise ValueError("header block too large")
            if not self.receive():
                if not self.buffer:
                    return None
                raise ValueError("connection closed inside the header block")
        head, _, self.buffer = self.buffer.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.setdefault(name.strip().lower(), value.strip())
        if "transfer-encoding" in headers:
            raise ValueError("request body with Transfer-Encoding: only Content-Length is read")
        length_text = headers.get("content-length", "0") or "0"
        if not length_text.isdigit():
            raise ValueError("bad Content-Length %r" % length_text)
        length = int(length_text)
        while len(self.buffer) < length:
            if not self.receive():
                body, self.buffer = self.buffer, b""
                return Request(lines[0], headers, body, complete=False)
        body, self.buffer = self.buffer[:length], self.buffer[length:]
        return Request(lines[0], headers, body, complete=True)


# ---- Verification --------------------------------------------------------------

def verify(request, scheme, keys):
    """The verdict on one request's signature, as record fields."""
    found = {"verified": False, "reason": "", "signature_method": None, "realm": None,
             "base_string": None}
    authorization = request.headers.get("authorization", "")
    if not authorization.lower().startswith("oauth "):
        found["reason"] = "no OAuth Authorization header"
        return found
    try:
        header = utils.parse_authorization_header(authorization)
        params = list(urldecode(request.query)) if request.query else []
        if request.form_like:
            params += urldecode(request.text)
        # Header values stay percent-encoded there (RFC 5849 section 3.5.1).
        oauth = {k: utils.unescape(v) for k, v in header if k.startswith("oauth_")}
        params += [(k, v) for k, v in oauth.items() if k != "oauth_signature"]
        uri = signature.base_string_uri("%s://%s%s" % (scheme, request.host, request.path or "/"))
    except ValueError as error:
        found["reason"] = "unreadable parameters: %s" % error
        return found
    found["realm"] = dict(header).get("realm")
    method = oauth.get("oauth_signature_method")
    found["signature_method"] = method
    base = signature.signature_base_string(
        request.method, uri, signature.normalize_parameters(params))
    found["base_string"] = base
    if method not in SIGNERS:
        found["reason"] = "unsupported signature method %s" % method
    elif keys.consumer_key is not None and oauth.get("oauth_consumer_key") != keys.consumer_key:
        found["reason"] = "unknown consumer key"
    elif keys.token is not None and oauth.get("oauth_token") != keys.token:
        found["reason"] = "unknown token"
    elif not hmac.compare_digest(SIGNERS[method](base, keys).encode(),
                                 oauth.get("oauth_signature", "").encode()):
        found["reason"] = "signature mismatch (base string %s)" % base
    else:
        found["verified"] = True
        found["reason"] = "signature verified"
    return found


# ---- Replies: (status line, content type, body text, extra header pairs) -------

def legacy_reply(verified, reason, form, path):
    if not verified:
        body = ('<?xml version="1.0" encoding="UTF-8"?>\n<hash>\n'
                "  <request>%s</request>\n  <error>%s</error>\n</hash>\n"
                % (xml_escape(path), xml_escape(reason)))
        return "401 Unauthorized", "application/xml", body, []
    status = form.get("status", "")
    reply_to = form.get("in_reply_to_status_id")
    if path.endswith(".json"):
        echo = {"id": 1, "text": status}
        if reply_to is not None:
            echo["in_reply_to_status_id"] = reply_to
        return "200 OK", "application/json", json.dumps(echo, ensure_ascii=False) + "\n", []
    body = '<?xml version="1.0" encoding="UTF-8"?>\n<status>\n  <id>1</id>\n'
    body += "  <text>%s</text>\n" % xml_escape(status)
    if reply_to is not None:
        body += "  <in_reply_to_status_id>%s</in_reply_to_status_id>\n" % xml_escape(reply_to)
    return "200 OK", "application/xml", body + "</status>\n", []


def compact(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def problem(code, reason, title, detail, headers=()):
    """An error reply with a problem body (RFC 7807), as the v2 API sends it."""
    body = {"title": title, "detail": detail, "type": "about:blank", "status": code}
    return "%d %s" % (code, reason), "application/problem+json", compact(body), list(headers)


def unauthorized():
    return problem(401, "Unauthorized", "Unauthorized", "Unauthorized")


def echo_reply(request, verified):
    if not verified:
        return unauthorized()
    echo = {"method": request.method, "path": request.path, "query": request.query,
            "body": request.text}
    return "200 OK", "application/json", json.dumps(echo, ensure_ascii=False), []


class Posts:
    """What the v2 endpoint remembers over one run: ids, texts, the count."""

    def __init__(self, rate_limit_after):
        self.lock = threading.Lock()
        self.rate_limit_after = rate_limit_after
        self.next_id = FIRST_POST_ID
        self.texts = set()

    def create(self, text):
        with self.lock:
            limit = self.rate_limit_after
            created = self.next_id - FIRST_POST_ID
            if limit is not None and created >= limit:
                reset = int(time.time()) + RATE_LIMIT_WINDOW_SECONDS
                return problem(429, "Too Many Requests", "Too Many Requests", "Too Many Requests", [
                    ("x-rate-limit-limit", str(limit)), ("x-rate-limit-remaining", "0"),
                    ("x-rate-limit-reset", str(reset)),
                    ("retry-after", str(RATE_LIMIT_WINDOW_SECONDS))])
            if text in self.texts:
                return problem(403, "Forbidden", "Forbidden",
                               "You are not allowed to create a Tweet with duplicate content.")
            self.texts.add(text)
            post_id = str(self.next_id)
            self.next_id += 1
            headers = []
            if limit is not None:
                headers = [("x-rate-limit-limit", str(limit)),
                           ("x-rate-limit-remaining", str(limit - created - 1))]
        data = {"id": post_id, "text": text, "edit_history_tweet_ids": [post_id]}
        return "201 Created", "application/json", compact({"data": data}), headers


def v2_reply(request, verified, parsed, posts):
    if not verified:
        return unauthorized()
    if request.declared_form:
        return problem(400, "Bad Request", "Invalid Request",
                       "A form body (%s) is not accepted here: send the post as JSON "
                       "(application/json)." % FORM_TYPE)
    if not isinstance(parsed, dict) or not isinstance(parsed.get("text"), str):
        return problem(400, "Bad Request", "Invalid Request",
                       "The body must be a JSON object with a text field.")
    return posts.create(parsed["text"])


def parse_json(body):
    try:
        return json.loads(body.decode("utf-8"))
    except ValueError:  # UnicodeDecodeError and JSONDecodeError alike
        return None


def encode_reply(status, content_type, text, extra_headers, keep_alive, chunked):
    payload = text.encode("utf-8")
    head = "HTTP/1.1 %s\r\nContent-Type: %s; charset=utf-8\r\n" % (status, content_type)
    head += "".join("%s: %s\r\n" % pair for pair in extra_headers)
    if chunked:
        head += "Transfer-Encoding: chunked\r\nTrailer: %s\r\n" % TRAILER_FIELD
        payload = chunk(payload)
    else:
        head += "Content-Length: %d\r\n" % len(payload)
    if not keep_alive:
        head += "Connection: close\r\n"
    return (head + "\r\n").encode("ascii") + payload


def chunk(payload):
    """The body in two chunks, upper-case sizes, an extension on the first and a
    trailer field after the last (RFC 9112 section 7.1), to exercise a parser."""
    half = (len(payload) + 1) // 2
    pieces = [piece for piece in (payload[:half], payload[half:]) if piece]
    coded = b""
    for number, piece in enumerate(pieces, 1):
        extension = b';piece=%d;note="a;b"' % number if number == 1 else b""
        coded += b"%X%s\r\n%s\r\n" % (len(piece), extension, piece)
    return coded + b"0\r\n%s: end of body\r\n\r\n" % TRAILER_FIELD.encode("ascii")


# ---- Serving -------------------------------------------------------------------

def close_gently(conn):
    """Lingering close: end our side, then read to the peer's end, so bytes
    still in flight never turn our close into a reset."""
    try:
        conn.settimeout(DRAIN_TIMEOUT_SECONDS)
        if isinstance(conn, ssl.SSLSocket):
            conn = conn.unwrap()  # close_notify first (RFC 8446 section 6.1)
        conn.shutdown(socket.SHUT_WR)
        while conn.recv(4096):
            pass
    except OSError:
        pass
    finally:
        conn.close()


def wait_for_close(conn):
    """--silent: no answer; the connection stays until the client ends it."""
    try:
        conn.settimeout(None)
        while conn.recv(4096):
            pass
    except OSError:
        pass
    conn.close()


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        server = self.server
        conn = self.request
        scheme = "http"
        if server.tls is not None:
            try:
                conn.settimeout(server.idle_timeout)
                conn = server.tls.wrap_socket(conn, server_side=True)
            except OSError as error:  # ssl.SSLError included
                server.report({"tls_error": str(error) or type(error).__name__})
                return
            scheme = "https"
        conn.settimeout(server.idle_timeout if server.keep_alive else None)
        stream = Stream(conn)
        index = 0
        while True:
            index += 1
            try:
                request = stream.read_request()
            except ValueError as error:
                server.report({"verified": False, "reason": str(error), "scheme": scheme,
                               "connection_index": index})
                break
            except OSError:  # idle timeout, reset
                break
            if request is None:
                if index == 1:
                    server.report({"verified": False, "scheme": scheme, "connection_index": 1,
                                   "reason": "connection closed before a request"})
                break
            keep_alive = server.keep_alive and request.complete and not request.wants_close()
            reply = server.answer(request, scheme, index, keep_alive)
            if reply is None:
                wait_for_close(conn)
                return
            time.sleep(server.reply_delay)
            try:
                conn.sendall(reply)
            except OSError:
                break
            if not keep_alive:
                break
        close_gently(conn)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port, keys, options):
        super().__init__(("127.0.0.1", port), Handler)
        self.keys = keys
        self.tls = None
        if options.tls_cert:
            self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls.load_cert_chain(options.tls_cert, options.tls_key)
        self.keep_alive = options.keep_alive
        self.idle_timeout = options.idle_timeout
        self.chunked = options.chunked
        self.silent = options.silent
        self.reply_delay = options.reply_delay
        self.posts = Posts(options.rate_limit_after)
        self.lock = threading.Lock()

    def report(self, record):
        with self.lock:
            print(json.dumps(record, ensure_ascii=False), flush=True)

    def answer(self, request, scheme, index, keep_alive):
        """Records one request; returns the reply's bytes (None: stay silent)."""
        found = verify(request, scheme, self.keys)
        parsed = parse_json(request.body)
        record = {
            "verified": found["verified"], "reason": found["reason"],
            "method": request.method, "path": request.path, "query": request.query,
            "request_line": request.request_line, "host": request.host, "scheme": scheme,
            "connection_index": index, "content_type": request.content_type,
            "content_length": request.headers.get("content-length"),
            "body_length": len(request.body), "body": request.text,
            "body_b64": base64.b64encode(request.body).decode("ascii"),
            "signature_method": found["signature_method"], "realm": found["realm"],
            "base_string": found["base_string"], "status": request.form.get("status"),
            "in_reply_to_status_id": request.form.get("in_reply_to_status_id"),
            "json": parsed, "reply": None,
        }
        if not request.complete:
            record.update(verified=False, reason="connection closed inside the body")
            self.report(record)
            return None
        if self.silent:
            self.report(record)
            return None
        if request.path in LEGACY_PATHS:
            parts = legacy_reply(found["verified"], found["reason"], request.form, request.path)
        elif request.path == V2_POSTS_PATH and request.method == "POST":
            parts = v2_reply(request, found["verified"], parsed, self.posts)
        else:
            parts = echo_reply(request, found["verified"])
        reply = encode_reply(*parts, keep_alive=keep_alive, chunked=self.chunked)
        record["reply"] = reply.decode("utf-8")
        self.report(record)
        return reply


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--settings", help="the proxy's settings file (USER section)")
    parser.add_argument("--consumer-secret", default="")
    parser.add_argument("--token-secret", default="")
    parser.add_argument("--consumer-key", help="checked when given (without --settings)")
    parser.add_argument("--token", help="checked when given (without --settings)")
    parser.add_argument("--tls-cert", metavar="FILE", help="serve HTTPS with this certificate")
    parser.add_argument("--tls-key", metavar="FILE", help="the certificate's private key")
    parser.add_argument("--keep-alive", action="store_true",
                        help="serve further requests on a connection after a reply")
    parser.add_argument("--idle-timeout", type=float, default=30.0, metavar="SECONDS",
                        help="with --keep-alive, close a connection idle this long")
    parser.add_argument("--chunked", action="store_true",
                        help="send reply bodies with chunked transfer coding")
    parser.add_argument("--silent", action="store_true",
                        help="record each request but never answer")
    parser.add_argument("--reply-delay", type=float, default=0.0, metavar="SECONDS",
                        help="wait this long before each reply")
    parser.add_argument("--rate-limit-after", type=int, metavar="N",
                        help="answer 429 to POST /2/tweets after N created posts")
    args = parser.parse_args()
    if bool(args.tls_cert) != bool(args.tls_key):
        parser.error("--tls-cert and --tls-key go together")
    keys = (keys_from_settings(args.settings) if args.settings
            else Keys(args.consumer_secret, args.token_secret, args.consumer_key, args.token))
    with Server(args.port, keys, args) as server:
        print("listening %d" % server.server_address[1], flush=True)
        try:
            server.serve_forever()
        except KeyboardInterrupt:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
