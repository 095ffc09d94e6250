// Local retirement: the authenticated retirement request of "retire-local",
// sent only once the protected files prove that the identity record, the
// configuration and the credentials belong to one installation, and the
// removal of a previous retirement's tombstone once a fresh version-2
// identity is active. The acknowledgement ("ack-retirement") is the core's
// acknowledge_retirement behind the same link check as the request.
//
// Single-threaded tool. retire_local_identity deletes nothing; what a
// verified retirement stores (receipt, record state, tombstone) is
// request_retirement's.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "identity/heartbeat_retirement.hpp"
#include "identity/heartbeat_transport.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "ostrel/platform/result.hpp"
#include "provisioning_records.hpp"

namespace ostrel::provision {

inline constexpr std::uint64_t kMaxConfigMirrorBytes = 1'048'576;
inline constexpr std::string_view kRetirementRequestedLine =
    "Control authenticated retirement; local identity may now be removed.";

// For data directory D: "device-identity.json" read and validated;
// "ostrel-agent.json" and "agent.json" (each optional, no link, no
// directory, at most 1 MiB) read as configurations, which must agree with
// each other and with the record; the credentials must hold an agent token;
// then the retirement request ("retire") with the configured Admin keys,
// bound to the record's wire device id. A verified retirement prints
// kRetirementRequestedLine and a line feed on `out`; a verified "active"
// answer is a failure.
[[nodiscard]] Status<std::string> retire_local_identity(const std::filesystem::path& data_directory,
                                                        std::ostream& out);
[[nodiscard]] Status<std::string> retire_local_identity(const std::filesystem::path& data_directory,
                                                        std::ostream& out, core::HeartbeatTransport& transport,
                                                        const core::WallClock& clock);

// "ack-retirement" for data directory D: a symbolic link or junction in any
// part of D is refused with kReparsePathText before anything is read, as
// "retire-local" refuses one; then the core's acknowledge_retirement
// (confirmed, nothing to acknowledge, or its error text).
[[nodiscard]] Result<bool, std::string> acknowledge_local_retirement(const std::filesystem::path& data_directory);
[[nodiscard]] Result<bool, std::string> acknowledge_local_retirement(const std::filesystem::path& data_directory,
                                                                     const core::RetirementAckPost& post,
                                                                     const core::WallClock& clock);

// For a version-2 configuration with a canonical UUIDv4 device id whose
// installed identity matches it: deletes "server-retired.json" of the data
// directory when it is there (a link or directory in its place is refused).
[[nodiscard]] Status<std::string> clear_retired_tombstone_after_fresh_uuid_claim(
    const ProvisioningConfig& config,
    const std::filesystem::path& data_directory = platform::default_data_directory());

}  // namespace ostrel::provision
