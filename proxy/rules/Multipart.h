#pragma once
// multipart/form-data bodies (RFC 7578 over RFC 2046 section 5.1) read where
// they lie, in memory or in a file: each part's header and the byte range of
// its content, so a large file part is never copied whole. Plain functions
// over bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellix::proxy {

// Bytes read by offset: a request body held in memory or spooled to a file.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t Size() const = 0;
  // Up to length bytes from offset; fewer only at the end.
  virtual std::string Read(std::uint64_t offset, std::size_t length) const = 0;
};

class MemoryBytes final : public ByteSource {
 public:
  explicit MemoryBytes(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t Size() const override { return bytes_.size(); }
  std::string Read(std::uint64_t offset, std::size_t length) const override;

 private:
  std::string_view bytes_;
};

struct MultipartPart {
  std::string name;
  std::optional<std::string> filename;  // a file part; none for a field
  std::string contentType;              // as the part named it; empty when not
  std::uint64_t offset = 0;             // the content's first byte in the body
  std::uint64_t length = 0;
};

// A part's header may reach this far; a form holds at most kMaxParts parts.
inline constexpr std::size_t kMaxPartHeader = 16 * 1024;
inline constexpr std::size_t kMaxParts = 64;

// The parts in body order, under the grammar ReadMultipartForm (proxy/rules/Forms.h)
// keeps, file parts allowed; none when the body breaks it, the Content-Type is
// not multipart/form-data with a boundary, a part's header reaches beyond
// kMaxPartHeader, or there are more than kMaxParts parts. The body is searched
// searchWindow bytes at a time (at least twice the delimiter's length).
inline constexpr std::size_t kSearchWindow = 256 * 1024;
std::optional<std::vector<MultipartPart>> ReadMultipartParts(
    std::string_view contentType, const ByteSource& body, std::size_t searchWindow = kSearchWindow);

// A part's content as text, at most most bytes of it.
std::string PartText(const ByteSource& body, const MultipartPart& part,
                     std::size_t most = 64 * 1024);

}  // namespace pellix::proxy
