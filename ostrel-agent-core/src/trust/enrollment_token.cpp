#include "trust/enrollment_token.hpp"

#include "ostrel/platform/ascii.hpp"

namespace ostrel::core {
namespace {

using platform::is_ascii_digit;
using platform::is_ascii_lower;
using platform::is_ascii_upper;

bool printable_with_all_classes(std::string_view token) {
  bool lower = false;
  bool upper = false;
  bool digit = false;
  bool symbol = false;
  for (const char c : token) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte > 0x7E) return false;
    if (is_ascii_lower(c)) {
      lower = true;
    } else if (is_ascii_upper(c)) {
      upper = true;
    } else if (is_ascii_digit(c)) {
      digit = true;
    } else {
      symbol = true;
    }
  }
  return lower && upper && digit && symbol;
}

}  // namespace

bool valid_bearer_token(std::string_view token) {
  if (token.size() < kMinBearerTokenBytes || token.size() > kMaxTokenBytes) return false;
  for (const char c : token) {
    if (!(platform::is_ascii_alnum(c) || c == '-' || c == '.' || c == '_')) return false;
  }
  return true;
}

bool valid_enrollment_token(std::string_view token) {
  if (token.size() < kMinEnrollmentTokenBytes || token.size() > kMaxTokenBytes) return false;
  return printable_with_all_classes(token) || valid_bearer_token(token);
}

}  // namespace ostrel::core
