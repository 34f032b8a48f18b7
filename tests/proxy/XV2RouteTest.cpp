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

#include "proxy/Forms.h"
#include "proxy/XV2Route.h"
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
  const char* name;
  std::string form;  // urlencoded body
  TweetProblem problem;
  std::string json;
  std::vector<std::string> dropped = {};
  std::string replyTo = "";
};

class MappingTest : public ::testing::TestWithParam<MappingCase> {};

TEST_P(MappingTest, Maps) {
  const MappingCase& c = GetParam();
  const FormFields form = ReadUrlEncodedForm(c.form);
  const TweetRequest request = MapStatusUpdate(form.fields);
  EXPECT_EQ(request.problem, c.problem);
  EXPECT_EQ(request.json, c.json);
  EXPECT_EQ(request.droppedFields, c.dropped);
  EXPECT_EQ(request.inReplyToStatusId, c.replyTo);
  if (request.problem != TweetProblem::None) return;

  // A JSON parser reads back the first status as the text.
  const QJsonObject json = ParseJsonObject(request.json);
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
  std::string status;
  for (int c = 1; c < 0x80; ++c) status += static_cast<char>(c);
  const TweetRequest request = MapStatusUpdate({{"status", status}});
  ASSERT_EQ(request.problem, TweetProblem::None);
  EXPECT_EQ(Utf8(ParseJsonObject(request.json).value("text").toString()), status);
}

// ---- The reply translation ----------------------------------------------------

using Headers = std::vector<std::pair<std::string, std::string>>;

// What the translated reply must say.
struct Expected {
  bool readable = false;
  std::string statusLine;             // of the translated reply
  std::vector<std::string> passedOn;  // header lines after Connection
  std::string id;                     // a created status
  std::string text;                   // its text in the json form
  std::string xmlText;                // in the xml form
  std::string message;                // an error's message
};

Expected Created(const std::string& id, const std::string& text,
                 std::vector<std::string> passedOn = {}) {
  return {true, "HTTP/1.1 200 OK", std::move(passedOn), id, text, text, ""};
}

Expected Refused(const std::string& statusLine, const std::string& message,
                 std::vector<std::string> passedOn = {}) {
  return {true, statusLine, std::move(passedOn), "", "", "", message};
}

const Expected kUnreadable;

struct TranslationCase {
  const char* name;
  ParsedReply reply;
  std::string replyTo;  // the request's in_reply_to_status_id
  Expected expected;
};

Expected WithXmlText(Expected expected, const std::string& xmlText) {
  expected.xmlText = xmlText;
  return expected;
}

const Headers kApiHeaders = {{"content-type", "application/json; charset=utf-8"},
                             {"x-connection-hash", "abc"},
                             {"x-rate-limit-limit", "200"},
                             {"Server", "tsa_b"}};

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
             "You are not allowed to create a Tweet with duplicate content.")},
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

class TranslationTest
    : public ::testing::TestWithParam<std::tuple<TranslationCase, bool /* xml */>> {};

struct Split {
  std::vector<std::string> head;  // lines before the blank one
  std::string body;
};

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

// The child elements of the root and their texts, read by QXmlStreamReader.
struct XmlDocument {
  QString root;
  std::map<std::string, std::string> children;
};

XmlDocument ParseXml(const std::string& text) {
  XmlDocument out;
  QXmlStreamReader reader(Bytes(text));
  EXPECT_TRUE(reader.readNextStartElement()) << text;
  out.root = reader.name().toString();
  while (reader.readNextStartElement()) {
    const std::string name = Utf8(reader.name().toString());
    out.children[name] = Utf8(reader.readElementText());
  }
  while (!reader.atEnd()) reader.readNext();
  EXPECT_FALSE(reader.hasError()) << Utf8(reader.errorString()) << "\n" << text;
  return out;
}

TEST_P(TranslationTest, Translates) {
  const auto& [c, xml] = GetParam();
  const Expected& e = c.expected;
  TweetRequest request;
  request.inReplyToStatusId = c.replyTo;
  const std::optional<std::string> reply = TranslateV2Reply(c.reply, xml, request);
  ASSERT_EQ(reply.has_value(), e.readable);
  if (!reply) return;

  const Split split = SplitReply(*reply);
  std::vector<std::string> head = {e.statusLine,
                                   xml ? "Content-Type: application/xml; charset=utf-8"
                                       : "Content-Type: application/json; charset=utf-8",
                                   "Content-Length: " + std::to_string(split.body.size()),
                                   "Connection: close"};
  head.insert(head.end(), e.passedOn.begin(), e.passedOn.end());
  EXPECT_EQ(split.head, head);

  const bool created = !e.id.empty();
  if (xml) {
    const XmlDocument document = ParseXml(split.body);
    std::map<std::string, std::string> expected;
    if (created) {
      expected = {{"id", e.id}, {"text", e.xmlText}};
      if (!c.replyTo.empty()) expected["in_reply_to_status_id"] = c.replyTo;
    } else {
      expected = {{"request", "/1/statuses/update.xml"}, {"error", e.message}};
    }
    EXPECT_EQ(document.root, created ? "status" : "hash");
    EXPECT_EQ(document.children, expected);
    return;
  }
  const QJsonObject json = ParseJsonObject(split.body);
  if (created) {
    EXPECT_EQ(Utf8(json.value("id_str").toString()), e.id);
    // Qt keeps integers that fit 64 bits exactly.
    EXPECT_EQ(std::to_string(json.value("id").toInteger()), e.id);
    EXPECT_EQ(Utf8(json.value("text").toString()), e.text);
    const QStringList keys = c.replyTo.empty()
                                 ? QStringList{"id", "id_str", "text"}
                                 : QStringList{"id", "id_str", "in_reply_to_status_id",
                                               "in_reply_to_status_id_str", "text"};
    EXPECT_EQ(json.keys(), keys);
    if (!c.replyTo.empty()) {
      EXPECT_EQ(Utf8(json.value("in_reply_to_status_id_str").toString()), c.replyTo);
      EXPECT_EQ(std::to_string(json.value("in_reply_to_status_id").toInteger()), c.replyTo);
    }
  } else {
    const QJsonArray errors = json.value("errors").toArray();
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(errors[0].toObject().value("code").toInteger(), c.reply.status);
    EXPECT_EQ(Utf8(errors[0].toObject().value("message").toString()), e.message);
  }
}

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
  const ParsedReply refused{403, "Forbidden", {}, R"({"detail":"No <way>"})"};
  const auto body = [&](const ParsedReply& reply, bool xml) {
    return SplitReply(TranslateV2Reply(reply, xml, request).value()).body;
  };
  EXPECT_EQ(body(created, false),
            R"({"id":42,"id_str":"42","text":"a \"b\"","in_reply_to_status_id":5,)"
            R"("in_reply_to_status_id_str":"5"})");
  EXPECT_EQ(body(created, true),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<status>\r\n  <id>42</id>\r\n"
            "  <text>a \"b\"</text>\r\n  <in_reply_to_status_id>5</in_reply_to_status_id>\r\n"
            "</status>\r\n\r\n");
  EXPECT_EQ(body(refused, false), R"({"errors":[{"code":403,"message":"No <way>"}]})");
  EXPECT_EQ(body(refused, true),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<hash>\r\n"
            "  <request>/1/statuses/update.xml</request>\r\n  <error>No &lt;way&gt;</error>\r\n"
            "</hash>\r\n\r\n");
}

// A reply id the client sent that is no number stays text in the json form.
TEST(Translation, ReplyIdThatIsNoNumber) {
  TweetRequest request;
  request.inReplyToStatusId = "12x";
  const ParsedReply created{201, "Created", {}, R"({"data":{"id":"42","text":"t"}})"};
  const QJsonObject json =
      ParseJsonObject(SplitReply(TranslateV2Reply(created, false, request).value()).body);
  EXPECT_FALSE(json.contains("in_reply_to_status_id"));
  EXPECT_EQ(Utf8(json.value("in_reply_to_status_id_str").toString()), "12x");
}

}  // namespace
}  // namespace pellix::proxy
