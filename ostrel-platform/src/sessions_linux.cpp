#include "ostrel/platform/sessions.hpp"

#include <atomic>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string_view>

#include "ostrel/platform/file_lock.hpp"
#include "ostrel/platform/host_root.hpp"
#include "fault_points.hpp"
#include "ostrel/platform/user_environment.hpp"
#include "ostrel/platform/utf16.hpp"
#include "standin_text_file.hpp"

namespace ostrel::platform::sessions {
namespace {

constexpr std::string_view kHeader = "ostrel-session-table 1";
constexpr std::string_view kStateWords[] = {"active", "connected", "connectquery", "shadow", "disconnected",
                                            "idle",   "listen",    "reset",        "down",   "init"};

std::mutex& hook_mutex() {
  static std::mutex mu;
  return mu;
}
std::function<void(std::uint64_t)>& hook_slot() {
  static std::function<void(std::uint64_t)> hook;
  return hook;
}
std::atomic<std::uint64_t> g_reads{0};

std::string_view state_word(ConnectState s) {
  const auto i = static_cast<std::size_t>(s);
  return i < std::size(kStateWords) ? kStateWords[i] : std::string_view("active");
}

bool parse_state(std::string_view word, ConnectState& out) {
  for (std::size_t i = 0; i < std::size(kStateWords); ++i) {
    if (kStateWords[i] == word) {
      out = static_cast<ConnectState>(i);
      return true;
    }
  }
  return false;
}

SessionTable default_table() {
  SessionTable t;
  t.console = 1;
  Session services;
  services.id = 0;
  services.state = ConnectState::kDisconnected;
  services.connect_state = ConnectState::kDisconnected;
  services.lock_flags = kSessionStateUnknown;
  services.input_desktop = std::nullopt;
  t.sessions.push_back(services);
  Session console;
  console.id = 1;
  t.sessions.push_back(console);
  return t;
}

std::string serialise(const SessionTable& t) {
  std::string text(kHeader);
  text += "\nconsole ";
  text += t.console == kNoConsoleSession ? std::string("none") : std::to_string(t.console);
  text += "\n";
  for (const Session& s : t.sessions) {
    text += "session " + std::to_string(s.id) + "\n";
    text += "state " + std::string(state_word(s.state)) + "\n";
    text += "connect_state " +
            (s.connect_state ? std::string(state_word(*s.connect_state)) : std::string("unreadable")) + "\n";
    text += "user " + standin::escape_units(s.user_name) + "\n";
    text += "domain " + standin::escape_units(s.domain_name) + "\n";
    text += "user_sid " + s.user_sid + "\n";
    text += "logon " + std::to_string(s.logon_id.low) + " " + std::to_string(s.logon_id.high) + "\n";
    text += "user_elevation " + std::to_string(static_cast<std::uint32_t>(s.user_elevation_type)) + "\n";
    text += "user_elevated_unsplit " + std::string(s.user_elevated_unsplit ? "1" : "0") + "\n";
    text += "lock_flags " + std::to_string(s.lock_flags) + "\n";
    text += "input_desktop " + (s.input_desktop ? "=" + standin::escape_units(*s.input_desktop) : std::string("none")) +
            "\n";
    text += "x_display " + s.x_display + "\n";
  }
  return text;
}

std::optional<SessionTable> parse(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string line;
  if (!std::getline(in, line) || line != kHeader) return std::nullopt;
  SessionTable t;
  t.console = kNoConsoleSession;
  std::optional<std::size_t> index;  // of the session being read
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const std::size_t space = line.find(' ');
    const std::string_view key = std::string_view(line).substr(0, space);
    const std::string_view value =
        space == std::string::npos ? std::string_view{} : std::string_view(line).substr(space + 1);
    bool ok = true;
    Session* current = index ? &t.sessions[*index] : nullptr;
    if (key == "console") {
      if (value == "none") t.console = kNoConsoleSession;
      else ok = standin::parse_number(value, t.console);
    } else if (key == "session") {
      Session s;
      ok = standin::parse_number(value, s.id);
      t.sessions.push_back(s);
      index = t.sessions.size() - 1;
    } else if (!index) {
      ok = false;
    } else if (key == "state") {
      ok = parse_state(value, current->state);
    } else if (key == "connect_state") {
      if (value == "unreadable") {
        current->connect_state.reset();
      } else {
        ConnectState c{};
        ok = parse_state(value, c);
        current->connect_state = c;
      }
    } else if (key == "user" || key == "domain") {
      auto units = standin::unescape_units(value);
      ok = units.has_value();
      if (ok) (key == "user" ? current->user_name : current->domain_name) = std::move(*units);
    } else if (key == "user_sid") {
      current->user_sid = std::string(value);
    } else if (key == "logon") {
      const std::size_t blank = value.find(' ');
      ok = blank != std::string_view::npos && standin::parse_number(value.substr(0, blank), current->logon_id.low) &&
           standin::parse_number(value.substr(blank + 1), current->logon_id.high);
    } else if (key == "user_elevation") {
      std::uint32_t type = 0;
      ok = standin::parse_number(value, type) && type >= 1 && type <= 3;
      if (ok) current->user_elevation_type = static_cast<tokens::ElevationType>(type);
    } else if (key == "user_elevated_unsplit") {
      ok = value == "0" || value == "1";
      current->user_elevated_unsplit = value == "1";
    } else if (key == "lock_flags") {
      ok = standin::parse_number(value, current->lock_flags);
    } else if (key == "input_desktop") {
      if (value == "none") {
        current->input_desktop.reset();
      } else if (!value.empty() && value[0] == '=') {
        current->input_desktop = standin::unescape_units(value.substr(1));
        ok = current->input_desktop.has_value();
      } else {
        ok = false;
      }
    } else if (key == "x_display") {
      current->x_display = std::string(value);
    }
    if (!ok) return std::nullopt;
  }
  return t;
}

SessionTable load() {
  auto text = standin::read_text(session_table_file());
  if (text && !*text) return default_table();
  // A table that cannot be read or parsed shows no console session.
  auto parsed = text ? parse(**text) : std::nullopt;
  if (!parsed) {
    SessionTable none;
    none.console = kNoConsoleSession;
    return none;
  }
  return std::move(*parsed);
}

std::vector<std::uint8_t> text_buffer(const std::u16string& text) {
  std::vector<std::uint8_t> bytes = utf16::le_bytes(text);
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

void put_u32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A fixed-size WCHAR array of the record: at most `units` - 1 units and a NUL.
void put_name(std::vector<std::uint8_t>& bytes, std::size_t at, std::size_t units, const std::u16string& name) {
  for (std::size_t i = 0; i + 1 < units && i < name.size(); ++i) {
    bytes[at + 2 * i] = static_cast<std::uint8_t>(name[i]);
    bytes[at + 2 * i + 1] = static_cast<std::uint8_t>(name[i] >> 8);
  }
}

std::u16string win_station_name(const SessionTable& t, const Session& s) {
  if (s.id == 0) return u"Services";
  if (s.id == t.console) return u"Console";
  return utf16::from_utf8_lossy("RDP-Tcp#" + std::to_string(s.id));
}

std::vector<std::uint8_t> session_info_ex(const SessionTable& t, const Session& s) {
  // WTSINFOEXW: Level, then (8-byte aligned) WTSINFOEX_LEVEL1_W: SessionId,
  // SessionState, SessionFlags, WinStationName[33], UserName[21],
  // DomainName[18], five LARGE_INTEGER times and six byte/frame counters.
  std::vector<std::uint8_t> bytes(232, 0);
  put_u32(bytes, 0, 1);
  put_u32(bytes, 8, s.id);
  put_u32(bytes, 12, static_cast<std::uint32_t>(s.state));
  put_u32(bytes, 16, s.lock_flags);
  put_name(bytes, 20, 33, win_station_name(t, s));
  put_name(bytes, 86, 21, s.user_name);
  put_name(bytes, 128, 18, s.domain_name);
  return bytes;
}

}  // namespace

Session* SessionTable::find(std::uint32_t id) {
  for (Session& s : sessions) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

const Session* SessionTable::find(std::uint32_t id) const {
  for (const Session& s : sessions) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

std::filesystem::path session_table_file() { return host_root() / "sessions" / "table"; }

SessionTable read_session_table() {
  std::function<void(std::uint64_t)> hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = hook_slot();
  }
  const std::uint64_t index = g_reads.fetch_add(1);
  if (hook) hook(index);
  return load();
}

Status<IoError> write_session_table(const SessionTable& table) {
  if (auto written = standin::write_text(session_table_file(), serialise(table)); !written) return written;
  // A signed-in user has a profile; a folder that cannot be made shows as a
  // missing TEMP to whoever uses it, as on Windows.
  for (const Session& s : table.sessions) {
    if (s.user_sid.empty() || s.user_name.empty()) continue;
    const std::filesystem::path profile = user_profile_folder(utf16::to_utf8_lossy(s.user_name));
    std::error_code ec;
    std::filesystem::create_directories(profile / "AppData" / "Roaming", ec);
    std::filesystem::create_directories(profile / "AppData" / "Local" / "Temp", ec);
  }
  return {};
}

Status<IoError> update_session_table(const std::function<void(SessionTable&)>& change) {
  std::error_code ec;
  std::filesystem::create_directories(session_table_file().parent_path(), ec);
  auto lock = FileLock::acquire(session_table_file().parent_path() / ".lock");
  if (!lock) return fail(std::move(lock).error());
  SessionTable table = load();
  change(table);
  return write_session_table(table);
}

Status<IoError> put_session(const Session& session) {
  return update_session_table([&](SessionTable& t) {
    if (Session* s = t.find(session.id)) {
      *s = session;
    } else {
      t.sessions.push_back(session);
    }
  });
}

void set_table_read_hook(std::function<void(std::uint64_t)> hook) {
  std::lock_guard lock(hook_mutex());
  hook_slot() = std::move(hook);
  g_reads = 0;
}

std::uint32_t active_console_session_id() { return read_session_table().console; }

Result<std::vector<SessionListEntry>, std::uint32_t> enumerate_sessions(std::uintptr_t server, std::uint32_t reserved,
                                                                         std::uint32_t version) {
  if (auto code = faults::take("WTSEnumerateSessionsW")) return fail(*code);
  if (server != 0 || reserved != 0 || version != 1) return fail(kErrorInvalidParameter);
  const SessionTable t = read_session_table();
  std::vector<SessionListEntry> list;
  list.reserve(t.sessions.size());
  for (const Session& s : t.sessions) list.push_back({s.id, win_station_name(t, s), s.state});
  return list;
}

Result<SessionInfoBuffer, std::uint32_t> query_session_information(std::uint32_t session_id, InfoClass info) {
  const SessionTable t = read_session_table();
  const Session* s = t.find(session_id);
  if (s == nullptr) return fail(kErrorNotFound);
  switch (info) {
    case InfoClass::kUserName:
      return SessionInfoBuffer(text_buffer(s->user_name));
    case InfoClass::kDomainName:
      return SessionInfoBuffer(text_buffer(s->domain_name));
    case InfoClass::kConnectState: {
      if (!s->connect_state) return fail(kErrorNotFound);
      std::vector<std::uint8_t> bytes(4, 0);
      put_u32(bytes, 0, static_cast<std::uint32_t>(*s->connect_state));
      return SessionInfoBuffer(std::move(bytes));
    }
    case InfoClass::kSessionInfoEx:
      return SessionInfoBuffer(session_info_ex(t, *s));
  }
  return fail(kErrorInvalidParameter);
}

Result<tokens::TokenHandle, std::uint32_t> query_user_token(std::uint32_t session_id) {
  auto caller = tokens::open_current_process_token();
  if (!caller || caller->token().user_sid != tokens::kLocalSystemSid) return fail(kErrorPrivilegeNotHeld);
  const SessionTable t = read_session_table();
  const Session* s = t.find(session_id);
  if (s == nullptr) return fail(kErrorFileNotFound);
  if (s->user_name.empty() || s->user_sid.empty()) return fail(kErrorNoToken);
  return tokens::TokenHandle(signed_in_user_token(*s));
}

tokens::Token signed_in_user_token(const Session& session) {
  tokens::Token token;
  token.user_sid = session.user_sid;
  token.logon_id = session.logon_id;
  token.session_id = session.id;
  token.elevation_type = session.user_elevation_type;
  token.elevated = session.user_elevation_type == tokens::ElevationType::kFull ||
                   (session.user_elevation_type == tokens::ElevationType::kDefault && session.user_elevated_unsplit);
  return token;
}

std::string session_x_display(std::uint32_t session_id) {
  const SessionTable t = read_session_table();
  const Session* s = t.find(session_id);
  return s == nullptr ? std::string() : s->x_display;
}

}  // namespace ostrel::platform::sessions
