#include "support_runtime/support_ui.hpp"

#include <cstdio>

#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/saturating.hpp"
#include "cua_driver/interactive_desktop.hpp"
#include "cua_process/console_identity.hpp"
#include "support_runtime/runtime_config.hpp"
#include "support_runtime/support_grant.hpp"
#include "support_runtime/support_window.hpp"
#include "support_runtime/user_binding.hpp"

namespace ostrel::service::support_runtime {
namespace {

namespace json = core::json;

constexpr std::size_t kNonceDigits = 32;
constexpr std::size_t kDigestDigits = 64;

Result<UiScope, json::Error> read_scope(const json::Value& value) {
  if (!value.is_object()) return fail(json::Error{json::ErrorKind::kNotRecord});
  const json::Value* tag = value.find("scope");
  if (tag == nullptr) return fail(json::Error{json::ErrorKind::kMissingField, "scope"});
  if (!tag->is_string()) return fail(json::Error{json::ErrorKind::kWrongType, "scope"});
  std::string tag_text;
  if (tag->as_string() == "support") {
    SupportScope support;
    json::RecordReader r(value, json::Unknown::kRefuse);
    r.required("scope", tag_text).required("grant", support.grant, read_support_grant);
    if (auto s = r.finish(); !s) return fail(std::move(s).error());
    return UiScope(std::move(support));
  }
  if (tag->as_string() == "screenshot") {
    ScreenshotScope shot;
    json::RecordReader r(value, json::Unknown::kRefuse);
    r.required("scope", tag_text).required("request_id", shot.request_id).required("expires_at_ms",
                                                                                  shot.expires_at_ms);
    if (auto s = r.finish(); !s) return fail(std::move(s).error());
    return UiScope(std::move(shot));
  }
  return fail(json::Error{json::ErrorKind::kInvalidValue, "scope"});
}

Result<UiRequest, json::Error> read_request(const json::Value& value) {
  UiRequest request;
  json::RecordReader r(value, json::Unknown::kRefuse);
  r.required("kind", request.kind)
      .required("nonce", request.nonce)
      .required("scope", request.scope, read_scope)
      .required("grant_digest", request.grant_digest)
      .required("user_binding", request.user_binding);
  if (auto s = r.finish(); !s) return fail(std::move(s).error());
  return request;
}

bool binding_matches(const UiSteps& steps, const UiRequest& request) {
  auto binding = steps.user_binding();
  return binding.has_value() && *binding == request.user_binding;
}

}  // namespace

Result<UiRequest, json::Error> parse_ui_request(std::string_view text) {
  json::ParseOptions options;
  options.max_bytes = kMaxUiLineBytes;
  return json::read_text(text, read_request, options);
}

bool valid_ui_scope(const UiScope& scope, std::uint64_t now_ms) {
  if (const auto* support = std::get_if<SupportScope>(&scope)) {
    return validate_grant(support->grant, support->grant.room_id, now_ms).ok();
  }
  const auto& shot = std::get<ScreenshotScope>(scope);
  const std::uint64_t latest = core::saturating_add(now_ms, kMaxGrantLifetimeMs);
  return safe_identifier(shot.request_id, kMaxIdentifierBytes) && shot.expires_at_ms > now_ms &&
         shot.expires_at_ms <= latest;
}

Result<std::string, json::Error> ui_response_line(std::string_view nonce, std::string_view grant_digest,
                                                  UiDecision decision) {
  json::Object reply;
  reply.push_back({"nonce", json::Value(nonce)});
  reply.push_back({"grant_digest", json::Value(grant_digest)});
  reply.push_back({"decision", json::Value(to_string(decision))});
  auto text = json::write(json::Value(std::move(reply)), json::Layout::kCompact, json::KeyOrder::kSorted);
  if (!text) return text;
  text->push_back('\n');
  return text;
}

int write_ui_response(std::string_view nonce, std::string_view grant_digest, UiDecision decision) {
  auto line = ui_response_line(nonce, grant_digest, decision);
  if (!line) return 1;
  if (std::fwrite(line->data(), 1, line->size(), stdout) != line->size()) return 1;
  return std::fflush(stdout) == 0 ? 0 : 1;
}

UiSteps system_ui_steps() {
  UiSteps steps;
  steps.active_console_user = [] { return cua_process::current_process_is_active_console_user(); };
  steps.user_binding = [] { return windows_ui::active_user_binding(); };
  steps.interactive_desktop = [] { return cua_driver::interactive_desktop_current(); };
  steps.show_window = [](const UiScope& scope, bool status) { return windows_ui::render_window(scope, status); };
  steps.now_ms = [] { return now_ms(); };
  return steps;
}

std::optional<UiDecision> answer_ui_request(std::string_view line, const UiSteps& steps, UiRequest* out) {
  auto parsed = parse_ui_request(line);
  if (!parsed) return std::nullopt;
  UiRequest& request = *parsed;
  const bool status = request.kind == "status";
  if (!status && request.kind != "confirm") return std::nullopt;
  if (!core::encoding::is_hex_text(request.nonce, kNonceDigits) || !core::encoding::is_hex_text(request.grant_digest, kDigestDigits)) {
    return std::nullopt;
  }
  if (!valid_ui_scope(request.scope, steps.now_ms())) return std::nullopt;
  if (status && !std::holds_alternative<SupportScope>(request.scope)) return std::nullopt;
  if (out != nullptr) *out = request;

  if (!steps.active_console_user() || !binding_matches(steps, request) || !steps.interactive_desktop()) {
    return UiDecision::kUnavailable;
  }
  const std::uint32_t outcome = steps.show_window(request.scope, status);
  // Whoever answered must still be the bound user at the interactive
  // desktop; this outweighs the answer itself.
  if (!steps.active_console_user() || !steps.interactive_desktop() || !binding_matches(steps, request)) {
    return UiDecision::kUnavailable;
  }
  if (status) return outcome == windows_ui::kOutcomeStop ? UiDecision::kStop : UiDecision::kDeny;
  return outcome == windows_ui::kOutcomeApprove ? UiDecision::kApprove : UiDecision::kDeny;
}

bool run_ui_stdio() {
  // Up to and including the first line feed, one byte more than a line may
  // hold; nothing after it is read.
  std::string line;
  bool terminated = false;
  while (line.size() < kMaxUiLineBytes + 1) {
    const int c = std::getc(stdin);
    if (c == EOF) break;
    line.push_back(static_cast<char>(c));
    if (c == '\n') {
      terminated = true;
      break;
    }
  }
  if (std::ferror(stdin) != 0 || !terminated || line.size() > kMaxUiLineBytes) return false;
  line.pop_back();
  UiRequest request;
  auto decision = answer_ui_request(line, system_ui_steps(), &request);
  if (!decision) return false;
  return write_ui_response(request.nonce, request.grant_digest, *decision) == 0;
}

}  // namespace ostrel::service::support_runtime
