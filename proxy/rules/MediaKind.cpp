/*
 * Tells a file's kind from the signature at its start and maps each kind to its MIME type, X
 * category, size limit and upload style; Unknown maps to empty text, a zero limit and no segments.
 */
#include "proxy/rules/MediaKind.h"

namespace pellix::proxy {

MediaKind SniffMedia(std::string_view head) {
  using namespace std::string_view_literals;
  if (head.starts_with("\xFF\xD8\xFF"sv)) return MediaKind::Jpeg;
  if (head.starts_with("\x89PNG\r\n\x1A\n"sv)) return MediaKind::Png;
  if (head.starts_with("GIF87a"sv) || head.starts_with("GIF89a"sv)) return MediaKind::Gif;
  // WebP needs twelve bytes: the four-byte tag, four size bytes left unread, then the form type.
  if (head.size() >= 12 && head.starts_with("RIFF"sv) && head.substr(8, 4) == "WEBP"sv) {
    return MediaKind::Webp;
  }
  if (head.size() >= 8 && head.substr(4, 4) == "ftyp"sv) {
    // The box's size, big-endian; 1 means a 64-bit size follows.
    std::uint32_t size = 0;
    // Leading bytes 00 00 00 20 give 32, a plausible box size; sizes 0 and 2 through 7 are not
    // taken as MP4.
    for (int i = 0; i < 4; ++i) size = size << 8 | static_cast<unsigned char>(head[i]);
    if (size == 1 || size >= 8) return MediaKind::Mp4;
  }
  return MediaKind::Unknown;
}

std::string_view MimeTypeOf(MediaKind kind) {
  switch (kind) {
    case MediaKind::Jpeg:
      return "image/jpeg";
    case MediaKind::Png:
      return "image/png";
    case MediaKind::Gif:
      return "image/gif";
    case MediaKind::Webp:
      return "image/webp";
    case MediaKind::Mp4:
      return "video/mp4";
    case MediaKind::Unknown:
      break;
  }
  return {};
}

std::string_view CategoryOf(MediaKind kind) {
  switch (kind) {
    case MediaKind::Gif:
      return "tweet_gif";
    case MediaKind::Mp4:
      return "tweet_video";
    case MediaKind::Unknown:
      return {};
    // Jpeg, Png and Webp share the image category here, as they share the 5 MB limit below.
    default:
      return "tweet_image";
  }
}

std::uint64_t SizeLimitOf(MediaKind kind) {
  constexpr std::uint64_t kMegabyte = 1024 * 1024;
  switch (kind) {
    case MediaKind::Gif:
      return 15 * kMegabyte;
    case MediaKind::Mp4:
      return kLargestMedia;
    case MediaKind::Unknown:
      return 0;
    default:
      return 5 * kMegabyte;
  }
}

bool IsSegmented(MediaKind kind) {
  return kind == MediaKind::Gif || kind == MediaKind::Mp4;
}

}  // namespace pellix::proxy
