#include "ostrel/platform/sessions.hpp"

#include <charconv>
#include <sstream>
#include <string_view>

#include "ostrel/platform/host_root.hpp"
#include "ostrel/platform/utf16.hpp"
#include "standin_text_file.hpp"

namespace ostrel::platform::sessions {
namespace {

constexpr std::string_view kStateWords[] = {"active", "connected", "connectquery", "shadow", "disconnected",
                                            "idle",   "listen",    "reset",        "down",   "init"};

std::vector<std::uint8_t> text_buffer(const std::string& text) {
  std::vector<std::uint8_t> bytes = utf16::le_bytes(utf16::from_utf8_lossy(text));
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

}  // namespace

std::filesystem::path console_session_file() { return host_root() / "sessions" / "console"; }

ConsoleSession console_session() {
  ConsoleSession s;
  auto text = standin::read_text(console_session_file());
  if (!text) return s;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t space = line.find(' ');
    const std::string_view key = std::string_view(line).substr(0, space);
    const std::string_view value =
        space == std::string::npos ? std::string_view{} : std::string_view(line).substr(space + 1);
    if (key == "id") {
      if (value == "none") {
        s.id = kNoConsoleSession;
      } else {
        std::uint32_t id = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), id);
        if (ec == std::errc() && end == value.data() + value.size()) s.id = id;
      }
    } else if (key == "state") {
      for (std::size_t i = 0; i < std::size(kStateWords); ++i) {
        if (kStateWords[i] == value) s.state = static_cast<ConnectState>(i);
      }
    } else if (key == "user") {
      s.user_name = std::string(value);
    } else if (key == "domain") {
      s.domain_name = std::string(value);
    } else if (key == "locked") {
      s.locked = value == "1";
    }
  }
  return s;
}

Status<IoError> set_console_session(const ConsoleSession& s) {
  std::string text = "id ";
  text += s.id == kNoConsoleSession ? std::string("none") : std::to_string(s.id);
  const auto state = static_cast<std::size_t>(s.state);
  text += "\nstate ";
  text += state < std::size(kStateWords) ? kStateWords[state] : std::string_view("active");
  text += "\nuser " + s.user_name + "\ndomain " + s.domain_name + "\nlocked " + (s.locked ? "1" : "0") + "\n";
  return standin::write_text(console_session_file(), text);
}

std::uint32_t active_console_session_id() { return console_session().id; }

Result<SessionInfoBuffer, std::uint32_t> query_session_information(std::uint32_t session_id, InfoClass info) {
  const ConsoleSession s = console_session();
  if (s.id == kNoConsoleSession || session_id != s.id) return fail(kErrorNotFound);
  switch (info) {
    case InfoClass::kUserName:
      return SessionInfoBuffer(text_buffer(s.user_name));
    case InfoClass::kDomainName:
      return SessionInfoBuffer(text_buffer(s.domain_name));
    case InfoClass::kConnectState: {
      const auto v = static_cast<std::uint32_t>(s.state);
      return SessionInfoBuffer({static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)});
    }
  }
  return fail(kErrorInvalidParameter);
}

std::optional<bool> session_locked(std::uint32_t session_id) {
  const ConsoleSession s = console_session();
  if (s.id == kNoConsoleSession || session_id != s.id) return std::nullopt;
  return s.locked;
}

}  // namespace ostrel::platform::sessions
