#include "policy/gateway_override.hpp"

#include <utility>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "ostrel/platform/file_system.hpp"
#include "policy/gateway_policy.hpp"
#include "policy/gateway_policy_store.hpp"

namespace ostrel::core::gateway_override {

using platform::IoErrorKind;

std::string OverrideError::message() const {
  switch (kind) {
    case Kind::kReadFailed:
      return "could not read local Gateway override: " + os_text;
    case Kind::kInvalid:
      return "stored local Gateway override is invalid";
    case Kind::kExpiryInvalid:
      return "stored local Gateway override expiry is invalid";
    case Kind::kRemoveFailed:
      return "could not remove local Gateway override: " + os_text;
    case Kind::kRefused:
      return "local Gateway override must be an HTTPS origin with an expiry within 30 days";
    case Kind::kEncodeFailed:
      return "could not encode local Gateway override";
    case Kind::kWriteFailed:
      return os_text;
  }
  return "stored local Gateway override is invalid";
}

Result<LocalGatewayOverride, json::Error> read_local_override(const json::Value& value) {
  LocalGatewayOverride o;
  json::RecordReader r(value, json::Unknown::kRefuse, json::Form::kObjectOrArray);
  r.required("version", o.version)
      .required("public_url", o.public_url)
      .required("expires_at_ms", o.expires_at_ms);
  if (auto s = r.finish(); !s) return fail(std::move(s).error());
  return o;
}

Result<LocalGatewayOverride, json::Error> parse_local_override(std::string_view text) {
  json::ParseOptions options;
  options.max_bytes = kMaxFileBytes;
  options.duplicates = json::DuplicateKeys::kRefuse;
  return json::read_text(text, read_local_override, options);
}

Result<std::string, json::Error> write_local_override(const LocalGatewayOverride& record) {
  json::Writer w(json::Layout::kPretty);
  w.begin_object()
      .field("version", record.version)
      .field("public_url", record.public_url)
      .field("expires_at_ms", record.expires_at_ms)
      .end_object();
  return std::move(w).finish();
}

Status<OverrideError> set_local_override(const std::filesystem::path& data_directory, std::string_view public_url,
                                         std::uint64_t expires_at_ms, std::uint64_t now_ms) {
  if (now_ms >= expires_at_ms || expires_at_ms - now_ms > kMaxLifetimeMs ||
      !gateway_policy::valid_public_origin(public_url)) {
    return fail(OverrideError{OverrideError::Kind::kRefused, {}});
  }
  auto text = write_local_override(LocalGatewayOverride{kVersion, std::string(public_url), expires_at_ms});
  if (!text) return fail(OverrideError{OverrideError::Kind::kEncodeFailed, {}});
  if (auto written = gateway_policy::write_atomic(data_directory / kFileName, *text); !written) {
    return fail(OverrideError{OverrideError::Kind::kWriteFailed, written.error().text()});
  }
  return {};
}

Status<OverrideError> clear_local_override(const std::filesystem::path& data_directory) {
  auto removed = platform::remove_file(data_directory / kFileName);
  if (!removed && removed.error().kind != IoErrorKind::kNotFound) {
    return fail(OverrideError{OverrideError::Kind::kRemoveFailed, removed.error().text()});
  }
  return {};
}

Result<std::optional<LocalGatewayOverride>, OverrideError> load_local_override(
    const std::filesystem::path& data_directory, std::uint64_t now_ms) {
  using Out = std::optional<LocalGatewayOverride>;
  auto bytes = platform::read_file_bounded(data_directory / kFileName, kMaxFileBytes);
  if (!bytes) {
    if (bytes.error().kind == IoErrorKind::kNotFound) return Out{};
    return fail(OverrideError{OverrideError::Kind::kReadFailed, bytes.error().text()});
  }

  auto read = parse_local_override(bytes.value());
  if (!read) return fail(OverrideError{OverrideError::Kind::kInvalid, {}});
  LocalGatewayOverride o = std::move(read).value();
  if (o.version != kVersion || !gateway_policy::valid_public_origin(o.public_url)) {
    return fail(OverrideError{OverrideError::Kind::kInvalid, {}});
  }

  if (o.expires_at_ms <= now_ms) {
    if (auto s = clear_local_override(data_directory); !s) return fail(std::move(s).error());
    return Out{};
  }
  if (o.expires_at_ms - now_ms > kMaxLifetimeMs) {
    return fail(OverrideError{OverrideError::Kind::kExpiryInvalid, {}});
  }
  return Out{std::move(o)};
}

}  // namespace ostrel::core::gateway_override
