#include "admin_ui/main_window.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "admin_ui/console_commands.hpp"
#include "admin_ui/control_ids.hpp"
#include "admin_ui/gateway_check.hpp"
#include "admin_ui/identity_change.hpp"
#include "admin_ui/log_window.hpp"
#include "admin_ui/override_change.hpp"
#include "admin_ui/program_entry.hpp"
#include "admin_ui/service_changes.hpp"
#include "admin_ui/theme.hpp"
#include "admin_ui/window_state.hpp"
#include "base/encoding.hpp"
#include "ostrel/platform/common_dialogs.hpp"
#include "ostrel/platform/utf16.hpp"

namespace ostrel::admin_ui {

namespace defender = core::defender;
namespace tray = core::tray;
namespace cd = platform::common_dialogs;

namespace {

struct IdentityResult {
  Status<std::string> outcome;
};
struct GatewayResult {
  bool error = false;
  std::string text;
  // An override's result ends the override's running mark; a check's never
  // does (an override may have started while the check ran).
  bool from_override = false;
};
struct ExportResult {
  std::optional<std::string> error;
  std::size_t entries = 0;
  bool omissions = false;
};
struct ServiceResult {
  bool ok = false;
  std::string text;
};

std::mutex g_hooks_mutex;
WorkerLauncher g_launcher;
WindowOperations g_operations;

WindowOperations operations() {
  std::lock_guard lock(g_hooks_mutex);
  WindowOperations ops = g_operations;
  if (!ops.refresh) ops.refresh = [] { return status_rows(); };
  if (!ops.toggle_diagnostics) ops.toggle_diagnostics = [] { return toggle_verbose_diagnostics(); };
  if (!ops.restart_service) ops.restart_service = [] { return restart_service(); };
  return ops;
}

// Posts the payload; on failure it is freed here.
template <typename T>
bool post_result(win::Hwnd window, std::uint32_t message_id, std::unique_ptr<T> payload) {
  T* raw = payload.release();
  if (win::post_message(window, message_id, 0, reinterpret_cast<win::LParam>(raw))) return true;
  delete raw;
  return false;
}

template <typename T>
std::unique_ptr<T> take_payload(win::LParam lparam) {
  return std::unique_ptr<T>(reinterpret_cast<T*>(lparam));
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int32_t clamp32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

const char* on_off(const std::optional<bool>& value) { return !value ? "Unknown" : *value ? "On" : "Off"; }

void set_rows_refreshing(win::Hwnd window) {
  set_control_text(window, ids::kBanner, kRefreshingText);
  for (int id = ids::kRowService; id <= ids::kOwnerAdmin; ++id) set_control_text(window, id, kRefreshingText);
}

void set_enabled(win::Hwnd window, std::initializer_list<int> controls, bool enable) {
  for (int id : controls) enable_control(window, id, enable);
}

constexpr std::initializer_list<int> kIdentityControls = {ids::kGatewayUrl,      ids::kUseFor24Hours,
                                                          ids::kClearOverride,   ids::kCheckGateways,
                                                          ids::kTypedFingerprint, ids::kApplyIdentity,
                                                          ids::kReviewIdentity,  ids::kPageOverview,
                                                          ids::kPageConnection,  ids::kPageIdentity,
                                                          ids::kPageDiagnostics};
constexpr std::initializer_list<int> kOverrideControls = {ids::kGatewayUrl, ids::kUseFor24Hours, ids::kClearOverride,
                                                          ids::kCheckGateways, ids::kApplyIdentity};

void start_identity_change(win::Hwnd window) {
  WindowState& state = window_state();
  if (state.gateway_busy || state.service_busy || state.identity_busy) return;
  state.identity_busy = true;
  const std::string url = control_text(window, ids::kGatewayUrl);
  const std::string typed = normalize_fingerprint(control_text(window, ids::kTypedFingerprint));
  set_enabled(window, kIdentityControls, false);
  set_control_text(window, ids::kBanner, "Verifying identity and reconnecting the service…");
  set_control_text(window, ids::kIdentityStatus, "Verifying identity and reconnecting the service…");
  const bool started = launch_worker([window, url, typed] {
    auto result = std::make_unique<IdentityResult>();
    result->outcome = apply_url(url, typed);
    post_result(window, kWmIdentityResult, std::move(result));
  });
  if (!started) {
    auto result = std::make_unique<IdentityResult>();
    result->outcome = fail(std::string(kWorkerNotStarted));
    window_proc(window, kWmIdentityResult, 0, reinterpret_cast<win::LParam>(result.release()));
  }
}

void start_gateway_check(win::Hwnd window) {
  WindowState& state = window_state();
  if (state.identity_busy || state.gateway_busy) return;
  const std::string url = control_text(window, ids::kGatewayUrl);
  const std::string priority_text = control_text(window, ids::kPriority);
  const auto ui = stored_ui_state();
  const std::string device_id = ui ? ui->device_id : std::string();
  set_control_text(window, ids::kCheckResult, "Checking HTTPS Gateway health and Admin roundtrip…");
  const bool started = launch_worker([window, url, priority_text, device_id] {
    auto result = std::make_unique<GatewayResult>();
    result->error = true;
    if (const auto priority = parse_priority(priority_text)) {
      auto report = check_signed_gateway_candidates(url, device_id, *priority);
      result->error = !report.ok();
      result->text = report ? std::move(report).value() : std::move(report).error();
    } else {
      result->text = "Priority must be an integer from 0 to 65535.";
    }
    post_result(window, kWmGatewayResult, std::move(result));
  });
  if (!started) set_control_text(window, ids::kCheckResult, "Operation failed\r\n" + std::string(kWorkerNotStarted));
}

void start_override(win::Hwnd window, bool clear) {
  WindowState& state = window_state();
  if (state.identity_busy || state.service_busy) return;
  if (state.gateway_busy.exchange(true)) return;
  const std::string url = clear ? std::string() : control_text(window, ids::kGatewayUrl);
  set_enabled(window, kOverrideControls, false);
  set_control_text(window, ids::kCheckResult,
                   clear ? "Clearing the local override and restarting the service…"
                         : "Verifying the candidate, saving a 24-hour override, and restarting the service…");
  const bool started = launch_worker([window, url, clear] {
    auto result = std::make_unique<GatewayResult>();
    result->from_override = true;
    OverrideOutcome outcome = apply_local_gateway_override(url, clear);
    result->error = outcome.error;
    result->text = std::move(outcome.text);
    if (!post_result(window, kWmGatewayResult, std::move(result))) window_state().gateway_busy = false;
  });
  if (!started) {
    auto result = std::make_unique<GatewayResult>();
    result->from_override = true;
    result->error = true;
    result->text = std::string(kWorkerNotStarted);
    window_proc(window, kWmGatewayResult, 0, reinterpret_cast<win::LParam>(result.release()));
  }
}

// The save dialog's answer: a path, nothing for a cancel, or its error.
struct SavePick {
  std::optional<std::string> path;
  std::uint32_t error = 0;
};

SavePick pick_export_path(win::Hwnd owner) {
  std::u16string buffer(32768, u'\0');
  static constexpr char16_t kInitial[] = u"ostrel-agent-logs.zip";
  std::copy(std::begin(kInitial), std::end(kInitial), buffer.begin());
  static constexpr char16_t kFilter[] = u"ZIP archive (*.zip)\0*.zip\0All files (*.*)\0*.*\0";
  cd::OpenFileName ofn;
  ofn.owner = owner;
  ofn.title = u"Export Ostrel Agent log bundle";
  ofn.filter = kFilter;
  ofn.filter_index = 1;
  ofn.def_ext = u"zip";
  ofn.file = buffer.data();
  ofn.max_file = static_cast<std::uint32_t>(buffer.size());
  ofn.flags = cd::kOfnOverwritePrompt | cd::kOfnPathMustExist;
  SavePick pick;
  if (cd::get_save_file_name(&ofn)) {
    pick.path = platform::utf16::to_utf8_lossy(std::u16string_view(buffer.c_str()));
  } else {
    pick.error = cd::comm_dlg_extended_error();
  }
  return pick;
}

void start_log_bundle_export(win::Hwnd window) {
  WindowState& state = window_state();
  if (state.export_busy) return;
  const SavePick pick = pick_export_path(window);
  if (!pick.path) {
    if (pick.error != 0) {
      char code[16];
      std::snprintf(code, sizeof code, "0x%X", pick.error);
      message("Could not open the save dialog (Windows error " + std::string(code) + ").", win::kMbIconWarning);
    }
    return;
  }
  if (state.export_busy.exchange(true)) return;
  state.export_target = window;
  enable_control(window, ids::kExportBundle, false);
  set_control_text(window, ids::kExportStatus, "Exporting log bundle… Please keep this window open.");
  const bool started = launch_worker([window, path = *pick.path] {
    auto result = std::make_unique<ExportResult>();
    auto exported = export_log_bundle(path);
    if (exported) {
      result->entries = exported->entries;
      result->omissions = exported->omissions;
    } else {
      result->error = std::move(exported).error();
    }
    // Only to the window that asked, while it lives; else the mark is ours.
    const bool posted = win::is_window(window) && window_state().export_target == window &&
                        post_result(window, kWmExportResult, std::move(result));
    if (!posted) window_state().export_busy = false;
  });
  if (!started) {
    auto result = std::make_unique<ExportResult>();
    result->error = std::string(kWorkerNotStarted);
    window_proc(window, kWmExportResult, 0, reinterpret_cast<win::LParam>(result.release()));
  }
}

void switch_tray_icon(win::Hwnd window) {
  const WindowState& state = window_state();
  if (state.identity_busy || state.gateway_busy) return;
  std::string error;
  if (auto directory = local_tray_directory(); !directory) {
    error = std::move(directory).error();
  } else if (auto enabled = tray::local_enabled(*directory); !enabled) {
    error = std::move(enabled).error();
  } else if (auto saved = tray::save_local_enabled(*directory, !*enabled); !saved) {
    error = std::move(saved).error();
  }
  if (!error.empty()) message("Could not save the local tray preference. " + error, win::kMbIconWarning);
  update_tray_controls(window);
}

void on_identity_result(win::Hwnd window, std::unique_ptr<IdentityResult> result) {
  window_state().identity_busy = false;
  set_enabled(window, kIdentityControls, true);
  if (!result->outcome) {
    set_control_text(window, ids::kIdentityStatus, "Apply failed. Review the message for details.");
    message(result->outcome.error(), win::kMbIconWarning);
    return;
  }
  if (auto state = load_state()) {
    store_ui_state(*state);
    update_state_controls(window, *state);
  }
  set_control_text(window, ids::kTypedFingerprint, "");
  start_refresh(window);
  message("Admin identity saved and Ostrel Agent restarted.", win::kMbIconInformation);
}

void show_coverage(win::Hwnd window, const defender::DefenderStatus& status) {
  const int path_rows[] = {ids::kPathServiceHost, ids::kPathProvisioner, ids::kPathAdmin};
  const int owner_rows[] = {ids::kOwnerServiceHost, ids::kOwnerProvisioner, ids::kOwnerAdmin};
  for (std::size_t i = 0; i < 3 && i < status.targets.size(); ++i) {
    const defender::DefenderTargetCoverage& target = status.targets[i];
    const char* match = target.coverage == defender::ExclusionCoverage::kExact   ? "Exact configured path"
                        : target.coverage == defender::ExclusionCoverage::kBroad ? "Broad configured path"
                        : target.coverage == defender::ExclusionCoverage::kNone  ? "No matching path observed"
                                                                                 : "Unknown";
    set_control_text(window, path_rows[i], match);
    set_control_text(window, owner_rows[i],
                     !target.installer_owned  ? "Ownership unknown"
                     : *target.installer_owned ? "Installer-managed"
                                               : "Not installer-managed");
  }
}

void on_status_result(win::Hwnd window, std::unique_ptr<RefreshStatus> status) {
  set_control_text(window, ids::kBanner, banner_text(*status));
  set_control_text(window, ids::kRowService, status->service);
  set_control_text(window, ids::kRowConsole, status->console_session);
  set_control_text(window, ids::kRowCredentials, status->credentials);
  set_control_text(window, ids::kRowConnection, status->control_connection);
  set_control_text(window, ids::kRowGateway, status->gateway_reachability);
  set_control_text(window, ids::kCardService, status->service);
  set_control_text(window, ids::kCardHeartbeat, status->control_connection);
  set_control_text(window, ids::kCardConsole, status->console_session);
  const auto ui = stored_ui_state();
  set_control_text(window, ids::kCardIdentity, ui ? ui->admin_signing_key_id : std::string());
  for (int id : {ids::kCardService, ids::kCardHeartbeat, ids::kCardConsole, ids::kCardIdentity}) {
    const win::Hwnd card = win::get_dlg_item(window, id);
    win::invalidate_rect(card, nullptr, true);
    win::update_window(card);
  }
  const DefenderRows rows = defender_rows(status->defender);
  set_control_text(window, ids::kDefenderProtection, rows.protection);
  set_control_text(window, ids::kDefenderTamper, rows.tamper);
  set_control_text(window, ids::kDefenderExclusions, rows.exclusions);
  show_coverage(window, status->defender);
  set_control_text(window, ids::kVersionLine, "Ostrel Agent  " + status->installed_version);
  const auto list = read_environment();
  set_control_text(window, ids::kDiagnosticsSwitch,
                   list && verbose_diagnostics_enabled(*list) ? "Disable detailed media diagnostics"
                                                              : "Enable detailed media diagnostics");
}

void on_gateway_result(win::Hwnd window, std::unique_ptr<GatewayResult> result) {
  WindowState& state = window_state();
  if (result->from_override && state.gateway_busy.exchange(false)) set_enabled(window, kOverrideControls, true);
  set_control_text(window, ids::kCheckResult, result->error ? "Operation failed\r\n" + result->text : result->text);
}

void on_export_result(win::Hwnd window, std::unique_ptr<ExportResult> result) {
  WindowState& state = window_state();
  state.export_busy = false;
  state.export_target = win::kNoWindow;
  enable_control(window, ids::kExportBundle, true);
  const std::string count = std::to_string(result->entries);
  if (!result->error) {
    set_control_text(window, ids::kExportStatus,
                     result->omissions ? "Exported with omissions (" + count + " entries). Review manifest.json in the bundle."
                                       : "Log bundle exported (" + count + " entries).");
    return;
  }
  const std::string text = "Log bundle export failed: " + *result->error;
  set_control_text(window, ids::kExportStatus, text);
  message(text, win::kMbIconWarning);
}

void on_service_result(win::Hwnd window, std::unique_ptr<ServiceResult> result) {
  window_state().service_busy = false;
  set_control_text(window, ids::kServiceActionStatus,
                   result->ok ? result->text : "Service action failed. " + result->text);
  enable_control(window, ids::kDiagnosticsSwitch, true);
  enable_control(window, ids::kRestartService, true);
  start_refresh(window);
}

void on_command(win::Hwnd window, win::WParam wparam) {
  const int id = static_cast<int>(wparam & 0xFFFF);
  const auto code = static_cast<std::uint16_t>((wparam >> 16) & 0xFFFF);
  if (code == win::kEnSetFocus || code == win::kEnKillFocus) {
    if (auto frame = edit_frame(window, id)) win::invalidate_rect(*frame, nullptr, true);
    return;
  }
  WindowState& state = window_state();
  switch (id) {
    case ids::kApplyIdentity: start_identity_change(window); break;
    case ids::kRefresh: start_refresh(window); break;
    case ids::kOpenLog: open_log_window(window); break;
    case ids::kExportBundle: start_log_bundle_export(window); break;
    case ids::kPageOverview: show_page(window, 0); break;
    case ids::kPageConnection: show_page(window, 1); break;
    case ids::kPageIdentity:
    case ids::kReviewIdentity: show_page(window, 2); break;
    case ids::kPageDiagnostics: show_page(window, 3); break;
    case ids::kCheckGateways: start_gateway_check(window); break;
    case ids::kUseFor24Hours: start_override(window, false); break;
    case ids::kClearOverride: start_override(window, true); break;
    case ids::kAppearance:
      state.appearance = static_cast<Appearance>((static_cast<std::uint32_t>(state.appearance) + 1) % 3);
      refresh_appearance(window);
      break;
    case ids::kTraySwitch: switch_tray_icon(window); break;
    case ids::kDiagnosticsSwitch: start_service_action(window, true); break;
    case ids::kRestartService: start_service_action(window, false); break;
    default: break;
  }
}

}  // namespace

namespace layout {

Bounds place(const Bounds& bounds, std::int32_t client_width) {
  if (bounds.x <= 245) return bounds;
  const std::int64_t e = std::max<std::int64_t>(static_cast<std::int64_t>(client_width) - 310, 480);
  const std::int64_t x = bounds.x;
  const std::int64_t right = std::min<std::int64_t>(x + bounds.width, std::numeric_limits<std::int32_t>::max());
  const std::int64_t new_x = 278 + floor_div(e * (x - 264) + 370, 740);
  const std::int64_t new_right = floor_div(e * (right - 264) + 370, 740);
  Bounds placed = bounds;
  placed.x = clamp32(new_x);
  placed.width = clamp32(std::max<std::int64_t>(0, new_right - (new_x - 278)));
  return placed;
}

std::int32_t placed_y(int id, std::int32_t design_y, std::int32_t client_height) {
  if (id == ids::kAppearance) return std::max(client_height - 102, 470);
  if (id == ids::kVersionLine) return std::max(client_height - 46, 520);
  return design_y;
}

}  // namespace layout

void set_worker_launcher(WorkerLauncher launcher) {
  std::lock_guard lock(g_hooks_mutex);
  g_launcher = std::move(launcher);
}

bool launch_worker(std::function<void()> work) {
  WorkerLauncher launcher;
  {
    std::lock_guard lock(g_hooks_mutex);
    launcher = g_launcher;
  }
  if (launcher) return launcher(std::move(work));
  try {
    std::thread(std::move(work)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void set_window_operations(WindowOperations ops) {
  std::lock_guard lock(g_hooks_mutex);
  g_operations = std::move(ops);
}

win::LResult window_proc(win::Hwnd window, std::uint32_t message_id, win::WParam wparam, win::LParam lparam) {
  WindowState& state = window_state();
  switch (message_id) {
    case win::kWmDestroy:
      state.export_target = win::kNoWindow;
      win::kill_timer(window, kTrayTimerId);
      forget_pages(window);
      forget_layout(window);
      forget_edit_frames(window);
      if (state.main_window == window) state.main_window = win::kNoWindow;
      win::post_quit_message(0);
      return 0;
    case win::kWmSize:
      resize_main_controls(window);
      return 0;
    case win::kWmClose:
      if (state.identity_busy || state.gateway_busy || state.export_busy) {
        message(kPleaseWait, win::kMbIconInformation);
        return 0;
      }
      return win::def_window_proc(window, message_id, wparam, lparam);
    case win::kWmEraseBkgnd:
      paint_background(window, static_cast<win::Hdc>(wparam), true);
      return 1;
    case win::kWmGetMinMaxInfo:
      reinterpret_cast<win::MinMaxInfo*>(lparam)->min_track_size = {kMinTrackWidth, kMinTrackHeight};
      return 0;
    case win::kWmDrawItem:
      return draw_item(reinterpret_cast<const win::DrawItemStruct*>(lparam));
    case win::kWmSysColorChange:
    case win::kWmSettingChange:
      refresh_appearance(window);
      return 0;
    case win::kWmTimer:
      if (wparam == kTrayTimerId) {
        update_tray_controls(window);
        return 0;
      }
      return win::def_window_proc(window, message_id, wparam, lparam);
    case win::kWmCtlColorEdit:
      return color_edit(static_cast<win::Hdc>(wparam), static_cast<win::Hwnd>(lparam));
    case win::kWmCtlColorBtn:
      return color_button(static_cast<win::Hdc>(wparam));
    case win::kWmCtlColorStatic: {
      const auto control = static_cast<win::Hwnd>(lparam);
      return color_static(static_cast<win::Hdc>(wparam), control, window,
                          edit_frame(window, win::get_dlg_ctrl_id(control)).has_value());
    }
    case win::kWmCommand:
      on_command(window, wparam);
      return 0;
    case kWmIdentityResult:
      on_identity_result(window, take_payload<IdentityResult>(lparam));
      return 0;
    case kWmStatusResult:
      on_status_result(window, take_payload<RefreshStatus>(lparam));
      return 0;
    case kWmGatewayResult:
      on_gateway_result(window, take_payload<GatewayResult>(lparam));
      return 0;
    case kWmExportResult:
      on_export_result(window, take_payload<ExportResult>(lparam));
      return 0;
    case kWmServiceResult:
      on_service_result(window, take_payload<ServiceResult>(lparam));
      return 0;
    default:
      return win::def_window_proc(window, message_id, wparam, lparam);
  }
}

void show_page(win::Hwnd window, std::uint32_t page) {
  window_state().current_page = page;
  const PageLists pages = page_lists(window);
  for (std::size_t index = 0; index < pages.size(); ++index) {
    if (index == page) continue;
    for (win::Hwnd control : pages[index]) win::show_window(control, win::kSwHide);
  }
  if (page < pages.size()) {
    for (win::Hwnd control : pages[page]) win::show_window(control, win::kSwShow);
  }
  set_control_text(window, ids::kPageOverview, "Overview");
  set_control_text(window, ids::kPageConnection, "Connection");
  set_control_text(window, ids::kPageIdentity, "Admin identity");
  set_control_text(window, ids::kPageDiagnostics, "Diagnostics");
}

void resize_main_controls(win::Hwnd window) {
  win::Rect client;
  if (!win::get_client_rect(window, &client)) return;
  for (const LaidOutControl& entry : laid_out_controls(window)) {
    const layout::Bounds placed = layout::place(entry.bounds, client.right - client.left);
    const int id = win::get_dlg_ctrl_id(entry.control);
    win::move_window(entry.control, placed.x, layout::placed_y(id, placed.y, client.bottom - client.top),
                     placed.width, placed.height, true);
  }
  win::redraw_window(window, nullptr, win::kRdwAllChildren | win::kRdwErase | win::kRdwInvalidate);
}

void start_refresh(win::Hwnd window) {
  set_rows_refreshing(window);
  auto refresh = operations().refresh;
  launch_worker([window, refresh] {
    post_result(window, kWmStatusResult, std::make_unique<RefreshStatus>(refresh()));
  });
}

void update_tray_controls(win::Hwnd window) {
  std::optional<bool> local;
  if (auto directory = local_tray_directory()) {
    if (auto enabled = tray::local_enabled(*directory)) local = *enabled;
  }
  Result<tray::TrayPublicStatus, std::string> status = fail(std::string());
  if (auto program_data = tray::program_data_directory()) status = tray::read_public_status(*program_data);
  set_control_text(window, ids::kTrayStatus, tray_status_text(status, unix_time_ms()));
  set_control_text(window, ids::kTraySwitch,
                   !local ? "Local tray icon: Unavailable" : *local ? "Local tray icon: On" : "Local tray icon: Off");
  enable_control(window, ids::kTraySwitch, local.has_value());
  win::invalidate_rect(win::get_dlg_item(window, ids::kTraySwitch), nullptr, true);
}

void start_service_action(win::Hwnd window, bool diagnostics) {
  WindowState& state = window_state();
  if (state.identity_busy || state.gateway_busy) return;
  if (state.service_busy.exchange(true)) return;
  enable_control(window, ids::kDiagnosticsSwitch, false);
  enable_control(window, ids::kRestartService, false);
  set_control_text(window, ids::kServiceActionStatus,
                   diagnostics ? "Saving diagnostics setting and restarting the Agent service…"
                               : "Restarting the Agent service…");
  const WindowOperations ops = operations();
  service_action_gate().begin();
  const bool started = launch_worker([window, diagnostics, ops] {
    auto result = std::make_unique<ServiceResult>();
    if (diagnostics) {
      auto outcome = ops.toggle_diagnostics();
      result->ok = outcome.ok();
      result->text = outcome ? *outcome : outcome.error();
    } else {
      result->ok = ops.restart_service();
      result->text = std::string(result->ok ? kRestartedText : kRestartFailedText);
    }
    if (!post_result(window, kWmServiceResult, std::move(result))) window_state().service_busy = false;
    service_action_gate().end();
  });
  if (!started) {
    service_action_gate().end();
    auto result = std::make_unique<ServiceResult>();
    result->text = std::string(kWorkerNotStarted);
    window_proc(window, kWmServiceResult, 0, reinterpret_cast<win::LParam>(result.release()));
  }
}

std::string banner_text(const RefreshStatus& status) {
  const std::string headline =
      heartbeat_status_is_connected(status.control_connection) ? "Connected to Control" : "Connection needs attention";
  return headline + "\n" + status.control_connection + "  ·  Service " + status.service;
}

DefenderRows defender_rows(const defender::DefenderStatus& status) {
  DefenderRows rows;
  if (status.query_state == defender::DefenderQueryState::kRead) {
    rows.protection = std::string("Antivirus: ") + on_off(status.antivirus_enabled) + "  ·  Real-time: " +
                      on_off(status.realtime_protection_enabled) + "  ·  Passive: " + on_off(status.passive_mode);
    rows.tamper = std::string("Tamper protection: ") + on_off(status.tamper_protected);
    if (status.exclusion_list_incomplete) {
      rows.exclusions = "Exclusion list visibility is incomplete; observed matches are shown below.";
    } else if (status.visible_exclusion_count) {
      rows.exclusions = std::to_string(*status.visible_exclusion_count) + " configured exclusion path(s) are visible.";
    } else {
      rows.exclusions = "Configured exclusion count is unknown.";
    }
    if (status.exclusion_list_truncated) rows.exclusions += " (visible list truncated)";
    return rows;
  }
  rows.protection = "Protection state: Unknown";
  rows.tamper = "Tamper protection: Unknown";
  switch (status.query_state) {
    case defender::DefenderQueryState::kUnavailable:
      rows.exclusions = "PowerShell unavailable; Defender details are unknown.";
      break;
    case defender::DefenderQueryState::kTimedOut:
      rows.exclusions = "Defender query timed out; Defender details are unknown.";
      break;
    case defender::DefenderQueryState::kNotOffered:
      rows.exclusions = "Defender status is available on Windows.";
      break;
    default:
      rows.exclusions = "Defender status could not be read; details are unknown.";
      break;
  }
  return rows;
}

std::string tray_status_text(const Result<tray::TrayPublicStatus, std::string>& status, std::uint64_t now_ms) {
  if (!status || !tray::public_status_fresh(*status, now_ms)) {
    return "Service tray status unavailable.\nThe local preference is saved separately.";
  }
  std::string_view policy;
  std::string_view state;
  switch (status->policy) {
    case tray::TrayPolicyMode::kInheritLocal:
      policy = "Use local setting";
      state = status->local_enabled ? "On" : "Off";
      break;
    case tray::TrayPolicyMode::kEnabled:
      policy = "Always on";
      state = "On";
      break;
    case tray::TrayPolicyMode::kDisabled:
      policy = "Always off";
      state = "Off";
      break;
  }
  std::string text = "Control policy: ";
  text += policy;
  text += "\nEffective tray icon: ";
  text += state;
  return text;
}

std::optional<std::uint16_t> parse_priority(std::string_view text) {
  const auto value = core::encoding::parse_unsigned(text, 65535);
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

}  // namespace ostrel::admin_ui
