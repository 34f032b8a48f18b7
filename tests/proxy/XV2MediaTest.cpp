// Pictures and video on the x-v2 route, as plain functions: the head that
// takes a post off the usual road, X's limits, and the upload plan step by
// step against replies written here.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <optional>
#include <string>
#include <vector>

#include "proxy/routes/XV2Media.h"
#include "proxy/rules/Forms.h"
#include "proxy/rules/MediaKind.h"
#include "proxy/rules/Multipart.h"
#include "tests/support/NamedCases.h"

namespace pellix::proxy {
namespace {

using test::PrintTo;
using namespace std::string_literals;

// The boundary XyZ is the one FormWith writes between parts, so ReadMultipartParts can split every
// client body built below with this content type.
const std::string kType = "multipart/form-data; boundary=XyZ";
// The s suffix keeps the embedded zero bytes, which a plain literal would end at. The uploaded
// part is later compared with these bytes whole, so the file must come back unchanged through the
// multipart reading.
const std::string kPng = "\x89PNG\r\n\x1A\n\0\0\0\rIHDR\r\n--XY"s;

// ---- The head of a post that may carry files ------------------------------------

struct HeadCase {
  const char* name;
  std::string head;
  // Whether ReadMediaPostHead returns a head at all. The three fields below are checked only when
  // it does, so the refused cases leave them at their defaults.
  bool taken;
  bool xml = true;
  bool withMedia = false;
  std::uint64_t length = 0;
};

class MediaPostHeadTest : public ::testing::TestWithParam<HeadCase> {};

// From the cases, a head is taken only for a POST to statuses/update or update_with_media,
// relative or absolute, with a multipart type that has a boundary and an unsigned Content-Length.
// The .xml or .json ending sets xml, update_with_media sets withMedia, and a query after the path
// does not matter.
TEST_P(MediaPostHeadTest, TakesMultipartPostsOfAStatusUpdate) {
  const HeadCase& c = GetParam();
  const auto head = ReadMediaPostHead(c.head);
  ASSERT_EQ(head.has_value(), c.taken);
  if (!head) return;
  EXPECT_EQ(head->xml, c.xml);
  EXPECT_EQ(head->withMedia, c.withMedia);
  EXPECT_EQ(head->contentLength, c.length);
}

// Content-Length 1234 here is what each taken case expects back as contentLength.
const std::string kMultipartFields =
    "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 1234\r\n";

INSTANTIATE_TEST_SUITE_P(
    Heads, MediaPostHeadTest,
    ::testing::Values(
        HeadCase{"UpdateWithMediaXml",
                 "POST /1/statuses/update_with_media.xml HTTP/1.1\r\n" + kMultipartFields, true,
                 true, true, 1234},
        HeadCase{"UpdateJsonWithQuery",
                 "POST /1.1/statuses/update.json?status=x HTTP/1.1\r\n" + kMultipartFields, true,
                 false, false, 1234},
        HeadCase{
            "AbsoluteTarget",
            "POST http://api.twitter.com/1/statuses/update.xml HTTP/1.1\r\n" + kMultipartFields,
            true, true, false, 1234},
        HeadCase{"AForm",
                 "POST /1/statuses/update.xml HTTP/1.1\r\nContent-Type: "
                 "application/x-www-form-urlencoded\r\nContent-Length: 9\r\n",
                 false},
        HeadCase{"NoContentLength",
                 "POST /1/statuses/update.xml HTTP/1.1\r\nContent-Type: multipart/form-data; "
                 "boundary=b\r\n",
                 false},
        HeadCase{"SignedLength",
                 "POST /1/statuses/update.xml HTTP/1.1\r\nContent-Type: multipart/form-data; "
                 "boundary=b\r\nContent-Length: +5\r\n",
                 false},
        HeadCase{"NoBoundary",
                 "POST /1/statuses/update.xml HTTP/1.1\r\nContent-Type: "
                 "multipart/form-data\r\nContent-Length: 5\r\n",
                 false},
        HeadCase{"AGet", "GET /1/statuses/update_with_media.xml HTTP/1.1\r\n" + kMultipartFields,
                 false},
        HeadCase{"AnotherCall", "POST /1/favorites/create/1.xml HTTP/1.1\r\n" + kMultipartFields,
                 false}),
    test::CaseName());

struct JudgeCase {
  const char* name;
  std::vector<MediaFile> files;
  // The first problem JudgeMedia reports, or None.
  MediaProblem problem;
};

class JudgeMediaTest : public ::testing::TestWithParam<JudgeCase> {};

TEST_P(JudgeMediaTest, KeepsXsLimits) {
  EXPECT_EQ(JudgeMedia(GetParam().files), GetParam().problem);
}

// The limits below are whole MiB, so each pair of cases sits exactly at a limit and one byte over
// it.
constexpr std::uint64_t kMiB = 1024 * 1024;
// The third member is the size judged against the limits, as the at-limit and over-limit cases
// show. The 1000 bytes keep the image far under any limit, so only the count matters where it is
// repeated.
const MediaFile kImage{MediaKind::Png, 0, 1000};

// The cases trace these rules. Up to four images pass and a fifth is TooMany. A still image may be
// 5 MiB, a GIF may go past that, and a video may be 512 MiB. A video or a GIF must stand alone,
// and an Unknown file beside an image is NotMedia.
INSTANTIATE_TEST_SUITE_P(
    Files, JudgeMediaTest,
    ::testing::Values(
        JudgeCase{"None", {}, MediaProblem::None},
        JudgeCase{"FourImages", {kImage, kImage, kImage, kImage}, MediaProblem::None},
        JudgeCase{"FiveImages", {kImage, kImage, kImage, kImage, kImage}, MediaProblem::TooMany},
        JudgeCase{"ImageAtLimit", {{MediaKind::Jpeg, 0, 5 * kMiB}}, MediaProblem::None},
        JudgeCase{"ImageOverLimit", {{MediaKind::Webp, 0, 5 * kMiB + 1}}, MediaProblem::TooLarge},
        JudgeCase{"GifOverLimit", {{MediaKind::Gif, 0, 15 * kMiB + 1}}, MediaProblem::TooLarge},
        JudgeCase{"VideoAtLimit", {{MediaKind::Mp4, 0, 512 * kMiB}}, MediaProblem::None},
        JudgeCase{"VideoOverLimit", {{MediaKind::Mp4, 0, 512 * kMiB + 1}}, MediaProblem::TooLarge},
        JudgeCase{"VideoAndImage", {{MediaKind::Mp4, 0, 10}, kImage}, MediaProblem::TooMany},
        JudgeCase{
            "TwoGifs", {{MediaKind::Gif, 0, 10}, {MediaKind::Gif, 0, 10}}, MediaProblem::TooMany},
        JudgeCase{
            "UnknownBesideImage", {kImage, {MediaKind::Unknown, 0, 10}}, MediaProblem::NotMedia}),
    test::CaseName());

// ---- The upload plan -------------------------------------------------------------

ParsedReply Reply(int status, std::string body) {
  // Any status other than 201 or 200 gets the reason "Refused". This is why the refusal case for
  // 403 expects "403 Refused": the client's status line keeps the API's own reason phrase.
  return ParsedReply{status,
                     status == 201   ? "Created"
                     : status == 200 ? "OK"
                                     : "Refused",
                     {{"content-type", "application/json"}},
                     std::move(body)};
}

QJsonObject JsonOf(const std::string& text) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

// The body starts after the first empty line, whose four bytes CR LF CR LF are skipped.
std::string BodyOfReply(const std::string& whole) {
  return whole.substr(whole.find("\r\n\r\n") + 4);
}

// A client body: fields, then file parts of the given contents.
struct ClientForm {
  std::string body;
  std::vector<MultipartPart> parts;
};

// Fields come first and then one media[] part per file, each named f, closed by the final
// delimiter. The parts are read back at once through the same parser the proxy uses.
ClientForm FormWith(const std::vector<FormField>& fields, const std::vector<std::string>& files) {
  ClientForm form;
  for (const FormField& field : fields) {
    form.body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + field.name + "\"\r\n\r\n" +
                 field.value + "\r\n";
  }
  for (const std::string& file : files) {
    form.body +=
        "--XyZ\r\nContent-Disposition: form-data; name=\"media[]\"; filename=\"f\"\r\n\r\n" + file +
        "\r\n";
  }
  form.body += "--XyZ--\r\n";
  // The body built above is always well formed, so the result is dereferenced without a check.
  form.parts = *ReadMultipartParts(kType, MemoryBytes(form.body));
  return form;
}

// The body the runner sends for a request.
std::string BodyOf(const MediaRequest& request, const std::string& clientBody) {
  // A request carries its own head and tail and names a slice of the client body by offset and
  // length. Joining the three gives the bytes the runner would send.
  return request.bodyHead + clientBody.substr(request.segmentOffset, request.segmentLength) +
         request.bodyTail;
}

// The parts of an upload the plan asks for, read back as X would.
std::vector<std::pair<std::string, std::string>> UploadParts(const MediaRequest& request,
                                                             const std::string& clientBody) {
  // The upload is parsed with the request's own content type, so its boundary must separate the
  // parts correctly.
  const std::string body = BodyOf(request, clientBody);
  const auto parts = ReadMultipartParts(request.contentType, MemoryBytes(body));
  // EXPECT rather than ASSERT, because this helper returns a value. On failure the test goes on
  // with no parts, and the caller's comparison fails too.
  EXPECT_TRUE(parts) << body;
  std::vector<std::pair<std::string, std::string>> out;
  if (!parts) return out;
  for (const MultipartPart& part : *parts) {
    out.emplace_back(part.name, body.substr(part.offset, part.length));
  }
  return out;
}

const std::string kJpeg = "\xFF\xD8\xFF\xE0 a picture"s;

// xml picks both the route the client used and, through the plan, the form of the reply it gets
// back.
MediaPlan PlanFor(const ClientForm& form, bool xml = true) {
  return MediaPlan(ReadMediaForm(form.parts, MemoryBytes(form.body)), xml,
                   xml ? "/1/statuses/update_with_media.xml" : "/1/statuses/update.json", "42");
}

// A v2 post reply. The xml route turns its id into an id element, and the json route turns it into
// id_str.
const std::string kPosted =
    R"({"data":{"id":"1445880548472328192","text":"with pictures","created_at":"2026-12-16T21:22:09.000Z"}})";

// Each image is one upload call with media_category tweet_image. The post then takes its ids from
// the upload replies, 100 and 101, and not from the client's media_ids 999. in_reply_to_status_id
// 7 becomes reply.in_reply_to_tweet_id, and the API's 201 reaches the client as 200 OK in XML.
TEST(MediaPlanTest, ImagesGoOneShotThenThePostNamesThem) {
  const std::string png = kPng + "more";
  const ClientForm form =
      FormWith({{"status", "with pictures"}, {"in_reply_to_status_id", "7"}, {"media_ids", "999"}},
               {kJpeg, png});
  MediaPlan plan = PlanFor(form);
  const std::vector<std::pair<std::string, std::string>> expected[] = {
      {{"media_category", "tweet_image"}, {"media", kJpeg}},
      {{"media_category", "tweet_image"}, {"media", png}}};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(plan.Next(), MediaPlan::Step::Call);
    EXPECT_EQ(plan.Request().method, "POST");
    EXPECT_EQ(plan.Request().path, "/2/media/upload");
    EXPECT_EQ(UploadParts(plan.Request(), form.body), expected[i]);
    // The reply ids are built as "10" plus the loop index, giving 100 for the first image and 101
    // for the second.
    plan.Take(Reply(200, R"({"data":{"id":"10)" + std::to_string(i) + R"(","media_key":"3_1"}})"),
              0);
  }
  ASSERT_EQ(plan.Next(), MediaPlan::Step::Call);
  EXPECT_EQ(plan.Request().path, "/2/tweets");
  EXPECT_EQ(plan.Request().contentType, "application/json");
  EXPECT_EQ(JsonOf(plan.Request().bodyHead),
            JsonOf(R"({"text":"with pictures","reply":{"in_reply_to_tweet_id":"7"},)"
                   R"("media":{"media_ids":["100","101"]}})"));
  plan.Take(Reply(201, kPosted), 0);
  ASSERT_EQ(plan.Next(), MediaPlan::Step::Done);
  EXPECT_TRUE(plan.Posted());
  EXPECT_TRUE(plan.Reply().starts_with("HTTP/1.1 200 OK\r\n")) << plan.Reply();
  EXPECT_NE(plan.Reply().find("<id>1445880548472328192</id>"), std::string::npos) << plan.Reply();
}

// A video of 5 MiB plus 12 header bytes goes through initialize, three appends and finalize. The
// appended slices, joined in order, must equal the file, and no slice may exceed kSegmentBytes.
TEST(MediaPlanTest, VideoGoesInSegmentsAndWaitsForProcessing) {
  const std::string video =
      "\0\0\0\x20"
      "ftypisom"s +
      std::string(5 * kMiB, 'v');
  const ClientForm form = FormWith({{"status", "a film"}}, {video});
  MediaPlan plan = PlanFor(form, false);
  ASSERT_EQ(plan.Next(), MediaPlan::Step::Call);
  EXPECT_EQ(plan.Request().path, "/2/media/upload/initialize");
  EXPECT_EQ(JsonOf(plan.Request().bodyHead),
            JsonOf(R"({"media_type":"video/mp4","total_bytes":)" + std::to_string(video.size()) +
                   R"(,"media_category":"tweet_video"})"));
  // The id 555 from initialize is placed into every later path and into the status query.
  plan.Take(Reply(200, R"({"data":{"id":"555","expires_after_secs":86400}})"), 0);

  std::string sent;
  for (int segment = 0; segment < 3; ++segment) {
    ASSERT_EQ(plan.Next(), MediaPlan::Step::Call);
    EXPECT_EQ(plan.Request().path, "/2/media/upload/555/append");
    const auto parts = UploadParts(plan.Request(), form.body);
    ASSERT_EQ(parts.size(), 2u);
    // segment_index counts from 0 and goes up by one with each append.
    EXPECT_EQ(parts[0], std::make_pair("segment_index"s, std::to_string(segment)));
    EXPECT_LE(parts[1].second.size(), kSegmentBytes);
    sent += parts[1].second;
    plan.Take(Reply(200, "{}"), 0);
  }
  EXPECT_EQ(sent, video);
  ASSERT_EQ(plan.Next(), MediaPlan::Step::Call);
  EXPECT_EQ(plan.Request().path, "/2/media/upload/555/finalize");
  plan.Take(
      Reply(200,
            R"({"data":{"id":"555","processing_info":{"state":"pending","check_after_secs":3}}})"),
      0);
  // A pending state with check_after_secs 3 makes the plan ask the runner to wait 3 s before
  // polling.
  ASSERT_EQ(plan.Next(), MediaPlan::Step::Wait);
  EXPECT_EQ(plan.WaitFor(), std::chrono::seconds(3));
  plan.Waited();
  // Once the wait is reported, the next call is the STATUS poll, a GET with the media id in its
  // query.
  ASSERT_EQ(plan.Next(), MediaPlan::Step::Call);
  EXPECT_EQ(plan.Request().method, "GET");
  EXPECT_EQ(plan.Request().path, "/2/media/upload");
  EXPECT_EQ(plan.Request().query, "command=STATUS&media_id=555");
  plan.Take(
      Reply(200, R"({"data":{"processing_info":{"state":"in_progress","check_after_secs":1}}})"),
      0);
  ASSERT_EQ(plan.Next(), MediaPlan::Step::Wait);
  plan.Waited();
  // The next step is not checked here: the plan's pending call is the next status poll, and this
  // reply answers it.
  plan.Take(Reply(200, R"({"data":{"processing_info":{"state":"succeeded"}}})"), 0);
  ASSERT_EQ(plan.Next(), MediaPlan::Step::Call);
  EXPECT_EQ(JsonOf(plan.Request().bodyHead)["media"].toObject()["media_ids"].toArray(),
            QJsonArray{"555"});
  plan.Take(Reply(201, kPosted), 0);
  ASSERT_EQ(plan.Next(), MediaPlan::Step::Done);
  // On the json route the client receives the new post's id as id_str.
  EXPECT_EQ(JsonOf(BodyOfReply(plan.Reply()))["id_str"].toString(), "1445880548472328192");
}

struct RefusalCase {
  const char* name;
  std::string file;
  std::vector<ParsedReply> replies;  // to the plan's calls in turn
  std::string statusLine;
  std::string words;  // in the client's error
};

class MediaRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// Every reply in the case answers one call, and a Wait that comes first is passed at once. None of
// the calls may be the post. A case with no replies must end before any call is made.
TEST_P(MediaRefusalTest, NothingIsPostedWithoutItsMedia) {
  const RefusalCase& c = GetParam();
  const ClientForm form = FormWith({{"status", "x"}}, {c.file});
  MediaPlan plan = PlanFor(form, false);
  for (const ParsedReply& reply : c.replies) {
    if (plan.Next() == MediaPlan::Step::Wait) plan.Waited();
    ASSERT_EQ(plan.Next(), MediaPlan::Step::Call);
    ASSERT_NE(plan.Request().path, "/2/tweets");
    plan.Take(reply, 0);
  }
  ASSERT_EQ(plan.Next(), MediaPlan::Step::Done);
  EXPECT_FALSE(plan.Posted());
  EXPECT_TRUE(plan.Reply().starts_with("HTTP/1.1 " + c.statusLine + "\r\n")) << plan.Reply();
  EXPECT_NE(plan.Reply().find(c.words), std::string::npos) << plan.Reply();
}

const std::string kGif = "GIF89a tiny";

INSTANTIATE_TEST_SUITE_P(
    Refusals, MediaRefusalTest,
    ::testing::Values(
        RefusalCase{"NotAPicture", "%PDF-1.4", {}, "415 Unsupported Media Type", "not a JPEG"},
        RefusalCase{"ImageOverLimit",
                    "\xFF\xD8\xFF"s + std::string(5 * kMiB, 'j'),
                    {},
                    "413 Payload Too Large",
                    "over X's limit"},
        RefusalCase{"UploadRefused",
                    kJpeg,
                    {Reply(403, R"({"title":"Forbidden","detail":"no media for this app"})")},
                    "403 Refused",
                    "no media for this app"},
        RefusalCase{"ProcessingFailed",
                    kGif,
                    {Reply(200, R"({"data":{"id":"9"}})"), Reply(200, "{}"),
                     Reply(200, R"({"data":{"processing_info":{"state":"in_progress"}}})"),
                     Reply(200, R"({"data":{"processing_info":{"state":"failed","error":)"
                                R"({"name":"InvalidMedia","message":"Unsupported video"}}}})")},
                    "400 Bad Request",
                    "Unsupported video"},
        RefusalCase{
            "UploadWithoutId", kJpeg, {Reply(200, "{}")}, "502 Bad Gateway", "Bad Gateway"}),
    test::CaseName());

// Take is called without Next here, answering initialize, the single append and finalize in turn.
// Each later poll reports in_progress again, so the wait count is kMaxProcessingWait divided by
// the wait. For example, with 60 s the count is the deadline over 60, and a wait of 0 s is counted
// as 1 s. The plan then answers 504 without posting.
TEST(MediaPlanTest, ProcessingHasAnOverallDeadline) {
  // A wait of 0 s counts as one against the deadline: the polls end either way.
  for (const int after : {60, 0}) {
    SCOPED_TRACE(after);
    const ClientForm form = FormWith({{"status", "x"}}, {kGif});
    MediaPlan plan = PlanFor(form, false);
    plan.Take(Reply(200, R"({"data":{"id":"9"}})"), 0);
    plan.Take(Reply(200, "{}"), 0);
    const std::string slow =
        R"({"data":{"processing_info":{"state":"in_progress","check_after_secs":)" +
        std::to_string(after) + "}}}";
    plan.Take(Reply(200, slow), 0);
    int waits = 0;
    while (plan.Next() == MediaPlan::Step::Wait) {
      EXPECT_EQ(plan.WaitFor(), std::chrono::seconds(after));
      ++waits;
      plan.Waited();
      plan.Take(Reply(200, slow), 0);
    }
    EXPECT_EQ(waits, kMaxProcessingWait / std::max(after, 1));
    EXPECT_TRUE(plan.Reply().starts_with("HTTP/1.1 504 ")) << plan.Reply();
    EXPECT_FALSE(plan.Posted());
  }
}

TEST(MediaPlanTest, ARefusedPostKeepsTheApisStatusAndWords) {
  const ClientForm form = FormWith({{"status", "x"}}, {kJpeg});
  MediaPlan plan = PlanFor(form, true);
  plan.Take(Reply(200, R"({"data":{"id":"100"}})"), 0);
  // After Take, Request already names the plan's next call, here the post, without Next being
  // called.
  ASSERT_EQ(plan.Request().path, "/2/tweets");
  // The post's refusal reaches the client as the same status, 402, with the API's detail text in
  // the reply.
  plan.Take(Reply(402, R"({"title":"CreditsDepleted","detail":"no credits left"})"), 0);
  ASSERT_EQ(plan.Next(), MediaPlan::Step::Done);
  EXPECT_TRUE(plan.Reply().starts_with("HTTP/1.1 402 ")) << plan.Reply();
  EXPECT_NE(plan.Reply().find("no credits left"), std::string::npos) << plan.Reply();
}

// A form with no status field ends at once with 400, before any upload call. Next and Reply are
// called on a const plan here.
TEST(MediaPlanTest, AFormWithoutStatusUploadsNothing) {
  const ClientForm form = FormWith({{"in_reply_to_status_id", "7"}}, {kJpeg});
  const MediaPlan plan = PlanFor(form);
  ASSERT_EQ(plan.Next(), MediaPlan::Step::Done);
  EXPECT_TRUE(plan.Reply().starts_with("HTTP/1.1 400 ")) << plan.Reply();
}

TEST(MediaPlanTest, ACallWithoutReplyGivesA502) {
  const ClientForm form = FormWith({{"status", "x"}}, {kJpeg});
  MediaPlan plan = PlanFor(form);
  // A call that got no reply at all ends the plan with 502. The cause goes into Note, not into the
  // client's reply.
  plan.Fail("connection refused");
  ASSERT_EQ(plan.Next(), MediaPlan::Step::Done);
  EXPECT_TRUE(plan.Reply().starts_with("HTTP/1.1 502 ")) << plan.Reply();
  EXPECT_NE(plan.Note().find("connection refused"), std::string::npos);
}

}  // namespace
}  // namespace pellix::proxy
