// LISTEN as the settings tool reads it: the values it takes, and which of
// them mean "this computer only".

#include <gtest/gtest.h>

#include "common/ListenAddresses.h"

namespace pellix {
namespace {

TEST(ListenAddresses, LoopbackPairInAnySpellingIsThisComputerOnly) {
  const struct {
    const char* value;
    bool loopback;
  } cases[] = {
      {"127.0.0.1,::1", true},
      {"::1,127.0.0.1", true},
      {" 127.0.0.1 , ::1 ", true},
      {"0:0:0:0:0:0:0:1,127.0.0.1", true},
      {"127.0.0.1", false},  // IPv6 clients would be shut out
      {"::1", false},
      {"127.0.0.1,::1,192.168.1.20", false},
      {"127.0.0.2,::1", false},
      {"127.0.0.1,::1,::1", false},  // refused: named twice
      {"127.0.0.1,,::1", false},
      {"localhost", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLoopbackListen(c.value), c.loopback) << c.value;
  }
}

TEST(ListenAddresses, RefusalNamesListenTheValueAndTheItem) {
  const struct {
    const char* value;
    const char* error;
  } cases[] = {
      {"127.0.0.1,", "LISTEN \"127.0.0.1,\": an empty item between commas"},
      {"192.168.1.20,[::1]",
       "LISTEN \"192.168.1.20,[::1]\": \"[::1]\" is not an address such as 127.0.0.1, ::1, "
       "192.168.1.20 or 0.0.0.0"},
      {"::1,0::1", "LISTEN \"::1,0::1\": \"0::1\" is named twice"},
      {"127.0.0.1,::ffff:127.0.0.1",
       "LISTEN \"127.0.0.1,::ffff:127.0.0.1\": "
       "\"::ffff:127.0.0.1\" is named twice"},
  };
  for (const auto& c : cases) {
    const Result<std::vector<IpAddress>> parsed = ParseListenValue(c.value);
    ASSERT_FALSE(parsed.ok()) << c.value;
    EXPECT_EQ(parsed.error(), c.error);
  }
  // The wildcard pair is accepted and parses to two addresses, with the space after the comma
  // trimmed.
  const Result<std::vector<IpAddress>> every = ParseListenValue("0.0.0.0, ::");
  ASSERT_TRUE(every.ok()) << every.error();
  EXPECT_EQ(every->size(), 2u);
}

}  // namespace
}  // namespace pellix
