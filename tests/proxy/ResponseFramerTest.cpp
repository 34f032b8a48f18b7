// Where an API server's reply ends: every framing of RFC 9112 section 6.3, the
// malformed replies that leave it unframed, and replies cut short. Each case is
// fed whole, cut in two at every offset and byte by byte; the framer must count
// the same bytes and reach the same state whatever the cut.

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "proxy/rules/ResponseFramer.h"
#include "tests/support/NamedCases.h"

namespace pellix::proxy {
namespace {

using test::PrintTo;
using State = ResponseFramer::State;

// Each value picks one branch of ExpectEnding. At and Unframed require the framer to decide right
// after the last byte of upTo. ToClose and CutShort require it to be still undecided once every
// byte is in. Only At and ToClose expect ParseReply to give a reply.
enum class Ends {
  At,        // the reply ends after upTo; what follows is not the reply's
  ToClose,   // the body runs to the close
  Unframed,  // the last byte of upTo makes the reply unframed
  CutShort,  // the close comes before the reply's end
};

// upTo and after are fed as one stream. The boundary between them is where the decision must fall,
// and in At cases after holds bytes the framer must leave uncounted.
struct FramingCase {
  const char* name;
  RequestKind kind;
  std::string upTo;
  std::string after;
  Ends ends;
  // Zero where no final status line was read, as in InterimOnlyIsCutShort, Nothing and the
  // malformed status lines.
  int status;        // status() once every byte is in
  std::string body;  // ParseReply's body (At, ToClose)
};

// Prefix shared by most cases; its 17 bytes appear in the worked head lengths below.
const std::string kOk = "HTTP/1.1 200 OK\r\n";
const std::string kChunkedHead = kOk + "Transfer-Encoding: chunked\r\n\r\n";
// Bytes of a following reply on the same connection; At cases put it in after to show none of it
// is counted.
const std::string kNextReply = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nbye";

std::vector<FramingCase> Cases() {
  const auto ordinary = RequestKind::Ordinary;
  // The bounds for numbers show in pairs: a Content-Length or chunk size of 2^63 - 1
  // (9223372036854775807, 7fffffffffffffff) is accepted and then cut short, while 2^63 is
  // Unframed. Every Unframed case ends upTo on the first byte that cannot belong to a framed
  // reply, such as the "z" of ChunkSizeBad.
  return {
      // Content-Length.
      {"ContentLength", ordinary, kOk + "Content-Length: 5\r\n\r\nhello", "", Ends::At, 200,
       "hello"},
      {"ContentLengthZero", ordinary, kOk + "Content-Length: 0\r\n\r\n", "", Ends::At, 200, ""},
      {"ContentLengthRepeatedAndListed", ordinary,
       kOk + "Content-Length: 5\r\ncontent-LENGTH: 5 , 5\r\n\r\nhello", "", Ends::At, 200, "hello"},
      {"ContentLengthLargest", ordinary, kOk + "Content-Length: 9223372036854775807\r\n\r\nabc", "",
       Ends::CutShort, 200, ""},
      {"ContentLengthNegative", ordinary, kOk + "Content-Length: -1\r\n\r\n", "x", Ends::Unframed,
       200, ""},
      {"ContentLengthBeyond63Bits", ordinary, kOk + "Content-Length: 9223372036854775808\r\n\r\n",
       "x", Ends::Unframed, 200, ""},
      {"ContentLengthHex", ordinary, kOk + "Content-Length: 0x5\r\n\r\n", "hello", Ends::Unframed,
       200, ""},
      {"ContentLengthEmpty", ordinary, kOk + "Content-Length:\r\n\r\n", "", Ends::Unframed, 200,
       ""},
      {"ContentLengthConflictingFields", ordinary,
       kOk + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", "hello!", Ends::Unframed, 200, ""},
      {"ContentLengthConflictingList", ordinary, kOk + "Content-Length: 5, 6\r\n\r\n", "hello!",
       Ends::Unframed, 200, ""},
      {"ContentLengthTruncated", ordinary, kOk + "Content-Length: 5\r\n\r\nhel", "", Ends::CutShort,
       200, ""},

      // Chunked.
      {"ChunkedWithExtensionsAndTrailers", ordinary,
       kChunkedHead + "5;name=value\r\nhello\r\n6 ; q=\"a;b\\\"c\" ;flag\r\n world\r\n0;last\r\n"
                      "Expires: never\r\nX-Sum: 1\r\n\r\n",
       "", Ends::At, 200, "hello world"},
      {"ChunkedHexSizes", ordinary,
       kChunkedHead + "A\r\n0123456789\r\n0001f\r\n" + std::string(31, 'f') + "\r\n000\r\n\r\n", "",
       Ends::At, 200, "0123456789" + std::string(31, 'f')},
      {"ChunkedBareLineFeeds", ordinary,
       "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n3\nabc\n0\nX: 1\n\n", "", Ends::At, 200,
       "abc"},
      {"ChunkedOverridesContentLength", ordinary,
       kOk + "Content-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n", "",
       Ends::At, 200, "hi"},
      {"ChunkedLastOfSeveralFields", ordinary,
       kOk + "Transfer-Encoding: gzip\r\ntransfer-encoding: CHUNKED\r\n\r\n2\r\nxy\r\n0\r\n\r\n",
       "", Ends::At, 200, "xy"},
      {"ChunkedNotLastRunsToClose", ordinary,
       kOk + "Transfer-Encoding: chunked, gzip\r\n\r\n2\r\nhi\r\n0\r\n\r\n", "", Ends::ToClose, 200,
       "2\r\nhi\r\n0\r\n\r\n"},
      {"TransferEncodingOverridesBadLength", ordinary,
       kOk + "Transfer-Encoding: gzip\r\nContent-Length: -1\r\n\r\nzzz", "", Ends::ToClose, 200,
       "zzz"},
      {"ChunkSizeLargest", ordinary, kChunkedHead + "7fffffffffffffff\r\nabc", "", Ends::CutShort,
       200, ""},
      {"ChunkSizeBad", ordinary, kChunkedHead + "z", "\r\nhello\r\n0\r\n\r\n", Ends::Unframed, 200,
       ""},
      {"ChunkSizeBeyond63Bits", ordinary, kChunkedHead + "8000000000000000",
       "\r\nhello\r\n0\r\n\r\n", Ends::Unframed, 200, ""},
      {"ChunkSizeMissing", ordinary, kChunkedHead + ";", "ext\r\nhello\r\n0\r\n\r\n",
       Ends::Unframed, 200, ""},
      {"ChunkExtensionWithoutName", ordinary, kChunkedHead + "5;=", "v\r\nhello\r\n0\r\n\r\n",
       Ends::Unframed, 200, ""},
      {"ChunkExtensionOpenQuote", ordinary, kChunkedHead + "5;a=\"x\r", "\nhello\r\n0\r\n\r\n",
       Ends::Unframed, 200, ""},
      {"ChunkDataWithoutLineEnd", ordinary, kChunkedHead + "5\r\nhelloX", "\r\n0\r\n\r\n",
       Ends::Unframed, 200, ""},
      {"ChunkDataCrWithoutLf", ordinary, kChunkedHead + "5\r\nhello\rX", "0\r\n\r\n",
       Ends::Unframed, 200, ""},
      {"TrailerCrWithoutLf", ordinary, kChunkedHead + "0\r\nX: 1\rY", "\r\n\r\n", Ends::Unframed,
       200, ""},
      {"ChunkedTruncatedInData", ordinary, kChunkedHead + "5\r\nhel", "", Ends::CutShort, 200, ""},
      {"ChunkedTruncatedInTrailers", ordinary, kChunkedHead + "0\r\nX: 1\r\n", "", Ends::CutShort,
       200, ""},

      // Replies without a body.
      {"NoContent", ordinary, "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", kNextReply,
       Ends::At, 204, ""},
      {"NotModified", ordinary, "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n",
       kNextReply, Ends::At, 304, ""},
      {"HeadWithContentLength", RequestKind::Head, kOk + "Content-Length: 5\r\n\r\n", kNextReply,
       Ends::At, 200, ""},
      {"HeadWithChunked", RequestKind::Head, kChunkedHead, "0\r\n\r\n", Ends::At, 200, ""},
      {"ConnectEstablished", RequestKind::Connect,
       "HTTP/1.1 200 Connection established\r\nContent-Length: 5\r\n\r\n", "\x16\x03\x01 tunnel",
       Ends::At, 200, ""},
      {"ConnectRefusedHasBody", RequestKind::Connect,
       "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 4\r\n\r\ndeny", "", Ends::At,
       407, "deny"},

      // Interim replies.
      {"ContinueThenOk", ordinary,
       "HTTP/1.1 100 Continue\r\n\r\n" + kOk + "Content-Length: 2\r\n\r\nhi", "", Ends::At, 200,
       "hi"},
      {"EarlyHintsThenOk", ordinary,
       "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n" + kOk +
           "Content-Length: 2\r\n\r\nhi",
       "", Ends::At, 200, "hi"},
      {"ProcessingTwiceThenChunked", ordinary,
       "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n" + kChunkedHead +
           "1\r\n!\r\n0\r\n\r\n",
       "", Ends::At, 200, "!"},
      {"InterimFieldsDoNotFrame", ordinary,
       "HTTP/1.1 100 Continue\r\nContent-Length: 5\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", "hello",
       Ends::At, 204, ""},
      {"InterimOnlyIsCutShort", ordinary, "HTTP/1.1 100 Continue\r\n\r\n", "", Ends::CutShort, 0,
       ""},
      {"SwitchingProtocols", ordinary, "HTTP/1.1 101 Switching Protocols\r\n",
       "Upgrade: websocket\r\n\r\n\x81\x05hello", Ends::Unframed, 101, ""},

      // Bodies that run to the close.
      {"CloseDelimited", ordinary, kOk + "Content-Type: text/plain\r\n\r\nall of it, HTTP/1.1 200",
       "", Ends::ToClose, 200, "all of it, HTTP/1.1 200"},
      {"CloseDelimitedHttp10", ordinary, "HTTP/1.0 200 OK\r\n\r\nold", "", Ends::ToClose, 200,
       "old"},
      {"CloseDelimitedEmpty", ordinary, kOk + "\r\n", "", Ends::ToClose, 200, ""},

      // Keep-alive: the next reply's bytes are not this one's.
      {"KeepAliveThenNextReply", ordinary, kOk + "Content-Length: 2\r\n\r\nhi", kNextReply,
       Ends::At, 200, "hi"},
      {"ChunkedThenNextReply", ordinary, kChunkedHead + "2\r\nhi\r\n0\r\n\r\n", kNextReply,
       Ends::At, 200, "hi"},

      // Head lines.
      {"EmptyLinesBeforeStatusLine", ordinary, "\r\n\n" + kOk + "Content-Length: 1\r\n\r\nx", "",
       Ends::At, 200, "x"},
      {"StatusWithoutReason", ordinary, "HTTP/1.1 200\r\nContent-Length: 1\r\n\r\nx", "", Ends::At,
       200, "x"},
      {"FoldedFieldLine", ordinary, kOk + "X-Note: one\r\n  two\r\nContent-Length: 1\r\n\r\nx", "",
       Ends::At, 200, "x"},
      {"FoldedContentLength", ordinary, kOk + "Content-Length:\r\n 1\r\n\r\nx", "", Ends::At, 200,
       "x"},
      {"FoldRightAfterStatusLine", ordinary, kOk + " Content-Length: 5\r\n", "\r\nhello",
       Ends::Unframed, 200, ""},
      {"FieldWithoutColon", ordinary, kOk + "Content-Length 5\r\n", "\r\nhello", Ends::Unframed,
       200, ""},
      {"BlankBeforeColon", ordinary, kOk + "Content-Length : 5\r\n", "\r\nhello", Ends::Unframed,
       200, ""},
      {"BareCrInField", ordinary, kOk + "X: a\rb\r\n", "Content-Length: 0\r\n\r\n", Ends::Unframed,
       200, ""},
      {"NulInField", ordinary, kOk + std::string("X: a\0b\r\n", 8), "\r\n", Ends::Unframed, 200,
       ""},
      {"Http2StatusLine", ordinary, "HTTP/2 200 OK\r\n", "\r\n", Ends::Unframed, 0, ""},
      {"LowerCaseProtocol", ordinary, "http/1.1 200 OK\r\n", "\r\n", Ends::Unframed, 0, ""},
      {"TwoDigitStatus", ordinary, "HTTP/1.1 20 OK\r\n", "\r\n", Ends::Unframed, 0, ""},
      {"FourDigitStatus", ordinary, "HTTP/1.1 2000 OK\r\n", "\r\n", Ends::Unframed, 0, ""},
      {"StatusBelow100", ordinary, "HTTP/1.1 099 Odd\r\n", "\r\n", Ends::Unframed, 0, ""},
      {"StatusAbove599", ordinary, "HTTP/1.1 600 Odd\r\n", "\r\n", Ends::Unframed, 0, ""},
      {"NotHttp", ordinary, "ICY 200 OK\r\n", "\r\n", Ends::Unframed, 0, ""},
      {"HeadTruncated", ordinary, kOk + "Content-Le", "", Ends::CutShort, 200, ""},
      {"Nothing", ordinary, "", "", Ends::CutShort, 0, ""},
  };
}

// The framer after each prefix of the bytes, fed one byte at a time.
struct Trace {
  // Holds bytes.size() + 1 entries, entry 0 being the fresh framer.
  std::vector<State> states;          // states[i]: after the first i bytes
  // A running sum of Feed's return values, so a byte the framer refuses adds nothing.
  std::vector<std::size_t> counteds;  // counteds[i]: bytes counted of the first i
  // Read before FeedEnd, so it reflects the bytes alone.
  int status = 0;
  // FeedEnd's answer: whether a close at this point leaves the reply whole.
  bool endedWell = false;
  // For ToClose cases this must turn Complete.
  State afterEnd = State::Head;
};

// The one-byte-at-a-time run is the reference that every other cut is compared against, since it
// records the state after each prefix.
Trace FeedByteByByte(RequestKind kind, std::string_view bytes) {
  Trace trace;
  ResponseFramer framer(kind);
  std::size_t counted = 0;
  trace.states.push_back(framer.state());
  trace.counteds.push_back(counted);
  for (const char c : bytes) {
    // Feeding continues after the framer decides; later bytes must then add 0 in At cases.
    counted += framer.Feed(std::string_view(&c, 1));
    trace.states.push_back(framer.state());
    trace.counteds.push_back(counted);
  }
  trace.status = framer.status();
  // FeedEnd is called only after status is taken, then the state is read again.
  trace.endedWell = framer.FeedEnd();
  trace.afterEnd = framer.state();
  return trace;
}

// Length of the shortest prefix after which the framer is decided, or none.
std::size_t DecidedAt(const Trace& trace) {
  // Indexes of states equal the number of bytes fed, so the first decided index is the length of
  // the deciding prefix.
  const auto decided = std::find_if(trace.states.begin(), trace.states.end(), [](State state) {
    return state == State::Complete || state == State::Unframed;
  });
  // When nothing decides, this is states.size(), one more than the byte count, which no upTo
  // length can equal.
  return static_cast<std::size_t>(decided - trace.states.begin());
}

// Cuts the bytes in two at each offset and checks the framer against the trace:
// the same state and count after the first piece and after both.
void ExpectSameAtEveryCut(RequestKind kind, std::string_view bytes, const Trace& trace,
                          const std::vector<std::size_t>& cuts) {
  // Each cut uses a fresh framer, so no state carries over between cuts.
  const std::size_t size = bytes.size();
  for (const std::size_t cut : cuts) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    ResponseFramer framer(kind);
    // The first piece alone must match the trace at that prefix: a split framer may neither count
    // more nor decide sooner than the byte-by-byte one.
    const std::size_t first = framer.Feed(bytes.substr(0, cut));
    EXPECT_EQ(first, trace.counteds[cut]);
    EXPECT_EQ(framer.state(), trace.states[cut]);
    // The rest is fed even when the first piece already decided, and the two counts together must
    // equal the whole trace's count.
    const std::size_t second = framer.Feed(bytes.substr(cut));
    EXPECT_EQ(first + second, trace.counteds[size]);
    EXPECT_EQ(framer.state(), trace.states[size]);
    EXPECT_EQ(framer.status(), trace.status);
    // FeedEnd and the state after it must agree as well, so a split changes nothing about how a
    // close is judged.
    EXPECT_EQ(framer.FeedEnd(), trace.endedWell);
    EXPECT_EQ(framer.state(), trace.afterEnd);
  }
}

// Offsets 0 through size inclusive, so both cuts with an empty piece are tried.
std::vector<std::size_t> EveryOffset(std::size_t size) {
  std::vector<std::size_t> cuts(size + 1);
  for (std::size_t i = 0; i <= size; ++i) cuts[i] = i;
  return cuts;
}

// Checks what the byte-by-byte trace found against what the case expects.
void ExpectEnding(const FramingCase& c, const Trace& trace) {
  // The same bytes the trace was built from, needed to index its final entries.
  const std::string bytes = c.upTo + c.after;
  const std::size_t size = bytes.size();
  EXPECT_EQ(trace.status, c.status);
  switch (c.ends) {
    case Ends::At:
      // The decision falls exactly at upTo, and counting stops there, so the bytes of after are
      // refused.
      EXPECT_EQ(DecidedAt(trace), c.upTo.size());
      EXPECT_EQ(trace.states[size], State::Complete);
      EXPECT_EQ(trace.counteds[size], c.upTo.size());
      EXPECT_TRUE(trace.endedWell);
      break;
    // A body running to the close stays in Body over every byte; only FeedEnd completes it.
    case Ends::ToClose:
      EXPECT_EQ(trace.states[size], State::Body);
      EXPECT_EQ(trace.counteds[size], size);
      EXPECT_TRUE(trace.endedWell);
      EXPECT_EQ(trace.afterEnd, State::Complete);
      break;
    // Decided at upTo, yet every byte of after is still counted: once Unframed, the framer keeps
    // taking bytes.
    case Ends::Unframed:
      EXPECT_EQ(DecidedAt(trace), c.upTo.size());
      EXPECT_EQ(trace.states[size], State::Unframed);
      EXPECT_EQ(trace.counteds[size], size);
      EXPECT_TRUE(trace.endedWell);
      break;
    // Undecided and counting everything, but FeedEnd reports the close as premature.
    case Ends::CutShort:
      EXPECT_NE(trace.states[size], State::Complete);
      EXPECT_NE(trace.states[size], State::Unframed);
      EXPECT_EQ(trace.counteds[size], size);
      EXPECT_FALSE(trace.endedWell);
      break;
  }
  // Given the bytes of after too, so in At cases ParseReply must ignore what follows the reply.
  const std::optional<ParsedReply> parsed = ParseReply(bytes, c.kind);
  if (c.ends == Ends::At || c.ends == Ends::ToClose) {
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->status, c.status);
    EXPECT_EQ(parsed->body, c.body);
  } else {
    EXPECT_FALSE(parsed.has_value());
  }
}

// Parameterised over Cases(); each case runs both tests below.
class FramingTest : public ::testing::TestWithParam<FramingCase> {};

// Checks the byte-by-byte ending, then every one of the bytes.size() + 1 cuts.
TEST_P(FramingTest, EndsAsExpectedWhateverTheCut) {
  const FramingCase& c = GetParam();
  const std::string bytes = c.upTo + c.after;
  const Trace trace = FeedByteByByte(c.kind, bytes);
  ExpectEnding(c, trace);
  ExpectSameAtEveryCut(c.kind, bytes, trace, EveryOffset(bytes.size()));
}

// The body sink gets what ParseReply reads as the body, chunks decoded,
// wherever the bytes are cut in two.
TEST_P(FramingTest, BodySinkGetsTheBodyWhateverTheCut) {
  const FramingCase& c = GetParam();
  // Only replies with a framed or close-delimited body have a body to compare.
  if (c.ends != Ends::At && c.ends != Ends::ToClose) return;
  const std::string bytes = c.upTo + c.after;
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    ResponseFramer framer(c.kind);
    std::string body;
    framer.SetBodySink(&body);
    const std::size_t first = framer.Feed(std::string_view(bytes).substr(0, cut));
    // The second piece goes in only if the first was taken whole. When cut lies past upTo in an At
    // case, the framer completes inside the first piece and the remainder belongs to the next
    // reply.
    if (first == cut) framer.Feed(std::string_view(bytes).substr(cut));
    // Called as a close would be, so close-delimited bodies end as in ParseReply.
    framer.FeedEnd();
    ASSERT_EQ(body, c.body) << "cut at " << cut;
  }
}

INSTANTIATE_TEST_SUITE_P(Replies, FramingTest, ::testing::ValuesIn(Cases()), test::CaseName());

// ---- Bounds of a header block and of a trailer section -------------------------

// A reply whose header block (status line through the empty line) is blockSize bytes.
std::string ReplyWithHeaderBlock(std::size_t blockSize) {
  // The block with an empty pad: 17 + 9 + 19 + 2 = 47 bytes. The pad is blockSize - 47 bytes, so
  // blockSize must be at least 47, and the reply is blockSize + 1 bytes with the body "x".
  const std::string fixed = kOk + "X-Pad: \r\nContent-Length: 1\r\n\r\n";
  return kOk + "X-Pad: " + std::string(blockSize - fixed.size(), 'p') +
         "\r\nContent-Length: 1\r\n\r\nx";
}

// A chunked reply of body "x" whose trailer section (the empty line included) is
// sectionSize bytes.
const std::string kBeforeTrailers = kChunkedHead + "1\r\nx\r\n0\r\n";
std::string ReplyWithTrailers(std::size_t sectionSize) {
  // The 11 fixed bytes are "X-Pad: " (7), its line end (2) and the closing empty line (2), so
  // sectionSize must be at least 11.
  return kBeforeTrailers + "X-Pad: " + std::string(sectionSize - 11, 'p') + "\r\n\r\n";
}

// The framing case minus kind, status and body, which BoundTest fills in itself.
struct BoundCase {
  const char* name;
  std::string upTo;
  std::string after;
  Ends ends;
};

class BoundTest : public ::testing::TestWithParam<BoundCase> {};

TEST_P(BoundTest, EndsAsExpectedWhateverTheCut) {
  const BoundCase& bound = GetParam();
  // Every bound case is an ordinary 200 reply whose At variants end on the single body byte "x".
  const FramingCase c{bound.name,
                      RequestKind::Ordinary,
                      bound.upTo,
                      bound.after,
                      bound.ends,
                      200,
                      bound.ends == Ends::At ? "x" : ""};
  const std::string bytes = c.upTo + c.after;
  const Trace trace = FeedByteByByte(c.kind, bytes);
  ExpectEnding(c, trace);
  // Cutting everywhere would take too long: around the decision, and every so often.
  std::vector<std::size_t> cuts;
  // One cut every 997 bytes, starting at 0, covers the long stream without trying all offsets.
  for (std::size_t i = 0; i <= bytes.size(); i += 997) cuts.push_back(i);
  // Three offsets either side of the decision point, clipped to the stream's end.
  for (std::size_t i = c.upTo.size() - 3; i <= std::min(c.upTo.size() + 3, bytes.size()); ++i) {
    cuts.push_back(i);
  }
  // The full-length cut is added in case the 997 steps miss it.
  cuts.push_back(bytes.size());
  ExpectSameAtEveryCut(c.kind, bytes, trace, cuts);
}

std::vector<BoundCase> BoundCases() {
  // Size limit shared by a reply's heads and, in the same amount, by its trailer section.
  constexpr std::size_t kMax = ResponseFramer::kMaxHeaderBlock;
  const std::string largest = ReplyWithHeaderBlock(kMax);
  const std::string tooLarge = ReplyWithHeaderBlock(kMax + 1);
  // 23 for the status line, 7 for "X-Pad: " and 4 for the two line ends make 34 fixed bytes.
  const std::string halfInterim =
      "HTTP/1.1 100 Continue\r\nX-Pad: " + std::string(kMax / 2 - 34, 'p') +
      "\r\n\r\n";  // kMax / 2 bytes
  // The final block is one byte over half, so the two heads together are kMax / 2 * 2 + 1 bytes.
  const std::string sharedTooLarge = halfInterim + ReplyWithHeaderBlock(kMax / 2 + 1);
  std::string endlessInterim;
  while (endlessInterim.size() <= kMax) endlessInterim += "HTTP/1.1 100 Continue\r\n\r\n";
  // A pad of kMax bytes with no line end, so the line alone outruns the bound.
  const std::string longLine = kOk + "X-Pad: " + std::string(kMax, 'p');
  // 17 + 7 + (kMax - 26) + 2 = kMax, so this first field line ends exactly on the bound, leaving
  // no room for the closing empty line.
  const std::string lineToBound = kOk + "X-Pad: " + std::string(kMax - 26, 'p') + "\r\n";
  const std::string trailers = ReplyWithTrailers(kMax);
  const std::string tooManyTrailers = ReplyWithTrailers(kMax + 1);
  // The beyond-bound cases cut upTo at kMax bytes, the last byte the framer may take while the
  // head is still open. The trailer case instead counts kMax from the end of the last-chunk line.
  return {
      {"HeaderBlockAtBound", largest, "", Ends::At},
      // Unframed at its last allowed byte: the block cannot end within the bound.
      {"HeaderBlockBeyondBound", tooLarge.substr(0, kMax), tooLarge.substr(kMax), Ends::Unframed},
      // Interim replies and the final header block share one bound, so an API
      // cannot send interim replies without end.
      {"InterimRepliesWithinTheHeadsBound", halfInterim + ReplyWithHeaderBlock(kMax / 2), "",
       Ends::At},
      {"InterimRepliesBeyondTheHeadsBound", sharedTooLarge.substr(0, kMax),
       sharedTooLarge.substr(kMax), Ends::Unframed},
      {"LineLongerThanBound", longLine.substr(0, kMax), longLine.substr(kMax) + "\r\n\r\n",
       Ends::Unframed},
      {"FieldLineEndsOnBound", lineToBound, "Content-Length: 1\r\n\r\nx", Ends::Unframed},
      {"TrailersAtBound", trailers, "", Ends::At},
      {"TrailersBeyondBound", tooManyTrailers.substr(0, kBeforeTrailers.size() + kMax),
       tooManyTrailers.substr(kBeforeTrailers.size() + kMax), Ends::Unframed},
  };
}

// Named cases over header-block and trailer bounds.
INSTANTIATE_TEST_SUITE_P(Bounds, BoundTest, ::testing::ValuesIn(BoundCases()), test::CaseName());

// Interim heads fed whole, one after another, until the framer leaves Head.
TEST(ResponseFramerTest, EndlessInterimRepliesAreUnframedAtTheHeadsBound) {
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  ResponseFramer framer;
  std::size_t fed = 0;
  while (framer.state() == State::Head) {
    // Each interim head must be taken whole; the framer never completes on one.
    ASSERT_EQ(framer.Feed(interim), interim.size());
    fed += interim.size();
    // Stops the loop if the framer stays in Head past the bound by more than one interim head.
    ASSERT_LE(fed, ResponseFramer::kMaxHeaderBlock + interim.size());
  }
  EXPECT_EQ(framer.state(), State::Unframed);
  // It gave up only after at least kMax bytes of heads.
  EXPECT_GE(fed, ResponseFramer::kMaxHeaderBlock);
}

// ---- What goes on of a reply's head --------------------------------------------------

struct HeadCase {
  const char* name;
  std::string reply;
  // Bytes from the start through the final block's empty line, interim heads included; 0 while
  // that block is not whole.
  std::uint64_t headLength;
  // True in every case here that has Transfer-Encoding as well as Content-Length.
  bool contentLengthIgnored;
  std::string passedOn;  // WithoutContentLength of the head, when ignored
};

class HeadTest : public ::testing::TestWithParam<HeadCase> {};

TEST_P(HeadTest, EndsWhereTheFinalBlockEnds) {
  const HeadCase& c = GetParam();
  // Both pieces are fed without checking their counts; only the head results must not depend on
  // the cut.
  for (std::size_t cut = 0; cut <= c.reply.size(); ++cut) {
    ResponseFramer framer;
    framer.Feed(std::string_view(c.reply).substr(0, cut));
    framer.Feed(std::string_view(c.reply).substr(cut));
    ASSERT_EQ(framer.headLength(), c.headLength) << "cut at " << cut;
    ASSERT_EQ(framer.contentLengthIgnored(), c.contentLengthIgnored) << "cut at " << cut;
  }
  if (c.contentLengthIgnored) {
    // WithoutContentLength gets only the head, the first headLength bytes.
    EXPECT_EQ(WithoutContentLength(c.reply.substr(0, c.headLength)), c.passedOn);
  }
}

const std::string kTeAndLength = kOk + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n";

// Worked lengths: "Content-Length: 2\r\n" plus the empty line is 19 + 2 = 21. A "100 Continue"
// head is 25. EveryContentLengthLine adds 20 + 4 + 27 + 8 + 18 + 2 = 79.
// ContentLengthNamedInAValue adds 27 + 19 + 25 + 2 = 73, with its value naming Content-Length left
// in place.
INSTANTIATE_TEST_SUITE_P(
    Heads, HeadTest,
    ::testing::Values(
        HeadCase{"ContentLength", kOk + "Content-Length: 2\r\n\r\nhi", kOk.size() + 21, false, ""},
        HeadCase{"InterimCountsInTheHead",
                 "HTTP/1.1 100 Continue\r\n\r\n" + kOk + "Content-Length: 2\r\n\r\nhi",
                 25 + kOk.size() + 21, false, ""},
        HeadCase{"HeadNotWhole", kOk + "Content-Length: 2\r\n", 0, false, ""},
        HeadCase{"ChunkedAndContentLength", kTeAndLength + "2\r\nhi\r\n0\r\n\r\n",
                 kTeAndLength.size(), true, kOk + "Transfer-Encoding: chunked\r\n\r\n"},
        // Every line of it goes: lists, repeats, a folded value, any case, bare LF.
        HeadCase{"EveryContentLengthLine",
                 kOk + "content-length: 4,\r\n 4\r\nTransfer-Encoding: chunked\nX-A: 1\r\n"
                       "CONTENT-LENGTH: 9\n\r\n0\r\n\r\n",
                 kOk.size() + 79, true, kOk + "Transfer-Encoding: chunked\nX-A: 1\r\n\r\n"},
        HeadCase{"ContentLengthNamedInAValue",
                 kOk + "X-Note: Content-Length: 4\r\nContent-Length: 4\r\n"
                       "Transfer-Encoding: gzip\r\n\r\nzz",
                 kOk.size() + 73, true,
                 kOk + "X-Note: Content-Length: 4\r\nTransfer-Encoding: gzip\r\n\r\n"}),
    test::CaseName());

// ---- A kept-alive connection and the end of the exchange --------------------------

TEST(ResponseFramerTest, FramesPipelinedRepliesOneAfterAnother) {
  // A fresh framer is used per reply, each starting where the last one stopped.
  const std::vector<std::string> replies = {
      "HTTP/1.1 100 Continue\r\n\r\n" + kOk + "Content-Length: 3\r\n\r\none",
      kChunkedHead + "3\r\ntwo\r\n0\r\n\r\n",
      "HTTP/1.1 304 Not Modified\r\nContent-Length: 99\r\n\r\n",
      kOk + "Content-Length: 0\r\n\r\n",
      "HTTP/1.0 500 Oops\r\n\r\nrest of the stream",
  };
  std::string stream;
  for (const std::string& reply : replies) stream += reply;
  std::string_view left = stream;
  // All but the last reply, which has no length and so runs to the end of the stream.
  for (std::size_t i = 0; i + 1 < replies.size(); ++i) {
    SCOPED_TRACE(i);
    ResponseFramer framer;
    const std::size_t counted = framer.Feed(left);
    EXPECT_EQ(counted, replies[i].size());
    EXPECT_EQ(framer.state(), State::Complete);
    // Once Complete, a framer takes nothing more, so the next reply's bytes stay for the next
    // framer.
    EXPECT_EQ(framer.Feed(left.substr(counted)), 0u);
    left.remove_prefix(counted);
  }
  ResponseFramer last;
  // The HTTP/1.0 reply without framing takes the whole rest of the stream.
  EXPECT_EQ(last.Feed(left), left.size());
  EXPECT_EQ(last.status(), 500);
  EXPECT_TRUE(last.FeedEnd());
}

TEST(ResponseFramerTest, TakesNothingAfterTheClose) {
  ResponseFramer framer;
  // 17 status bytes, 2 for the empty line and 4 of body; with no length, all of it counts as body.
  EXPECT_EQ(framer.Feed(kOk + "\r\nbody"), kOk.size() + 6);
  EXPECT_TRUE(framer.FeedEnd());
  EXPECT_EQ(framer.state(), State::Complete);
  // After the close completes the reply, later bytes are refused, and a second FeedEnd still
  // reports a whole reply.
  EXPECT_EQ(framer.Feed("more"), 0u);
  EXPECT_TRUE(framer.FeedEnd());
}

TEST(ResponseFramerTest, ReadsBodiesLargerThanAnyPiece) {
  // 2^40 bytes announced: far beyond 32 bits, read as they come.
  ResponseFramer framer;
  // 1099511627776 is 2^40.
  const std::string head = kOk + "Content-Length: 1099511627776\r\n\r\n";
  EXPECT_EQ(framer.Feed(head), head.size());
  const std::string piece(1 << 16, 'b');
  // 64 pieces of 65536 bytes are 2^22 bytes, far short of 2^40, so every piece is taken whole.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(framer.Feed(piece), piece.size());
  EXPECT_EQ(framer.state(), State::Body);
  // Still in Body, so a close here cuts the reply short.
  EXPECT_FALSE(framer.FeedEnd());
}

// ---- ParseReply ------------------------------------------------------------------

using Fields = std::vector<std::pair<std::string, std::string>>;

TEST(ParseReplyTest, KeepsTheFinalRepliesFieldsInOrderAsSent) {
  // The 103 head is skipped and only the 201 reply's fields are kept.
  const std::optional<ParsedReply> reply = ParseReply(
      "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n"
      "HTTP/1.1 201 Created  here \r\n"
      "content-TYPE:application/json \r\n"
      "X-Empty:\r\n"
      "X-Folded: one\r\n\t two \r\n   \r\n three\r\n"
      "Set-Cookie: a=1\r\n"
      "Set-Cookie: b=2\r\n"
      "Content-Length: 2\r\n\r\n{}");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 201);
  // The reason keeps its inner double blank and its trailing blank as sent.
  EXPECT_EQ(reply->reason, "Created  here ");
  // Names keep their case and repeats stay separate in order. Values lose surrounding blanks, and
  // folded lines join with one space, the blank-only continuation adding nothing: "one", "two",
  // "three".
  EXPECT_EQ(reply->headers, (Fields{{"content-TYPE", "application/json"},
                                    {"X-Empty", ""},
                                    {"X-Folded", "one two three"},
                                    {"Set-Cookie", "a=1"},
                                    {"Set-Cookie", "b=2"},
                                    {"Content-Length", "2"}}));
  EXPECT_EQ(reply->body, "{}");
}

TEST(ParseReplyTest, DechunksAndLeavesTrailersOut) {
  const std::optional<ParsedReply> reply =
      ParseReply(kOk + "Transfer-Encoding: chunked\r\n\r\n" +
                 "4;a=b\r\n<ok \r\n1\r\n/\r\n1\r\n>\r\n0\r\nX-Checksum: 9\r\n\r\n");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->reason, "OK");
  // The trailer field does not appear among the headers.
  EXPECT_EQ(reply->headers, (Fields{{"Transfer-Encoding", "chunked"}}));
  // Chunk extensions are dropped and the data "<ok ", "/", ">" are joined.
  EXPECT_EQ(reply->body, "<ok />");
}

TEST(ParseReplyTest, EmptyReasonAndIgnoredTail) {
  const std::optional<ParsedReply> reply =
      ParseReply("HTTP/1.1 404\r\nContent-Length: 1\r\n\r\nxHTTP/1.1 200 OK\r\n\r\n");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 404);
  // A status line with no reason text gives an empty reason.
  EXPECT_EQ(reply->reason, "");
  // Only the one Content-Length byte is body; the status line after it is ignored.
  EXPECT_EQ(reply->body, "x");
}

}  // namespace
}  // namespace pellix::proxy
