// Stand-ins for the administration program's operations that are not built
// yet: the identity confirmation, the Gateway check and the temporary
// override, the live log window, the log bundle export, the console
// commands and the tray icon. Each answers with its operation's failure
// text, never with success, so no one takes a missing operation for a
// finished one. Blocking calls run on the caller's worker thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ostrel/platform/result.hpp"
#include "ostrel/platform/window.hpp"

namespace ostrel::admin_ui::pending {

// Button 103: the identity change's error.
Status<std::string> apply_url(std::string_view url, std::string_view typed_fingerprint);
// Button 126, after the priority was read: the check's text (an error).
std::string check_signed_gateway_candidates(std::string_view url, std::string_view device_id, std::uint16_t priority);
// Buttons 128 and 129: the override's text (an error).
std::string apply_local_gateway_override(std::string_view url, bool clear);
// Button 106: shows the log window's failure.
void open_log_window(platform::window::Hwnd owner);
// Button 108: the export's error.
std::string export_log_bundle();
// "service ..." and "export-log-bundle ...": the exit code, the failure on
// standard error.
int run_service_cli(const std::vector<std::string>& arguments);
int run_log_bundle_cli(const std::vector<std::string>& arguments);
// "--tray": a hidden window of the tray's class, ended by WM_CLOSE (the
// service's tray supervisor closes trays that way); no icon is shown.
int run_tray();

}  // namespace ostrel::admin_ui::pending
