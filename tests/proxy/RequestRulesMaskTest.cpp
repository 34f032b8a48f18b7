// Hiding the Basic credential in what a client sent, however the text is cut,
// and a PLAINTEXT signature wherever the signed request is shown.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/routes/RequestRules.h"
#include "tests/support/NamedCases.h"

namespace pellix::proxy {
namespace {

using test::PrintTo;

// One table row: the name labels the instantiated test through test::CaseName, sent is the bytes a
// client wrote, and shown is what the mask must turn them into. Since ShowPieces checks lengths
// piece by piece, shown always has the same length as sent.
struct MaskCase {
  const char* name;
  std::string sent;
  std::string shown;
};

class MaskTest : public ::testing::TestWithParam<MaskCase> {};

// Each piece keeps its length, and the pieces together show what the whole shows.
std::string ShowPieces(const std::vector<std::string>& pieces) {
  // A single mask serves every piece in turn, so state left by one piece carries into the next.
  // That carried state is what lets a name, scheme or token cut across pieces still be found and
  // starred.
  CredentialMask mask;
  std::string shown;
  for (const std::string& piece : pieces) {
    const std::string masked = mask.Mask(piece);
    // A replacement that added or dropped bytes fails here, even when the joined text would still
    // match shown.
    EXPECT_EQ(masked.size(), piece.size());
    shown += masked;
  }
  return shown;
}

TEST_P(MaskTest, Whole) {
  EXPECT_EQ(ShowPieces({GetParam().sent}), GetParam().shown);
}

TEST_P(MaskTest, SplitAtEveryOffset) {
  const MaskCase& c = GetParam();
  // k runs from 0 through size inclusive, so the cut also falls before the first byte and after
  // the last, each time with one empty piece. For a 10-byte text that is 11 splits.
  for (std::size_t k = 0; k <= c.sent.size(); ++k) {
    EXPECT_EQ(ShowPieces({c.sent.substr(0, k), c.sent.substr(k)}), c.shown) << "split at " << k;
  }
}

TEST_P(MaskTest, ByteByByte) {
  const MaskCase& c = GetParam();
  std::vector<std::string> pieces;
  // Each byte becomes its own piece. This is the finest cut: every match of name, scheme and token
  // must be carried across calls.
  for (char ch : c.sent) pieces.emplace_back(1, ch);
  EXPECT_EQ(ShowPieces(pieces), c.shown);
}

// Stars replace bytes one for one. In BlanksAroundToken, "Basic  dXNl " keeps the first blank
// after the scheme and stars the second blank, the four token bytes and the trailing blank: six
// stars. A bare "\n" ends a token just as "\r\n" does. "Basic" on a line that is not a credential
// line stays shown. A broken partial match, as in "Authoriz" or "Bas", does not stop the full name
// from being found right after it.
INSTANTIATE_TEST_SUITE_P(
    Rules, MaskTest,
    ::testing::Values(
        MaskCase{"BasicToken",
                 "POST / HTTP/1.1\r\nAuthorization: Basic dXNlcjpwYXNz\r\nHost: a\r\n\r\n",
                 "POST / HTTP/1.1\r\nAuthorization: Basic ************\r\nHost: a\r\n\r\n"},
        MaskCase{"UpperCaseScheme", "Authorization: BASIC dXNlcjpwYXNz\r\n",
                 "Authorization: BASIC ************\r\n"},
        MaskCase{"LowerCaseHeaderAndScheme", "authorization: basic dXNlcjpwYXNz\r\n",
                 "authorization: basic ************\r\n"},
        MaskCase{"ProxyAuthorization", "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n",
                 "Proxy-Authorization: Basic ************\r\n"},
        MaskCase{"BlanksAroundToken", "Authorization:  Basic  dXNl \r\nX: y\r\n",
                 "Authorization:  Basic ******\r\nX: y\r\n"},
        MaskCase{"TokenEndsAtBareLineFeed", "Authorization: Basic dXNl\nX: Basic y\n",
                 "Authorization: Basic ****\nX: Basic y\n"},
        MaskCase{"TokenRunsToEndOfStream", "Authorization: Basic dXNlcjpwYXNz",
                 "Authorization: Basic ************"},
        MaskCase{"BasicOnOtherLinesShown", "X-Note: Basic idea\r\n\r\nstatus=Basic idea\r\n",
                 "X-Note: Basic idea\r\n\r\nstatus=Basic idea\r\n"},
        MaskCase{"OtherSchemeShown", "Authorization: Digest username=\"u\"\r\n",
                 "Authorization: Digest username=\"u\"\r\n"},
        MaskCase{"TwoCredentialLines",
                 "Authorization: Basic abc\r\nProxy-Authorization: Basic de\r\nX: Basic f\r\n",
                 "Authorization: Basic ***\r\nProxy-Authorization: Basic **\r\nX: Basic f\r\n"},
        MaskCase{"RepeatedPrefixes", "Authorizauthorization: BasBasic xyz\r\n",
                 "Authorizauthorization: BasBasic ***\r\n"},
        // The mask looks for a name only just before a ':' or the end of a
        // piece: far from either, or after other colons, it is still found.
        MaskCase{"NameAfterLongRunWithoutColon",
                 "X-" + std::string(40, 'a') + " x-authorization: Basic tok\r\n",
                 "X-" + std::string(40, 'a') + " x-authorization: Basic ***\r\n"},
        MaskCase{"NameAfterOtherColons", "X: a:b:c:authorization: Basic tok\r\n",
                 "X: a:b:c:authorization: Basic ***\r\n"},
        MaskCase{"LineBreakInsideNameShown", "authoriz\nation: Basic tok\r\n",
                 "authoriz\nation: Basic tok\r\n"}),
    test::CaseName());

// A connection's mask keeps its state across pieces; another connection's does not share it.
TEST(Mask, StateBelongsToOneConnection) {
  CredentialMask first;
  CredentialMask second;
  // This call ends right after the scheme, so there is nothing yet to star.
  EXPECT_EQ(first.Mask("Authorization: Basic "), "Authorization: Basic ");
  // The second mask has seen no credential header, so the same token bytes pass through unchanged.
  EXPECT_EQ(second.Mask("dXNl\r\n"), "dXNl\r\n");
  // The first mask still remembers from its earlier call that a Basic token comes next, so all
  // four token bytes become stars.
  EXPECT_EQ(first.Mask("dXNl\r\n"), "****\r\n");
}

// ---- The signature of a signed request ------------------------------------------------

class SignatureMaskTest : public ::testing::TestWithParam<MaskCase> {};

// MaskOAuthSignature takes the whole text in one call, with no state between calls.
TEST_P(SignatureMaskTest, HidesTheValueAlone) {
  const MaskCase& c = GetParam();
  // Only the quoted value of oauth_signature is starred. The other parameters,
  // oauth_signature_method among them, stay as sent.
  EXPECT_EQ(MaskOAuthSignature(c.sent), c.shown);
}

// One star stands for each value byte: "cs%26ts" has seven bytes and gets seven stars. A value
// with no closing quote stops at the line break, so "a%26b" gets five stars and "X: 1" is shown.
INSTANTIATE_TEST_SUITE_P(
    Rules, SignatureMaskTest,
    ::testing::Values(
        MaskCase{"PlaintextLine",
                 "Authorization: OAuth oauth_signature_method=\"PLAINTEXT\", "
                 "oauth_signature=\"cs%26ts\", oauth_version=\"1.0\"",
                 "Authorization: OAuth oauth_signature_method=\"PLAINTEXT\", "
                 "oauth_signature=\"*******\", oauth_version=\"1.0\""},
        MaskCase{"LastParameterInASendLog",
                 "POST / HTTP/1.1\r\nAuthorization: OAuth oauth_signature=\"a%26b\"\r\n\r\n",
                 "POST / HTTP/1.1\r\nAuthorization: OAuth oauth_signature=\"*****\"\r\n\r\n"},
        MaskCase{"EmptySecrets", "oauth_signature=\"%26\"", "oauth_signature=\"***\""},
        MaskCase{"UnclosedValueEndsAtTheLine", "oauth_signature=\"a%26b\r\nX: 1",
                 "oauth_signature=\"*****\r\nX: 1"},
        MaskCase{"NoSignature", "Host: api.example", "Host: api.example"}),
    test::CaseName());

}  // namespace
}  // namespace pellix::proxy
