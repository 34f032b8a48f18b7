/*
 * Checks the nonce and timestamp that SigningState makes from an injected Clock. FixedClock
 * returns a constant ClockReading of Unix milliseconds and a UTC offset, so each state sees a
 * single instant. kMoments pairs each instant with the local time text NonceTimeText gives and the
 * whole-second Unix timestamp MakeTimestamp stores. The nonce tests rebuild each expected nonce
 * with OpenSSL and check the counter that MakeNonce advances before keying. They also cover its
 * wrap at the int32 limit, distinct nonces within one second, and a new state repeating the old
 * sequence.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <limits>
#include <cctype>
#include <ostream>
#include <set>
#include <string>

#include "oauth/Signing.h"
#include "tests/support/CodecOracles.h"
#include "tests/support/NamedCases.h"

namespace pellix {
namespace {

using test::PrintTo;

// Both values are captured by copy, so the returned Clock outlives the call and reads the same
// moment every time.
Clock FixedClock(std::int64_t unixMilliseconds, std::int32_t utcOffsetSeconds) {
  return [=] { return ClockReading{unixMilliseconds, utcOffsetSeconds}; };
}

// 2010-06-11 03:00:00.500 UTC, that is 12:00:00.500 at UTC+9.
constexpr std::int64_t kJune11 = 1276225200500;
constexpr std::int32_t kUtcPlus9 = 9 * 3600;

// One instant shown two ways: timeText moves with utcOffsetSeconds but timestamp does not, as the
// Utc and UtcMinus5PreviousDay rows share a timestamp but not a day.
struct MomentCase {
  const char* name;
  std::int64_t unixMilliseconds;
  std::int32_t utcOffsetSeconds;
  const char* timeText;   // local time, what the nonce is made of
  const char* timestamp;  // Unix time, independent of the zone
};

// Seconds are floored, not truncated toward zero: -1 ms and -500 ms give -1, and -1001 ms gives
// -2, whose text one hour ahead reads 00:59:58. Rows also reach values beyond the signed 32-bit
// seconds range in both directions.
const MomentCase kMoments[] = {
    {"HalfSecondUtcPlus9", kJune11, kUtcPlus9, "2010/06/11-12:00:00", "1276225200"},
    {"LastMillisecondUtcPlus9", kJune11 + 499, kUtcPlus9, "2010/06/11-12:00:00", "1276225200"},
    {"NextSecondUtcPlus9", kJune11 + 1000, kUtcPlus9, "2010/06/11-12:00:01", "1276225201"},
    {"ExactlyOnTheSecond", kJune11 - 500, kUtcPlus9, "2010/06/11-12:00:00", "1276225200"},
    {"Utc", kJune11, 0, "2010/06/11-03:00:00", "1276225200"},
    {"UtcMinus5PreviousDay", kJune11, -5 * 3600, "2010/06/10-22:00:00", "1276225200"},
    {"HalfHourZone", kJune11, 5 * 3600 + 1800, "2010/06/11-08:30:00", "1276225200"},
    {"LeapDay", 951782400000, 0, "2000/02/29-00:00:00", "951782400"},
    {"LeapDayLastMillisecond", 951868799999, 0, "2000/02/29-23:59:59", "951868799"},
    {"NewYearOnlyLocally", 1293839999000, kUtcPlus9, "2011/01/01-08:59:59", "1293839999"},
    {"EpochMidnightMinus12", 0, -12 * 3600, "1969/12/31-12:00:00", "0"},
    {"OneMillisecondBefore1970", -1, 0, "1969/12/31-23:59:59", "-1"},
    {"HalfSecondBefore1970", -500, 0, "1969/12/31-23:59:59", "-1"},
    {"RoundsDownBefore1970", -1001, 3600, "1970/01/01-00:59:58", "-2"},
    {"Year1900", -2208988800000, 0, "1900/01/01-00:00:00", "-2208988800"},
    {"After2038", 4102444800000, 0, "2100/01/01-00:00:00", "4102444800"},
};

class Moments : public testing::TestWithParam<MomentCase> {};

TEST_P(Moments, NonceTimeTextIsLocalTime) {
  const MomentCase& c = GetParam();
  EXPECT_EQ(NonceTimeText({c.unixMilliseconds, c.utcOffsetSeconds}), c.timeText);
}

TEST_P(Moments, TimestampIsUnixTimeRoundedDown) {
  const MomentCase& c = GetParam();
  // MakeTimestamp reads the clock and stores its text in CurrentTimestamp, which the assertion
  // reads directly.
  SigningState state(FixedClock(c.unixMilliseconds, c.utcOffsetSeconds));
  state.MakeTimestamp();
  EXPECT_EQ(state.CurrentTimestamp, c.timestamp);
}

INSTANTIATE_TEST_SUITE_P(Cases, Moments, testing::ValuesIn(kMoments),
                         test::CaseName());

// OpenSSL as the oracle: Base64(HMAC-SHA1(key: counter, message: time text)) without "+/=".
std::string ExpectedNonce(std::int32_t counter, const std::string& timeText) {
  std::string nonce =
      test::OpenSslBase64(test::OpenSslHmac(EVP_sha1(), std::to_string(counter), timeText));
  // Dropping +, / and = leaves only letters and digits, which the burst test checks character by
  // character.
  std::erase_if(nonce, [](char c) { return c == '+' || c == '/' || c == '='; });
  return nonce;
}

TEST(Nonce, IsHmacOfLocalTimeKeyedWithTheNextCounter) {
  for (const MomentCase& c : kMoments) {
    SigningState state(FixedClock(c.unixMilliseconds, c.utcOffsetSeconds));
    state.MakeNonce();
    // The counter is advanced before keying, so a fresh state's first nonce is keyed with
    // kNonceCounterStart + 1.
    EXPECT_EQ(state.NonceCounter, kNonceCounterStart + 1) << c.name;
    EXPECT_EQ(state.CurrentNonce, ExpectedNonce(kNonceCounterStart + 1, c.timeText)) << c.name;
  }
}

TEST(Nonce, CounterStartsAtAFixedSevenDigitValue) {
  EXPECT_GE(kNonceCounterStart, 1000000);
  EXPECT_LE(kNonceCounterStart, 9999999);
  // A fresh state holds the start value itself until its first MakeNonce.
  EXPECT_EQ(SigningState(FixedClock(kJune11, kUtcPlus9)).NonceCounter, kNonceCounterStart);
}

// The counter wraps instead of overflowing (which would be undefined): past
// INT32_MAX comes INT32_MIN, keyed as its decimal text, sign and all.
TEST(Nonce, CounterWrapsFromInt32MaxToInt32MinAndStillMakesTheNonce) {
  SigningState state(FixedClock(kJune11, kUtcPlus9));
  // NonceCounter is a public field, so the test sets it directly to the edge value.
  state.NonceCounter = std::numeric_limits<std::int32_t>::max();
  state.MakeNonce();
  EXPECT_EQ(state.NonceCounter, std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(state.CurrentNonce,
            ExpectedNonce(std::numeric_limits<std::int32_t>::min(), "2010/06/11-12:00:00"));

  state.MakeNonce();
  EXPECT_EQ(state.NonceCounter, std::numeric_limits<std::int32_t>::min() + 1);
  // The key is the decimal text of the negative value, minus sign included, as std::to_string
  // writes it.
  EXPECT_EQ(state.CurrentNonce,
            ExpectedNonce(std::numeric_limits<std::int32_t>::min() + 1, "2010/06/11-12:00:00"));
}

// A burst within one second: only the counter tells the nonces apart.
TEST(Nonce, BurstInOneSecondGivesDistinctAlphanumericNonces) {
  SigningState state(FixedClock(kJune11, kUtcPlus9));
  std::set<std::string> seen;
  for (int i = 1; i <= 1000; ++i) {
    state.MakeNonce();
    ASSERT_EQ(state.NonceCounter, kNonceCounterStart + i);
    ASSERT_FALSE(state.CurrentNonce.empty());
    // Base64 of a 20-byte SHA-1 digest is 28 characters ending in one =, so at most 27 remain
    // after stripping.
    ASSERT_LE(state.CurrentNonce.size(), 27u);
    ASSERT_TRUE(std::all_of(state.CurrentNonce.begin(), state.CurrentNonce.end(),
                            [](unsigned char c) { return std::isalnum(c) != 0; }))
        << state.CurrentNonce;
    // insert's second is false on a repeat, so any collision among the 1000 nonces fails here and
    // names the request.
    ASSERT_TRUE(seen.insert(state.CurrentNonce).second) << "repeated at request " << i;
  }
}

// The counter is not saved: a new state repeats the sequence of the old one.
TEST(Nonce, RestartRepeatsTheSequence) {
  SigningState first(FixedClock(kJune11, kUtcPlus9));
  std::string firstRun[3];
  for (std::string& nonce : firstRun) {
    first.MakeNonce();
    nonce = first.CurrentNonce;
  }
  // Same clock and same start value, so the restarted state must yield the same three nonces in
  // order.
  SigningState restarted(FixedClock(kJune11, kUtcPlus9));
  for (const std::string& nonce : firstRun) {
    restarted.MakeNonce();
    EXPECT_EQ(restarted.CurrentNonce, nonce);
  }
}

// The time text is local: the same instant in another zone gives another nonce.
TEST(Nonce, DependsOnTheLocalZone) {
  SigningState tokyo(FixedClock(kJune11, kUtcPlus9));
  SigningState london(FixedClock(kJune11, 0));
  tokyo.MakeNonce();
  london.MakeNonce();
  // Same instant and same counter; only the offset differs, which changes the time text and so the
  // HMAC message.
  EXPECT_NE(tokyo.CurrentNonce, london.CurrentNonce);
}

}  // namespace
}  // namespace pellix
