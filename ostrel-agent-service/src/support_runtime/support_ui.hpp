// The support window process: the service executable started with
// "--support-ui" in the console user's session under the user's token. It
// reads one request line on standard input, checks it, checks that it runs
// as the bound console user on the interactive desktop, shows one window,
// checks again and writes one reply line on standard output. It keeps no
// state, writes no file, logs nothing and writes nothing to standard error.
// Single-threaded: the whole process is one call of run_ui_stdio.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "ostrel/platform/result.hpp"
#include "support_runtime/ui_protocol.hpp"

namespace ostrel::service::support_runtime {

// The child's reading form of a request line (the parent writes it through
// UiRequestEnvelope). `kind` is checked after reading.
struct UiRequest {
  std::string kind;
  std::string nonce;
  UiScope scope;
  std::string grant_digest;
  std::string user_binding;
};

// One request object (the line without its line feed; JSON white space
// around it allowed): the five members in any order, all required, nothing
// else; the scope tagged by its own "scope" member, "support" with exactly a
// grant (read strictly) or "screenshot" with exactly `request_id` and
// `expires_at_ms`.
[[nodiscard]] Result<UiRequest, core::json::Error> parse_ui_request(std::string_view text);

// A screenshot scope's id is 1 to 128 safe identifier bytes and it expires
// after `now_ms` and at most 8 hours later; a support scope's grant passes
// validate_grant against its own room.
bool valid_ui_scope(const UiScope& scope, std::uint64_t now_ms);

// The reply line: {"decision":..,"grant_digest":..,"nonce":..} (keys in
// sorted order, compact) and one line feed.
[[nodiscard]] Result<std::string, core::json::Error> ui_response_line(std::string_view nonce,
                                                                      std::string_view grant_digest,
                                                                      UiDecision decision);
// Writes the reply line to standard output and flushes it: 0, or 1 on any
// error (nothing is retried).
int write_ui_response(std::string_view nonce, std::string_view grant_digest, UiDecision decision);

// What the child consults besides its request: the console checks before
// and after the window, the window itself and the clock. system_ui_steps()
// is the real world; tests replace parts.
struct UiSteps {
  std::function<bool()> active_console_user;                  // current_process_is_active_console_user
  std::function<std::optional<std::string>()> user_binding;   // active_user_binding
  std::function<bool()> interactive_desktop;                  // interactive_desktop_current
  std::function<std::uint32_t(const UiScope&, bool status)> show_window;  // render_window's outcome
  std::function<std::uint64_t()> now_ms;
};
UiSteps system_ui_steps();

// The answer to one request line (its bytes before the line feed): nothing
// when the line is refused (the child then writes nothing and fails),
// otherwise the decision to reply with. `request` receives the parsed line.
std::optional<UiDecision> answer_ui_request(std::string_view line, const UiSteps& steps, UiRequest* request);

// The whole child: true when a reply line was written and flushed (exit
// status 0), false otherwise (1).
bool run_ui_stdio();

}  // namespace ostrel::service::support_runtime
