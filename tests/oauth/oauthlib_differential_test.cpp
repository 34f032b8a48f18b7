// Our signer against python3-oauthlib, an independent implementation of RFC 5849:
// the same request, nonce, timestamp and secrets must give the same signature.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "oauth/PercentEncode.h"
#include "oauth/Signing.h"

namespace pellix {
namespace {

// Lower-case hex, high nibble first: "a," gives "612c". The unsigned char loop variable keeps
// bytes of 0x80 and above from indexing kDigits with a negative value. The output holds only hex
// digits, so no argument can carry a quote, blank or comma into the shell command.
std::string Hex(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : text) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 0x0F]);
  }
  return hex;
}

// Reverses Hex two digits at a time, and the i + 1 bound drops an odd trailing digit.
// SignWithOAuthlib has already rejected any output character other than hex digits, commas and
// newlines, so std::stoi sees only hex pairs here.
std::string Unhex(std::string_view hex) {
  std::string text;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    text.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return text;
}

// One row: the credentials, the form body exactly as sent (already percent-encoded), and xml,
// which picks the endpoint through EndpointUrl and is passed to SignRequest.
struct DifferentialCase {
  const char* name;
  Credentials credentials;
  std::string body;
  bool xml;
};

struct OAuthlibResult {
  std::string normalized;
  std::string baseString;
  std::string signature;  // Base64, not percent-encoded
};

// Always returns at least one field: "" gives {""}, "a,,b" gives {"a", "", "b"}, and a trailing
// separator gives an empty last field. On the last field stop is npos, so stop - start is huge and
// substr takes the rest.
std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> fields;
  for (std::size_t start = 0;;) {
    const std::size_t stop = text.find(separator, start);
    fields.emplace_back(text.substr(start, stop - start));
    if (stop == std::string_view::npos) return fields;
    start = stop + 1;
  }
}

// One python run signs every request (starting python per row would dominate
// the test's time). Hex keeps every argument shell-safe.
bool SignWithOAuthlib(const std::vector<std::vector<std::string_view>>& requests,
                      std::vector<OAuthlibResult>& results, std::string& failure) {
  // The interpreter and script paths come from build macros joined by literal concatenation, each
  // single-quoted for the shell. Each request then adds one argument: its fields in hex, joined by
  // commas, in the order the test pushes them.
  std::string command = "'" PELLIX_PYTHON "' '" OAUTHLIB_SIGNER_SCRIPT "'";
  for (const auto& request : requests) {
    command += ' ';
    for (std::size_t i = 0; i < request.size(); ++i) {
      if (i != 0) command += ',';
      command += Hex(request[i]);
    }
  }
  // Standard error goes into the pipe too, so a python traceback lands in output and is shown in
  // failure.
  command += " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    failure = "popen failed";
    return false;
  }
  std::string output;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
  const int status = pclose(pipe);
  // Even with status 0, any character other than hex digits, commas and newlines means the output
  // is an error text, not results.
  if (status != 0 || output.find_first_not_of("0123456789abcdef,\n") != std::string::npos) {
    failure = "the oauthlib signer failed (status " + std::to_string(status) + "):\n" + output;
    return false;
  }
  for (const std::string& line : Split(output, '\n')) {
    if (line.empty()) continue;
    const std::vector<std::string> fields = Split(line, ',');
    // A line without exactly three fields stops parsing, and the count check below then reports
    // the whole output.
    if (fields.size() != 3) break;
    results.push_back({Unhex(fields[0]), Unhex(fields[1]), Unhex(fields[2])});
  }
  if (results.size() != requests.size()) {
    failure = "unexpected output of the oauthlib signer:\n" + output;
    return false;
  }
  return true;
}

constexpr Credentials kPlain{"myAppli", "xvz1evFS4wEEPTGEFPHBog",
                             "kAcSOqF21Fu85e7zjz7ZN2U4ZRhfV3WpwPAoE3Z7kBw",
                             "370773112-GmHxMAgYyLbNEtIKZeRNFsMKPR9EyMZeS9weJAEb",
                             "LswwdoUaIvS8ltyTt5jkRh4J50vUPVVHtR2YPi5kE"};
// Keys and secrets holding '+', '-', '/', '=' and '~' check that the oauth_ values and the signing
// key are encoded the same way oauthlib encodes them.
constexpr Credentials kDashPlus{"myAppli", "key-with+plus",
                                "secret+with-dash/slash=", "1234-token+plus",
                                "token~secret+plus-dash"};

// 7 + 400 * 11 = 4407 bytes, more than a 4096-byte buffer could hold.
std::string LongStatus() {
  std::string body = "status=";
  for (int i = 0; i < 400; ++i) body += "%E3%81%82+*";
  return body;
}

const DifferentialCase kCases[] = {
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

// Each row signed through the whole SigningState sequence, with the nonce and
// timestamp it made handed to oauthlib together with the same keys.
TEST(AgainstOAuthlib, SameSignatureOnEveryRow) {
  std::vector<SigningState> states;
  std::vector<std::string> lines;
  std::vector<std::string> urls;
  std::vector<std::vector<std::string_view>> requests;
  // Both reserves are required. requests keeps string_views into each state's nonce and timestamp
  // and into each url, and a reallocation could move those strings and leave the views dangling.
  states.reserve(std::size(kCases));
  urls.reserve(std::size(kCases));
  for (const DifferentialCase& c : kCases) {
    // Every state reads a fixed clock, so its timestamp is fixed. SignRequest must run before the
    // request row is built, because it fills CurrentNonce and CurrentTimestamp.
    SigningState& state = states.emplace_back([] { return ClockReading{1318622958123, 3600}; });
    lines.push_back(state.SignRequest(c.credentials, c.body, c.xml));
    const Credentials& k = c.credentials;
    requests.push_back({urls.emplace_back(EndpointUrl(c.xml)), k.ConsumerKey, k.ConsumerSecret,
                        k.AccessToken, k.AccessTokenSecret, state.CurrentNonce,
                        state.CurrentTimestamp, c.body});
  }

  std::vector<OAuthlibResult> expected;
  std::string failure;
  ASSERT_TRUE(SignWithOAuthlib(requests, expected, failure)) << failure;

  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const DifferentialCase& c = kCases[i];
    const SigningState& state = states[i];
    SCOPED_TRACE(c.name);
    // Consumer key, nonce, timestamp and token, in the order OAuthParameters takes them.
    EXPECT_EQ(NormalizedParameterString({c.credentials.ConsumerKey, state.CurrentNonce,
                                         state.CurrentTimestamp, c.credentials.AccessToken},
                                        c.body),
              expected[i].normalized);
    // The same state still holds the nonce and timestamp from SignRequest, so this rebuilds
    // exactly the base string oauthlib signed.
    EXPECT_EQ(state.BuildSignatureBase(c.credentials, c.body, c.xml), expected[i].baseString);
    // oauthlib reports raw Base64, and encoding it gives the form that CurrentSignature and the
    // header carry: "hCtSmYh+iHYCEqBWrE7C7hYmtUk=" becomes "hCtSmYh%2BiHYCEqBWrE7C7hYmtUk%3D".
    const std::string signature = PercentEncode(expected[i].signature, false);
    EXPECT_EQ(state.CurrentSignature, signature);
    EXPECT_NE(lines[i].find("oauth_signature=\"" + signature + "\""), std::string::npos)
        << lines[i];
  }
}

}  // namespace
}  // namespace pellix
