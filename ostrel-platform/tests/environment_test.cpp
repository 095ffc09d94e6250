// Environment variables as Windows keeps them: one variable per name,
// whatever the case it is written in.
#include <gtest/gtest.h>

#include <algorithm>

#include "ostrel/platform/environment.hpp"

namespace ostrel::platform {
namespace {

std::size_t entries_named(std::string_view lower_name) {
  const auto entries = environment_entries();
  return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [&](const std::string& e) {
    std::string name = e.substr(0, e.find('=', 1));
    for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return name == lower_name;
  }));
}

TEST(Environment, NamesIgnoreCase) {
  set_env("OstrelCaseTest", "1");
  EXPECT_EQ(get_env("OSTRELCASETEST"), "1");
  EXPECT_EQ(get_env("ostrelcasetest"), "1");
  set_env("OSTRELCASETEST", "2");
  EXPECT_EQ(entries_named("ostrelcasetest"), 1u) << "one variable, set again";
  EXPECT_EQ(get_env("OstrelCaseTest"), "2");
  const auto entries = environment_entries();
  EXPECT_NE(std::find(entries.begin(), entries.end(), "OSTRELCASETEST=2"), entries.end())
      << "the last spelling set is the one kept";

  const auto with = environment_with("ostrelCASEtest", "3");
  EXPECT_EQ(std::count_if(with.begin(), with.end(),
                          [](const std::string& e) { return e.size() > 15 && e[14] == '=' &&
                                                            (e[0] == 'o' || e[0] == 'O'); }),
            1);
  EXPECT_EQ(with.back(), "ostrelCASEtest=3");

  unset_env("ostrelcasetest");
  EXPECT_FALSE(get_env("OstrelCaseTest").has_value());
  EXPECT_EQ(entries_named("ostrelcasetest"), 0u);
}

TEST(Environment, AnEmptyValueIsAValue) {
  set_env("OstrelEmptyTest", "");
  EXPECT_EQ(get_env("OstrelEmptyTest"), "");
  unset_env("OstrelEmptyTest");
  EXPECT_FALSE(get_env("OstrelEmptyTest").has_value());
}

}  // namespace
}  // namespace ostrel::platform
