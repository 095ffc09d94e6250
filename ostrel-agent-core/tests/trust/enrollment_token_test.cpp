#include "trust/enrollment_token.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::core {
namespace {

TEST(TokenShape, BearerTokenBoundsAndAlphabet) {
  const struct {
    std::string token;
    bool valid;
  } cases[] = {
      {"", false},
      {std::string(31, 'a'), false},
      {std::string(32, 'a'), true},
      {std::string(512, 'Z'), true},
      {std::string(513, 'Z'), false},
      {"abcdefghijklmnopqrstuvwxyzABCDEF0123456789-._", true},
      {std::string(31, 'a') + " ", false},
      {std::string(31, 'a') + "+", false},
      {std::string(31, 'a') + "=", false},
      {std::string(31, 'a') + "\xC3\xA9", false},  // non-ASCII
      {std::string(31, 'a') + std::string(1, '\0'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_bearer_token(c.token), c.valid) << c.token;
}

TEST(TokenShape, EnrollmentTokenShapes) {
  const struct {
    std::string token;
    bool valid;
  } cases[] = {
      {"Ab1!xyzwq", false},                       // 9 bytes with all four classes
      {"Ab1!xyzwqr", true},                       // 10 bytes, all four classes
      {"ab1!xyzwqr", false},                      // no uppercase letter
      {"AB1!XYZWQR", false},                      // no lowercase letter
      {"Abc!xyzwqr", false},                      // no digit
      {"Ab1cxyzwqr", false},                      // no symbol
      {"Ab1!xyz wqr", false},                     // blank is not printable here
      {"Ab1!xyz\twqr", false},
      {"Ab1!xyz\x7Fwqr", false},
      {"Ab1!xyz\xC3\xA9wqr", false},
      {"abcdefghij0123456789", false},            // 20 bytes: too short for an agent token
      {"abcdefghij0123456789abcdefghij01", true},  // 32 bytes, an agent token
      {"abcdefghij0123456789abcdefghij0", false},  // 31 bytes, agent-token characters only
      {"Ab1!" + std::string(508, 'x'), true},       // 512
      {"Ab1!" + std::string(509, 'x'), false},      // 513
      {std::string(513, 'a'), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_enrollment_token(c.token), c.valid) << c.token;
}

}  // namespace
}  // namespace ostrel::core
