#include "agent_loop/retirement_completion.hpp"

#include <optional>
#include <span>
#include <string>

#include "identity/heartbeat_transport.hpp"
#include "identity/identity.hpp"
#include "base/owned_environment.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/registry.hpp"
#include "ostrel/platform/utf16.hpp"
#include "identity/retirement.hpp"

namespace ostrel::service {
namespace {

namespace reg = ostrel::platform::registry;
namespace pf = ostrel::platform;
namespace id = ostrel::core::identity;

constexpr std::string_view kRecordUnavailable = "verified identity record is unavailable";
constexpr std::string_view kRecordUnsafe = "verified identity record is not a safe regular file";
constexpr std::string_view kRecordInvalid = "verified identity record is invalid";
constexpr std::string_view kRecordValidation = "verified identity record failed validation";
constexpr std::string_view kNoDisposition = "identity has no verified retirement disposition";
constexpr std::string_view kVerifiedReceiptUnavailable = "verified retirement acknowledgement receipt is unavailable";
constexpr std::string_view kVerifiedReceiptUnsafe = "verified retirement acknowledgement receipt is unsafe";
constexpr std::string_view kTombstoneNotPersisted = "could not persist authenticated retirement tombstone";
constexpr std::string_view kTombstoneInvalid = "retirement tombstone is missing or invalid";
constexpr std::string_view kReceiptInspectFailed = "could not inspect retirement ACK receipt";
constexpr std::string_view kReceiptUnsafe = "retirement ACK receipt is unsafe";
constexpr std::string_view kArtifactsNotCleared = "could not clear owned identity artifacts";
constexpr std::string_view kCleanupUnverified = "could not verify completed retirement cleanup";
constexpr std::string_view kCleanupIncomplete = "retirement cleanup is incomplete";
constexpr std::string_view kAckRetryable = "retirement ACK remains retryable: ";

Status<std::string> refuse(std::string_view text) { return fail(std::string(text)); }

Status<std::string> check_verified_record(const std::filesystem::path& data_directory) {
  auto record = id::read_identity_record(data_directory / id::kIdentityRecordFileName);
  if (!record) {
    switch (record.error().fault) {
      case id::IdentityReadFault::kNotRegularFile:
      case id::IdentityReadFault::kTooLarge:
        return refuse(kRecordUnsafe);
      case id::IdentityReadFault::kInvalid:
        return refuse(kRecordInvalid);
      case id::IdentityReadFault::kValidationFailed:
        return refuse(kRecordValidation);
      case id::IdentityReadFault::kMissing:
      case id::IdentityReadFault::kInspectFailed:
      case id::IdentityReadFault::kReadFailed:
        return refuse(kRecordUnavailable);
    }
    return refuse(kRecordUnavailable);
  }
  if (record->state != id::IdentityState::kRetirementPending) return refuse(kNoDisposition);
  return {};
}

core::RetirementAckPost shared_client_post() {
  return [](std::string_view url, std::string_view body) {
    core::HttpHeartbeatTransport http;
    return http.request_with_timeout(url, body);
  };
}

}  // namespace

std::string_view message(EnvironmentEditError error) {
  switch (error) {
    case EnvironmentEditError::kOpenFailed:
      return "could not open the Ostrel service environment";
    case EnvironmentEditError::kReadFailed:
      return "could not read the Ostrel service environment";
    case EnvironmentEditError::kWriteFailed:
      return "could not clear owned Ostrel service environment entries";
  }
  return "could not clear owned Ostrel service environment entries";
}

std::vector<std::uint8_t> without_owned_environment_entries(std::u16string_view units) {
  std::u16string kept;
  core::for_each_environment_entry(units, [&](std::u16string_view entry) {
    if (core::is_owned_environment_name(core::environment_entry_name(entry))) return;
    kept.append(entry);
    kept.push_back(u'\0');
  });
  kept.push_back(u'\0');
  if (kept.size() == 1) kept.push_back(u'\0');
  return platform::utf16::le_bytes(kept);
}

Status<EnvironmentEditError> clear_owned_environment_entries() {
  auto key = reg::open_key(reg::local_machine(), core::kServiceKeyPath, 0,
                           reg::kKeySetValue | reg::kKeyQueryValue);
  // Without the service key there is nothing to edit (the completeness
  // check counts it as complete too).
  if (!key && key.error() == reg::RegError::kFileNotFound) return {};
  if (!key) return fail(EnvironmentEditError::kOpenFailed);
  reg::ValueReport sizing;
  if (auto s = reg::query_value(*key, core::kEnvironmentValueName, std::nullopt, &sizing); !s) return {};
  if (sizing.type != reg::kRegMultiSz) return {};
  std::vector<std::uint8_t> buffer;
  if (sizing.data_size > core::kMaxEnvironmentValueBytes || sizing.data_size % 2 != 0) return {};
  if (sizing.data_size != 0) {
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

bool verified_retirement_in_progress(const std::filesystem::path& data_directory) {
  auto receipt = pf::query_entry(data_directory / id::kRetirementReceiptFileName);
  if (!receipt || receipt->kind != pf::EntryKind::kRegularFile) return false;
  return check_verified_record(data_directory).ok();
}

Status<std::string> finalize_verified_retirement(const std::filesystem::path& data_directory) {
  return finalize_verified_retirement(data_directory, shared_client_post(), *core::system_clocks().wall);
}

Status<std::string> resume_retired_cleanup(const std::filesystem::path& data_directory) {
  return resume_retired_cleanup(data_directory, shared_client_post(), *core::system_clocks().wall);
}

Status<std::string> finalize_verified_retirement(const std::filesystem::path& data_directory,
                                                 const core::RetirementAckPost& post,
                                                 const core::WallClock& clock) {
  if (auto s = check_verified_record(data_directory); !s) return s;
  auto receipt = pf::query_entry(data_directory / id::kRetirementReceiptFileName);
  if (!receipt || !receipt->exists()) return refuse(kVerifiedReceiptUnavailable);
  if (receipt->is_directory_or_link()) return refuse(kVerifiedReceiptUnsafe);
  if (auto s = id::persist_retirement_tombstone(data_directory); !s) return refuse(kTombstoneNotPersisted);
  return resume_retired_cleanup(data_directory, post, clock);
}

Status<std::string> resume_retired_cleanup(const std::filesystem::path& data_directory,
                                           const core::RetirementAckPost& post, const core::WallClock& clock) {
  if (auto s = id::persist_retirement_tombstone(data_directory); !s) return refuse(kTombstoneInvalid);
  auto receipt = pf::query_entry(data_directory / id::kRetirementReceiptFileName);
  if (!receipt) return refuse(kReceiptInspectFailed);
  if (!receipt->exists()) return {};
  if (receipt->is_directory_or_link()) return refuse(kReceiptUnsafe);
  if (auto s = id::remove_retired_identity_artifacts(data_directory); !s) return refuse(kArtifactsNotCleared);
  if (auto s = clear_owned_environment_entries(); !s) return refuse(message(s.error()));
  auto complete = id::retirement_cleanup_complete(data_directory);
  if (!complete) return refuse(kCleanupUnverified);
  if (!*complete) return refuse(kCleanupIncomplete);
  if (auto acknowledged = core::acknowledge_retirement(data_directory, post, clock); !acknowledged) {
    return fail(std::string(kAckRetryable) + acknowledged.error());
  }
  return {};
}

}  // namespace ostrel::service
