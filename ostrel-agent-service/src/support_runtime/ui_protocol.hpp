// The line protocol of the support window ("--support-ui"): one request line
// from the parent on the child's standard input, one reply line back on its
// standard output. Each is one compact JSON object and a line feed, at most
// 16,384 bytes with it. This module holds the parent's side: the request's
// writing form and the reply's reader. Value types and stateless functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "ostrel/platform/result.hpp"
#include "support_runtime/support_grant.hpp"

namespace ostrel::service::support_runtime {

inline constexpr std::size_t kMaxUiLineBytes = 16'384;

// What a question is about: a support session described by its grant, or
// one screenshot request of the server.
struct SupportScope {
  SupportGrant grant;
  friend bool operator==(const SupportScope&, const SupportScope&) = default;
};
struct ScreenshotScope {
  std::string request_id;
  std::uint64_t expires_at_ms = 0;
  friend bool operator==(const ScreenshotScope&, const ScreenshotScope&) = default;
};
using UiScope = std::variant<SupportScope, ScreenshotScope>;

// When the window gives up: the grant's or the screenshot request's expiry.
std::uint64_t scope_deadline_ms(const UiScope& scope);

enum class UiRequestKind : std::uint8_t { kConfirm, kStatus };
std::string_view to_string(UiRequestKind kind);  // "confirm", "status"

// The parent's writing form of a request: members kind, nonce, scope,
// grant_digest, user_binding in this order; the scope as {"scope":"support",
// "grant":{...}} or {"scope":"screenshot","request_id":..,"expires_at_ms":..}.
struct UiRequestEnvelope {
  UiRequestKind kind = UiRequestKind::kConfirm;
  const UiScope* scope = nullptr;  // borrowed, never null
  std::string nonce;               // 32 lowercase hexadecimal digits
  std::string grant_digest;        // 64 hexadecimal digits
  std::string_view user_binding;   // borrowed
};
// The compact JSON, without the line feed.
[[nodiscard]] Result<std::string, core::json::Error> ui_request_text(const UiRequestEnvelope& request);

enum class UiDecision : std::uint8_t { kApprove, kDeny, kStop, kUnavailable };
std::string_view to_string(UiDecision decision);  // "approve", "deny", "stop", "unavailable"

struct UiResponse {
  UiDecision decision = UiDecision::kDeny;
  std::string grant_digest;
  std::string nonce;
  friend bool operator==(const UiResponse&, const UiResponse&) = default;
};

// One reply object (the line without its line feed; white space around it
// allowed): decision, grant_digest and nonce in any order, all three
// required, nothing else, the decision one of the four.
[[nodiscard]] Result<UiResponse, core::json::Error> parse_ui_response(std::string_view text);

}  // namespace ostrel::service::support_runtime
