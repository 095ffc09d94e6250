#include "support_runtime/ui_protocol.hpp"

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"

namespace ostrel::service::support_runtime {
namespace {

namespace json = core::json;

Result<UiDecision, json::Error> read_decision(const json::Value& value) {
  if (!value.is_string()) return fail(json::Error{json::ErrorKind::kWrongType});
  for (UiDecision d : {UiDecision::kApprove, UiDecision::kDeny, UiDecision::kStop, UiDecision::kUnavailable}) {
    if (to_string(d) == value.as_string()) return d;
  }
  return fail(json::Error{json::ErrorKind::kInvalidValue});
}

}  // namespace

std::uint64_t scope_deadline_ms(const UiScope& scope) {
  if (const auto* support = std::get_if<SupportScope>(&scope)) return support->grant.expires_at_ms;
  return std::get<ScreenshotScope>(scope).expires_at_ms;
}

std::string_view to_string(UiRequestKind kind) { return kind == UiRequestKind::kStatus ? "status" : "confirm"; }

std::string_view to_string(UiDecision decision) {
  switch (decision) {
    case UiDecision::kApprove:
      return "approve";
    case UiDecision::kDeny:
      return "deny";
    case UiDecision::kStop:
      return "stop";
    case UiDecision::kUnavailable:
      return "unavailable";
  }
  return "deny";
}

Result<std::string, json::Error> ui_request_text(const UiRequestEnvelope& request) {
  json::Writer w;
  w.begin_object().field("kind", to_string(request.kind)).field("nonce", request.nonce).key("scope").begin_object();
  if (const auto* support = std::get_if<SupportScope>(request.scope)) {
    w.field("scope", std::string_view("support")).key("grant");
    write_support_grant(w, support->grant);
  } else {
    const auto& shot = std::get<ScreenshotScope>(*request.scope);
    w.field("scope", std::string_view("screenshot"))
        .field("request_id", shot.request_id)
        .field("expires_at_ms", shot.expires_at_ms);
  }
  w.end_object().field("grant_digest", request.grant_digest).field("user_binding", request.user_binding).end_object();
  return std::move(w).finish();
}

Result<UiResponse, json::Error> parse_ui_response(std::string_view text) {
  return json::read_text(text, [](const json::Value& value) -> Result<UiResponse, json::Error> {
    UiResponse response;
    json::RecordReader r(value, json::Unknown::kRefuse);
    r.required("decision", response.decision, read_decision)
        .required("grant_digest", response.grant_digest)
        .required("nonce", response.nonce);
    if (auto s = r.finish(); !s) return fail(std::move(s).error());
    return response;
  });
}

}  // namespace ostrel::service::support_runtime
