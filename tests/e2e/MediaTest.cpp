// Pictures and video through the x-v2 route, end to end: curl posts a form
// with a file to the proxy window, which uploads it to the fake API server
// (each request's signature judged by oauthlib) and then posts naming the
// media; the server records the SHA-256 of every byte it was given.

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>

#include "tests/e2e/Rig.h"

namespace pellix::e2e {
namespace {

// Fixture for the x-v2 route over HTTPS. It keeps the SHA-256 of each file it writes, so a test
// can compare it with the digest the fake server records of the bytes it was given.
class XV2MediaTest : public RigTest {
 protected:
  // HttpsApi() leads the proxy to the HTTPS fake server, and the ROUTE line is added after it.
  // Like StartProxy, this returns null when the proxy did not start.
  proxy::TForm1* StartV2Proxy() { return StartProxy(HttpsApi() + QStringList{"ROUTE=x-v2"}); }

  // A file of this head and random bytes up to size.
  QString MakeFile(const QString& name, const QByteArray& head, qsizetype size) {
    // The file starts as the head. For example, kPngHead (16 bytes) with a size of 3000 leaves
    // 2984 bytes to fill at random.
    QByteArray bytes = head;
    bytes.reserve(size);
    // Seeded with the size, so a file of a given size has the same bytes on every run.
    QRandomGenerator random(static_cast<quint32>(size));
    // Each round adds up to four bytes of one random word, and the min trims the last word so the
    // file ends at exactly size. For 5 * 1024 * 1024 + 1 = 5,242,881 bytes after a 16-byte head,
    // 5,242,865 bytes are left, and the last round adds 1 byte.
    while (bytes.size() < size) {
      const quint32 word = random.generate();
      bytes.append(reinterpret_cast<const char*>(&word),
                   std::min<qsizetype>(4, size - bytes.size()));
    }
    // EXPECT rather than ASSERT: an ASSERT macro can only be used in a function that returns void,
    // and this one returns the path.
    QFile file(folder_.FilePath(name));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    // The digest covers exactly the bytes written, as lower-case hex from toHex. It is keyed by
    // name, and the tests compare it with the server's "sha256" taken as Latin-1 bytes.
    digests_[name] = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
    // The full path, for curl's part=@path.
    return file.fileName();
  }

  // The reply curl got, without an interim 100 Continue.
  static QByteArray FinalReply(QByteArray output) {
    while (output.startsWith("HTTP/1.1 100")) output.remove(0, output.indexOf("\r\n\r\n") + 4);
    // Each interim 100 head is cut up to and including its blank line (indexOf + 4 skips the
    // "\r\n\r\n"). What remains starts at the final status line.
    return output;
  }

  // A record of the fake server: verified, for this method and path.
  QJsonObject NextMediaRequest(const char* method, const QString& path) {
    // NextRequest already passes over handshake records and GET /2/users/me. When no request came,
    // it returns an empty object, and every check below then fails.
    const QJsonObject record = NextRequest();
    // The fake server's own verdict on the signature; its reason is printed when the check fails.
    EXPECT_TRUE(record["verified"].toBool()) << record["reason"].toString().toStdString();
    EXPECT_EQ(record["method"].toString(), method);
    EXPECT_EQ(record["path"].toString(), path);
    return record;
  }

  // After a refusal: the next request the server sees is this text post.
  void ExpectNothingReachedTheServer(proxy::TForm1* proxy, const QString& text) {
    // A plain text post through the same proxy. If a refused upload had reached the server,
    // NextRequest would return that upload's record first, and the path check below would fail.
    const CurlResult result = Curl(proxy, User() + QStringList{"-d", "status=" + text},
                                   QStringLiteral("/1/statuses/update.json"));
    // This is a fatal failure inside a helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
    // to stop the test.
    ASSERT_EQ(result.exitCode, 0) << result.errors.toStdString();
    const QJsonObject record = NextRequest();
    EXPECT_EQ(record["path"].toString(), "/2/tweets");
    EXPECT_EQ(record["json"].toObject()["text"].toString(), text);
  }

  // Maps a file name to the hex digest of its bytes. MakeFile writes these entries and the tests
  // read them.
  std::map<QString, QByteArray> digests_;
};

// The first bytes of each picture file. The explicit length keeps the embedded zero bytes, where
// the char* constructor alone would stop at the first one.
const QByteArray kPngHead("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16);
// The first bytes of the video file, with its length given for the same reason.
const QByteArray kMp4Head(
    "\0\0\0\x20"
    "ftypisom\0\0\x02\0isomiso2",
    24);

TEST_F(XV2MediaTest, APicturePostUploadsTheExactBytesThenPostsNamingThem) {
  ASSERT_NO_FATAL_FAILURE(StartHttpsServer());
  proxy::TForm1* proxy = StartV2Proxy();
  ASSERT_NE(proxy, nullptr);

  struct Post {
    const char* name;
    QString path;
    QString part;
    qsizetype size;  // a small form goes the usual road first, a large one is taken at its head
  };
  // Two form shapes: update_with_media with a media[] part, and update with a media part. Both
  // must end as one upload followed by one post that names it.
  const Post posts[] = {
      {"update_with_media, media[], .xml", "/1/statuses/update_with_media.xml", "media[]",
       300 * 1000},
      {"update with a file part, .json", "/1/statuses/update.json", "media", 3000},
  };
  for (const Post& post : posts) {
    SCOPED_TRACE(post.name);
    // The size in the name gives each case its own file and its own digests_ entry, for example
    // photo300000.png and photo3000.png.
    const QString name = QStringLiteral("photo%1.png").arg(post.size);
    const QString photo = MakeFile(name, kPngHead, post.size);
    // The ü, & and + check that the status part survives both the form and the JSON body.
    const QString text = QStringLiteral("a picture, ü & + ") + post.name;
    const CurlResult result =
        Curl(proxy, User() + QStringList{"-F", post.part + "=@" + photo, "-F", "status=" + text},
             post.path);
    ASSERT_EQ(result.exitCode, 0) << result.errors.toStdString();

    // Records are read in order, so the upload must come before the post.
    const QJsonObject upload = NextMediaRequest("POST", "/2/media/upload");
    const QJsonObject media = upload["media"].toObject();
    // Equal digests mean the server got the file's bytes with nothing added, lost or changed.
    EXPECT_EQ(media["sha256"].toString().toLatin1(), digests_[name]);
    EXPECT_EQ(media["length"].toInteger(), post.size);
    EXPECT_EQ(media["category"].toString(), "tweet_image");

    const QJsonObject tweet = NextMediaRequest("POST", "/2/tweets");
    EXPECT_EQ(tweet["json"].toObject()["text"].toString(), text);
    // The post names exactly one media id, the one the upload record carries.
    EXPECT_EQ(tweet["json"].toObject()["media"].toObject()["media_ids"].toArray(),
              QJsonArray{media["id"]});
    EXPECT_EQ(tweet["media_ready"].toArray(), QJsonArray{true});

    const QByteArray reply = FinalReply(result.output);
    EXPECT_TRUE(reply.startsWith("HTTP/1.1 200 OK\r\n")) << reply.toStdString();
    // The post id comes from the server's raw reply: the body after the first blank line, parsed
    // as JSON, at data.id.
    const QString postId =
        QJsonDocument::fromJson(tweet["reply"].toString().toUtf8().mid(
                                    tweet["reply"].toString().toUtf8().indexOf("\r\n\r\n") + 4))
            .object()["data"]
            .toObject()["id"]
            .toString();
    EXPECT_FALSE(postId.isEmpty());
    // The client's reply body must carry that id, whether it is in the .xml form or the .json
    // form.
    EXPECT_TRUE(BodyOf(reply).contains(postId.toLatin1())) << reply.toStdString();
  }
}

TEST_F(XV2MediaTest, AVideoGoesInSegmentsAndWaitsForProcessing) {
  // With these server options, the checks below expect exactly two status polls before the post.
  ASSERT_NO_FATAL_FAILURE(StartHttpsServer({"--media-polls", "1", "--media-check-after", "0"}));
  proxy::TForm1* proxy = StartV2Proxy();
  ASSERT_NE(proxy, nullptr);
  // 6,000,000 bytes in segments of at most 2 MiB (2,097,152 bytes) needs at least three, since two
  // hold only 4,194,304 bytes.
  constexpr qsizetype kSize = 6 * 1000 * 1000;
  const QString video = MakeFile(QStringLiteral("film.mp4"), kMp4Head, kSize);
  const CurlResult result =
      Curl(proxy, User() + QStringList{"-F", "status=a film", "-F", "media[]=@" + video},
           QStringLiteral("/1/statuses/update_with_media.json"));
  ASSERT_EQ(result.exitCode, 0) << result.errors.toStdString();

  const QJsonObject initialize = NextMediaRequest("POST", "/2/media/upload/initialize");
  // The whole initialize body is compared, so any extra key fails the check.
  EXPECT_EQ(initialize["json"].toObject(), (QJsonObject{{"media_type", "video/mp4"},
                                                        {"total_bytes", kSize},
                                                        {"media_category", "tweet_video"}}));
  // The media id from the initialize reply's data.id; every later path is built from it.
  const QString id = QJsonDocument::fromJson(BodyOf(initialize["reply"].toString().toUtf8()))
                         .object()["data"]
                         .toObject()["id"]
                         .toString();
  ASSERT_FALSE(id.isEmpty());
  qint64 appended = 0;
  // Three appends, with segment_index 0, 1 and 2, in that order.
  for (int segment = 0; segment < 3; ++segment) {
    const QJsonObject append =
        NextMediaRequest("POST", QStringLiteral("/2/media/upload/%1/append").arg(id));
    EXPECT_EQ(append["media"].toObject()["segment_index"].toInt(), segment);
    EXPECT_LE(append["media"].toObject()["length"].toInteger(), 2 * 1024 * 1024);
    appended += append["media"].toObject()["length"].toInteger();
  }
  // The lengths must add up to the file size, so no byte is dropped or sent twice.
  EXPECT_EQ(appended, kSize);
  const QJsonObject finalize =
      NextMediaRequest("POST", QStringLiteral("/2/media/upload/%1/finalize").arg(id));
  // The digest the server records at finalize must match the whole file.
  EXPECT_EQ(finalize["media"].toObject()["sha256"].toString().toLatin1(), digests_["film.mp4"]);
  // Two GET polls with command=STATUS for this id come before the post.
  for (int poll = 0; poll < 2; ++poll) {
    const QJsonObject status = NextMediaRequest("GET", "/2/media/upload");
    EXPECT_EQ(status["query"].toString(), "command=STATUS&media_id=" + id);
  }
  // The post comes only after the polls, and names the uploaded id.
  const QJsonObject tweet = NextMediaRequest("POST", "/2/tweets");
  EXPECT_EQ(tweet["json"].toObject()["media"].toObject()["media_ids"].toArray(), QJsonArray{id});
  const QByteArray reply = FinalReply(result.output);
  EXPECT_TRUE(reply.startsWith("HTTP/1.1 200 OK\r\n")) << reply.toStdString();
  // The path ends in .json, so the client gets a JSON reply that echoes the text.
  EXPECT_EQ(QJsonDocument::fromJson(BodyOf(reply)).object()["text"].toString(), "a film");
}

TEST_F(XV2MediaTest, WhatIsNoPictureOrTooLargeNeverReachesTheApi) {
  ASSERT_NO_FATAL_FAILURE(StartHttpsServer());
  proxy::TForm1* proxy = StartV2Proxy();
  ASSERT_NE(proxy, nullptr);
  struct Refusal {
    const char* name;
    QString file;
    QByteArray status;
  };
  // notes.png has a .png name but a plain-text head, and must get a 415. huge.png has a PNG head
  // and is 5,242,881 bytes, one byte past 5 MiB, and must get a 413. Both files are written before
  // any request.
  const Refusal refusals[] = {
      {"a text file", MakeFile(QStringLiteral("notes.png"), "just some notes", 20000),
       "HTTP/1.1 415 Unsupported Media Type\r\n"},
      {"a picture over 5 MB", MakeFile(QStringLiteral("huge.png"), kPngHead, 5 * 1024 * 1024 + 1),
       "HTTP/1.1 413 Payload Too Large\r\n"},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    const CurlResult result =
        Curl(proxy, User() + QStringList{"-F", "status=refused", "-F", "media[]=@" + refusal.file},
             QStringLiteral("/1/statuses/update_with_media.xml"));
    ASSERT_EQ(result.exitCode, 0) << result.errors.toStdString();
    const QByteArray reply = FinalReply(result.output);
    EXPECT_TRUE(reply.startsWith(refusal.status)) << reply.toStdString();
    // The path is .xml, so the refusal comes in the XML error form.
    EXPECT_TRUE(BodyOf(reply).contains("<error>")) << reply.toStdString();
  }
  {
    // A hand-made multipart head that declares 900,000,000 bytes but sends only "x". The empty
    // Expect header stops curl from asking for 100 Continue, so the 413 has to come from the
    // declared length alone.
    SCOPED_TRACE("a Content-Length beyond any file X takes");
    const CurlResult result = Curl(
        proxy,
        User() + QStringList{"-H", "Content-Type: multipart/form-data; boundary=b", "-H",
                             "Content-Length: 900000000", "-H", "Expect:", "--data-binary", "x"},
        QStringLiteral("/1/statuses/update_with_media.xml"));
    EXPECT_TRUE(FinalReply(result.output).startsWith("HTTP/1.1 413 "))
        << result.output.toStdString() << result.errors.toStdString();
  }
  // The next request the server sees must be this text post, which shows that none of the three
  // refused requests reached it.
  ASSERT_NO_FATAL_FAILURE(ExpectNothingReachedTheServer(proxy, QStringLiteral("after refusals")));
}

TEST_F(XV2MediaTest, FailedProcessingPostsNothing) {
  // These options make media processing fail. The client must then get a 400 that carries the
  // server's reason.
  ASSERT_NO_FATAL_FAILURE(
      StartHttpsServer({"--media-polls", "0", "--media-fail", "--media-check-after", "0"}));
  proxy::TForm1* proxy = StartV2Proxy();
  ASSERT_NE(proxy, nullptr);
  // A GIF head and 40,000 bytes. The test expects initialize, one append, finalize and one status
  // poll.
  const QString gif = MakeFile(QStringLiteral("anim.gif"), "GIF89a", 40000);
  const CurlResult result =
      Curl(proxy, User() + QStringList{"-F", "status=moving", "-F", "media=@" + gif},
           QStringLiteral("/1/statuses/update.json"));
  ASSERT_EQ(result.exitCode, 0) << result.errors.toStdString();
  // Only the first path is checked; the next two records are read just to reach the status poll.
  EXPECT_EQ(NextRequest()["path"].toString(), "/2/media/upload/initialize");
  NextRequest();  // append
  NextRequest();  // finalize
  const QJsonObject status = NextMediaRequest("GET", "/2/media/upload");
  const QByteArray reply = FinalReply(result.output);
  EXPECT_TRUE(reply.startsWith("HTTP/1.1 400 ")) << reply.toStdString();
  EXPECT_TRUE(BodyOf(reply).contains("Unsupported video format")) << reply.toStdString();
  // No /2/tweets was sent for the failed media, since the next post the server sees is this text.
  ASSERT_NO_FATAL_FAILURE(ExpectNothingReachedTheServer(proxy, QStringLiteral("after a failure")));
}

}  // namespace
}  // namespace pellix::e2e
