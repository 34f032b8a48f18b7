// The media kind told from a file's own first bytes.

#include <gtest/gtest.h>

#include <string>

#include "proxy/rules/MediaKind.h"
#include "tests/support/NamedCases.h"

namespace pellix::proxy {
namespace {

using test::PrintTo;
using namespace std::string_literals;

// The eight-byte PNG signature followed by the length and type of an IHDR chunk; the bytes after
// that are ones the sniffing should not need.
const std::string kPng = "\x89PNG\r\n\x1A\n\0\0\0\rIHDR\r\n--XY"s;

struct SniffCase {
  const char* name;
  std::string head;
  // Unknown is the answer when no recognised kind matches.
  MediaKind kind;
};

class SniffTest : public ::testing::TestWithParam<SniffCase> {};

TEST_P(SniffTest, TellsTheKindFromTheBytes) {
  EXPECT_EQ(SniffMedia(GetParam().head), GetParam().kind);
}

// The near misses matter: ftyp at offset 4 counts as MP4 with a box size of 1, but not when the
// size is 4, which is below the box's own eight-byte header; RIFF needs WEBP rather than WAVE, and
// a cut signature or empty head gives Unknown.
INSTANTIATE_TEST_SUITE_P(
    Heads, SniffTest,
    ::testing::Values(SniffCase{"Jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, MediaKind::Jpeg},
                      SniffCase{"Png", kPng, MediaKind::Png},
                      SniffCase{"Gif87", "GIF87a\x01\0", MediaKind::Gif},
                      SniffCase{"Gif89", "GIF89a\x01\0", MediaKind::Gif},
                      SniffCase{"Webp", "RIFF\x24\0\0\0WEBPVP8 "s, MediaKind::Webp},
                      SniffCase{"Mp4",
                                "\0\0\0\x20"
                                "ftypisom\0\0\x02\0"s,
                                MediaKind::Mp4},
                      SniffCase{"Mp4LargeSize",
                                "\0\0\0\x01"
                                "ftypmp42"s,
                                MediaKind::Mp4},
                      SniffCase{"FtypOfSizeFour",
                                "\0\0\0\x04"
                                "ftypisom"s,
                                MediaKind::Unknown},
                      SniffCase{"RiffWave", "RIFF\x24\0\0\0WAVEfmt "s, MediaKind::Unknown},
                      SniffCase{"PngCut", "\x89PNG\r\n", MediaKind::Unknown},
                      SniffCase{"Text", "status text", MediaKind::Unknown},
                      SniffCase{"Empty", "", MediaKind::Unknown}),
    test::CaseName());

}  // namespace
}  // namespace pellix::proxy
