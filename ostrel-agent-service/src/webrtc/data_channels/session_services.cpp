#include "webrtc/data_channels/session_services.hpp"

#include "base/clock.hpp"
#include "policy/remote_console_policy.hpp"
#include "support_runtime/room_queries.hpp"
#include "support_runtime/user_binding.hpp"
#include "tray_runtime/session_activity.hpp"

namespace ostrel::service::webrtc {

std::uint64_t DataChannelServices::now_ms() { return core::unix_now_ms(*core::system_clocks().wall); }

std::chrono::steady_clock::time_point DataChannelServices::monotonic_now() {
  return core::system_clocks().monotonic->now();
}

std::optional<std::string> DataChannelServices::active_user_binding() {
  return support_runtime::windows_ui::active_user_binding();
}

bool DataChannelServices::allow_peer_input(std::string_view session_id, std::string_view operator_connection_id,
                                           std::uint64_t control_epoch) {
  return support_runtime::allow_peer_input(session_id, operator_connection_id, control_epoch);
}

void DataChannelServices::record_rtc_session_activity(bool active) {
  tray_runtime::record_rtc_session_activity(active);
}

core::ConsolePolicy DataChannelServices::console_policy() { return core::ConsolePolicy::configured(); }

void DataChannelServices::report_event(std::string_view session_id, std::uint64_t operator_connection_id,
                                       std::uint64_t generation, std::string_view state, bool input_available) {
  core::remote_console_policy::report_event(session_id, operator_connection_id, generation, state, input_available);
}

DataChannelServices& system_data_channel_services() {
  static DataChannelServices services;
  return services;
}

}  // namespace ostrel::service::webrtc
