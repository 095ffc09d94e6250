#include "ostrel/platform/desktop.hpp"

#include <atomic>
#include <cstring>

#include "fault_points.hpp"
#include "ostrel/platform/sessions.hpp"
#include "ostrel/platform/system_info.hpp"
#include "ostrel/platform/tokens.hpp"
#include "proc_stat_linux.hpp"

namespace ostrel::platform::desktop {
namespace {

thread_local std::optional<std::u16string> t_thread_desktop;
std::atomic<std::size_t> g_open_desktops{0};

char16_t fold(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

std::u16string canonical_name(std::u16string_view name) {
  for (std::u16string_view known : {kInteractiveWindowStation, kDefaultDesktop, kWinlogonDesktop}) {
    if (names_equal_ignoring_ascii_case(name, known)) return std::u16string(known);
  }
  return std::u16string(name);
}

}  // namespace

// One opened input desktop, shared by the copies of its handle.
struct UserObject::OpenDesktop {
  std::atomic<bool> closed{false};
  OpenDesktop() { ++g_open_desktops; }
  ~OpenDesktop() { close(); }
  bool close() {
    if (closed.exchange(true)) return false;
    --g_open_desktops;
    return true;
  }
};

bool UserObject::valid() const { return valid_ && (open_ == nullptr || !open_->closed.load()); }

bool names_equal_ignoring_ascii_case(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

DesktopPath canonical_desktop_path(std::u16string_view path) {
  DesktopPath out;
  const std::size_t slash = path.find(u'\\');
  if (slash == std::u16string_view::npos) {
    out.window_station = std::u16string(kInteractiveWindowStation);
    out.desktop = canonical_name(path);
  } else {
    out.window_station = canonical_name(path.substr(0, slash));
    out.desktop = canonical_name(path.substr(slash + 1));
  }
  return out;
}

UserObject process_window_station() {
  auto id = tokens::current_process_identity();
  if (!id) return UserObject();
  return UserObject(id->window_station);
}

UserObject thread_desktop() {
  if (faults::take("GetThreadDesktop")) return UserObject();
  if (t_thread_desktop) return UserObject(*t_thread_desktop);
  auto id = tokens::current_process_identity();
  if (!id) return UserObject();
  return UserObject(id->desktop);
}

UserObject thread_desktop(std::uint32_t thread_id) {
  if (thread_id == current_thread_id()) return thread_desktop();
  if (faults::take("GetThreadDesktop")) return UserObject();
  const auto pid = posix::thread_process_id(thread_id);
  if (!pid) return UserObject();
  auto id = tokens::process_identity(*pid);
  if (!id) return UserObject();
  return UserObject(id->desktop);
}

void set_thread_desktop(std::u16string name) { t_thread_desktop = std::move(name); }

bool set_thread_desktop(const UserObject& desktop) {
  if (faults::take("SetThreadDesktop")) return false;
  if (!desktop.valid()) return false;
  t_thread_desktop = desktop.name();
  return true;
}

bool close_desktop(UserObject& desktop) {
  if (faults::take("CloseDesktop")) return false;
  if (!desktop.valid() || desktop.open_ == nullptr) return false;
  return desktop.open_->close();
}

std::size_t open_desktop_handles() { return g_open_desktops.load(); }

std::pair<UserObject, std::uint32_t> open_input_desktop(std::uint32_t) {
  auto id = tokens::current_process_identity();
  if (!id || !names_equal_ignoring_ascii_case(id->window_station, kInteractiveWindowStation)) {
    return {UserObject(), kErrorAccessDenied};
  }
  const sessions::SessionTable table = sessions::read_session_table();
  const sessions::Session* s = table.find(id->token.session_id);
  if (s == nullptr || !s->input_desktop) return {UserObject(), kErrorAccessDenied};
  UserObject opened(*s->input_desktop);
  opened.open_ = std::make_shared<UserObject::OpenDesktop>();
  return {std::move(opened), 0};
}

bool get_user_object_name(const UserObject& object, std::span<std::uint8_t> buffer, std::uint32_t* needed,
                          std::uint32_t* error) {
  auto set_error = [&](std::uint32_t e) {
    if (error != nullptr) *error = e;
    return false;
  };
  if (!object.valid()) return set_error(kErrorInvalidHandle);
  const std::size_t bytes = (object.name().size() + 1) * 2;
  if (needed != nullptr) *needed = static_cast<std::uint32_t>(bytes);
  if (buffer.size() < bytes) return set_error(kErrorInsufficientBuffer);
  for (std::size_t i = 0; i < object.name().size(); ++i) {
    buffer[2 * i] = static_cast<std::uint8_t>(object.name()[i]);
    buffer[2 * i + 1] = static_cast<std::uint8_t>(object.name()[i] >> 8);
  }
  buffer[bytes - 2] = 0;
  buffer[bytes - 1] = 0;
  return true;
}

bool lock_workstation() {
  auto id = tokens::current_process_identity();
  if (!id || !names_equal_ignoring_ascii_case(id->window_station, kInteractiveWindowStation)) return false;
  bool locked = false;
  auto updated = sessions::update_session_table([&](sessions::SessionTable& t) {
    sessions::Session* s = t.find(id->token.session_id);
    if (s == nullptr || s->state != sessions::ConnectState::kActive || s->user_name.empty()) return;
    s->lock_flags = sessions::kSessionStateLock;
    s->input_desktop = std::u16string(kWinlogonDesktop);
    locked = true;
  });
  return updated.ok() && locked;
}

}  // namespace ostrel::platform::desktop
