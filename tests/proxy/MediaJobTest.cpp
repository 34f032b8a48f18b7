// The body of a picture or video post: held in memory while small, and in a
// private file without a name once large, read back by offset the same way.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <cstdlib>
#include <string>

#include "proxy/engine/MediaJob.h"
#include "tests/support/TempFolder.h"

namespace pellix::proxy {
namespace {

// The spool files this process has open: their link texts.
QStringList SpoolLinks() {
  // Collects the link text of each descriptor whose target names a spool file, so a test can count
  // spool files and see where they live and whether they were unlinked.
  QStringList links;
  const QString folder = QStringLiteral("/proc/self/fd");
  // QDir::System is needed because the entries under /proc/self/fd are symbolic links; the
  // "pellix-media-" match keeps only spool files, not the test binary's other open files.
  for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::System)) {
    const QString link = QFile::symLinkTarget(folder + "/" + name);
    if (link.contains(QLatin1String("pellix-media-"))) links.push_back(link);
  }
  return links;
}

class MediaBodyTest : public testing::Test {
 protected:
  // Points TMPDIR at this test's own empty folder, so a spool file can only appear there and the
  // folder's emptiness shows it was unlinked.
  void SetUp() override {
    ASSERT_TRUE(spool_.Valid());
    const char* old = std::getenv("TMPDIR");
    // Both the old value and whether it existed are kept, so TearDown can restore it or unset it
    // instead of leaving TMPDIR set to an empty string.
    oldTmpdir_ = old ? old : "";
    hadTmpdir_ = old != nullptr;
    ::setenv("TMPDIR", spool_.Path().toLocal8Bit().constData(), 1);
  }
  void TearDown() override {
    if (hadTmpdir_) {
      ::setenv("TMPDIR", oldTmpdir_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  test::TempFolder spool_;
  std::string oldTmpdir_;
  bool hadTmpdir_ = false;
};

// Appends bytes whose value tells their offset, in pieces of `piece`.
std::string Fill(MediaBody& body, std::size_t size, std::size_t piece) {
  std::string all;
  for (std::size_t at = 0; at < size;) {
    std::string chunk;
    for (std::size_t i = 0; i < piece && at < size; ++i, ++at) {
      // The byte depends on the offset modulo 251, so misplaced reads show up: offset 37 gives 259
      // % 251 = 8, offset 288 gives 2016 % 251 = 8 too.
      chunk += static_cast<char>((at * 7) % 251);
    }
    EXPECT_TRUE(body.Append(chunk));
    all += chunk;
  }
  return all;
}

TEST_F(MediaBodyTest, ASmallBodyStaysInMemory) {
  MediaBody body(1000);
  // With pieces of 300, the body gets four appends, of 300, 300, 300 and 100 bytes.
  const std::string all = Fill(body, 1000, 300);
  EXPECT_FALSE(body.Spooled());
  EXPECT_EQ(body.Size(), 1000u);
  EXPECT_EQ(body.Read(250, 500), all.substr(250, 500));
  // A read running past the end is cut short: 990 plus 50 passes 1000, so only the last 10 bytes
  // come back, and a read starting at the size returns nothing.
  EXPECT_EQ(body.Read(990, 50), all.substr(990));
  EXPECT_EQ(body.Read(1000, 5), "");
  EXPECT_TRUE(SpoolLinks().isEmpty());
}

TEST_F(MediaBodyTest, ALargeBodyGoesToAFileWithoutANameReadableOnlyByItsOwner) {
  const std::size_t size = MediaBody::kHeldInMemory + 12345;
  struct Case {
    const char* name;
    std::uint64_t announced;  // 0: the body grows past the bound unannounced
  };
  // Covers both ways of reaching the file: a size announced above the bound, and an announced 0
  // where only the appends push it past kHeldInMemory.
  for (const Case c : {Case{"announced", size}, Case{"grown", 0}}) {
    SCOPED_TRACE(c.name);
    {
      MediaBody body(c.announced);
      const std::string all = Fill(body, size, 256 * 1024);
      EXPECT_TRUE(body.Spooled());
      // Once spooled, nothing stays held in memory; every byte, the early ones included, is read
      // back from the file.
      EXPECT_EQ(body.Held(), 0u);
      EXPECT_EQ(body.Size(), size);
      EXPECT_EQ(body.Read(0, 100), all.substr(0, 100));
      // This read straddles the bound, 10 bytes before it and 30 after, so it crosses the point
      // where the spill happened.
      EXPECT_EQ(body.Read(MediaBody::kHeldInMemory - 10, 40),
                all.substr(MediaBody::kHeldInMemory - 10, 40));
      EXPECT_EQ(body.Read(size - 5, 100), all.substr(size - 5));
      const QStringList links = SpoolLinks();
      ASSERT_EQ(links.size(), 1);
      EXPECT_TRUE(links.front().startsWith(spool_.Path())) << links.front().toStdString();
      // Linux appends "(deleted)" to the link of an unlinked file, which is how the file is shown
      // to have no name.
      EXPECT_TRUE(links.front().endsWith(QLatin1String("(deleted)")))
          << links.front().toStdString();
      EXPECT_TRUE(QDir(spool_.Path()).isEmpty());
      // If no descriptor matched, info stays zeroed and the mode check below fails.
      struct stat info {};
      for (const QString& name :
           QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System)) {
        const QString path = QStringLiteral("/proc/self/fd/") + name;
        if (QFile::symLinkTarget(path).contains(QLatin1String("pellix-media-"))) {
          ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
        }
      }
      EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    // Gone with the body.
    EXPECT_TRUE(SpoolLinks().isEmpty());
  }
}

}  // namespace
}  // namespace pellix::proxy
