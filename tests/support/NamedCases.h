#pragma once
// Parameterised cases print as their name: a failure then says "where
// GetParam() = WrongPassword", not "40-byte object <...>". A test namespace
// takes the print with `using pellix::test::PrintTo;` (gtest finds it by
// argument-dependent lookup, so it must be visible in the case struct's own
// namespace), and names its instances with `pellix::test::CaseName()`.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace pellix::test {

// Any case struct whose `name` member can be streamed.
template <typename Case>
concept NamedCase = requires(const Case& c, std::ostream& out) { out << c.name; };

// More constrained than gtest's own PrintTo template, so it wins the overload.
template <NamedCase Case>
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

// The name of each instance of INSTANTIATE_TEST_SUITE_P: the case's name.
struct CaseName {
  template <NamedCase Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return std::string(info.param.name);
  }
};

}  // namespace pellix::test
