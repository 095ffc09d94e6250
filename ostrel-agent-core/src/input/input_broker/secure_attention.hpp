// The secure attention sequence (Ctrl+Alt+Del) raised by the service with
// SendSAS from "sas.dll", only as LocalSystem in session 0 and only where the
// machine's policy lets services generate it. Runs on the service's
// input-command worker thread.
#pragma once

#include "base/clock.hpp"
#include "input/input_control/input_command.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::core::input_broker {

inline constexpr const char16_t* kSoftwareSasGenerationKey =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
inline constexpr const char16_t* kSoftwareSasGenerationValue = u"SoftwareSASGeneration";

// The calling thread does not impersonate, and the process token is
// LocalSystem's in session 0.
bool is_secure_attention_service_context();

// Injected (the command's ids, no reason), or Expired, UnsupportedDesktop or
// SendInputFailed.
Result<input_control::CommandAck, input_control::CommandFailure> raise_secure_attention(
    const input_control::KeyCommand& command, const WallClock& wall);

}  // namespace ostrel::core::input_broker
