#include "retirement_completion.hpp"

#include <optional>
#include <span>
#include <string>

#include "owned_environment.hpp"
#include "ostrel/platform/registry.hpp"
#include "ostrel/platform/utf16.hpp"

namespace ostrel::service {
namespace {

namespace reg = ostrel::platform::registry;

}  // namespace

std::string_view message(EnvironmentEditError error) {
  switch (error) {
    case EnvironmentEditError::kOpenFailed:
      return "could not open the Ostrel service environment";
    case EnvironmentEditError::kMalformed:
      return "Ostrel service environment value is malformed";
    case EnvironmentEditError::kReadFailed:
      return "could not read the Ostrel service environment";
    case EnvironmentEditError::kWriteFailed:
      return "could not clear owned Ostrel service environment entries";
  }
  return "could not clear owned Ostrel service environment entries";
}

std::vector<std::uint8_t> without_owned_environment_entries(std::u16string_view units) {
  std::u16string kept;
  std::size_t start = 0;
  while (start < units.size()) {
    std::size_t end = units.find(u'\0', start);
    if (end == std::u16string_view::npos) end = units.size();
    const std::u16string_view entry = units.substr(start, end - start);
    start = end + 1;
    if (entry.empty()) continue;
    if (core::is_owned_environment_name(core::environment_entry_name(entry))) continue;
    kept.append(entry);
    kept.push_back(u'\0');
  }
  kept.push_back(u'\0');
  if (kept.size() == 1) kept.push_back(u'\0');
  return platform::utf16::le_bytes(kept);
}

Status<EnvironmentEditError> clear_owned_environment_entries() {
  auto key = reg::open_key(reg::local_machine(), core::kServiceKeyPath, 0,
                           reg::kKeySetValue | reg::kKeyQueryValue);
  if (!key) return fail(EnvironmentEditError::kOpenFailed);
  reg::ValueReport sizing;
  if (auto s = reg::query_value(*key, core::kEnvironmentValueName, std::nullopt, &sizing); !s) return {};
  if (sizing.type != reg::kRegMultiSz) return {};
  std::vector<std::uint8_t> buffer;
  if (sizing.data_size != 0) {
    if (sizing.data_size > core::kMaxEnvironmentValueBytes || sizing.data_size % 2 != 0) {
      return fail(EnvironmentEditError::kMalformed);
    }
    buffer.resize(sizing.data_size);
    reg::ValueReport read;
    if (auto s = reg::query_value(*key, core::kEnvironmentValueName, std::span<std::uint8_t>(buffer), &read);
        !s) {
      return fail(EnvironmentEditError::kReadFailed);
    }
    buffer.resize(read.data_size);
  }
  // An empty value is rewritten as an empty list as well: left at zero bytes
  // the completeness check could never accept it.
  const std::vector<std::uint8_t> bytes =
      without_owned_environment_entries(platform::utf16::units_from_le_bytes(buffer));
  if (auto s = reg::set_value(*key, core::kEnvironmentValueName, reg::kRegMultiSz, bytes); !s) {
    return fail(EnvironmentEditError::kWriteFailed);
  }
  return {};
}

}  // namespace ostrel::service
