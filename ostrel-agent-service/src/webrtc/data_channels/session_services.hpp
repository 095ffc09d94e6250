// What the data-channel dispatcher, the held-input release and the desktop
// reports consult outside the session: the clocks, the console user's
// binding, the support runtime's peer-input gate, the tray's live-session
// lease, the console policy and the desktop audit event.
// system_data_channel_services() is the real world; tests derive from
// DataChannelServices to replace a part. Called on the input worker's thread
// and, for the binding, on the active-desktop operation threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "policy/console_policy.hpp"

namespace ostrel::service::webrtc {

class DataChannelServices {
 public:
  virtual ~DataChannelServices() = default;
  // Unix milliseconds, 0 before 1970.
  virtual std::uint64_t now_ms();
  virtual std::chrono::steady_clock::time_point monotonic_now();
  virtual std::optional<std::string> active_user_binding();
  virtual bool allow_peer_input(std::string_view session_id, std::string_view operator_connection_id,
                                std::uint64_t control_epoch);
  virtual void record_rtc_session_activity(bool active);
  virtual core::ConsolePolicy console_policy();
  virtual void report_event(std::string_view session_id, std::uint64_t operator_connection_id,
                            std::uint64_t generation, std::string_view state, bool input_available);
};

DataChannelServices& system_data_channel_services();

}  // namespace ostrel::service::webrtc
