// The protected agent identity record "device-identity.json": its type, the
// rules every reader and writer applies, the strict reader and the crash-safe
// writer, plus the agent-id and entity-UUID checks other modules share.
//
// No state: every function may be called from any thread. The service calls
// the readers and writers on its agent-loop thread; writers of one process
// that share a temporary name wait for each other (the state-file lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "ostrel/platform/io_error.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::core::identity {

// Every failure of the identity module; message() gives the fixed text that
// callers pass on unchanged.
enum class IdentityError : std::uint8_t {
  kUnsupportedSchema,
  kInvalidEntityId,
  kInvalidAgentId,
  kInvalidServerOrigin,
  kInvalidTrustBinding,
  kInvalidLegacyDeviceId,
  kUnsafePath,
  kPersistFailed,
};
std::string_view message(IdentityError error);

inline constexpr std::string_view kIdentityRecordFileName = "device-identity.json";
inline constexpr std::string_view kDeviceKeyReference = "agent-hpke-key.json";
inline constexpr std::uint32_t kIdentitySchemaVersion = 1;
// Readers refuse a larger file.
inline constexpr std::uint64_t kMaxIdentityRecordBytes = 16384;
inline constexpr std::size_t kMaxAgentIdScalarValues = 200;
inline constexpr std::size_t kMaxLegacyDeviceIdBytes = 128;

enum class IdentityState : std::uint8_t {
  kPending,            // "pending": enrolled, not yet confirmed
  kActive,             // "active"
  kRetirementPending,  // "retirement_pending": the server accepted the retirement
};
// The JSON string of a state.
std::string_view identity_state_name(IdentityState state);
std::optional<IdentityState> identity_state_from_name(std::string_view name);

// One installation's identity. Members in file order; a copy is independent.
struct AgentIdentityRecord {
  std::uint32_t schema_version = kIdentitySchemaVersion;
  std::string entity_id;
  std::string agent_id;
  std::string server_origin;
  std::string admin_signing_key_id;
  std::string admin_signing_fingerprint;
  std::string admin_hpke_key_id;
  std::string device_key_reference;
  IdentityState state = IdentityState::kPending;
  std::optional<std::string> legacy_device_id;

  // The first rule that fails, checked in this order: schema, entity id,
  // agent id (its normalised form is not kept), server origin, trust
  // binding, legacy device id. The state is not checked.
  [[nodiscard]] Status<IdentityError> validate() const;

  // The device id the server and the Admin's messages know this installation
  // by: the legacy device id when there is one, else the entity id.
  const std::string& wire_device_id() const { return legacy_device_id ? *legacy_device_id : entity_id; }

  friend bool operator==(const AgentIdentityRecord&, const AgentIdentityRecord&) = default;
};

// NFC, then Unicode White_Space trimmed at both ends; refused (kInvalidAgentId)
// when empty before or after, not valid UTF-8, longer than 200 scalar values
// or holding a C0 control, DEL or a C1 control. Callers keep the result.
[[nodiscard]] Result<std::string, IdentityError> validate_agent_id(std::string_view text);

// Exactly 36 bytes, "-" at 8, 13, 18 and 23, lowercase hex elsewhere, "4" at
// 14 and one of "89ab" at 19.
bool is_canonical_uuid_v4(std::string_view text);

// 32 hex digits with "-" after the 8th, 12th, 16th and 20th.
std::string format_uuid(std::string_view hex32);
// A random version-4 UUID in that form (lowercase); nothing when the system
// gives no secure random bytes.
std::optional<std::string> random_uuid_v4();

// The record as the file holds it: pretty-printed with two blanks, keys in
// member order, legacy_device_id left out when absent, no final line feed.
[[nodiscard]] Result<std::string, json::Error> serialize_identity_record(const AgentIdentityRecord& record);

// Reads the JSON text of a record strictly: an object (never an array) with
// every required key, no unknown key and no key twice; legacy_device_id
// absent or null reads as none. Does not validate.
[[nodiscard]] Result<AgentIdentityRecord, json::Error> parse_identity_record(std::string_view text);

// Why read_identity_record failed, by step, so each caller can report its own
// text for that step.
enum class IdentityReadFault : std::uint8_t {
  kMissing,           // nothing at the path
  kInspectFailed,     // its metadata could not be read
  kNotRegularFile,    // a directory, link, junction or other non-regular entry
  kTooLarge,          // more than kMaxIdentityRecordBytes
  kReadFailed,        // reading the bytes failed
  kInvalid,           // not a record (JSON or record rules)
  kValidationFailed,  // parsed, but AgentIdentityRecord::validate refused it
};

struct IdentityReadError {
  IdentityReadFault fault = IdentityReadFault::kReadFailed;
  // kValidationFailed: the rule that failed.
  IdentityError validation = IdentityError::kUnsafePath;
  // kInspectFailed, kReadFailed: the host's error.
  platform::IoError io;
  // kInvalid: the reader's error.
  json::Error json;
};

// Looks at `path` without following links, reads it whole within
// kMaxIdentityRecordBytes, parses and validates it.
[[nodiscard]] Result<AgentIdentityRecord, IdentityReadError> read_identity_record(
    const std::filesystem::path& path);

// Validates the record (its error is returned unchanged, nothing written),
// refuses a target without a parent, a parent that is no plain directory and
// a target that is a directory or a link (kUnsafePath), then writes
// ".device-identity-<pid>.tmp" beside the target (a leftover of that name is
// removed first), flushes it and moves it over the target with
// write-through. Any I/O failure is kPersistFailed; the target then keeps
// its previous content and the temporary is gone.
[[nodiscard]] Status<IdentityError> persist_identity_record(const std::filesystem::path& target,
                                                           const AgentIdentityRecord& record);

}  // namespace ostrel::core::identity
