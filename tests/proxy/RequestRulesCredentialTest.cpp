// One reading of the credential for every route: the tokens the check reads are
// the ones CheckedTokens names, the mask hides each of them however the text is
// cut, a token the check reads is accepted by its own digest and never goes
// upstream, and a token the check does not read opens nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/Md5.h"
#include "proxy/engine/ProxySettings.h"
#include "proxy/routes/RequestRules.h"
#include "proxy/rules/HeaderLines.h"
#include "tests/proxy/RewriteSupport.h"
#include "tests/support/Joined.h"
#include "tests/support/NamedCases.h"

namespace pellix::proxy {

// A case's route prints by its name, beside the case's own name. Static: a
// test's print must not clash with any other.
[[maybe_unused]] static void PrintTo(const Route* route, std::ostream* os) {
  *os << route->Name();
}

namespace {

using test::Joined;
using test::PrintTo;
using testing::Context;
using testing::HandedOnFor;
using testing::kAuth;
using testing::kDigest;
using testing::kToken;
using testing::SignLog;

const ApiOrigin kApi{false, "api.example", 80};
const std::string kT(kToken);
// Base64 of "decoy:x", planted where a route may or may not read a credential.
const std::string kD = "ZGVjb3k6eA==";

// A status update any route forwards once its credential is accepted.
std::string Update(const std::string& head) {
  return head +
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 9\r\n\r\nstatus=hi";
}
const std::string kLine = "POST /1/statuses/update.xml HTTP/1.1\r\n";

struct ReadingCase {
  const char* name;
  std::string text;
  std::vector<std::string> planted;  // tokens whose digest is tried, besides those read
  bool anyRequest = true;            // a request the passthrough route takes too
};

std::vector<ReadingCase> Cases() {
  return {
      {"LowerCaseNameAndScheme", Update(kLine + "authorization: basic " + kT + "\r\n"), {kT}},
      {"LowerCaseToken",
       Update(kLine + "Authorization: Basic dxnlcjpwyxnz\r\n"),
       {"dxnlcjpwyxnz", kT}},
      {"ProxyAuthorization", Update(kLine + "Proxy-Authorization: Basic " + kT + "\r\n"), {kT}},
      {"AuthorizationTwiceOnALine",
       Update(kLine + "Authorization: Authorization: Basic " + kT + "\r\n"),
       {kT}},
      {"TwoTokensOnALine",
       Update(kLine + "Authorization: Basic " + kD + " Authorization: Basic " + kT + "\r\n"),
       {kD, kT, kD + " Authorization: Basic " + kT}},
      {"BasicAmongTabs", Update(kLine + "Authorization:\tbasic \t" + kT + "\t\r\n"), {kT}},
      {"TabAfterBasicIsNoToken", Update(kLine + "Authorization: Basic\t" + kT + "\r\n"), {kT}},
      {"TwoLinesTwoTokens",
       Update(kLine + "Authorization: Basic " + kT + "\r\nProxy-Authorization: Basic " + kD +
              "\r\n"),
       {kT, kD}},
      {"HostLineHoldingTheToken",
       Update(kLine + "Host: Authorization: Basic " + kT + "\r\nAuthorization: Basic " + kT +
              "\r\n"),
       {kT}},
      {"HostLineHoldingADecoy",
       Update(kLine + "Host: Authorization: Basic " + kD + "\r\nAuthorization: Basic " + kT +
              "\r\n"),
       {kD, kT}},
      {"OnlyTheHostLineHoldsOne",
       Update(kLine + "Host: x Authorization: Basic " + kD + "\r\n"),
       {kD}},
      // A status update's request line may stand below; a passed-through
      // request would have a field for its request line.
      {"CredentialAbovePostLine",
       Update("Authorization: Basic " + kT + "\r\n" + kLine + "Host: localhost\r\n"),
       {kT},
       false},
      {"LeadingEmptyLines",
       "\r\n\r\n" + Update(kLine + "Authorization: Basic " + kT + "\r\n"),
       {kT}},
  };
}

std::string Show(const std::vector<std::string>& pieces) {
  CredentialMask mask;
  std::string shown;
  for (const std::string& piece : pieces) shown += mask.Mask(piece);
  return shown;
}

void ExpectHidden(const std::string& shown, const std::vector<TokenSpan>& spans,
                  const std::string& how) {
  for (const TokenSpan& span : spans) {
    EXPECT_EQ(shown.substr(span.begin, span.end - span.begin),
              std::string(span.end - span.begin, '*'))
        << how;
  }
}

class CredentialReadingTest
    : public ::testing::TestWithParam<std::tuple<ReadingCase, const Route*>> {};

TEST_P(CredentialReadingTest, OneReading) {
  const auto& [c, route] = GetParam();
  const std::string request = HandedOnFor(c.text, route);
  const std::vector<TokenSpan> spans = CheckedTokens(request, *route);
  std::set<std::string> read;
  for (const TokenSpan& span : spans) {
    ASSERT_LT(span.begin, span.end);
    ASSERT_LE(span.end, request.size());
    read.insert(request.substr(span.begin, span.end - span.begin));
  }

  ExpectHidden(Show({request}), spans, "whole");
  for (std::size_t k = 0; k <= request.size(); ++k) {
    ExpectHidden(Show({request.substr(0, k), request.substr(k)}), spans,
                 "split at " + std::to_string(k));
  }

  std::set<std::string> tokens(c.planted.begin(), c.planted.end());
  tokens.insert(read.begin(), read.end());
  for (const std::string& token : tokens) {
    SCOPED_TRACE("digest of \"" + token + "\"");
    const std::string digest = Md5Hex(token.c_str());
    SignLog log;
    const Rewrite r = RewriteRequest(request, Context(log, route, kApi, digest));
    if (read.count(token) == 0) {
      // The check never read it, so it opens nothing.
      EXPECT_FALSE(r.ForwardOk());
    } else if (read.size() == 1) {
      EXPECT_TRUE(r.ForwardOk());
      EXPECT_TRUE(r.replies.empty());
    } else {
      // Each token read is judged; another one is wrong.
      EXPECT_FALSE(r.ForwardOk());
      EXPECT_NE(std::find(r.replies.begin(), r.replies.end(), LocalReply::WrongCredential),
                r.replies.end());
    }
    const std::string upstream = Joined(r.upstream);
    for (const std::string& checked : read) {
      EXPECT_EQ(upstream.find(checked), std::string::npos) << checked;
      for (const std::string& line : r.shownLines) {
        EXPECT_EQ(line.find(checked), std::string::npos) << line;
      }
    }
  }
}

// The engine judges the credential once the header block has come, before any
// body: the header block alone gets the verdict the whole request gets, and a
// refusal is answered with the replies the whole request would get.
TEST_P(CredentialReadingTest, JudgedOnTheHeaderBlockAlone) {
  const auto& [c, route] = GetParam();
  const std::string request = HandedOnFor(c.text, route);
  const std::size_t headerEnd = request.find("\r\n\r\n", SkipLeadingEmptyLines(request)) + 4;
  std::set<std::string> tokens(c.planted.begin(), c.planted.end());
  for (const TokenSpan& span : CheckedTokens(request, *route)) {
    tokens.insert(request.substr(span.begin, span.end - span.begin));
  }
  tokens.insert("");  // no ID_Pass: every credential is refused
  for (const std::string& token : tokens) {
    SCOPED_TRACE("digest of \"" + token + "\"");
    const std::string digest = token.empty() ? std::string() : Md5Hex(token.c_str());
    const CredentialVerdict early =
        JudgeCredential(std::string_view(request).substr(0, headerEnd), *route, digest);
    const CredentialVerdict whole = JudgeCredential(request, *route, digest);
    EXPECT_EQ(early.replies, whole.replies);
    EXPECT_EQ(early.authorized.has_value(), whole.authorized.has_value());
    EXPECT_EQ(early.authorized.has_value(), early.replies.empty());
    SignLog log;
    const Rewrite r = RewriteRequest(request, Context(log, route, kApi, digest));
    if (!early.authorized) {
      EXPECT_EQ(r.replies, early.replies);
      EXPECT_EQ(log.calls, 0);
    } else {
      EXPECT_EQ(early.authorized->lines(), whole.authorized->lines());
      EXPECT_TRUE(r.ForwardOk());
    }
  }
}

std::string RouteCaseName(
    const ::testing::TestParamInfo<std::tuple<ReadingCase, const Route*>>& info) {
  const char* route = "Legacy";
  if (std::get<1>(info.param) == kXV2Route) route = "XV2";
  if (std::get<1>(info.param) == kPassthroughRoute) route = "Passthrough";
  return std::string(std::get<0>(info.param).name) + "_" + route;
}

std::vector<ReadingCase> AnyRequestCases() {
  std::vector<ReadingCase> cases = Cases();
  std::erase_if(cases, [](const ReadingCase& c) { return !c.anyRequest; });
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Rules, CredentialReadingTest,
                         ::testing::Combine(::testing::ValuesIn(Cases()),
                                            ::testing::Values(kLegacyRoute, kXV2Route)),
                         RouteCaseName);
INSTANTIATE_TEST_SUITE_P(AnyRequest, CredentialReadingTest,
                         ::testing::Combine(::testing::ValuesIn(AnyRequestCases()),
                                            ::testing::Values(kPassthroughRoute)),
                         RouteCaseName);

// Every route the registry holds, a new one from the day it is listed: a
// missing, empty or wrong credential is refused before the route, and nothing
// is signed or sent upstream.
struct RefusedCase {
  const char* name;
  std::string credentialLines;
  std::string_view digest;
};

class EveryRegisteredRouteTest
    : public ::testing::TestWithParam<std::tuple<RefusedCase, const Route*>> {};

TEST_P(EveryRegisteredRouteTest, RefusedCredentialNeverReachesUpstream) {
  const auto& [c, route] = GetParam();
  SignLog log;
  const Rewrite r =
      RewriteRequest(HandedOnFor(Update(kLine + "Host: x\r\n" + c.credentialLines), route),
                     Context(log, route, kApi, c.digest));
  EXPECT_FALSE(r.ForwardOk());
  EXPECT_TRUE(r.upstream.empty());
  EXPECT_EQ(log.calls, 0);
  ASSERT_FALSE(r.replies.empty());
  EXPECT_TRUE(r.replies.front() == LocalReply::MissingCredential ||
              r.replies.front() == LocalReply::WrongCredential);
}

// The same request with the right credential goes upstream on every route,
// so the refusals above are the credential's doing.
TEST(EveryRegisteredRouteTest, RightCredentialIsForwarded) {
  for (const Route* route : RegisteredRoutes()) {
    SignLog log;
    const Rewrite r = RewriteRequest(HandedOnFor(Update(kLine + "Host: x\r\n" + kAuth), route),
                                     Context(log, route, kApi));
    EXPECT_TRUE(r.ForwardOk()) << route->Name();
    EXPECT_EQ(log.calls, 1) << route->Name();
  }
}

std::string RegisteredRouteCaseName(
    const ::testing::TestParamInfo<std::tuple<RefusedCase, const Route*>>& info) {
  std::string route(std::get<1>(info.param)->Name());
  std::replace_if(
      route.begin(), route.end(),
      [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
  return std::string(std::get<0>(info.param).name) + "_" + route;
}

INSTANTIATE_TEST_SUITE_P(
    Registry, EveryRegisteredRouteTest,
    ::testing::Combine(
        ::testing::Values(RefusedCase{"Missing", "", kDigest},
                          RefusedCase{"EmptyToken", "Authorization: Basic \r\n", kDigest},
                          RefusedCase{"NotBasic", "Authorization: Bearer " + kT + "\r\n", kDigest},
                          RefusedCase{"Wrong", "Authorization: Basic " + kD + "\r\n", kDigest},
                          RefusedCase{"RightThenWrong",
                                      kAuth + "Authorization: Basic " + kD + "\r\n", kDigest},
                          RefusedCase{"NoDigestMatchesNothing", kAuth, ""}),
        ::testing::ValuesIn(RegisteredRoutes().begin(), RegisteredRoutes().end())),
    RegisteredRouteCaseName);

// Several accounts: the token chooses the one whose digest it has, wherever
// it stands in the list; no match, or lines naming two accounts, is refused
// as a wrong credential is.
TEST(CredentialAccountsTest, TheTokenChoosesItsAccount) {
  const std::string home = Md5Hex("aG9tZTpwdw==");  // home:pw
  const std::string work = Md5Hex("d29yazpwdw==");  // work:pw
  const std::string club = Md5Hex("Y2x1YjpwdzI=");  // club:pw2
  const std::vector<std::string_view> digests = {home, "", work, club};
  struct Case {
    const char* name;
    std::string head;
    std::optional<std::size_t> account;  // none: refused
  };
  const Case cases[] = {
      {"First", "Authorization: Basic aG9tZTpwdw==\r\n", 0},
      {"Middle", "Authorization: Basic d29yazpwdw==\r\n", 2},
      {"Last", "Authorization: Basic Y2x1YjpwdzI=\r\n", 3},
      {"NoneMatches", "Authorization: Basic bm9ib2R5OnB3\r\n", std::nullopt},
      {"SameAccountTwice",
       "Authorization: Basic d29yazpwdw==\r\nProxy-Authorization: Basic d29yazpwdw==\r\n", 2},
      {"TwoAccounts",
       "Authorization: Basic d29yazpwdw==\r\nProxy-Authorization: Basic Y2x1YjpwdzI=\r\n",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string request = Update(kLine + c.head);
    const CredentialVerdict verdict = JudgeCredential(request, *kLegacyRoute, digests);
    ASSERT_EQ(verdict.authorized.has_value(), c.account.has_value());
    if (c.account) {
      EXPECT_EQ(verdict.authorized->account(), *c.account);
    } else {
      EXPECT_NE(
          std::find(verdict.replies.begin(), verdict.replies.end(), LocalReply::WrongCredential),
          verdict.replies.end());
    }
  }
}

}  // namespace
}  // namespace pellix::proxy
