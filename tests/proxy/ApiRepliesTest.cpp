// The API's replies as the command-line modes read them: token replies of the
// PIN flow, the account a "who am I" names, a refusal's words for a terminal,
// and secrets blotted out of what is shown.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/rules/ApiReplies.h"
#include "tests/support/NamedCases.h"

namespace pellix::proxy {
namespace {

using namespace std::string_literals;
using test::PrintTo;

// ---- Token replies ------------------------------------------------------------

struct TokenCase {
  const char* name;
  std::string body;
  std::optional<TokenReply> reply;
};

TokenReply Tokens(std::string token, std::string secret, bool confirmed = false,
                  std::string screenName = "", std::string userId = "") {
  return {std::move(token), std::move(secret), confirmed, std::move(screenName), std::move(userId)};
}

class TokenReplyTest : public ::testing::TestWithParam<TokenCase> {};

TEST_P(TokenReplyTest, Parses) {
  const TokenCase& c = GetParam();
  const std::optional<TokenReply> reply = ParseTokenReply(c.body);
  ASSERT_EQ(reply.has_value(), c.reply.has_value());
  if (!reply) return;
  EXPECT_EQ(reply->token, c.reply->token);
  EXPECT_EQ(reply->tokenSecret, c.reply->tokenSecret);
  EXPECT_EQ(reply->callbackConfirmed, c.reply->callbackConfirmed);
  EXPECT_EQ(reply->screenName, c.reply->screenName);
  EXPECT_EQ(reply->userId, c.reply->userId);
}

INSTANTIATE_TEST_SUITE_P(
    Form, TokenReplyTest,
    ::testing::Values(
        // The shapes of RFC 5849 sections 2.1 and 2.3 as X sends them.
        TokenCase{"RequestToken",
                  "oauth_token=Z6eEdO8MOmk394WozF5oKyuAv855l4Mlqo7hhlSLik&oauth_token_secret="
                  "Kd75W4OQfb2oJTV0vzGzeXftVAwgMnEK9MumzYcM&oauth_callback_confirmed=true",
                  Tokens("Z6eEdO8MOmk394WozF5oKyuAv855l4Mlqo7hhlSLik",
                         "Kd75W4OQfb2oJTV0vzGzeXftVAwgMnEK9MumzYcM", true)},
        TokenCase{
            "AccessTokenNamingTheAccount",
            "oauth_token=6253282-eWudHldSbIaelX7swmsiHImEL4KinwaGloHANdrY&oauth_token_secret="
            "2EEfA6BG3ly3sR3RjE0IBSnlQu4ZrUzPiYKmrkVU&user_id=6253282&screen_name=twitterapi",
            Tokens("6253282-eWudHldSbIaelX7swmsiHImEL4KinwaGloHANdrY",
                   "2EEfA6BG3ly3sR3RjE0IBSnlQu4ZrUzPiYKmrkVU", false, "twitterapi", "6253282")},
        TokenCase{"PercentEscapesAndPlus",
                  "oauth_token=a%2Fb%3D%3d&oauth_token_secret=c+d%25e%26f&screen_name=%E3%81%82",
                  Tokens("a/b==", "c d%e&f", false, "\xE3\x81\x82")},
        TokenCase{"EscapedNulIsAByte", "oauth_token=a%00b&oauth_token_secret=s",
                  Tokens("a\0b"s, "s")},
        TokenCase{"SecretFirstUnknownFieldsIgnored",
                  "x_auth_expires=0&oauth_token_secret=s&oauth_token=t", Tokens("t", "s")},
        TokenCase{"LineBreakAfterTheForm", "oauth_token=t&oauth_token_secret=s\r\n",
                  Tokens("t", "s")},
        TokenCase{"EmptyPiecesSkipped", "&&oauth_token=t&&oauth_token_secret=s&", Tokens("t", "s")},
        TokenCase{"RepeatedNameFirstWins",
                  "oauth_token=first&oauth_token=second&oauth_token_secret=s&screen_name=a&"
                  "screen_name=b",
                  Tokens("first", "s", false, "a")},
        TokenCase{"RepeatedNameFirstWinsEvenEmpty",
                  "oauth_token=&oauth_token=second&oauth_token_secret=s", std::nullopt},
        TokenCase{"EmptyScreenNameAndUserId",
                  "oauth_token=t&oauth_token_secret=s&screen_name=&user_id=", Tokens("t", "s")},
        // oauth_callback_confirmed is "true" exactly (RFC 5849 section 2.1).
        TokenCase{"CallbackConfirmedMissing", "oauth_token=t&oauth_token_secret=s",
                  Tokens("t", "s", false)},
        TokenCase{"CallbackConfirmedFalse",
                  "oauth_token=t&oauth_token_secret=s&oauth_callback_confirmed=false",
                  Tokens("t", "s", false)},
        TokenCase{"CallbackConfirmedCapitalTrue",
                  "oauth_token=t&oauth_token_secret=s&oauth_callback_confirmed=True",
                  Tokens("t", "s", false)},
        TokenCase{"CallbackConfirmedWithoutValue",
                  "oauth_token=t&oauth_token_secret=s&oauth_callback_confirmed",
                  Tokens("t", "s", false)},
        TokenCase{"CallbackConfirmedRepeatedFirstWins",
                  "oauth_token=t&oauth_token_secret=s&oauth_callback_confirmed=false&"
                  "oauth_callback_confirmed=true",
                  Tokens("t", "s", false)},
        // Not a usable token reply.
        TokenCase{"SecretMissing", "oauth_token=t&oauth_callback_confirmed=true", std::nullopt},
        TokenCase{"TokenMissing", "oauth_token_secret=s", std::nullopt},
        TokenCase{"TokenEmpty", "oauth_token=&oauth_token_secret=s", std::nullopt},
        TokenCase{"SecretEmpty", "oauth_token=t&oauth_token_secret=", std::nullopt},
        TokenCase{"SecretWithoutEquals", "oauth_token=t&oauth_token_secret", std::nullopt},
        TokenCase{"NamesAreCaseSensitive", "OAuth_Token=t&OAuth_Token_Secret=s", std::nullopt},
        TokenCase{"EncodedNameIsTheName", "oauth%5Ftoken=t&oauth_token_secret=s", Tokens("t", "s")},
        TokenCase{"Empty", "", std::nullopt},
        TokenCase{"V1ErrorJson",
                  R"({"errors":[{"code":32,"message":"Could not authenticate you."}]})",
                  std::nullopt},
        TokenCase{"HtmlPageAroundAForm",
                  "<html>\n<body>oauth_token=t&oauth_token_secret=s</body>\n</html>\n",
                  std::nullopt},
        TokenCase{"BlankInside", "oauth_token=t t&oauth_token_secret=s", std::nullopt},
        TokenCase{"ControlByteInside", "oauth_token=t\x1b&oauth_token_secret=s", std::nullopt},
        TokenCase{"NulInside", "oauth_token=t\0&oauth_token_secret=s"s, std::nullopt},
        TokenCase{"RawNonAscii", "oauth_token=t\xC3\xA9&oauth_token_secret=s", std::nullopt}),
    test::CaseName());

// ---- The account a "who am I" names --------------------------------------------

struct AccountCase {
  const char* name;
  std::string body;
  std::optional<std::string> account;
};

class AccountNameTest : public ::testing::TestWithParam<AccountCase> {};

TEST_P(AccountNameTest, Names) {
  EXPECT_EQ(AccountName(GetParam().body), GetParam().account);
}

INSTANTIATE_TEST_SUITE_P(
    Json, AccountNameTest,
    ::testing::Values(
        AccountCase{"V2UsersMe", R"({"data":{"id":"1","name":"N","username":"u"}})", "u"},
        AccountCase{"V1VerifyCredentials",
                    R"({"id":6253282,"id_str":"6253282","name":"Twitter API",)"
                    R"("screen_name":"TwitterAPI","location":"San Francisco, CA"})",
                    "TwitterAPI"},
        AccountCase{"TopLevelUsername", R"({"id":"1","username":"plain"})", "plain"},
        AccountCase{"DataUsernameBeforeScreenName",
                    R"({"screen_name":"s","username":"top","data":{"username":"d"}})", "d"},
        AccountCase{"ScreenNameBeforeUsername", R"({"username":"top","screen_name":"s"})", "s"},
        AccountCase{"EmptyDataUsernameFallsBack", R"({"data":{"username":""},"screen_name":"s"})",
                    "s"},
        AccountCase{"DataNotAnObject", R"({"data":"d","username":"top"})", "top"},
        AccountCase{"NumberIsNoName", R"({"screen_name":42,"data":{"username":null}})",
                    std::nullopt},
        AccountCase{"EscapedUnicode", R"({"data":{"username":"caf\u00e9"}})", "caf\xC3\xA9"},
        AccountCase{"NameOfAnotherObject", R"({"status":{"user":{"screen_name":"x"}}})",
                    std::nullopt},
        AccountCase{"V2Problem",
                    R"({"title":"Unauthorized","type":"about:blank","status":401,)"
                    R"("detail":"Unauthorized"})",
                    std::nullopt},
        AccountCase{"ArrayOfUsers", R"([{"screen_name":"x"}])", std::nullopt},
        AccountCase{"CutShort", R"({"data":{"username":"u"})", std::nullopt},
        AccountCase{"FormNotJson", "screen_name=x&user_id=1", std::nullopt},
        AccountCase{"Empty", "", std::nullopt}),
    test::CaseName());

// ---- A refusal's words ------------------------------------------------------------

struct RefusalCase {
  const char* name;
  std::string body;
  std::string message;
};

// UTF-8 that QString reads back unchanged is well-formed: each bad byte
// would come back as U+FFFD's three.
bool IsUtf8(const std::string& text) {
  const QByteArray bytes(text.data(), static_cast<qsizetype>(text.size()));
  return QString::fromUtf8(bytes).toUtf8() == bytes;
}

class RefusalMessageTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalMessageTest, OneLineOfTheApisWords) {
  const std::string message = RefusalMessage(GetParam().body);
  EXPECT_EQ(message, GetParam().message);
  // What any refusal gives: one bounded line of UTF-8 a terminal only prints.
  EXPECT_LE(message.size(), 200u);
  EXPECT_TRUE(IsUtf8(message));
  for (const char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_FALSE(byte < 0x20 || byte == 0x7F) << static_cast<int>(byte);
  }
  EXPECT_EQ(message.find("\xC2\x9B"), std::string::npos);  // CSI, a C1 control
  if (!message.empty()) {
    EXPECT_NE(message.front(), ' ');
    EXPECT_NE(message.back(), ' ');
  }
  EXPECT_EQ(message.find("  "), std::string::npos);
}

std::string Repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Replies, RefusalMessageTest,
    ::testing::Values(
        RefusalCase{"V2Problem",
                    R"({"title":"Unauthorized","type":"about:blank","status":401,)"
                    R"("detail":"Unauthorized"})",
                    "Unauthorized"},
        RefusalCase{"TitleAndDetail",
                    R"({"title":"Forbidden","detail":"You are not permitted to perform this )"
                    R"(action.","type":"about:blank","status":403})",
                    "Forbidden: You are not permitted to perform this action."},
        RefusalCase{"TitleWhenDetailEmpty", R"({"title":"Forbidden","detail":""})", "Forbidden"},
        RefusalCase{"TitleWhenDetailBlank", R"({"title":"Forbidden","detail":" \r\n\t"})",
                    "Forbidden"},
        RefusalCase{"TitleWhenDetailNoString", R"({"detail":{"x":1},"title":"Forbidden"})",
                    "Forbidden"},
        RefusalCase{"V1Errors",
                    R"({"errors":[{"code":32,"message":"Could not authenticate you."}]})",
                    "Could not authenticate you."},
        RefusalCase{"ProblemBeforeErrors",
                    R"({"errors":[{"message":"first"}],"title":"Too Many Requests"})",
                    "Too Many Requests"},
        RefusalCase{"FirstErrorWithoutMessage", R"({"errors":[{"code":88},{"message":"second"}]})",
                    "second"},
        RefusalCase{"JsonWithoutWords", R"({"status":503})", R"({"status":503})"},
        RefusalCase{"JsonArray", R"([{"message":"m"}])", R"([{"message":"m"}])"},
        RefusalCase{"JsonWordsMadePrintable",
                    R"({"detail":"line one\nline two\r\n\u001b[31mred\u0000 \u0007end"})",
                    "line one line two ?[31mred? ?end"},
        RefusalCase{"JsonC1AndBidiControls", R"({"detail":"a\u009b2Jb \u202egnp.exe"})",
                    "a?2Jb ?gnp.exe"},
        RefusalCase{"JsonUnicodeLineSeparators", R"({"detail":"a\u2028b\u0085c"})", "a b c"},
        RefusalCase{"JsonLoneSurrogate", R"({"detail":"a\ud800b\udc00"})", "a?b?"},
        RefusalCase{"JsonSurrogatePairKept", R"({"detail":"no \ud83d\udeab"})",
                    "no \xF0\x9F\x9A\xAB"},
        RefusalCase{"HtmlErrorPage",
                    "<!DOCTYPE html>\r\n<html>\r\n  <head><title>503 Service Unavailable</title>"
                    "</head>\r\n</html>\r\n",
                    "<!DOCTYPE html> <html> <head><title>503 Service Unavailable</title></head> "
                    "</html>"},
        RefusalCase{"PlainTextBlanksCollapsed", "\r\n  Bad \t\t request \r\n\r\n", "Bad request"},
        RefusalCase{"ValidUtf8Kept",
                    "Zugriff verweigert \xE2\x80\x93 ung\xC3\xBCltig \xF0\x9F\x9A\xAB",
                    "Zugriff verweigert \xE2\x80\x93 ung\xC3\xBCltig \xF0\x9F\x9A\xAB"},
        RefusalCase{"NulEscAndDel", "ok\0\x1b[2J\x7F!"s, "ok??[2J?!"},
        RefusalCase{"InvalidUtf8",
                    "a\xFF"
                    "b\xC3(c\xC0\xAF"
                    "d\xED\xA0\x80"
                    "e",
                    "a?b?(c??d???e"},
        RefusalCase{"Empty", "", ""}, RefusalCase{"BlanksOnly", " \r\n\t ", ""},
        // Long bodies: the first 200 bytes, never a character cut in two.
        RefusalCase{"FiveKilobyteBody", std::string(5000, 'x'), std::string(200, 'x')},
        RefusalCase{"CutSplitsTwoByteCharacter", std::string(199, 'x') + Repeated("\xC3\xA9", 100),
                    std::string(199, 'x')},
        RefusalCase{"CutSplitsFourByteCharacter",
                    std::string(198, 'x') + Repeated("\xF0\x9F\x9A\xAB", 100),
                    std::string(198, 'x')},
        RefusalCase{"CutAfterBlank", std::string(199, 'x') + " yz", std::string(199, 'x')},
        RefusalCase{"LongJsonDetail", R"({"detail":"x)" + Repeated("\xC3\xA9", 2500) + R"("})",
                    "x" + Repeated("\xC3\xA9", 99)},
        RefusalCase{"LongJsonDetailBlanksCollapsedFirst",
                    R"({"detail":")" + Repeated("ab   ", 1000) + R"("})",
                    Repeated("ab ", 66) + "ab"}),
    test::CaseName());

// ---- The API's words, as the x-v2 route and the commands both read them ---------

struct WordsCase {
  const char* name;
  std::string body;
  std::string words;
};

class ApiRefusalWordsTest : public ::testing::TestWithParam<WordsCase> {};

TEST_P(ApiRefusalWordsTest, ReadsTheProblemThenTheErrors) {
  EXPECT_EQ(ApiRefusalWords(GetParam().body), GetParam().words);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, ApiRefusalWordsTest,
    ::testing::Values(
        WordsCase{"TitleAndDetail", R"({"title":"Payment Required","detail":"No credits left."})",
                  "Payment Required: No credits left."},
        WordsCase{"SameTitleAndDetailOnce", R"({"title":"Too Many","detail":"Too Many"})",
                  "Too Many"},
        WordsCase{"TitleAlone", R"({"title":"Unauthorized","detail":""})", "Unauthorized"},
        WordsCase{"BlankDetailSaysNothing", R"({"title":"Forbidden","detail":" \r\n\t"})",
                  "Forbidden"},
        WordsCase{"DetailAlone", R"({"detail":"No <way>"})", "No <way>"},
        WordsCase{"DetailThatIsNoString", R"({"detail":{"x":1},"title":"Forbidden"})", "Forbidden"},
        WordsCase{"ProblemBeforeErrors", R"({"errors":[{"message":"first"}],"title":"Slow"})",
                  "Slow"},
        WordsCase{"FirstErrorWithWords",
                  R"({"errors":[{"code":44},{"message":"text & media <missing>"},)"
                  R"({"message":"later"}]})",
                  "text & media <missing>"},
        WordsCase{"ErrorAsAProblem",
                  R"({"errors":[{"value":"5","detail":"Could not find tweet with id: [5].",)"
                  R"("title":"Not Found Error"}]})",
                  "Not Found Error: Could not find tweet with id: [5]."},
        WordsCase{"MessageBeforeTheEntrysProblem",
                  R"({"errors":[{"title":"t","detail":"d","message":"m"}]})", "m"},
        // As written: a control character or line break stays for the reader to show.
        WordsCase{"WordsKeptAsWritten", R"({"detail":"a\nb\u0007c"})",
                  "a\nb\x07"
                  "c"},
        WordsCase{"NoWords", R"({"status":503})", ""},
        WordsCase{"NotAnObject", R"([{"message":"m"}])", ""},
        WordsCase{"HtmlPage", "<html><body><h1>503</h1></body></html>", ""},
        WordsCase{"Empty", "", ""}),
    test::CaseName());

// ---- Any text from the network, shown --------------------------------------------

struct ShownCase {
  const char* name;
  std::string text;
  std::string shown;
};

class ShownTextTest : public ::testing::TestWithParam<ShownCase> {};

// An account name or user id goes through the refusal's cleaning.
TEST_P(ShownTextTest, IsCleanedAsARefusalIs) {
  EXPECT_EQ(ShownText(GetParam().text), GetParam().shown);
  EXPECT_EQ(ShownText(GetParam().text), RefusalMessage(GetParam().text));
}

INSTANTIATE_TEST_SUITE_P(Names, ShownTextTest,
                         ::testing::Values(ShownCase{"Plain", "pellix_dev", "pellix_dev"},
                                           ShownCase{"C1Csi",
                                                     "a\xC2\x9B"
                                                     "31mb",
                                                     "a?31mb"},
                                           ShownCase{"C1Nel",
                                                     "a\xC2\x85"
                                                     "b",
                                                     "a b"},
                                           ShownCase{"EscAndBel", "a\x1B[2J\x07", "a?[2J?"},
                                           ShownCase{"BidiOverride", "evil\xE2\x80\xAEgnp.exe",
                                                     "evil?gnp.exe"},
                                           ShownCase{"BidiIsolateAndMark",
                                                     "a\xE2\x81\xA6"
                                                     "b\xE2\x80\x8F"
                                                     "c",
                                                     "a?b?c"},
                                           ShownCase{"ArabicLetterMark",
                                                     "a\xD8\x9C"
                                                     "b",
                                                     "a?b"},
                                           ShownCase{"InvalidUtf8",
                                                     "a\xFF"
                                                     "b\xC3(",
                                                     "a?b?("},
                                           ShownCase{"OverlongSlash",
                                                     "a\xC0\xAF"
                                                     "b",
                                                     "a??b"},
                                           ShownCase{"NonAsciiKept", "caf\xC3\xA9 \xF0\x9F\x9A\xAB",
                                                     "caf\xC3\xA9 \xF0\x9F\x9A\xAB"}),
                         test::CaseName());

// ---- Secrets blotted out ------------------------------------------------------------

struct BlotCase {
  const char* name;
  std::string text;
  std::vector<std::string> secrets;
  std::string shown;
};

class BlotOutTest : public ::testing::TestWithParam<BlotCase> {};

TEST_P(BlotOutTest, Blots) {
  const BlotCase& c = GetParam();
  const std::vector<std::string_view> secrets(c.secrets.begin(), c.secrets.end());
  const std::string shown = BlotOut(c.text, secrets);
  EXPECT_EQ(shown, c.shown);
  for (const std::string& secret : c.secrets) {
    if (secret.find_first_not_of('*') == std::string::npos) continue;
    EXPECT_EQ(shown.find(secret), std::string::npos) << secret;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Text, BlotOutTest,
    ::testing::Values(BlotCase{"TokenReplyEchoed",
                               "not a token reply: oauth_token=t0k&oauth_token_secret=Kd75W4OQ&x=1",
                               {"Kd75W4OQ"},
                               "not a token reply: oauth_token=t0k&oauth_token_secret=****&x=1"},
                      BlotCase{"EveryOccurrenceOfEachSecret",
                               "ck=CS1 ts=TS2 again CS1,TS2",
                               {"CS1", "TS2"},
                               "ck=**** ts=**** again ****,****"},
                      BlotCase{"OverlappingOccurrencesOneBlot", "<aaaaa>", {"aaa"}, "<****>"},
                      BlotCase{"TouchingOccurrencesOneBlot", "<abab>", {"ab"}, "<****>"},
                      BlotCase{"OverlappingSecretsOneBlot", "<abcde>", {"abc", "cde"}, "<****>"},
                      BlotCase{
                          "SecretInsideAnother", "<xsecretx>", {"secret", "xsecretx"}, "<****>"},
                      BlotCase{"EmptySecretIgnored", "abc", {"", "b"}, "a****c"},
                      BlotCase{"NoSecrets", "abc", {}, "abc"},
                      BlotCase{"CaseMatters", "ABC", {"abc"}, "ABC"},
                      BlotCase{"SecretLongerThanText", "ab", {"abc"}, "ab"},
                      BlotCase{"BinaryBytes",
                               "a\0\xFF"
                               "b"s,
                               {"\0\xFF"s},
                               "a****b"},
                      // The blot and its neighbours never spell a secret out again.
                      BlotCase{"SecretWithStarReappearing", "bb*", {"b*"}, "*******"},
                      BlotCase{"SecretStartingWithStar", "x*xx", {"*x"}, "x*******"},
                      BlotCase{"StarsOnlySecretIgnored", "a**b", {"**"}, "a**b"}),
    test::CaseName());

// ---- Secrets in the forms a server echoes them ---------------------------------------

struct EchoCase {
  const char* name;
  std::string echoed;  // how the server quoted the secret
};

class EchoedSecretTest : public ::testing::TestWithParam<EchoCase> {};

// "s3cr et/+=~*" holds a blank, reserved characters and the two the
// encoders disagree on.
TEST_P(EchoedSecretTest, IsBlotted) {
  const std::string_view secrets[] = {"s3cr et/+=~*"};
  const std::string text = "got oauth_consumer_secret=" + GetParam().echoed + "&x=1";
  EXPECT_EQ(BlotOut(text, secrets), "got oauth_consumer_secret=****&x=1");
}

INSTANTIATE_TEST_SUITE_P(
    Forms, EchoedSecretTest,
    ::testing::Values(EchoCase{"Raw", "s3cr et/+=~*"},
                      EchoCase{"PercentEncoded", "s3cr%20et%2F%2B%3D~%2A"},
                      EchoCase{"PercentEncodedLowerHex", "s3cr%20et%2f%2b%3d~%2a"},
                      EchoCase{"PercentEncodedTwice", "s3cr%2520et%252F%252B%253D~%252A"},
                      EchoCase{"PercentEncodedTwiceLowerHex", "s3cr%2520et%252f%252b%253d~%252a"},
                      EchoCase{"FormEncoded", "s3cr+et%2F%2B%3D%7E*"},
                      EchoCase{"FormEncodedLowerHex", "s3cr+et%2f%2b%3d%7e*"},
                      EchoCase{"FormEncodedThenPercentEncoded",
                               "s3cr%2Bet%252F%252B%253D%257E%2A"}),
    test::CaseName());

TEST(SecretFormsTest, EachFormOnceTheSecretFirst) {
  EXPECT_EQ(SecretForms("plain"), std::vector<std::string>{"plain"});
  const std::vector<std::string> forms = SecretForms("a b");
  ASSERT_FALSE(forms.empty());
  EXPECT_EQ(forms.front(), "a b");
  EXPECT_EQ(forms, (std::vector<std::string>{"a b", "a%20b", "a%2520b", "a+b", "a%2Bb", "a%2bb"}));
}

}  // namespace
}  // namespace pellix::proxy
