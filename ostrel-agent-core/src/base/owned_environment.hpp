// The agent's own names in the service's "Environment" registry value and the
// one rule that tells an entry's name, shared by the service configuration,
// the retirement edit of that value and the retirement completeness check so
// that what the edit keeps the check accepts. Pure; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace ostrel::core {

// In retirement order; matched ignoring ASCII letter case. The last one is
// the administration program's media diagnostics switch.
inline constexpr std::array<std::string_view, 15> kOwnedEnvironmentNames = {
    "OSTREL_CONTROL_ENDPOINT",
    "OSTREL_DEVICE_ID",
    "OSTREL_AGENT_ID",
    "OSTREL_FRAME_CONTROL_ENDPOINT",
    "OSTREL_ADMIN_SIGNING_KEY_ID",
    "OSTREL_ADMIN_SIGNING_PUBLIC_KEY",
    "OSTREL_ADMIN_HPKE_KEY_ID",
    "OSTREL_ADMIN_HPKE_PUBLIC_KEY",
    "OSTREL_ADMIN_HPKE_DESCRIPTOR_B64",
    "OSTREL_MINIMUM_PROTOCOL_VERSION",
    "OSTREL_HEARTBEAT_INTERVAL_SECONDS",
    "OSTREL_CAPTURE_BACKEND",
    "OSTREL_DATA_DIRECTORY",
    "OSTREL_ALLOW_SECURE_DESKTOP_INPUT",
    "OSTREL_WEBRTC_MEDIA_DIAGNOSTICS",
};

// HKEY_LOCAL_MACHINE\<kServiceKeyPath>, value kEnvironmentValueName (REG_MULTI_SZ).
inline constexpr std::u16string_view kServiceKeyPath = u"SYSTEM\\CurrentControlSet\\Services\\OstrelAgent";
inline constexpr std::u16string_view kEnvironmentValueName = u"Environment";
// A larger value, or one of an odd size, is no whole REG_MULTI_SZ: it cannot
// be split into entries.
inline constexpr std::uint32_t kMaxEnvironmentValueBytes = 1048576;

// The name of one entry: the text before the first "=", or the whole entry
// when it has none.
constexpr std::u16string_view environment_entry_name(std::u16string_view entry) {
  const std::size_t equals = entry.find(u'=');
  return equals == std::u16string_view::npos ? entry : entry.substr(0, equals);
}

// True when `units` start with the owned name `owned`, ignoring ASCII letter case.
constexpr bool starts_with_owned_name(std::u16string_view units, std::string_view owned) {
  if (units.size() < owned.size()) return false;
  for (std::size_t i = 0; i < owned.size(); ++i) {
    const char16_t unit = units[i];
    const char16_t folded = unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - u'a' + u'A') : unit;
    if (folded != static_cast<char16_t>(static_cast<unsigned char>(owned[i]))) return false;
  }
  return true;
}

// True when `name` is one of kOwnedEnvironmentNames, ignoring ASCII letter case.
constexpr bool is_owned_environment_name(std::u16string_view name) {
  for (std::string_view owned : kOwnedEnvironmentNames) {
    if (owned.size() == name.size() && starts_with_owned_name(name, owned)) return true;
  }
  return false;
}

// Calls `visit` with each entry of a raw value's units in order: the pieces
// between NULs, empty pieces (the terminating ones included) skipped.
template <typename Visit>
constexpr void for_each_environment_entry(std::u16string_view units, Visit&& visit) {
  std::size_t start = 0;
  while (start < units.size()) {
    std::size_t end = units.find(u'\0', start);
    if (end == std::u16string_view::npos) end = units.size();
    const std::u16string_view entry = units.substr(start, end - start);
    start = end + 1;
    if (!entry.empty()) visit(entry);
  }
}

// True when an entry of the raw value's units has an owned name.
constexpr bool holds_owned_entry(std::u16string_view units) {
  bool owned = false;
  for_each_environment_entry(units, [&](std::u16string_view entry) {
    owned = owned || is_owned_environment_name(environment_entry_name(entry));
  });
  return owned;
}

// True when the UTF-16LE units of `bytes` (from the start; an odd last byte
// is no unit) hold the text of an owned name anywhere, ignoring ASCII letter
// case: for a value that cannot be split into entries, whether an owned name
// could still be read from it.
bool holds_owned_name_text(std::span<const std::uint8_t> bytes);

}  // namespace ostrel::core
