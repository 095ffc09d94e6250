#include "reports/device_diagnostics/redaction.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ostrel::core::device_diagnostics {
namespace {

const std::string T = "1734270000123";
const std::string kSensitive = T + " [sensitive diagnostic line redacted]";

struct Case {
  std::string name;
  std::string line;
  std::optional<std::string> expected;
};

TEST(SanitizeLine, Table) {
  const std::string a23(23, 'a');
  const std::string a24(24, 'a');
  const Case cases[] = {
      {"plain line unchanged", T + " service started", T + " service started"},
      {"runs of blanks collapse", T + "   service   started  ", T + " service started"},
      {"only the timestamp", T + " ", T},
      {"sensitive word in any case", T + " Token refresh done", kSensitive},
      {"a word not listed", T + " tokens issued", T + " tokens issued"},
      {"underscore ends a word", T + " access_token=abc", kSensitive},
      {"phrase across a word", T + " AccessToken=abc", kSensitive},
      {"phrase with a blank", T + " loaded the private key", kSensitive},
      {"longest listed word", T + " Authorization: x", kSensitive},
      {"digits join a word", T + " token2 done", T + " token2 done"},
      {"url", T + " fetching https://gw.example/x now", T + " fetching [redacted-endpoint] now"},
      {"turn marker after lowercasing", T + " relay TURN:relay.example:3478", T + " relay [redacted-endpoint]"},
      {"stuns marker", T + " x=stuns:h", T + " [redacted-endpoint]"},
      {"23 letters stay", T + " " + a23, T + " " + a23},
      {"24 letters masked", T + " " + a24, T + " [redacted-value]"},
      {"24 opaque characters with symbols", T + " id=ab+/_-cdefghijklmnopqrs", T + " [redacted-value]"},
      {"dotted name with short pieces", T + " " + a23 + "." + a23 + "." + a23,
       T + " " + a23 + "." + a23 + "." + a23},
      {"control character masked", T + " bell\x07here", T + " [redacted-value]"},
      {"C1 control masked", T + " x\xc2\x85" "y", T + " x y"},  // U+0085 is white space
      {"C1 control that is not white space", T + " x\xc2\x90y", T + " [redacted-value]"},
      {"bare host and port pass", T + " connect 10.0.0.1:443", T + " connect 10.0.0.1:443"},
      {"unicode white space separates", T + " a\xe3\x80\x80" "b\xc2\xa0" "c\te", T + " a b c e"},
      {"zero width space is no separator", T + " a\xe2\x80\x8b" "b", T + " a\xe2\x80\x8b" "b"},
      {"trailing carriage returns ignored", T + " done\r\r", T + " done"},
      {"inner carriage return separates", T + " a\rb", T + " a b"},
      {"12-digit time", "173427000012 x", std::nullopt},
      {"14-digit time", T + "4 x", std::nullopt},
      {"tab instead of the first blank", T + "\tx y", std::nullopt},
      {"letter among the digits", "17342700001a3 x", std::nullopt},
      {"no blank at all", T, std::nullopt},
      {"invalid UTF-8", T + " \xff", std::nullopt},
      {"only carriage returns after the time", T + "\r", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitize_line(c.line), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace ostrel::core::device_diagnostics
