/*
 * Tests an OAuth 1.0 request signer end to end: percent-encoding and normalizing query and body
 * parameters, joining secrets into a signing key, building the signature base string, producing
 * HMAC-SHA1, HMAC-SHA256 or PLAINTEXT signatures, and assembling the Authorization header line.
 * Data flows from a RequestToSign (method, URL, query, body) plus OAuthParameters or Credentials
 * through NormalizedParameterString and SignatureBaseString to a signature keyed by SigningKey.
 * SigningState keeps the current nonce, timestamp and encoded signature between calls, so
 * BuildSignatureBase and BuildAuthorizationHeader read whatever MakeNonce, MakeTimestamp, Sign or
 * direct assignment left there. Clocks are injected as lambdas so timestamps are reproducible.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "common/Base64.h"
#include "oauth/ApiHost.h"
#include "oauth/PercentEncode.h"
#include "oauth/Signing.h"
#include "tests/support/CodecOracles.h"
#include "tests/support/NamedCases.h"

namespace pellix {
namespace {

using test::PrintTo;
using namespace std::string_literals;

// The status update that Twitter's documentation signs step by step.
TEST(WorkedExample, PublishedStatusUpdateSignature) {
  // Fields in order are consumer key, nonce, timestamp and token; the signature method keeps its
  // default, which the expected base string shows as HMAC-SHA1.
  const OAuthParameters oauth{"xvz1evFS4wEEPTGEFPHBog",
                              "kYjzVBB8Y0ZFabxSWbWovY3uYSQ2pTgmZeNu2VS4cg", "1318622958",
                              "370773112-GmHxMAgYyLbNEtIKZeRNFsMKPR9EyMZeS9weJAEb"};
  // The body is handed over already encoded once, so in the base string the status text appears
  // encoded twice, a blank becoming %2520.
  const std::string body =
      "include_entities=true&status=" +
      PercentEncode("Hello Ladies + Gentlemen, a signed OAuth request!", false);
  const std::string base = SignatureBaseString(
      RequestToSign{"POST", "https://api.twitter.com/1.1/statuses/update.json", "", body}, oauth);
  EXPECT_EQ(base,
            "POST&https%3A%2F%2Fapi.twitter.com%2F1.1%2Fstatuses%2Fupdate.json&include_entities%"
            "3Dtrue%26oauth_consumer_key%3Dxvz1evFS4wEEPTGEFPHBog%26oauth_nonce%"
            "3DkYjzVBB8Y0ZFabxSWbWovY3uYSQ2pTgmZeNu2VS4cg%26oauth_signature_method%3DHMAC-SHA1%"
            "26oauth_timestamp%3D1318622958%26oauth_token%3D370773112-"
            "GmHxMAgYyLbNEtIKZeRNFsMKPR9EyMZeS9weJAEb%26oauth_version%3D1.0%26status%3DHello%"
            "2520Ladies%2520%252B%2520Gentlemen%252C%2520a%2520signed%2520OAuth%2520request%2521");
  // The consumer secret comes first and the token secret second; SigningKey encodes each and joins
  // them with "&".
  const std::string key = SigningKey("kAcSOqF21Fu85e7zjz7ZN2U4ZRhfV3WpwPAoE3Z7kBw",
                                     "LsukesMgRwP8rfpOu3erTl4C94tRXMEQjU6YOh0gV");
  // The raw HMAC result is returned as Base64 text, still holding "+" and "=".
  EXPECT_EQ(HmacSha1Signature(base, key), "hCtSmYh+iHYCEqBWrE7C7hYmtUk=");

  // SignBaseString stores the signature ready for the header, so the Base64 "+" turns into %2B and
  // the padding "=" into %3D.
  SigningState state;
  state.SignBaseString(base, key);
  EXPECT_EQ(state.CurrentSignature, "hCtSmYh%2BiHYCEqBWrE7C7hYmtUk%3D");
}

// Shared by the normalization suites; kOAuthPairs is the sorted oauth_ block these values yield
// once the normalizer adds signature method and version.
const OAuthParameters kFixedOAuth{"ck", "N0nce", "1276225200", "tok"};
constexpr const char* kOAuthPairs =
    "oauth_consumer_key=ck&oauth_nonce=N0nce&oauth_signature_method=HMAC-SHA1&"
    "oauth_timestamp=1276225200&oauth_token=tok&oauth_version=1.0";

// One body and the parameters expected on each side of the oauth_ block, since sorting places
// names below "oauth_" ahead of it.
struct ParameterCase {
  const char* name;
  std::string body;
  std::string before;  // expected parameters sorting before the oauth_ ones
  std::string after;   // and after them
};

class NormalizedParameters : public testing::TestWithParam<ParameterCase> {};

TEST_P(NormalizedParameters, DecodedEncodedAndSorted) {
  const ParameterCase& c = GetParam();
  // The "&" is added only beside a non-empty part, so the EmptyBody case expects kOAuthPairs
  // alone.
  const std::string expected = (c.before.empty() ? "" : c.before + "&") + kOAuthPairs +
                               (c.after.empty() ? "" : "&" + c.after);
  // The query is empty here, so only the body contributes parameters.
  EXPECT_EQ(NormalizedParameterString(kFixedOAuth, "", c.body), expected);
}

// Body pairs are decoded ("+" to blank, hex escapes read in either case) and re-encoded, so
// "hello+world" becomes hello%20world; "display_coordinates", "lat" and "long" sort before
// "oauth_" while "status" sorts after it; a bare name gains "="; a "%" not followed by two hex
// digits stays a literal percent and is encoded as %25.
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
    test::CaseName());

// OAuth values pass through the same encoding: "+" in the key becomes %2B rather than a blank, and
// "/" in the token %2F.
TEST(NormalizedParameters, OAuthValuesAreEncoded) {
  EXPECT_EQ(NormalizedParameterString({"a+b", "n", "1", "t/k"}, "", ""),
            "oauth_consumer_key=a%2Bb&oauth_nonce=n&oauth_signature_method=HMAC-SHA1&"
            "oauth_timestamp=1&oauth_token=t%2Fk&oauth_version=1.0");
}

// Beyond what a 4096-byte buffer could hold: nothing is cut.
TEST(NormalizedParameters, LongBodyIsKeptWhole) {
  // Each "*" encodes to three bytes, so the expected value is 9000 bytes long.
  const std::string value(3000, '*');
  std::string expectedValue;
  for (int i = 0; i < 3000; ++i) expectedValue += "%2A";
  EXPECT_EQ(NormalizedParameterString(kFixedOAuth, "", "status=" + value),
            std::string(kOAuthPairs) + "&status=" + expectedValue);
}

// Two secrets and the signing key expected from them.
struct KeyCase {
  const char* name;
  const char* consumerSecret;
  const char* tokenSecret;
  const char* expected;
};

class SigningKeys : public testing::TestWithParam<KeyCase> {};

TEST_P(SigningKeys, JoinsEncodedSecrets) {
  const KeyCase& c = GetParam();
  // The Empty case shows the separator is always written: two empty secrets still give "&".
  EXPECT_EQ(SigningKey(c.consumerSecret, c.tokenSecret), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SigningKeys,
    testing::Values(KeyCase{"Unreserved", "ab-c_d.e~", "XYZ09", "ab-c_d.e~&XYZ09"},
                    KeyCase{"Reserved", "a+b/c", "d&e=f", "a%2Bb%2Fc&d%26e%3Df"},
                    KeyCase{"Empty", "", "", "&"}),
    test::CaseName());

// Fields in order: a name that appears in no expected output here, consumer key, consumer secret,
// token and token secret; the secrets make the key "csecret&tsecret".
const Credentials kCredentials{"myAppli", "ckey", "csecret", "123-token", "tsecret"};

// Every reading is the same instant; the timestamp tests expect 1276225200 from 1276225200500 ms,
// so milliseconds are cut to whole seconds and the second field of the reading does not shift the
// timestamp.
Clock FixedClock(std::int64_t unixMilliseconds) {
  return [=] { return ClockReading{unixMilliseconds, 9 * 3600}; };
}

std::string EncodedEndpoint(const char* ending) {
  return "http%3A%2F%2F" + PercentEncode(ApiHost, false) + "%2F1%2Fstatuses%2Fupdate." + ending;
}

// A status update as the legacy route hands it to the signer: a POST of the
// form body to the endpoint of the client's form, HMAC-SHA1, no realm.
std::string StatusBase(const SigningState& state, std::string_view body, bool xml,
                       const std::string& apiOrigin = DefaultApiOrigin()) {
  // The flag picks the ".xml" ending when true and ".json" when false.
  const std::string url = EndpointUrl(apiOrigin, xml);
  // BuildSignatureBase does not make its own nonce or timestamp; it uses the state's current ones,
  // so callers set them first through MakeNonce and MakeTimestamp or an earlier Sign.
  return state.BuildSignatureBase(kCredentials, RequestToSign{"POST", url, "", body},
                                  SignatureMethod::HmacSha1);
}
std::string SignStatus(SigningState& state, std::string_view body, bool xml) {
  const std::string url = EndpointUrl(DefaultApiOrigin(), xml);
  // Sign with default options makes a fresh nonce and timestamp itself and keeps them, with the
  // signature, in the state.
  return state.Sign(kCredentials, RequestToSign{"POST", url, "", body}, {}).authorizationLine;
}

// For a body that is already sorted, RFC 3986 encoded and after oauth_version,
// the base string has the simple joined shape.
TEST(BuildSignatureBase, PlainStatusShape) {
  // The nonce is not predicted; the expected string splices in whatever MakeNonce stored.
  SigningState state(FixedClock(1276225200500));
  state.MakeNonce();
  state.MakeTimestamp();
  EXPECT_EQ(StatusBase(state, "status=hello%20world", true),
            "POST&" + EncodedEndpoint("xml") + "&oauth_consumer_key%3Dckey%26oauth_nonce%3D" +
                state.CurrentNonce +
                "%26oauth_signature_method%3DHMAC-SHA1%26oauth_timestamp%3D1276225200%"
                "26oauth_token%3D123-token%26oauth_version%3D1.0%26status%3Dhello%2520world");
  // An empty body adds no parameter, so nothing follows oauth_version.
  const std::string emptyBody = StatusBase(state, "", false);
  // With an empty body the base ends right after oauth_version, with no trailing encoded "&".
  EXPECT_TRUE(emptyBody.starts_with("POST&" + EncodedEndpoint("json") + "&oauth_consumer_key%3D"));
  EXPECT_TRUE(emptyBody.ends_with("%26oauth_version%3D1.0"));
}

TEST(BuildSignatureBase, FlagChangesOnlyTheUrlEnding) {
  SigningState state(FixedClock(1276225200500));
  state.MakeNonce();
  state.MakeTimestamp();
  // A body with a "+" and an escape, so any difference in body handling between the two endings
  // would show.
  const std::string body = "lat=1&status=a+b%21";
  std::string xml = StatusBase(state, body, true);
  const std::string json = StatusBase(state, body, false);
  const std::size_t ending = xml.find("update.xml");
  ASSERT_NE(ending, std::string::npos);
  // "update.xml" is ten characters; swapping in "update.json" must leave every other byte equal to
  // the json base.
  xml.replace(ending, 10, "update.json");
  EXPECT_EQ(xml, json);
}

TEST(BuildAuthorizationHeader, SevenFieldsInOrder) {
  // Fields are set by hand so the header is predictable; the signature is stored already encoded
  // and copied into the header unchanged.
  SigningState state;
  state.CurrentNonce = "abc123";
  state.CurrentTimestamp = "1276225200";
  state.CurrentSignature = "s%2Fg%3D";
  // The default options: HMAC-SHA1, no realm.
  const std::string line = state.BuildAuthorizationHeader(kCredentials, SigningOptions{});
  // Seven fields joined by ", " in this fixed order: nonce, method, timestamp, consumer key,
  // token, signature, version.
  EXPECT_EQ(line,
            "Authorization: OAuth oauth_nonce=\"abc123\", oauth_signature_method=\"HMAC-SHA1\", "
            "oauth_timestamp=\"1276225200\", oauth_consumer_key=\"ckey\", "
            "oauth_token=\"123-token\", oauth_signature=\"s%2Fg%3D\", oauth_version=\"1.0\"");
}

// The two token requests of RFC 5849 section 1.2, PLAINTEXT as there: the
// temporary-credential request carries oauth_callback and no oauth_token,
// the token request the temporary token and oauth_verifier; the signature
// is the secrets joined with "&".
TEST(BuildAuthorizationHeader, TheTokenFlowOfTheRfcExample) {
  // TokenFlow holds, in order, whether to omit oauth_token, a callback and a verifier.
  struct FlowCase {
    const char* name;
    Credentials credentials;
    TokenFlow flow;
    std::string expected;
  };
  // With PLAINTEXT the signature is the key itself, encoded for the header: an empty token secret
  // leaves "kd94hf93k423kf44&", shown as ...%26.
  const FlowCase cases[] = {
      {"temporary credentials",
       {"", "dpf43f3p2l4k3l03", "kd94hf93k423kf44", "", ""},
       {true, "http://printer.example.com/ready", ""},
       "oauth_consumer_key=\"dpf43f3p2l4k3l03\", "
       "oauth_callback=\"http%3A%2F%2Fprinter.example.com%2Fready\", "
       "oauth_signature=\"kd94hf93k423kf44%26\""},
      {"token credentials",
       {"", "dpf43f3p2l4k3l03", "kd94hf93k423kf44", "hh8y41x9cueuliin", "hdhd0244k9j7ao03"},
       {false, "", "hfdp7dh39dks9884"},
       "oauth_consumer_key=\"dpf43f3p2l4k3l03\", oauth_token=\"hh8y41x9cueuliin\", "
       "oauth_verifier=\"hfdp7dh39dks9884\", "
       "oauth_signature=\"kd94hf93k423kf44%26hdhd0244k9j7ao03\""},
  };
  for (const FlowCase& c : cases) {
    SCOPED_TRACE(c.name);
    SigningState state;
    const RequestToSign request{"POST", "https://photos.example.net/initiate", "", ""};
    // Options are method, realm and flow, so every line here carries a realm.
    const std::string line = state
                                 .Sign(c.credentials, request,
                                       SigningOptions(SignatureMethod::Plaintext, "Photos", c.flow))
                                 .authorizationLine;
    EXPECT_TRUE(line.starts_with("Authorization: OAuth realm=\"Photos\", oauth_nonce=\""));
    EXPECT_NE(line.find(c.expected), std::string::npos) << line;
    // oauth_token appears exactly when the flow does not ask to omit it.
    EXPECT_EQ(line.find("oauth_token") != std::string::npos, !c.flow.withoutToken) << line;
  }
}

// The flow's parameters are signed: they sort among the others.
TEST(SignatureBaseString, TheTokenFlowsParametersAreSigned) {
  // The empty fourth field is the token; the fifth sets the method.
  const OAuthParameters oauth{"ck", "n", "1", "", SignatureMethod::HmacSha1};
  // Omitting the token drops oauth_token entirely and oauth_callback sorts first; otherwise the
  // empty token still yields "oauth_token=" and the verifier's blank becomes %20.
  EXPECT_EQ(NormalizedParameterString(oauth, "", "", TokenFlow{true, "oob", ""}),
            "oauth_callback=oob&oauth_consumer_key=ck&oauth_nonce=n&"
            "oauth_signature_method=HMAC-SHA1&oauth_timestamp=1&oauth_version=1.0");
  EXPECT_EQ(NormalizedParameterString(oauth, "", "", TokenFlow{false, "", "12 34"}),
            "oauth_consumer_key=ck&oauth_nonce=n&oauth_signature_method=HMAC-SHA1&"
            "oauth_timestamp=1&oauth_token=&oauth_verifier=12%2034&oauth_version=1.0");
}

// RFC 5849 section 3.5.1: a quote or a comma held bare would end the value early.
TEST(BuildAuthorizationHeader, KeyAndTokenArePercentEncoded) {
  // A fresh state has empty nonce, timestamp and signature, which appear as empty quoted values.
  SigningState state;
  const std::string line =
      state.BuildAuthorizationHeader({"myAppli", "k\"1, 100%", "", "t+2 ", ""}, SigningOptions{});
  // The quote becomes %22, comma %2C, blank %20, percent %25 and plus %2B.
  EXPECT_EQ(line,
            "Authorization: OAuth oauth_nonce=\"\", oauth_signature_method=\"HMAC-SHA1\", "
            "oauth_timestamp=\"\", oauth_consumer_key=\"k%221%2C%20100%25\", "
            "oauth_token=\"t%2B2%20\", oauth_signature=\"\", oauth_version=\"1.0\"");
}

// Returns the text between name=" and the next quote, or "<missing>" when the field is absent; it
// takes the first match and assumes the value holds no bare quote.
std::string FieldValue(const std::string& line, const std::string& name) {
  const std::size_t start = line.find(name + "=\"");
  if (start == std::string::npos) return "<missing>";
  const std::size_t valueStart = start + name.size() + 2;
  return line.substr(valueStart, line.find('"', valueStart) - valueStart);
}

TEST(Sign, StatusUpdateLineCarriesTheSignedValues) {
  SigningState state(FixedClock(1276225200500));
  const std::string line = SignStatus(state, "status=hello%20world", true);

  EXPECT_TRUE(line.starts_with("Authorization: OAuth "));
  EXPECT_TRUE(line.ends_with("oauth_version=\"1.0\""));
  // Six ", " separators means seven fields and no realm parameter.
  std::size_t separators = 0;
  for (std::size_t at = line.find(", "); at != std::string::npos; at = line.find(", ", at + 2)) {
    ++separators;
  }
  EXPECT_EQ(separators, 6u);

  EXPECT_EQ(FieldValue(line, "oauth_nonce"), state.CurrentNonce);
  EXPECT_EQ(FieldValue(line, "oauth_timestamp"), "1276225200");
  EXPECT_EQ(FieldValue(line, "oauth_signature"), state.CurrentSignature);

  // The signature is the encoded HMAC of exactly this request's base string.
  const std::string base = StatusBase(state, "status=hello%20world", true);
  EXPECT_EQ(state.CurrentSignature,
            PercentEncode(HmacSha1Signature(base, "csecret&tsecret"), false));
  // SHA-1 gives 20 bytes, which Base64 writes as 28 characters with one "=" of padding, so the
  // encoded signature ends in %3D and keeps no "+", "/" or "=".
  EXPECT_TRUE(state.CurrentSignature.ends_with("%3D"));
  EXPECT_EQ(state.CurrentSignature.find_first_of("+/="), std::string::npos);
}

TEST(Sign, ConsecutiveRequestsDifferInNonceSignatureAndTimestampOnly) {
  std::int64_t now = 1276225200500;
  // The lambda captures now by reference, so advancing it moves every later reading.
  SigningState state([&now] { return ClockReading{now, 9 * 3600}; });
  const std::string first = SignStatus(state, "status=x", true);
  const std::string second = SignStatus(state, "status=x", true);
  // 1000 ms is one second, so the third timestamp is 1276225201.
  now += 1000;
  const std::string third = SignStatus(state, "status=x", true);

  // The first two calls fall in the same second and share a timestamp, yet the nonce changes, and
  // with it the signature.
  EXPECT_NE(FieldValue(first, "oauth_nonce"), FieldValue(second, "oauth_nonce"));
  EXPECT_NE(FieldValue(first, "oauth_signature"), FieldValue(second, "oauth_signature"));
  EXPECT_EQ(FieldValue(first, "oauth_timestamp"), FieldValue(second, "oauth_timestamp"));
  EXPECT_EQ(FieldValue(third, "oauth_timestamp"), "1276225201");
  for (const std::string* line : {&second, &third}) {
    for (const char* field :
         {"oauth_signature_method", "oauth_consumer_key", "oauth_token", "oauth_version"}) {
      EXPECT_EQ(FieldValue(*line, field), FieldValue(first, field)) << field;
    }
  }
}

// A query and a body plus the parameters expected on each side of the oauth_ block.
struct QueryCase {
  const char* name;
  std::string query;
  std::string body;
  std::string before;  // expected parameters sorting before the oauth_ ones
  std::string after;   // and after them
};

class QueryAndBodyParameters : public testing::TestWithParam<QueryCase> {};

TEST_P(QueryAndBodyParameters, DecodedEncodedAndSortedTogether) {
  const QueryCase& c = GetParam();
  const std::string expected = (c.before.empty() ? "" : c.before + "&") + kOAuthPairs +
                               (c.after.empty() ? "" : "&" + c.after);
  EXPECT_EQ(NormalizedParameterString(kFixedOAuth, c.query, c.body), expected);
}

// Query and body pairs are merged before sorting, duplicates kept; oauth_signature is dropped even
// when its name arrives as oauth%5Fsignature, so names are decoded before that check.
INSTANTIATE_TEST_SUITE_P(
    Cases, QueryAndBodyParameters,
    testing::Values(QueryCase{"QueryOnlySorted", "b=2&a=1", "", "a=1&b=2", ""},
                    QueryCase{"QueryAndBodyMerged", "tag=b&status=q", "tag=a&status=b", "",
                              "status=b&status=q&tag=a&tag=b"},
                    QueryCase{"SamePairInBothKeptTwice", "x=1", "x=1", "", "x=1&x=1"},
                    QueryCase{"PlusInQueryIsBlank", "q=a+b", "", "", "q=a%20b"},
                    QueryCase{"EncodedCommaKept", "ids=1%2C2", "", "ids=1%2C2", ""},
                    QueryCase{"EmptyValueAndBareName", "cursor=&flag", "", "cursor=&flag=", ""},
                    QueryCase{"EmptyQueryPiecesSkipped", "&&a=1&", "", "a=1", ""},
                    // RFC 5849 section 3.4.1.3.1; also when its name comes encoded.
                    QueryCase{"OAuthSignatureLeftOut", "oauth_signature=abc&x=1",
                              "oauth%5Fsignature=d&z=1", "", "x=1&z=1"},
                    QueryCase{"QueryEndsAtNul", "a=1\0&b=2"s, "", "a=1", ""}),
    test::CaseName());

// More pairs than the array on the stack holds: the rest must not be lost.
TEST(QueryAndBodyParameters, ManyPairs) {
  // Twenty pairs each for query and body, written in descending order so the normalizer has to
  // sort; zero-padding makes text order match numeric order.
  std::string query, body;
  std::vector<std::string> pairs;
  for (int i = 19; i >= 0; --i) {
    const std::string number = (i < 10 ? "0" : "") + std::to_string(i);
    query += (query.empty() ? ""s : "&"s) + "n" + number + "=" + number;
    body += (body.empty() ? ""s : "&"s) + "m" + number + "=" + number;
    pairs.push_back("n" + number + "=" + number);
    pairs.push_back("m" + number + "=" + number);
  }
  // Names start with "m" or "n", below "oauth_", so all forty pairs precede kOAuthPairs and the
  // expected text ends with "&" before it.
  std::sort(pairs.begin(), pairs.end());
  std::string expected;
  for (const std::string& pair : pairs) expected += pair + "&";
  EXPECT_EQ(NormalizedParameterString(kFixedOAuth, query, body), expected + kOAuthPairs);
}

TEST(SignatureMethods, NameInParametersAndHeader) {
  const struct {
    SignatureMethod method;
    const char* name;
  } cases[] = {{SignatureMethod::HmacSha1, "HMAC-SHA1"},
               {SignatureMethod::HmacSha256, "HMAC-SHA256"},
               {SignatureMethod::Plaintext, "PLAINTEXT"}};
  // One state serves every method since BuildAuthorizationHeader reads only its stored fields.
  SigningState state;
  for (const auto& c : cases) {
    EXPECT_EQ(SignatureMethodName(c.method), c.name);
    OAuthParameters oauth = kFixedOAuth;
    oauth.signatureMethod = c.method;
    // Bounding the name with "&" on both sides checks the whole name, not a prefix.
    EXPECT_NE(
        NormalizedParameterString(oauth, "", "").find("&oauth_signature_method="s + c.name + "&"),
        std::string::npos)
        << c.name;
    // SigningOptions here take a method and an empty realm.
    EXPECT_NE(state.BuildAuthorizationHeader(kCredentials, SigningOptions{c.method, ""})
                  .find("oauth_signature_method=\""s + c.name + "\""),
              std::string::npos)
        << c.name;
  }
}

// RFC 5849 section 3.4.1.1: the method in upper case, encoded like the rest.
TEST(SignatureBaseString, MethodUpperCasedAndEncoded) {
  const struct {
    const char* method;
    const char* start;
  } cases[] = {{"GET", "GET&"}, {"get", "GET&"}, {"M-SEARCH", "M-SEARCH&"}, {"X!y", "X%21Y&"}};
  for (const auto& c : cases) {
    const std::string base =
        SignatureBaseString(RequestToSign{c.method, "http://h/p", "", ""}, kFixedOAuth);
    // Takes the base up to and including its first "&", which ends the method part.
    EXPECT_EQ(base.substr(0, base.find('&') + 1), c.start) << c.method;
  }
}

TEST(SignatureBaseString, QueryIsSignedAsParametersNotAsPartOfTheUrl) {
  // The query comes separately from the URL: the port is kept, the URL's %20 is encoded again to
  // %2520, and q and x sort after the oauth_ pairs in a list encoded once as a whole.
  EXPECT_EQ(
      SignatureBaseString(RequestToSign{"GET", "https://h:8443/a%20b", "q=1", "x=2"}, kFixedOAuth),
      "GET&https%3A%2F%2Fh%3A8443%2Fa%2520b&" +
          PercentEncode(std::string(kOAuthPairs) + "&q=1&x=2", false));
}

TEST(ApiOrigin, ChoosesTheEndpointOfTheLegacyCalls) {
  EXPECT_EQ(DefaultApiOrigin(), "http://" + std::string(ApiHost));
  EXPECT_EQ(EndpointUrl("https://api.example.org:8443", true),
            "https://api.example.org:8443/1/statuses/update.xml");
  EXPECT_EQ(EndpointUrl("https://api.example.org:8443", false),
            "https://api.example.org:8443/1/statuses/update.json");

  // A non-default origin, port included, replaces the default one at the start of the base.
  SigningState state(FixedClock(1276225200500));
  state.MakeNonce();
  state.MakeTimestamp();
  EXPECT_TRUE(StatusBase(state, "status=x", false, "https://api.example.org:8443")
                  .starts_with("POST&https%3A%2F%2Fapi.example.org%3A8443%2F1%2Fstatuses%"
                               "2Fupdate.json&oauth_consumer_key%3Dckey%26"));
}

// Sign, step by step: two signers on the same clock give the same bytes, and
// the base string it returns is the one its nonce and timestamp make.
TEST(Sign, StatusUpdateSameAsItsSteps) {
  // For the lines to match, two states on equal clocks must produce equal nonces on their first
  // and on their second calls.
  for (const bool xml : {true, false}) {
    SigningState first(FixedClock(1276225200500));
    SigningState second(FixedClock(1276225200500));
    const std::string url = EndpointUrl(DefaultApiOrigin(), xml);
    for (int request = 0; request < 2; ++request) {
      const std::string line = SignStatus(first, "status=a+b&lat=1", xml);
      const SignedRequest result =
          second.Sign(kCredentials, RequestToSign{"POST", url, "", "status=a+b&lat=1"}, {});
      EXPECT_EQ(result.authorizationLine, line);
      // StatusBase rebuilds from the nonce and timestamp Sign left in first, so it reproduces the
      // base Sign used on the same request.
      EXPECT_EQ(result.baseString, StatusBase(first, "status=a+b&lat=1", xml));
    }
  }
}

// RFC 5849 section 3.4.4: the signature is the key, encoded once more for the header.
TEST(Sign, PlaintextSignatureIsTheKeyAndThereIsNoBaseString) {
  // Each secret is encoded and then joined: "c s&1" gives c%20s%261 and "t%2" gives t%252.
  SigningState state(FixedClock(1276225200500));
  const SignedRequest result =
      state.Sign({"myAppli", "ckey", "c s&1", "123-token", "t%2"},
                 RequestToSign{"GET", "https://h/p", "a=1", ""}, {SignatureMethod::Plaintext, ""});
  EXPECT_EQ(result.baseString, "");
  // The joined key is encoded once more for the stored signature and header, so "&" becomes %26
  // and each "%" becomes %25.
  EXPECT_EQ(state.CurrentSignature, PercentEncode("c%20s%261&t%252", false));
  EXPECT_EQ(FieldValue(result.authorizationLine, "oauth_signature"), "c%2520s%25261%26t%25252");
  EXPECT_EQ(FieldValue(result.authorizationLine, "oauth_signature_method"), "PLAINTEXT");
}

// OpenSSL as the independent HMAC-SHA256 over the base string Sign returns.
TEST(Sign, HmacSha256SignatureMatchesOpenSsl) {
  SigningState state(FixedClock(1276225200500));
  const SignedRequest result =
      state.Sign(kCredentials, RequestToSign{"GET", "https://h/p", "q=1", ""},
                 {SignatureMethod::HmacSha256, ""});
  // The key is the two secrets joined as SigningKey does; SHA-256 yields 32 bytes, checked before
  // comparing.
  const std::string mac = test::OpenSslHmac(EVP_sha256(), "csecret&tsecret", result.baseString);
  ASSERT_EQ(mac.size(), 32u);
  // The stored signature is the Base64 text of the MAC, percent-encoded for the header.
  EXPECT_EQ(state.CurrentSignature, PercentEncode(Base64Text(mac), false));
  EXPECT_EQ(FieldValue(result.authorizationLine, "oauth_signature"), state.CurrentSignature);
}

// A realm and how it must look in the header after escaping and cutting.
struct RealmCase {
  const char* name;
  std::string realm;
  std::string inHeader;  // empty: no realm parameter at all
};

class Realm : public testing::TestWithParam<RealmCase> {};

// The realm is a quoted-string (RFC 5849 section 3.5.1, RFC 2617), first in
// the header and never signed.
TEST_P(Realm, FirstInTheHeaderAndNeverSigned) {
  const RealmCase& c = GetParam();
  // Both states read the same fixed clock, so every field apart from the realm must come out
  // equal.
  SigningState withRealm(FixedClock(1276225200500));
  SigningState without(FixedClock(1276225200500));
  const RequestToSign request{"POST", "https://h/p", "", "status=x"};
  const SignedRequest a =
      withRealm.Sign(kCredentials, request, {SignatureMethod::HmacSha1, c.realm});
  const SignedRequest b = without.Sign(kCredentials, request, {});
  // The realm takes no part in the base string, so both bases match.
  EXPECT_EQ(a.baseString, b.baseString);
  const std::string prefix = "Authorization: OAuth ";
  // The expected line is the realmless line with the realm parameter inserted right after "OAuth
  // ".
  const std::string realmParameter = c.inHeader.empty() ? "" : "realm=\"" + c.inHeader + "\", ";
  EXPECT_EQ(a.authorizationLine,
            prefix + realmParameter + b.authorizationLine.substr(prefix.size()));
}

// Quote and backslash get a backslash before them; CR, LF and tab are removed; a NUL ends the
// realm, and one that is empty after that cut gives no realm parameter.
INSTANTIATE_TEST_SUITE_P(
    Cases, Realm,
    testing::Values(RealmCase{"Plain", "Photos", "Photos"},
                    RealmCase{"BlanksAndCommasKept", "my photos, all", "my photos, all"},
                    RealmCase{"QuoteAndBackslashEscaped", "a\"b\\c", "a\\\"b\\\\c"},
                    // A line break would let the realm start a header line of its own.
                    RealmCase{"ControlCharactersDropped", "x\r\nX-Injected: 1\t", "xX-Injected: 1"},
                    RealmCase{"EndsAtNul", "abc\0def"s, "abc"},
                    RealmCase{"NulOnlyIsNoRealm", "\0x"s, ""}),
    test::CaseName());

}  // namespace
}  // namespace pellix
