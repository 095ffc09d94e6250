#include "admin_ui/seams/pending_operations.hpp"

#include <iostream>

#include "admin_ui/program_entry.hpp"

namespace ostrel::admin_ui::pending {

namespace win = platform::window;

Status<std::string> apply_url(std::string_view, std::string_view) {
  return fail(std::string("Could not securely reach the Admin identity bundle endpoint."));
}

std::string check_signed_gateway_candidates(std::string_view, std::string_view, std::uint16_t) {
  return "The URL must point to a reachable Ostrel Agent Gateway, not the Admin web interface.";
}

std::string apply_local_gateway_override(std::string_view, bool clear) {
  if (clear) return "No local Gateway override is active.";
  return "Override not saved. TLS/Gateway health: unknown; authenticated Admin roundtrip: unknown.";
}

void open_log_window(win::Hwnd) { message("Could not open the local log window.", win::kMbIconWarning); }

std::string export_log_bundle() { return "Could not create a new local ZIP: the log bundle export is not available."; }

int run_service_cli(const std::vector<std::string>&) {
  std::cerr << (process_is_elevated() ? "Service administration is not available."
                                      : "Service administration requires an elevated command prompt.")
            << '\n';
  return 1;
}

int run_log_bundle_cli(const std::vector<std::string>&) {
  std::cerr << (process_is_elevated() ? "Log bundle export failed: the log bundle export is not available."
                                      : "Log bundle export requires an elevated command prompt.")
            << '\n';
  return 1;
}

namespace {

win::LResult tray_proc(win::Hwnd window, std::uint32_t message_id, win::WParam wparam, win::LParam lparam) {
  if (message_id == win::kWmDestroy) {
    win::post_quit_message(0);
    return 0;
  }
  return win::def_window_proc(window, message_id, wparam, lparam);
}

}  // namespace

int run_tray() {
  win::WindowClass window_class;
  window_class.proc = tray_proc;
  window_class.instance = win::get_module_handle(nullptr);
  window_class.class_name = u"OstrelAgentTrayWindow";
  if (win::register_class_ex(window_class) == 0) return 36;
  const win::Hwnd window = win::create_window_ex(0, window_class.class_name, u"Ostrel Agent", 0, 0, 0, 0, 0,
                                                 win::kNoWindow, 0, window_class.instance, nullptr);
  if (window == win::kNoWindow) return 37;
  win::Msg msg;
  while (win::get_message(&msg, win::kNoWindow, 0, 0) > 0) {
    win::translate_message(msg);
    win::dispatch_message(msg);
  }
  return 0;
}

}  // namespace ostrel::admin_ui::pending
