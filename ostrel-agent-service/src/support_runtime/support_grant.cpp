#include "support_runtime/support_grant.hpp"

#include <algorithm>

#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/saturating.hpp"
#include "ostrel/platform/unicode.hpp"
#include "policy/remote_agent_policy_runtime.hpp"
#include "support_runtime/runtime_config.hpp"
#include "trust/admin_verifier.hpp"
#include "trust/digest.hpp"

namespace ostrel::service::support_runtime {
namespace {

namespace json = core::json;
namespace rap = core::remote_agent_policy;

// The payload is read again to see its "body" as sent: repeated keys kept,
// so a grant given twice, or one with a repeated member, is refused.
constexpr std::size_t kPayloadDepth = 64;

template <typename T>
Result<T, json::Error> finished(json::RecordReader& r, T&& out) {
  if (auto s = r.finish(); !s) return fail(std::move(s).error());
  return std::forward<T>(out);
}

Result<ControllerKind, json::Error> read_controller_kind(const json::Value& value) {
  if (!value.is_string()) return fail(json::Error{json::ErrorKind::kWrongType});
  auto kind = controller_kind_from_string(value.as_string());
  if (!kind) return fail(json::Error{json::ErrorKind::kInvalidValue});
  return *kind;
}

Result<SupportParticipant, json::Error> read_participant(const json::Value& value) {
  SupportParticipant p;
  json::RecordReader r(value, json::Unknown::kRefuse);
  r.required("id", p.id).required("label", p.label).required("kind", p.kind).required("can_control", p.can_control);
  return finished(r, std::move(p));
}

bool counter_in_range(std::uint64_t v) { return v >= 1 && v <= kMaxCounter; }

bool optional_id_ok(const std::optional<std::string>& id) {
  return !id || safe_identifier(*id, kMaxIdentifierBytes);
}

// The next UTF-8 character of `text` at `i`, or nothing when ill-formed.
std::optional<char32_t> next_character(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t length;
  char32_t cp;
  if (lead < 0x80) {
    ++i;
    return lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (i + length > text.size()) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (c & 0x3F);
  }
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kSmallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += length;
  return cp;
}

// The one "body" member of the payload as sent, or nothing when there is
// none; a body given twice is refused.
Result<std::optional<json::Value>, std::string> payload_body(const core::SignedEnvelope& envelope) {
  auto bytes = core::encoding::base64url_decode(envelope.payload_b64);
  if (!bytes) return fail(std::string(kGrantInvalid));
  json::ParseOptions options;
  options.max_depth = kPayloadDepth;
  options.duplicates = json::DuplicateKeys::kKeepAll;
  auto parsed = json::parse(core::encoding::as_chars(*bytes), options);
  if (!parsed || !parsed->is_object()) return fail(std::string(kGrantInvalid));
  std::optional<json::Value> body;
  for (json::Member& m : parsed->as_object()) {
    if (m.key != "body") continue;
    if (body) return fail(std::string(kGrantInvalid));
    body = std::move(m.value);
  }
  return body;
}

}  // namespace

std::string_view to_string(ControllerKind kind) {
  switch (kind) {
    case ControllerKind::kAi:
      return "ai";
    case ControllerKind::kHuman:
      return "human";
    case ControllerKind::kNone:
      return "none";
  }
  return "none";
}

std::optional<ControllerKind> controller_kind_from_string(std::string_view text) {
  if (text == "ai") return ControllerKind::kAi;
  if (text == "human") return ControllerKind::kHuman;
  if (text == "none") return ControllerKind::kNone;
  return std::nullopt;
}

std::string_view display_name(ControllerKind kind) {
  switch (kind) {
    case ControllerKind::kAi:
      return "Ai";
    case ControllerKind::kHuman:
      return "Human";
    case ControllerKind::kNone:
      return "None";
  }
  return "None";
}

Result<SupportGrant, json::Error> read_support_grant(const json::Value& value) {
  SupportGrant g;
  json::RecordReader r(value, json::Unknown::kRefuse);
  r.required("schema_version", g.schema_version)
      .required("room_id", g.room_id)
      .required("epoch", g.epoch)
      .required("grant_revision", g.grant_revision)
      .required("controller_kind", g.controller_kind, read_controller_kind)
      .optional("controller_session_id", g.controller_session_id)
      .optional("controller_connection_id", g.controller_connection_id)
      .optional("ai_bridge_id", g.ai_bridge_id)
      .required("expires_at_ms", g.expires_at_ms)
      .required("policy_revision", g.policy_revision)
      .required("require_local_confirmation", g.require_local_confirmation)
      .required("show_session_window_when_tray_active", g.show_session_window_when_tray_active)
      .required("participants", g.participants, json::list_of(read_participant));
  return finished(r, std::move(g));
}

Result<SupportGrant, json::Error> parse_support_grant(std::string_view text) {
  return json::read_text(text, read_support_grant);
}

void write_optional_text(json::Writer& w, std::string_view key, const std::optional<std::string>& text) {
  w.key(key);
  if (text) {
    w.string(*text);
  } else {
    w.null();
  }
}

void write_support_grant(json::Writer& w, const SupportGrant& g) {
  w.begin_object()
      .field("schema_version", g.schema_version)
      .field("room_id", g.room_id)
      .field("epoch", g.epoch)
      .field("grant_revision", g.grant_revision)
      .field("controller_kind", to_string(g.controller_kind));
  write_optional_text(w, "controller_session_id", g.controller_session_id);
  write_optional_text(w, "controller_connection_id", g.controller_connection_id);
  write_optional_text(w, "ai_bridge_id", g.ai_bridge_id);
  w.field("expires_at_ms", g.expires_at_ms)
      .field("policy_revision", g.policy_revision)
      .field("require_local_confirmation", g.require_local_confirmation)
      .field("show_session_window_when_tray_active", g.show_session_window_when_tray_active)
      .key("participants")
      .begin_array();
  for (const SupportParticipant& p : g.participants) {
    w.begin_object()
        .field("id", p.id)
        .field("label", p.label)
        .field("kind", p.kind)
        .field("can_control", p.can_control)
        .end_object();
  }
  w.end_array().end_object();
}

std::string support_grant_text(const SupportGrant& grant) {
  json::Writer w;
  write_support_grant(w, grant);
  auto text = std::move(w).finish();
  return text.ok() ? std::move(text).value() : std::string();
}

bool safe_identifier(std::string_view text, std::size_t max_bytes) {
  if (text.empty() || text.size() > max_bytes) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '_';
  });
}

bool safe_display_text(std::string_view text, std::size_t max_bytes) {
  if (text.empty() || text.size() > max_bytes) return false;
  for (std::size_t i = 0; i < text.size();) {
    auto cp = next_character(text, i);
    if (!cp || platform::is_control_character(*cp)) return false;
  }
  return true;
}

Status<std::string> validate_grant(const SupportGrant& g, std::string_view expected_room_id, std::uint64_t now) {
  const std::uint64_t latest = core::saturating_add(now, kMaxGrantLifetimeMs);
  bool ok = g.schema_version == 1 && g.room_id == expected_room_id &&
            safe_identifier(g.room_id, kMaxIdentifierBytes) && counter_in_range(g.epoch) &&
            counter_in_range(g.grant_revision) && counter_in_range(g.policy_revision) && g.expires_at_ms > now &&
            g.expires_at_ms <= latest && g.participants.size() <= kMaxParticipants;
  for (std::size_t i = 0; ok && i < g.participants.size(); ++i) {
    const SupportParticipant& p = g.participants[i];
    ok = safe_identifier(p.id, kMaxIdentifierBytes) && safe_display_text(p.label, kMaxLabelBytes) &&
         safe_identifier(p.kind, kMaxParticipantKindBytes);
    for (std::size_t k = 0; ok && k < i; ++k) ok = g.participants[k].id != p.id;
  }
  ok = ok && optional_id_ok(g.controller_session_id) && optional_id_ok(g.controller_connection_id) &&
       optional_id_ok(g.ai_bridge_id);
  if (ok) {
    const bool ids = g.controller_session_id.has_value() && g.controller_connection_id.has_value();
    switch (g.controller_kind) {
      case ControllerKind::kAi:
        ok = ids && g.ai_bridge_id.has_value();
        break;
      case ControllerKind::kHuman:
        ok = ids;
        break;
      case ControllerKind::kNone:
        ok = !g.controller_session_id && !g.controller_connection_id;
        break;
    }
  }
  if (!ok) return fail(std::string(kGrantInvalid));
  return {};
}

bool participant_subset(const std::vector<SupportParticipant>& first,
                        const std::vector<SupportParticipant>& second) {
  return std::all_of(first.begin(), first.end(), [&](const SupportParticipant& p) {
    return std::find(second.begin(), second.end(), p) != second.end();
  });
}

Result<PolicyFlags, std::string> policy_flags() {
  auto configured = rap::configured_policy();
  if (!configured.ok() || configured->state != rap::ConfiguredPolicyState::kActive || !configured->policy) {
    return fail(std::string(kPolicyUnavailable));
  }
  const auto& support = configured->policy->effective.remote_support;
  return PolicyFlags{configured->policy->revision, support.require_local_confirmation,
                     support.show_session_window_when_tray_active};
}

Result<SupportGrant, std::string> decode_grant(const core::SignedEnvelope& envelope, std::uint64_t now) {
  auto settings = config();
  if (!settings) return fail(std::move(settings).error());
  const RuntimeConfig& c = **settings;
  auto verifier =
      core::AdminMessageVerifier::create(c.admin_signing_key_id, c.admin_signing_public_key, c.device_uuid);
  if (!verifier) return fail(std::string(kIdentityInvalidForGrants));
  auto payload = (*verifier)->verify(envelope, now);
  if (!payload) return fail(std::string(kSignatureOrLeaseRejected));
  if (payload->kind != kSupportControlKind) return fail(std::string(kMessageKindInvalid));
  auto body = payload_body(envelope);
  if (!body) return fail(std::move(body).error());
  if (!body->has_value()) return fail(std::string(kGrantMissing));
  auto grant = read_support_grant(**body);
  if (!grant) return fail(std::string(kGrantInvalid));
  if (!payload->session_id) return fail(std::string(kRoomMissing));
  if (auto valid = validate_grant(*grant, *payload->session_id, now); !valid) return fail(valid.error());
  if (payload->expires_at_ms > grant->expires_at_ms) return fail(std::string(kGrantExpiryInvalid));
  auto policy = policy_flags();
  if (!policy) return fail(std::move(policy).error());
  if (policy->revision != grant->policy_revision ||
      policy->require_local_confirmation != grant->require_local_confirmation ||
      policy->show_session_window_when_tray_active != grant->show_session_window_when_tray_active) {
    return fail(std::string(kPolicyMismatch));
  }
  return std::move(grant).value();
}

std::string digest_envelope(const core::SignedEnvelope& envelope) {
  auto text = envelope.to_compact_text();
  if (!text) return std::string();
  return core::sha256_hex(core::encoding::as_bytes(*text));
}

}  // namespace ostrel::service::support_runtime
