#pragma once
// What a file part holds, told from its own first bytes rather than from the
// name or type its sender gave it, and the sizes X takes of each kind.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pellix::proxy {

enum class MediaKind { Unknown, Jpeg, Png, Gif, Webp, Mp4 };

// How many of a file's first bytes SniffMedia looks at.
inline constexpr std::size_t kSniffBytes = 16;

// JPEG (FF D8 FF), PNG (its eight-byte signature), GIF ("GIF87a", "GIF89a"),
// WebP ("RIFF", four bytes, "WEBP"), MP4 (an ISO base media file: a first box
// of type "ftyp" and size 8 or more); anything else is Unknown.
MediaKind SniffMedia(std::string_view head);

// "image/jpeg", "image/png", "image/gif", "image/webp", "video/mp4"; empty for Unknown.
std::string_view MimeTypeOf(MediaKind kind);
// X's media_category: "tweet_image", "tweet_gif", "tweet_video"; empty for Unknown.
std::string_view CategoryOf(MediaKind kind);
// The largest file X takes: 5 MB an image, 15 MB a GIF, 512 MB a video.
std::uint64_t SizeLimitOf(MediaKind kind);
// GIFs and videos go up in segments (initialize, append, finalize); images in one request.
bool IsSegmented(MediaKind kind);

// The largest file of any kind.
inline constexpr std::uint64_t kLargestMedia = 512ull * 1024 * 1024;

}  // namespace pellix::proxy
