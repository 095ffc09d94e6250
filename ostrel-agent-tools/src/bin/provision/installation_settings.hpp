// The checks and conversions every installation path shares: the settings
// check of a configuration, the stored form "ostrel-agent.json", the proof
// that the installed identity record belongs to a configuration, its
// activation, and the secure-desktop consent an earlier installation left in
// the service's environment.
//
// The identity operations work on the data directory given, which is the
// fixed one ("C:\ProgramData\OstrelControl\Agent") unless a test says
// otherwise. Single-threaded tool; no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/platform/known_folders.hpp"
#include "ostrel/platform/result.hpp"
#include "provisioning_records.hpp"

namespace ostrel::provision {

inline constexpr std::string_view kSettingsInvalidText = "provisioning settings failed validation";
inline constexpr std::string_view kAgentIdInvalidText =
    "device.agent_id must contain 1\u20132" "00 characters and no control characters";
inline constexpr std::string_view kServiceKeyPath = "SYSTEM\\CurrentControlSet\\Services\\OstrelAgent";
inline constexpr std::string_view kSecureDesktopInputName = "OSTREL_ALLOW_SECURE_DESKTOP_INPUT";

// 32 characters, each 0-9 or a-f.
bool valid_claim_nonce(std::string_view text);

// In order, the first failure giving kSettingsInvalidText: the address
// ("https://", a host part without "@", no space, "#" or "?", nothing after
// the host but one "/", and without its trailing "/" a valid public origin);
// the device per version (1: id of 1 to 128 of A-Z a-z 0-9 - _; 2: a valid
// claim nonce, an empty id and an agent id; no other version); heartbeat
// interval 5..300; capture back-end gdi, auto or dxgi; media transport
// webrtc_only; frame relay off; a valid enrollment token. Last, a present
// agent id must pass validate_agent_id, else kAgentIdInvalidText.
[[nodiscard]] Status<std::string> validate_common_settings(std::string_view address, const Device& device,
                                                           std::string_view token, const Defaults& defaults,
                                                           std::uint8_t provisioning_version,
                                                           const std::optional<std::string>& claim_nonce);

// "ostrel-agent.json": the configuration as a document without the
// enrollment token ("enrollment" an empty object), indented by two blanks,
// keys in ascending byte order at every level.
[[nodiscard]] Result<std::string, std::string> config_without_enrollment(const ProvisioningConfig& config);

// "device-identity.json" of the data directory (reparse check, read,
// parse, validate) must match the configuration byte for byte: entity id =
// device id, agent id present and equal, origin = address without trailing
// "/", signing key id, fingerprint, HPKE key id, and the device key
// reference "agent-hpke-key.json".
[[nodiscard]] Status<std::string> validate_installed_identity(
    const ProvisioningConfig& config,
    const std::filesystem::path& data_directory = platform::default_data_directory());

// Rewrites "device-identity.json" with the state "active" (atomic_write,
// then protect_path); nothing is written when reading it fails.
[[nodiscard]] Status<std::string> set_installed_identity_state(
    const std::filesystem::path& data_directory = platform::default_data_directory());

enum class SecureDesktopConsent : std::uint8_t { kNotSet, kNotAllowed, kAllowed };

// The one OSTREL_ALLOW_SECURE_DESKTOP_INPUT entry (name without regard to
// ASCII case) of the OstrelAgent service's "Environment" REG_MULTI_SZ: "1"
// allowed, "0" not allowed. Not set for a missing key or value, another type,
// a size outside 4..1,048,576 or odd, a second read that differs in type or
// grows, data not ending in two zero units or not valid UTF-16, no entry, a
// repeated entry or any other value. Never fails.
SecureDesktopConsent installed_secure_desktop_consent();

}  // namespace ostrel::provision
