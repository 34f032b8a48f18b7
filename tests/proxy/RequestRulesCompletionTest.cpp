// When a gathered request is complete: the double-mark rule, Content-Length
// framing, requests without a body, and the bounds that keep memory small.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "proxy/routes/RequestRules.h"
#include "tests/proxy/Gather.h"
#include "tests/support/NamedCases.h"

namespace pellix::proxy {
namespace {

using test::PrintTo;
using testing::Gather;
using testing::Handled;
using testing::SplitAt;

// Positions in the table: a positive value counts from the start of the text,
// zero or a negative one from its end (0 = the whole text), kNever: never.
using Position = long;
constexpr Position kNever = std::numeric_limits<Position>::max();

std::size_t Resolve(Position at, std::size_t size) {
  return at > 0 ? static_cast<std::size_t>(at) : size - static_cast<std::size_t>(-at);
}

// Ends with its last header's "\r\n"; one more "\r\n" closes the header block.
const std::string kPostHead =
    "POST /1/statuses/update.xml HTTP/1.1\r\nHost: localhost\r\n"
    "Authorization: Basic dXNlcjpwYXNz\r\n";
const Position kPostHeaderEnd = static_cast<Position>(kPostHead.size()) + 2;

std::string EmptyLines(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += "\r\n";
  return text;
}

std::string WithContentLength(std::string_view name, std::string_view value,
                              std::string_view body) {
  return "POST /1/statuses/update.xml HTTP/1.1\r\n" + std::string(name) + ": " +
         std::string(value) + "\r\n\r\n" + std::string(body);
}

struct CompletionCase {
  const char* name;
  std::string text;
  Completion state;    // once decided
  Position decidedAt;  // end of the shortest prefix that is decided
  Position length;     // requestLength once decided (TooLarge: the whole prefix)
};

// A Content-Length value that is not a plain count: the request's length is
// unknowable, and the body must not be taken for a next request (RFC 9112
// section 6.3).
struct LengthCase {
  const char* name;
  const char* value;
};

class ContentLengthTest : public ::testing::TestWithParam<LengthCase> {};

TEST_P(ContentLengthTest, IsRefusedAtTheHeaderBlocksEnd) {
  for (const RequestShape shape : {RequestShape::StatusUpdate, RequestShape::AnyRequest}) {
    const std::string text = WithContentLength("Content-Length", GetParam().value, "status=hi");
    const auto gathered = Gather({text}, shape);
    ASSERT_EQ(gathered.handled.size(), 1u);
    EXPECT_EQ(gathered.handled[0].state, Completion::BadRequest);
    EXPECT_EQ(gathered.handled[0].request, text.substr(0, text.size() - 9));
  }
}

INSTANTIATE_TEST_SUITE_P(Rules, ContentLengthTest,
                         ::testing::Values(LengthCase{"Plus", "+5"}, LengthCase{"Minus", "-1"},
                                           LengthCase{"Hex", "0x5"}, LengthCase{"Blank", "5 5"},
                                           LengthCase{"List", "5, 5"}, LengthCase{"Word", "nine"},
                                           LengthCase{"Empty", ""}, LengthCase{"Dot", "5.0"}),
                         test::CaseName());

std::vector<CompletionCase> Cases() {
  const std::string body9992(9992, 'a');
  const std::string body9993(9993, 'a');
  const std::string body10000(10000, 'a');
  const std::string get = "GET /1/statuses/home.xml HTTP/1.1\r\nHost: localhost\r\n\r\n";
  std::vector<CompletionCase> cases = {
      {"BothMarks", kPostHead + "\r\nstatus=hi\r\n\r\n", Completion::Complete, 0, 0},
      {"MarkSharedWithBlankLine", kPostHead + "\r\n\r\n", Completion::Complete, 0, 0},
      {"TextAfterSecondMarkStays", kPostHead + "\r\nstatus=hi\r\n\r\nPOST /", Completion::Complete,
       kPostHeaderEnd + 13, kPostHeaderEnd + 13},
      {"BodyEndedBySingleLineBreakWaits", kPostHead + "\r\nstatus=hi\r\n", Completion::Incomplete,
       kNever, 0},
      {"BodyWithoutLineBreakWaits", kPostHead + "\r\nstatus=hi", Completion::Incomplete, kNever, 0},
      {"ContentLength", WithContentLength("Content-Length", "9", "status=hi"), Completion::Complete,
       0, 0},
      {"ContentLengthLowerCase", WithContentLength("content-length", "9", "status=hi"),
       Completion::Complete, 0, 0},
      {"ContentLengthUpperCase", WithContentLength("CONTENT-LENGTH", "9", "status=hi"),
       Completion::Complete, 0, 0},
      {"ContentLengthValueInBlanks", WithContentLength("Content-Length", "  9\t", "status=hi"),
       Completion::Complete, 0, 0},
      {"ContentLengthZero", WithContentLength("Content-Length", "0", ""), Completion::Complete, 0,
       0},
      {"ContentLengthWithTrailingBreaks",
       WithContentLength("Content-Length", "9", "status=hi\r\n\r\n"), Completion::Complete, -4, -4},
      // A multipart body holds a blank line after each part's headers.
      {"BlankLineInsideContentLengthBody",
       WithContentLength("Content-Length", "20", "ab\r\n\r\ncdefghijklmnop"), Completion::Complete,
       0, 0},
      {"ContentLengthLargestInWindow",
       WithContentLength("Content-Length", "9996", std::string(9996, 'a')), Completion::Complete, 0,
       0},
      {"ContentLengthBeyondWindow",
       WithContentLength("Content-Length", "9997", std::string(9997, 'a')), Completion::TooLarge,
       -9997, 0},
      {"ContentLength10000", WithContentLength("Content-Length", "10000", body10000),
       Completion::TooLarge, -10000, 0},
      {"ContentLengthHuge", WithContentLength("Content-Length", "184467440737095516160", "x"),
       Completion::TooLarge, -1, 0},
      {"SecondMarkEndsAtWindowEnd", kPostHead + "\r\n" + body9992 + "\r\n\r\n",
       Completion::Complete, 0, 0},
      {"SecondMarkPastWindowEnd", kPostHead + "\r\n" + body9993 + "\r\n\r\n", Completion::TooLarge,
       kPostHeaderEnd + 9996, 0},
      {"Body10000BetweenMarks", kPostHead + "\r\n" + body10000 + "\r\n\r\n", Completion::TooLarge,
       kPostHeaderEnd + 9996, 0},
      {"GetWithoutBody", get, Completion::Complete, 0, 0},
      {"GetWithContentLengthBody", "GET / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
       Completion::Complete, 0, 0},
      {"LowerCasePostIsNotPost", "post / HTTP/1.1\r\nHost: a\r\n\r\nstatus=hi",
       Completion::Complete, -9, -9},
      {"PostLineBelowAuthorization",
       "Authorization: Basic dXNlcjpwYXNz\r\nPOST /1/statuses/update.json HTTP/1.1\r\n\r\n"
       "status=hi\r\n\r\n",
       Completion::Complete, 0, 0},
      {"Chunked",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nstatus=hi\r\n0\r\n\r\n",
       Completion::LengthRequired, -19, -19},
      {"ChunkedOverridesContentLength",
       "POST / HTTP/1.1\r\nContent-Length: 3\r\ntransfer-encoding: CHUNKED\r\n\r\nabc",
       Completion::LengthRequired, -3, -3},
      {"LeadingEmptyLinesSkipped", "\r\n\r\n" + get, Completion::Complete, 0, 0},
      {"OnlyEmptyLines", "\r\n\r\n\r\n\r\n", Completion::Incomplete, kNever, 0},
      {"HeaderBlockAtBound",
       "GET / HTTP/1.1\r\nX: " + std::string(kMaxHeaderBlock - 23, 'h') + "\r\n\r\n",
       Completion::Complete, 0, 0},
      {"HeaderBlockPastBound",
       "GET / HTTP/1.1\r\nX: " + std::string(kMaxHeaderBlock - 22, 'h') + "\r\n\r\n",
       Completion::TooLarge, static_cast<Position>(kMaxHeaderBlock), 0},
      {"HeaderWithoutEnd", "POST / HTTP/1.1\r\nX: " + std::string(kMaxHeaderBlock, 'h'),
       Completion::TooLarge, static_cast<Position>(kMaxHeaderBlock), 0},
      {"BareLineFeedInHeaderBlock", "POST / HTTP/1.1\nAuthorization: Basic x\r\n\r\nstatus=a",
       Completion::BadRequest, -8, -8},
      {"BareCarriageReturnInHeaderBlock",
       "POST / HTTP/1.1\r\nAuthorization: x\rBasic dXNl\r\n\r\nstatus=a", Completion::BadRequest,
       -8, -8},
      {"NulInHeaderBlock", "GET / HTTP/1.1\r\nX: a" + std::string(1, '\0') + "b\r\n\r\n",
       Completion::BadRequest, 0, 0},
      // The line rules trim it to an empty line, which would end the header
      // block early and take the next header line for the body.
      {"BlanksOnlyLineInHeaderBlock",
       "POST / HTTP/1.1\r\nAuthorization: Basic x\r\n \t\r\nAuthorization: Basic y\r\n\r\n",
       Completion::BadRequest, 0, 0},
      {"BareLineFeedInBodyIsFine", WithContentLength("Content-Length", "5", "a\nb\rc"),
       Completion::Complete, 0, 0},
      {"EqualContentLengthsAreOne",
       "POST / HTTP/1.1\r\nContent-Length: 2\r\ncontent-length: 02\r\n\r\nab", Completion::Complete,
       0, 0},
      {"DifferentContentLengths",
       "POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 5\r\n\r\nabcde",
       Completion::BadRequest, -5, -5},
      {"EmptyTransferEncoding", "POST / HTTP/1.1\r\nTransfer-Encoding:\r\n\r\nabc",
       Completion::LengthRequired, -3, -3},
      {"ObsFoldLine",
       "POST / HTTP/1.1\r\nX-Note: a\r\n Authorization: Basic dXNlcjpwYXNz\r\n\r\nstatus=a",
       Completion::BadRequest, -8, -8},
      {"ObsFoldLineByTab", "GET / HTTP/1.1\r\nX-Note: a\r\n\tb\r\n\r\n", Completion::BadRequest, 0,
       0},
      {"LineWithoutColon", "GET / HTTP/1.1\r\nHost localhost\r\n\r\n", Completion::BadRequest, 0,
       0},
      {"BlankBeforeColon", "GET / HTTP/1.1\r\nHost : localhost\r\n\r\n", Completion::BadRequest, 0,
       0},
      {"TargetWithBlanks", "GET /a b c HTTP/1.1\r\nHost: a\r\n\r\n", Completion::BadRequest, 0, 0},
      {"PostTargetWithBlanks",
       "POST /1/statuses/update.xml ?x HTTP/1.1\r\nHost: a\r\n\r\nstatus=a\r\n\r\n",
       Completion::BadRequest, -12, -12},
      {"PostLineBelowWithBlanks",
       "Host: a\r\nPOST /1/statuses/update.xml\tHTTP/1.1\r\n\r\nstatus=a\r\n\r\n",
       Completion::BadRequest, -12, -12},
      {"RequestLineWithoutVersion", "GET /\r\nHost: a\r\n\r\n", Completion::BadRequest, 0, 0},
      {"RequestLineAlone", "GET\r\nHost: a\r\n\r\n", Completion::BadRequest, 0, 0},
      // The line the credential check and the mask would have to read alike.
      {"RequestLineHoldingADecoy",
       "POST /1/statuses/update.xml?Authorization: Basic ZGVjb3k6eA== HTTP/1.1\r\n"
       "Authorization: Basic dXNlcjpwYXNz\r\n\r\nstatus=hi\r\n\r\n",
       Completion::BadRequest, -13, -13},
      {"PostalLineIsAField", kPostHead + "POSTAL: 12345\r\n\r\nstatus=hi\r\n\r\n",
       Completion::Complete, 0, 0},
      {"EndlessEmptyLines", EmptyLines(kMaxHeaderBlock / 2 + 32), Completion::TooLarge,
       static_cast<Position>(kMaxHeaderBlock), 0},
  };
  return cases;
}

class CompletionTest : public ::testing::TestWithParam<CompletionCase> {};

// The test as a connection runs it, resuming where it stopped, gives at every
// length the answer of a fresh look at the whole prefix.
TEST_P(CompletionTest, ResumingGivesTheSameAnswers) {
  const CompletionCase& c = GetParam();
  RequestCompletion completion;
  for (std::size_t k = 0; k <= c.text.size(); ++k) {
    const std::string_view prefix = std::string_view(c.text).substr(0, k);
    const CompletionResult resumed = completion.Test(prefix);
    const CompletionResult fresh = TestCompletion(prefix);
    ASSERT_EQ(resumed.state, fresh.state) << "prefix " << k;
    ASSERT_EQ(resumed.requestLength, fresh.requestLength) << "prefix " << k;
    ASSERT_EQ(resumed.expectsContinue, fresh.expectsContinue) << "prefix " << k;
  }
}

// Feeding the buffer as it grows, byte by byte: every split into pieces sees one
// of these prefixes after each piece, so this covers every split point.
TEST_P(CompletionTest, DecidedExactlyWhenItsLastByteArrives) {
  const CompletionCase& c = GetParam();
  const std::size_t decidedAt =
      c.decidedAt == kNever ? std::string::npos : Resolve(c.decidedAt, c.text.size());
  for (std::size_t k = 0; k <= c.text.size(); ++k) {
    const CompletionResult result = TestCompletion(std::string_view(c.text).substr(0, k));
    if (k < decidedAt) {
      ASSERT_EQ(result.state, Completion::Incomplete) << "prefix " << k;
      continue;
    }
    ASSERT_EQ(result.state, c.state) << "prefix " << k;
    ASSERT_EQ(result.requestLength,
              c.state == Completion::TooLarge ? k : Resolve(c.length, c.text.size()))
        << "prefix " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Rules, CompletionTest, ::testing::ValuesIn(Cases()), test::CaseName());

// A request refused once its header block has come has its body dropped as it
// arrives: the drain ends exactly where the request ends, overruns exactly
// where the request is too large, and waits while it is incomplete, however
// the body is cut.
class BodyDrainTest : public ::testing::TestWithParam<CompletionCase> {};

TEST_P(BodyDrainTest, EndsWhereTheRequestDoes) {
  const CompletionCase& c = GetParam();
  RequestCompletion completion;
  completion.Test(c.text);
  const std::size_t headerEnd = completion.HeaderEnd();
  const std::string_view body = std::string_view(c.text).substr(headerEnd);
  // Every cut near the body's ends, and a sample of those between.
  for (std::size_t k = 0; k <= body.size(); k += (k < 64 || k + 64 > body.size()) ? 1 : 251) {
    BodyDrain drain = completion.RestOfBody();
    const std::size_t first = drain.Take(body.substr(0, k));
    const std::size_t taken =
        first + (drain.Done() || drain.Overrun() ? 0 : drain.Take(body.substr(k)));
    switch (c.state) {
      case Completion::Complete:
        ASSERT_TRUE(drain.Done()) << "split at " << k;
        ASSERT_EQ(headerEnd + taken, Resolve(c.length, c.text.size())) << "split at " << k;
        break;
      case Completion::TooLarge:
        ASSERT_TRUE(drain.Overrun()) << "split at " << k;
        ASSERT_EQ(headerEnd + taken, Resolve(c.decidedAt, c.text.size())) << "split at " << k;
        break;
      default:
        ASSERT_FALSE(drain.Done() || drain.Overrun()) << "split at " << k;
        ASSERT_EQ(taken, body.size()) << "split at " << k;
    }
  }
}

// The cases whose header block leaves the request waiting for a body.
std::vector<CompletionCase> WaitingForABody() {
  std::vector<CompletionCase> cases = Cases();
  std::erase_if(cases, [](const CompletionCase& c) {
    RequestCompletion completion;
    completion.Test(c.text);
    const std::size_t headerEnd = completion.HeaderEnd();
    return headerEnd == 0 || TestCompletion(std::string_view(c.text).substr(0, headerEnd)).state !=
                                 Completion::Incomplete;
  });
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Rules, BodyDrainTest, ::testing::ValuesIn(WaitingForABody()),
                         test::CaseName());

// Several requests on one connection, arriving in any cut.
struct PipelineCase {
  const char* name;
  std::vector<std::string> requests;  // as they must be handled
  Completion lastState;
};

class PipelineTest : public ::testing::TestWithParam<PipelineCase> {};

TEST_P(PipelineTest, EachRequestHandledOnceInTurn) {
  const PipelineCase& c = GetParam();
  std::string stream;
  for (const std::string& r : c.requests) stream += r;
  for (std::size_t k = 0; k <= stream.size(); ++k) {
    const auto gathered = Gather(SplitAt(stream, k));
    ASSERT_EQ(gathered.handled.size(), c.requests.size()) << "split at " << k;
    std::size_t end = 0;
    for (std::size_t i = 0; i < c.requests.size(); ++i) {
      end += c.requests[i].size();
      const Handled& h = gathered.handled[i];
      EXPECT_EQ(h.request, c.requests[i]) << "split at " << k << ", request " << i;
      EXPECT_EQ(h.piece, k >= end ? 0u : 1u) << "split at " << k << ", request " << i;
      EXPECT_EQ(h.state, i + 1 == c.requests.size() ? c.lastState : Completion::Complete);
    }
    EXPECT_EQ(gathered.left, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, PipelineTest,
    ::testing::Values(PipelineCase{"ContentLengthThenDoubleMark",
                                   {WithContentLength("Content-Length", "9", "status=hi"),
                                    // The old-style closing breaks lead the next request.
                                    "\r\n\r\n" + kPostHead + "\r\nstatus=ho\r\n\r\n"},
                                   Completion::Complete},
                      PipelineCase{"GetThenPost",
                                   {"GET / HTTP/1.1\r\nHost: a\r\n\r\n",
                                    kPostHead + "\r\nstatus=hi\r\n\r\n"},
                                   Completion::Complete},
                      PipelineCase{"DoubleMarkThenGet",
                                   {kPostHead + "\r\nstatus=hi\r\n\r\n", "GET / HTTP/1.1\r\n\r\n"},
                                   Completion::Complete},
                      PipelineCase{"PostThenChunked",
                                   {WithContentLength("content-length", "0", ""),
                                    "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"},
                                   Completion::LengthRequired}),
    test::CaseName());

// curl waits for "100 Continue" before a large body (RFC 9110 section 10.1.1):
// asked for once the header block is in, and no longer once the body starts.
TEST(Completion, ExpectContinueIsAskedForBeforeTheBody) {
  const std::string head = "POST / HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 3\r\n\r\n";
  EXPECT_FALSE(TestCompletion(head.substr(0, head.size() - 1)).expectsContinue);
  EXPECT_TRUE(TestCompletion(head).expectsContinue);
  EXPECT_FALSE(TestCompletion(head + "a").expectsContinue);
  EXPECT_EQ(TestCompletion(head + "abc").state, Completion::Complete);
  EXPECT_FALSE(TestCompletion("POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n").expectsContinue);
}

struct ShapeCase {
  const char* name;
  std::string text;
  Completion state;
  Position length;  // requestLength (TooLarge: the whole text)
};

class AnyRequestTest : public ::testing::TestWithParam<ShapeCase> {};

// A passed-through request ends at its header block or its Content-Length body;
// a second mark means nothing.
TEST_P(AnyRequestTest, FramedByContentLengthAlone) {
  const ShapeCase& c = GetParam();
  const auto gathered = Gather({c.text}, RequestShape::AnyRequest);
  ASSERT_FALSE(gathered.handled.empty());
  EXPECT_EQ(gathered.handled.front().state, c.state);
  EXPECT_EQ(gathered.handled.front().request.size(), Resolve(c.length, c.text.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Rules, AnyRequestTest,
    ::testing::Values(
        ShapeCase{"GetEndsAtHeaderBlock", "GET /a?b=c HTTP/1.1\r\nHost: x\r\n\r\nrest",
                  Completion::Complete, -4},
        ShapeCase{"PostWithoutLengthEndsAtHeaderBlock", kPostHead + "\r\nstatus=hi\r\n\r\n",
                  Completion::Complete, kPostHeaderEnd},
        ShapeCase{"PutBodyBeyondTheStatusWindow",
                  "PUT /x HTTP/1.1\r\nContent-Length: 20000\r\n\r\n" + std::string(20000, '{'),
                  Completion::Complete, 0},
        ShapeCase{"BodyBeyondTheBound",
                  "PUT /x HTTP/1.1\r\nContent-Length: " + std::to_string(kMaxPassthroughBody + 1) +
                      "\r\n\r\n",
                  Completion::TooLarge, 0},
        ShapeCase{"Chunked", "PUT /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
                  Completion::LengthRequired, 0},
        // Only a status update rewrites every line beginning "POST".
        ShapeCase{"SecondRequestLine", "GET /x HTTP/1.1\r\nPOST /y HTTP/1.1\r\n\r\n",
                  Completion::BadRequest, 0},
        ShapeCase{"FieldInPlaceOfTheRequestLine", "Host: a\r\n\r\n", Completion::BadRequest, 0}),
    test::CaseName());

TEST(CompletionBound, TooLargeEmptiesTheBuffer) {
  const std::string flood = "POST / HTTP/1.1\r\nX: " + std::string(3 * kMaxHeaderBlock, 'x');
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < flood.size(); at += 1000) pieces.push_back(flood.substr(at, 1000));
  const auto gathered = Gather(pieces);
  ASSERT_FALSE(gathered.handled.empty());
  for (const Handled& h : gathered.handled) {
    EXPECT_EQ(h.state, Completion::TooLarge);
    EXPECT_LE(h.request.size(), kMaxHeaderBlock + 1000);
  }
  EXPECT_LT(gathered.left.size(), kMaxHeaderBlock);
}

}  // namespace
}  // namespace pellix::proxy
