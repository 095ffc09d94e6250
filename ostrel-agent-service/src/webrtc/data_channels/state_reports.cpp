#include "webrtc/data_channels/state_reports.hpp"

#include <utility>

#include "input/input_broker/desktop_state.hpp"

namespace ostrel::service::webrtc {
namespace {

namespace json = core::json;
using core::DesktopState;
using desktop_dispatch::DesktopStreamSnapshot;

struct Probe {
  DesktopState state = DesktopState::kUnavailable;
  std::string phase;
};

json::Value optional_text(bool live_media, const std::optional<std::string>& text) {
  return live_media && text ? json::Value(*text) : json::Value();
}

json::Value desktop_state_message(std::string_view session_id, const DesktopStreamSnapshot& snapshot,
                                  const DesktopReportState& report) {
  return json::Object{{"v", json::Value(1)},
                      {"session_id", json::Value(session_id)},
                      {"type", json::Value("desktop_state")},
                      {"generation", json::Value(snapshot.generation)},
                      {"state", json::Value(report.state)},
                      {"input_available", json::Value(report.input_available)},
                      {"capture_backend", optional_text(snapshot.live_media, snapshot.capture_backend)},
                      {"encoder_acceleration", optional_text(snapshot.live_media, snapshot.encoder_acceleration)}};
}

bool unchanged(const LastDesktopReport& last, const DesktopStreamSnapshot& now, bool bounds_known,
               std::chrono::steady_clock::time_point at) {
  return last.generation == now.generation && last.live_media == now.live_media &&
         last.desktop_name == now.desktop_name && last.capture_backend == now.capture_backend &&
         last.encoder_acceleration == now.encoder_acceleration && last.bounds_known == bounds_known &&
         at - last.sent_at < kDesktopReportRepeat;
}

json::Value display_topology_message(std::string_view session_id, const DisplayTopologySnapshot& topology) {
  json::Array displays;
  displays.reserve(topology.displays.size());
  for (const DisplayInfo& d : topology.displays) displays.push_back(to_json(d));
  return json::Object{{"v", json::Value(1)},
                      {"session_id", json::Value(session_id)},
                      {"type", json::Value("display_topology")},
                      {"topology_revision", json::Value(topology.topology_revision)},
                      {"displays", json::Value(std::move(displays))}};
}

json::Value display_state_message(std::string_view session_id, const DisplayViewSnapshot& view) {
  json::Object o{{"v", json::Value(1)},
                 {"session_id", json::Value(session_id)},
                 {"type", json::Value("display_state")},
                 {"request_id", json::Value(view.request_id)},
                 {"view_generation", json::Value(view.view_generation)},
                 {"topology_revision", json::Value(view.topology_revision)},
                 {"mode", to_json(view.mode)}};
  if (view.display_id) o.push_back({"display_id", json::Value(*view.display_id)});
  o.push_back({"state", to_json(view.status)});
  o.push_back({"bounds", to_json(view.bounds)});
  o.push_back({"width", json::Value(view.width)});
  o.push_back({"height", json::Value(view.height)});
  return o;
}

}  // namespace

DesktopReportState desktop_report_state(const DesktopStreamSnapshot& snapshot, bool bounds_known,
                                        DataChannelServices& services) {
  if (!snapshot.desktop_name) return {"unavailable", false};
  if (!snapshot.live_media) return {"switching", false};
  if (!bounds_known) return {"unavailable", false};
  auto probed = desktop_dispatch::run_on_fresh_desktop(snapshot.desktop_name, []() -> Result<Probe, std::string> {
    Probe p;
    p.state = core::input_broker::live_desktop_state();
    p.phase = std::string(core::input_broker::live_desktop_phase());
    return p;
  });
  if (!probed) return {"unavailable", false};
  return {std::move(probed->phase), services.console_policy().admits(probed->state)};
}

void send_desktop_state_if_changed(const DataChannelRef& control_channel, std::optional<LastDesktopReport>& last,
                                   std::string_view session_id, std::uint64_t operator_connection_id,
                                   const desktop_dispatch::DesktopStreamSnapshotLock& snapshot,
                                   const core::input_broker::SharedCaptureBounds& capture_bounds,
                                   DataChannelServices& services) {
  const DesktopStreamSnapshot now = snapshot.read();
  const bool bounds_known = capture_bounds.get().has_value();
  if (last && unchanged(*last, now, bounds_known, services.monotonic_now())) return;
  if (control_channel == nullptr) return;

  const DesktopReportState report = desktop_report_state(now, capture_bounds.get().has_value(), services);
  services.report_event(session_id, operator_connection_id, now.generation, report.state, report.input_available);
  send_channel_json(*control_channel, desktop_state_message(session_id, now, report));
  last = LastDesktopReport{now.desktop_name, now.capture_backend, now.encoder_acceleration, now.generation,
                           now.live_media, bounds_known, services.monotonic_now()};
}

void send_display_state_if_changed(const DataChannelRef& control_channel, std::optional<LastDisplayReport>& last,
                                   std::string_view session_id, const DisplayViewState& view, std::uint64_t peer_id) {
  if (control_channel == nullptr) return;
  const std::optional<DisplayViewSnapshot> current = view.snapshot();
  if (!current || current->peer_generation != peer_id) return;
  const DisplayTopologySnapshot topology = view.topology();
  if (topology.session_id != session_id) return;
  json::Value topology_message = display_topology_message(session_id, topology);
  json::Value state_message = display_state_message(session_id, *current);
  if (last && last->topology == topology_message && last->state == state_message) return;
  send_channel_json(*control_channel, topology_message);
  send_channel_json(*control_channel, state_message);
  last = LastDisplayReport{std::move(topology_message), std::move(state_message)};
}

}  // namespace ostrel::service::webrtc
