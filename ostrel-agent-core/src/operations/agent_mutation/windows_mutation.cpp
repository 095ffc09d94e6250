#include "operations/agent_mutation/windows_mutation.hpp"

#include <optional>

#include "base/encoding.hpp"
#include "operations/agent_mutation/validation.hpp"
#include "operations/authorization_recheck.hpp"
#include "ostrel/platform/utf16.hpp"

namespace ostrel::core::agent_mutation::windows_mutation {
namespace {

namespace reg = platform::registry;

constexpr std::u16string_view kSymbolicLinkValue = u"SymbolicLinkValue";

Failure failed(std::string_view code) { return {std::string(kFailedWord), std::string(code)}; }
Failure cancelled() { return {std::string(kCancelledWord), std::string(kAuthorizationLost)}; }

using json::string_member;

void append_utf16(std::vector<std::uint8_t>& out, std::string_view text) {
  const std::vector<std::uint8_t> bytes = platform::utf16::le_bytes(platform::utf16::from_utf8_lossy(text));
  out.insert(out.end(), bytes.begin(), bytes.end());
  out.push_back(0);
  out.push_back(0);
}

std::vector<std::uint8_t> little_endian(std::uint64_t value, std::size_t width) {
  std::vector<std::uint8_t> out(width);
  for (std::size_t i = 0; i < width; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return out;
}

std::optional<EncodedValue> encode(std::string_view type, const json::Value& value) {
  if (type == "dword") {
    const auto n = non_negative_integer(value);
    if (!n || *n > 0xFFFFFFFFULL) return std::nullopt;
    return EncodedValue{reg::kRegDword, little_endian(*n, 4)};
  }
  if (type == "qword") {
    if (!value.is_string()) return std::nullopt;
    const auto n = encoding::parse_unsigned(value.as_string());
    if (!n) return std::nullopt;
    return EncodedValue{reg::kRegQword, little_endian(*n, 8)};
  }
  if (type == "string" || type == "expand_string") {
    if (!value.is_string()) return std::nullopt;
    EncodedValue out{type == "string" ? reg::kRegSz : reg::kRegExpandSz, {}};
    append_utf16(out.data, value.as_string());
    return out;
  }
  if (type == "binary") {
    if (!value.is_string()) return std::nullopt;
    auto bytes = encoding::base64_decode(value.as_string());
    if (!bytes) return std::nullopt;
    return EncodedValue{reg::kRegBinary, std::move(*bytes)};
  }
  if (type == "multi_string") {
    if (!value.is_array()) return std::nullopt;
    EncodedValue out{reg::kRegMultiSz, {}};
    for (const json::Value& element : value.as_array()) {
      if (!element.is_string()) return std::nullopt;
      append_utf16(out.data, element.as_string());
    }
    out.data.push_back(0);
    out.data.push_back(0);
    return out;
  }
  return std::nullopt;
}

// What the level's "SymbolicLinkValue" says about it: nothing for an
// ordinary key, else the failure.
std::optional<Failure> link_check(const reg::Key& key) {
  reg::ValueReport report;
  const auto queried = reg::query_value(key, kSymbolicLinkValue, std::nullopt, &report);
  if (!queried.ok() && queried.error() == reg::RegError::kFileNotFound) return std::nullopt;
  if (!queried.ok() && queried.error() != reg::RegError::kMoreData) return failed("registry_key_unavailable");
  if (report.type == reg::kRegLink) return failed("registry_symbolic_link_denied");
  return std::nullopt;
}

json::Value argument_or_null(const json::Value& arguments, std::string_view key) {
  const json::Value* v = arguments.find(key);
  return v != nullptr ? *v : json::Value(nullptr);
}

}  // namespace

Result<reg::Key, Failure> open_registry_without_links(const reg::Key& root, std::string_view key_path,
                                                      std::uint32_t view_flag) {
  const std::uint32_t access = reg::kKeyQueryValue | reg::kKeySetValue | view_flag;
  reg::Key current;
  std::string_view rest = key_path;
  while (true) {
    const std::size_t cut = rest.find('\\');
    const std::u16string level = platform::utf16::from_utf8_lossy(rest.substr(0, cut));
    // Each level is opened relative to the level above, never again from the
    // root: a level already checked cannot be swapped for a link in between.
    auto opened = reg::open_key(current.valid() ? current : root, level, reg::kRegOptionOpenLink, access);
    if (!opened) return fail(failed("registry_key_unavailable"));
    if (auto refused = link_check(*opened)) return fail(std::move(*refused));
    current = std::move(opened).value();
    if (cut == std::string_view::npos) return current;
    rest.remove_prefix(cut + 1);
  }
}

Result<EncodedValue, Failure> encode_registry_value(const json::Value& arguments) {
  const std::string* type = string_member(arguments, "type");
  const json::Value* value = arguments.find("value");
  if (type == nullptr || value == nullptr) return fail(failed("invalid_arguments"));
  auto encoded = encode(*type, *value);
  if (!encoded) return fail(failed("invalid_arguments"));
  if (encoded->data.size() > kMaxRegistryDataBytes) return fail(failed("value_too_large"));
  return std::move(*encoded);
}

Outcome registry(const json::Value& arguments, const Reauthorize& reauthorize) {
  const std::string* action = string_member(arguments, "action");
  const std::string* hive = action != nullptr ? string_member(arguments, "hive") : nullptr;
  const std::string* key = hive != nullptr ? string_member(arguments, "key") : nullptr;
  const std::string* name = key != nullptr ? string_member(arguments, "value_name") : nullptr;
  if (name == nullptr) return fail(failed("invalid_arguments"));

  const reg::Key root = *hive == "HKLM" ? reg::local_machine() : reg::users();
  const std::string* view = string_member(arguments, "view");
  const std::uint32_t view_flag = view != nullptr && *view == "32" ? reg::kKeyWow6432Key : reg::kKeyWow6464Key;
  auto opened = open_registry_without_links(root, *key, view_flag);
  if (!opened) return fail(std::move(opened).error());
  const reg::Key target = std::move(opened).value();
  const std::u16string value_name = platform::utf16::from_utf8_lossy(*name);

  Status<reg::RegError> written;
  if (*action == "delete_value") {
    if (!reauthorize()) return fail(cancelled());
    written = reg::delete_value(target, value_name);
  } else {
    auto encoded = encode_registry_value(arguments);
    if (!encoded) return fail(std::move(encoded).error());
    if (!reauthorize()) return fail(cancelled());
    written = reg::set_value(target, value_name, encoded->type, encoded->data);
  }
  if (!written.ok()) return fail(failed("registry_write_failed"));
  return json::Value(json::Object{
      {"action", *action},
      {"hive", *hive},
      {"key", *key},
      {"status", "completed"},
      {"value_name", *name},
      {"value_type", argument_or_null(arguments, "type")},
      {"view", argument_or_null(arguments, "view")},
  });
}

}  // namespace ostrel::core::agent_mutation::windows_mutation
