#!/usr/bin/python3
"""Checks scripts/fake_api_server.py: requests signed by oauthlib's own client
and sent with http.client, ssl and raw sockets. Run with /usr/bin/python3; the
HTTPS cases make a CA and a server certificate with the openssl command.
"""

import hashlib
import http.client
import io
import json
import os
import queue
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest

from oauthlib.oauth1 import Client

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_api_server.py")
KEYS = {"client_key": "ck", "client_secret": "cs", "resource_owner_key": "tk",
        "resource_owner_secret": "ts"}
KEY_OPTIONS = ["--consumer-key", "ck", "--consumer-secret", "cs", "--token", "tk",
               "--token-secret", "ts"]
FORM = "application/x-www-form-urlencoded"
SAFETY_NET_SECONDS = 20  # only a bound on waits that end at their event


class FakeServer:
    def __init__(self, *options):
        self.process = subprocess.Popen(
            [sys.executable, SCRIPT, "--port", "0", *KEY_OPTIONS, *options],
            stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline().split()[1])
        self.records = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.records.put(json.loads(line))

    def record(self):
        return self.records.get(timeout=SAFETY_NET_SECONDS)

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.port), timeout=SAFETY_NET_SECONDS)

    def close(self):
        self.process.kill()
        self.process.wait()
        self.process.stdout.close()


def start(test, *options):
    server = FakeServer(*options)
    test.addCleanup(server.close)
    return server


def start_for_class(cls, *options):
    server = FakeServer(*options)
    cls.addClassCleanup(server.close)
    return server


def authorization(url, method="POST", body=None, content_type=None,
                  signature_method="HMAC-SHA1", realm=None, **keys):
    client = Client(**{**KEYS, **keys}, signature_method=signature_method, realm=realm)
    headers = {"Content-Type": content_type} if content_type else {}
    _, headers, _ = client.sign(url, http_method=method, body=body, headers=headers)
    return headers["Authorization"]


def request_bytes(method, target, host, headers=(), body=b""):
    head = "%s %s HTTP/1.1\r\nHost: %s\r\n" % (method, target, host)
    head += "".join("%s: %s\r\n" % pair for pair in headers)
    if body:
        head += "Content-Length: %d\r\n" % len(body)
    return head.encode() + b"\r\n" + body


def read_reply(sock):
    """One reply read off the socket, chunked or by Content-Length."""
    reply = http.client.HTTPResponse(sock)
    reply.begin()
    return reply.status, {k.lower(): v for k, v in reply.getheaders()}, reply.read()


def parse_reply(raw):
    class Canned:
        def makefile(self, mode):
            return io.BytesIO(raw)
    reply = http.client.HTTPResponse(Canned())
    reply.begin()
    return reply.status, reply.read()


def read_to_end(sock):
    data = b""
    while True:
        chunk = sock.recv(4096)
        if not chunk:
            return data
        data += chunk


class Verification(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = start_for_class(cls)
        cls.origin = "http://127.0.0.1:%d" % cls.server.port

    def send(self, method, target, headers, body=b"", host=None):
        with self.server.connect() as sock:
            sock.sendall(request_bytes(method, target, host or "127.0.0.1:%d" % self.server.port,
                                       headers, body))
            reply = read_to_end(sock)
        return parse_reply(reply) + (reply, self.server.record())

    def test_signed_requests_are_verified(self):
        # (name, method, target, body, Content-Type signed, Content-Type sent, method, realm)
        cases = [
            ("form status update", "POST", "/1/statuses/update.xml", "status=hello+world",
             FORM, FORM, "HMAC-SHA1", None),
            ("query and form together", "POST", "/any/path?b=2&a=%20x", "c=3&a=1",
             FORM, FORM + "; charset=utf-8", "HMAC-SHA256", "Example"),
            ("old client without Content-Type", "POST", "/1/statuses/update.json", "status=hi",
             FORM, None, "HMAC-SHA1", None),
            ("JSON body, not a parameter", "POST", "/echo", '{"status":"x"}',
             "application/json", "application/json", "HMAC-SHA1", None),
            ("GET with a query, PLAINTEXT", "GET", "/x?q=a%20b&q=c", None,
             None, None, "PLAINTEXT", "Photos"),
            # DELETE /2/tweets/<id> answers as X does (ShowAndDelete); any other path echoes.
            ("DELETE", "DELETE", "/2/lists/123", None, None, None, "HMAC-SHA256", None),
        ]
        for name, method, target, body, signed_type, sent_type, sig, realm in cases:
            with self.subTest(name):
                auth = authorization(self.origin + target, method, body, signed_type, sig, realm)
                headers = [("Authorization", auth)]
                if sent_type:
                    headers.append(("Content-Type", sent_type))
                status, reply_body, raw, record = self.send(
                    method, target, headers, (body or "").encode())
                self.assertTrue(record["verified"], record["reason"])
                self.assertEqual(status, 200)
                self.assertIn(b"\r\nConnection: close\r\n", raw)
                self.assertEqual(record["reply"], raw.decode())
                self.assertEqual((record["method"], record["signature_method"], record["realm"]),
                                 (method, sig, realm))
                self.assertEqual(record["path"], target.partition("?")[0])
                self.assertEqual(record["query"], target.partition("?")[2])
                self.assertEqual(record["content_type"], sent_type)
                self.assertEqual(record["body"], body or "")
                self.assertEqual(record["body_length"], len(body or ""))
                self.assertEqual((record["scheme"], record["connection_index"]), ("http", 1))
                self.assertTrue(record["base_string"].startswith(
                    "%s&http%%3A%%2F%%2F127.0.0.1%%3A%d%%2F" % (method, self.server.port)))

        # What the old status-update API answered, and the echo elsewhere.
        auth = authorization(self.origin + "/1/statuses/update.json", body="status=a+b&"
                             "in_reply_to_status_id=5", content_type=FORM)
        _, body, _, record = self.send("POST", "/1/statuses/update.json", [
            ("Authorization", auth), ("Content-Type", FORM)], b"status=a+b&in_reply_to_status_id=5")
        self.assertEqual(json.loads(body), {"id": 1, "text": "a b", "in_reply_to_status_id": "5"})
        self.assertEqual((record["status"], record["in_reply_to_status_id"]), ("a b", "5"))
        auth = authorization(self.origin + "/v/echo?k=v", "PUT")
        _, body, _, record = self.send("PUT", "/v/echo?k=v", [
            ("Authorization", auth), ("Content-Type", "application/octet-stream")], b"\x00\xff")
        self.assertEqual(json.loads(body)["query"], "k=v")
        self.assertEqual(record["body_b64"], "AP8=")

    def test_each_account_of_the_settings_is_judged_by_its_own_secrets(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        path = os.path.join(folder.name, "mornel_pellix.ini")
        with open(path, "w", encoding="utf-8") as f:
            f.write("[USER]\r\nConsumer_key=ck\r\nConsumer_secret=cs\r\nAccess_Token=tk\r\n"
                    "Access_Token_Secret=ts\r\n[USER:work]\r\nAccess_Token=work-tk\r\n"
                    "Access_Token_Secret=work-ts\r\n[USER:club]\r\nConsumer_key=club-ck\r\n"
                    "Consumer_secret=club-cs\r\nAccess_Token=club-tk\r\n"
                    "Access_Token_Secret=club-ts\r\n")
        server = start(self, "--settings", path)
        origin = "http://127.0.0.1:%d" % server.port
        # (name, keys signed with, verified, account)
        cases = [
            ("section USER", {}, True, ""),
            ("an account on USER's consumer", {"resource_owner_key": "work-tk",
                                               "resource_owner_secret": "work-ts"}, True, "work"),
            ("an account with its own consumer",
             {"client_key": "club-ck", "client_secret": "club-cs",
              "resource_owner_key": "club-tk", "resource_owner_secret": "club-ts"}, True, "club"),
            ("an account's token with USER's secret", {"resource_owner_key": "work-tk"},
             False, "work"),
            ("an account's token with another's consumer", {"resource_owner_key": "club-tk",
                                                            "resource_owner_secret": "club-ts"},
             False, "club"),
        ]
        for name, keys, verified, account in cases:
            with self.subTest(name):
                auth = authorization(origin + "/echo", "POST", "a=1", FORM, **keys)
                with server.connect() as sock:
                    sock.sendall(request_bytes("POST", "/echo", "127.0.0.1:%d" % server.port,
                                               [("Authorization", auth),
                                                ("Content-Type", FORM)], b"a=1"))
                    read_to_end(sock)
                record = server.record()
                self.assertEqual((record["verified"], record["account"]), (verified, account),
                                 record["reason"])

    def test_multipart_status_is_read_but_not_signed(self):
        # As curl builds it for bti: the status, a source, and a file to leave out.
        boundary = "------------------------d74496d66958873e"
        body = ("--%s\r\nContent-Disposition: form-data; name=\"status\"\r\n\r\n"
                "Hello from bti \u00e9\r\n"
                "--%s\r\nContent-Disposition: form-data; name=\"source\"\r\n\r\nbti\r\n"
                "--%s\r\nContent-Disposition: form-data; name=\"media\"; filename=\"a.txt\"\r\n"
                "Content-Type: text/plain\r\n\r\nstatus=not this\r\n--%s--\r\n"
                % (boundary, boundary, boundary, boundary)).encode()
        content_type = "multipart/form-data; boundary=" + boundary
        for path, expected in [
                ("/1/statuses/update.xml", b"<text>Hello from bti \xc3\xa9</text>"),
                ("/1/statuses/update.json", b'"text": "Hello from bti \xc3\xa9"')]:
            with self.subTest(path):
                auth = authorization(self.origin + path)
                status, reply_body, _, record = self.send("POST", path, [
                    ("Authorization", auth), ("Content-Type", content_type)], body)
                self.assertTrue(record["verified"], record["reason"])
                self.assertEqual(status, 200)
                self.assertEqual(record["status"], "Hello from bti \u00e9")
                self.assertIn(expected, reply_body)

    def test_faults_are_refused(self):
        target = "/1/statuses/update.xml"
        good = authorization(self.origin + target, body="status=hi", content_type=FORM)
        # (name, headers, body, path, reason)
        cases = [
            ("body changed after signing", [("Authorization", good), ("Content-Type", FORM)],
             b"status=ho", target, "signature mismatch"),
            ("form sent as JSON: the body is then no parameter",
             [("Authorization", good), ("Content-Type", "application/json")], b"status=hi",
             target, "signature mismatch"),
            ("signed for https", [("Authorization", authorization(
                "https://127.0.0.1:%d%s" % (self.server.port, target), body="status=hi",
                content_type=FORM)), ("Content-Type", FORM)], b"status=hi", target,
             "signature mismatch"),
            ("wrong consumer secret", [("Authorization", authorization(
                self.origin + target, body="status=hi", content_type=FORM, client_secret="x")),
                ("Content-Type", FORM)], b"status=hi", target, "signature mismatch"),
            ("unknown consumer key", [("Authorization", authorization(
                self.origin + target, body="status=hi", content_type=FORM, client_key="x")),
                ("Content-Type", FORM)], b"status=hi", target, "unknown consumer key"),
            ("unknown token", [("Authorization", authorization(
                self.origin + target, body="status=hi", content_type=FORM,
                resource_owner_key="x")), ("Content-Type", FORM)], b"status=hi", target,
             "unknown token"),
            ("unsupported method", [("Authorization", good.replace("HMAC-SHA1", "HMAC-MD5")),
                                    ("Content-Type", FORM)], b"status=hi", target,
             "unsupported signature method HMAC-MD5"),
            ("Basic credential", [("Authorization", "Basic YTpi")], b"status=hi", "/x",
             "no OAuth Authorization header"),
            ("undecodable form", [("Authorization", good), ("Content-Type", FORM)],
             "status=h\u00e9".encode(), target, "unreadable parameters"),
        ]
        for name, headers, body, path, reason in cases:
            with self.subTest(name):
                status, reply_body, _, record = self.send("POST", path, headers, body)
                self.assertFalse(record["verified"])
                self.assertIn(reason, record["reason"])
                self.assertEqual(status, 401)
                if path == target:
                    self.assertIn(b"<error>", reply_body)
                else:
                    self.assertEqual(json.loads(reply_body)["title"], "Unauthorized")

    def test_default_port_is_dropped_from_the_uri(self):
        auth = authorization("http://api.example/x?y=1", "GET")
        status, _, _, record = self.send("GET", "/x?y=1", [("Authorization", auth)],
                                         host="API.example:80")
        self.assertTrue(record["verified"], record["reason"])
        self.assertIn("&http%3A%2F%2Fapi.example%2Fx&", record["base_string"])

    def test_absolute_target_as_the_proxy_sends_it(self):
        target = "http://api.example/1/statuses/update.xml"
        auth = authorization(target, body="status=hi", content_type=FORM)
        with self.server.connect() as sock:
            # The proxy ends each body with "\r\n\r\n"; the lingering close reads it.
            sock.sendall(request_bytes("POST", target, "api.example", [
                ("Authorization", auth), ("Content-Type", FORM)], b"status=hi") + b"\r\n\r\n")
            self.assertEqual(parse_reply(read_to_end(sock))[0], 200)
        record = self.server.record()
        self.assertTrue(record["verified"], record["reason"])
        self.assertEqual((record["path"], record["body"]), ("/1/statuses/update.xml", "status=hi"))


class CreatePost(unittest.TestCase):
    def test_create_post_endpoint(self):
        server = start(self, "--rate-limit-after", "3")
        url = "http://127.0.0.1:%d/2/tweets" % server.port
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=SAFETY_NET_SECONDS)
        self.addCleanup(conn.close)

        def post(body, content_type="application/json", **keys):
            text = body if isinstance(body, str) else json.dumps(body)
            auth = authorization(url, body=text, content_type=content_type, **keys)
            conn.request("POST", "/2/tweets", body=text.encode(),
                         headers={"Authorization": auth, "Content-Type": content_type})
            reply = conn.getresponse()
            return reply.status, reply.headers, json.loads(reply.read()), server.record()

        # (name, body, signing options, status, title and detail of a problem body)
        steps = [
            ("first post", {"text": "one"}, {}, 201, None),
            ("a reply", {"text": "two", "reply": {"in_reply_to_tweet_id": "1"}}, {}, 201, None),
            ("the same text again", {"text": "one"}, {}, 403,
             ("Forbidden", "You are not allowed to create a Tweet with duplicate content.")),
            ("a form body", "text=four", {"content_type": FORM}, 400, ("Invalid Request", None)),
            ("no text", {"media": {"media_ids": ["1"]}}, {}, 400, ("Invalid Request", None)),
            ("a bad signature", {"text": "four"}, {"client_secret": "x"}, 401,
             ("Unauthorized", "Unauthorized")),
            ("third post, non-ASCII", {"text": "three \u2603", "geo": {"place_id": "x"}}, {},
             201, None),
            ("past the rate limit", {"text": "four"}, {}, 429,
             ("Too Many Requests", "Too Many Requests")),
        ]
        ids = []
        for name, body, options, code, expected_problem in steps:
            with self.subTest(name):
                status, headers, reply, record = post(body, **options)
                self.assertEqual(status, code, reply)
                if isinstance(body, dict):
                    self.assertEqual(record["json"], body)
                if code == 201:
                    self.assertTrue(record["verified"], record["reason"])
                    self.assertRegex(reply["data"]["id"], r"^[1-9][0-9]{18}$")
                    self.assertEqual(reply["data"]["text"], body["text"])
                    self.assertEqual(reply["data"]["edit_history_tweet_ids"], [reply["data"]["id"]])
                    ids.append(int(reply["data"]["id"]))
                    continue
                title, detail = expected_problem
                self.assertEqual(headers["Content-Type"], "application/problem+json; charset=utf-8")
                self.assertEqual((reply["status"], reply["title"], reply["type"]),
                                 (code, title, "about:blank"))
                if detail:
                    self.assertEqual(reply["detail"], detail)
        self.assertEqual(len(ids), 3)
        self.assertEqual(ids, sorted(set(ids)))
        self.assertEqual(headers["x-rate-limit-limit"], "3")
        self.assertEqual(headers["x-rate-limit-remaining"], "0")
        self.assertRegex(headers["x-rate-limit-reset"], r"^[0-9]+$")
        self.assertRegex(headers["retry-after"], r"^[0-9]+$")


class Media(unittest.TestCase):
    BOUNDARY = "media-test-boundary"

    def call(self, server, method, path, body=b"", content_type=None, query=""):
        """One request signed by oauthlib over the query and oauth_ parameters only."""
        url = "http://127.0.0.1:%d%s" % (server.port, path + ("?" + query if query else ""))
        auth = authorization(url, method=method)
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=SAFETY_NET_SECONDS)
        self.addCleanup(conn.close)
        headers = {"Authorization": auth}
        if content_type:
            headers["Content-Type"] = content_type
        conn.request(method, path + ("?" + query if query else ""), body=body, headers=headers)
        reply = conn.getresponse()
        return reply.status, json.loads(reply.read()), server.record()

    def multipart(self, fields):
        body = b""
        for name, value in fields:
            extra = '; filename="f"' if name == "media" else ""
            body += ('--%s\r\nContent-Disposition: form-data; name="%s"%s\r\n\r\n'
                     % (self.BOUNDARY, name, extra)).encode() + value + b"\r\n"
        return body + ("--%s--\r\n" % self.BOUNDARY).encode(), (
            "multipart/form-data; boundary=" + self.BOUNDARY)

    def test_one_shot_image_and_a_post_naming_it(self):
        server = start(self)
        picture = b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 40
        body, kind = self.multipart([("media_category", b"tweet_image"), ("media", picture)])
        status, reply, record = self.call(server, "POST", "/2/media/upload", body, kind)
        self.assertEqual(status, 200, reply)
        self.assertTrue(record["verified"], record["reason"])
        self.assertEqual(record["media"]["sha256"], hashlib.sha256(picture).hexdigest())
        self.assertEqual(record["media"]["length"], len(picture))
        self.assertIsNone(record["body_b64"])
        media_id = reply["data"]["id"]
        post = json.dumps({"text": "look", "media": {"media_ids": [media_id, "1"]}})
        status, reply, record = self.call(server, "POST", "/2/tweets", post.encode(),
                                          "application/json")
        self.assertEqual(status, 201, reply)
        self.assertEqual(record["media_ready"], [True, False])

    def test_segments_finalize_and_status_polls(self):
        for fail in (False, True):
            with self.subTest(fail=fail):
                server = start(self, "--media-polls", "2", *(["--media-fail"] if fail else []))
                video = b"\0\0\0\x20ftypisom" + b"v" * 5000
                init = json.dumps({"media_type": "video/mp4", "total_bytes": len(video),
                                   "media_category": "tweet_video"}).encode()
                status, reply, record = self.call(server, "POST", "/2/media/upload/initialize",
                                                  init, "application/json")
                self.assertEqual(status, 200, reply)
                self.assertTrue(record["verified"], record["reason"])
                media_id = reply["data"]["id"]
                path = "/2/media/upload/%s/" % media_id
                status, reply, _ = self.call(server, "POST", path + "finalize")
                self.assertEqual(status, 400, reply)  # no bytes yet
                for index, start_at in enumerate(range(0, len(video), 3000)):
                    body, kind = self.multipart([("segment_index", str(index).encode()),
                                                 ("media", video[start_at:start_at + 3000])])
                    status, reply, record = self.call(server, "POST", path + "append", body, kind)
                    self.assertEqual(status, 200, reply)
                    self.assertTrue(record["verified"], record["reason"])
                status, reply, record = self.call(server, "POST", path + "finalize")
                self.assertEqual(reply["data"]["processing_info"]["state"], "pending")
                self.assertEqual(record["media"]["sha256"], hashlib.sha256(video).hexdigest())
                states = []
                for _ in range(3):
                    status, reply, record = self.call(
                        server, "GET", "/2/media/upload",
                        query="command=STATUS&media_id=" + media_id)
                    self.assertTrue(record["verified"], record["reason"])
                    states.append(reply["data"]["processing_info"]["state"])
                self.assertEqual(states, ["in_progress", "in_progress",
                                          "failed" if fail else "succeeded"])

    def test_a_signature_over_the_body_fails(self):
        server = start(self)
        body, kind = self.multipart([("media_category", b"tweet_image"), ("media", b"GIF89a")])
        url = "http://127.0.0.1:%d/2/media/upload" % server.port
        # Signed as if the body were a form: its pairs enter the base string.
        auth = authorization(url, body="media_category=tweet_image", content_type=FORM)
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=SAFETY_NET_SECONDS)
        self.addCleanup(conn.close)
        conn.request("POST", "/2/media/upload", body=body,
                     headers={"Authorization": auth, "Content-Type": kind})
        self.assertEqual(conn.getresponse().status, 401)
        self.assertFalse(server.record()["verified"])


class ShowAndDelete(unittest.TestCase):
    def test_a_post_shown_deleted_and_gone(self):
        server = start(self)
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=SAFETY_NET_SECONDS)
        self.addCleanup(conn.close)

        def call(method, target, body=None):
            url = "http://127.0.0.1:%d%s" % (server.port, target)
            auth = authorization(url, method, body, "application/json" if body else None)
            headers = {"Authorization": auth}
            if body:
                headers["Content-Type"] = "application/json"
            conn.request(method, target, body=body.encode() if body else None, headers=headers)
            reply = conn.getresponse()
            return reply.status, json.loads(reply.read()), server.record()

        _, created, _ = call("POST", "/2/tweets", json.dumps({"text": "to be shown"}))
        post_id = created["data"]["id"]
        # The query's parameters are signed: a signature without them fails.
        status, shown, record = call(
            "GET", "/2/tweets/%s?expansions=author_id&tweet.fields=created_at" % post_id)
        self.assertEqual(status, 200, shown)
        self.assertTrue(record["verified"], record["reason"])
        self.assertEqual(shown["data"]["text"], "to be shown")
        self.assertRegex(shown["data"]["created_at"],
                         r"^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.000Z$")
        self.assertEqual(shown["includes"]["users"][0]["username"], "pellix_second")
        conn.request("GET", "/2/tweets/%s?expansions=author_id" % post_id, headers={
            "Authorization": authorization("http://127.0.0.1:%d/2/tweets/%s"
                                           % (server.port, post_id), "GET")})
        unsigned_query = conn.getresponse()
        unsigned_query.read()
        self.assertEqual(unsigned_query.status, 401)
        self.assertFalse(server.record()["verified"])

        status, deleted, record = call("DELETE", "/2/tweets/%s" % post_id)
        self.assertEqual((status, deleted), (200, {"data": {"deleted": True}}))
        self.assertTrue(record["verified"], record["reason"])
        status, gone, _ = call("GET", "/2/tweets/%s" % post_id)
        self.assertEqual(status, 200)
        self.assertEqual(gone["errors"][0]["title"], "Not Found Error")
        status, _, _ = call("DELETE", "/2/tweets/%s" % post_id)
        self.assertEqual(status, 404)


class RefusedPosts(unittest.TestCase):
    def test_each_mode_refuses_as_x_does(self):
        # mode: status, end of the problem type, the limit headers that come along
        modes = {
            "payment-required": (402, "credits-depleted", ()),
            "usage-capped": (429, "usage-capped",
                             ("x-rate-limit-reset", "x-user-limit-24hour-reset",
                              "x-app-limit-24hour-remaining")),
            "rate-limit": (429, "about:blank", ("x-rate-limit-reset",)),
            "oauth1-permissions": (403, "oauth1-permissions", ()),
            "client-not-enrolled": (403, "client-forbidden", ()),
            "duplicate": (403, "about:blank", ()),
        }
        for mode, (code, kind, limits) in modes.items():
            with self.subTest(mode):
                server = start(self, "--refuse-posts", mode)
                url = "http://127.0.0.1:%d/2/tweets" % server.port
                body = json.dumps({"text": "hi"})
                conn = http.client.HTTPConnection("127.0.0.1", server.port,
                                                  timeout=SAFETY_NET_SECONDS)
                self.addCleanup(conn.close)
                conn.request("POST", "/2/tweets", body=body.encode(), headers={
                    "Authorization": authorization(url, body=body, content_type="application/json"),
                    "Content-Type": "application/json"})
                reply = conn.getresponse()
                problem_body = json.loads(reply.read())
                self.assertEqual(reply.status, code)
                self.assertTrue(problem_body["type"].endswith(kind), problem_body)
                self.assertTrue(problem_body["title"] and problem_body["detail"], problem_body)
                self.assertIsNone(reply.headers["retry-after"])
                for name in limits:
                    self.assertRegex(reply.headers[name] or "", r"^[0-9]+$", name)
                self.assertTrue(server.record()["verified"])


def signed_request(server, path, body=b"", extra_headers=(), scheme="http"):
    url = "%s://127.0.0.1:%d%s" % (scheme, server.port, path)
    auth = authorization(url, "POST" if body else "GET", body.decode() or None,
                         FORM if body else None)
    headers = [("Authorization", auth)] + ([("Content-Type", FORM)] if body else [])
    return request_bytes("POST" if body else "GET", path, "127.0.0.1:%d" % server.port,
                         headers + list(extra_headers), body)


class Connections(unittest.TestCase):
    def test_keep_alive_serves_requests_in_turn(self):
        server = start(self, "--keep-alive")
        with server.connect() as sock:
            for index in (1, 2):
                # The proxy's "\r\n\r\n" after a body must not start a request.
                sock.sendall(signed_request(server, "/1/statuses/update.xml", b"status=%d" % index)
                             + b"\r\n\r\n")
                status, headers, _ = read_reply(sock)
                record = server.record()
                self.assertEqual((status, record["connection_index"]), (200, index))
                self.assertTrue(record["verified"], record["reason"])
                self.assertNotIn("connection", headers)
            sock.sendall(signed_request(server, "/x", extra_headers=[("Connection", "close")]))
            status, headers, _ = read_reply(sock)
            self.assertEqual((status, headers["connection"]), (200, "close"))
            self.assertEqual(server.record()["connection_index"], 3)
            self.assertEqual(read_to_end(sock), b"")
        self.assertTrue(server.records.empty())

    def test_idle_keep_alive_connection_is_closed(self):
        server = start(self, "--keep-alive", "--idle-timeout", "0.2")
        with server.connect() as sock:
            sock.sendall(signed_request(server, "/x"))
            self.assertEqual(read_reply(sock)[0], 200)
            self.assertEqual(read_to_end(sock), b"")

    def test_chunked_reply(self):
        server = start(self, "--chunked")
        with server.connect() as sock:
            sock.sendall(signed_request(server, "/1/statuses/update.json", b"status=chunks"))
            raw = read_to_end(sock)
        head, _, coded = raw.partition(b"\r\n\r\n")
        self.assertIn(b"\r\nTransfer-Encoding: chunked\r\n", head)
        self.assertNotIn(b"Content-Length", head)
        self.assertRegex(coded, rb'^[0-9A-F]+;piece=1;note="a;b"\r\n')
        self.assertTrue(coded.endswith(b"\r\n0\r\nX-Fake-Trailer: end of body\r\n\r\n"))
        status, body = parse_reply(raw)
        self.assertEqual(json.loads(body), {"id": 1, "text": "chunks"})
        self.assertEqual(server.record()["reply"], raw.decode())

    def test_silent_server_records_and_never_answers(self):
        server = start(self, "--silent")
        with server.connect() as sock:
            sock.sendall(signed_request(server, "/1/statuses/update.xml", b"status=quiet"))
            record = server.record()
            self.assertTrue(record["verified"], record["reason"])
            self.assertIsNone(record["reply"])
            sock.shutdown(socket.SHUT_WR)
            self.assertEqual(read_to_end(sock), b"")

    def test_record_comes_before_a_slow_reply(self):
        server = start(self, "--reply-delay", "600")
        with server.connect() as sock:
            sock.sendall(signed_request(server, "/x"))
            self.assertEqual(server.record()["reply"][:15], "HTTP/1.1 200 OK")

    def test_client_closing_inside_the_body(self):
        server = start(self)
        with server.connect() as sock:
            sock.sendall(b"POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabcd")
            sock.shutdown(socket.SHUT_WR)
            self.assertEqual(read_to_end(sock), b"")
        record = server.record()
        self.assertEqual((record["content_length"], record["body_length"]), ("10", 4))
        self.assertFalse(record["verified"])
        self.assertIsNone(record["reply"])


# ---- The PIN flow and the account endpoints -----------------------------------

CONSUMER = {"client_key": "ck", "client_secret": "cs"}
TEMPORARY = {**CONSUMER, "callback_uri": "oob"}
NOT_AUTHENTICATED = {"errors": [{"code": 32, "message": "Could not authenticate you."}]}
V2_UNAUTHORIZED = {"title": "Unauthorized", "type": "about:blank", "status": 401,
                   "detail": "Unauthorized"}
ME, VERIFY_CREDENTIALS = "/2/users/me", "/1.1/account/verify_credentials.json"


def sign(server, method, path, **client_options):
    url = "http://127.0.0.1:%d%s" % (server.port, path)
    return Client(**client_options).sign(url, http_method=method)[1]


def send(server, method, path, headers):
    """(status, Content-Type, body text, record) of one request."""
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=SAFETY_NET_SECONDS)
    try:
        conn.request(method, path, headers=headers)
        reply = conn.getresponse()
        return (reply.status, reply.getheader("Content-Type"), reply.read().decode(),
                server.record())
    finally:
        conn.close()


def call(server, method, path, **client_options):
    return send(server, method, path, sign(server, method, path, **client_options))


class PinFlow(unittest.TestCase):
    def check_body(self, content_type, body, expected):
        if isinstance(expected, dict):
            self.assertEqual(json.loads(body), expected)
        elif content_type.startswith("text/html"):
            self.assertIn(expected, body)
        else:
            self.assertEqual(body, expected)

    def test_request_token_pin_and_access_token(self):
        server = start(self, "--request-token", "rt1", "--request-secret", "rs1",
                       "--issue-token", "at1", "--issue-secret", "as1", "--pin", "7654321",
                       "--account-name", "someone", "--account-id", "42")
        request_token = {**CONSUMER, "resource_owner_key": "rt1", "resource_owner_secret": "rs1"}
        access_token = {**CONSUMER, "resource_owner_key": "at1", "resource_owner_secret": "as1"}
        someone = {"data": {"id": "42", "name": "Pellix Test Account", "username": "someone"}}
        # (name, method, path, client options, status, body, oauthlib's checks)
        steps = [
            ("the access token before it is issued", "GET", ME, access_token, 401,
             V2_UNAUTHORIZED, None),
            ("request token", "POST", "/oauth/request_token", TEMPORARY, 200,
             "oauth_token=rt1&oauth_token_secret=rs1&oauth_callback_confirmed=true",
             {"client": True, "realm": True, "callback": True, "signature": True}),
            ("the page showing the PIN", "GET", "/oauth/authorize?oauth_token=rt1", {}, 200,
             "<b>7654321</b>", None),
            ("a wrong PIN", "POST", "/oauth/access_token", {**request_token, "verifier": "1234567"},
             401, NOT_AUTHENTICATED,
             {"client": True, "resource_owner": True, "verifier": False, "signature": True}),
            ("nothing issued for it", "GET", ME, access_token, 401, V2_UNAUTHORIZED, None),
            ("the right PIN", "POST", "/oauth/access_token", {**request_token, "verifier": "7654321"},
             200, "oauth_token=at1&oauth_token_secret=as1&user_id=42&screen_name=someone",
             {"client": True, "resource_owner": True, "verifier": True, "signature": True}),
            ("the new access token", "GET", ME, access_token, 200, someone, None),
            ("the request token twice", "POST", "/oauth/access_token",
             {**request_token, "verifier": "7654321"}, 401, NOT_AUTHENTICATED,
             {"client": True, "resource_owner": False, "verifier": True, "signature": False}),
            ("its page once used", "GET", "/oauth/authorize?oauth_token=rt1", {}, 404,
             "<title>404 Not Found</title>", None),
            ("the configured token still", "GET", VERIFY_CREDENTIALS, KEYS, 200,
             {"id": 42, "id_str": "42", "name": "Pellix Test Account", "screen_name": "someone",
              "protected": False}, None),
        ]
        for name, method, path, options, code, expected, checks in steps:
            with self.subTest(name):
                headers = sign(server, method, path, **options) if options else {}
                status, content_type, body, record = send(server, method, path, headers)
                self.assertEqual(status, code, body)
                self.check_body(content_type, body, expected)
                if code == 200 and path.startswith("/oauth/") and method == "POST":
                    self.assertEqual(content_type, FORM)
                self.assertEqual(record["verified"], code == 200 and bool(options), record["reason"])
                if checks is None:
                    self.assertIsNone(record["oauthlib"])
                else:
                    self.assertEqual(record["oauthlib"]["checks"], checks)
                    self.assertEqual(record["oauthlib"]["status"], code)

    def test_token_requests_refused(self):
        server = start(self)
        self.assertEqual(call(server, "POST", "/oauth/request_token", **TEMPORARY)[0], 200)
        request_token = {**CONSUMER, "resource_owner_key": "pellix-fake-request-token",
                         "resource_owner_secret": "pellix-fake-request-secret"}
        pin = {**request_token, "verifier": "1234567"}
        # (name, method, path, client options, status, the verdict's reason)
        cases = [
            ("bad consumer secret, no token", "POST", "/oauth/request_token",
             {**TEMPORARY, "client_secret": "x"}, 401, "refused: signature"),
            ("unknown consumer key", "POST", "/oauth/request_token",
             {**TEMPORARY, "client_key": "x"}, 401, "refused: client, signature"),
            ("no callback", "POST", "/oauth/request_token", CONSUMER, 400,
             "Missing callback URI."),
            ("a callback other than oob", "POST", "/oauth/request_token",
             {**TEMPORARY, "callback_uri": "http://client.example/cb"}, 401,
             "refused: callback"),
            ("a token in a temporary credential request", "POST", "/oauth/request_token",
             {**KEYS, "callback_uri": "oob"}, 401, "oauth_token in a temporary credential request"),
            ("unknown request token", "POST", "/oauth/access_token",
             {**pin, "resource_owner_key": "x"}, 401, "refused: resource_owner, signature"),
            ("wrong request token secret", "POST", "/oauth/access_token",
             {**pin, "resource_owner_secret": "x"}, 401, "refused: signature"),
            ("bad consumer secret", "POST", "/oauth/access_token", {**pin, "client_secret": "x"},
             401, "refused: signature"),
            ("no verifier", "POST", "/oauth/access_token", request_token, 400, "Missing verifier."),
            ("GET", "GET", "/oauth/request_token", TEMPORARY, 405, None),
        ]
        for name, method, path, options, code, reason in cases:
            with self.subTest(name):
                status, _, body, record = call(server, method, path, **options)
                self.assertEqual(status, code, body)
                self.assertFalse(record["verified"])
                if code == 401:
                    self.assertEqual(json.loads(body), NOT_AUTHENTICATED)
                if reason is not None:
                    self.assertEqual(record["reason"], reason)
                    self.assertEqual(record["oauthlib"]["reason"], reason)

        with self.subTest("the same nonce and timestamp again"):
            headers = sign(server, "POST", "/oauth/access_token", **pin)
            self.assertEqual(send(server, "POST", "/oauth/access_token", headers)[0], 200)
            status, _, _, record = send(server, "POST", "/oauth/access_token", headers)
            self.assertEqual(status, 401)
            self.assertEqual(record["reason"], "nonce and timestamp used before with this token")

    def test_reply_without_callback_confirmation(self):
        server = start(self, "--no-callback-confirmed")
        status, content_type, body, _ = call(server, "POST", "/oauth/request_token", **TEMPORARY)
        self.assertEqual((status, content_type), (200, FORM))
        self.assertEqual(body, "oauth_token=pellix-fake-request-token"
                               "&oauth_token_secret=pellix-fake-request-secret")

    def test_account_endpoints(self):
        server = start(self)
        # (name, path, client options, status, Content-Type, body)
        cases = [
            ("v2", ME, KEYS, 200, "application/json",
             {"data": {"id": "1580000000000000042", "name": "Pellix Test Account",
                       "username": "pellix_second"}}),
            ("v2, bad consumer secret", ME, {**KEYS, "client_secret": "x"}, 401,
             "application/problem+json", V2_UNAUTHORIZED),
            ("v2, no token", ME, CONSUMER, 401, "application/problem+json", V2_UNAUTHORIZED),
            ("1.1", VERIFY_CREDENTIALS, KEYS, 200, "application/json",
             {"id": 1580000000000000042, "id_str": "1580000000000000042",
              "name": "Pellix Test Account", "screen_name": "pellix_second", "protected": False}),
            ("1.1, bad token secret", VERIFY_CREDENTIALS, {**KEYS, "resource_owner_secret": "x"},
             401, "application/json", NOT_AUTHENTICATED),
        ]
        for name, path, options, code, content_type, expected in cases:
            with self.subTest(name):
                status, sent_type, body, record = call(server, "GET", path, **options)
                self.assertEqual((status, sent_type), (code, content_type + "; charset=utf-8"))
                self.assertEqual(json.loads(body), expected)
                self.assertEqual(record["verified"], code == 200)

    def test_refusal_with_an_html_page(self):
        for code, title in [(401, "401 Unauthorized"), (503, "503 Service Unavailable")]:
            server = start(self, "--refuse", str(code))
            for path in (ME, VERIFY_CREDENTIALS):
                with self.subTest(code=code, path=path):
                    status, content_type, body, record = call(server, "GET", path, **KEYS)
                    self.assertEqual((status, content_type), (code, "text/html; charset=utf-8"))
                    self.assertIn("<title>%s</title>" % title, body)
                    self.assertTrue(record["verified"], record["reason"])
                    with self.assertRaises(ValueError):
                        json.loads(body)


class Tls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.addClassCleanup(cls.folder.cleanup)
        path = lambda name: os.path.join(cls.folder.name, name)

        def openssl(*arguments):
            subprocess.run([os.environ.get("OPENSSL", "openssl"), *arguments], check=True,
                           capture_output=True)

        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path("ca.key"),
                "-out", path("ca.pem"), "-days", "2", "-subj", "/CN=Fake API test CA")
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", path("server.key"),
                "-out", path("server.csr"), "-subj", "/CN=localhost")
        with open(path("san.cnf"), "w") as f:
            f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
        openssl("x509", "-req", "-in", path("server.csr"), "-CA", path("ca.pem"), "-CAkey",
                path("ca.key"), "-CAcreateserial", "-out", path("server.pem"), "-days", "2",
                "-extfile", path("san.cnf"))
        cls.options = ["--tls-cert", path("server.pem"), "--tls-key", path("server.key")]
        cls.client = ssl.create_default_context(cafile=path("ca.pem"))
        # A TCP end without close_notify then raises rather than reading as the end.
        cls.client.options &= ~ssl.OP_IGNORE_UNEXPECTED_EOF
        cls.server = start_for_class(cls, *cls.options)

    def connect(self, server):
        return self.client.wrap_socket(server.connect(), server_hostname="127.0.0.1",
                                       suppress_ragged_eofs=False)

    def test_https_requests_are_verified_for_the_https_uri(self):
        for mode in ([], ["--keep-alive"]):
            with self.subTest(mode=mode):
                server = start(self, *self.options, *mode) if mode else self.server
                with self.connect(server) as sock:
                    for index in (1, 2) if mode else (1,):
                        sock.sendall(signed_request(server, "/1/statuses/update.xml",
                                                    b"status=tls", scheme="https"))
                        status, headers, _ = read_reply(sock)
                        record = server.record()
                        self.assertTrue(record["verified"], record["reason"])
                        self.assertEqual((status, record["scheme"], record["connection_index"]),
                                         (200, "https", index))
                        self.assertTrue(record["base_string"].startswith(
                            "POST&https%%3A%%2F%%2F127.0.0.1%%3A%d%%2F" % server.port))
                    if not mode:
                        # Our close ends with close_notify, not a bare TCP end.
                        self.assertEqual(read_to_end(sock), b"")

    def test_default_port_443_is_dropped(self):
        server = self.server
        auth = authorization("https://api.example/x", "GET")
        with self.connect(server) as sock:
            sock.sendall(request_bytes("GET", "/x", "api.example:443",
                                       [("Authorization", auth)]))
            self.assertEqual(read_reply(sock)[0], 200)
        record = server.record()
        self.assertTrue(record["verified"], record["reason"])
        self.assertIn("&https%3A%2F%2Fapi.example%2Fx&", record["base_string"])

    def test_failed_handshakes_are_reported_apart(self):
        server = self.server
        with server.connect() as sock:  # plain HTTP to the HTTPS port
            sock.sendall(signed_request(server, "/x"))
            try:
                read_to_end(sock)
            except ConnectionResetError:
                pass
        with self.assertRaises(ssl.SSLCertVerificationError):  # a client without our CA
            ssl.create_default_context().wrap_socket(server.connect(), server_hostname="x")
        for _ in range(2):
            record = server.record()
            self.assertEqual(list(record), ["tls_error"])
            self.assertTrue(record["tls_error"])
        self.assertTrue(server.records.empty())


class Options(unittest.TestCase):
    def test_settings_file_not_written_yet(self):
        with tempfile.TemporaryDirectory() as folder:
            missing = os.path.join(folder, "mornel_pellix.ini")
            done = subprocess.run([sys.executable, SCRIPT, "--port", "0", "--settings", missing],
                                  capture_output=True, text=True, timeout=SAFETY_NET_SECONDS)
        self.assertEqual(done.returncode, 2)
        self.assertIn("write it with pellixsetting first", done.stderr)
        self.assertNotIn("Traceback", done.stderr)


if __name__ == "__main__":
    unittest.main()
