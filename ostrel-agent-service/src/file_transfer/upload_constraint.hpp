// The signed capability for exactly one upload (the offer's
// `upload_constraint`): reading it, the rules it must meet, the
// re-authorization right before the verified file is published, which
// upload failures are permanent, and the result objects for the server.
// Pure but for the callbacks; runs on the file-transfer thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::service::file_transfer {

namespace json = core::json;

inline constexpr std::uint64_t kMaxConstrainedUploadBytes = 1099511627776;  // 1 TiB
inline constexpr std::chrono::milliseconds kMaxReauthorizeTimeout{5000};
inline constexpr std::string_view kNullConstraintError = "upload_constraint must not be null";

struct UploadConstraint {
  std::string operation_id;
  std::string session_id;
  std::string file_id;
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
  std::uint64_t expires_at_ms = 0;
  bool overwrite = false;
  std::string direction;

  // Nothing when acceptable, else the first failing rule's code.
  std::optional<std::string_view> validate(std::string_view expected_operation_id, std::uint64_t latest_expiry_ms,
                                           std::uint64_t now_ms) const;
  friend bool operator==(const UploadConstraint&, const UploadConstraint&) = default;
};

// The member's value (object of the nine members, or the array of them in
// order; nothing else, nothing twice). Null gives kNullConstraintError;
// every other failure the reader's message.
[[nodiscard]] Result<UploadConstraint, std::string> deserialize_upload_constraint(const json::Value& value);

// Milliseconds since the Unix epoch by the wall clock: 0 before 1970,
// saturating.
std::uint64_t unix_time_ms(const core::WallClock& clock);

struct PublishAuthorization {
  std::function<bool()> keep_going;
  std::function<Status<std::string>(std::chrono::milliseconds timeout)> reauthorize;
  std::uint64_t expires_at_ms = 0;
  const core::WallClock* clock = nullptr;  // null: the system clock
};

// keep_going, the expiry, reauthorize (the time left, at most 5 s),
// keep_going again, then `publish`; the first failure is the result.
Status<std::string> authorize_upload_publish(const PublishAuthorization& authorization,
                                             const std::function<Status<std::string>()>& publish);

bool is_permanent_upload_start_error(std::string_view code);
bool is_permanent_upload_finish_error(std::string_view code);

// {"error_code","file_id","ok":false,"sha256","size","type":"upload_result"}.
json::Value constrained_upload_failure_result(const UploadConstraint& constraint, std::string_view code);
json::Value constrained_upload_success_result(std::string_view file_id, std::uint64_t size, std::string_view sha256);

}  // namespace ostrel::service::file_transfer
