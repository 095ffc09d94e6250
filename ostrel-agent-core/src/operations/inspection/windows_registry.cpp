// The registry half of inspection: one page of a key's values (with their
// data, decoded by the rules of this answer, not those of the registry
// lookup tool) or of its subkeys.
#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "base/encoding.hpp"
#include "operations/inspection/windows.hpp"
#include "ostrel/platform/registry.hpp"
#include "ostrel/platform/utf16.hpp"

namespace ostrel::core::inspection {
namespace {

namespace reg = platform::registry;

constexpr std::string_view kCurrentUserContext = "LocalSystem\\HKEY_CURRENT_USER (system profile)";

reg::RootKey root_key(RegistryRoot root) {
  switch (root) {
    case RegistryRoot::kHklm: return reg::RootKey::kLocalMachine;
    case RegistryRoot::kHkcu: return reg::RootKey::kCurrentUser;
    case RegistryRoot::kHkcr: return reg::RootKey::kClassesRoot;
    case RegistryRoot::kHku: return reg::RootKey::kUsers;
  }
  return reg::RootKey::kLocalMachine;
}

std::string_view type_name(std::uint32_t type) {
  switch (type) {
    case reg::kRegSz: return "string";
    case reg::kRegExpandSz: return "expand_string";
    case reg::kRegBinary: return "binary";
    case reg::kRegDword: return "dword";
    case reg::kRegMultiSz: return "multi_string";
    case reg::kRegQword: return "qword";
    default: return "other";
  }
}

// Little-endian UTF-16 of the data (an odd last byte dropped), unpaired
// surrogates replaced, every NUL at the end removed; inner NULs stay.
std::string string_data(std::span<const std::uint8_t> data) {
  std::string text = platform::utf16::utf8_from_le_bytes_lossy(data.first(data.size() & ~std::size_t{1}));
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

template <typename T>
T little_endian(std::span<const std::uint8_t> data) {
  T v = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) v = static_cast<T>((v << 8) | data[i]);
  return v;
}

json::Value value_object(std::uint32_t type, std::span<const std::uint8_t> data) {
  switch (type) {
    case reg::kRegSz:
    case reg::kRegExpandSz:
    case reg::kRegMultiSz:
      return json::Object{{"type", std::string(type_name(type))}, {"value", string_data(data)}};
    case reg::kRegBinary:
      return json::Object{{"hex", encoding::hex_lower(data)}, {"truncated", false}, {"type", "binary"}};
    case reg::kRegDword:
      if (data.size() >= 4) return json::Object{{"type", "dword"}, {"value", little_endian<std::uint32_t>(data)}};
      break;
    case reg::kRegQword:
      if (data.size() >= 8) return json::Object{{"type", "qword"}, {"value", little_endian<std::uint64_t>(data)}};
      break;
    default:
      break;
  }
  return json::Object{{"bytes", static_cast<std::uint64_t>(data.size())}, {"truncated", false}, {"type", "other"}};
}

// The name as reported: up to its first NUL within the reported length and
// the buffer.
std::string reported_name(const std::vector<char16_t>& buffer, std::uint32_t reported) {
  const std::size_t limit = std::min<std::size_t>({reported, kRegistryNameUnits, buffer.size()});
  return platform::utf16::to_utf8_lossy(platform::utf16::until_nul(std::span<const char16_t>(buffer).first(limit)));
}

}  // namespace

namespace windows {

Result<json::Value, std::string> registry(RegistryRoot root, RegistryView view, std::string_view path,
                                          const std::optional<std::string>& cursor, std::uint32_t page) {
  const std::uint32_t view_flag = view == RegistryView::kView64 ? reg::kKeyWow6464Key : reg::kKeyWow6432Key;
  auto opened = reg::open_key(reg::Key::root(root_key(root)), platform::utf16::from_utf8_lossy(path), 0,
                              reg::kKeyRead | view_flag);
  if (!opened) return fail(std::string(kRegistryKeyUnavailable));
  reg::Key key = std::move(opened).value();

  RegistryQuery position;
  position.cursor = cursor;
  const RegistryCursor at = registry_cursor(position);
  const std::uint64_t end64 = std::uint64_t{at.start} + page;
  const auto end = static_cast<std::uint32_t>(std::min<std::uint64_t>(end64, std::numeric_limits<std::uint32_t>::max()));

  json::Array items;
  if (at.section == "values") {
    for (std::uint32_t index = at.start; index < end; ++index) {
      std::vector<char16_t> name(kRegistryNameUnits, u'\0');
      std::vector<std::uint8_t> data(kRegistryDataBytes, 0);
      reg::EnumValueReport report;
      auto status = reg::enum_value(key, index, name, std::span<std::uint8_t>(data), &report);
      const bool more_data = !status && status.error() == reg::RegError::kMoreData;
      if (!status && !more_data) break;
      json::Value value = more_data || report.data_size > kRegistryDataBytes
                              ? oversized_value_metadata(type_name(report.type), report.data_size)
                              : value_object(report.type, std::span<const std::uint8_t>(data).first(report.data_size));
      items.push_back(json::Object{
          {"name", reported_name(name, report.name_length)},
          {"name_truncated", report.name_length >= kRegistryNameUnits},
          {"value", std::move(value)},
      });
    }
  } else {
    for (std::uint32_t index = at.start; index < end; ++index) {
      std::vector<char16_t> name(kRegistryNameUnits, u'\0');
      std::uint32_t length = 0;
      if (!reg::enum_key(key, index, name, &length)) break;
      items.push_back(json::Object{
          {"name", reported_name(name, length)},
          {"name_truncated", length >= kRegistryNameUnits},
      });
    }
  }
  key.close();

  json::Value next_cursor(nullptr);
  if (items.size() == page) next_cursor = std::string(at.section) + ":" + std::to_string(end);
  json::Value document = json::Object{
      {"context", std::string(root == RegistryRoot::kHkcu ? kCurrentUserContext : std::string_view("LocalSystem"))},
      {"items", std::move(items)},
      {"kind", "registry"},
      {"next_cursor", std::move(next_cursor)},
      {"path", std::string(path)},
      {"root", std::string(json_name(root))},
      {"section", std::string(at.section)},
      {"truncated", false},
      {"view", std::string(json_name(view))},
  };
  return page_budget(std::move(document), at.start, at.section);
}

}  // namespace windows
}  // namespace ostrel::core::inspection
