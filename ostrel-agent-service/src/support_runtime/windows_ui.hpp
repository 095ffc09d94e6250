// Consent questions to the console user through the support window: the
// window is the service executable in its "--support-ui" role, started in
// the console session under the user's unelevated token; it reads one
// request line and answers with one reply line. `request` checks the
// console user's binding before and after the question and accepts only a
// reply that echoes the request's nonce and digest.
//
// Called by grant acceptance and screenshot consent in the capture helper;
// blocks the calling thread until the window has ended or the wait ran out.
// Holds no lock and keeps no state between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/platform/result.hpp"
#include "support_runtime/ui_protocol.hpp"

namespace ostrel::service::support_runtime::windows_ui {

inline constexpr std::string_view kUiUnavailable = "support_ui_unavailable";
inline constexpr std::string_view kConfirmationUnavailable = "local_confirmation_unavailable";

// One consent question: true for approve, false for deny, or
// kConfirmationUnavailable (no console user, another one, the window could
// not ask) or kUiUnavailable (the window did not start, did not answer in
// time or answered with something unusable).
[[nodiscard]] Result<bool, std::string> request(const UiScope& scope, std::string_view grant_digest,
                                                std::string_view expected_binding);

// 16 bytes of the system's secure random source as 32 lowercase hexadecimal
// digits; nothing when the source fails.
std::optional<std::string> random_nonce();

// What starting one window needs: the executable (run with "--support-ui"),
// the console session whose user it runs as, the binding that user's launch
// token must have, the whole request line (with its line feed) for the
// child's standard input, and the scope's deadline (Unix ms) after which the
// window is ended.
struct WindowLaunch {
  std::filesystem::path executable;
  std::uint32_t session_id = 0;
  std::string_view expected_binding;
  std::string_view request_line;
  std::uint64_t deadline_ms = 0;
};

// Starts the window as the session's user, writes the request line, waits
// until the child ends (at most until the deadline and 60 s) and returns
// what it wrote to its standard output: up to and including the first line
// feed, at most 16,385 bytes. Errors: kConfirmationUnavailable when the
// session's user or launch token does not fit the binding, kUiUnavailable
// for everything else (the child is ended on every path).
using WindowLauncher = std::function<Result<std::string, std::string>(const WindowLaunch&)>;

// Tests: answers every window with `launcher` instead of starting one; an
// empty function restores the real launcher. Not for concurrent use with
// `request`.
void set_window_launcher_for_testing(WindowLauncher launcher);

}  // namespace ostrel::service::support_runtime::windows_ui
