// What the proxy checks beyond section SYSTEM at start: the OAuth values, and
// what it says when its port cannot be opened.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "proxy/ProxySettings.h"

namespace pellix::proxy {
namespace {

// ---- OAuth values ---------------------------------------------------------------------

TEST(CheckOAuthValueTest, RefusesControlCharactersOnly) {
  struct Case {
    const char* name;
    std::string value;
    bool ok;
  };
  const Case cases[] = {
      {"plain", "consumer-key-7Q", true}, {"blank and symbols", "a b+c/d=e", true},
      {"UTF-8", "caf\xc3\xa9", true},     {"CR", "abc\rdef", false},
      {"LF", "abc\ndef", false},          {"tab", "abc\tdef", false},
      {"DEL", "abc\x7f", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status checked = CheckOAuthValue("Consumer_key", c.value);
    EXPECT_EQ(checked.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(checked.error().rfind("Consumer_key ", 0), 0u) << checked.error();
    }
  }
}

// ---- A port that cannot be opened ----------------------------------------------------

TEST(ListenFailureTest, NamesTheFixOnlyForAPrivilegedPortRefusedToAUser) {
  const std::string fix = "; set PORT above 1023 (pellixsetting, or PORT=8080 in [SYSTEM])";
  struct Case {
    const char* name;
    std::uint16_t port;
    std::string error;
    std::string text;
  };
  const Case cases[] = {
      {"port 80 refused", 80, "Permission denied",
       "Cannot listen on port 80: Permission denied" + fix},
      {"refused on one LISTEN address", 443, "127.0.0.1: Permission denied",
       "Cannot listen on port 443: 127.0.0.1: Permission denied" + fix},
      {"highest privileged port", 1023, "Permission denied",
       "Cannot listen on port 1023: Permission denied" + fix},
      // Above 1023 a refusal comes from elsewhere (a security module), which
      // a higher port does not mend.
      {"first free port refused", 1024, "Permission denied",
       "Cannot listen on port 1024: Permission denied"},
      {"any port refused", 0, "Permission denied", "Cannot listen on port 0: Permission denied"},
      {"port 80 in use", 80, "Address already in use",
       "Cannot listen on port 80: Address already in use"},
      {"not an address here", 80,
       "192.0.2.1 is not an address of this machine (Cannot assign "
       "requested address)",
       "Cannot listen on port 80: 192.0.2.1 is not an address of this machine (Cannot assign "
       "requested address)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ListenFailure(c.port, c.error), c.text);
    EXPECT_EQ(ListenFix(c.port, c.error).empty(), c.text.find("; set PORT") == std::string::npos);
  }
}

}  // namespace
}  // namespace pellix::proxy
