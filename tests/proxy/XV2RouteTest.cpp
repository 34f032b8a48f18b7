// The x-v2 route: legacy forms mapped to the body of POST /2/tweets, and the
// API's replies translated back, both read by real JSON and XML parsers.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QXmlStreamReader>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "proxy/routes/RequestRules.h"
#include "proxy/routes/XV2Route.h"
#include "proxy/rules/Forms.h"
#include "tests/proxy/RewriteSupport.h"
#include "tests/support/NamedCases.h"

namespace pellix::proxy {
namespace {

using test::PrintTo;

QByteArray Bytes(const std::string& text) {
  return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

std::string Utf8(const QString& text) {
  return text.toUtf8().toStdString();
}

QJsonObject ParseJsonObject(const std::string& text) {
  QJsonParseError error;
  const QJsonDocument document = QJsonDocument::fromJson(Bytes(text), &error);
  EXPECT_EQ(error.error, QJsonParseError::NoError) << text;
  EXPECT_TRUE(document.isObject()) << text;
  return document.object();
}

// ---- The request mapping ------------------------------------------------------

struct MappingCase {
  // The case's label, kept apart from the data so every case below can be named and told apart
  // when one fails.
  const char* name;
  std::string form;  // urlencoded body
  // The problem MapStatusUpdate must report; in every case below with a problem other than None,
  // the expected json is empty.
  TweetProblem problem;
  // The exact body expected, compared as a string, so key order, spacing and the choice of escapes
  // all count, not only what a parser reads back.
  std::string json;
  // Field names the mapping did not carry into the body, listed once each in order of first drop.
  // A repeated name counts too: in RepeatedFieldFirstWins the second status and the second
  // place_id are reported.
  std::vector<std::string> dropped = {};
  // The in_reply_to_status_id value the request must keep beside the body; empty when the form has
  // none.
  std::string replyTo = "";
};

class MappingTest : public ::testing::TestWithParam<MappingCase> {};

// The form goes through ReadUrlEncodedForm first, so plus and percent decoding happen before
// MapStatusUpdate sees any field. The body is then parsed back, and the parsed text must equal the
// decoded status.
TEST_P(MappingTest, Maps) {
  const MappingCase& c = GetParam();
  const FormFields form = ReadUrlEncodedForm(c.form);
  const TweetRequest request = MapStatusUpdate(form.fields);
  EXPECT_EQ(request.problem, c.problem);
  EXPECT_EQ(request.json, c.json);
  EXPECT_EQ(request.droppedFields, c.dropped);
  EXPECT_EQ(request.inReplyToStatusId, c.replyTo);
  // With a problem the json is empty, so there is nothing to parse.
  if (request.problem != TweetProblem::None) return;

  // A JSON parser reads back the first status as the text.
  const QJsonObject json = ParseJsonObject(request.json);
  // Finds the first status field in form order, the one the mapping keeps under first-wins. The
  // break stops before a later status, which must not be the text.
  for (const FormField& field : form.fields) {
    if (field.name != "status") continue;
    EXPECT_EQ(Utf8(json.value("text").toString()), field.value);
    break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    V2, MappingTest,
    ::testing::Values(
        MappingCase{"BlanksAsPlusAndPercent20", "status=big+wide%20world", TweetProblem::None,
                    R"({"text":"big wide world"})"},
        MappingCase{"LiteralPlus", "status=1%2B1", TweetProblem::None, R"({"text":"1+1"})"},
        MappingCase{"PercentAndAmpersand", "status=50%25+%26+more%", TweetProblem::None,
                    R"({"text":"50% & more%"})"},
        MappingCase{"MarkupAndQuotes", "status=%3Cb%3E+%22q%22+%5C+%2F", TweetProblem::None,
                    R"({"text":"<b> \"q\" \\ /"})"},
        MappingCase{"ControlCharacters", "status=a%0D%0Ab%09c%01%1F%7F", TweetProblem::None,
                    "{\"text\":\"a\\r\\nb\\tc\\u0001\\u001f\x7F\"}"},
        MappingCase{"AccentsAndEmoji", "status=caf%C3%A9+%F0%9F%98%80", TweetProblem::None,
                    "{\"text\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\"}"},
        MappingCase{"EmptyStatus", "status=", TweetProblem::None, R"({"text":""})"},
        MappingCase{"MissingStatus", "source=bti", TweetProblem::NoStatus, "", {"source"}},
        MappingCase{"BadUtf8Byte", "status=caf%E9", TweetProblem::BadUtf8, ""},
        MappingCase{"OverlongUtf8", "status=%C0%AF", TweetProblem::BadUtf8, ""},
        MappingCase{"Utf8Surrogate", "status=%ED%A0%80", TweetProblem::BadUtf8, ""},
        MappingCase{"CutUtf8", "status=%F0%9F%98", TweetProblem::BadUtf8, ""},
        MappingCase{"BadUtf8InMappedField", "status=x&place_id=%FF", TweetProblem::BadUtf8, ""},
        MappingCase{"BadUtf8InDroppedField",
                    "status=x&source=%FF",
                    TweetProblem::None,
                    R"({"text":"x"})",
                    {"source"}},
        MappingCase{"ReplyId",
                    "status=hi&in_reply_to_status_id=1445880548472328192",
                    TweetProblem::None,
                    R"({"text":"hi","reply":{"in_reply_to_tweet_id":"1445880548472328192"}})",
                    {},
                    "1445880548472328192"},
        MappingCase{"ExcludedUsers", "status=hi&exclude_reply_user_ids=+1%2C+%2C2+%2C%2C3",
                    TweetProblem::None,
                    R"({"text":"hi","reply":{"exclude_reply_user_ids":["1","2","3"]}})"},
        MappingCase{"MediaList", "status=hi&media_ids=1,+2,,3+", TweetProblem::None,
                    R"({"text":"hi","media":{"media_ids":["1","2","3"]}})"},
        MappingCase{"EmptyMediaList",
                    "status=hi&media_ids=+,+",
                    TweetProblem::None,
                    R"({"text":"hi"})",
                    {"media_ids"}},
        MappingCase{
            "AllFieldsInTableOrder",
            "place_id=df51dec6f4ee2b2c&media_ids=9&exclude_reply_user_ids=7,8"
            "&in_reply_to_status_id=5&status=all",
            TweetProblem::None,
            R"({"text":"all","reply":{"in_reply_to_tweet_id":"5","exclude_reply_user_ids":)"
            R"(["7","8"]},"media":{"media_ids":["9"]},"geo":{"place_id":"df51dec6f4ee2b2c"}})",
            {},
            "5"},
        MappingCase{"UnknownFields",
                    "source=bti&status=x&lat=1&source=again",
                    TweetProblem::None,
                    R"({"text":"x"})",
                    {"source", "lat"}},
        MappingCase{"RepeatedFieldFirstWins",
                    "status=first&status=second&place_id=a&place_id=b",
                    TweetProblem::None,
                    R"({"text":"first","geo":{"place_id":"a"}})",
                    {"status", "place_id"}}),
    test::CaseName());

// Every byte a JSON string may hold comes back through a real parser.
TEST(Mapping, EveryAsciiByteSurvivesJsonParser) {
  // Builds a status of bytes 1 through 0x7F; NUL is left out, but every control byte and DEL is
  // in.
  std::string status;
  for (int c = 1; c < 0x80; ++c) status += static_cast<char>(c);
  // MapStatusUpdate is called on a field list directly, so no form decoding touches the bytes.
  const TweetRequest request = MapStatusUpdate({{"status", status}});
  ASSERT_EQ(request.problem, TweetProblem::None);
  // The parsed text must equal the input exactly, so each escape the mapper writes is one
  // QJsonDocument decodes back to the same byte.
  EXPECT_EQ(Utf8(ParseJsonObject(request.json).value("text").toString()), status);
}

// ---- The reply translation ----------------------------------------------------

using Headers = std::vector<std::pair<std::string, std::string>>;

// What the translated reply must say.
struct Expected {
  // Whether TranslateV2Reply yields a reply at all; false matches nullopt, and the test then
  // stops.
  bool readable = false;
  std::string statusLine;             // of the translated reply
  // The API's headers that must follow the four fixed lines, in the API's order and spelling.
  // Others the API sent, such as x-connection-hash, Server, Connection and Content-Length, must
  // not appear.
  std::vector<std::string> passedOn;  // header lines after Connection
  // An empty id marks a refusal; the test picks the created or the error layout from this alone.
  std::string id;                     // a created status
  std::string text;                   // its text in the json form
  // Differs from text only where WithXmlText sets it: control characters that XML 1.0 cannot hold
  // are left out there.
  std::string xmlText;                // in the xml form
  std::string message;                // an error's message
};

// A created post: the API's 201 becomes a 200 OK, and the xml text is the json text unless
// WithXmlText overrides it.
Expected Created(const std::string& id, const std::string& text,
                 std::vector<std::string> passedOn = {}) {
  return {true, "HTTP/1.1 200 OK", std::move(passedOn), id, text, text, ""};
}

// A refusal keeps the API's status line and carries the message; id and texts stay empty, so the
// test checks the error layout.
Expected Refused(const std::string& statusLine, const std::string& message,
                 std::vector<std::string> passedOn = {}) {
  return {true, statusLine, std::move(passedOn), "", "", "", message};
}

// A default Expected with readable false; these cases only check that no reply is produced.
const Expected kUnreadable;

struct TranslationCase {
  const char* name;
  ParsedReply reply;
  std::string replyTo;  // the request's in_reply_to_status_id
  Expected expected;
};

// Takes the expectation by value and returns the changed copy, so it can wrap a Created(...)
// inside the case table.
Expected WithXmlText(Expected expected, const std::string& xmlText) {
  expected.xmlText = xmlText;
  return expected;
}

// In the Created case only x-rate-limit-limit is expected to be passed on; the content type is
// replaced and the other two are dropped.
const Headers kApiHeaders = {{"content-type", "application/json; charset=utf-8"},
                             {"x-connection-hash", "abc"},
                             {"x-rate-limit-limit", "200"},
                             {"Server", "tsa_b"}};

// Messages are built as title ": " detail, or the title alone when detail is empty. With a parsed
// errors list they come from the first entry with a message, skipping one that has only a code.
// When nothing is readable they fall back to the reason phrase, as for the HTML 503 and the empty
// errors list. A 200 counts as a refusal. A created reply is unreadable if the id is absent, a
// number, not digits, or beyond 64 bits.
const std::vector<TranslationCase> kTranslations = {
    {"Created",
     {201, "Created", kApiHeaders,
      R"({"data":{"edit_history_tweet_ids":["1445880548472328192"],"id":"1445880548472328192",)"
      R"("text":"hello <world> & \"friends\" caf\u00e9 \ud83d\ude00"}})"},
     "",
     Created("1445880548472328192", "hello <world> & \"friends\" caf\xC3\xA9 \xF0\x9F\x98\x80",
             {"x-rate-limit-limit: 200"})},
    {"CreatedReply",
     {201, "Created", {}, R"({"data":{"id":"20","text":"@a yes"}})"},
     "1445880548472328192",
     Created("20", "@a yes")},
    {"CreatedNineteenDigitId",
     {201, "Created", {}, R"({"data":{"id":"9223372036854775807","text":"max"}})"},
     "",
     Created("9223372036854775807", "max")},
    {"CreatedTextWithControls",
     {201, "Created", {}, R"({"data":{"id":"7","text":"a\u0001b\u000bc\r\nd\ufffee"}})"},
     "",
     WithXmlText(Created("7",
                         "a\x01"
                         "b\x0B"
                         "c\r\nd\xEF\xBF\xBE"
                         "e"),
                 "abc\r\nde")},
    {"ForbiddenDetail",
     {403,
      "Forbidden",
      {},
      R"({"detail":"You are not allowed to create a Tweet with duplicate content.",)"
      R"("type":"about:blank","title":"Forbidden","status":403})"},
     "",
     Refused("HTTP/1.1 403 Forbidden",
             "Forbidden: You are not allowed to create a Tweet with duplicate content.")},
    {"TooManyRequestsRateLimits",
     {429,
      "Too Many Requests",
      {{"Content-Type", "application/json"},
       {"X-Rate-Limit-Limit", "300"},
       {"x-rate-limit-remaining", "0"},
       {"x-rate-limit-reset", "1700000000"},
       {"Retry-After", "900"},
       {"Connection", "keep-alive"},
       {"Content-Length", "99"}},
      R"({"title":"Too Many Requests","detail":"Too Many Requests","type":"about:blank","status":429})"},
     "",
     Refused("HTTP/1.1 429 Too Many Requests", "Too Many Requests",
             {"X-Rate-Limit-Limit: 300", "x-rate-limit-remaining: 0",
              "x-rate-limit-reset: 1700000000", "Retry-After: 900"})},
    {"UnauthorizedTitleOnly",
     {401,
      "Authorization Required",
      {},
      R"({"title":"Unauthorized","type":"about:blank","status":401,"detail":""})"},
     "",
     Refused("HTTP/1.1 401 Authorization Required", "Unauthorized")},
    {"BadRequestErrors",
     {400,
      "Bad Request",
      {},
      R"({"errors":[{"code":44},{"message":"text & media <missing>"},{"message":"later"}]})"},
     "",
     Refused("HTTP/1.1 400 Bad Request", "text & media <missing>")},
    {"HtmlServiceUnavailable",
     {503,
      "Service Unavailable",
      {{"Content-Type", "text/html"}},
      "<html><body><h1>503 Service Unavailable</h1></body></html>"},
     "",
     Refused("HTTP/1.1 503 Service Unavailable", "Service Unavailable")},
    {"JsonWithoutMessage",
     {500, "Internal Server Error", {}, R"({"errors":[]})"},
     "",
     Refused("HTTP/1.1 500 Internal Server Error", "Internal Server Error")},
    {"SuccessOtherThanCreated",
     {200, "OK", {}, R"({"data":{"id":"1","text":"x"}})"},
     "",
     Refused("HTTP/1.1 200 OK", "OK")},
    {"CreatedWithoutId", {201, "Created", {}, R"({"data":{"text":"x"}})"}, "", kUnreadable},
    {"CreatedNotJson", {201, "Created", {}, "<html>created</html>"}, "", kUnreadable},
    {"CreatedIdAsNumber",
     {201, "Created", {}, R"({"data":{"id":1445880548472328192}})"},
     "",
     kUnreadable},
    {"CreatedIdNotDigits",
     {201, "Created", {}, R"({"data":{"id":"12a","text":"x"}})"},
     "",
     kUnreadable},
    {"CreatedIdBeyond64Bits",
     {201, "Created", {}, R"({"data":{"id":"18446744073709551616","text":"x"}})"},
     "",
     kUnreadable},
    {"NoContent", {204, "No Content", {}, ""}, "", kUnreadable},
};

// Each case runs twice, the bool picking the xml or the json form of the reply.
class TranslationTest
    : public ::testing::TestWithParam<std::tuple<TranslationCase, bool /* xml */>> {};

struct Split {
  // Each header line without its CRLF, the status line first.
  std::vector<std::string> head;  // lines before the blank one
  std::string body;
};

// Example: for "A\r\nB\r\n\r\nX" the blank is at 4. The first pass takes "A" and moves to 3, the
// second takes "B" and moves to 6, past the blank, so the loop stops. The body is then everything
// after the four bytes of the blank, here "X".
Split SplitReply(const std::string& reply) {
  Split out;
  const std::size_t blank = reply.find("\r\n\r\n");
  EXPECT_NE(blank, std::string::npos);
  std::size_t at = 0;
  while (at < blank) {
    const std::size_t end = reply.find("\r\n", at);
    out.head.push_back(reply.substr(at, end - at));
    at = end + 2;
  }
  out.body = reply.substr(blank + 4);
  return out;
}

// The elements below the root and their texts, read by QXmlStreamReader; a
// nested element is named by its path ("user/id").
struct XmlDocument {
  QString root;
  // Keyed by path, so the comparison ignores element order; an element seen twice under the same
  // path keeps its last text.
  std::map<std::string, std::string> children;
};

// For each element below the current one, gathers its character data until its end tag. If a child
// start tag comes first, the element is a container: the first child's text is read with
// readElementText and the rest by recursion under the "name/" prefix. The container gets no entry
// of its own. Example: <user><id>12</id><name/></user> gives user/id = "12" and user/name = "".
void ReadChildren(QXmlStreamReader& reader, const std::string& prefix, XmlDocument& out) {
  while (reader.readNextStartElement()) {
    const std::string name = prefix + Utf8(reader.name().toString());
    std::string text;
    bool nested = false;
    while (!reader.atEnd()) {
      reader.readNext();
      if (reader.isCharacters()) text += Utf8(reader.text().toString());
      if (reader.isEndElement()) break;
      if (reader.isStartElement()) {
        // The first child: read it and its siblings as the element's own.
        nested = true;
        const std::string inner = name + "/";
        const std::string childName = inner + Utf8(reader.name().toString());
        out.children[childName] = Utf8(reader.readElementText());
        ReadChildren(reader, inner, out);
        break;
      }
    }
    // A leaf element, including an empty one like <name/>, is recorded with its text, possibly "".
    if (!nested) out.children[name] = text;
  }
}

// Reads the document element's name, then the elements below it. It then reads on to the end so
// that hasError reports any error in the whole text, even one after the last element.
XmlDocument ParseXml(const std::string& text) {
  XmlDocument out;
  QXmlStreamReader reader(Bytes(text));
  EXPECT_TRUE(reader.readNextStartElement()) << text;
  out.root = reader.name().toString();
  ReadChildren(reader, "", out);
  while (!reader.atEnd()) reader.readNext();
  EXPECT_FALSE(reader.hasError()) << Utf8(reader.errorString()) << "\n" << text;
  return out;
}

// 2026-12-16T21:22:09Z, a Wednesday.
constexpr std::int64_t kNow = 1797456129;

// The request carries only the reply id and a user id, so any other field in the translated status
// must come from the API's reply or be left empty.
TEST_P(TranslationTest, Translates) {
  const auto& [c, xml] = GetParam();
  const Expected& e = c.expected;
  TweetRequest request;
  request.inReplyToStatusId = c.replyTo;
  request.userId = "1580000000000000042";
  // The clock is fixed at kNow, so replies whose headers depend on the time stay the same on every
  // run.
  const std::optional<std::string> reply = TranslateV2Reply(c.reply, xml, request, kNow);
  ASSERT_EQ(reply.has_value(), e.readable);
  if (!reply) return;

  const Split split = SplitReply(*reply);
  // The four fixed lines come first, in this order, for every readable reply. Content-Length is
  // taken from the body actually split off, so it must count that body's bytes exactly.
  std::vector<std::string> head = {e.statusLine,
                                   xml ? "Content-Type: application/xml; charset=utf-8"
                                       : "Content-Type: application/json; charset=utf-8",
                                   "Content-Length: " + std::to_string(split.body.size()),
                                   "Connection: close"};
  head.insert(head.end(), e.passedOn.begin(), e.passedOn.end());
  EXPECT_EQ(split.head, head);

  // Whether the case expects a created status or an error decides which layout is checked.
  const bool created = !e.id.empty();
  if (xml) {
    const XmlDocument document = ParseXml(split.body);
    std::map<std::string, std::string> expected;
    if (created) {
      // The expected date comes from the id through SnowflakeSeconds and LegacyDate, not from
      // kNow. in_reply_to_status_id appears with empty text when there is no reply id. The user's
      // name and screen_name are empty because the request sets no screenName.
      expected = {{"created_at", LegacyDate(*SnowflakeSeconds(e.id))},
                  {"id", e.id},
                  {"id_str", e.id},
                  {"text", e.xmlText},
                  {"source", "oauth_pellix"},
                  {"truncated", "false"},
                  {"in_reply_to_status_id", c.replyTo},
                  {"user/id", "1580000000000000042"},
                  {"user/id_str", "1580000000000000042"},
                  {"user/name", ""},
                  {"user/screen_name", ""}};
    } else {
      // Refusals in xml name the legacy call's path and carry the message, under a hash root.
      expected = {{"request", "/1/statuses/update.xml"}, {"error", e.message}};
    }
    EXPECT_EQ(document.root, created ? "status" : "hash");
    EXPECT_EQ(document.children, expected);
    return;
  }
  const QJsonObject json = ParseJsonObject(split.body);
  if (created) {
    // The id must appear twice: as a string under id_str, and as a number under id.
    EXPECT_EQ(Utf8(json.value("id_str").toString()), e.id);
    // Qt keeps integers that fit 64 bits exactly.
    EXPECT_EQ(std::to_string(json.value("id").toInteger()), e.id);
    EXPECT_EQ(Utf8(json.value("text").toString()), e.text);
    // QJsonObject::keys returns keys sorted, so this checks which keys exist, not their order in
    // the body; BodiesByteForByte checks the order.
    const QStringList keys = {"created_at",
                              "id",
                              "id_str",
                              "in_reply_to_status_id",
                              "in_reply_to_status_id_str",
                              "source",
                              "text",
                              "truncated",
                              "user"};
    EXPECT_EQ(json.keys(), keys);
    EXPECT_EQ(Utf8(json.value("created_at").toString()), LegacyDate(*SnowflakeSeconds(e.id)));
    EXPECT_EQ(json.value("truncated"), QJsonValue(false));
    const QJsonObject user = json.value("user").toObject();
    EXPECT_EQ(user.keys(), (QStringList{"id", "id_str", "name", "screen_name"}));
    EXPECT_EQ(user.value("id").toInteger(), 1580000000000000042);
    EXPECT_EQ(Utf8(user.value("id_str").toString()), "1580000000000000042");
    if (c.replyTo.empty()) {
      // isNull is true only for a JSON null, not for an absent key, so the key must be written
      // with null.
      EXPECT_TRUE(json.value("in_reply_to_status_id").isNull());
    } else {
      EXPECT_EQ(Utf8(json.value("in_reply_to_status_id_str").toString()), c.replyTo);
      EXPECT_EQ(std::to_string(json.value("in_reply_to_status_id").toInteger()), c.replyTo);
    }
  } else {
    // A refusal carries exactly one error, and its code is the HTTP status of the API's reply.
    const QJsonArray errors = json.value("errors").toArray();
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(errors[0].toObject().value("code").toInteger(), c.reply.status);
    EXPECT_EQ(Utf8(errors[0].toObject().value("message").toString()), e.message);
  }
}

// Combine pairs every case with false and true; the name gets Xml or Json appended, so each pair
// runs as its own named test.
INSTANTIATE_TEST_SUITE_P(V2, TranslationTest,
                         ::testing::Combine(::testing::ValuesIn(kTranslations), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "Xml" : "Json");
                         });

// The bodies byte for byte: the xml error has the layout of the proxy's own
// error replies, the json form is compact.
TEST(Translation, BodiesByteForByte) {
  TweetRequest request;
  request.inReplyToStatusId = "5";
  const ParsedReply created{201, "Created", {}, R"({"data":{"id":"42","text":"a \"b\""}})"};
  // The body has a detail but no title, so the message is the detail alone, unlike ForbiddenDetail
  // where the title leads.
  const ParsedReply refused{403, "Forbidden", {}, R"({"detail":"No <way>"})"};
  request.userId = "12";
  const auto body = [&](const ParsedReply& reply, bool xml) {
    return SplitReply(TranslateV2Reply(reply, xml, request, kNow).value()).body;
  };
  // The json is compact, with keys in a fixed order. The ids are written both as numbers and as
  // strings, and < stays literal in the text.
  EXPECT_EQ(body(created, false),
            R"({"created_at":"Thu Nov 04 01:42:54 +0000 2010","id":42,"id_str":"42",)"
            R"("text":"a \"b\"","source":"oauth_pellix","truncated":false,)"
            R"("in_reply_to_status_id":5,"in_reply_to_status_id_str":"5",)"
            R"("user":{"id":12,"id_str":"12","name":"","screen_name":""}})");
  // The xml uses CRLF line ends and two spaces per nesting level, and it ends with a blank line.
  // The quotes in the text stay unescaped in element content, and the reply id has no _str element
  // in this form.
  EXPECT_EQ(body(created, true),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<status>\r\n"
            "  <created_at>Thu Nov 04 01:42:54 +0000 2010</created_at>\r\n  <id>42</id>\r\n"
            "  <id_str>42</id_str>\r\n  <text>a \"b\"</text>\r\n  <source>oauth_pellix</source>\r\n"
            "  <truncated>false</truncated>\r\n"
            "  <in_reply_to_status_id>5</in_reply_to_status_id>\r\n  <user>\r\n"
            "    <id>12</id>\r\n    <id_str>12</id_str>\r\n    <name></name>\r\n"
            "    <screen_name></screen_name>\r\n  </user>\r\n</status>\r\n\r\n");
  EXPECT_EQ(body(refused, false), R"({"errors":[{"code":403,"message":"No <way>"}]})");
  // < and > in the message are written as entities in xml but left as they are in json.
  EXPECT_EQ(body(refused, true),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<hash>\r\n"
            "  <request>/1/statuses/update.xml</request>\r\n  <error>No &lt;way&gt;</error>\r\n"
            "</hash>\r\n\r\n");
}

// Until the API names the author, the status's user is who the client logged
// in as: a client that reads its new post back (Choqok) refuses a status
// without a screen_name as one it could not parse.
TEST(Translation, AuthorIsTheClientsLogin) {
  // The request's screenName goes into the user of both forms. Its & and < must survive the xml
  // escaping, so the parser reads back the original text.
  TweetRequest request;
  request.userId = "12";
  request.screenName = "ann & <bob>";
  const ParsedReply created{201, "Created", {}, R"({"data":{"id":"42","text":"t"}})"};
  const QJsonObject user =
      ParseJsonObject(SplitReply(TranslateV2Reply(created, false, request, kNow).value()).body)
          .value("user")
          .toObject();
  EXPECT_EQ(Utf8(user.value("screen_name").toString()), "ann & <bob>");
  EXPECT_EQ(Utf8(user.value("id_str").toString()), "12");
  const XmlDocument xml =
      ParseXml(SplitReply(TranslateV2Reply(created, true, request, kNow).value()).body);
  EXPECT_EQ(xml.children.at("user/screen_name"), "ann & <bob>");
}

// A reply id the client sent that is no number stays text in the json form.
TEST(Translation, ReplyIdThatIsNoNumber) {
  // The reply id is not all digits, so the numeric key is left out rather than set to null, while
  // the string key keeps the text as sent.
  TweetRequest request;
  request.inReplyToStatusId = "12x";
  const ParsedReply created{201, "Created", {}, R"({"data":{"id":"42","text":"t"}})"};
  const QJsonObject json =
      ParseJsonObject(SplitReply(TranslateV2Reply(created, false, request, kNow).value()).body);
  EXPECT_FALSE(json.contains("in_reply_to_status_id"));
  EXPECT_EQ(Utf8(json.value("in_reply_to_status_id_str").toString()), "12x");
}

// ---- Dates ------------------------------------------------------------------------

TEST(Dates, LegacyDateOfKnownDays) {
  // LegacyDate writes weekday, month, zero-padded day, time, +0000 and year. A negative count
  // reaches back before the epoch: -1 falls on the last second of the previous day, not an error.
  EXPECT_EQ(LegacyDate(0), "Thu Jan 01 00:00:00 +0000 1970");
  EXPECT_EQ(LegacyDate(kNow), "Wed Dec 16 21:22:09 +0000 2026");
  EXPECT_EQ(LegacyDate(1709251199), "Thu Feb 29 23:59:59 +0000 2024");  // a leap day
  EXPECT_EQ(LegacyDate(951868800), "Wed Mar 01 00:00:00 +0000 2000");   // after a 400-year leap
  EXPECT_EQ(LegacyDate(-1), "Wed Dec 31 23:59:59 +0000 1969");
}

TEST(Dates, SnowflakeIdsCarryTheirTime) {
  // Decimal ids only; an id of 0 still maps to a nonzero second, so the time is counted from a
  // fixed base.
  EXPECT_EQ(SnowflakeSeconds("1445880548472328192"), 1633559760);
  EXPECT_EQ(SnowflakeSeconds("0"), 1288834974);
  // The largest unsigned 64-bit id still parses; only the value is left unchecked here.
  EXPECT_EQ(SnowflakeSeconds("18446744073709551615").has_value(), true);
  EXPECT_EQ(SnowflakeSeconds("12a"), std::nullopt);
  EXPECT_EQ(SnowflakeSeconds(""), std::nullopt);
}

TEST(Dates, IsoTimesAsV2WritesThem) {
  // A fraction of any length is accepted and dropped, not rounded: ".5" still gives the whole
  // second. A lowercase z is taken as well.
  EXPECT_EQ(IsoSeconds("2026-12-16T21:22:09.000Z"), kNow);
  EXPECT_EQ(IsoSeconds("2026-12-16T21:22:09Z"), kNow);
  EXPECT_EQ(IsoSeconds("2024-02-29T23:59:59.5z"), 1709251199);
  // Rejected: no time, no zone, a numeric offset, month 13, hour 24, a space instead of T, a dot
  // with no digits, and a non-digit in the year.
  for (const char* bad : {"", "2026-12-16", "2026-12-16T21:22:09", "2026-12-16T21:22:09+01:00",
                          "2026-13-16T21:22:09Z", "2026-12-16T24:22:09Z", "2026-12-16 21:22:09Z",
                          "2026-12-16T21:22:09.Z", "x026-12-16T21:22:09Z"}) {
    EXPECT_EQ(IsoSeconds(bad), std::nullopt) << bad;
  }
}

// ---- The client's call -----------------------------------------------------------

struct CallCase {
  const char* name;
  std::string method;
  std::string target;
  CallKind kind;
  std::string callName;
  // Defaults to true; Root and DotOnlyInADirectory have no extension on their last segment and
  // still expect xml.
  bool xml = true;
  std::string id = "";
  // Checked only for EmptyList calls; for other kinds the list shape is not compared.
  ListShape list = ListShape::Statuses;
};

class ClientCallTest : public ::testing::TestWithParam<CallCase> {};

TEST_P(ClientCallTest, Reads) {
  const CallCase& c = GetParam();
  // The name is the path with scheme, host, query, fragment, any version or /api prefix and the
  // extension removed. The id is taken only from a path segment, so ShowInQuery expects an empty
  // id. DestroyByGet is not bridged yet still keeps its name and id.
  const ClientCall call = ReadClientCall(c.method, c.target);
  EXPECT_EQ(call.kind, c.kind);
  EXPECT_EQ(call.name, c.callName);
  EXPECT_EQ(call.xml, c.xml);
  EXPECT_EQ(call.id, c.id);
  if (c.kind == CallKind::EmptyList) {
    EXPECT_EQ(call.list, c.list);
  }
}

// The method matters as much as the path: update by GET is WrongMethod, destroy by GET and a
// timeline by POST are not bridged. A dot in a directory name is not read as an extension.
INSTANTIATE_TEST_SUITE_P(
    V2, ClientCallTest,
    ::testing::Values(CallCase{"Update", "POST", "/1/statuses/update.xml", CallKind::StatusUpdate,
                               "statuses/update"},
                      CallCase{"UpdateWithMedia", "POST", "/1/statuses/update_with_media.json",
                               CallKind::StatusUpdate, "statuses/update_with_media", false},
                      CallCase{"UpdateByGet", "GET", "/1/statuses/update.xml",
                               CallKind::WrongMethod, "statuses/update"},
                      CallCase{"ShowInPath", "GET", "/1.1/statuses/show/123.json", CallKind::Show,
                               "statuses/show/123", false, "123"},
                      CallCase{"ShowInQuery", "GET", "/1/statuses/show.xml?id=123", CallKind::Show,
                               "statuses/show"},
                      CallCase{"DestroyByPost", "POST", "/1/statuses/destroy/9.json",
                               CallKind::Destroy, "statuses/destroy/9", false, "9"},
                      CallCase{"DestroyByDelete", "DELETE", "/statuses/destroy/9.xml",
                               CallKind::Destroy, "statuses/destroy/9", true, "9"},
                      CallCase{"DestroyByGet", "GET", "/1/statuses/destroy/9.xml",
                               CallKind::NotBridged, "statuses/destroy/9", true, "9"},
                      CallCase{"VerifyCredentialsAbsoluteTarget", "GET",
                               "http://localhost:8080/api/account/verify_credentials.json?x=1#f",
                               CallKind::VerifyCredentials, "account/verify_credentials", false},
                      CallCase{"HomeTimeline", "GET", "/1/statuses/home_timeline.json?count=20",
                               CallKind::EmptyList, "statuses/home_timeline", false},
                      CallCase{"UserTimelineOfOne", "GET", "/1/statuses/user_timeline/bob.xml",
                               CallKind::EmptyList, "statuses/user_timeline/bob"},
                      CallCase{"MentionsUnderAnApiPrefix", "GET", "/api/statuses/mentions.xml",
                               CallKind::EmptyList, "statuses/mentions"},
                      CallCase{"FriendsIds", "GET", "/1.1/friends/ids.json", CallKind::EmptyList,
                               "friends/ids", false, "", ListShape::Ids},
                      CallCase{"MutedIds", "GET", "/1.1/mutes/users/ids.json", CallKind::EmptyList,
                               "mutes/users/ids", false, "", ListShape::Ids},
                      CallCase{"NoRetweetIds", "GET", "/1.1/friendships/no_retweets/ids.json",
                               CallKind::EmptyList, "friendships/no_retweets/ids", false, "",
                               ListShape::BareIds},
                      CallCase{"BlocksList", "GET", "/1.1/blocks/list.json", CallKind::EmptyList,
                               "blocks/list", false, "", ListShape::Users},
                      CallCase{"TimelineByPost", "POST", "/1/statuses/home_timeline.json",
                               CallKind::NotBridged, "statuses/home_timeline", false},
                      CallCase{"DirectMessage", "POST", "/1/direct_messages/new.json",
                               CallKind::NotBridged, "direct_messages/new", false},
                      CallCase{"Retweet", "POST", "/1.1/statuses/retweet/5.json",
                               CallKind::NotBridged, "statuses/retweet/5", false},
                      CallCase{"Root", "GET", "/", CallKind::NotBridged, ""},
                      CallCase{"DotOnlyInADirectory", "GET", "/v.json/statuses/public_timeline",
                               CallKind::EmptyList, "statuses/public_timeline"}),
    test::CaseName());

// The empty lists and the 404, whole, as a client reads them.
TEST(LocalAnswers, EmptyListsInBothForms) {
  // Builds the local answer for a call that is answered with an empty list and keeps only its
  // body.
  const auto body = [](const char* method, const char* target) {
    return SplitReply(EmptyListReply(ReadClientCall(method, target))).body;
  };
  // Statuses shapes give [] or an empty statuses array element. Ids gives an ids object in json
  // and an empty <ids/> in xml. BareIds is a plain []. Users is a users object for blocks/list but
  // a plain [] for statuses/friends.
  EXPECT_EQ(body("GET", "/1/statuses/home_timeline.json"), "[]");
  EXPECT_EQ(body("GET", "/1/statuses/home_timeline.xml"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<statuses type=\"array\"/>\r\n");
  EXPECT_EQ(body("GET", "/1/friendships/no_retweets/ids.json"), "[]");
  EXPECT_EQ(body("GET", "/1/friends/ids.xml"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<ids/>\r\n");
  const QJsonObject ids = ParseJsonObject(body("GET", "/1/mutes/users/ids.json"));
  EXPECT_EQ(ids.value("ids"), QJsonArray());
  // Clients page on while next_cursor is not 0; without one, some never stop.
  ASSERT_TRUE(ids.value("next_cursor").isDouble());
  EXPECT_EQ(ids.value("next_cursor").toInteger(), 0);
  EXPECT_EQ(Utf8(ids.value("next_cursor_str").toString()), "0");
  EXPECT_EQ(ParseJsonObject(body("GET", "/1/blocks/list.json")).value("users"), QJsonArray());
  EXPECT_EQ(body("GET", "/api/statuses/friends.json"), "[]");
  EXPECT_EQ(body("GET", "/1/statuses/followers.xml"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<users type=\"array\"/>\r\n");

  // A local list answer uses the same four fixed header lines as a translated reply, with a length
  // matching its body.
  const Split split = SplitReply(EmptyListReply(ReadClientCall("GET", "/1/friends/ids.json")));
  EXPECT_EQ(split.head,
            (std::vector<std::string>{
                "HTTP/1.1 200 OK", "Content-Type: application/json; charset=utf-8",
                "Content-Length: " + std::to_string(split.body.size()), "Connection: close"}));
}

// A not-bridged call gets a 404 whose message starts with the call's name. The xml request element
// keeps the client's version prefix and extension but not its query: "/1/favorites.xml?page=2"
// gives "/1/favorites.xml".
TEST(LocalAnswers, NotBridgedNamesTheCall) {
  const Split json =
      SplitReply(NotBridgedReply(ReadClientCall("POST", "/1/direct_messages/new.json")));
  EXPECT_EQ(json.head.front(), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(json.body,
            R"({"errors":[{"code":404,"message":"direct_messages/new: the x-v2 route does not )"
            R"(reach X for this call"}]})");
  const Split xml = SplitReply(NotBridgedReply(ReadClientCall("GET", "/1/favorites.xml?page=2")));
  const XmlDocument document = ParseXml(xml.body);
  EXPECT_EQ(document.root, "hash");
  EXPECT_EQ(document.children,
            (std::map<std::string, std::string>{
                {"request", "/1/favorites.xml"},
                {"error", "favorites: the x-v2 route does not reach X for this call"}}));
}

// ---- The other calls' replies ------------------------------------------------------

TweetRequest CallOf(V2Call call, std::string tweetId = "") {
  TweetRequest request;
  request.call = call;
  request.tweetId = std::move(tweetId);
  request.userId = "77";
  // This path is what the xml error's request element shows, as ShowOfAPostThatIsGoneIsNotFound
  // checks.
  request.clientPath = "/1/statuses/show/5.xml";
  return request;
}

TEST(OtherCalls, ShowCarriesThePostAndItsAuthor) {
  // The author is matched by author_id in includes.users, here the second entry and not the first.
  // The reply id comes from the replied_to reference, not the quoted one. created_at comes from
  // the ISO field, not from the id.
  const ParsedReply shown{
      200,
      "OK",
      {},
      R"({"data":{"id":"1445880548472328192","text":"x & y","created_at":"2026-12-16T21:22:09.000Z",)"
      R"("author_id":"99","referenced_tweets":[{"type":"quoted","id":"3"},)"
      R"({"type":"replied_to","id":"4"}]},)"
      R"("includes":{"users":[{"id":"98","name":"N","username":"n"},)"
      R"({"id":"99","name":"Ann","username":"ann"}]}})"};
  const QJsonObject json = ParseJsonObject(
      SplitReply(
          TranslateV2Reply(shown, false, CallOf(V2Call::Show, "1445880548472328192"), kNow).value())
          .body);
  EXPECT_EQ(Utf8(json.value("id_str").toString()), "1445880548472328192");
  EXPECT_EQ(Utf8(json.value("text").toString()), "x & y");
  EXPECT_EQ(Utf8(json.value("created_at").toString()), "Wed Dec 16 21:22:09 +0000 2026");
  EXPECT_EQ(Utf8(json.value("in_reply_to_status_id_str").toString()), "4");
  const QJsonObject user = json.value("user").toObject();
  EXPECT_EQ(Utf8(user.value("id_str").toString()), "99");
  EXPECT_EQ(Utf8(user.value("screen_name").toString()), "ann");
  EXPECT_EQ(Utf8(user.value("name").toString()), "Ann");

  // The request's tweet id differs here, yet the output still comes from the API's data.
  const XmlDocument xml = ParseXml(
      SplitReply(TranslateV2Reply(shown, true, CallOf(V2Call::Show, "1"), kNow).value()).body);
  EXPECT_EQ(xml.root, "status");
  EXPECT_EQ(xml.children.at("user/screen_name"), "ann");
  EXPECT_EQ(xml.children.at("text"), "x & y");
}

TEST(OtherCalls, ShowOfAPostThatIsGoneIsNotFound) {
  // A 200 that holds only errors counts as a refusal: it becomes 404 Not Found, with title ": "
  // detail as the message.
  const ParsedReply gone{
      200,
      "OK",
      {},
      R"({"errors":[{"value":"5","detail":"Could not find tweet with id: [5].",)"
      R"("title":"Not Found Error","type":"https://api.twitter.com/2/problems/resource-not-found"}]})"};
  const Split xml =
      SplitReply(TranslateV2Reply(gone, true, CallOf(V2Call::Show, "5"), kNow).value());
  EXPECT_EQ(xml.head.front(), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(ParseXml(xml.body).children,
            (std::map<std::string, std::string>{
                {"request", "/1/statuses/show/5.xml"},
                {"error", "Not Found Error: Could not find tweet with id: [5]."}}));
}

TEST(OtherCalls, DestroyAnswersTheDeletedPost) {
  // The API answers only whether the post was deleted. The id and its date come from the request's
  // tweetId through the id's time, and the user comes from request.userId.
  const ParsedReply deleted{200, "OK", {}, R"({"data":{"deleted":true}})"};
  const QJsonObject json = ParseJsonObject(
      SplitReply(
          TranslateV2Reply(deleted, false, CallOf(V2Call::Destroy, "1445880548472328192"), kNow)
              .value())
          .body);
  EXPECT_EQ(Utf8(json.value("id_str").toString()), "1445880548472328192");
  EXPECT_EQ(Utf8(json.value("created_at").toString()), "Wed Oct 06 22:36:00 +0000 2021");
  EXPECT_EQ(Utf8(json.value("user").toObject().value("id_str").toString()), "77");
  const ParsedReply kept{200, "OK", {}, R"({"data":{"deleted":false}})"};
  // deleted false yields no reply at all, not an error body.
  EXPECT_EQ(TranslateV2Reply(kept, false, CallOf(V2Call::Destroy, "1"), kNow), std::nullopt);
}

TEST(OtherCalls, MeIsTheLegacyUser) {
  // The user's id becomes both a number and a string; the name passes through unescaped in json
  // and escaped in xml.
  const ParsedReply me{
      200, "OK", {}, R"({"data":{"id":"1580000000000000042","name":"P <T>","username":"p"}})"};
  EXPECT_EQ(SplitReply(TranslateV2Reply(me, false, CallOf(V2Call::Me), kNow).value()).body,
            R"({"id":1580000000000000042,"id_str":"1580000000000000042","name":"P <T>",)"
            R"("screen_name":"p"})");
  const XmlDocument xml =
      ParseXml(SplitReply(TranslateV2Reply(me, true, CallOf(V2Call::Me), kNow).value()).body);
  EXPECT_EQ(xml.root, "user");
  EXPECT_EQ(xml.children, (std::map<std::string, std::string>{{"id", "1580000000000000042"},
                                                              {"id_str", "1580000000000000042"},
                                                              {"name", "P <T>"},
                                                              {"screen_name", "p"}}));
  const ParsedReply noId{200, "OK", {}, R"({"data":{"name":"x"}})"};
  // Without an id the reply is unreadable and nothing is produced.
  EXPECT_EQ(TranslateV2Reply(noId, false, CallOf(V2Call::Me), kNow), std::nullopt);
}

// ---- Refusals a client can read ------------------------------------------------------

struct RefusalReplyCase {
  const char* name;
  ParsedReply reply;
  // The message expected in the first and only error.
  std::string message;
  // Header lines expected after the four fixed ones, in order, with any Retry-After the
  // translation adds last.
  std::vector<std::string> passedOn;
  // ProblemTypeOf gives the last path segment of the type URL, followed by "/reason" when a reason
  // is given. For about:blank it gives the title, and with no type it gives an empty string.
  std::string problemType;
};

class RefusalReplyTest : public ::testing::TestWithParam<RefusalReplyCase> {};

TEST_P(RefusalReplyTest, KeepsStatusWordsAndLimits) {
  const RefusalReplyCase& c = GetParam();
  // An empty TweetRequest is enough here, since refusals use nothing from the request in json.
  const Split split = SplitReply(TranslateV2Reply(c.reply, false, TweetRequest{}, kNow).value());
  EXPECT_EQ(split.head.front(),
            "HTTP/1.1 " + std::to_string(c.reply.status) + " " + c.reply.reason);
  // Skips the status, Content-Type, Content-Length and Connection lines.
  EXPECT_EQ(std::vector<std::string>(split.head.begin() + 4, split.head.end()), c.passedOn);
  const QJsonObject error = ParseJsonObject(split.body).value("errors").toArray()[0].toObject();
  EXPECT_EQ(Utf8(error.value("message").toString()), c.message);
  EXPECT_EQ(ProblemTypeOf(c.reply), c.problemType);
}

const std::string kProblems = "https://api.x.com/2/problems/";

// When the API gives no Retry-After, one is derived from the rate-limit reset minus the clock: a
// reset of kNow + 900 gives 900, and one already past gives 0. The API's own retry-after is kept
// and no second one is added. A reset that is not a number, or any status other than 429, gets
// none. Limit headers keep their case, while x-connection-hash is dropped.
INSTANTIATE_TEST_SUITE_P(
    V2, RefusalReplyTest,
    ::testing::Values(
        RefusalReplyCase{"PaymentRequired",
                         {402,
                          "Payment Required",
                          {},
                          R"({"title":"Payment Required","detail":"No credits left.","type":")" +
                              kProblems + R"(credits-depleted","status":402})"},
                         "Payment Required: No credits left.",
                         {},
                         "credits-depleted"},
        RefusalReplyCase{
            "UsageCappedGetsRetryAfterFromTheReset",
            {429,
             "Too Many Requests",
             {{"x-rate-limit-limit", "100"},
              {"x-rate-limit-reset", std::to_string(kNow + 900)},
              {"x-user-limit-24hour-limit", "17"},
              {"X-App-Limit-24hour-Remaining", "0"},
              {"x-connection-hash", "h"}},
             R"({"title":"UsageCapExceeded","detail":"Usage cap exceeded: Monthly product cap",)"
             R"("type":")" +
                 kProblems + R"(usage-capped"})"},
            "UsageCapExceeded: Usage cap exceeded: Monthly product cap",
            {"x-rate-limit-limit: 100", "x-rate-limit-reset: " + std::to_string(kNow + 900),
             "x-user-limit-24hour-limit: 17", "X-App-Limit-24hour-Remaining: 0",
             "Retry-After: 900"},
            "usage-capped"},
        RefusalReplyCase{"ResetPassedWaitsNoMore",
                         {429,
                          "Too Many Requests",
                          {{"x-rate-limit-reset", std::to_string(kNow - 5)}},
                          R"({"title":"Too Many Requests","type":"about:blank"})"},
                         "Too Many Requests",
                         {"x-rate-limit-reset: " + std::to_string(kNow - 5), "Retry-After: 0"},
                         "Too Many Requests"},
        RefusalReplyCase{"RetryAfterOfTheApiKept",
                         {429,
                          "Too Many Requests",
                          {{"x-rate-limit-reset", std::to_string(kNow + 60)}, {"retry-after", "7"}},
                          "{}"},
                         "Too Many Requests",
                         {"x-rate-limit-reset: " + std::to_string(kNow + 60), "retry-after: 7"},
                         ""},
        RefusalReplyCase{"ResetThatIsNoNumberGivesNoWait",
                         {429, "Too Many Requests", {{"x-rate-limit-reset", "soon"}}, "{}"},
                         "Too Many Requests",
                         {"x-rate-limit-reset: soon"},
                         ""},
        RefusalReplyCase{"ForbiddenNeedsNoWait",
                         {403,
                          "Forbidden",
                          {{"x-rate-limit-reset", std::to_string(kNow + 60)}},
                          R"({"title":"Forbidden","detail":"Your client app is not configured.",)"
                          R"("type":")" +
                              kProblems + R"(oauth1-permissions"})"},
                         "Forbidden: Your client app is not configured.",
                         {"x-rate-limit-reset: " + std::to_string(kNow + 60)},
                         "oauth1-permissions"},
        RefusalReplyCase{"ClientNotEnrolled",
                         {403,
                          "Forbidden",
                          {},
                          R"({"title":"Client Forbidden","detail":"Attach the App to a Project.",)"
                          R"("reason":"client-not-enrolled","type":")" +
                              kProblems + R"(client-forbidden"})"},
                         "Client Forbidden: Attach the App to a Project.",
                         {},
                         "client-forbidden/client-not-enrolled"}),
    test::CaseName());

// ---- The route, request to upstream ------------------------------------------------

const ApiOrigin kApi{false, "api.example", 80};
// The credential line the test helpers accept; its user part gives the screen name the route
// reports.
const std::string kAuthLine = std::string(testing::kAuth);

// Signs with a token that carries the account id, as X's tokens do.
std::string SignedWithAccountToken(const RequestToSign& /*request*/) {
  return "Authorization: OAuth oauth_token=\"1580000000000000042-abc\", oauth_signature=\"s\"";
}

struct RouteCallCase {
  const char* name;
  std::string request;
  // The exact lines sent upstream, the body last; empty means the request was answered locally.
  std::vector<std::string> upstream;  // empty: answered here
  // Compared whole with the log the signer fills, so the number of signings, the method, URL and
  // query signed all count.
  testing::SignLog signedAs;
  std::string answerStart;  // the local answer's first bytes
};

class RouteCallTest : public ::testing::TestWithParam<RouteCallCase> {};

// The test context's signer is swapped for one that records each call in the log and returns the
// account-token header.
TEST_P(RouteCallTest, Rewrites) {
  const RouteCallCase& c = GetParam();
  testing::SignLog log;
  RewriteContext context = testing::Context(log, kXV2Route, kApi);
  context.sign = testing::Signer(log, SignedWithAccountToken);
  const Rewrite r = RewriteRequest(testing::HandedOnFor(c.request, kXV2Route), context);
  // No local reply codes are raised; calls are either forwarded or answered with a whole reply in
  // answer.
  EXPECT_TRUE(r.replies.empty());
  EXPECT_EQ(r.upstream, c.upstream);
  EXPECT_EQ(log, c.signedAs);
  EXPECT_TRUE(r.answer.starts_with(c.answerStart)) << r.answer;
  // A local answer has a header block, then a body unless the request was HEAD, and the connection
  // is closed after it.
  if (c.upstream.empty()) {
    // The header block, then the body but for a HEAD.
    EXPECT_EQ(r.answer.substr(r.answer.find("\r\n\r\n") + 4).empty(),
              c.request.starts_with("HEAD"));
    EXPECT_EQ(r.outcome, RewriteOutcome::AnswerAndClose);
    EXPECT_NE(r.answerNote.find("not bridged"), std::string::npos);
    EXPECT_EQ(TweetOf(r), nullptr);
  } else {
    // A forwarded call keeps its TweetRequest state, from which the reply is later translated.
    EXPECT_TRUE(r.ForwardOk());
    ASSERT_NE(TweetOf(r), nullptr);
    EXPECT_EQ(TweetOf(r)->userId, "1580000000000000042");
    EXPECT_EQ(TweetOf(r)->screenName, "user");  // of "user:pass"
  }
}

// The exact header line SignedWithAccountToken returns, as it must appear upstream.
const std::string kSignedAccount =
    "Authorization: OAuth oauth_token=\"1580000000000000042-abc\", oauth_signature=\"s\"\r\n";

// Show adds the expansions and tweet fields the translation reads. Destroy by POST becomes DELETE,
// dropping the form body and its headers but keeping Accept, and DELETE can take its id from the
// body. A status in the query is used when the body lacks one, but the body's value wins. 44 is
// the byte count of the JSON body.
INSTANTIATE_TEST_SUITE_P(
    V2, RouteCallTest,
    ::testing::Values(
        RouteCallCase{
            "ShowInPath",
            "GET /1/statuses/show/123.json HTTP/1.1\r\nHost: localhost\r\n" + kAuthLine + "\r\n",
            {"GET /2/tweets/123?expansions=author_id&tweet.fields=author_id,created_at,"
             "referenced_tweets HTTP/1.1\r\n",
             "Host: api.example\r\n", kSignedAccount, "\r\n"},
            {1, "GET", "http://api.example/2/tweets/123",
             "expansions=author_id&tweet.fields=author_id,created_at,referenced_tweets", ""},
            ""},
        RouteCallCase{
            "ShowIdInQuery",
            "GET /1/statuses/show.xml?id=7 HTTP/1.1\r\n" + kAuthLine + "\r\n",
            {"GET /2/tweets/7?expansions=author_id&tweet.fields=author_id,created_at,"
             "referenced_tweets HTTP/1.1\r\n",
             "Host: api.example\r\n", kSignedAccount, "\r\n"},
            {1, "GET", "http://api.example/2/tweets/7",
             "expansions=author_id&tweet.fields=author_id,created_at,referenced_tweets", ""},
            ""},
        // The form's fields of a POST go nowhere: DELETE has no body.
        RouteCallCase{"DestroyByPost",
                      "POST /1/statuses/destroy/9.xml HTTP/1.1\r\nHost: localhost\r\n" + kAuthLine +
                          "Content-Type: application/x-www-form-urlencoded\r\n"
                          "Content-Length: 6\r\nAccept: */*\r\n\r\ntrim=1",
                      {"DELETE /2/tweets/9 HTTP/1.1\r\n", "Host: api.example\r\n", kSignedAccount,
                       "Accept: */*\r\n", "\r\n"},
                      {1, "DELETE", "http://api.example/2/tweets/9", "", ""},
                      ""},
        RouteCallCase{
            "DestroyByDeleteIdInBody",
            "DELETE /1/statuses/destroy.json HTTP/1.1\r\n" + kAuthLine +
                "Content-Length: 4\r\n\r\nid=9",
            {"DELETE /2/tweets/9 HTTP/1.1\r\n", "Host: api.example\r\n", kSignedAccount, "\r\n"},
            {1, "DELETE", "http://api.example/2/tweets/9", "", ""},
            ""},
        RouteCallCase{
            "VerifyCredentials",
            "GET /1/account/verify_credentials.json HTTP/1.1\r\n" + kAuthLine + "\r\n",
            {"GET /2/users/me HTTP/1.1\r\n", "Host: api.example\r\n", kSignedAccount, "\r\n"},
            {1, "GET", "http://api.example/2/users/me", "", ""},
            ""},
        // An Emacs client sends the status in the query; the body's value counts.
        RouteCallCase{"StatusInTheQuery",
                      "POST /1/statuses/update.json?status=from%20query&place_id=p HTTP/1.1\r\n" +
                          kAuthLine + "Content-Length: 0\r\n\r\n",
                      {"POST /2/tweets HTTP/1.1\r\n", "Host: api.example\r\n", kSignedAccount,
                       "Content-Length: 44\r\n", "Content-Type: application/json\r\n", "\r\n",
                       R"({"text":"from query","geo":{"place_id":"p"}})"},
                      {1, "POST", "http://api.example/2/tweets", "", ""},
                      ""},
        RouteCallCase{"BodyOverQuery",
                      "POST /1/statuses/update.json?status=q HTTP/1.1\r\n" + kAuthLine +
                          "Content-Length: 8\r\n\r\nstatus=b",
                      {"POST /2/tweets HTTP/1.1\r\n", "Host: api.example\r\n", kSignedAccount,
                       "Content-Length: 12\r\n", "Content-Type: application/json\r\n", "\r\n",
                       R"({"text":"b"})"},
                      {1, "POST", "http://api.example/2/tweets", "", ""},
                      ""},
        RouteCallCase{
            "HomeTimeline",
            "GET /1/statuses/home_timeline.json?count=5 HTTP/1.1\r\n" + kAuthLine + "\r\n",
            {},
            {},
            "HTTP/1.1 200 OK\r\n"},
        RouteCallCase{"HeadOfATimeline",
                      "HEAD /1/statuses/home_timeline.json HTTP/1.1\r\n" + kAuthLine + "\r\n",
                      {},
                      {},
                      "HTTP/1.1 200 OK\r\n"},
        RouteCallCase{"DirectMessage",
                      "POST /1/direct_messages/new.xml HTTP/1.1\r\n" + kAuthLine +
                          "Content-Length: 7\r\n\r\ntext=hi",
                      {},
                      {},
                      "HTTP/1.1 404 Not Found\r\n"}),
    test::CaseName());

// The credential is judged before the call: a wrong one gets 401 whatever the
// call, and nothing is answered for it.
TEST(RouteCalls, CredentialFirst) {
  // Each line would otherwise be a local list, a not-bridged call and a forwarded call. A rejected
  // credential stops all three before the call is read.
  for (const char* requestLine :
       {"GET /1/statuses/home_timeline.json HTTP/1.1", "GET /1/direct_messages.json HTTP/1.1",
        "GET /1/statuses/show/5.json HTTP/1.1"}) {
    testing::SignLog log;
    const Rewrite r =
        RewriteRequest(testing::HandedOnFor(std::string(requestLine) +
                                                "\r\nAuthorization: Basic d3Jvbmc6cGFzcw==\r\n\r\n",
                                            kXV2Route),
                       testing::Context(log, kXV2Route, kApi));
    // The refusal is left to the WrongCredential reply: no answer is built here, and the signer is
    // never called.
    EXPECT_EQ(r.replies, std::vector<LocalReply>{LocalReply::WrongCredential}) << requestLine;
    EXPECT_TRUE(r.answer.empty());
    EXPECT_EQ(r.outcome, RewriteOutcome::Answer);
    EXPECT_EQ(log.calls, 0);
  }
}

// A show id that is not a number is refused locally before any signing, so nothing is sent
// upstream.
TEST(RouteCalls, ShowWithoutANumberIsABadRequest) {
  testing::SignLog log;
  const Rewrite r = RewriteRequest(
      testing::HandedOnFor("GET /1/statuses/show.json?id=x HTTP/1.1\r\n" + kAuthLine + "\r\n",
                           kXV2Route),
      testing::Context(log, kXV2Route, kApi));
  EXPECT_EQ(r.replies, std::vector<LocalReply>{LocalReply::BadRequest});
  EXPECT_EQ(log.calls, 0);
}

// Retry-After is counted from the clock the route is given.
TEST(RouteCalls, RetryAfterReadsTheRoutesClock) {
  // The route reads the time only through the function it is given, here one that always returns
  // kNow.
  const std::unique_ptr<Route> route = MakeXV2Route([] { return kNow; });
  Rewrite request;
  request.xml = false;
  // Finalize reads the call's TweetRequest from the state the rewrite left behind, and xml chooses
  // the reply's form.
  request.state = std::make_shared<const XV2State>(TweetRequest{});
  const FinalReply reply = route->Finalize(
      request,
      "HTTP/1.1 429 Too Many Requests\r\nx-rate-limit-reset: " + std::to_string(kNow + 42) +
          "\r\nContent-Length: 52\r\n\r\n"
          R"({"title":"UsageCapExceeded","type":"x/usage-capped"})");
  ASSERT_TRUE(reply.reply.has_value()) << reply.detail;
  // 42 is the reset of kNow + 42 minus the route's clock of kNow.
  EXPECT_NE(reply.reply->find("\r\nRetry-After: 42\r\n"), std::string::npos) << *reply.reply;
  // The detail names the problem type, taken from the last segment of "x/usage-capped".
  EXPECT_NE(reply.detail.find("problem usage-capped"), std::string::npos) << reply.detail;
}

}  // namespace
}  // namespace pellix::proxy
