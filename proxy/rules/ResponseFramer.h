#pragma once
// Where one HTTP/1.x reply of the API server ends, found as its bytes arrive:
// the reply goes to its client whole and no further. Plain code over bytes: no
// sockets, no Qt.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellix::proxy {

// What the request was, since it decides where some replies end.
enum class RequestKind { Ordinary, Head, Connect };

struct ParsedReply {
  int status = 0;
  std::string reason;  // reason phrase as sent
  // The final reply's fields in order, names as sent, values trimmed (an obsolete
  // folded line joins its field's value with one space). Interim replies' fields
  // and chunked trailers are not among them.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // de-chunked
};

// Finds the end of one HTTP/1.x reply as its bytes arrive (RFC 9112 section 6.3).
//
// Status line "HTTP/1.<digit> <3 digits> <reason>" (code 100..599); lines end in
// CRLF or a bare LF, any other CR or a NUL in a head line makes the reply
// unframed. Empty lines before a status line are skipped. Interim 1xx replies are
// skipped with their header blocks; 101, which no request of the proxy asks for,
// makes the reply unframed. The head (the interim replies and the final header
// block together) may take kMaxHeaderBlock bytes, so an endless run of interim
// replies is unframed too.
//
// The final reply: no body after HEAD, on 204 and 304; a 2xx reply to CONNECT ends
// at its header block (what follows is the tunnel's). Otherwise Transfer-Encoding
// (all fields taken as one list) decides: chunked last means chunked, anything
// else runs to the close, and a Content-Length beside it is ignored
// (contentLengthIgnored); then Content-Length (repeated fields or list elements
// must all hold the same value; anything but digits, or a value above 2^63 - 1,
// makes the reply unframed); without either the body runs to the close.
//
// Malformed bytes make the reply unframed from the byte where that becomes
// certain: the bytes before stay counted and every byte from then on belongs to
// the reply until the close. The state after a prefix of the reply depends only on
// that prefix, never on how it was cut into pieces.
class ResponseFramer {
 public:
  enum class State {
    Head,      // reading the status line and header fields (interim 1xx replies are skipped)
    Body,      // reading a Content-Length or chunked body, or a body that runs to the close
    Complete,  // the reply has ended; bytes after it are not part of it
    Unframed,  // the reply cannot be read: relay everything until the server closes
  };

  // The head (every header block of the reply, interim ones included), and the
  // trailer section of a chunked body, may take this many bytes (line ends
  // included); the reply is unframed once one cannot end within them.
  static constexpr std::size_t kMaxHeaderBlock = 64 * 1024;

  explicit ResponseFramer(RequestKind kind = RequestKind::Ordinary);

  // Takes the next piece; returns how many of its bytes belong to the reply: all of
  // them until the reply ends, fewer in the piece that ends it, 0 once Complete
  // (and after FeedEnd). Work and memory are bounded by the piece and the current
  // line, never by the reply.
  std::size_t Feed(std::string_view piece);

  // The server has closed its connection. Returns true when the reply ended properly
  // (complete, close-delimited, or unframed), false when it was cut short. A
  // close-delimited reply becomes Complete.
  bool FeedEnd();

  State state() const;
  // The final (non-1xx) status code, 0 until its line has been read; 101, after
  // which the connection no longer speaks HTTP, counts as final.
  int status() const { return status_; }
  // Bytes from the reply's first through the end of its final header block; 0
  // until that block has been read.
  std::uint64_t headLength() const { return headLength_; }
  // The final header block holds both Transfer-Encoding and Content-Length:
  // Transfer-Encoding frames the reply, and an intermediary must not pass the
  // Content-Length on (RFC 9112 section 6.1).
  bool contentLengthIgnored() const { return contentLengthIgnored_; }
  // The final header block's Transfer-Encoding ends in chunked: the body, if
  // the reply has one, comes in chunks.
  bool chunked() const { return chunked_; }

  // From now on, the bytes of the body that Feed takes are appended to sink
  // without their chunked coding: chunk data alone, no sizes, extensions or
  // trailer fields. Null stops it. The sink must outlive its use.
  void SetBodySink(std::string* sink) { bodySink_ = sink; }

 private:
  friend std::optional<ParsedReply> ParseReply(std::string_view bytes, RequestKind kind);

  enum class Step : std::uint8_t;
  enum class LengthField : std::uint8_t { Absent, Valid, Invalid };

  std::size_t FeedPiece(std::string_view piece);
  std::size_t FeedHead(std::string_view piece, std::size_t pos);
  void TakeHeadLine();
  void TakeStatusLine(std::string_view line);
  void TakeField();
  void NoteContentLength(std::string_view value);
  void NoteTransferEncoding(std::string_view value);
  void EndHeadBlock();
  void StartHeadBlock();
  void TakeChunkByte(char c);
  void EndChunkSizeLine();
  void Unframe();

  RequestKind kind_;
  Step step_;
  int status_ = 0;
  bool ended_ = false;
  ParsedReply* collect_ = nullptr;  // ParseReply's: gets reason, fields and body as they are read
  std::uint64_t fed_ = 0;           // bytes taken before the current piece
  std::uint64_t headLength_ = 0;
  bool contentLengthIgnored_ = false;
  bool chunked_ = false;
  std::string* bodySink_ = nullptr;

  // The current header block.
  std::string line_;  // the line being gathered, without its LF
  std::size_t blockBytes_ = 0;
  bool sawStatusLine_ = false;
  bool interim_ = false;
  bool fieldPending_ = false;  // a field waits for possible obs-fold lines
  std::string fieldName_;
  std::string fieldValue_;
  bool transferEncoding_ = false;
  bool chunkedLast_ = false;
  LengthField lengthField_ = LengthField::Absent;
  std::uint64_t contentLength_ = 0;

  // The body: bytes left of a Content-Length body or chunk, or the chunk size read so far.
  std::uint64_t remaining_ = 0;
  std::size_t trailerBytes_ = 0;
};

// The head of a reply (its header blocks, as received) without its
// Content-Length field lines and their obs-fold continuations: what goes on of
// a reply whose contentLengthIgnored() (RFC 9112 section 6.1).
std::string WithoutContentLength(std::string_view head);

// Reads one whole reply, the end of bytes standing for the server's close; bytes
// after the reply's end are ignored. Empty when the reply is unframed (malformed)
// or cut short.
std::optional<ParsedReply> ParseReply(std::string_view bytes,
                                      RequestKind kind = RequestKind::Ordinary);

}  // namespace pellix::proxy
