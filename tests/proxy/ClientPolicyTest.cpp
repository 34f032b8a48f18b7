// Who may connect: ALLOW's ranges and their match, LISTEN's addresses, the
// notice limiter and the guessing back-off, over a clock moved by hand.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/IniFile.h"
#include "common/ListenAddresses.h"
#include "proxy/engine/ProxySettings.h"
#include "proxy/rules/ClientPolicy.h"
#include "tests/support/TempFolder.h"

namespace pellix::proxy {
namespace {

using namespace std::chrono_literals;
using TimePoint = GuessThrottle::TimePoint;

IpAddress Ip(std::string_view text) {
  const std::optional<IpAddress> address = ParseIpAddress(text);
  EXPECT_TRUE(address) << text;
  return address.value_or(IpAddress{});
}

// ---- Addresses and ranges -----------------------------------------------------------

TEST(ClientPolicyTest, AddressesReadAndWrittenBack) {
  struct Case {
    const char* text;
    const char* shown;  // nullptr: refused
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
      {"::ffff:192.168.1.9", "192.168.1.9"},  // judged as its IPv4 address
      {"FE80::1", "fe80::1"},
      {"0.0.0.0", "0.0.0.0"},
      {"::", "::"},
      {"256.1.1.1", nullptr},
      {"1.2.3", nullptr},
      {"[::1]", nullptr},
      {"fe80::1%eth0", nullptr},
      {"localhost", nullptr},
      {"", nullptr},
      {"1.2.3.4 ", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<IpAddress> address = ParseIpAddress(c.text);
    ASSERT_EQ(address.has_value(), c.shown != nullptr);
    if (address) {
      EXPECT_EQ(AddressText(*address), c.shown);
    }
  }
}

TEST(ClientPolicyTest, RangesHoldTheirAddressesOnly) {
  struct Case {
    const char* name;
    const char* range;
    const char* address;
    bool holds;
  };
  const Case cases[] = {
      {"v4 inside", "192.168.0.0/16", "192.168.200.7", true},
      {"v4 just past", "192.168.0.0/16", "192.169.0.0", false},
      {"v4 odd prefix inside", "172.16.0.0/12", "172.31.255.255", true},
      {"v4 odd prefix past", "172.16.0.0/12", "172.32.0.0", false},
      {"v4 range, mapped client", "10.0.0.0/8", "::ffff:10.1.2.3", true},
      {"mapped client outside", "10.0.0.0/8", "::ffff:11.1.2.3", false},
      {"v4 range never holds v6", "0.0.0.0/0", "2001:db8::1", false},
      {"v4 everything holds v4", "0.0.0.0/0", "198.51.100.7", true},
      {"v6 inside", "fc00::/7", "fd12:3456::1", true},
      {"v6 past", "fc00::/7", "fe00::1", false},
      {"v6 /64", "2001:db8:1:2::/64", "2001:db8:1:2:ffff::9", true},
      {"v6 /64 neighbour", "2001:db8:1:2::/64", "2001:db8:1:3::9", false},
      {"single address", "203.0.113.5", "203.0.113.5", true},
      {"single address, next", "203.0.113.5", "203.0.113.6", false},
      {"v6 single", "::1", "::1", true},
      {"v6 everything holds mapped", "::/0", "::ffff:1.2.3.4", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<AddressRange> range = ParseAddressRange(c.range);
    ASSERT_TRUE(range);
    EXPECT_EQ(range->Contains(Ip(c.address)), c.holds);
  }
}

TEST(ClientPolicyTest, RangesRefusedWhenMistyped) {
  for (const char* text : {"10.0.0.0/33", "fc00::/129", "10.0.0.1/8", "10.0.0.0/", "10.0.0.0/-1",
                           "10.0.0.0/8/8", "fc00::/x", "10.0.0.0/ 8", "/8"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseAddressRange(text));
  }
}

TEST(ClientPolicyTest, DefaultAllowsTheLocalNetworkOnly) {
  struct Case {
    const char* address;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1", true},        {"127.9.9.9", true},     {"::1", true},
      {"10.20.30.40", true},      {"172.16.0.1", true},    {"172.31.9.9", true},
      {"192.168.1.5", true},      {"169.254.3.4", true},   {"fe80::1", true},
      {"fd00::7", true},          {"fc00::7", true},       {"::ffff:192.168.1.5", true},
      {"::ffff:127.0.0.1", true}, {"172.32.0.1", false},   {"192.169.0.1", false},
      {"8.8.8.8", false},         {"198.51.100.7", false}, {"::ffff:198.51.100.7", false},
      {"2001:db8::1", false},     {"fec0::1", false},      {"::", false},
  };
  const AllowList list = DefaultAllowList();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(list.Allows(Ip(c.address)), c.allowed);
  }
}

TEST(ClientPolicyTest, AllowValuesReadAsWritten) {
  struct Case {
    const char* name;
    const char* value;
    const char* described;  // nullptr: refused
  };
  const Case cases[] = {
      {"any", "any", "any"},
      {"ANY in capitals", " ANY ", "any"},
      {"one range", "192.168.1.0/24", "192.168.1.0/24"},
      {"blanks around items", "127.0.0.1 , ::1", "127.0.0.1/32,::1/128"},
      {"v6 range", "fd00::/8", "fd00::/8"},
      {"empty item", "127.0.0.1,,::1", nullptr},
      {"trailing comma", "127.0.0.1,", nullptr},
      {"host bits set", "192.168.1.1/24", nullptr},
      {"a name", "localhost", nullptr},
      {"any among ranges", "any,127.0.0.1", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<AllowList> list = ParseAllowList(c.value);
    ASSERT_EQ(list.ok(), c.described != nullptr) << (list ? "" : list.error());
    if (list) {
      EXPECT_EQ(DescribeAllowList(*list), c.described);
    } else {
      EXPECT_EQ(list.error().rfind("ALLOW \"", 0), 0u) << list.error();
    }
  }
  const Result<AllowList> only = ParseAllowList("192.168.1.0/24");
  ASSERT_TRUE(only);
  EXPECT_FALSE(only->Allows(Ip("127.0.0.1")));
  EXPECT_TRUE(only->Allows(Ip("::ffff:192.168.1.200")));
}

TEST(ClientPolicyTest, ListenAddresses) {
  const Result<std::vector<IpAddress>> two = ParseListenValue("127.0.0.1, ::1");
  ASSERT_TRUE(two) << two.error();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ(AddressText((*two)[0]), "127.0.0.1");
  EXPECT_EQ(AddressText((*two)[1]), "::1");
  for (const char* bad : {"127.0.0.1,127.0.0.1", "localhost", "127.0.0.1/8", "", "::1,"}) {
    SCOPED_TRACE(bad);
    const Result<std::vector<IpAddress>> refused = ParseListenValue(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().rfind("LISTEN \"", 0), 0u) << refused.error();
  }
}

TEST(ClientPolicyTest, StartLineNamesTheAddresses) {
  ClientAccess access;
  EXPECT_EQ(DescribeAccess(access),
            "LISTEN every address, ALLOW 127.0.0.0/8,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,"
            "169.254.0.0/16,::1/128,fc00::/7,fe80::/10, no TLS_PORT");
  EXPECT_EQ(DescribeListening(access.listen, 80), "port 80");
  access.listen = {Ip("127.0.0.1"), Ip("::1")};
  access.allow.any = true;
  access.tlsPort = 8443;
  access.tlsCert = "/etc/cert.pem";
  EXPECT_EQ(DescribeAccess(access),
            "LISTEN 127.0.0.1,::1, ALLOW any, TLS_PORT 8443 (/etc/cert.pem)");
  EXPECT_EQ(DescribeListening(access.listen, 8080), "port 8080 of 127.0.0.1 and ::1");
}

// ---- The settings file ------------------------------------------------------------------

TEST(ClientPolicyTest, ReadFromSectionSystem) {
  test::TempFolder dir;
  ASSERT_TRUE(dir.Valid());
  const std::string cert = dir / "cert.pem";
  const std::string key = dir / "key.pem";
  const std::string other = dir / "other.pem";
  const std::string settings = dir / "settings.ini";
  test::WriteBytes(cert, "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  test::WriteBytes(key, "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n");
  test::WriteBytes(other, "not a key\n");
  struct Case {
    const char* name;
    std::string system;
    const char* error;  // the start of the refusal; nullptr: read
  };
  const Case cases[] = {
      {"nothing", "", nullptr},
      {"all keys",
       "LISTEN=127.0.0.1\nALLOW=any\nTLS_PORT=8443\nTLS_CERT=" + cert + "\nTLS_KEY=" + key + "\n",
       nullptr},
      {"bad LISTEN", "LISTEN=here\n", "LISTEN \"here\""},
      {"bad ALLOW", "ALLOW=everyone\n", "ALLOW \"everyone\""},
      {"TLS port without files", "TLS_PORT=8443\n", "TLS_PORT needs TLS_CERT and TLS_KEY"},
      {"files without TLS port", "TLS_CERT=" + cert + "\nTLS_KEY=" + key + "\n",
       "TLS_CERT and TLS_KEY need TLS_PORT"},
      {"TLS port not a number", "TLS_PORT=x\nTLS_CERT=" + cert + "\nTLS_KEY=" + key + "\n",
       "TLS_PORT \"x\""},
      {"missing cert", "TLS_PORT=8443\nTLS_CERT=/nonexistent.pem\nTLS_KEY=" + key + "\n",
       "TLS_CERT \"/nonexistent.pem\": no such file"},
      {"key file without a key", "TLS_PORT=8443\nTLS_CERT=" + cert + "\nTLS_KEY=" + other + "\n",
       "TLS_KEY \""},
      {"cert is a folder",
       "TLS_PORT=8443\nTLS_CERT=" + dir.path().string() + "\nTLS_KEY=" + key + "\n", "TLS_CERT \""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::WriteBytes(settings, "[SYSTEM]\n" + c.system);
    const Result<ClientAccess> access = ReadClientAccess(IniFile(settings));
    if (!c.error) {
      ASSERT_TRUE(access) << access.error();
      continue;
    }
    ASSERT_FALSE(access);
    EXPECT_EQ(access.error().rfind(c.error, 0), 0u) << access.error();
  }
  test::WriteBytes(settings,
                   "[SYSTEM]\nLISTEN=127.0.0.1,::1\nALLOW=10.0.0.0/8\nTLS_PORT=8443\n"
                   "TLS_CERT=" +
                       cert + "\nTLS_KEY=" + key + "\n");
  const Result<ClientAccess> access = ReadClientAccess(IniFile(settings));
  ASSERT_TRUE(access) << access.error();
  EXPECT_EQ(access->listen.size(), 2u);
  EXPECT_EQ(DescribeAllowList(access->allow), "10.0.0.0/8");
  EXPECT_EQ(access->tlsPort, 8443);
  EXPECT_EQ(access->tlsCert, cert);
  EXPECT_EQ(access->tlsKey, key);
}

// ---- Notices ---------------------------------------------------------------------------

TEST(NoticeLimiterTest, OneLineAMinutePerAddressAndBounded) {
  NoticeLimiter limiter(60s, 2);
  const TimePoint start{};
  EXPECT_TRUE(limiter.Due(Ip("198.51.100.1"), start));
  EXPECT_FALSE(limiter.Due(Ip("198.51.100.1"), start + 59s));
  EXPECT_TRUE(limiter.Due(Ip("198.51.100.2"), start + 59s));  // another address
  EXPECT_TRUE(limiter.Due(Ip("198.51.100.1"), start + 60s));
  EXPECT_FALSE(limiter.Due(Ip("198.51.100.1"), start + 61s));
  // A third address drops the oldest, .2, which is then news again.
  EXPECT_TRUE(limiter.Due(Ip("198.51.100.3"), start + 62s));
  EXPECT_EQ(limiter.Tracked(), 2u);
  EXPECT_TRUE(limiter.Due(Ip("198.51.100.2"), start + 63s));
  EXPECT_FALSE(limiter.Due(Ip("198.51.100.3"), start + 63s));
}

// ---- Guessing ---------------------------------------------------------------------------

// Steps over one throttle and one clock: at an offset from the start, either
// a wrong credential from an address (and the hold it should start), or a
// look at whether the address is held back (and for how long).
struct Step {
  std::chrono::seconds at;
  const char* address;
  bool wrong;                                  // a wrong credential, else a look
  std::optional<std::chrono::seconds> expect;  // the hold started, or the wait left
};

struct GuessCase {
  const char* name;
  std::vector<Step> steps;
};

class GuessThrottleTest : public testing::TestWithParam<GuessCase> {};

TEST_P(GuessThrottleTest, Steps) {
  GuessThrottle throttle;
  const TimePoint start{};
  int n = 0;
  for (const Step& step : GetParam().steps) {
    SCOPED_TRACE("step " + std::to_string(++n));
    const std::optional<std::chrono::seconds> got =
        step.wrong ? throttle.WrongCredential(Ip(step.address), start + step.at)
                   : throttle.HeldBack(Ip(step.address), start + step.at);
    EXPECT_EQ(got.has_value(), step.expect.has_value());
    if (got && step.expect) {
      EXPECT_EQ(got->count(), step.expect->count());
    }
  }
}

constexpr std::optional<std::chrono::seconds> kNone;
const char* const kA = "192.168.1.50";
const char* const kB = "192.168.1.51";

std::vector<Step> FiveWrong(const char* address, std::chrono::seconds from = 0s) {
  std::vector<Step> steps;
  for (int i = 0; i < 4; ++i)
    steps.push_back({from + std::chrono::seconds(i), address, true, kNone});
  steps.push_back({from + 4s, address, true, 60s});
  return steps;
}

std::vector<Step> Then(std::vector<Step> steps, std::initializer_list<Step> more) {
  steps.insert(steps.end(), more);
  return steps;
}

const GuessCase kGuessCases[] = {
    {"FourWrongHoldNothing",
     {{0s, kA, true, kNone},
      {1s, kA, true, kNone},
      {2s, kA, true, kNone},
      {3s, kA, true, kNone},
      {4s, kA, false, kNone}}},
    {"FifthWrongHoldsAMinute", Then(FiveWrong(kA), {{4s, kA, false, 60s}, {30s, kA, false, 34s}})},
    {"OtherAddressesUnaffected",
     Then(FiveWrong(kA), {{5s, kB, false, kNone}, {5s, kB, true, kNone}})},
    {"WrongOnesOlderThanTheWindowExpire",
     {{0s, kA, true, kNone},
      {1s, kA, true, kNone},
      {2s, kA, true, kNone},
      {3s, kA, true, kNone},
      {60s, kA, true, kNone},  // the one at 0 s has left the window
      {60s, kA, true, 60s}}},
    {"HoldEndsOnTime", Then(FiveWrong(kA), {{63s, kA, false, 1s}, {64s, kA, false, kNone}})},
    {"WrongAgainAfterTheHoldDoubles", Then(FiveWrong(kA), {{64s, kA, false, kNone},
                                                           {70s, kA, true, 120s},
                                                           {71s, kA, false, 119s},
                                                           {190s, kA, true, 240s}})},
    {"DoublingStopsAtFifteenMinutes", Then(FiveWrong(kA), {{64s, kA, true, 120s},
                                                           {184s, kA, true, 240s},
                                                           {424s, kA, true, 480s},
                                                           {904s, kA, true, 900s},
                                                           {1804s, kA, true, 900s},
                                                           {1805s, kA, false, 899s}})},
    {"AQuietHoldIsForgotten",
     Then(FiveWrong(kA), {{124s, kA, false, kNone},  // a minute after its end: afresh
                          {124s, kA, true, kNone},
                          {125s, kA, false, kNone}})},
    {"IPv6CountsByItsSlash64",
     Then(FiveWrong("2001:db8:1:2::1"),
          {{5s, "2001:db8:1:2:aaaa::9", false, 59s}, {5s, "2001:db8:1:3::1", false, kNone}})},
    {"IPv6SpreadOverASlash64IsOneClient",
     {{0s, "2001:db8::1", true, kNone},
      {1s, "2001:db8::2", true, kNone},
      {2s, "2001:db8::3", true, kNone},
      {3s, "2001:db8::4", true, kNone},
      {4s, "2001:db8::5", true, 60s}}},
    {"MappedIPv4IsItsIPv4", Then(FiveWrong("::ffff:192.168.1.50"), {{5s, kA, false, 59s}})},
};

INSTANTIATE_TEST_SUITE_P(Cases, GuessThrottleTest, testing::ValuesIn(kGuessCases),
                         [](const testing::TestParamInfo<GuessCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(GuessThrottleBoundTest, OldestAddressDroppedPastTheBound) {
  GuessThrottle throttle(3);
  const TimePoint start{};
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(throttle.WrongCredential(Ip(kA), start));
  // Three more addresses: the first is forgotten with its four wrong ones.
  throttle.WrongCredential(Ip("10.0.0.1"), start);
  throttle.WrongCredential(Ip("10.0.0.2"), start);
  throttle.WrongCredential(Ip("10.0.0.3"), start);
  EXPECT_EQ(throttle.Tracked(), 3u);
  EXPECT_FALSE(throttle.WrongCredential(Ip(kA), start + 1s));
  for (int i = 0; i < 10000; ++i) {
    throttle.WrongCredential(IpV4(0x0a000000u + static_cast<std::uint32_t>(i)), start);
  }
  EXPECT_EQ(throttle.Tracked(), 3u);
}

TEST(ClientPolicyRepliesTest, ShapedAsTheOtherLocalReplies) {
  std::string forbidden;
  for (const std::string& text : ForbiddenReplyTexts()) forbidden += text;
  EXPECT_EQ(forbidden.rfind("HTTP/1.1 403 Forbidden\r\nStatus: 403 Forbidden\r\n", 0), 0u);
  EXPECT_NE(forbidden.find("<error>Forbidden Local"), std::string::npos) << forbidden;
  std::string tooMany;
  for (const std::string& text : TooManyRequestsReplyTexts(42s)) tooMany += text;
  EXPECT_EQ(tooMany.rfind("HTTP/1.1 429 Too Many Requests\r\n", 0), 0u);
  EXPECT_NE(tooMany.find("\r\nRetry-After: 42\r\n"), std::string::npos) << tooMany;
  const std::size_t blank = tooMany.find("\r\n\r\n");
  ASSERT_NE(blank, std::string::npos);
  EXPECT_LT(tooMany.find("Retry-After"), blank);
  const std::size_t length = tooMany.find("Content-Length: ");
  EXPECT_EQ(std::stoul(tooMany.substr(length + 16)), tooMany.size() - blank - 4);
}

}  // namespace
}  // namespace pellix::proxy
