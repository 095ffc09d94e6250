#include "admin_ui/override_change.hpp"

#include "admin_ui/agent_status.hpp"
#include "admin_ui/gateway_check.hpp"
#include "admin_ui/service_changes.hpp"
#include "admin_ui/service_environment.hpp"
#include "base/encoding.hpp"
#include "base/saturating.hpp"
#include "ostrel/platform/file_system.hpp"
#include "policy/gateway_override.hpp"
#include "policy/gateway_policy_store.hpp"

namespace ostrel::admin_ui {

namespace go = core::gateway_override;
namespace gp = core::gateway_policy;

namespace {

OverrideOutcome failed(std::string text) { return {true, std::move(text)}; }

bool override_file_exists(const std::filesystem::path& directory) {
  auto entry = platform::query_entry(directory / go::kFileName);
  return !entry || entry->exists();  // an entry that cannot be looked at may be there
}

}  // namespace

OverrideOutcome apply_local_gateway_override(std::string_view url_text, bool clear) {
  return apply_local_gateway_override(url_text, clear, core::system_clocks());
}

OverrideOutcome apply_local_gateway_override(std::string_view url_text, bool clear, const core::Clocks& clocks) {
  auto list = read_environment();
  if (!list) return failed(std::move(list).error());
  const auto directory = data_directory(*list);
  if (!directory) return failed("protected agent data directory is not configured");
  const std::uint64_t now = core::unix_now_ms(*clocks.wall);

  std::optional<go::LocalGatewayOverride> previous;
  if (auto loaded = go::load_local_override(*directory, now)) {
    previous = std::move(loaded).value();
  } else if (!clear) {
    return failed(loaded.error().message());
  }
  // An expired file went with the read above; an unreadable one is cleared.
  if (clear && !previous && !override_file_exists(*directory)) return {false, std::string(kNoOverrideActive)};

  std::optional<gp::GatewaySelection> previous_selection;
  if (auto loaded = gp::load_gateway_selection(*directory)) previous_selection = std::move(loaded).value();

  const std::string url = typed_gateway_url(url_text);
  if (clear) {
    if (auto cleared = go::clear_local_override(*directory); !cleared) return failed(cleared.error().message());
  } else {
    const auto ui = stored_ui_state();
    if (!ui) return failed("configuration is unavailable");
    auto context = gateway_check_context(*list, ui->device_id, now);
    if (!context) return failed(std::move(context).error());
    core::HttpHeartbeatTransport transport;
    const gp::GatewayCandidate candidate{std::string(kOverrideCheckId), url, 0, true, std::nullopt};
    const GatewayCandidateStatus status = inspect_gateway_candidate_with_health(
        context->control_endpoint, candidate, context->known_revision, ui->device_id, context->credentials,
        *context->verifier, transport);
    if (!status.gateway_passed || status.round_trip != RoundTrip::kPassed) {
      return failed(std::string("Override not saved. TLS/Gateway health: ") +
                    (status.gateway_passed ? "passed" : "failed") + "; authenticated Admin roundtrip: " +
                    (status.round_trip == RoundTrip::kPassed ? "passed" : "failed") + ".");
    }
    if (auto set = go::set_local_override(*directory, url, core::saturating_add(now, kOverrideLifetimeMs), now); !set) {
      return failed(set.error().message());
    }
  }

  if (restart_and_wait_for_heartbeat(*list, *directory, clocks)) {
    auto selection = gp::load_gateway_selection(*directory);
    if (selection && *selection) {
      const gp::GatewaySelection& s = **selection;
      const bool newer = !previous_selection || s.selected_at_ms > previous_selection->selected_at_ms;
      const bool expected = clear ? !s.used_local_override
                                  : s.used_local_override && core::encoding::without_trailing_slashes(s.public_url) == url;
      if (newer && expected) {
        if (clear) {
          return {false, "Local override cleared. Service restart selected " + s.public_url +
                             " and recorded a new authenticated heartbeat."};
        }
        return {false, "Local override selected " + s.public_url +
                           " for this service run (expires in 24 hours); a new authenticated heartbeat was recorded."};
      }
    }
  }

  // Back to what was there: the previous pin with its own expiry, or none.
  const std::uint64_t later = core::unix_now_ms(*clocks.wall);
  const bool restored =
      !previous || previous->expires_at_ms <= later
          ? go::clear_local_override(*directory).ok()
          : go::set_local_override(*directory, previous->public_url, previous->expires_at_ms, later).ok();
  if (restored && restart_service(clocks)) {
    return failed(
        "A new authenticated heartbeat was not confirmed. The previous local override was restored and the service "
        "restarted.");
  }
  return failed(
      "A new authenticated heartbeat was not confirmed, and recovery after restoring the previous local override "
      "failed. Inspect the service before retrying.");
}

}  // namespace ostrel::admin_ui
