#include "operations/agent_lookup/registry_lookup.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "base/encoding.hpp"
#include "operations/agent_lookup/access_scope.hpp"
#include "ostrel/platform/utf16.hpp"

namespace ostrel::core::agent_lookup::windows_collect {
namespace {

namespace reg = platform::registry;
using reg::RegError;

constexpr std::u16string_view kSymbolicLinkValue = u"SymbolicLinkValue";

RegistryLookupError code_of(RegError error) {
  switch (error) {
    case RegError::kFileNotFound: return RegistryLookupError::kNotFound;
    case RegError::kAccessDenied: return RegistryLookupError::kAccessDenied;
    case RegError::kMoreData: return RegistryLookupError::kTruncated;
    default: return RegistryLookupError::kUnavailable;
  }
}

json::Value status_text(RegError error) { return json::Value(message(code_of(error))); }

// Members are listed in ascending key order: these objects are ordered maps.
json::Value value_entry(std::string name, std::uint32_t type, json::Value data) {
  return json::Object{
      {"data", std::move(data)}, {"kind", "value"}, {"name", std::move(name)}, {"type", type}};
}

json::Value named_status_entry(std::string_view kind, std::string name, json::Value status) {
  return json::Object{{"kind", kind}, {"name", std::move(name)}, {"status", std::move(status)}};
}

json::Value status_entry(std::string_view kind, json::Value status) {
  return json::Object{{"kind", kind}, {"status", std::move(status)}};
}

// Text of UTF-16 units with replacement, trailing U+0000 characters removed.
std::string decode_text(std::u16string_view units) {
  std::string text = platform::utf16::to_utf8_lossy(units);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

json::Value multi_string(std::span<const std::uint8_t> data) {
  const std::u16string units = platform::utf16::units_from_le_bytes(data);
  json::Array pieces;
  std::size_t start = 0;
  while (start <= units.size()) {
    const std::size_t end = std::min(units.find(u'\0', start), units.size());
    if (end > start) {
      pieces.emplace_back(decode_text(std::u16string_view(units).substr(start, end - start)));
    }
    start = end + 1;
  }
  return pieces;
}

std::uint32_t read_u32(std::span<const std::uint8_t> data, bool big_endian) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t at = big_endian ? i : 3 - i;
    v = (v << 8) | data[at];
  }
  return v;
}

// The most entries a lookup returns: 0 counts as 1, above 100 as 100, anything that
// is not a non-negative integer as 100.
std::uint64_t max_entries_of(const json::Value& arguments) {
  const json::Value* max = arguments.find("max_entries");
  if (max == nullptr || !max->is_number()) return kMaxLookupEntries;
  const json::Number& n = max->as_number();
  if (n.form() != json::Number::Form::kUnsigned) return kMaxLookupEntries;
  return std::clamp<std::uint64_t>(n.unsigned_value(), 1, kMaxLookupEntries);
}

void list_values(const reg::Key& key, std::uint64_t limit, bool leave_out_sensitive,
                 json::Array& entries) {
  std::array<char16_t, kNameBufferUnits> name{};
  std::vector<std::uint8_t> data(kDataBufferBytes);
  for (std::uint32_t index = 0; entries.size() < limit; ++index) {
    name.fill(u'\0');
    std::fill(data.begin(), data.end(), 0);
    reg::EnumValueReport report;
    auto status = reg::enum_value(key, index, name, std::span<std::uint8_t>(data), &report);
    if (status.ok()) {
      std::string text = from_wide(name, report.name_length);
      // A listing must not hand out what a lookup by name would refuse.
      if (leave_out_sensitive && is_sensitive_registry_component(text)) continue;
      const std::size_t size = std::min<std::size_t>(report.data_size, data.size());
      entries.push_back(value_entry(std::move(text), report.type,
                                    decode_value(report.type, std::span(data).first(size))));
    } else if (status.error() == RegError::kNoMoreItems) {
      return;
    } else if (status.error() == RegError::kMoreData) {
      std::string text = from_wide(name, report.name_length);
      if (leave_out_sensitive && is_sensitive_registry_component(text)) continue;
      entries.push_back(named_status_entry("value", std::move(text), status_text(status.error())));
    } else {
      entries.push_back(status_entry("value", status_text(status.error())));
    }
  }
}

void list_subkeys(const reg::Key& key, std::uint64_t limit, bool leave_out_sensitive,
                  json::Array& entries) {
  std::array<char16_t, kNameBufferUnits> name{};
  for (std::uint32_t index = 0; entries.size() < limit; ++index) {
    name.fill(u'\0');
    std::uint32_t length = 0;
    auto status = reg::enum_key(key, index, name, &length);
    if (status.ok()) {
      std::string text = from_wide(name, length);
      if (leave_out_sensitive && is_sensitive_registry_component(text)) continue;
      entries.push_back(named_status_entry("subkey", std::move(text), "available"));
    } else if (status.error() == RegError::kNoMoreItems) {
      return;
    } else {
      entries.push_back(status_entry("subkey", status_text(status.error())));
    }
  }
}

}  // namespace

std::string_view message(RegistryLookupError error) {
  switch (error) {
    case RegistryLookupError::kNotFound: return "not_found";
    case RegistryLookupError::kAccessDenied: return "access_denied";
    case RegistryLookupError::kTruncated: return "truncated";
    case RegistryLookupError::kUnavailable: return "unavailable";
    case RegistryLookupError::kRegistrySymbolicLinkDenied: return "registry_symbolic_link_denied";
    case RegistryLookupError::kSensitiveOrInvalidRegistryPath:
      return "sensitive_or_invalid_registry_path";
    case RegistryLookupError::kInvalidArguments: return "invalid_arguments";
  }
  return "unavailable";
}

Result<json::Value, RegistryLookupError> registry(const json::Value& arguments,
                                                  std::string_view access_mode) {
  const json::Value* hive = arguments.find("hive");
  const json::Value* key = arguments.find("key");
  if (hive == nullptr || !hive->is_string()) return fail(RegistryLookupError::kInvalidArguments);
  if (key == nullptr || !key->is_string()) return fail(RegistryLookupError::kInvalidArguments);
  const bool device = device_flag(access_mode);
  std::optional<std::string> canonical = canonical_registry_key_for_mode(key->as_string(), device);
  if (!canonical) return fail(RegistryLookupError::kSensitiveOrInvalidRegistryPath);

  const json::Value* view = arguments.find("view");
  if (view == nullptr || !view->is_string() ||
      (view->as_string() != "32" && view->as_string() != "64")) {
    return fail(RegistryLookupError::kInvalidArguments);
  }
  const std::string& hive_text = hive->as_string();
  if (hive_text != "HKU" && hive_text != "HKLM")
    return fail(RegistryLookupError::kInvalidArguments);

  const reg::Key root = hive_text == "HKLM" ? reg::local_machine() : reg::users();
  const std::uint32_t view_flag =
      view->as_string() == "32" ? reg::kKeyWow6432Key : reg::kKeyWow6464Key;
  auto opened = open_without_registry_links(root, *canonical, view_flag);
  if (!opened) return fail(opened.error());
  reg::Key& open_key = opened.value();

  const std::uint64_t limit = max_entries_of(arguments);
  json::Array entries;
  const json::Value* value_name = arguments.find("value_name");
  if (value_name != nullptr && value_name->is_string()) {
    entries.push_back(read_value(open_key, value_name->as_string()));
  } else {
    list_values(open_key, limit, !device, entries);
    if (entries.size() < limit) list_subkeys(open_key, limit, !device, entries);
  }
  open_key.close();

  const bool truncated = entries.size() >= limit;
  return json::Value(json::Object{{"entries", std::move(entries)},
                                  {"hive", hive_text},
                                  {"key", std::move(*canonical)},
                                  {"status", "available"},
                                  {"truncated", truncated},
                                  {"view", view->as_string()}});
}

Result<reg::Key, RegistryLookupError> open_without_registry_links(const reg::Key& hive,
                                                                  std::string_view canonical_key,
                                                                  std::uint32_t view_flag) {
  const std::u16string path = platform::utf16::from_utf8_lossy(canonical_key);
  std::size_t end = 0;
  while (true) {
    end = std::min(path.find(u'\\', end), path.size());
    // Each prefix is opened again from the hive root, as itself: a link on the
    // way would otherwise be followed by the open of the next prefix.
    auto key = reg::open_key(hive, std::u16string_view(path).substr(0, end),
                             reg::kRegOptionOpenLink, reg::kKeyRead | view_flag);
    if (!key) return fail(code_of(key.error()));
    reg::ValueReport report;
    auto probe = reg::query_value(key.value(), kSymbolicLinkValue, std::nullopt, &report);
    if (probe.ok()) {
      if (report.type == reg::kRegLink) {
        return fail(RegistryLookupError::kRegistrySymbolicLinkDenied);
      }
    } else if (probe.error() != RegError::kFileNotFound) {
      return fail(code_of(probe.error()));
    }
    if (end >= path.size()) return std::move(key).value();
    ++end;
  }
}

json::Value read_value(const reg::Key& key, std::string_view name) {
  const std::u16string wide = platform::utf16::from_utf8_lossy(name);
  reg::ValueReport report;
  auto sized = reg::query_value(key, wide, std::nullopt, &report);
  if (!sized) return named_status_entry("value", std::string(name), status_text(sized.error()));
  if (report.data_size > kDataBufferBytes) {
    return named_status_entry("value", std::string(name), status_text(RegError::kMoreData));
  }
  std::vector<std::uint8_t> data(report.data_size, 0);
  reg::ValueReport read;
  auto got = reg::query_value(key, wide, std::span<std::uint8_t>(data), &read);
  if (!got) return named_status_entry("value", std::string(name), status_text(got.error()));
  const std::size_t size = std::min<std::size_t>(data.size(), read.data_size);
  return value_entry(std::string(name), read.type,
                     decode_value(read.type, std::span<const std::uint8_t>(data).first(size)));
}

json::Value decode_value(std::uint32_t type, std::span<const std::uint8_t> data) {
  switch (type) {
    case reg::kRegSz:
    case reg::kRegExpandSz:
      return json::Object{{"type", "string"},
                          {"value", decode_text(platform::utf16::units_from_le_bytes(data))}};
    case reg::kRegDword:
      if (data.size() == 4)
        return json::Object{{"type", "dword"}, {"value", read_u32(data, false)}};
      break;
    case reg::kRegDwordBigEndian:
      if (data.size() == 4) {
        return json::Object{{"type", "dword_be"}, {"value", read_u32(data, true)}};
      }
      break;
    case reg::kRegMultiSz:
      return json::Object{{"type", "multi_string"}, {"value", multi_string(data)}};
    case reg::kRegQword:
      if (auto decimal = registry_qword_decimal(data)) {
        return json::Object{{"type", "qword"}, {"value", std::move(*decimal)}};
      }
      break;
    default: break;
  }
  return json::Object{
      {"base64", encoding::base64_encode(data)}, {"length", data.size()}, {"type", "bytes"}};
}

std::string from_wide(std::span<const char16_t> buffer, std::size_t length) {
  const std::size_t cap = std::min(length, buffer.size());
  const auto nul =
      std::find(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(cap), u'\0');
  return platform::utf16::to_utf8_lossy(
      std::u16string_view(buffer.data(), static_cast<std::size_t>(nul - buffer.begin())));
}

std::optional<std::string> registry_qword_decimal(std::span<const std::uint8_t> data) {
  if (data.size() != 8) return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(data[i]) << (8 * i);
  return std::to_string(v);
}

}  // namespace ostrel::core::agent_lookup::windows_collect
