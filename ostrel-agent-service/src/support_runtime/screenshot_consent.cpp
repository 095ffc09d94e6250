#include "support_runtime/screenshot_consent.hpp"

#include <vector>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/saturating.hpp"
#include "ostrel/platform/file_system.hpp"
#include "support_runtime/support_grant.hpp"
#include "support_runtime/windows_acl.hpp"
#include "support_runtime/windows_ui.hpp"
#include "trust/digest.hpp"

namespace ostrel::service::support_runtime {
namespace {

namespace pf = platform;
namespace json = core::json;
using core::saturating_add;

// Bounds the removal of stale markers that keep coming back.
constexpr int kMaxAcquireRounds = 16;

std::filesystem::path marker_path(const std::filesystem::path& state_directory) {
  return state_directory / std::string(kScreenshotMarkerFileName);
}

bool abandoned(const MarkerRead& read, std::uint64_t now) {
  return read.kind == MarkerRead::Kind::kInvalid && read.written_at_ms != 0 && now > read.written_at_ms &&
         now - read.written_at_ms > kAbandonedPromptMarkerMs;
}

// The written form of a new marker: protected first, then written and flushed.
Status<std::string> write_new_marker(pf::File& file, const std::filesystem::path& path,
                                     const ScreenshotPromptMarker& marker) {
  if (!windows_acl::set_system_admin_acl(path).ok() || !file.write_all(screenshot_prompt_marker_text(marker)).ok() ||
      !file.flush_to_disk().ok()) {
    return fail(std::string(kScreenshotStateUnavailable));
  }
  return {};
}

bool same_binding(const std::optional<std::string>& now, const std::string& then) { return now && *now == then; }

}  // namespace

std::string screenshot_prompt_marker_text(const ScreenshotPromptMarker& marker) {
  json::Writer w;
  w.begin_object().field("request_id", marker.request_id).field("expires_at_ms", marker.expires_at_ms).end_object();
  auto text = std::move(w).finish();
  return text.ok() ? std::move(text).value() : std::string();
}

Result<ScreenshotPromptMarker, json::Error> parse_screenshot_prompt_marker(std::string_view text) {
  return json::read_text(text, [](const json::Value& value) -> Result<ScreenshotPromptMarker, json::Error> {
    ScreenshotPromptMarker marker;
    json::RecordReader r(value, json::Unknown::kRefuse);
    r.required("request_id", marker.request_id).required("expires_at_ms", marker.expires_at_ms);
    if (auto s = r.finish(); !s) return fail(std::move(s).error());
    return marker;
  });
}

MarkerRead read_screenshot_prompt_marker(const std::filesystem::path& path) {
  MarkerRead read;
  auto entry = pf::query_entry(path);
  if (entry && !entry->exists()) return read;
  read.kind = MarkerRead::Kind::kInvalid;
  if (entry) read.written_at_ms = pf::unix_ms_of_file_time(entry->last_write_time).value_or(0);
  if (!entry || entry->is_reparse_point()) return read;
  auto file = pf::open_for_read(path);
  if (!file) {
    if (file.error().kind == pf::IoErrorKind::kNotFound) read.kind = MarkerRead::Kind::kAbsent;
    return read;
  }
  auto size = file->size();
  if (!size || *size > kMaxScreenshotMarkerBytes) return read;
  auto bytes = file->read_to_end(kMaxScreenshotMarkerBytes);
  if (!bytes) return read;
  auto marker = parse_screenshot_prompt_marker(*bytes);
  if (!marker) return read;
  read.kind = MarkerRead::Kind::kMarker;
  read.marker = std::move(marker).value();
  return read;
}

std::string screenshot_prompt_digest(std::string_view request_id, std::uint64_t expires_at_ms) {
  std::vector<std::uint8_t> bytes(kScreenshotDigestDomain.begin(), kScreenshotDigestDomain.end());
  bytes.push_back(0);
  bytes.insert(bytes.end(), request_id.begin(), request_id.end());
  bytes.push_back(0);
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(expires_at_ms >> (8 * i)));
  return core::sha256_hex(bytes);
}

ScreenshotPromptLease::ScreenshotPromptLease(ScreenshotPromptLease&& other) noexcept
    : path_(std::exchange(other.path_, {})), marker_(std::move(other.marker_)) {}

ScreenshotPromptLease::~ScreenshotPromptLease() {
  if (path_.empty() || pf::is_reparse_point(path_)) return;
  const MarkerRead read = read_screenshot_prompt_marker(path_);
  if (read.kind == MarkerRead::Kind::kMarker && read.marker == marker_) (void)pf::remove_file(path_);
}

Result<ScreenshotPromptLease, std::string> acquire_screenshot_prompt(std::string_view request_id,
                                                                     std::uint64_t expires_at_ms, std::uint64_t now) {
  auto settings = config();
  if (!settings) return fail(std::move(settings).error());
  const std::filesystem::path path = marker_path((*settings)->state_directory);
  const ScreenshotPromptMarker marker{std::string(request_id), expires_at_ms};
  for (int round = 0; round < kMaxAcquireRounds; ++round) {
    if (pf::is_reparse_point(path)) return fail(std::string(kScreenshotStateInvalid));
    auto created = pf::create_new_file(path);
    if (created) {
      if (auto written = write_new_marker(*created, path, marker); !written) {
        created = pf::File();
        (void)pf::remove_file(path);
        return fail(written.error());
      }
      (void)created->close();
      return ScreenshotPromptLease(path, marker);
    }
    if (created.error().kind != pf::IoErrorKind::kAlreadyExists) {
      return fail(std::string(kScreenshotStateUnavailable));
    }
    const MarkerRead existing = read_screenshot_prompt_marker(path);
    const bool stale = (existing.kind == MarkerRead::Kind::kMarker && now >= existing.marker.expires_at_ms) ||
                       abandoned(existing, now);
    if (!stale) return fail(std::string(kScreenshotBusy));
    if (!pf::remove_file(path).ok()) return fail(std::string(kScreenshotStateUnavailable));
  }
  return fail(std::string(kScreenshotBusy));
}

PromptClearing clear_expired_screenshot_prompt(const RuntimeConfig& config) {
  const std::filesystem::path path = marker_path(config.state_directory);
  const MarkerRead read = read_screenshot_prompt_marker(path);
  const std::uint64_t now = now_ms();
  PromptClearing outcome = PromptClearing::kNothing;
  if (read.kind == MarkerRead::Kind::kMarker && now >= read.marker.expires_at_ms) {
    outcome = PromptClearing::kRemovedExpired;
  } else if (abandoned(read, now)) {
    outcome = PromptClearing::kRemovedInvalid;
  }
  if (outcome == PromptClearing::kNothing || pf::is_reparse_point(path) || !pf::remove_file(path).ok()) {
    return PromptClearing::kNothing;
  }
  return outcome;
}

bool screenshot_prompt_is_active(const std::filesystem::path& state_directory) {
  const MarkerRead read = read_screenshot_prompt_marker(marker_path(state_directory));
  return read.kind != MarkerRead::Kind::kAbsent && !abandoned(read, now_ms());
}

Status<std::string> authorize_screenshot(std::string_view request_id, std::uint64_t expires_at_ms) {
  return authorize_screenshot(request_id, expires_at_ms, system_services());
}

Status<std::string> authorize_screenshot(std::string_view request_id, std::uint64_t expires_at_ms,
                                         SupportServices& services) {
  const std::uint64_t now = services.now_ms();
  if (!safe_identifier(request_id, kMaxIdentifierBytes) || expires_at_ms > saturating_add(now, kMaxGrantLifetimeMs)) {
    return fail(std::string(kScreenshotGrantInvalid));
  }
  if (expires_at_ms <= now) return fail(std::string(kScreenshotSuperseded));
  auto policy = policy_flags();
  if (!policy) return fail(std::move(policy).error());
  if (!policy->require_local_confirmation) return {};
  const std::optional<std::string> binding = services.active_user_binding();
  if (!binding) return fail(std::string(windows_ui::kConfirmationUnavailable));
  if (!config()) return fail(std::string(kNotInitialized));

  auto lease = acquire_screenshot_prompt(request_id, expires_at_ms, now);
  if (!lease) return fail(std::move(lease).error());
  // Declared after the lease: released before it.
  auto barrier = services.acquire_cua_barrier(kMaxBarrierWait);
  if (!barrier) return fail(std::move(barrier).error());

  auto unchanged = [&]() -> bool {
    if (services.now_ms() >= expires_at_ms || !same_binding(services.active_user_binding(), *binding)) return false;
    auto again = policy_flags();
    return again.ok() && *again == *policy;
  };
  if (!unchanged()) return fail(std::string(kScreenshotSuperseded));
  const UiScope scope = ScreenshotScope{std::string(request_id), expires_at_ms};
  auto answer = services.ask(scope, screenshot_prompt_digest(request_id, expires_at_ms), *binding);
  if (!answer) return fail(std::move(answer).error());
  if (!*answer) return fail(std::string(kConfirmationDenied));
  if (!unchanged()) return fail(std::string(kScreenshotSuperseded));
  return {};
}

}  // namespace ostrel::service::support_runtime
