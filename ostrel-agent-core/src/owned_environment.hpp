// The agent's own names in the service's "Environment" registry value and the
// one rule that tells an entry's name, shared by the service configuration,
// the retirement edit of that value and the retirement completeness check so
// that what the edit keeps the check accepts. Pure; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ostrel::core {

// In retirement order; matched ignoring ASCII letter case.
inline constexpr std::array<std::string_view, 14> kOwnedEnvironmentNames = {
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
};

// HKEY_LOCAL_MACHINE\<kServiceKeyPath>, value kEnvironmentValueName (REG_MULTI_SZ).
inline constexpr std::u16string_view kServiceKeyPath = u"SYSTEM\\CurrentControlSet\\Services\\OstrelAgent";
inline constexpr std::u16string_view kEnvironmentValueName = u"Environment";
// Larger values are treated as malformed.
inline constexpr std::uint32_t kMaxEnvironmentValueBytes = 1048576;

// The name of one entry: the text before the first "=", or the whole entry
// when it has none.
constexpr std::u16string_view environment_entry_name(std::u16string_view entry) {
  const std::size_t equals = entry.find(u'=');
  return equals == std::u16string_view::npos ? entry : entry.substr(0, equals);
}

// True when `name` is one of kOwnedEnvironmentNames, ignoring ASCII letter case.
constexpr bool is_owned_environment_name(std::u16string_view name) {
  auto fold = [](char16_t unit) -> char16_t {
    return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - u'a' + u'A') : unit;
  };
  for (std::string_view owned : kOwnedEnvironmentNames) {
    if (owned.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      same = fold(name[i]) == static_cast<char16_t>(static_cast<unsigned char>(owned[i]));
    }
    if (same) return true;
  }
  return false;
}

}  // namespace ostrel::core
