// The three routes from end to end over HTTPS: curl posts through the proxy
// window's engine to the fake API server, which checks every signature with
// python3-oauthlib and serves the certificate of a CA made for the test.

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QXmlStreamReader>

#include "proxy/engine/ProxyEngine.h"
#include "proxy/routes/RequestRules.h"
#include "proxy/window/Pellixunit1.h"
#include "tests/e2e/Rig.h"

namespace pellix::e2e {
namespace {

using proxy::LocalReply;
using proxy::TForm1;

// The two status-update paths. Their extension picks the form, XML or JSON, that the client's
// reply takes on the x-v2 route.
const QString kUpdateXml = QStringLiteral("/1/statuses/update.xml");
const QString kUpdateJson = QStringLiteral("/1/statuses/update.json");

// The exact bytes the fake server sent, which it records as UTF-8 text.
QByteArray ReplyOf(const QJsonObject& record) {
  // The tests compare this with curl's output byte for byte.
  return record["reply"].toString().toUtf8();
}

// The fake server's explanation, printed beside a failed "verified" check.
std::string Why(const QJsonObject& record) {
  return record["reason"].toString().toStdString();
}

// A reply document with one level of elements under its root:
// <status><id>..</id><text>..</text></status> or <hash><error>..</error></hash>.
struct XmlReply {
  QString root;
  // Keyed by the child element's name; when a name repeats, the last text wins.
  QMap<QString, QString> fields;
  QString error;  // the reader's complaint, empty when it read the whole document
};

XmlReply ReadXmlReply(const QByteArray& document) {
  XmlReply reply;
  QXmlStreamReader reader(document);
  // The first start element becomes the root. readElementText consumes each child through its end
  // tag, so the next call reaches the following sibling, and the loop ends at the root's end. For
  // example, <status><id>1</id><text>hi</text></status> gives root "status" with id "1" and text
  // "hi".
  while (reader.readNextStartElement()) {
    if (reply.root.isEmpty()) {
      reply.root = reader.name().toString();
      continue;  // into the root's children
    }
    const QString name = reader.name().toString();
    // A nested element (the status's user) reads as the text of its children.
    reply.fields[name] = reader.readElementText(QXmlStreamReader::IncludeChildElements);
  }
  // On malformed input the loop stops early, and error holds the reason. The tests check that
  // error is "" to prove they read one whole document.
  if (reader.hasError()) reply.error = reader.errorString();
  return reply;
}

// The id of the post the v2 endpoint made, from its 201 reply.
QString NewPostId(const QJsonObject& record) {
  // When the body does not parse, the object is empty and the id comes back empty.
  const QJsonObject reply = QJsonDocument::fromJson(BodyOf(ReplyOf(record))).object();
  return reply["data"].toObject()["id"].toString();
}

// A chunked body decoded (RFC 9112 section 7.1); trailer fields dropped.
QByteArray DecodeChunked(const QByteArray& coded) {
  QByteArray body;
  qsizetype at = 0;
  // Each chunk is a hex size line (any extension after ';' is dropped), CRLF, the data, then CRLF.
  // For example, "5\r\nhello\r\n0\r\n\r\n" takes "hello", moves at to 1 + 2 + 5 + 2 = 10, then
  // stops at size 0.
  while (at < coded.size()) {
    const qsizetype lineEnd = coded.indexOf("\r\n", at);
    if (lineEnd < 0) break;
    bool ok = false;
    const QByteArray sizeText = coded.mid(at, lineEnd - at).split(';').front().trimmed();
    const qsizetype size = sizeText.toLongLong(&ok, 16);
    // A bad size, or the last chunk, ends decoding with what was read so far. Trailer fields after
    // the last chunk are never read.
    if (!ok || size == 0) break;
    body += coded.mid(lineEnd + 2, size);
    // Skips the chunk's data and the CRLF after it.
    at = lineEnd + 2 + size + 2;
  }
  return body;
}

// ---- Legacy over HTTPS ----------------------------------------------------------

class HttpsLegacyTest : public RigTest {};

TEST_F(HttpsLegacyTest, SignedForTheHttpsUrlAndRelayedUnchanged) {
  ASSERT_NO_FATAL_FAILURE(StartHttpsServer());
  TForm1* proxy = StartProxy(HttpsApi());
  ASSERT_NE(proxy, nullptr);

  // Non-ASCII letters, &, % and + test the encoding of the form and the signature base string on
  // their way through.
  const QString status = QStringLiteral("Grüße & 100% + a+b ☕");
  const CurlResult result =
      Curl(proxy, User() + QStringList{"--data-urlencode", "status=" + status}, kUpdateXml);
  ASSERT_EQ(result.exitCode, 0) << result.errors.toStdString();
  const QJsonObject record = NextRequest();
  EXPECT_TRUE(record["verified"].toBool()) << Why(record);
  EXPECT_EQ(record["scheme"].toString(), "https");
  // The legacy route sends the request line in absolute form, naming the HTTPS authority, and
  // sends that same authority as Host.
  EXPECT_EQ(record["request_line"].toString(),
            "POST https://" + HttpsAuthority() + kUpdateXml + " HTTP/1.1");
  EXPECT_EQ(record["host"].toString(), HttpsAuthority());
  EXPECT_EQ(record["status"].toString(), status);
  // The server's reply reaches the client unchanged.
  EXPECT_EQ(result.output, ReplyOf(record));
}

TEST_F(HttpsLegacyTest, WithoutTheCaFileTheServerIsNotTrustedAndNothingIsSent) {
  ASSERT_NO_FATAL_FAILURE(StartHttpsServer());
  // No CA_FILE line, so this proxy has no way to trust the test CA.
  TForm1* untrusting =
      StartProxy({QStringLiteral("API_URL=https://localhost:%1").arg(server_->Port())});
  TForm1* trusting = StartProxy(HttpsApi());
  ASSERT_NE(untrusting, nullptr);
  ASSERT_NE(trusting, nullptr);

  const CurlResult refused =
      Curl(untrusting, User() + QStringList{"-d", "status=never"}, kUpdateXml);
  ASSERT_EQ(refused.exitCode, 0) << refused.errors.toStdString();
  // The proxy answers with its own ConnectionError bytes instead of anything from the server.
  EXPECT_EQ(refused.output, LocalReplyBytes(LocalReply::ConnectionError));

  // The handshake failed before any request: the next one the server reads
  // is the one sent after the refusal.
  const CurlResult after = Curl(trusting, User() + QStringList{"-d", "status=after"}, kUpdateXml);
  ASSERT_EQ(after.exitCode, 0) << after.errors.toStdString();
  const QJsonObject record = NextRequest();
  EXPECT_EQ(record["status"].toString(), "after");
  EXPECT_TRUE(record["verified"].toBool()) << Why(record);
}

TEST_F(HttpsLegacyTest, AKeepAliveServersReplyEndsTheExchangeAtItsLastByte) {
  // The server keeps every connection open far longer than any wait here.
  ASSERT_NO_FATAL_FAILURE(StartHttpsServer({"--keep-alive", "--idle-timeout", "600"}));
  TForm1* proxy = StartProxy(HttpsApi());
  ASSERT_NE(proxy, nullptr);

  {
    SCOPED_TRACE("an HTTP/1.0 client");
    const CurlResult result =
        Curl(proxy, QStringList{"--http1.0"} + User() + QStringList{"-d", "status=one+zero"},
             kUpdateXml);
    ASSERT_EQ(result.exitCode, 0) << result.errors.toStdString();
    const QJsonObject record = NextRequest();
    EXPECT_TRUE(record["verified"].toBool()) << Why(record);
    // With -d the body is form-encoded, so the + decodes to a space.
    EXPECT_EQ(record["status"].toString(), "one zero");
    EXPECT_EQ(result.output, ReplyOf(record));
    // Framed by its Content-Length, not by a close that will not come.
    EXPECT_TRUE(WaitUntil([proxy] { return !proxy->Engine()->Busy(); }));
  }
  {
    SCOPED_TRACE("two posts in one curl run");
    // curl's --next resets the options for each transfer, so the second post repeats the transfer
    // options and the credential.
    const QStringList second =
        CurlTransferOptions() + User() +
        QStringList{"-d", "status=second", LocalUrl(proxy->ServerPort(), kUpdateJson)};
    const CurlResult result = RunCurlWith(
        User() +
        QStringList{"-d", "status=first", LocalUrl(proxy->ServerPort(), kUpdateXml), "--next"} +
        second);
    ASSERT_EQ(result.exitCode, 0) << result.errors.toStdString();
    const QJsonObject first = NextRequest();
    const QJsonObject then = NextRequest();
    EXPECT_EQ(first["status"].toString(), "first");
    EXPECT_EQ(then["status"].toString(), "second");
    EXPECT_TRUE(first["verified"].toBool()) << Why(first);
    EXPECT_TRUE(then["verified"].toBool()) << Why(then);
    // The output is the two replies joined with nothing between them, so the first exchange ended
    // at its last byte.
    EXPECT_EQ(result.output, ReplyOf(first) + ReplyOf(then));
  }
}

TEST_F(HttpsLegacyTest, AChunkedReplyReachesTheClientWhole) {
  // The fake server sends its body in chunks with a trailer field.
  ASSERT_NO_FATAL_FAILURE(StartHttpsServer({"--chunked"}));
  TForm1* proxy = StartProxy(HttpsApi());
  ASSERT_NE(proxy, nullptr);

  const QString status = QStringLiteral("in two chunks, é");
  const CurlResult result =
      Curl(proxy, User() + QStringList{"--data-urlencode", "status=" + status}, kUpdateXml);
  ASSERT_EQ(result.exitCode, 0) << result.errors.toStdString();
  const QJsonObject record = NextRequest();
  EXPECT_TRUE(record["verified"].toBool()) << Why(record);
  // The client still sees a chunked reply, as the server sent it.
  EXPECT_EQ(HeaderField(result.output, "Transfer-Encoding"), "chunked");
  // curl decodes the chunks; their trailer field follows the body.
  const QByteArray body = DecodeChunked(BodyOf(ReplyOf(record)));
  ASSERT_FALSE(body.isEmpty());
  // startsWith, not equality, because the trailer text follows the body in curl's output.
  EXPECT_TRUE(BodyOf(result.output).startsWith(body)) << result.output.toStdString();
  const XmlReply reply = ReadXmlReply(body);
  // The decoded body must be one whole XML document.
  EXPECT_EQ(reply.error, "");
  EXPECT_EQ(reply.fields["text"], status);
}

TEST_F(HttpsLegacyTest, AMultipartBodyArrivesByteForByte) {
  ASSERT_NO_FATAL_FAILURE(StartHttpsServer());
  TForm1* proxy = StartProxy(HttpsApi());
  ASSERT_NE(proxy, nullptr);

  // About 9,000 bytes: every byte value, blank lines ("\r\n\r\n") included,
  // in a file part after the status.
  const QByteArray boundary = "pellix-e2e-7MA4YWxkTrZu0gW";
  // Each round adds 256 bytes plus a 24-byte marker, 280 bytes in all. The loop stops after 31
  // rounds, at 8680 bytes. The marker holds blank lines and a boundary-like line that is not the
  // real boundary.
  QByteArray picture;
  while (picture.size() < 8600) {
    for (int value = 0; value < 256; ++value) picture.append(char(value));
    picture.append("\r\n\r\n--not-the-boundary\r\n");
  }
  const QByteArray body =
      "--" + boundary + "\r\nContent-Disposition: form-data; name=\"status\"\r\n\r\n" +
      QStringLiteral("a picture, é").toUtf8() + "\r\n--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"media\"; filename=\"p.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" +
      picture + "\r\n--" + boundary + "--\r\n";
  // The bounds keep the whole body close to its planned size, around the picture's 8680 bytes plus
  // the headers.
  ASSERT_GT(body.size(), 8800);
  ASSERT_LT(body.size(), 9400);
  // The body goes through a file with --data-binary, which keeps every CR and LF; -d would strip
  // them from a file.
  QFile file(folder_.FilePath("multipart.bin"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(body);
  file.close();

  const CurlResult result =
      Curl(proxy,
           User() + QStringList{"-H", "Content-Type: multipart/form-data; boundary=" + boundary,
                                "--data-binary", "@" + file.fileName()},
           kUpdateXml);
  ASSERT_EQ(result.exitCode, 0) << result.errors.toStdString();
  const QJsonObject record = NextRequest();
  // Not a form: signed without it, and passed on as its bytes.
  EXPECT_TRUE(record["verified"].toBool()) << Why(record);
  // The declared length and the received length both equal the body's size, and the decoded
  // body_b64 must match every byte.
  EXPECT_EQ(record["content_length"].toString(), QString::number(body.size()));
  EXPECT_EQ(record["body_length"].toInt(), body.size());
  EXPECT_TRUE(QByteArray::fromBase64(record["body_b64"].toString().toLatin1()) == body);
  EXPECT_EQ(result.output, ReplyOf(record));
}

// ---- x-v2 over HTTPS ------------------------------------------------------------

class XV2Test : public RigTest {
 protected:
  TForm1* StartV2Proxy() { return StartProxy(HttpsApi() + QStringList{"ROUTE=x-v2"}); }
};

TEST_F(XV2Test, AStatusUpdateBecomesAPostAndItsReplyTheClientsForm) {
  ASSERT_NO_FATAL_FAILURE(StartHttpsServer());
  TForm1* proxy = StartV2Proxy();
  ASSERT_NE(proxy, nullptr);
  // é, &, +, %, an emoji and "a+b" test the JSON body and the XML reply built from it.
  const QString text = QStringLiteral("Café & crème + 100% 🎉 a+b");

  {
    SCOPED_TRACE("a reply with media, .xml form");
    const CurlResult result =
        Curl(proxy,
             User() + QStringList{"--data-urlencode", "status=" + text, "-d",
                                  "in_reply_to_status_id=1234567890123456789", "-d",
                                  "media_ids=1146654567674912769,1146654567674912770"},
             kUpdateXml);
    ASSERT_EQ(result.exitCode, 0) << result.errors.toStdString();
    const QJsonObject record = NextRequest();
    // Signed over the protocol parameters alone: a JSON body is not signed.
    EXPECT_TRUE(record["verified"].toBool()) << Why(record);
    // Origin form, unlike the legacy route's absolute form.
    EXPECT_EQ(record["request_line"].toString(), "POST /2/tweets HTTP/1.1");
    EXPECT_EQ(record["content_type"].toString(), "application/json");
    // The comma list of media_ids becomes an array of strings. in_reply_to_status_id goes under
    // reply as in_reply_to_tweet_id.
    const QJsonObject expected{
        {"text", text},
        {"reply", QJsonObject{{"in_reply_to_tweet_id", "1234567890123456789"}}},
        {"media",
         QJsonObject{{"media_ids", QJsonArray{"1146654567674912769", "1146654567674912770"}}}},
    };
    // QJsonObject equality compares the whole object, so an extra or missing key fails.
    EXPECT_EQ(record["json"].toObject(), expected) << record["body"].toString().toStdString();

    EXPECT_TRUE(result.output.startsWith("HTTP/1.1 200 OK\r\n")) << result.output.toStdString();
    // The proxy builds this XML status from the server's v2 reply.
    const XmlReply reply = ReadXmlReply(BodyOf(result.output));
    EXPECT_EQ(reply.error, "");
    EXPECT_EQ(reply.root, "status");
    EXPECT_EQ(reply.fields["id"], NewPostId(record));
    EXPECT_EQ(reply.fields["text"], text);
    EXPECT_EQ(reply.fields["in_reply_to_status_id"], "1234567890123456789");
  }
  {
    SCOPED_TRACE("a new text, .json form");
    const CurlResult result =
        Curl(proxy, User() + QStringList{"--data-urlencode", "status=second post"}, kUpdateJson);
    ASSERT_EQ(result.exitCode, 0) << result.errors.toStdString();
    const QJsonObject record = NextRequest();
    EXPECT_TRUE(record["verified"].toBool()) << Why(record);
    // With no reply or media fields in the form, the JSON holds text alone.
    EXPECT_EQ(record["json"].toObject(), (QJsonObject{{"text", "second post"}}));
    EXPECT_TRUE(result.output.startsWith("HTTP/1.1 200 OK\r\n")) << result.output.toStdString();
    QJsonParseError error;
    const QJsonObject reply = QJsonDocument::fromJson(BodyOf(result.output), &error).object();
    EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
    EXPECT_EQ(reply["id_str"].toString(), NewPostId(record));
    EXPECT_EQ(reply["text"].toString(), "second post");
  }
  {
    SCOPED_TRACE("the first text again: the API's refusal, .json form");
    // Sends the first text again, which the fake server answers with a refusal this test depends
    // on.
    const CurlResult result =
        Curl(proxy, User() + QStringList{"--data-urlencode", "status=" + text}, kUpdateJson);
    ASSERT_EQ(result.exitCode, 0) << result.errors.toStdString();
    const QJsonObject record = NextRequest();
    const QJsonObject problem = QJsonDocument::fromJson(BodyOf(ReplyOf(record))).object();
    const QString detail = problem["detail"].toString();
    // Asserted so that the message check below cannot pass on two empty strings.
    ASSERT_FALSE(detail.isEmpty()) << ReplyOf(record).toStdString();
    EXPECT_TRUE(result.output.startsWith("HTTP/1.1 403 Forbidden\r\n"))
        << result.output.toStdString();
    const QJsonObject reply = QJsonDocument::fromJson(BodyOf(result.output)).object();
    // The client's message is the problem's title, ": ", then its detail.
    EXPECT_EQ(reply["errors"].toArray().at(0).toObject()["message"].toString(),
              problem["title"].toString() + ": " + detail)
        << result.output.toStdString();
  }
}

TEST_F(XV2Test, FormsThatMakeNoPostNeverReachTheApi) {
  ASSERT_NO_FATAL_FAILURE(StartHttpsServer());
  TForm1* proxy = StartV2Proxy();
  ASSERT_NE(proxy, nullptr);
  struct Refusal {
    const char* name;
    QStringList form;
    LocalReply reply;
  };
  // Each refusal is answered locally, and the whole output must equal those local bytes.
  const Refusal refusals[] = {
      {"no status", {"-d", "in_reply_to_status_id=1"}, LocalReply::BadRequest},
      // A form with a file part is a picture post (MediaTest.cpp).
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    const CurlResult result = Curl(proxy, User() + refusal.form, kUpdateXml);
    ASSERT_EQ(result.exitCode, 0) << result.errors.toStdString();
    EXPECT_EQ(result.output, LocalReplyBytes(refusal.reply));
  }

  // A multipart form with its status alone is a post; and it is the first
  // request the server reads.
  const QString text = QStringLiteral("from a multipart form, ü & +");
  // -F makes a multipart form.
  const CurlResult result = Curl(proxy, User() + QStringList{"-F", "status=" + text}, kUpdateXml);
  ASSERT_EQ(result.exitCode, 0) << result.errors.toStdString();
  // This is the first record the server has, so the "no status" form above never reached it.
  const QJsonObject record = NextRequest();
  EXPECT_TRUE(record["verified"].toBool()) << Why(record);
  EXPECT_EQ(record["json"].toObject(), (QJsonObject{{"text", text}}));
  const XmlReply reply = ReadXmlReply(BodyOf(result.output));
  EXPECT_EQ(reply.fields["text"], text) << result.output.toStdString();
  EXPECT_EQ(reply.fields["id"], NewPostId(record));
}

TEST_F(XV2Test, TheRateLimitReachesTheClientWithItsHeaders) {
  // With this option, the first post passes and the second gets a 429.
  ASSERT_NO_FATAL_FAILURE(StartHttpsServer({"--rate-limit-after", "1"}));
  TForm1* proxy = StartV2Proxy();
  ASSERT_NE(proxy, nullptr);

  const CurlResult first = Curl(proxy, User() + QStringList{"-d", "status=one"}, kUpdateXml);
  ASSERT_EQ(first.exitCode, 0) << first.errors.toStdString();
  EXPECT_TRUE(first.output.startsWith("HTTP/1.1 200 OK\r\n")) << first.output.toStdString();
  // Consumes the first post's record, so the next record is the limited one.
  NextRequest();

  const CurlResult limited = Curl(proxy, User() + QStringList{"-d", "status=two"}, kUpdateXml);
  ASSERT_EQ(limited.exitCode, 0) << limited.errors.toStdString();
  const QJsonObject record = NextRequest();
  EXPECT_TRUE(record["verified"].toBool()) << Why(record);
  EXPECT_TRUE(limited.output.startsWith("HTTP/1.1 429 Too Many Requests\r\n"))
      << limited.output.toStdString();
  for (const char* name :
       {"x-rate-limit-limit", "x-rate-limit-remaining", "x-rate-limit-reset", "retry-after"}) {
    SCOPED_TRACE(name);
    const QByteArray sent = HeaderField(ReplyOf(record), name);
    // Checks that the server did send the header, so the comparison below cannot pass on two null
    // values.
    ASSERT_FALSE(sent.isNull());
    EXPECT_EQ(HeaderField(limited.output, name), sent);
  }
  const XmlReply reply = ReadXmlReply(BodyOf(limited.output));
  // The XML error form has a "hash" root with an "error" child.
  EXPECT_EQ(reply.root, "hash");
  EXPECT_FALSE(reply.fields["error"].isEmpty()) << limited.output.toStdString();
}

// Show, destroy and who-am-I go to their v2 calls, signed with their query;
// the list reads and the calls this route does not bridge stay here.
TEST_F(XV2Test, TheOtherCallsInBothForms) {
  ASSERT_NO_FATAL_FAILURE(StartHttpsServer());
  TForm1* proxy = StartV2Proxy();
  ASSERT_NE(proxy, nullptr);

  const CurlResult posted =
      Curl(proxy, User() + QStringList{"-d", "status=to be shown"}, kUpdateJson);
  ASSERT_EQ(posted.exitCode, 0) << posted.errors.toStdString();
  // The new post's id, used below by show and destroy.
  const QString id = NewPostId(NextRequest());
  {
    SCOPED_TRACE("a post made here carries its user");
    const QJsonObject reply = QJsonDocument::fromJson(BodyOf(posted.output)).object();
    // This rig's token carries no account id: the user is there, its id unknown.
    EXPECT_EQ(reply["user"].toObject().keys(), (QStringList{"id", "id_str", "name", "screen_name"}))
        << posted.output.toStdString();
    EXPECT_FALSE(reply["created_at"].toString().isEmpty());
  }

  // Nothing of these reaches the API server: the next record is the show's.
  {
    SCOPED_TRACE("a timeline: an empty list");
    // Answered by the proxy alone with an empty JSON list.
    const CurlResult timeline = Curl(proxy, User(), "/1/statuses/home_timeline.json?count=20");
    ASSERT_EQ(timeline.exitCode, 0) << timeline.errors.toStdString();
    EXPECT_TRUE(timeline.output.startsWith("HTTP/1.1 200 OK\r\n")) << timeline.output.toStdString();
    EXPECT_EQ(BodyOf(timeline.output), "[]");
    const CurlResult ids = Curl(proxy, User(), "/1/friends/ids.xml");
    // The exact XML bytes of an empty ids list, CRLFs included.
    EXPECT_EQ(BodyOf(ids.output), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<ids/>\r\n");
  }
  {
    SCOPED_TRACE("a direct message: the local 404");
    // The proxy's local 404, whose message begins with the call's name.
    const CurlResult message = Curl(proxy, User() + QStringList{"-d", "text=hi", "-d", "user=bob"},
                                    "/1/direct_messages/new.json");
    ASSERT_EQ(message.exitCode, 0) << message.errors.toStdString();
    EXPECT_TRUE(message.output.startsWith("HTTP/1.1 404 Not Found\r\n"))
        << message.output.toStdString();
    const QJsonObject reply = QJsonDocument::fromJson(BodyOf(message.output)).object();
    EXPECT_TRUE(reply["errors"].toArray().at(0).toObject()["message"].toString().startsWith(
        "direct_messages/new: "))
        << message.output.toStdString();
  }
  {
    SCOPED_TRACE("a wrong credential is refused before the call is read");
    // The credential is checked before the path is looked at.
    const CurlResult wrong = Curl(proxy, User("wrong"), "/1/statuses/home_timeline.xml");
    EXPECT_EQ(wrong.output, LocalReplyBytes(LocalReply::WrongCredential));
  }
  {
    SCOPED_TRACE("show, .xml form, id in the query");
    // The id in the query becomes GET /2/tweets/id.
    const CurlResult shown = Curl(proxy, User(), "/1/statuses/show.xml?id=" + id);
    ASSERT_EQ(shown.exitCode, 0) << shown.errors.toStdString();
    const QJsonObject record = NextRequest();
    EXPECT_TRUE(record["verified"].toBool()) << Why(record);
    EXPECT_EQ(record["method"].toString(), "GET");
    EXPECT_EQ(record["path"].toString(), "/2/tweets/" + id);
    EXPECT_TRUE(shown.output.startsWith("HTTP/1.1 200 OK\r\n")) << shown.output.toStdString();
    const XmlReply reply = ReadXmlReply(BodyOf(shown.output));
    EXPECT_EQ(reply.error, "");
    EXPECT_EQ(reply.root, "status");
    EXPECT_EQ(reply.fields["id"], id);
    EXPECT_EQ(reply.fields["text"], "to be shown");
    EXPECT_TRUE(reply.fields["user"].contains("pellix_second")) << shown.output.toStdString();
  }
  {
    SCOPED_TRACE("verify_credentials, .json form");
    const CurlResult me = Curl(proxy, User(), "/1/account/verify_credentials.json");
    ASSERT_EQ(me.exitCode, 0) << me.errors.toStdString();
    // usersMe keeps NextRequest from passing over the /2/users/me record, which here is the one
    // the client asked for.
    const QJsonObject record = NextRequest(/*usersMe=*/true);
    EXPECT_TRUE(record["verified"].toBool()) << Why(record);
    EXPECT_EQ(record["path"].toString(), "/2/users/me");
    const QJsonObject reply = QJsonDocument::fromJson(BodyOf(me.output)).object();
    EXPECT_EQ(reply["screen_name"].toString(), "pellix_second") << me.output.toStdString();
    // The id is checked both as the string and as the number.
    EXPECT_EQ(reply["id_str"].toString(), "1580000000000000042");
    EXPECT_EQ(reply["id"].toInteger(), 1580000000000000042);
  }
  {
    SCOPED_TRACE("destroy by POST, .json form");
    // -d "" makes curl send a POST with an empty body; the proxy turns it into a DELETE.
    const CurlResult destroyed =
        Curl(proxy, User() + QStringList{"-d", ""}, "/1/statuses/destroy/" + id + ".json");
    ASSERT_EQ(destroyed.exitCode, 0) << destroyed.errors.toStdString();
    const QJsonObject record = NextRequest();
    EXPECT_TRUE(record["verified"].toBool()) << Why(record);
    EXPECT_EQ(record["request_line"].toString(), "DELETE /2/tweets/" + id + " HTTP/1.1");
    const QJsonObject reply = QJsonDocument::fromJson(BodyOf(destroyed.output)).object();
    EXPECT_EQ(reply["id_str"].toString(), id) << destroyed.output.toStdString();
  }
  {
    SCOPED_TRACE("show of the deleted post, .json form: 404");
    const CurlResult gone = Curl(proxy, User(), "/1/statuses/show/" + id + ".json");
    // Consumes the show's record, so the next check reads the request that follows it.
    NextRequest();
    EXPECT_TRUE(gone.output.startsWith("HTTP/1.1 404 Not Found\r\n")) << gone.output.toStdString();
  }
  {
    SCOPED_TRACE("destroy by DELETE, .xml form, of a post that is gone");
    const CurlResult again =
        Curl(proxy, User() + QStringList{"-X", "DELETE"}, "/1/statuses/destroy/" + id + ".xml");
    // The proxy still sends the DELETE; the 404 comes from the server and is turned into the XML
    // error form.
    EXPECT_EQ(NextRequest()["method"].toString(), "DELETE");
    EXPECT_TRUE(again.output.startsWith("HTTP/1.1 404 Not Found\r\n"))
        << again.output.toStdString();
    EXPECT_EQ(ReadXmlReply(BodyOf(again.output)).root, "hash");
  }
}

// Each refusal X gives a post today keeps its status, its words and its limits.
struct RefusalMode {
  const char* name;
  const char* mode;
  const char* statusLine;
  const char* words;  // in the client's error message
};

class XV2RefusalTest : public XV2Test, public ::testing::WithParamInterface<RefusalMode> {};

TEST_P(XV2RefusalTest, RefusalsAClientCanRead) {
  const RefusalMode& mode = GetParam();
  // The mode field is passed to the server as-is to choose its refusal.
  ASSERT_NO_FATAL_FAILURE(StartHttpsServer({"--refuse-posts", mode.mode}));
  TForm1* proxy = StartV2Proxy();
  ASSERT_NE(proxy, nullptr);
  const CurlResult result = Curl(proxy, User() + QStringList{"-d", "status=hi"}, kUpdateJson);
  ASSERT_EQ(result.exitCode, 0) << result.errors.toStdString();
  // The server's raw reply, whose header values are compared below.
  const QByteArray sent = ReplyOf(NextRequest());
  EXPECT_TRUE(result.output.startsWith(mode.statusLine)) << result.output.toStdString();
  const QString message = QJsonDocument::fromJson(BodyOf(result.output))
                              .object()["errors"]
                              .toArray()
                              .at(0)
                              .toObject()["message"]
                              .toString();
  EXPECT_TRUE(message.contains(QLatin1String(mode.words))) << message.toStdString();
  // Only the usage-capped refusal carries these limit headers and a Retry-After.
  if (QByteArray(mode.mode) == "usage-capped") {
    for (const char* name :
         {"x-rate-limit-reset", "x-user-limit-24hour-remaining", "x-app-limit-24hour-reset"}) {
      EXPECT_EQ(HeaderField(result.output, name), HeaderField(sent, name)) << name;
    }
    // The reset lies 900 s ahead on the server's clock when it answered.
    const int wait = HeaderField(result.output, "Retry-After").toInt();
    // A missing Retry-After reads as 0 through toInt and fails this check, as does any value of
    // 880 or less.
    EXPECT_TRUE(wait > 880 && wait <= 900) << result.output.toStdString();
  }
}

// Each case is named after its name field, for example .../RefusalsAClientCanRead/UsageCapped.
INSTANTIATE_TEST_SUITE_P(
    X, XV2RefusalTest,
    ::testing::Values(RefusalMode{"CreditsSpent", "payment-required",
                                  "HTTP/1.1 402 Payment Required\r\n", "no credits"},
                      RefusalMode{"UsageCapped", "usage-capped",
                                  "HTTP/1.1 429 Too Many Requests\r\n", "Usage cap exceeded"},
                      RefusalMode{"NoWritePermission", "oauth1-permissions",
                                  "HTTP/1.1 403 Forbidden\r\n", "oauth1 app permissions"},
                      RefusalMode{"NotInAProject", "client-not-enrolled",
                                  "HTTP/1.1 403 Forbidden\r\n", "Client Forbidden"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Pass-through over HTTPS ----------------------------------------------------

class PassthroughTest : public RigTest {
 protected:
  // Extra settings lines go after the ROUTE line.
  TForm1* StartPassthroughProxy(const QStringList& more = {}) {
    return StartProxy(HttpsApi() + QStringList{"ROUTE=passthrough"} + more);
  }
};

TEST_F(PassthroughTest, RequestsKeepTheirMethodPathQueryAndBody) {
  ASSERT_NO_FATAL_FAILURE(StartHttpsServer());
  TForm1* proxy = StartPassthroughProxy();
  ASSERT_NE(proxy, nullptr);

  struct Passed {
    const char* name;
    QStringList curl;  // options besides the credential
    QString path;
    QString query;
    QByteArray body;  // as sent, and as it must arrive
  };
  const QByteArray json = R"({"name":"a b & c","ids":[1,2],"note":"caf\u00e9 100%"})";
  // GET with a query that must arrive untouched, PUT with JSON that is not signed, POST with a
  // form that is signed, DELETE, and HEAD from -I.
  const Passed requests[] = {
      {"GET with repeated keys, a coded comma and an empty value",
       {},
       "/1.1/search/tweets.json",
       "q=caf%C3%A9&a=1&a=2&list=a%2Cb&empty=",
       ""},
      {"PUT with a JSON body, unsigned",
       {"-X", "PUT", "-H", "Content-Type: application/json", "--data-binary",
        QString::fromUtf8(json)},
       "/2/lists/42",
       "x=y",
       json},
      {"POST with a form body, signed",
       {"-d", "name=a+b&description=caf%C3%A9+100%25"},
       "/1.1/lists/create.json",
       "mode=private",
       "name=a+b&description=caf%C3%A9+100%25"},
      {"DELETE", {"-X", "DELETE"}, "/2/tweets/1600000000000000001", "", ""},
      {"HEAD", {"-I"}, "/1.1/account/verify_credentials.json", "include_email=true", ""},
  };
  for (const Passed& request : requests) {
    SCOPED_TRACE(request.name);
    // An empty query leaves no '?', so the request line check below expects none.
    const QString target =
        request.query.isEmpty() ? request.path : request.path + "?" + request.query;
    const CurlResult result = Curl(proxy, User() + request.curl, target);
    ASSERT_EQ(result.exitCode, 0) << result.errors.toStdString();
    const QJsonObject record = NextRequest();
    EXPECT_TRUE(record["verified"].toBool()) << Why(record);
    // curl picks the method from its options: GET by default, POST for -d, HEAD for -I.
    const QString method = record["method"].toString();
    EXPECT_EQ(record["request_line"].toString(), method + " " + target + " HTTP/1.1");
    EXPECT_EQ(record["host"].toString(), HttpsAuthority());
    EXPECT_EQ(record["path"].toString(), request.path);
    EXPECT_EQ(record["query"].toString(), request.query);
    // Compared as raw bytes. GET, DELETE and HEAD must arrive with an empty body.
    EXPECT_TRUE(QByteArray::fromBase64(record["body_b64"].toString().toLatin1()) == request.body)
        << record["body"].toString().toStdString();
    if (method == "HEAD") {
      // The server's reply to a HEAD has no body (RFC 9110 section 9.3.2).
      EXPECT_EQ(result.output, HeadOf(ReplyOf(record)) + "\r\n\r\n");
    } else {
      EXPECT_EQ(result.output, ReplyOf(record));
    }
  }
}

TEST_F(PassthroughTest, EachSignatureMethodAndARealm) {
  ASSERT_NO_FATAL_FAILURE(StartHttpsServer());
  struct Variant {
    const char* name;
    QString setting;
    QString method;
    QString realm;  // empty when none is sent
  };
  // Each variant adds one settings line. The first two change the signature method. The third adds
  // a realm and expects HMAC-SHA1.
  const Variant variants[] = {
      {"HMAC-SHA256", "SIGNATURE_METHOD=HMAC-SHA256", "HMAC-SHA256", ""},
      {"PLAINTEXT", "SIGNATURE_METHOD=PLAINTEXT", "PLAINTEXT", ""},
      {"a realm", "REALM=Photos of Pellix", "HMAC-SHA1", "Photos of Pellix"},
  };
  for (const Variant& variant : variants) {
    SCOPED_TRACE(variant.name);
    // A new proxy per variant, each on its own proxyN.ini file.
    TForm1* proxy = StartPassthroughProxy({variant.setting});
    ASSERT_NE(proxy, nullptr);
    // A form body and a query, so both take part in the signature.
    const CurlResult result = Curl(proxy, User() + QStringList{"-d", "name=a+b&mode=caf%C3%A9"},
                                   "/1.1/lists/create.json?x=1");
    ASSERT_EQ(result.exitCode, 0) << result.errors.toStdString();
    const QJsonObject record = NextRequest();
    EXPECT_TRUE(record["verified"].toBool()) << Why(record);
    EXPECT_EQ(record["signature_method"].toString(), variant.method);
    EXPECT_EQ(record["realm"].toString(), variant.realm);
    EXPECT_EQ(result.output, ReplyOf(record));
  }
}

TEST_F(PassthroughTest, RefusedRequestsNeverReachTheApi) {
  ASSERT_NO_FATAL_FAILURE(StartHttpsServer());
  TForm1* proxy = StartPassthroughProxy();
  ASSERT_NE(proxy, nullptr);

  struct Refusal {
    const char* name;
    QStringList curl;
    LocalReply reply;
  };
  // Both refusals are answered locally. --request-target replaces the target curl puts in its
  // request line.
  const Refusal refusals[] = {
      {"a wrong password", User("wrong"), LocalReply::WrongCredential},
      {"an absolute target naming another host",
       User() +
           QStringList{"--request-target", "https://api.example.com/1.1/account/settings.json"},
       LocalReply::BadRequest},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    const CurlResult result = Curl(proxy, refusal.curl, "/1.1/account/settings.json");
    ASSERT_EQ(result.exitCode, 0) << result.errors.toStdString();
    EXPECT_EQ(result.output, LocalReplyBytes(refusal.reply));
  }

  // An absolute target naming the API itself goes on in origin form; it is
  // the first request the server reads.
  const CurlResult result =
      Curl(proxy,
           User() + QStringList{"--request-target",
                                "https://" + HttpsAuthority() + "/1.1/account/settings.json?a=1"},
           "/");
  ASSERT_EQ(result.exitCode, 0) << result.errors.toStdString();
  const QJsonObject record = NextRequest();
  EXPECT_TRUE(record["verified"].toBool()) << Why(record);
  // The proxy forwards the target in origin form and keeps its query.
  EXPECT_EQ(record["request_line"].toString(), "GET /1.1/account/settings.json?a=1 HTTP/1.1");
  EXPECT_EQ(result.output, ReplyOf(record));
}

}  // namespace
}  // namespace pellix::e2e
