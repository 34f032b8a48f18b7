// oauth_pellix with ROUTE=x-v2 passing a 100 MB video to the fake API server:
// the body is spooled to a private file that has no name, the upload goes in
// segments, and the program's resident memory stays near what it was idle.

#include <sys/stat.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QTimer>
#include <algorithm>
#include <optional>

#include "tests/proxy/ProxyProgram.h"
#include "tests/support/FakeApiServerProcess.h"
#include "tests/support/Programs.h"
#include "tests/support/TempFolder.h"

namespace pellix::proxy {
namespace {

// VmRSS of a process, in bytes; 0 when it cannot be read.
qint64 ResidentBytes(qint64 pid) {
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith("VmRSS:"))
      return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
  }
  return 0;
}

// The modes of the process's open files whose link names the media spool.
std::vector<mode_t> SpoolFileModes(qint64 pid, bool* deleted) {
  std::vector<mode_t> modes;
  const QString folder = QStringLiteral("/proc/%1/fd").arg(pid);
  for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::System)) {
    const QString link = QFile::symLinkTarget(folder + "/" + name);
    if (!link.contains(QLatin1String("pellix-media-"))) continue;
    *deleted = *deleted || link.endsWith(QLatin1String("(deleted)"));
    struct stat info {};
    if (::stat(QFile::encodeName(folder + "/" + name).constData(), &info) == 0) {
      modes.push_back(info.st_mode & 0777);
    }
  }
  return modes;
}

class MainMediaTest : public ProxyProgramTest {};

TEST_F(MainMediaTest, AHundredMegabyteVideoPassesWithinSixteenMebibytesOfIdle) {
  ASSERT_NO_FATAL_FAILURE(WriteSettings(ProgramUserSection()));
  test::FakeApiServerProcess api(SettingsPath(), {"--media-polls", "0"});
  ASSERT_TRUE(api.WaitListening());
  ASSERT_NO_FATAL_FAILURE(WriteSettings(
      ProgramUserSection() + "[SYSTEM]\r\nPORT=0\r\nROUTE=x-v2\r\nAPI_URL=http://127.0.0.1:" +
      QByteArray::number(api.Port()) + "\r\n"));
  test::TempFolder spool;
  test::TempFolder files;
  ASSERT_TRUE(spool.Valid() && files.Valid());
  // The sanitizer's quarantine keeps freed blocks resident for a while; what
  // is measured here is what the proxy itself holds.
  extraEnvironment_ = {"TMPDIR=" + spool.Path(),
                       "ASAN_OPTIONS=" + qEnvironmentVariable("ASAN_OPTIONS") +
                           ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"};
  ASSERT_NO_FATAL_FAILURE(StartProgram());
  const quint16 port = WaitForListeningPort();
  ASSERT_NE(port, 0) << errors_.toStdString();

  // curl to its end, however long a loaded machine takes.
  const auto post = [&](const QString& file, const QString& status) {
    QProcess curl;
    curl.start(QStringLiteral(CURL_PROGRAM),
               QStringList{"-q"} + test::CurlTransferOptions() +
                   QStringList{
                       "--max-time", "300", "-u", "user:pass", "-F", "status=" + status, "-F",
                       "media[]=@" + file,
                       test::LocalUrl(port, QStringLiteral("/1/statuses/update_with_media.json"))});
    test::CurlResult result;
    if (test::WaitUntil([&curl] { return curl.state() == QProcess::NotRunning; },
                        std::chrono::minutes(5))) {
      result.exitCode = curl.exitStatus() == QProcess::NormalExit ? curl.exitCode() : -1;
    }
    result.output = curl.readAllStandardOutput();
    result.errors = curl.readAllStandardError();
    return result;
  };
  // A first picture post, so that what the proxy loads on its first upload
  // counts as idle.
  QFile picture(files.FilePath(QStringLiteral("p.png")));
  ASSERT_TRUE(picture.open(QIODevice::WriteOnly));
  picture.write(QByteArray("\x89PNG\r\n\x1A\n", 8) + QByteArray(20000, 'p'));
  picture.close();
  ASSERT_TRUE(post(picture.fileName(), QStringLiteral("warm up")).output.contains(" 200 OK"));
  const qint64 idle = ResidentBytes(proxy_.processId());
  ASSERT_GT(idle, 0);

  constexpr qint64 kSize = 100 * 1000 * 1000;
  QFile video(files.FilePath(QStringLiteral("film.mp4")));
  ASSERT_TRUE(video.open(QIODevice::WriteOnly));
  QCryptographicHash digest(QCryptographicHash::Sha256);
  QByteArray block = QByteArray(
      "\0\0\0\x20"
      "ftypisom\0\0\x02\0isomiso2",
      24);
  block += QByteArray(1024 * 1024 - block.size(), 'v');
  for (qint64 written = 0; written < kSize;) {
    const QByteArray piece =
        block.left(static_cast<qsizetype>(std::min<qint64>(block.size(), kSize - written)));
    video.write(piece);
    digest.addData(piece);
    written += piece.size();
    block[30] = static_cast<char>(written);  // no two blocks alike
  }
  video.close();

  qint64 peak = idle;
  bool spooled = false;
  bool deleted = false;
  std::vector<mode_t> modes;
  QTimer sampler;
  QObject::connect(&sampler, &QTimer::timeout, [&] {
    peak = std::max(peak, ResidentBytes(proxy_.processId()));
    for (mode_t mode : SpoolFileModes(proxy_.processId(), &deleted)) {
      spooled = true;
      modes.push_back(mode);
    }
  });
  sampler.start(10);
  const test::CurlResult result = post(video.fileName(), QStringLiteral("a long film"));
  sampler.stop();
  ASSERT_EQ(result.exitCode, 0) << result.errors.toStdString();
  EXPECT_TRUE(result.output.contains("HTTP/1.1 200 OK\r\n")) << result.output.toStdString();

  // The stand-in got every byte, in segments of at most 2 MiB.
  std::optional<QJsonObject> finalize;
  int appends = 0;
  for (const QJsonObject& record : api.Records()) {
    if (record["path"].toString().endsWith("/append")) {
      ++appends;
      EXPECT_LE(record["media"].toObject()["length"].toInteger(), 2 * 1024 * 1024);
      EXPECT_TRUE(record["verified"].toBool()) << record["reason"].toString().toStdString();
    }
    if (record["path"].toString().endsWith("/finalize")) finalize = record;
  }
  EXPECT_EQ(appends, 48);
  ASSERT_TRUE(finalize);
  EXPECT_EQ((*finalize)["media"].toObject()["sha256"].toString().toLatin1(),
            digest.result().toHex());

  RecordProperty("idle_rss", std::to_string(idle));
  RecordProperty("peak_rss", std::to_string(peak));
  EXPECT_LE(peak - idle, 16 * 1024 * 1024) << "idle " << idle << ", peak " << peak;
  EXPECT_TRUE(spooled);
  EXPECT_TRUE(deleted);
  for (mode_t mode : modes) EXPECT_EQ(mode, 0600u);
  // Nothing is left: no open spool file, nothing in the folder. The reply
  // can reach the client a moment before the last upload call lets go of the
  // body, so the file is waited for rather than looked at once.
  bool stillDeleted = false;
  EXPECT_TRUE(
      test::WaitUntil([&] { return SpoolFileModes(proxy_.processId(), &stillDeleted).empty(); }));
  EXPECT_TRUE(QDir(spool.Path()).isEmpty());
}

}  // namespace
}  // namespace pellix::proxy
