#include "support_runtime/status_window.hpp"

#include <atomic>
#include <optional>
#include <system_error>

#include "base/encoding.hpp"
#include "base/json_writer.hpp"
#include "base/named_thread.hpp"
#include "base/polling.hpp"
#include "ostrel/platform/sessions.hpp"
#include "ostrel/platform/system_info.hpp"
#include "support_runtime/room_queries.hpp"
#include "support_runtime/runtime_config.hpp"
#include "support_runtime/stored_room.hpp"
#include "support_runtime/user_binding.hpp"
#include "support_runtime/window_launcher.hpp"
#include "trust/digest.hpp"

namespace ostrel::service::support_runtime {

void run_status_manager(const std::atomic<bool>& stop) {
  windows_ui::StatusManager manager(windows_ui::real_status_manager_world());
  manager.run(stop);
}

}  // namespace ostrel::service::support_runtime

namespace ostrel::service::support_runtime::windows_ui {
namespace {

namespace json = core::json;
using Clock = std::chrono::steady_clock;

Err<std::string> ui_unavailable() { return fail(std::string(kUiUnavailable)); }

bool usable_session(std::uint32_t session) { return session != 0 && session != platform::sessions::kNoConsoleSession; }

class UiStatusWindow final : public RunningStatusWindow {
 public:
  explicit UiStatusWindow(UiProcess process) : process_(std::move(process)) {}
  // The window (its job) ends first, which ends its output and so the reader.
  ~UiStatusWindow() override {
    process_.reset();
    (void)reader_.join();
  }
  bool ended() override { return process_->process().exit_status().has_value(); }
  void adopt_reader(core::NamedThread reader) { reader_ = std::move(reader); }

 private:
  std::optional<UiProcess> process_;
  core::NamedThread reader_;
};

// The one reply line of a window: read through an 8 KiB buffer, at most
// 16,385 bytes, up to and including the first line feed. Its end comes with
// the window's, which its job guarantees.
StatusReply read_status_reply(platform::PipeHandle& output) {
  std::string bytes;
  char buffer[8192];
  while (bytes.size() <= kMaxUiLineBytes && bytes.find('\n') == std::string::npos) {
    const std::size_t room = std::min(sizeof buffer, kMaxUiLineBytes + 1 - bytes.size());
    auto got = output.read(buffer, room);
    if (!got || *got == 0) return std::nullopt;
    bytes.append(buffer, *got);
  }
  const std::string line = reply_line(bytes);
  if (line.size() < 2 || line.size() > kMaxUiLineBytes || line.back() != '\n') return std::nullopt;
  auto response = parse_ui_response(std::string_view(line).substr(0, line.size() - 1));
  if (!response) return std::nullopt;
  return std::move(response).value();
}

}  // namespace

std::optional<std::string> status_grant_digest(const SupportGrant& grant, std::uint64_t highest_epoch,
                                               std::string_view user_binding) {
  json::Writer w;
  w.begin_array();
  write_support_grant(w, grant);
  w.number(highest_epoch).string(user_binding).end_array();
  auto text = std::move(w).finish();
  if (!text) return std::nullopt;
  return core::sha256_hex(core::encoding::as_bytes(*text));
}

std::optional<DesiredStatus> desired_status() {
  auto settings = config();
  if (!settings) return std::nullopt;
  const std::uint64_t now = now_ms();
  auto room = read_state((*settings)->state_path());
  if (!room || !room->has_value()) return std::nullopt;
  const PersistedControl& r = **room;
  auto policy = policy_flags();
  if (!policy || !policy->show_session_window_when_tray_active) return std::nullopt;
  if (!tray_icon_enabled((*settings)->state_directory)) return std::nullopt;

  const SupportGrant* grant = nullptr;
  const std::optional<std::string>* binding = nullptr;
  switch (r.decision) {
    case LocalDecision::kApproved:
      grant = &r.grant;
      binding = &r.user_binding;
      break;
    case LocalDecision::kPending:
      if (!r.view_grant) return std::nullopt;
      grant = &*r.view_grant;
      binding = &r.view_user_binding;
      break;
    case LocalDecision::kDenied:
    case LocalDecision::kStopped:
    case LocalDecision::kRevoked:
      return std::nullopt;
  }
  if (!binding->has_value()) return std::nullopt;
  if (grant->controller_kind == ControllerKind::kNone || grant->room_id != r.room_id || grant->expires_at_ms <= now ||
      grant->policy_revision != policy->revision ||
      grant->require_local_confirmation != policy->require_local_confirmation ||
      !grant->show_session_window_when_tray_active) {
    return std::nullopt;
  }
  if (active_user_binding() != **binding) return std::nullopt;
  auto digest = status_grant_digest(*grant, r.highest_epoch, **binding);
  if (!digest) return std::nullopt;
  return DesiredStatus{*grant, **binding, std::move(*digest), r.highest_epoch};
}

Result<StartedStatusWindow, std::string> start_status_window(const DesiredStatus& desired,
                                                              std::optional<std::filesystem::path> executable) {
  if (!executable) {
    auto own = platform::current_executable_path();
    if (!own) return ui_unavailable();
    executable = std::move(own).value();
  }
  const std::uint32_t session = platform::sessions::active_console_session_id();
  const std::uint32_t binding_session = platform::sessions::active_console_session_id();
  if (!usable_session(session) || !usable_session(binding_session)) return ui_unavailable();
  if (active_user_binding() != desired.user_binding) return ui_unavailable();
  auto user = platform::sessions::query_user_token(session);
  if (!user) return ui_unavailable();
  auto token = launch_token(*user);
  if (!token) return fail(std::move(token).error());
  if (token_binding(*token, session) != desired.user_binding) return ui_unavailable();
  auto environment = UserEnvironment::create(*token);
  if (!environment) return fail(std::move(environment).error());
  auto nonce = random_nonce();
  if (!nonce) return ui_unavailable();

  const UiScope scope = SupportScope{desired.grant};
  UiRequestEnvelope envelope{UiRequestKind::kStatus, &scope, *nonce, desired.grant_digest, desired.user_binding};
  auto line = ui_request_text(envelope);
  if (!line) return ui_unavailable();
  line->push_back('\n');
  auto window = spawn_ui(*executable, *token, *environment, *line);
  if (!window) return fail(std::move(window).error());
  if (window->output() == nullptr) return ui_unavailable();

  auto [sender, receiver] = make_channel<StatusReply>(1);
  auto output = std::make_shared<platform::PipeHandle>(window->take_output());
  auto running = std::make_unique<UiStatusWindow>(std::move(window).value());
  try {
    running->adopt_reader(core::NamedThread(std::string(kStatusReplyThread), [sender = sender, output] {
      StatusReply reply = read_status_reply(*output);
      output->close();
      // The manager may have let the window go already.
      (void)sender.try_send(std::move(reply));
    }));
  } catch (const std::system_error&) {
    // Without its reader the window is ended right here, with its job.
    return ui_unavailable();
  }
  return StartedStatusWindow{std::move(running), std::move(receiver), std::move(*nonce)};
}

StatusManagerWorld real_status_manager_world() {
  StatusManagerWorld w;
  w.desired = [] { return desired_status(); };
  w.start = [](const DesiredStatus& d) { return start_status_window(d); };
  w.user_binding = [] { return active_user_binding(); };
  w.stop_room = [](std::string_view room, std::uint64_t epoch) { (void)support_runtime::stop_room(room, epoch); };
  w.clock = core::system_clocks().monotonic;
  return w;
}

StatusManager::StatusManager(StatusManagerWorld world) : world_(std::move(world)), next_launch_(world_.clock->now()) {}

bool StatusManager::accept_stop(const Managed& managed, const StatusReply& reply) {
  if (!reply || reply->nonce != managed.nonce || reply->grant_digest != managed.desired.grant_digest ||
      reply->decision != UiDecision::kStop) {
    return false;
  }
  const auto now = world_.desired();
  if (!now || now->grant_digest != managed.desired.grant_digest) return false;
  if (world_.user_binding() != managed.desired.user_binding) return false;
  world_.stop_room(managed.desired.grant.room_id, managed.desired.highest_epoch);
  return true;
}

void StatusManager::close(bool hold_back) {
  if (managed_) held_digest_ = managed_->desired.grant_digest;
  managed_.reset();
  if (hold_back) next_launch_ = world_.clock->now() + kStatusRelaunchHoldBack;
}

void StatusManager::run_pass() {
  const std::optional<DesiredStatus> desired = world_.desired();
  if (managed_) {
    if (!desired || desired->grant_digest != managed_->desired.grant_digest) {
      managed_.reset();
    } else {
      StatusReply reply;
      const ReceiveStatus got = managed_->replies.try_receive(reply);
      if (got == ReceiveStatus::kReceived) {
        // Whatever the window said, unless it stopped the room, the next one
        // for the same room waits: a window that answers at once would
        // otherwise cost a user process every pass.
        close(!accept_stop(*managed_, reply));
      } else if (got == ReceiveStatus::kDisconnected) {
        close(true);
      } else if (managed_->window->ended()) {
        if (managed_->replies.receive_for(reply, kEndedReplyGrace) == ReceiveStatus::kReceived) {
          close(!accept_stop(*managed_, reply));
        } else {
          close(true);
        }
      }
    }
  }
  if (managed_ || !desired) return;
  const auto now = world_.clock->now();
  // A hold-back after a message is for the window it replaced; another room,
  // grant, epoch or user starts at once.
  const bool held = now < next_launch_ && (!held_digest_ || *held_digest_ == desired->grant_digest);
  if (held) return;
  auto started = world_.start(*desired);
  if (!started) {
    held_digest_.reset();
    next_launch_ = now + kStatusRelaunchHoldBack;
    return;
  }
  managed_.emplace(Managed{std::move(started->window), std::move(started->replies), *desired,
                           std::move(started->nonce)});
}

void StatusManager::run(const std::atomic<bool>& stop) {
  while (!stop.load()) {
    run_pass();
    core::wait_interruptible(stop, kStatusPassEvery);
  }
  // The window goes with the manager, and its reader with it.
  managed_.reset();
}

}  // namespace ostrel::service::support_runtime::windows_ui
