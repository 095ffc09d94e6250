#include "support_runtime/windows_ui.hpp"

#include <mutex>

#include "base/encoding.hpp"
#include "ostrel/platform/random.hpp"
#include "ostrel/platform/sessions.hpp"
#include "ostrel/platform/system_info.hpp"
#include "support_runtime/window_launcher.hpp"
#include "support_runtime/user_binding.hpp"

namespace ostrel::service::support_runtime::windows_ui {
namespace {

std::mutex g_launcher_mutex;
WindowLauncher g_launcher;

Result<std::string, std::string> launch(const WindowLaunch& launch) {
  WindowLauncher launcher;
  {
    std::lock_guard lock(g_launcher_mutex);
    launcher = g_launcher;
  }
  return launcher ? launcher(launch) : launch_support_window(launch);
}

// The window's reply to one request: approve, deny, or an error code.
Result<bool, std::string> read_answer(std::string_view output, const UiRequestEnvelope& sent) {
  if (output.empty() || output.size() > kMaxUiLineBytes || output.back() != '\n') {
    return fail(std::string(kUiUnavailable));
  }
  auto response = parse_ui_response(output.substr(0, output.size() - 1));
  if (!response || response->nonce != sent.nonce || response->grant_digest != sent.grant_digest) {
    return fail(std::string(kUiUnavailable));
  }
  switch (response->decision) {
    case UiDecision::kApprove:
      return true;
    case UiDecision::kDeny:
      return false;
    case UiDecision::kUnavailable:
      return fail(std::string(kConfirmationUnavailable));
    case UiDecision::kStop:
      break;
  }
  return fail(std::string(kUiUnavailable));
}

}  // namespace

std::optional<std::string> random_nonce() { return core::encoding::hex_lower(platform::random_bytes(16)); }

void set_window_launcher_for_testing(WindowLauncher launcher) {
  std::lock_guard lock(g_launcher_mutex);
  g_launcher = std::move(launcher);
}

Result<bool, std::string> request(const UiScope& scope, std::string_view grant_digest,
                                  std::string_view expected_binding) {
  auto executable = platform::current_executable_path();
  if (!executable) return fail(std::string(kUiUnavailable));
  const std::uint32_t session = platform::sessions::active_console_session_id();
  if (session == 0 || session == platform::sessions::kNoConsoleSession) {
    return fail(std::string(kConfirmationUnavailable));
  }
  if (active_user_binding() != std::optional<std::string>(expected_binding)) {
    return fail(std::string(kConfirmationUnavailable));
  }
  auto nonce = random_nonce();
  if (!nonce) return fail(std::string(kUiUnavailable));
  UiRequestEnvelope envelope{UiRequestKind::kConfirm, &scope, std::move(*nonce), std::string(grant_digest),
                             expected_binding};
  auto line = ui_request_text(envelope);
  if (!line) return fail(std::string(kUiUnavailable));
  line->push_back('\n');

  auto output = launch(WindowLaunch{*executable, session, expected_binding, *line, scope_deadline_ms(scope)});
  if (!output) return fail(std::move(output).error());
  auto answer = read_answer(*output, envelope);
  if (!answer) return answer;
  // The question counts only for the logon it was asked of.
  if (active_user_binding() != std::optional<std::string>(expected_binding)) {
    return fail(std::string(kConfirmationUnavailable));
  }
  return answer;
}

}  // namespace ostrel::service::support_runtime::windows_ui
