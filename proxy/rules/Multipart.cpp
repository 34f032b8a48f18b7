/*
 * Locates multipart/form-data parts through ByteSource reads alone, so memory and file bodies take
 * the same path. ReadMultipartParts finds the first dash-boundary, then for each part seeks the
 * next CRLF-led delimiter with Find, splits header from content, parses the header with
 * ReadPartHeader and records the content's range, until a delimiter followed by "--" ends the
 * form.
 */
#include "proxy/rules/Multipart.h"

#include <algorithm>

#include "common/AsciiText.h"
#include "proxy/rules/Forms.h"

namespace pellix::proxy {

namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::uint64_t kNotFound = UINT64_MAX;

// The first offset at or after from where needle begins, read a window at a
// time, each window overlapping the last by all but one byte of the needle.
std::uint64_t Find(const ByteSource& body, std::string_view needle, std::uint64_t from,
                   std::size_t searchWindow) {
  const std::uint64_t size = body.Size();
  while (from < size && size - from >= needle.size()) {
    // Reading at least twice the needle keeps every step forward by one byte or more.
    const std::string window = body.Read(from, std::max(searchWindow, needle.size() * 2));
    const std::size_t found = window.find(needle);
    if (found != std::string::npos) return from + found;
    if (from + window.size() >= size) break;
    // With a 10-byte needle and a 262144-byte window the next read starts 262135 bytes on, so a
    // needle cut by the window's end is seen whole the next time.
    from += window.size() - (needle.size() - 1);
  }
  return kNotFound;
}

// After a boundary: optional blanks, then CRLF. The offset after the CRLF.
std::optional<std::uint64_t> SkipPaddingAndCrLf(const ByteSource& body, std::uint64_t at) {
  // Padding beyond 254 blanks leaves no CRLF in the 256 bytes read, and the boundary is refused.
  const std::string window = body.Read(at, 256);
  std::size_t i = 0;
  while (i < window.size() && IsHttpBlank(window[i])) ++i;
  if (std::string_view(window).substr(i, 2) != kCrLf) return std::nullopt;
  return at + i + 2;
}

}  // namespace

std::string MemoryBytes::Read(std::uint64_t offset, std::size_t length) const {
  if (offset >= bytes_.size()) return {};
  return std::string(bytes_.substr(static_cast<std::size_t>(offset), length));
}

std::optional<std::vector<MultipartPart>> ReadMultipartParts(std::string_view contentType,
                                                             const ByteSource& body,
                                                             std::size_t searchWindow) {
  if (!IsMultipartFormData(contentType)) return std::nullopt;
  // The dereference assumes an accepted Content-Type has a boundary. For boundary "xyz" the
  // delimiter is CRLF then "--xyz"; only the first boundary may lack the CRLF.
  const std::string dashBoundary = "--" + *MultipartBoundary(contentType);
  const std::string delimiter = std::string(kCrLf) + dashBoundary;
  const std::uint64_t size = body.Size();

  // The first dash-boundary opens the body or follows the preamble's CRLF.
  std::uint64_t at = 0;
  if (body.Read(0, dashBoundary.size()) == dashBoundary) {
    at = dashBoundary.size();
  } else {
    const std::uint64_t found = Find(body, delimiter, 0, searchWindow);
    if (found == kNotFound) return std::nullopt;
    at = found + delimiter.size();
  }
  std::optional<std::uint64_t> partStart = SkipPaddingAndCrLf(body, at);
  if (!partStart) return std::nullopt;

  std::vector<MultipartPart> parts;
  while (true) {
    // Checked before each part, so 64 parts pass and a 65th fails the whole form.
    if (parts.size() == kMaxParts) return std::nullopt;
    const std::uint64_t end = Find(body, delimiter, *partStart, searchWindow);
    if (end == kNotFound) return std::nullopt;  // no closing delimiter
    // The header lines, then a blank line; a part of header lines alone has
    // empty content.
    const std::uint64_t partLength = end - *partStart;
    const std::string head =
        body.Read(*partStart, static_cast<std::size_t>(std::min<std::uint64_t>(
                                  partLength, kMaxPartHeader + kCrLf.size() * 2)));
    std::size_t headerLength = 0;
    std::uint64_t contentStart = end;
    if (head.starts_with(kCrLf)) {
      contentStart = *partStart + 2;
    } else if (const std::size_t blank = head.find("\r\n\r\n"); blank != std::string::npos) {
      // The header keeps its last line's CRLF but not the blank line.
      headerLength = blank + 2;
      contentStart = *partStart + blank + 4;
    } else if (partLength == head.size() && head.ends_with(kCrLf)) {
      headerLength = head.size();
    } else {
      return std::nullopt;
    }
    if (headerLength > kMaxPartHeader) return std::nullopt;
    std::optional<PartHeader> header =
        ReadPartHeader(std::string_view(head).substr(0, headerLength));
    if (!header) return std::nullopt;
    parts.push_back(MultipartPart{std::move(header->name), std::move(header->filename),
                                  std::move(header->contentType), contentStart,
                                  end - contentStart});
    at = end + delimiter.size();
    if (body.Read(at, 2) == "--") {
      at += 2;
      const std::string tail = body.Read(at, 256);
      std::size_t i = 0;
      while (i < tail.size() && IsHttpBlank(tail[i])) ++i;
      // The epilogue, if any, starts after a CRLF.
      if (at + i != size && std::string_view(tail).substr(i, 2) != kCrLf) return std::nullopt;
      return parts;
    }
    partStart = SkipPaddingAndCrLf(body, at);
    if (!partStart) return std::nullopt;
  }
}

std::string PartText(const ByteSource& body, const MultipartPart& part, std::size_t most) {
  return body.Read(part.offset,
                   static_cast<std::size_t>(std::min<std::uint64_t>(part.length, most)));
}

}  // namespace pellix::proxy
