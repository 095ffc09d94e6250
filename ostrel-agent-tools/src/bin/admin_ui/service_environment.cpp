#include "admin_ui/service_environment.hpp"

#include <algorithm>

#include "base/owned_environment.hpp"
#include "ostrel/platform/ascii.hpp"
#include "ostrel/platform/drives.hpp"
#include "ostrel/platform/registry.hpp"
#include "ostrel/platform/utf16.hpp"

namespace ostrel::admin_ui {

namespace reg = platform::registry;
namespace utf16 = platform::utf16;

namespace {

// The entry's name is exactly `name` (ASCII) and a "=" follows it.
bool named_exactly(std::u16string_view entry, std::string_view name) {
  if (entry.size() <= name.size() || entry[name.size()] != u'=') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (entry[i] != static_cast<char16_t>(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

// The entry's name differs from `name` at most in ASCII letter case.
bool named_ignoring_case(std::u16string_view entry, std::string_view name) {
  const std::u16string_view entry_name = core::environment_entry_name(entry);
  const std::string upper = platform::ascii_uppercase(name);
  return entry_name.size() == upper.size() && entry_name.size() < entry.size() &&
         core::starts_with_owned_name(entry_name, upper);
}

Result<reg::Key, std::string> open_service_key(std::uint32_t access) {
  auto key = reg::open_key(reg::local_machine(), core::kServiceKeyPath, 0, access);
  if (!key) return fail(std::string(kOpenKeyFailed));
  return std::move(*key);
}

}  // namespace

EnvironmentList decode_environment(std::span<const std::uint8_t> bytes) {
  EnvironmentList list;
  const std::u16string units = utf16::units_from_le_bytes(bytes);
  core::for_each_environment_entry(units, [&](std::u16string_view entry) { list.entries.emplace_back(entry); });
  return list;
}

std::vector<std::uint8_t> encode_environment(const EnvironmentList& list) {
  std::u16string units;
  for (const std::u16string& entry : list.entries) {
    units += entry;
    units.push_back(u'\0');
  }
  units.push_back(u'\0');
  if (list.entries.empty()) units.resize(1);
  return utf16::le_bytes(units);
}

EnvironmentList environment_of(const std::vector<std::string>& entries) {
  EnvironmentList list;
  for (const std::string& entry : entries) list.entries.push_back(utf16::from_utf8_lossy(entry));
  return list;
}

std::vector<std::string> environment_texts(const EnvironmentList& list) {
  std::vector<std::string> texts;
  for (const std::u16string& entry : list.entries) texts.push_back(utf16::to_utf8_lossy(entry));
  return texts;
}

std::optional<std::string> env_value(const EnvironmentList& list, std::string_view name) {
  for (const std::u16string& entry : list.entries) {
    if (named_exactly(entry, name)) return utf16::to_utf8_lossy(std::u16string_view(entry).substr(name.size() + 1));
  }
  return std::nullopt;
}

void set_env(EnvironmentList& list, std::string_view name, std::string_view value) {
  std::erase_if(list.entries, [&](const std::u16string& entry) {
    return named_exactly(entry, name) || named_ignoring_case(entry, name);
  });
  list.entries.push_back(utf16::from_utf8_lossy(std::string(name) + "=" + std::string(value)));
}

void remove_env(EnvironmentList& list, std::string_view name) {
  std::erase_if(list.entries, [&](const std::u16string& entry) { return named_exactly(entry, name); });
}

std::optional<std::filesystem::path> data_directory(const EnvironmentList& list) {
  const auto text = env_value(list, kDataDirectoryName);
  if (!text || text->empty()) return std::nullopt;
  return platform::drives::host_path_of(*text);
}

Result<EnvironmentList, std::string> read_environment() {
  auto key = open_service_key(reg::kKeyQueryValue);
  if (!key) return fail(std::move(key).error());
  reg::ValueReport report;
  if (!reg::query_value(*key, core::kEnvironmentValueName, std::nullopt, &report) ||
      report.type != reg::kRegMultiSz || report.data_size > kMaxStoredEnvironmentBytes) {
    return fail(std::string(kReadFailed));
  }
  // One unit more than asked, so a value that grew by a terminator still fits.
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(report.data_size) + 2);
  reg::ValueReport second;
  if (!reg::query_value(*key, core::kEnvironmentValueName, std::span<std::uint8_t>(buffer), &second) ||
      second.type != reg::kRegMultiSz) {
    return fail(std::string(kReadFailed));
  }
  buffer.resize(std::min<std::size_t>(second.data_size, buffer.size()));
  return decode_environment(buffer);
}

Status<std::string> write_environment(const EnvironmentList& list) {
  auto key = open_service_key(reg::kKeySetValue);
  if (!key) return fail(std::move(key).error());
  const std::vector<std::uint8_t> bytes = encode_environment(list);
  if (!reg::set_value(*key, core::kEnvironmentValueName, reg::kRegMultiSz, bytes) || !reg::flush_key(*key)) {
    return fail(std::string(kWriteFailed));
  }
  return {};
}

Result<std::filesystem::path, std::string> local_tray_directory() {
  auto list = read_environment();
  if (!list) return fail(std::move(list).error());
  auto directory = data_directory(*list);
  if (!directory) return fail(std::string(kDataDirectoryUnavailable));
  return std::move(*directory);
}

}  // namespace ostrel::admin_ui
