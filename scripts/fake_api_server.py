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
checked when known (--settings, or --consumer-key and --token); an access token
issued by /oauth/access_token in this run is accepted everywhere too.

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
  GET /2/tweets/<id>, DELETE /2/tweets/<id>
      a post created in this run: 200 {"data":{"id","text","created_at",
      "author_id","edit_history_tweet_ids"}} (with expansions=author_id also
      "includes":{"users":[{"id","name","username"}]}), and 200
      {"data":{"deleted":true}} once it is deleted; an id not known gets, for
      GET, 200 with {"errors":[{"title":"Not Found Error",...}]} as X answers a
      post that is gone, and for DELETE 404 with a problem body.
  --refuse-posts MODE
      every /2/tweets request above is refused, after its signature passed, as
      X refuses a client today: payment-required (402), usage-capped (429 with
      the 24-hour limit headers), rate-limit (429 with x-rate-limit-* and no
      retry-after), oauth1-permissions, client-not-enrolled and duplicate (403),
      each with X's problem body (type, title, detail).
  POST /2/media/upload (multipart: media, media_category)
      an image in one request: 200 {"data":{"id","media_key","size",
      "expires_after_secs","image":{"image_type"}}}.
  POST /2/media/upload/initialize (JSON: media_type, total_bytes, media_category)
      200 {"data":{"id","media_key","expires_after_secs"}}; then
  POST /2/media/upload/<id>/append (multipart: segment_index, media)
      segments in order from 0; 200 {"data":{"expires_at"}};
  POST /2/media/upload/<id>/finalize
      400 unless the segments add up to total_bytes; else 200 with
      "processing_info" {"state":"pending","check_after_secs":
      <--media-check-after, default 1>} (or "succeeded"
      with --media-polls 0);
  GET /2/media/upload?command=STATUS&media_id=<id>
      "in_progress" for --media-polls polls (default 1), then "succeeded", or
      with --media-fail "failed" with an error {"code","name","message"}.
      Each media request's record has "media": {"id", "segment_index", "length",
      "sha256"} of its file part, and finalize's and the one-shot upload's
      "length" and "sha256" are the whole file's; their body and body_b64 are
      null. A POST /2/tweets record has "media_ready": for each of its
      media.media_ids, whether it was uploaded and processed in this run. Multipart and JSON bodies are not signed: only the
      query and the oauth_ parameters enter the base string.
  POST /oauth/request_token
      temporary credentials (RFC 5849 section 2.1), judged by oauthlib's
      RequestTokenEndpoint: signed with the consumer's key and secret only, no
      oauth_token, oauth_callback="oob". 200 with the form
      oauth_token=<--request-token>&oauth_token_secret=<--request-secret>
      &oauth_callback_confirmed=true (the last pair left out with
      --no-callback-confirmed).
  GET /oauth/authorize?oauth_token=<request token>
      an HTML page for a person, showing the PIN; 404 for a token not issued or
      already exchanged. Not signed.
  POST /oauth/access_token
      token credentials (section 2.3), judged by oauthlib's AccessTokenEndpoint:
      signed with the request token and its secret, oauth_verifier=<--pin>. 200
      with the form oauth_token=<--issue-token>&oauth_token_secret=
      <--issue-secret>&user_id=<--account-id>&screen_name=<--account-name>. A
      request token is exchanged once.
      Both token endpoints: oauthlib takes the oauth_ parameters from one place
      only (the header, the form or the query), and each (nonce, timestamp,
      token) once a run. A refusal is 401 {"errors":[{"code":32,"message":
      "Could not authenticate you."}]}; a request oauthlib cannot judge (a
      parameter missing, a timestamp over 10 minutes off) is 400 with its
      description as text/plain.
  GET /2/users/me
      200 {"data":{"id":"<--account-id>","name":"Pellix Test Account",
      "username":"<--account-name>"}}; 401 with the v2 problem body
      {"title":"Unauthorized","detail":"Unauthorized","type":"about:blank",
      "status":401} when the signature fails.
  GET /1.1/account/verify_credentials.json
      200 {"id":<--account-id as a number>,"id_str":"<--account-id>","name":...,
      "screen_name":"<--account-name>","protected":false}; 401 {"errors":[{"code":
      32,"message":"Could not authenticate you."}]} when the signature fails.
      With --refuse STATUS both account endpoints answer STATUS with an HTML
      page (<html><head><title>401 Unauthorized</title>...), whatever the
      signature.
  anything else
      200 with a JSON echo {"method","path","query","body"}; 401 when the
      signature fails.
The /oauth/ and account paths answer 405 to another method.

Each record holds: verified, reason, account (the name of the [USER:name]
section of --settings whose Access_Token signed, "" for [USER]'s), method, path, query, request_line, host,
scheme, connection_index (1 for a connection's first request), content_type,
content_length (the header), body_length (bytes read by Content-Length), body
(as UTF-8 text), body_b64 (the raw bytes), signature_method, realm,
base_string, status and in_reply_to_status_id (the form's fields), json (the
body parsed as JSON, or null), oauthlib (a token endpoint's verdict
{"endpoint","valid","status","reason","checks"}, whose valid and reason are then
the record's verified and reason; null elsewhere) and reply (the exact bytes
sent as text, null when --silent).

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
import hashlib
import hmac
import html
import json
import re
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse
import warnings
from http import HTTPStatus
from xml.sax.saxutils import escape as xml_escape

from oauthlib.common import urldecode
from oauthlib.oauth1 import (AccessTokenEndpoint, OAuth1Error, RequestTokenEndpoint,
                             RequestValidator)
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
MEDIA_PATH = "/2/media/upload"
FIRST_MEDIA_ID = 1880000000000000001
FIRST_POST_ID = 1600000000000000001  # 19 digits, like the real ids
RATE_LIMIT_WINDOW_SECONDS = 900
TRAILER_FIELD = "X-Fake-Trailer"

SIGNERS = {
    "HMAC-SHA1": lambda base, consumer_secret, token_secret: signature.sign_hmac_sha1(
        base, consumer_secret, token_secret),
    "HMAC-SHA256": lambda base, consumer_secret, token_secret: signature.sign_hmac_sha256(
        base, consumer_secret, token_secret),
    "PLAINTEXT": lambda base, consumer_secret, token_secret: signature.sign_plaintext(
        consumer_secret, token_secret),
}


class Keys:
    def __init__(self, consumer_secret, token_secret, consumer_key=None, token=None):
        self.consumer_secret = consumer_secret
        self.token_secret = token_secret
        self.consumer_key = consumer_key  # checked when known
        self.token = token
        self.issued = {}  # access token -> secret, given out by /oauth/access_token
        self.accounts = {}  # access token -> (account name, Keys): the [USER:name] sections

    def for_token(self, token):
        """(account name, Keys) that sign along with this token: a [USER:name]
        section's own when the token is its, else ("", self)."""
        if token is not None and token in self.accounts:
            return self.accounts[token]
        return "", self

    def token_secret_for(self, token):
        """The secret that signs along with this token; None for an unknown one."""
        if token in self.issued:
            return self.issued[token]
        if self.token is None or token == self.token:
            return self.token_secret
        return None


def keys_from_settings(path):
    """The USER section of the proxy's settings file (names match in any case),
    and each [USER:name] section beside it: its token pair, and its consumer
    keys or else USER's."""
    parser = configparser.ConfigParser(interpolation=None, strict=False)
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        parser.read_file(f)
    user = next((parser[s] for s in parser.sections() if s.upper() == "USER"), {})

    def value(section, key, default=""):
        text = section.get(key, "").strip()
        if len(text) >= 2 and text[0] == text[-1] and text[0] in "\"'":
            text = text[1:-1]
        return text or default

    keys = Keys(value(user, "Consumer_secret"), value(user, "Access_Token_Secret"),
                value(user, "Consumer_key"), value(user, "Access_Token"))
    for name in parser.sections():
        if not name.upper().startswith("USER:"):
            continue
        section = parser[name]
        token = value(section, "Access_Token")
        if not token or token in keys.accounts:
            continue
        keys.accounts[token] = (name[len("USER:"):], Keys(
            value(section, "Consumer_secret", keys.consumer_secret),
            value(section, "Access_Token_Secret"),
            value(section, "Consumer_key", keys.consumer_key), token))
    return keys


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
        elif media_type == MULTIPART_TYPE and not self.path.startswith(MEDIA_PATH):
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
        self.buffer = bytearray()

    def receive(self):
        chunk = self.conn.recv(65536)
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
                body, self.buffer = bytes(self.buffer), bytearray()
                return Request(lines[0], headers, body, complete=False)
        body, self.buffer = bytes(self.buffer[:length]), self.buffer[length:]
        return Request(lines[0], headers, body, complete=True)


# ---- Verification --------------------------------------------------------------

def verify(request, scheme, keys):
    """The verdict on one request's signature, as record fields."""
    found = {"verified": False, "reason": "", "signature_method": None, "realm": None,
             "base_string": None, "account": ""}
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
    # The token names the account; its own secrets judge the signature.
    found["account"], keys = keys.for_token(oauth.get("oauth_token"))
    token_secret = keys.token_secret_for(oauth.get("oauth_token"))
    if method not in SIGNERS:
        found["reason"] = "unsupported signature method %s" % method
    elif keys.consumer_key is not None and oauth.get("oauth_consumer_key") != keys.consumer_key:
        found["reason"] = "unknown consumer key"
    elif token_secret is None:
        found["reason"] = "unknown token"
    elif not hmac.compare_digest(
            SIGNERS[method](base, keys.consumer_secret, token_secret).encode(),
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


PROBLEMS = "https://api.x.com/2/problems/"
# What X answers a post it refuses, by mode: status, reason, type, title, detail.
REFUSALS = {
    "payment-required": (402, "Payment Required", PROBLEMS + "credits-depleted",
                         "Payment Required",
                         "Your account has no credits left for this request."),
    "usage-capped": (429, "Too Many Requests", PROBLEMS + "usage-capped", "UsageCapExceeded",
                     "Usage cap exceeded: Monthly product cap"),
    "rate-limit": (429, "Too Many Requests", "about:blank", "Too Many Requests",
                   "Too Many Requests"),
    "oauth1-permissions": (403, "Forbidden", PROBLEMS + "oauth1-permissions", "Forbidden",
                           "Your client app is not configured with the appropriate oauth1 "
                           "app permissions for this endpoint."),
    "client-not-enrolled": (403, "Forbidden", PROBLEMS + "client-forbidden", "Client Forbidden",
                            "When authenticating requests to the Twitter API v2 endpoints, you "
                            "must use keys and tokens from a Twitter developer App that is "
                            "attached to a Project."),
    "duplicate": (403, "Forbidden", "about:blank", "Forbidden",
                  "You are not allowed to create a Tweet with duplicate content."),
}


def refused_post(mode):
    """The refusal --refuse-posts names, with the headers X sends along."""
    code, reason, kind, title, detail = REFUSALS[mode]
    body = {"title": title, "detail": detail, "type": kind, "status": code}
    if mode == "client-not-enrolled":
        body["reason"] = "client-not-enrolled"
    reset = str(int(time.time()) + RATE_LIMIT_WINDOW_SECONDS)
    headers = []
    if code == 429:
        headers = [("x-rate-limit-limit", "100"), ("x-rate-limit-remaining", "0"),
                   ("x-rate-limit-reset", reset)]
    if mode == "usage-capped":
        headers += [("x-user-limit-24hour-limit", "17"), ("x-user-limit-24hour-remaining", "0"),
                    ("x-user-limit-24hour-reset", reset),
                    ("x-app-limit-24hour-limit", "1500"), ("x-app-limit-24hour-remaining", "0"),
                    ("x-app-limit-24hour-reset", reset)]
    return "%d %s" % (code, reason), "application/problem+json", compact(body), headers


class Posts:
    """What the v2 endpoint remembers over one run: ids, texts, the count."""

    def __init__(self, rate_limit_after):
        self.lock = threading.Lock()
        self.rate_limit_after = rate_limit_after
        self.next_id = FIRST_POST_ID
        self.texts = set()
        self.kept = {}  # id -> (text, created_at) of the posts not deleted

    def show(self, post_id, account, with_author):
        with self.lock:
            kept = self.kept.get(post_id)
        if kept is None:
            error = {"value": post_id, "detail": "Could not find tweet with id: [%s]." % post_id,
                     "title": "Not Found Error", "resource_type": "tweet", "parameter": "id",
                     "resource_id": post_id, "type": PROBLEMS + "resource-not-found"}
            return "200 OK", "application/json", compact({"errors": [error]}), []
        text, created_at = kept
        data = {"id": post_id, "text": text, "created_at": created_at,
                "author_id": account["id"], "edit_history_tweet_ids": [post_id]}
        reply = {"data": data}
        if with_author:
            reply["includes"] = {"users": [account]}
        return "200 OK", "application/json", compact(reply), []

    def delete(self, post_id):
        with self.lock:
            kept = self.kept.pop(post_id, None)
            if kept is not None:
                self.texts.discard(kept[0])
        if kept is None:
            return problem(404, "Not Found", "Not Found Error",
                           "Could not find tweet with id: [%s]." % post_id)
        return "200 OK", "application/json", compact({"data": {"deleted": True}}), []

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
            self.kept[post_id] = (text, time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime()))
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


# ---- Media (X's v2 upload) ----------------------------------------------------

def multipart_parts(content_type, body):
    """The parts of a multipart/form-data body as (name, filename, content),
    split at CRLF "--" boundary (RFC 2046 section 5.1.1); None when unreadable."""
    found = re.search(r'boundary="?([^";]+)"?', content_type or "")
    if not found:
        return None
    delimiter = b"\r\n--" + found.group(1).encode("latin-1")
    pieces = (b"\r\n" + body).split(delimiter)
    if len(pieces) < 3 or not pieces[-1].startswith(b"--"):
        return None
    parts = []
    for piece in pieces[1:-1]:
        head, sep, content = piece.partition(b"\r\n\r\n")
        if not sep:
            return None
        disposition = ""
        for line in head.decode("latin-1").split("\r\n"):
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-disposition":
                disposition = value
        name = re.search(r'(?:^|;)\s*name="([^"]*)"', disposition)
        filename = re.search(r'filename="([^"]*)"', disposition)
        if not name:
            return None
        parts.append((name.group(1), filename.group(1) if filename else None, content))
    return parts


class Media:
    """Uploads over one run: ids, the bytes' digests, processing as configured."""

    def __init__(self, polls, fail, check_after):
        self.lock = threading.Lock()
        self.polls = polls
        self.check_after = check_after
        self.fail = fail
        self.next_id = FIRST_MEDIA_ID
        self.uploads = {}  # id -> dict

    def new_id(self):
        media_id = str(self.next_id)
        self.next_id += 1
        return media_id

    def ready(self, media_id):
        with self.lock:
            upload = self.uploads.get(media_id)
            return upload is not None and upload["state"] == "succeeded"

    def reply(self, request, record):
        """The reply to a /2/media/upload request whose signature passed."""
        path, method = request.path, request.method
        if path == MEDIA_PATH and method == "GET":
            query = dict(urllib.parse.parse_qsl(request.query))
            return self.status(query.get("command"), query.get("media_id"), record)
        if method != "POST":
            return problem(405, "Method Not Allowed", "Invalid Request", "Use POST.")
        if path == MEDIA_PATH:
            return self.one_shot(request, record)
        if path == MEDIA_PATH + "/initialize":
            return self.initialize(parse_json(request.body))
        match = re.fullmatch(re.escape(MEDIA_PATH) + r"/(\d+)/(append|finalize)", path)
        if not match:
            return problem(404, "Not Found", "Not Found Error", "No such media endpoint.")
        media_id, step = match.groups()
        with self.lock:
            upload = self.uploads.get(media_id)
        if upload is None:
            return problem(400, "Bad Request", "Invalid Request",
                           "Unknown media id %s." % media_id)
        if step == "append":
            return self.append(upload, media_id, request, record)
        return self.finalize(upload, media_id, record)

    def one_shot(self, request, record):
        parts = multipart_parts(request.content_type, request.body) or []
        fields = {name: content for name, _, content in parts}
        media = fields.get("media")
        if media is None or not media:
            return problem(400, "Bad Request", "Invalid Request",
                           "A multipart body with a media part is required.")
        category = fields.get("media_category", b"").decode("latin-1")
        digest = hashlib.sha256(media).hexdigest()
        with self.lock:
            media_id = self.new_id()
            self.uploads[media_id] = {"state": "succeeded", "length": len(media),
                                      "sha256": digest, "category": category}
        record["media"] = {"id": media_id, "length": len(media), "sha256": digest,
                           "category": category}
        data = {"id": media_id, "media_key": "3_" + media_id, "size": len(media),
                "expires_after_secs": 86400, "image": {"image_type": "image/jpeg"}}
        return "200 OK", "application/json", compact({"data": data}), []

    def initialize(self, parsed):
        if (not isinstance(parsed, dict) or not isinstance(parsed.get("media_type"), str)
                or not isinstance(parsed.get("total_bytes"), int)):
            return problem(400, "Bad Request", "Invalid Request",
                           "media_type and total_bytes are required.")
        with self.lock:
            media_id = self.new_id()
            self.uploads[media_id] = {
                "state": "initialized", "total": parsed["total_bytes"], "received": 0,
                "next_segment": 0, "hash": hashlib.sha256(),
                "category": parsed.get("media_category"), "media_type": parsed["media_type"],
                "polls_left": self.polls}
        data = {"id": media_id, "media_key": "7_" + media_id, "expires_after_secs": 86400}
        return "200 OK", "application/json", compact({"data": data}), []

    def append(self, upload, media_id, request, record):
        parts = multipart_parts(request.content_type, request.body) or []
        fields = {name: content for name, _, content in parts}
        index_text = fields.get("segment_index", b"").decode("latin-1")
        media = fields.get("media")
        if media is None or not index_text.isdigit():
            return problem(400, "Bad Request", "Invalid Request",
                           "segment_index and media are required.")
        index = int(index_text)
        record["media"] = {"id": media_id, "segment_index": index, "length": len(media),
                           "sha256": hashlib.sha256(media).hexdigest()}
        with self.lock:
            if upload["state"] != "initialized" or index != upload["next_segment"]:
                return problem(400, "Bad Request", "Invalid Request",
                               "Segment %d out of order." % index)
            upload["next_segment"] += 1
            upload["received"] += len(media)
            upload["hash"].update(media)
        expires = int(time.time()) + 86400
        return "200 OK", "application/json", compact({"data": {"expires_at": expires}}), []

    def finalize(self, upload, media_id, record):
        with self.lock:
            if upload["state"] != "initialized" or upload["received"] != upload["total"]:
                return problem(400, "Bad Request", "Invalid Request",
                               "The segments hold %d bytes of %d." % (upload["received"],
                                                                      upload["total"]))
            digest = upload["hash"].hexdigest()
            upload["sha256"] = digest
            upload["state"] = "succeeded" if self.polls == 0 and not self.fail else "pending"
            state = upload["state"]
        record["media"] = {"id": media_id, "length": upload["received"], "sha256": digest,
                           "category": upload["category"]}
        info = {"state": state}
        if state == "pending":
            info["check_after_secs"] = self.check_after
        data = {"id": media_id, "media_key": "7_" + media_id, "size": upload["received"],
                "expires_after_secs": 86400, "processing_info": info}
        return "200 OK", "application/json", compact({"data": data}), []

    def status(self, command, media_id, record):
        with self.lock:
            upload = self.uploads.get(media_id or "")
            if command != "STATUS" or upload is None:
                return problem(400, "Bad Request", "Invalid Request",
                               "command=STATUS and a known media_id are required.")
            record["media"] = {"id": media_id}
            if upload["state"] in ("pending", "in_progress"):
                if upload["polls_left"] > 0:
                    upload["polls_left"] -= 1
                    upload["state"] = "in_progress"
                else:
                    upload["state"] = "failed" if self.fail else "succeeded"
            info = {"state": upload["state"]}
            if upload["state"] == "in_progress":
                info.update(check_after_secs=self.check_after, progress_percent=50)
            if upload["state"] == "failed":
                info["error"] = {"code": 1, "name": "InvalidMedia",
                                 "message": "Unsupported video format"}
        data = {"id": media_id, "media_key": "7_" + media_id, "processing_info": info}
        return "200 OK", "application/json", compact({"data": data}), []


# ---- Token credentials by PIN (RFC 5849 section 2) and the account -------------

REQUEST_TOKEN_PATH = "/oauth/request_token"
AUTHORIZE_PATH = "/oauth/authorize"
ACCESS_TOKEN_PATH = "/oauth/access_token"
V2_ME_PATH = "/2/users/me"
VERIFY_CREDENTIALS_PATH = "/1.1/account/verify_credentials.json"
OAUTH_ROUTES = {REQUEST_TOKEN_PATH: "POST", AUTHORIZE_PATH: "GET", ACCESS_TOKEN_PATH: "POST",
                V2_ME_PATH: "GET", VERIFY_CREDENTIALS_PATH: "GET"}
NOT_AUTHENTICATED = {"errors": [{"code": 32, "message": "Could not authenticate you."}]}
ACCOUNT_DISPLAY_NAME = "Pellix Test Account"
DUMMY = "dummy"  # what oauthlib checks unknown keys and tokens against, to take as long


class Provider(RequestValidator):
    """The server's side of the PIN flow, as oauthlib's endpoints ask for it.

    The client is the configured consumer, the callback must be "oob" and the
    verifier the --pin; a (nonce, timestamp, token) passes once a run (RFC 5849
    section 3.3). A request token is exchanged once; the access token issued
    joins the keys, so every endpoint accepts it afterwards."""

    enforce_ssl = False  # the test server may serve plain HTTP
    allowed_signature_methods = tuple(SIGNERS)
    # Keys, tokens and nonces come from settings files and clients we test:
    # any visible ASCII of any sensible length, not oauthlib's 20 to 30 letters.
    safe_characters = frozenset(map(chr, range(0x21, 0x7F)))
    client_key_length = request_token_length = access_token_length = (1, 512)
    nonce_length = verifier_length = (1, 512)
    dummy_client = dummy_request_token = dummy_access_token = DUMMY

    def __init__(self, keys, options):
        super().__init__()
        self.keys = keys
        self.options = options
        self.lock = threading.Lock()
        self.request_tokens = {}  # issued and not yet exchanged: token -> secret
        self.seen = set()
        self.request_endpoint = RequestTokenEndpoint(self)
        self.access_endpoint = AccessTokenEndpoint(self)

    # What the endpoints ask.
    def validate_client_key(self, client_key, request):
        return self.keys.consumer_key is None or client_key == self.keys.consumer_key

    def get_client_secret(self, client_key, request):
        known = self.validate_client_key(client_key, request)
        return self.keys.consumer_secret if known else DUMMY

    def check_realms(self, realms):
        return True  # a realm names no credentials (RFC 5849 section 3.5.1)

    def get_default_realms(self, client_key, request):
        return []

    def validate_requested_realms(self, client_key, realms, request):
        return True

    def validate_redirect_uri(self, client_key, redirect_uri, request):
        return redirect_uri == "oob"  # out of band (RFC 5849 section 2.1)

    def validate_timestamp_and_nonce(self, client_key, timestamp, nonce, request,
                                     request_token=None, access_token=None):
        used = (client_key, timestamp, nonce, request_token or access_token)
        if used in self.seen:
            return False
        self.seen.add(used)
        return True

    def validate_request_token(self, client_key, token, request):
        return token in self.request_tokens

    def get_request_token_secret(self, client_key, token, request):
        return self.request_tokens.get(token, DUMMY)

    def get_access_token_secret(self, client_key, token, request):
        # Asked only for a temporary-credential request that carries a token.
        secret = self.keys.token_secret_for(token)
        return DUMMY if secret is None else secret

    def validate_verifier(self, client_key, token, verifier, request):
        return hmac.compare_digest(verifier.encode(), self.options.pin.encode())

    # The two exchanges: (verdict, the reply's pairs or None).
    def request_token(self, request, uri):
        """POST /oauth/request_token: temporary credentials (RFC 5849 section 2.1)."""
        with self.lock:
            verdict, oauth_request = self.judge(
                "request_token", self.request_endpoint,
                self.request_endpoint.validate_request_token_request, request, uri)
            if verdict["valid"] and oauth_request.resource_owner_key is not None:
                verdict.update(valid=False, status=401,
                               reason="oauth_token in a temporary credential request")
            if not verdict["valid"]:
                return verdict, None
            token, secret = self.options.request_token, self.options.request_secret
            self.request_tokens[token] = secret
        pairs = [("oauth_token", token), ("oauth_token_secret", secret)]
        if not self.options.no_callback_confirmed:
            pairs.append(("oauth_callback_confirmed", "true"))
        return verdict, pairs

    def access_token(self, request, uri):
        """POST /oauth/access_token: token credentials (RFC 5849 section 2.3)."""
        with self.lock:
            verdict, oauth_request = self.judge(
                "access_token", self.access_endpoint,
                self.access_endpoint.validate_access_token_request, request, uri)
            if not verdict["valid"]:
                return verdict, None
            del self.request_tokens[oauth_request.resource_owner_key]  # used once
            token, secret = self.options.issue_token, self.options.issue_secret
            self.keys.issued[token] = secret
        return verdict, [("oauth_token", token), ("oauth_token_secret", secret),
                         ("user_id", self.options.account_id),
                         ("screen_name", self.options.account_name)]

    def judge(self, name, endpoint, validate, request, uri):
        """oauthlib's verdict on a token request, the record's "oauthlib" field:
        valid, the status it calls for, why, and its checks one by one."""
        verdict = {"endpoint": name, "valid": False, "status": 401, "reason": "", "checks": {}}
        try:
            # The endpoint's create_*_response reads a request this way; calling
            # the steps ourselves keeps the checks and leaves the reply to us.
            oauth_request = endpoint._create_request(uri, request.method, request.text,
                                                     request.headers)
            valid, oauth_request = validate(oauth_request)
        except OAuth1Error as error:
            verdict.update(status=error.status_code, reason=error.description)
            return verdict, None
        except ValueError as error:  # an unreadable query or URI
            verdict.update(status=400, reason="unreadable request: %s" % error)
            return verdict, None
        checks = dict(oauth_request.validator_log)
        if valid:
            reason = "signature verified by oauthlib"
        elif not checks:  # the one refusal before the checks
            reason = "nonce and timestamp used before with this token"
        else:
            reason = "refused: " + ", ".join(check for check, ok in checks.items() if not ok)
        verdict.update(valid=valid, status=200 if valid else 401, reason=reason, checks=checks)
        return verdict, oauth_request


def status_line(code):
    return "%d %s" % (code, HTTPStatus(code).phrase)


def html_page(code, text):
    title = html.escape(status_line(code))
    body = ("<!DOCTYPE html>\n<html><head><title>%s</title></head>\n"
            "<body><h1>%s</h1><p>%s</p></body></html>\n" % (title, title, html.escape(text)))
    return status_line(code), "text/html", body, []


def token_reply(verdict, pairs):
    if pairs is not None:
        return "200 OK", FORM_TYPE, urllib.parse.urlencode(pairs), []
    if verdict["status"] == 401:
        return status_line(401), "application/json", compact(NOT_AUTHENTICATED), []
    return status_line(verdict["status"]), "text/plain", verdict["reason"] + "\n", []


def authorize_page(provider, query):
    """For a human at the authorization step (RFC 5849 section 2.2): the PIN."""
    token = dict(urllib.parse.parse_qsl(query)).get("oauth_token")
    with provider.lock:
        known = token in provider.request_tokens
    if not known:
        return html_page(404, "This request token is unknown or already used.")
    page = ("<!DOCTYPE html>\n<html><head><title>Authorize</title></head>\n<body>"
            "<p>The application asks to post as @%s.</p><p>PIN: <b>%s</b></p></body></html>\n"
            % (html.escape(provider.options.account_name), html.escape(provider.options.pin)))
    return "200 OK", "text/html", page, []


def account_reply(path, verified, options):
    """Who the token belongs to, as v2's /2/users/me or 1.1's verify_credentials."""
    if options.refuse is not None:
        return html_page(options.refuse, "The account endpoint refuses this request.")
    account_id, name = options.account_id, options.account_name
    if path == V2_ME_PATH:
        if not verified:
            return unauthorized()
        data = {"id": account_id, "name": ACCOUNT_DISPLAY_NAME, "username": name}
        return "200 OK", "application/json", compact({"data": data}), []
    if not verified:
        return status_line(401), "application/json", compact(NOT_AUTHENTICATED), []
    user = {"id": int(account_id), "id_str": account_id, "name": ACCOUNT_DISPLAY_NAME,
            "screen_name": name, "protected": False}
    return "200 OK", "application/json", compact(user), []


def parse_json(body):
    try:
        return json.loads(body.decode("utf-8"))
    except ValueError:  # UnicodeDecodeError and JSONDecodeError alike
        return None


def encode_reply(status, content_type, text, extra_headers, keep_alive, chunked):
    payload = text.encode("utf-8")
    # The form media type has no charset parameter; the others name UTF-8.
    if content_type != FORM_TYPE:
        content_type += "; charset=utf-8"
    head = "HTTP/1.1 %s\r\nContent-Type: %s\r\n" % (status, content_type)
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
        self.media = Media(options.media_polls, options.media_fail, options.media_check_after)
        self.provider = Provider(keys, options)
        self.options = options
        self.lock = threading.Lock()

    def report(self, record):
        with self.lock:
            print(json.dumps(record, ensure_ascii=False), flush=True)

    def answer(self, request, scheme, index, keep_alive):
        """Records one request; returns the reply's bytes (None: stay silent)."""
        found = verify(request, scheme, self.keys)
        media = request.path.startswith(MEDIA_PATH)
        multipart = (request.content_type or "").lower().startswith(MULTIPART_TYPE)
        parsed = None if media and multipart else parse_json(request.body)
        record = {
            "verified": found["verified"], "reason": found["reason"],
            "account": found["account"], "method": request.method, "path": request.path, "query": request.query,
            "request_line": request.request_line, "host": request.host, "scheme": scheme,
            "connection_index": index, "content_type": request.content_type,
            "content_length": request.headers.get("content-length"),
            "body_length": len(request.body), "body": request.text,
            "body_b64": base64.b64encode(request.body).decode("ascii"),
            "signature_method": found["signature_method"], "realm": found["realm"],
            "base_string": found["base_string"], "status": request.form.get("status"),
            "in_reply_to_status_id": request.form.get("in_reply_to_status_id"),
            "json": parsed, "oauthlib": None, "reply": None,
        }
        if media:
            # File bytes are recorded by their digest, not whole.
            record.update(body=None, body_b64=None, media=None)
        if not request.complete:
            record.update(verified=False, reason="connection closed inside the body")
            self.report(record)
            return None
        if self.silent:
            self.report(record)
            return None
        if request.path in LEGACY_PATHS:
            parts = legacy_reply(found["verified"], found["reason"], request.form, request.path)
        elif (request.path == V2_POSTS_PATH and request.method == "POST") or (
                request.path.startswith(V2_POSTS_PATH + "/")
                and request.method in ("GET", "DELETE")):
            parts = self.tweets_reply(request, found["verified"], parsed, record)
        elif media:
            parts = self.media.reply(request, record) if found["verified"] else unauthorized()
        elif request.path in OAUTH_ROUTES:
            parts = self.oauth_reply(request, scheme, found["verified"], record)
        else:
            parts = echo_reply(request, found["verified"])
        reply = encode_reply(*parts, keep_alive=keep_alive, chunked=self.chunked)
        record["reply"] = reply.decode("utf-8")
        self.report(record)
        return reply

    def tweets_reply(self, request, verified, parsed, record):
        """POST /2/tweets, GET and DELETE /2/tweets/<id>."""
        if not verified:
            return unauthorized()
        if self.options.refuse_posts:
            return refused_post(self.options.refuse_posts)
        if request.method == "POST":
            media_ids = ((parsed.get("media") or {}).get("media_ids") or []
                         if isinstance(parsed, dict) else [])
            record["media_ready"] = [isinstance(media_id, str) and self.media.ready(media_id)
                                     for media_id in media_ids]
            return v2_reply(request, verified, parsed, self.posts)
        post_id = request.path[len(V2_POSTS_PATH) + 1:]
        if not post_id.isdigit():
            return problem(400, "Bad Request", "Invalid Request",
                           "The id query parameter value [%s] is not valid." % post_id)
        if request.method == "DELETE":
            return self.posts.delete(post_id)
        query = dict(urllib.parse.parse_qsl(request.query))
        account = {"id": self.options.account_id, "name": ACCOUNT_DISPLAY_NAME,
                   "username": self.options.account_name}
        return self.posts.show(post_id, account, "author_id" in query.get("expansions", ""))

    def oauth_reply(self, request, scheme, verified, record):
        """The PIN flow's and the account's endpoints; a token request's record
        takes oauthlib's verdict."""
        method = OAUTH_ROUTES[request.path]
        if request.method != method:
            return (status_line(405), "text/plain", "Use %s.\n" % method, [("Allow", method)])
        if request.path == AUTHORIZE_PATH:
            return authorize_page(self.provider, request.query)
        if request.path in (V2_ME_PATH, VERIFY_CREDENTIALS_PATH):
            return account_reply(request.path, verified, self.options)
        uri = "%s://%s%s" % (scheme, request.host, request.path)
        if request.query:
            uri += "?" + request.query
        exchange = (self.provider.request_token if request.path == REQUEST_TOKEN_PATH
                    else self.provider.access_token)
        verdict, pairs = exchange(request, uri)
        record.update(verified=verdict["valid"], reason=verdict["reason"], oauthlib=verdict)
        return token_reply(verdict, pairs)


def refusal_status(text):
    code = int(text)
    if not 400 <= code <= 599:
        raise ValueError("not an error status")
    HTTPStatus(code)  # a known one, for its reason phrase
    return code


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
    parser.add_argument("--refuse-posts", choices=sorted(REFUSALS), metavar="MODE",
                        help="refuse every /2/tweets request as X does: " +
                        ", ".join(sorted(REFUSALS)))
    parser.add_argument("--media-polls", type=int, default=1, metavar="N",
                        help="STATUS polls that answer in_progress before a GIF or video is "
                        "processed (0: finalize answers succeeded)")
    parser.add_argument("--media-check-after", type=int, default=1, metavar="SECONDS",
                        help="the check_after_secs of a pending or in_progress upload")
    parser.add_argument("--media-fail", action="store_true",
                        help="processing of every GIF or video ends failed")
    flow = parser.add_argument_group("the PIN flow and the account")
    flow.add_argument("--pin", default="1234567",
                      help="the verifier /oauth/access_token accepts")
    flow.add_argument("--request-token", default="pellix-fake-request-token",
                      help="the token /oauth/request_token issues")
    flow.add_argument("--request-secret", default="pellix-fake-request-secret",
                      help="its secret")
    flow.add_argument("--issue-token", default="1580000000000000042-pellixFakeAccessToken",
                      help="the access token /oauth/access_token issues")
    flow.add_argument("--issue-secret", default="pellix-fake-access-secret",
                      help="its secret")
    flow.add_argument("--account-name", default="pellix_second",
                      help="the screen name the tokens belong to")
    flow.add_argument("--account-id", default="1580000000000000042",
                      help="the account's id (digits)")
    flow.add_argument("--no-callback-confirmed", action="store_true",
                      help="leave oauth_callback_confirmed out of /oauth/request_token's reply")
    flow.add_argument("--refuse", type=refusal_status, metavar="STATUS",
                      help="the account endpoints answer this 4xx or 5xx status with an HTML "
                           "page, whatever the signature")
    args = parser.parse_args()
    if bool(args.tls_cert) != bool(args.tls_key):
        parser.error("--tls-cert and --tls-key go together")
    if not args.account_id.isdigit():
        parser.error("--account-id takes digits")
    if args.settings:
        try:
            keys = keys_from_settings(args.settings)
        except FileNotFoundError:
            parser.error("--settings: there is no %s yet: write it with pellixsetting first, "
                         "or give --consumer-key and --token instead" % args.settings)
        except (OSError, configparser.Error) as error:
            parser.error("--settings: cannot read %s: %s" % (args.settings, error))
    else:
        keys = Keys(args.consumer_secret, args.token_secret, args.consumer_key, args.token)
    with Server(args.port, keys, args) as server:
        print("listening %d" % server.server_address[1], flush=True)
        try:
            server.serve_forever()
        except KeyboardInterrupt:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
