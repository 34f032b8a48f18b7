/*
 * Checks the OAuth 1.0 HMAC-SHA1 signer piece by piece, then through SigningState.
 * NormalizedParameterString decodes the form body, re-encodes it, adds the oauth_ parameters and
 * sorts. SignatureBaseString wraps that with the method and URL, SigningKey joins the encoded
 * secrets, and HmacSha1Signature gives raw Base64. SigningState holds the current nonce, timestamp
 * and signature: MakeNonce and MakeTimestamp run before BuildSignatureBase, SignBaseString turns a
 * base string into an encoded signature that BuildAuthorizationHeader quotes, and SignRequest does
 * all of it in one call. A clock passed to the constructor fixes the timestamp; nonces vary, so
 * tests read them back from the state.
 */
#include "oauth/Signing.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "oauth/ApiHost.h"
#include "oauth/PercentEncode.h"

namespace pellix {
namespace {

using namespace std::string_literals;

// The status update that Twitter's documentation signs step by step.
TEST(WorkedExample, PublishedStatusUpdateSignature) {
  // The fields are consumer key, nonce, timestamp and token, as the expected base string below
  // shows.
  const OAuthParameters oauth{"xvz1evFS4wEEPTGEFPHBog",
                              "kYjzVBB8Y0ZFabxSWbWovY3uYSQ2pTgmZeNu2VS4cg", "1318622958",
                              "370773112-GmHxMAgYyLbNEtIKZeRNFsMKPR9EyMZeS9weJAEb"};
  // The body is encoded once here and again inside the base string, so a blank becomes %20 and
  // then %2520.
  const std::string body =
      "include_entities=true&status=" +
      PercentEncode("Hello Ladies + Gentlemen, a signed OAuth request!", false);
  const std::string base =
      SignatureBaseString("POST", "https://api.twitter.com/1.1/statuses/update.json", oauth, body);
  EXPECT_EQ(base,
            "POST&https%3A%2F%2Fapi.twitter.com%2F1.1%2Fstatuses%2Fupdate.json&include_entities%"
            "3Dtrue%26oauth_consumer_key%3Dxvz1evFS4wEEPTGEFPHBog%26oauth_nonce%"
            "3DkYjzVBB8Y0ZFabxSWbWovY3uYSQ2pTgmZeNu2VS4cg%26oauth_signature_method%3DHMAC-SHA1%"
            "26oauth_timestamp%3D1318622958%26oauth_token%3D370773112-"
            "GmHxMAgYyLbNEtIKZeRNFsMKPR9EyMZeS9weJAEb%26oauth_version%3D1.0%26status%3DHello%"
            "2520Ladies%2520%252B%2520Gentlemen%252C%2520a%2520signed%2520OAuth%2520request%2521");
  const std::string key = SigningKey("kAcSOqF21Fu85e7zjz7ZN2U4ZRhfV3WpwPAoE3Z7kBw",
                                     "LsukesMgRwP8rfpOu3erTl4C94tRXMEQjU6YOh0gV");
  // Raw Base64 of the 20-byte HMAC, with its '+' and '=' still in place.
  EXPECT_EQ(HmacSha1Signature(base, key), "hCtSmYh+iHYCEqBWrE7C7hYmtUk=");

  SigningState state;
  // SignBaseString stores the encoded form: '+' becomes %2B and the final '=' becomes %3D.
  state.SignBaseString(base, key);
  EXPECT_EQ(state.CurrentSignature, "hCtSmYh%2BiHYCEqBWrE7C7hYmtUk%3D");
}

// kOAuthPart is what these four values normalize to. oauth_signature_method and oauth_version are
// added by NormalizedParameterString, not passed in.
const OAuthParameters kFixedOAuth{"ck", "N0nce", "1276225200", "tok"};
constexpr const char* kOAuthPart =
    "oauth_consumer_key=ck&oauth_nonce=N0nce&oauth_signature_method=HMAC-SHA1&"
    "oauth_timestamp=1276225200&oauth_token=tok&oauth_version=1.0";

struct ParameterCase {
  const char* name;
  std::string body;
  std::string before;  // expected parameters sorting before the oauth_ ones
  std::string after;   // and after them
};

// Test names already say which row; keep gtest from dumping the bytes.
void PrintTo(const ParameterCase& row, std::ostream* out) {
  *out << row.name;
}

class NormalizedParameters : public testing::TestWithParam<ParameterCase> {};

TEST_P(NormalizedParameters, DecodedEncodedAndSorted) {
  const ParameterCase& c = GetParam();
  // An empty side drops its '&'. NamesBeforeOAuth expects
  // "display_coordinates=true&lat=35.6&long=139.7&" + kOAuthPart + "&status=x", since those names
  // sort before "oauth_" and "status" sorts after it.
  const std::string expected = (c.before.empty() ? "" : c.before + "&") + kOAuthPart +
                               (c.after.empty() ? "" : "&" + c.after);
  EXPECT_EQ(NormalizedParameterString(kFixedOAuth, c.body), expected);
}

// Row names double as test names, so each must be unique and made only of letters, digits and
// underscores. In SortsByEncodedBytes, '%' (0x25) sorts before 'a' (0x61) and '~' (0x7E), and '~'
// stays raw because it is unreserved. A '%' without two hex digits is kept as a literal and
// encoded to %25. A name without '=' gets an empty value. The s-suffixed literal keeps the NUL
// inside the body, so the cut at it is tested.
INSTANTIATE_TEST_SUITE_P(
    Cases, NormalizedParameters,
    testing::Values(
        // No body parameter, and no "&" left dangling after oauth_version.
        ParameterCase{"EmptyBody", "", "", ""},
        ParameterCase{"PlainStatus", "status=hello%20world", "", "status=hello%20world"},
        ParameterCase{"PlusIsBlank", "status=hello+world", "", "status=hello%20world"},
        ParameterCase{"LowerCaseHexNormalised", "status=%e3%81%82", "", "status=%E3%81%82"},
        ParameterCase{"NamesBeforeOAuth", "status=x&lat=35.6&long=139.7&display_coordinates=true",
                      "display_coordinates=true&lat=35.6&long=139.7", "status=x"},
        ParameterCase{"UnsortedBody", "trim_user=1&status=hi", "", "status=hi&trim_user=1"},
        ParameterCase{"RepeatedNameSortedByValue", "tag=b&tag=a&tag=a", "", "tag=a&tag=a&tag=b"},
        // "%" sorts before letters: byte order of the encoded texts decides.
        ParameterCase{"SortsByEncodedBytes", "s=~&s=%7F&s=a", "", "s=%7F&s=a&s=~"},
        ParameterCase{"NameWithoutEquals", "status=hi&flag", "flag=", "status=hi"},
        ParameterCase{"EmptyPiecesSkipped", "&status=hi&&", "", "status=hi"},
        ParameterCase{"EqualsInValue", "status=1=1", "", "status=1%3D1"},
        ParameterCase{"MalformedEscapeKept", "status=100%&x=%zz", "", "status=100%25&x=%25zz"},
        ParameterCase{"BodyEndsAtNul", "status=a\0&lat=1"s, "", "status=a"}),
    [](const testing::TestParamInfo<ParameterCase>& info) { return info.param.name; });

TEST(NormalizedParameters, OAuthValuesAreEncoded) {
  // In oauth_ values too, '+' becomes %2B and '/' becomes %2F. The empty body leaves nothing after
  // oauth_version.
  EXPECT_EQ(NormalizedParameterString({"a+b", "n", "1", "t/k"}, ""),
            "oauth_consumer_key=a%2Bb&oauth_nonce=n&oauth_signature_method=HMAC-SHA1&"
            "oauth_timestamp=1&oauth_token=t%2Fk&oauth_version=1.0");
}

// Beyond what a 4096-byte buffer could hold: nothing is cut.
TEST(NormalizedParameters, LongBodyIsKeptWhole) {
  // '*' is not unreserved, so each one expands to "%2A": 3000 bytes in, 9000 out.
  const std::string value(3000, '*');
  std::string expectedValue;
  for (int i = 0; i < 3000; ++i) expectedValue += "%2A";
  EXPECT_EQ(NormalizedParameterString(kFixedOAuth, "status=" + value),
            std::string(kOAuthPart) + "&status=" + expectedValue);
}

struct KeyCase {
  const char* name;
  const char* consumerSecret;
  const char* tokenSecret;
  const char* expected;
};

// Test names already say which row; keep gtest from dumping the bytes.
void PrintTo(const KeyCase& row, std::ostream* out) {
  *out << row.name;
}

class SigningKeys : public testing::TestWithParam<KeyCase> {};

TEST_P(SigningKeys, JoinsEncodedSecrets) {
  const KeyCase& c = GetParam();
  EXPECT_EQ(SigningKey(c.consumerSecret, c.tokenSecret), c.expected);
}

// '-', '_', '.' and '~' pass unchanged. The '&' separator is present even when both secrets are
// empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, SigningKeys,
    testing::Values(KeyCase{"Unreserved", "ab-c_d.e~", "XYZ09", "ab-c_d.e~&XYZ09"},
                    KeyCase{"Reserved", "a+b/c", "d&e=f", "a%2Bb%2Fc&d%26e%3Df"},
                    KeyCase{"Empty", "", "", "&"}),
    [](const testing::TestParamInfo<KeyCase>& info) { return info.param.name; });

// Both secrets are unreserved, so the signing key is "csecret&tsecret", as the SignRequest test
// below uses.
const Credentials kCredentials{"myAppli", "ckey", "csecret", "123-token", "tsecret"};

// Every call returns the same reading. The first value is in milliseconds, so 1276225200500 gives
// timestamp "1276225200", with the fraction dropped.
Clock FixedClock(std::int64_t unixMilliseconds) {
  return [=] { return ClockReading{unixMilliseconds, 9 * 3600}; };
}

std::string EncodedEndpoint(const char* ending) {
  return "http%3A%2F%2F" + PercentEncode(ApiHost, false) + "%2F1%2Fstatuses%2Fupdate." + ending;
}

// For a body that is already sorted, RFC 3986 encoded and after oauth_version,
// the base string has the simple joined shape.
TEST(BuildSignatureBase, PlainStatusShape) {
  SigningState state(FixedClock(1276225200500));
  // MakeNonce and MakeTimestamp fill what BuildSignatureBase reads. The nonce is spliced into the
  // expectation unencoded, so it holds only while nonces use unreserved characters.
  state.MakeNonce();
  state.MakeTimestamp();
  EXPECT_EQ(state.BuildSignatureBase(kCredentials, "status=hello%20world", true),
            "POST&" + EncodedEndpoint("xml") + "&oauth_consumer_key%3Dckey%26oauth_nonce%3D" +
                state.CurrentNonce +
                "%26oauth_signature_method%3DHMAC-SHA1%26oauth_timestamp%3D1276225200%"
                "26oauth_token%3D123-token%26oauth_version%3D1.0%26status%3Dhello%2520world");
  // An empty body adds no parameter, so nothing follows oauth_version.
  const std::string emptyBody = state.BuildSignatureBase(kCredentials, "", false);
  EXPECT_TRUE(emptyBody.starts_with("POST&" + EncodedEndpoint("json") + "&oauth_consumer_key%3D"));
  EXPECT_TRUE(emptyBody.ends_with("%26oauth_version%3D1.0"));
}

TEST(BuildSignatureBase, FlagChangesOnlyTheUrlEnding) {
  SigningState state(FixedClock(1276225200500));
  state.MakeNonce();
  state.MakeTimestamp();
  const std::string body = "lat=1&status=a+b%21";
  std::string xml = state.BuildSignatureBase(kCredentials, body, true);
  const std::string json = state.BuildSignatureBase(kCredentials, body, false);
  const std::size_t ending = xml.find("update.xml");
  ASSERT_NE(ending, std::string::npos);
  // "update.xml" is 10 characters. After "update.json" is swapped in, the strings must match,
  // which shows the flag changes nothing but the URL.
  xml.replace(ending, 10, "update.json");
  EXPECT_EQ(xml, json);
}

TEST(BuildAuthorizationHeader, SevenFieldsInOrder) {
  SigningState state;
  state.CurrentNonce = "abc123";
  state.CurrentTimestamp = "1276225200";
  state.CurrentSignature = "s%2Fg%3D";
  const std::string line = state.BuildAuthorizationHeader(kCredentials, "status=x");
  // Seven fields in this fixed order, not sorted. Values are written as held, so the signature
  // goes in already encoded.
  EXPECT_EQ(line,
            "Authorization: OAuth oauth_nonce=\"abc123\", oauth_signature_method=\"HMAC-SHA1\", "
            "oauth_timestamp=\"1276225200\", oauth_consumer_key=\"ckey\", "
            "oauth_token=\"123-token\", oauth_signature=\"s%2Fg%3D\", oauth_version=\"1.0\"");
  EXPECT_EQ(state.BuildAuthorizationHeader(kCredentials, ""), line) << "the body takes no part";
}

TEST(BuildAuthorizationHeader, KeyAndTokenGoInAsHeld) {
  SigningState state;
  const std::string line = state.BuildAuthorizationHeader({"myAppli", "k\"1,", "", "t+2 ", ""}, "");
  // Nothing is escaped: a '"' or ',' in the key and a blank in the token appear raw, and a default
  // state gives an empty nonce, timestamp and signature.
  EXPECT_EQ(line,
            "Authorization: OAuth oauth_nonce=\"\", oauth_signature_method=\"HMAC-SHA1\", "
            "oauth_timestamp=\"\", oauth_consumer_key=\"k\"1,\", oauth_token=\"t+2 \", "
            "oauth_signature=\"\", oauth_version=\"1.0\"");
}

// Returns the text between name=" and the next '"', or "<missing>". Searching with =" included
// keeps "oauth_signature" from matching inside "oauth_signature_method".
std::string FieldValue(const std::string& line, const std::string& name) {
  const std::size_t start = line.find(name + "=\"");
  if (start == std::string::npos) return "<missing>";
  const std::size_t valueStart = start + name.size() + 2;
  return line.substr(valueStart, line.find('"', valueStart) - valueStart);
}

TEST(SignRequest, LineCarriesTheSignedValues) {
  SigningState state(FixedClock(1276225200500));
  const std::string line = state.SignRequest(kCredentials, "status=hello%20world", true);

  EXPECT_TRUE(line.starts_with("Authorization: OAuth "));
  EXPECT_TRUE(line.ends_with("oauth_version=\"1.0\""));
  std::size_t separators = 0;
  for (std::size_t at = line.find(", "); at != std::string::npos; at = line.find(", ", at + 2)) {
    ++separators;
  }
  // Seven fields give six ", " separators, as long as no value contains one.
  EXPECT_EQ(separators, 6u);

  EXPECT_EQ(FieldValue(line, "oauth_nonce"), state.CurrentNonce);
  EXPECT_EQ(FieldValue(line, "oauth_timestamp"), "1276225200");
  EXPECT_EQ(FieldValue(line, "oauth_signature"), state.CurrentSignature);

  // The signature is the encoded HMAC of exactly this request's base string.
  const std::string base = state.BuildSignatureBase(kCredentials, "status=hello%20world", true);
  // The key is SigningKey of kCredentials' secrets, which need no encoding.
  EXPECT_EQ(state.CurrentSignature,
            PercentEncode(HmacSha1Signature(base, "csecret&tsecret"), false));
  // A 20-byte HMAC is 27 Base64 characters plus one '=' pad, so the encoded signature always ends
  // in %3D.
  EXPECT_TRUE(state.CurrentSignature.ends_with("%3D"));
  EXPECT_EQ(state.CurrentSignature.find_first_of("+/="), std::string::npos);
}

TEST(SignRequest, ConsecutiveRequestsDifferInNonceSignatureAndTimestampOnly) {
  std::int64_t now = 1276225200500;
  // The clock reads now by reference, so moving now moves the timestamp. The first two calls share
  // a second and differ only by their nonce.
  SigningState state([&now] { return ClockReading{now, 9 * 3600}; });
  const std::string first = state.SignRequest(kCredentials, "status=x", true);
  const std::string second = state.SignRequest(kCredentials, "status=x", true);
  now += 1000;
  const std::string third = state.SignRequest(kCredentials, "status=x", true);

  EXPECT_NE(FieldValue(first, "oauth_nonce"), FieldValue(second, "oauth_nonce"));
  EXPECT_NE(FieldValue(first, "oauth_signature"), FieldValue(second, "oauth_signature"));
  EXPECT_EQ(FieldValue(first, "oauth_timestamp"), FieldValue(second, "oauth_timestamp"));
  // 1000 ms later, 1276225201500 ms gives 1276225201.
  EXPECT_EQ(FieldValue(third, "oauth_timestamp"), "1276225201");
  for (const std::string* line : {&second, &third}) {
    for (const char* field :
         {"oauth_signature_method", "oauth_consumer_key", "oauth_token", "oauth_version"}) {
      EXPECT_EQ(FieldValue(*line, field), FieldValue(first, field)) << field;
    }
  }
}

}  // namespace
}  // namespace pellix
