// The support window's request line on any bytes: the child's reader and
// its checks, with the console checks passing and no window shown. A line
// the reader accepts must write back (in the parent's form) to a line that
// reads as the same request, and a refused line must never reach a window.
#include <cstdint>

#include "fuzz_support.hpp"
#include "support_runtime/support_ui.hpp"
#include "support_runtime/support_window.hpp"

namespace {

namespace sr = ostrel::service::support_runtime;

constexpr std::uint64_t kNow = 1'700'000'000'000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line = ostrel::fuzz::as_text(data, size);
  int windows = 0;
  sr::UiSteps steps;
  steps.active_console_user = [] { return true; };
  steps.user_binding = [] { return std::optional<std::string>(std::string(64, 'b')); };
  steps.interactive_desktop = [] { return true; };
  steps.show_window = [&](const sr::UiScope&, bool) {
    ++windows;
    return sr::windows_ui::kOutcomeApprove;
  };
  steps.now_ms = [] { return kNow; };

  sr::UiRequest request;
  const auto decision = sr::answer_ui_request(line, steps, &request);
  OSTREL_FUZZ_CHECK(decision.has_value() || windows == 0);
  if (decision) {
    (void)sr::windows_ui::window_body(request.scope, request.kind == "status");
    auto reply = sr::ui_response_line(request.nonce, request.grant_digest, *decision);
    OSTREL_FUZZ_CHECK(reply.ok());
  }

  auto parsed = sr::parse_ui_request(line);
  if (!parsed) return 0;
  const sr::UiRequestKind kind = parsed->kind == "status" ? sr::UiRequestKind::kStatus : sr::UiRequestKind::kConfirm;
  if (parsed->kind != "status" && parsed->kind != "confirm") return 0;
  sr::UiRequestEnvelope envelope{kind, &parsed->scope, parsed->nonce, parsed->grant_digest, parsed->user_binding};
  auto written = sr::ui_request_text(envelope);
  OSTREL_FUZZ_CHECK(written.ok());
  auto reread = sr::parse_ui_request(*written);
  OSTREL_FUZZ_CHECK(reread.ok());
  OSTREL_FUZZ_CHECK(reread->kind == parsed->kind && reread->nonce == parsed->nonce &&
                    reread->scope == parsed->scope && reread->grant_digest == parsed->grant_digest &&
                    reread->user_binding == parsed->user_binding);
  return 0;
}
