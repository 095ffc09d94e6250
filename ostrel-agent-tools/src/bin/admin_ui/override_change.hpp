// The temporary Gateway override of the Connection page: a candidate checked
// as the agent would check it, pinned for 24 hours (or the pin cleared), the
// service restarted and the change confirmed by the restarted service's own
// selection and a new authenticated heartbeat; unconfirmed, the previous
// override comes back with its previous expiry and the service restarts
// once more.
//
// Blocks for minutes (a restart and a heartbeat wait); a worker thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.hpp"

namespace ostrel::admin_ui {

inline constexpr std::uint64_t kOverrideLifetimeMs = 86'400'000;
inline constexpr std::string_view kNoOverrideActive = "No local Gateway override is active.";

struct OverrideOutcome {
  bool error = false;
  std::string text;
};

// Sets the override to the typed URL, or clears it (the URL is ignored).
OverrideOutcome apply_local_gateway_override(std::string_view url_text, bool clear);
OverrideOutcome apply_local_gateway_override(std::string_view url_text, bool clear, const core::Clocks& clocks);

}  // namespace ostrel::admin_ui
