#include "file_transfer/transfer_signal.hpp"

#include "base/json_reader.hpp"
#include "webrtc/signal_message.hpp"

namespace ostrel::service::file_transfer {

namespace json = core::json;

namespace {

Result<signals::Offer, json::Error> read_offer(const json::Value& body) {
  signals::Offer offer;
  json::RecordReader r(body, json::Unknown::kSkip);
  r.required("sdp", offer.sdp).required("dtls_fingerprint", offer.dtls_fingerprint);
  if (auto s = r.finish(); !s) return fail(s.error());
  // Present, even as null, it goes to the constraint's own reader.
  const json::Value* constraint = body.find("upload_constraint");
  if (constraint != nullptr) {
    auto read = deserialize_upload_constraint(*constraint);
    if (!read) return fail(json::Error{json::ErrorKind::kInvalidValue, "upload_constraint"});
    offer.upload_constraint = std::move(read).value();
  }
  return offer;
}

}  // namespace

Result<Signal, std::string> read_transfer_signal(const json::Value& body) {
  const auto invalid = [] { return fail(std::string("invalid signed signaling payload")); };
  if (!body.is_object()) return invalid();
  // A member given twice anywhere in the body makes it invalid.
  std::vector<std::string_view> seen;
  for (const json::Member& m : body.as_object()) {
    for (std::string_view k : seen) {
      if (k == m.key) return invalid();
    }
    seen.push_back(m.key);
  }
  auto type = json::read_tag(body, "type");
  if (!type) return invalid();
  if (*type == "offer") {
    auto offer = read_offer(body);
    if (!offer) return invalid();
    return Signal{std::move(offer).value()};
  }
  if (*type == "answer") {
    signals::Answer answer;
    json::RecordReader r(body, json::Unknown::kSkip);
    r.required("sdp", answer.sdp);
    if (!r.finish()) return invalid();
    return Signal{std::move(answer)};
  }
  if (*type == "ice") {
    signals::Ice ice;
    json::RecordReader r(body, json::Unknown::kSkip);
    r.required("candidate", ice.candidate)
        .optional("sdpMid", ice.sdp_mid)
        .optional("sdpMLineIndex", ice.sdp_mline_index)
        .optional("usernameFragment", ice.username_fragment);
    if (!r.finish()) return invalid();
    return Signal{std::move(ice)};
  }
  if (*type == "end") return Signal{signals::End{}};
  return invalid();
}

bool upload_constraint_outside_offer(const json::Value& body) {
  if (!body.is_object() || body.find("upload_constraint") == nullptr) return false;
  const json::Value* type = body.find("type");
  return type == nullptr || !type->is_string() || type->as_string() != "offer";
}

bool signed_file_transfer_grant_matches(const core::AdminPayload& payload, std::string_view transfer_id) {
  return payload.kind == kTransferGrantKind && payload.session_id && *payload.session_id == transfer_id;
}

namespace {

bool id_char(char c, bool dot) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         (dot && c == '.');
}

}  // namespace

bool valid_transfer_id(std::string_view text) {
  if (text.empty() || text.size() > 128 || text == "." || text == "..") return false;
  for (const char c : text) {
    if (!id_char(c, true)) return false;
  }
  return true;
}

bool valid_signaling_device_id(std::string_view text) {
  for (const char c : text) {
    if (!id_char(c, false)) return false;
  }
  return true;
}

std::optional<std::string> normalize_fingerprint(std::string_view text) {
  return webrtc::normalize_dtls_fingerprint(text);
}

bool sdp_matches_fingerprint(std::string_view sdp, std::string_view fingerprint) {
  const auto signed_print = normalize_fingerprint(fingerprint);
  if (!signed_print) return false;
  const auto offered = webrtc::sdp_dtls_fingerprint(sdp);
  return offered && *offered == *signed_print;
}

Status<std::string> add_transfer_signal_metadata(json::Value& value, const core::WallClock& clock) {
  if (!value.is_object()) return fail(std::string(kInvalidSignalShape));
  if (!webrtc::add_signal_metadata(value, clock)) return fail(std::string(kSignalIdentifierFailed));
  return {};
}

}  // namespace ostrel::service::file_transfer
