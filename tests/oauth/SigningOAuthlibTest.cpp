// Our signer against python3-oauthlib, an independent implementation of RFC 5849:
// the same request, nonce, timestamp and secrets must give the same base string
// and signature, and oauthlib must accept the Authorization line we write.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "oauth/PercentEncode.h"
#include "oauth/Signing.h"

namespace pellix {
namespace {

// Lower-case hex, two digits per byte, high nibble first; e.g. byte 0xE3 gives "e3". The unsigned
// char loop variable keeps bytes above 0x7F from sign-extending in the shift.
std::string Hex(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : text) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 0x0F]);
  }
  return hex;
}

// Inverse of Hex: stoi with base 16 reads each pair, in either case. A trailing odd digit is
// skipped by the i + 1 < size bound.
std::string Unhex(std::string_view hex) {
  std::string text;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    text.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return text;
}

// Always yields at least one field: empty text gives one empty field, and a trailing separator
// gives a last empty field. On npos, stop - start is huge, and substr clamps it to the end of the
// text.
std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> fields;
  for (std::size_t start = 0;;) {
    const std::size_t stop = text.find(separator, start);
    fields.emplace_back(text.substr(start, stop - start));
    if (stop == std::string_view::npos) return fields;
    start = stop + 1;
  }
}

using Fields = std::vector<std::string>;

// One python run handles every request of a test (starting python per row
// would dominate the test's time); see oauthlib_signer.py for the fields of
// each mode. Hex keeps every argument shell-safe.
bool RunOAuthlib(const char* mode, const std::vector<Fields>& requests, std::size_t answerFields,
                 std::vector<Fields>& answers, std::string& failure) {
  // PELLIX_PYTHON and OAUTHLIB_SIGNER_SCRIPT join the command by string-literal concatenation,
  // each in single quotes for the shell. Each request then becomes one argument of comma-separated
  // hex fields.
  std::string command = "'" PELLIX_PYTHON "' '" OAUTHLIB_SIGNER_SCRIPT "' ";
  command += mode;
  for (const Fields& request : requests) {
    command += ' ';
    for (std::size_t i = 0; i < request.size(); ++i) {
      if (i != 0) command += ',';
      command += Hex(request[i]);
    }
  }
  // stderr is merged into the pipe so that a python error shows up in the failure message.
  command += " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    failure = "popen failed";
    return false;
  }
  std::string output;
  char chunk[4096];
  // Reads until fread returns 0, at the end of output or on a read error.
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
  const int status = pclose(pipe);
  // Output must hold only lower-case hex digits, commas and newlines. Anything else, such as a
  // traceback, fails here before Unhex's stoi could throw on it.
  if (status != 0 || output.find_first_not_of("0123456789abcdef,\n") != std::string::npos) {
    failure = "the oauthlib signer failed (status " + std::to_string(status) + "):\n" + output;
    return false;
  }
  for (const std::string& line : Split(output, '\n')) {
    if (line.empty()) continue;
    const std::vector<std::string> fields = Split(line, ',');
    // A line with the wrong field count stops parsing, so the count check below then reports the
    // whole output.
    if (fields.size() != answerFields) break;
    Fields& answer = answers.emplace_back();
    for (const std::string& field : fields) answer.push_back(Unhex(field));
  }
  // One answer line per request, in request order; callers index answers by each request's
  // position.
  if (answers.size() != requests.size()) {
    failure = "unexpected output of the oauthlib signer:\n" + output;
    return false;
  }
  return true;
}

// The three fields of one sign-mode answer, in the order they arrive.
struct OAuthlibSignature {
  std::string normalized;
  std::string baseString;
  std::string signature;  // Base64 for the HMAC methods, not percent-encoded
};

// Each request as it was signed: the nonce and timestamp the state made, the keys.
Fields SignFields(const RequestToSign& request, SignatureMethod method,
                  const Credentials& credentials, const SigningState& state) {
  // The field order is the order the sign mode reads. Nonce and timestamp are the values the state
  // holds after Sign, so oauthlib signs with exactly the same ones.
  return {std::string(request.method),
          std::string(request.baseUrl),
          std::string(request.query),
          std::string(request.formBody),
          std::string(SignatureMethodName(method)),
          std::string(credentials.ConsumerKey),
          std::string(credentials.ConsumerSecret),
          std::string(credentials.AccessToken),
          std::string(credentials.AccessTokenSecret),
          state.CurrentNonce,
          state.CurrentTimestamp};
}

bool SignWithOAuthlib(const std::vector<Fields>& requests, std::vector<OAuthlibSignature>& results,
                      std::string& failure) {
  std::vector<Fields> answers;
  // Each sign answer must have 3 fields, one per member of OAuthlibSignature.
  if (!RunOAuthlib("sign", requests, 3, answers, failure)) return false;
  for (Fields& answer : answers) {
    results.push_back({std::move(answer[0]), std::move(answer[1]), std::move(answer[2])});
  }
  return true;
}

Clock FixedClock() {
  // One constant instant for every state in this file, so states built alike make the same nonce
  // and timestamp.
  return [] { return ClockReading{1318622958123, 3600}; };
}

// Keys of letters, digits and dashes only, needing no escapes.
constexpr Credentials kPlain{"myAppli", "xvz1evFS4wEEPTGEFPHBog",
                             "kAcSOqF21Fu85e7zjz7ZN2U4ZRhfV3WpwPAoE3Z7kBw",
                             "370773112-GmHxMAgYyLbNEtIKZeRNFsMKPR9EyMZeS9weJAEb",
                             "LswwdoUaIvS8ltyTt5jkRh4J50vUPVVHtR2YPi5kE"};
// Keys holding +, /, = and ~ check that escaping is applied to the keys when they are signed and
// written.
constexpr Credentials kDashPlus{"myAppli", "key-with+plus",
                                "secret+with-dash/slash=", "1234-token+plus",
                                "token~secret+plus-dash"};
// Every character that needs care in the header: a quote and a comma would end
// the value, "%" and a blank are not allowed bare.
constexpr Credentials kAwkward{"myAppli", "ck \"quoted\", 100% sure", "cs&\"%/ +",
                               "tok, \"en\" 50%", "ts =&%"};

// xml picks the endpoint URL through EndpointUrl; body is form-encoded text as a client sends it.
struct StatusUpdateCase {
  const char* name;
  Credentials credentials;
  std::string body;
  bool xml;
};

// 400 repetitions of an 11-character chunk after the 7-character "status=" give a body of 4407
// characters.
std::string LongStatus() {
  std::string body = "status=";
  for (int i = 0; i < 400; ++i) body += "%E3%81%82+*";
  return body;
}

// Rows vary the form body: + versus %20 for blanks, raw and escaped reserved characters,
// lower-case hex, escaped unreserved characters, unsorted and repeated names, and a name with no
// =.
const StatusUpdateCase kStatusUpdates[] = {
    {"EmptyBody", kPlain, "", true},
    {"PlainStatus", kPlain, "status=hello%20world", true},
    {"PlainStatusJson", kPlain, "status=hello%20world", false},
    {"BlanksAsPlus", kPlain, "status=hello+world+again", true},
    {"BlanksAsPercent20", kPlain, "status=hello%20world%20again", true},
    {"ReservedEscaped", kPlain, "status=a%26b%3Dc%2Ad%21e%27f%28g%29h", true},
    {"ReservedRaw", kPlain, "status=wow*!'()", true},
    {"EqualsInValue", kPlain, "status=1=1", true},
    {"NonAsciiUtf8", kPlain, "status=%E3%81%93%E3%82%93%C3%A9", true},
    {"NonAsciiLowerCaseHex", kPlain, "status=%e3%81%93%e3%82%93", true},
    {"EscapedUnreserved", kPlain, "status=%7E%2d%5F%2E%41", true},
    {"UnsortedParameters", kPlain, "trim_user=true&status=hi&include_entities=1", true},
    {"BeforeOAuthParameters", kPlain,
     "status=here&lat=35.68&long=139.76&display_coordinates=true&in_reply_to_status_id=12345",
     true},
    {"RepeatedNames", kPlain, "tag=b&tag=a&tag=c&tag=a", true},
    {"NameWithoutValue", kPlain, "status=hi&flag&empty=", true},
    {"KeysWithDashAndPlus", kDashPlus, "status=hello", true},
    {"KeysWithDashAndPlusEmptyBody", kDashPlus, "", false},
    {"LongBody", kPlain, LongStatus(), true},
};

// Each status update signed through the whole SigningState sequence, with the
// nonce and timestamp it made handed to oauthlib together with the same keys.
TEST(AgainstOAuthlib, SameSignatureOnEveryStatusUpdate) {
  std::vector<SigningState> states;
  std::vector<std::string> lines;
  std::vector<Fields> requests;
  states.reserve(std::size(kStatusUpdates));
  for (const StatusUpdateCase& c : kStatusUpdates) {
    SigningState& state = states.emplace_back(FixedClock());
    const std::string url = EndpointUrl(DefaultApiOrigin(), c.xml);
    const RequestToSign request{"POST", url, "", c.body};
    // SignFields tells oauthlib HMAC-SHA1, so these rows expect the default options to sign with
    // that method.
    lines.push_back(state.Sign(c.credentials, request, {}).authorizationLine);
    requests.push_back(SignFields(request, SignatureMethod::HmacSha1, c.credentials, state));
  }

  std::vector<OAuthlibSignature> expected;
  std::string failure;
  ASSERT_TRUE(SignWithOAuthlib(requests, expected, failure)) << failure;

  for (std::size_t i = 0; i < std::size(kStatusUpdates); ++i) {
    const StatusUpdateCase& c = kStatusUpdates[i];
    const SigningState& state = states[i];
    SCOPED_TRACE(c.name);
    // No query is passed, matching the empty query of the request that was signed.
    EXPECT_EQ(NormalizedParameterString({c.credentials.ConsumerKey, state.CurrentNonce,
                                         state.CurrentTimestamp, c.credentials.AccessToken},
                                        "", c.body),
              expected[i].normalized);
    const std::string url = EndpointUrl(DefaultApiOrigin(), c.xml);
    // BuildSignatureBase is called again with the same inputs after signing and must reproduce
    // oauthlib's base string.
    EXPECT_EQ(state.BuildSignatureBase(c.credentials, RequestToSign{"POST", url, "", c.body},
                                       SignatureMethod::HmacSha1),
              expected[i].baseString);
    // oauthlib answers with the raw Base64 signature, while CurrentSignature holds it
    // percent-encoded. It is escaped before comparing, e.g. a trailing = becomes %3D.
    const std::string signature = PercentEncode(expected[i].signature, false);
    EXPECT_EQ(state.CurrentSignature, signature);
    // The encoded signature must also appear, double-quoted, in the Authorization line.
    EXPECT_NE(lines[i].find("oauth_signature=\"" + signature + "\""), std::string::npos)
        << lines[i];
  }
}

// formBody is what the caller hands over; it is empty for the non-form rows, per the comment on
// kRequests.
struct RequestCase {
  const char* name;
  RequestToSign request;
  SignatureMethod method;
};

// The requests the proxy's general routes sign. formBody is what the caller
// hands over: empty whenever the body is not a form.
const RequestCase kRequests[] = {
    {"GetWithRepeatedKeys",
     {"GET", "https://api.example.com/1.1/search/tweets.json", "tag=b&q=x&tag=a&tag=b", ""},
     SignatureMethod::HmacSha1},
    {"EncodedCommaAndEmptyValue",
     {"GET", "https://api.example.com/1.1/users/lookup.json", "screen_name=a%2Cb&cursor=", ""},
     SignatureMethod::HmacSha256},
    {"FormPostToAnotherPath",
     {"POST", "https://api.example.com/1.1/direct_messages/new.json", "",
      "text=see+you+at+8&screen_name=bob"},
     SignatureMethod::HmacSha1},
    {"FormPostWithQueryAndBody",
     {"POST", "https://api.example.com/1.1/statuses/update.json", "include_entities=true&lat=1",
      "status=x&lat=2"},
     SignatureMethod::HmacSha256},
    // The body is JSON ({"text":"hi"}), which takes no part in the signature.
    {"PutWithJsonBody",
     {"PUT", "https://api.example.com/2/lists/123", "", ""},
     SignatureMethod::HmacSha1},
    {"NonDefaultPort",
     {"GET", "http://127.0.0.1:8081/1/statuses/home_timeline.json", "count=5&page=2", ""},
     SignatureMethod::HmacSha256},
    {"Head",
     {"HEAD", "https://api.example.com/1.1/account/verify_credentials.json", "", ""},
     SignatureMethod::HmacSha1},
    {"Delete",
     {"DELETE", "https://api.example.com/1.1/favorites/12345.json", "id=12345", ""},
     SignatureMethod::HmacSha256},
    {"NonAsciiQuery",
     {"GET", "https://api.example.com/1.1/search/tweets.json", "q=%E3%81%82%E3%81%84+%C3%A9&l=ja",
      ""},
     SignatureMethod::HmacSha1},
    {"NonAsciiBody",
     {"POST", "https://api.example.com/1.1/statuses/update.json", "",
      "status=%C3%A9t%C3%A9+%F0%9F%98%80+%e3%81%82"},
     SignatureMethod::HmacSha256},
    {"BlanksAndReservedInQuery",
     {"GET", "https://api.example.com/1.1/search/tweets.json",
      "q=a+b%20c&r=%21%2A%27%28%29&s=~-._&flag", ""},
     SignatureMethod::HmacSha1},
    {"LowerCaseMethod",
     {"patch", "https://api.example.com/2/lists/9", "x=1", ""},
     SignatureMethod::HmacSha256},
};

TEST(AgainstOAuthlib, SameBaseStringAndSignatureForAnyRequest) {
  std::vector<SigningState> states;
  std::vector<SignedRequest> signedRequests;
  std::vector<Fields> requests;
  states.reserve(std::size(kRequests));
  for (const RequestCase& c : kRequests) {
    SigningState& state = states.emplace_back(FixedClock());
    // The realm is empty and the method comes from the row, mixing HMAC-SHA1 and HMAC-SHA256.
    signedRequests.push_back(state.Sign(kPlain, c.request, SigningOptions{c.method, ""}));
    requests.push_back(SignFields(c.request, c.method, kPlain, state));
  }

  std::vector<OAuthlibSignature> expected;
  std::string failure;
  ASSERT_TRUE(SignWithOAuthlib(requests, expected, failure)) << failure;

  for (std::size_t i = 0; i < std::size(kRequests); ++i) {
    const RequestCase& c = kRequests[i];
    const SigningState& state = states[i];
    SCOPED_TRACE(c.name);
    // Built with the row's method, since these rows do not all sign with the same one.
    const OAuthParameters oauth{kPlain.ConsumerKey, state.CurrentNonce, state.CurrentTimestamp,
                                kPlain.AccessToken, c.method};
    EXPECT_EQ(NormalizedParameterString(oauth, c.request.query, c.request.formBody),
              expected[i].normalized);
    // Here the base string comes from Sign's result itself rather than from a second
    // BuildSignatureBase call.
    EXPECT_EQ(signedRequests[i].baseString, expected[i].baseString);
    EXPECT_EQ(state.CurrentSignature, PercentEncode(expected[i].signature, false));
  }
}

// what labels the row for SCOPED_TRACE; line is the whole Authorization line Sign wrote.
struct VerifyRow {
  std::string what;
  SignatureMethod method;
  std::string realm;
  Credentials credentials;
  std::string line;
};

// oauthlib reads the Authorization line we write with its own header parser
// and verifies the signature it names: every method, with and without a realm,
// with plain keys and with keys that need encoding in the header.
TEST(AgainstOAuthlib, VerifiesTheLineWeWriteForEverySignatureMethod) {
  const RequestToSign request{"POST", "https://api.example.com/1.1/statuses/update.json",
                              "include_entities=true", "status=hello+world&lat=35.6"};
  // oauthlib gets the full URI with the query attached and must recover the query parameters from
  // it.
  const std::string uri = std::string(request.baseUrl) + "?" + std::string(request.query);

  std::vector<VerifyRow> rows;
  std::vector<Fields> requests;
  for (SignatureMethod method :
       {SignatureMethod::HmacSha1, SignatureMethod::HmacSha256, SignatureMethod::Plaintext}) {
    // The third realm holds a quote, a backslash and a comma, which the header must escape for
    // oauthlib's parser to read it back whole.
    for (std::string realm : {"", "Photos", "The \"best\" \\ photos, all"}) {
      for (const Credentials& credentials : {kPlain, kAwkward}) {
        SigningState state(FixedClock());
        const SignedRequest signedRequest = state.Sign(credentials, request, {method, realm});
        const std::string line = signedRequest.authorizationLine;
        rows.push_back({std::string(SignatureMethodName(method)) + ", realm \"" + realm +
                            "\", consumer key \"" + std::string(credentials.ConsumerKey) + "\"",
                        method, realm, credentials, line});
        // Verify mode reads six fields: method, URI, body, header value without its
        // "Authorization: " prefix, consumer secret and token secret. Field 5 is the one altered
        // below.
        requests.push_back({std::string(request.method), uri, std::string(request.formBody),
                            line.substr(std::string_view("Authorization: ").size()),
                            std::string(credentials.ConsumerSecret),
                            std::string(credentials.AccessTokenSecret)});
      }
    }
  }
  // A wrong token secret must fail, or the verdicts above would prove nothing.
  requests.push_back(requests.front());
  // The altered copy of the first row is the last request, so its verdict is verdicts.back().
  requests.back()[5] += "x";

  std::vector<Fields> verdicts;
  std::string failure;
  // Each verdict has five fields, checked below as: accepted flag, signature method, consumer key,
  // token and realm.
  ASSERT_TRUE(RunOAuthlib("verify", requests, 5, verdicts, failure)) << failure;

  for (std::size_t i = 0; i < rows.size(); ++i) {
    const VerifyRow& row = rows[i];
    SCOPED_TRACE(row.what + "\n" + row.line);
    EXPECT_EQ(verdicts[i][0], "1") << "oauthlib rejects the signature";
    EXPECT_EQ(verdicts[i][1], SignatureMethodName(row.method));
    EXPECT_EQ(verdicts[i][2], row.credentials.ConsumerKey);
    EXPECT_EQ(verdicts[i][3], row.credentials.AccessToken);
    EXPECT_EQ(verdicts[i][4], row.realm);
  }
  // rows has one entry fewer than verdicts, so the loop above never reaches this extra verdict.
  EXPECT_EQ(verdicts.back()[0], "0") << "oauthlib accepts a wrong token secret";
}

// The token flow of RFC 5849 section 2 as oauthlib's endpoints gather it:
// the temporary-credential request without a token and with its callback,
// the token request with the verifier, each HMAC-SHA1 and PLAINTEXT.
TEST(AgainstOAuthlib, VerifiesTheTokenFlowsRequests) {
  const std::string uri = "https://api.example.com/oauth/request_token";
  const RequestToSign request{"POST", uri, "", ""};
  struct FlowRow {
    Credentials credentials;
    TokenFlow flow;
  };
  // The first row has no token and passes "oob" in its flow. The second carries a request token,
  // its secret and a digit string in the flow's last field.
  const FlowRow flows[] = {
      {{"", "ck one", "cs&1", "", ""}, {true, "oob", ""}},
      {{"", "ck one", "cs&1", "req token", "req+secret"}, {false, "", "9876543"}},
  };
  std::vector<Fields> requests;
  for (SignatureMethod method : {SignatureMethod::HmacSha1, SignatureMethod::Plaintext}) {
    for (const FlowRow& row : flows) {
      SigningState state(FixedClock());
      const std::string line =
          state.Sign(row.credentials, request, SigningOptions(method, "", row.flow))
              .authorizationLine;
      requests.push_back({"POST", uri, "", line.substr(std::string_view("Authorization: ").size()),
                          std::string(row.credentials.ConsumerSecret),
                          std::string(row.credentials.AccessTokenSecret)});
    }
  }
  std::vector<Fields> verdicts;
  std::string failure;
  ASSERT_TRUE(RunOAuthlib("verify", requests, 5, verdicts, failure)) << failure;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(requests[i][3]);
    EXPECT_EQ(verdicts[i][0], "1") << "oauthlib rejects the signature";
    // For each method the requests alternate between the two flow rows, so i % 2 picks the row.
    // The first row's token is empty, so oauthlib must report an empty token.
    EXPECT_EQ(verdicts[i][3], flows[i % 2].credentials.AccessToken);
  }
}

}  // namespace
}  // namespace pellix
