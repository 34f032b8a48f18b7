// What the proxy checks beyond section SYSTEM at start: the OAuth values.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace pellix::proxy
