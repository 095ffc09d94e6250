#include "webrtc/data_channels/desktop_dispatch.hpp"

#include <system_error>

#include "base/encoding.hpp"
#include "base/named_thread.hpp"
#include "input/input_broker/desktop_state.hpp"
#include "ostrel/platform/sessions.hpp"
#include "ostrel/platform/system_info.hpp"
#include "ostrel/platform/tokens.hpp"

namespace ostrel::service::desktop_dispatch {
namespace {

namespace pd = platform::desktop;
namespace sessions = platform::sessions;

// 512 bytes of UTF-16 hold 255 units and the terminator.
constexpr std::size_t kMaxNameUnits = 255;

Status<std::string> refuse(std::string_view text) { return fail(std::string(text)); }

Status<std::string> require_winsta0() {
  const auto station = user_object_name(pd::process_window_station());
  if (!station || station->size() != 7 || !core::encoding::equals_ignoring_ascii_case(*station, "winsta0")) return refuse(kNotInWinSta0);
  return {};
}

}  // namespace

std::optional<std::string> user_object_name(const pd::UserObject& object) {
  return core::input_broker::get_user_object_name(object, kMaxNameUnits);
}

Status<std::string> require_active_console_session() {
  const std::uint32_t console = sessions::active_console_session_id();
  if (console == sessions::kNoConsoleSession) return refuse(kNotInActiveSession);
  auto own = platform::tokens::process_id_to_session_id(platform::current_process_id());
  if (!own || *own != console) return refuse(kNotInActiveSession);
  return {};
}

DesktopHandle::DesktopHandle(std::string name, pd::UserObject desktop, pd::UserObject previous)
    : name_(std::move(name)), desktop_(std::move(desktop)), previous_(std::move(previous)) {}

DesktopHandle::DesktopHandle(DesktopHandle&& other) noexcept
    : name_(std::move(other.name_)),
      desktop_(std::move(other.desktop_)),
      previous_(std::move(other.previous_)),
      attached_(std::exchange(other.attached_, false)),
      closed_(std::exchange(other.closed_, true)) {}

DesktopHandle::~DesktopHandle() {
  if (attached_) (void)pd::set_thread_desktop(previous_);
  if (!closed_) (void)pd::close_desktop(desktop_);
}

Status<std::string> DesktopHandle::detach() {
  if (attached_) {
    if (!pd::set_thread_desktop(previous_)) return refuse(kCannotRestore);
  }
  attached_ = false;
  if (!pd::close_desktop(desktop_)) return refuse(kCannotClose);
  closed_ = true;
  return {};
}

Result<DesktopHandle, std::string> attach_to_active_desktop() {
  if (auto s = require_active_console_session(); !s) return fail(std::move(s).error());
  if (auto s = require_winsta0(); !s) return fail(std::move(s).error());
  pd::UserObject previous = pd::thread_desktop();
  if (!previous.valid()) return fail(std::string(kNoOriginalDesktop));
  auto [desktop, error] = pd::open_input_desktop(kOperationDesktopAccess);
  (void)error;
  if (!desktop.valid()) return fail(std::string(kCannotOpenInputDesktop));
  auto name = user_object_name(desktop);
  if (!name) {
    (void)pd::close_desktop(desktop);
    return fail(std::string(kCannotNameInputDesktop));
  }
  DesktopHandle handle(std::move(*name), std::move(desktop), std::move(previous));
  if (auto s = require_active_console_session(); !s) return fail(std::move(s).error());
  if (!pd::set_thread_desktop(handle.desktop_)) return fail(std::string(kCannotAttach));
  handle.attached_ = true;
  return handle;
}

Status<std::string> revalidate_active_desktop(const DesktopHandle& handle) {
  if (auto s = require_active_console_session(); !s) return s;
  if (auto s = require_winsta0(); !s) return s;
  const auto current = user_object_name(pd::thread_desktop());
  if (!current || !core::encoding::equals_ignoring_ascii_case(*current, handle.name())) return refuse(kNoLongerAttached);
  auto [input, error] = pd::open_input_desktop(platform::desktop::kDesktopReadObjects);
  (void)error;
  if (!input.valid()) return refuse(kCannotReopen);
  const auto input_name = user_object_name(input);
  (void)pd::close_desktop(input);
  if (!input_name || !core::encoding::equals_ignoring_ascii_case(*input_name, handle.name())) return refuse(kInputDesktopChanged);
  return require_active_console_session();
}

namespace detail {

Status<std::string> run_erased(std::optional<std::string> expected, std::function<Status<std::string>()> body) {
  auto outcome = std::make_shared<Status<std::string>>();
  core::NamedThread thread;
  try {
    thread = core::NamedThread(
        std::string(kOperationThreadName),
        [outcome, expected = std::move(expected), body = std::move(body)]() mutable {
          auto handle = attach_to_active_desktop();
          if (!handle) {
            *outcome = fail(std::move(handle).error());
            return;
          }
          if (expected && !core::encoding::equals_ignoring_ascii_case(*expected, handle->name())) {
            *outcome = refuse(kExpectedDesktopMismatch);
            return;
          }
          if (auto s = revalidate_active_desktop(*handle); !s) {
            *outcome = std::move(s);
            return;
          }
          Status<std::string> result = body();
          if (auto detached = handle->detach(); !detached) result = std::move(detached);
          *outcome = std::move(result);
        });
  } catch (const std::system_error& e) {
    return fail(std::string(kCouldNotStart) + e.code().message());
  }
  if (thread.join() == core::ThreadEnd::kPanicked) return refuse(kThreadPanicked);
  return std::move(*outcome);
}

}  // namespace detail

void DesktopStreamSnapshot::clear_media_telemetry() {
  live_media = false;
  capture_backend.reset();
  encoder_acceleration.reset();
}

void DesktopStreamSnapshot::clear_media_telemetry_without_live_media(bool screen_media_ready,
                                                                    bool capture_demand_enabled) {
  if (screen_media_ready && capture_demand_enabled) return;
  clear_media_telemetry();
}

std::optional<DesktopStreamSnapshotWriter> DesktopStreamSnapshotWriter::claim(
    std::shared_ptr<DesktopStreamSnapshotLock> lock) {
  if (lock == nullptr || lock->writer_claimed_.exchange(true)) return std::nullopt;
  return DesktopStreamSnapshotWriter(std::move(lock));
}

DesktopStreamSnapshotWriter::DesktopStreamSnapshotWriter(DesktopStreamSnapshotWriter&& other) noexcept
    : lock_(std::move(other.lock_)) {}

DesktopStreamSnapshotWriter::~DesktopStreamSnapshotWriter() {
  if (lock_ != nullptr) lock_->writer_claimed_ = false;
}

void DesktopStreamSnapshotWriter::update(const std::function<void(DesktopStreamSnapshot&)>& change) {
  std::unique_lock lock(lock_->mu_);
  change(lock_->value_);
}

void DesktopStreamSnapshotWriter::worker_replaced(std::uint64_t generation, std::optional<std::string> desktop_name) {
  update([&](DesktopStreamSnapshot& s) {
    s.clear_media_telemetry();
    s.generation = generation;
    s.desktop_name = std::move(desktop_name);
  });
}

void DesktopStreamSnapshotWriter::frame_published(std::string desktop_name, std::string capture_backend,
                                                  std::optional<std::string> encoder_acceleration) {
  update([&](DesktopStreamSnapshot& s) {
    s.desktop_name = std::move(desktop_name);
    s.live_media = true;
    s.capture_backend = std::move(capture_backend);
    s.encoder_acceleration = std::move(encoder_acceleration);
  });
}

void DesktopStreamSnapshotWriter::worker_start_failed() {
  update([](DesktopStreamSnapshot& s) { s.desktop_name.reset(); });
}

void DesktopStreamSnapshotWriter::clear_media_telemetry() {
  update([](DesktopStreamSnapshot& s) { s.clear_media_telemetry(); });
}

void DesktopStreamSnapshotWriter::clear_media_telemetry_without_live_media(bool screen_media_ready,
                                                                           bool capture_demand_enabled) {
  update([&](DesktopStreamSnapshot& s) {
    s.clear_media_telemetry_without_live_media(screen_media_ready, capture_demand_enabled);
  });
}

}  // namespace ostrel::service::desktop_dispatch
