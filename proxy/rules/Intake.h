#pragma once
// The intake of one local connection: when the text gathered from it holds a
// whole request, and the local replies it may get instead of a forward.
// Plain functions over bytes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/rules/LocalReply.h"

namespace pellix::proxy {

// ---- Completion of the text gathered from one local connection -------------

enum class Completion {
  Incomplete,      // wait for more text
  Complete,        // requestLength bytes form one request
  LengthRequired,  // chunked request: answer 411, drop requestLength bytes
  TooLarge,        // can never complete: answer 413, drop the whole buffer
  BadRequest,      // a malformed header block or request length: 400
};

struct CompletionResult {
  Completion state = Completion::Incomplete;
  // Bytes at the start of the buffer that belong to this request (leading empty
  // lines included); the rest of the buffer starts the next request.
  std::size_t requestLength = 0;
  // Incomplete, the header block has arrived with "Expect: 100-continue" and
  // nothing of the body yet (RFC 9110 section 10.1.1).
  bool expectsContinue = false;
};

// How far a request's header block (leading empty lines included) may reach
// before the request is refused as too large.
inline constexpr std::size_t kMaxHeaderBlock = 16 * 1024;

// Until its credential has passed, a request is read at most this much at a
// time, and only up to its header block (a refused body is read and dropped),
// so a connection without a credential holds at most twice this much.
inline constexpr std::size_t kReadBeforeCredential = kMaxHeaderBlock;
inline constexpr std::size_t kMaxHeldBeforeCredential = kMaxHeaderBlock + kReadBeforeCredential;

// How many bytes after the first "\r\n" of the blank-line mark a status update
// may reach: the second mark must end within them, and so must a Content-Length body.
inline constexpr std::size_t kBodyWindow = 9999;

// The largest Content-Length body of a request that is passed through.
inline constexpr std::size_t kMaxPassthroughBody = 1024 * 1024;

// Which requests a connection expects.
enum class RequestShape {
  StatusUpdate,  // a POST whose body ends at its Content-Length or at a second "\r\n\r\n"
  AnyRequest,    // any method; the body is framed by Content-Length alone
};

// What is left of a refused request's body, read and dropped as it comes
// rather than held: the request's own framing says where it ends, so the
// connection can go on to the next request.
class BodyDrain {
 public:
  // A body of exactly this many bytes (Content-Length).
  static BodyDrain Counted(std::size_t bytes);
  // A status update's body without Content-Length: it ends with a second
  // "\r\n\r\n", which may share the header block's last "\r\n" and must end
  // within the window's bytes of body.
  static BodyDrain ToSecondMark(std::size_t window);

  // How many of these bytes, which follow those taken before, belong to the body.
  std::size_t Take(std::string_view bytes);
  // The body has ended.
  bool Done() const { return done_; }
  // The window has passed without the body's end: what follows cannot be framed.
  bool Overrun() const { return overrun_; }

 private:
  bool counted_ = true;
  std::size_t left_ = 0;  // bytes the body may still have
  int matched_ = 2;       // bytes of "\r\n\r\n" matched so far
  bool done_ = false;
  bool overrun_ = false;
};

// Decides what the buffer (everything gathered since the last request on this
// connection) holds. Fed the buffer as it grows, it resumes where it stopped,
// so each byte is looked at about once; the answer at every length is that for
// the prefix.
//
// Leading "\r\n" pairs are skipped (RFC 9112 section 2.2); they count in
// requestLength. From the request line on, with a the offset of the first
// "\r\n\r\n" (the header block ends at a + 4):
//  - no such mark: Incomplete, or TooLarge once the buffer holds kMaxHeaderBlock
//    bytes (no mark can end within the bound any more);
//  - the header block ends beyond kMaxHeaderBlock: TooLarge;
//  - a malformed header block: BadRequest, requestLength = end of the header
//    block. Malformed are a bare CR, a bare LF or a NUL (RFC 9112 section
//    2.2); a line of blanks alone; a line after the first that begins with a
//    blank (obs-fold, section 5.2); a line that is neither a field ("name:"
//    with a token name) nor a request line ("method SP target SP version",
//    no other blank, section 3), the request line being the first line and,
//    for a status update, any line beginning "POST"; a Content-Length whose
//    value is not all digits (a sign, a list, blanks inside), or two
//    Content-Length lines of different values (section 6.3);
//  - a Transfer-Encoding header (any case, any value, empty too):
//    LengthRequired, requestLength = end of the header block (the coded body
//    that follows cannot be framed);
//  - Content-Length (name in any case, equal repeats are one): Complete at the
//    end of its body, and at no earlier blank line; TooLarge at once when that
//    end lies beyond the bound (a + kBodyWindow for a status update,
//    kMaxPassthroughBody bytes of body for any request);
//  - no Content-Length, and either any request or no line of the header block
//    beginning "POST" (after trimming; such a line becomes the request line when
//    rewritten): Complete at the end of the header block (a GET has no body);
//  - otherwise Complete at the end of a second "\r\n\r\n" lying wholly within
//    a + 1 .. a + kBodyWindow (it may share the first mark's last "\r\n"), and
//    TooLarge once those bytes have all arrived without one.
// TooLarge reports requestLength = the whole buffer.
class RequestCompletion {
 public:
  explicit RequestCompletion(RequestShape shape = RequestShape::StatusUpdate) : shape_(shape) {}

  CompletionResult Test(std::string_view buffer);
  // The decided request has been taken off the buffer (or the buffer emptied).
  void Reset();

  // After a Test that answered Incomplete or Complete: the offset just past
  // the header block's blank line, or 0 while the header block has not ended.
  std::size_t HeaderEnd() const { return headerEnd_; }
  // The header block holds "Expect: 100-continue".
  bool ExpectsContinue() const { return expectsContinue_; }
  // After a Test that answered Incomplete with a HeaderEnd: the body still to
  // come, from its first byte, for a request refused before its body is read.
  BodyDrain RestOfBody() const;

 private:
  RequestShape shape_;
  std::size_t start_ = 0;  // first byte after the leading empty lines
  bool startKnown_ = false;
  std::size_t markScan_ = 0;                           // no "\r\n\r\n" starts before this offset
  std::size_t headerEnd_ = 0;                          // 0 until the header block has arrived
  Completion headerVerdict_ = Completion::Incomplete;  // decided by the header block alone
  std::optional<std::size_t> contentLength_;
  bool post_ = false;
  bool expectsContinue_ = false;
  std::size_t secondScan_ = 0;  // no second mark starts before this offset
};

// The whole test at once, for a buffer seen for the first time.
CompletionResult TestCompletion(std::string_view buffer,
                                RequestShape shape = RequestShape::StatusUpdate);

// The interim reply that lets a client waiting on "Expect: 100-continue" send its body.
inline constexpr std::string_view kContinueReply = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace pellix::proxy
