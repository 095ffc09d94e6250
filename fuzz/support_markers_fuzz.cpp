// The small readers of the support runtime on any text: the support
// window's reply line, the screenshot prompt marker and the live-session
// lease. What reads as a marker or a lease writes back to a text that reads
// the same.
#include <cstdint>

#include "fuzz_support.hpp"
#include "support_runtime/screenshot_consent.hpp"
#include "support_runtime/ui_protocol.hpp"
#include "tray_runtime/session_activity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::service;
  const std::string_view text = ostrel::fuzz::as_text(data, size);
  if (auto reply = support_runtime::parse_ui_response(text)) {
    (void)support_runtime::to_string(reply->decision);
  }
  if (auto marker = support_runtime::parse_screenshot_prompt_marker(text)) {
    auto again = support_runtime::parse_screenshot_prompt_marker(support_runtime::screenshot_prompt_marker_text(*marker));
    OSTREL_FUZZ_CHECK(again.ok() && *again == *marker);
  }
  if (auto lease = tray_runtime::parse_lease(text)) {
    auto again = tray_runtime::parse_lease(tray_runtime::lease_text(lease->active_until_ms));
    OSTREL_FUZZ_CHECK(again.ok() && again->active_until_ms == lease->active_until_ms);
  }
  return 0;
}
