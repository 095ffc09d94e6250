#include "ostrel/platform/tokens.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "fault_points.hpp"
#include "ostrel/platform/host_root.hpp"
#include "ostrel/platform/sessions.hpp"
#include "proc_stat_linux.hpp"
#include "sid_text.hpp"
#include "standin_text_file.hpp"

namespace ostrel::platform::tokens {
namespace {

constexpr std::string_view kHeader = "ostrel-process-identity 1";

thread_local std::optional<Token> t_impersonation;

std::filesystem::path record_path(std::uint32_t pid) { return host_root() / "tokens" / std::to_string(pid); }

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::string serialise(std::uint64_t start_ticks, const ProcessIdentity& id) {
  std::string text(kHeader);
  text += "\nstart " + std::to_string(start_ticks);
  text += "\nuser " + id.token.user_sid;
  text += "\nlogon " + std::to_string(id.token.logon_id.low) + " " + std::to_string(id.token.logon_id.high);
  text += "\nsession " + std::to_string(id.token.session_id);
  text += std::string("\nelevated ") + (id.token.elevated ? "1" : "0");
  text += "\nelevation_type " + std::to_string(static_cast<std::uint32_t>(id.token.elevation_type));
  text += "\nwindow_station " + standin::escape_units(id.window_station);
  text += "\ndesktop " + standin::escape_units(id.desktop) + "\n";
  return text;
}

// The record, when it is whole and belongs to the process running now.
std::optional<ProcessIdentity> parse(std::string_view text, std::uint64_t start_ticks) {
  std::istringstream in{std::string(text)};
  std::string line;
  if (!std::getline(in, line) || line != kHeader) return std::nullopt;
  ProcessIdentity id;
  std::uint64_t recorded_start = 0;
  int seen = 0;
  while (std::getline(in, line)) {
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) return std::nullopt;
    const std::string_view key = std::string_view(line).substr(0, space);
    const std::string_view value = std::string_view(line).substr(space + 1);
    bool ok = true;
    if (key == "start") {
      ok = standin::parse_number(value, recorded_start);
    } else if (key == "user") {
      id.token.user_sid = std::string(value);
    } else if (key == "logon") {
      const std::size_t blank = value.find(' ');
      ok = blank != std::string_view::npos && standin::parse_number(value.substr(0, blank), id.token.logon_id.low) &&
           standin::parse_number(value.substr(blank + 1), id.token.logon_id.high);
    } else if (key == "session") {
      ok = standin::parse_number(value, id.token.session_id);
    } else if (key == "elevated") {
      id.token.elevated = value == "1";
    } else if (key == "elevation_type") {
      std::uint32_t t = 0;
      ok = standin::parse_number(value, t) && t >= 1 && t <= 3;
      id.token.elevation_type = static_cast<ElevationType>(t);
    } else if (key == "window_station" || key == "desktop") {
      auto units = standin::unescape_units(value);
      ok = units.has_value();
      if (ok) (key == "desktop" ? id.desktop : id.window_station) = std::move(*units);
    } else {
      continue;
    }
    if (!ok) return std::nullopt;
    ++seen;
  }
  if (seen < 8 || recorded_start != start_ticks) return std::nullopt;
  return id;
}

}  // namespace

Status<IoError> record_process_identity(std::uint32_t pid, const ProcessIdentity& identity) {
  const auto stat = posix::read_proc_stat(pid);
  if (!stat) return fail(IoError::make(IoErrorKind::kNotFound, "no such process", ESRCH));
  return standin::write_text(record_path(pid), serialise(stat->start_ticks, identity));
}

std::optional<ProcessIdentity> process_identity(std::uint32_t pid) {
  const auto stat = posix::read_proc_stat(pid);
  if (!stat) return std::nullopt;
  // An unreadable record (a link or FIFO in its place) is no identity.
  auto text = standin::read_text_or_nothing(record_path(pid));
  if (!text) return std::nullopt;
  return parse(*text, stat->start_ticks);
}

std::optional<ProcessIdentity> current_process_identity() {
  // Asked for at every HKEY_CURRENT_USER call and window query: the record
  // is read again only when its file changed.
  struct Cached {
    std::uint32_t pid = 0;
    std::filesystem::path file;
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t mtime_ns = 0;
    off_t size = 0;
    std::optional<ProcessIdentity> identity;
  };
  static auto* mu = new std::mutex;
  static auto* cached_slot = new Cached;
  Cached& cached = *cached_slot;
  const auto pid = static_cast<std::uint32_t>(::getpid());
  const std::filesystem::path file = record_path(pid);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  const std::int64_t mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  {
    std::lock_guard lock(*mu);
    if (cached.identity && cached.pid == pid && cached.file == file && cached.device == st.st_dev &&
        cached.inode == st.st_ino && cached.mtime_ns == mtime_ns && cached.size == st.st_size) {
      return cached.identity;
    }
  }
  auto identity = process_identity(pid);
  std::lock_guard lock(*mu);
  cached = {pid, file, st.st_dev, st.st_ino, mtime_ns, st.st_size, identity};
  return identity;
}

Result<TokenHandle, std::uint32_t> open_process_token(std::uint32_t pid) {
  if (!posix::read_proc_stat(pid)) return fail(kErrorInvalidParameter);
  auto id = process_identity(pid);
  if (!id) return fail(kErrorAccessDenied);
  return TokenHandle(std::move(id->token));
}

Result<TokenHandle, std::uint32_t> open_current_process_token() {
  return open_process_token(static_cast<std::uint32_t>(::getpid()));
}

Result<TokenHandle, std::uint32_t> open_thread_token() {
  if (!t_impersonation) return fail(kErrorNoToken);
  return TokenHandle(*t_impersonation);
}

Result<std::uint32_t, std::uint32_t> process_id_to_session_id(std::uint32_t pid) {
  auto token = open_process_token(pid);
  if (!token) return fail(token.error());
  return token->token().session_id;
}

Status<std::uint32_t> get_token_information(const TokenHandle& handle, TokenInformationClass info,
                                            std::span<std::uint8_t> buffer, std::uint32_t* returned) {
  const Token& t = handle.token();
  std::vector<std::uint8_t> bytes;
  switch (info) {
    case TokenInformationClass::kTokenUser: {
      auto sid = sid_from_string(t.user_sid);
      if (!sid) return fail(kErrorInvalidParameter);
      // SID_AND_ATTRIBUTES: a pointer to the SID (which follows), attributes 0.
      bytes.assign(16, 0);
      bytes[0] = 16;
      bytes.insert(bytes.end(), sid->begin(), sid->end());
      break;
    }
    case TokenInformationClass::kTokenStatistics: {
      bytes.assign(56, 0);
      std::vector<std::uint8_t> luid;
      put_u32(luid, t.logon_id.low);
      put_u32(luid, static_cast<std::uint32_t>(t.logon_id.high));
      std::memcpy(bytes.data() + 8, luid.data(), 8);
      bytes[24] = 1;  // TokenPrimary
      break;
    }
    case TokenInformationClass::kTokenSessionId:
      put_u32(bytes, t.session_id);
      break;
    case TokenInformationClass::kTokenElevationType:
      put_u32(bytes, static_cast<std::uint32_t>(t.elevation_type));
      break;
    case TokenInformationClass::kTokenElevation:
      put_u32(bytes, t.elevated ? 1 : 0);
      break;
    default:
      return fail(kErrorInvalidParameter);
  }
  if (returned != nullptr) *returned = static_cast<std::uint32_t>(bytes.size());
  if (buffer.size() < bytes.size()) return fail(kErrorInsufficientBuffer);
  std::memcpy(buffer.data(), bytes.data(), bytes.size());
  return {};
}

Status<std::uint32_t> get_user_name(std::span<char16_t> buffer, std::uint32_t* units) {
  if (units == nullptr) return fail(kErrorInvalidParameter);
  std::optional<Token> token = t_impersonation;
  if (!token) {
    auto own = open_current_process_token();
    if (!own) return fail(kErrorAccessDenied);
    token = own->token();
  }
  std::u16string name;
  if (token->user_sid == kLocalSystemSid) {
    name = u"SYSTEM";
  } else {
    for (const sessions::Session& s : sessions::read_session_table().sessions) {
      if (!s.user_name.empty() && s.user_sid == token->user_sid) {
        name = s.user_name;
        break;
      }
    }
    if (name.empty()) return fail(kErrorNoneMapped);
  }
  const auto needed = static_cast<std::uint32_t>(name.size() + 1);
  const std::size_t room = std::min<std::size_t>(*units, buffer.size());
  *units = needed;
  if (room < needed) return fail(kErrorInsufficientBuffer);
  std::copy(name.begin(), name.end(), buffer.begin());
  buffer[name.size()] = u'\0';
  return {};
}

Result<TokenHandle, std::uint32_t> query_linked_token(const TokenHandle& handle) {
  if (auto code = faults::take("GetTokenInformation(TokenLinkedToken)")) return fail(*code);
  Token linked = handle.token();
  switch (linked.elevation_type) {
    case ElevationType::kFull:
      linked.elevation_type = ElevationType::kLimited;
      linked.elevated = false;
      linked.logon_id.low += 1;
      break;
    case ElevationType::kLimited:
      linked.elevation_type = ElevationType::kFull;
      linked.elevated = true;
      linked.logon_id.low -= 1;
      break;
    case ElevationType::kDefault:
      return fail(kErrorNoSuchLogonSession);
  }
  return TokenHandle(std::move(linked));
}

Result<TokenHandle, std::uint32_t> duplicate_token_ex(const TokenHandle& handle, std::uint32_t desired_access,
                                                      ImpersonationLevel level, TokenType type) {
  if (auto code = faults::take("DuplicateTokenEx")) return fail(*code);
  // No access asked for is the original's access, as on Windows.
  (void)desired_access;
  if (static_cast<std::uint32_t>(level) > 3 || (type != TokenType::kPrimary && type != TokenType::kImpersonation)) {
    return fail(kErrorInvalidParameter);
  }
  return TokenHandle(handle.token());
}

Status<std::uint32_t> set_token_session_id(TokenHandle& handle, std::uint32_t session_id) {
  if (auto code = faults::take("SetTokenInformation")) return fail(*code);
  Token token = handle.token();
  token.session_id = session_id;
  handle = TokenHandle(std::move(token));
  return {};
}

std::optional<std::vector<std::uint8_t>> sid_from_string(std::string_view text) { return sid_text::parse(text); }

std::optional<std::string> sid_to_string(std::span<const std::uint8_t> sid) {
  if (sid.size() < 8 || sid[0] != 1 || sid[1] > 15 || sid.size() != 8u + 4u * sid[1]) return std::nullopt;
  std::uint64_t authority = 0;
  for (int i = 2; i < 8; ++i) authority = (authority << 8) | sid[i];
  std::string out = "S-1-" + std::to_string(authority);
  for (std::size_t i = 0; i < sid[1]; ++i) {
    const std::size_t at = 8 + 4 * i;
    const std::uint32_t v = static_cast<std::uint32_t>(sid[at]) | (static_cast<std::uint32_t>(sid[at + 1]) << 8) |
                            (static_cast<std::uint32_t>(sid[at + 2]) << 16) |
                            (static_cast<std::uint32_t>(sid[at + 3]) << 24);
    out += "-" + std::to_string(v);
  }
  return out;
}

std::uint32_t get_length_sid(std::span<const std::uint8_t> sid) {
  if (sid.size() < 2) return 0;
  return 8 + 4 * static_cast<std::uint32_t>(sid[1]);
}

bool is_local_system_sid(std::span<const std::uint8_t> sid) {
  auto text = sid_to_string(sid);
  return text && *text == kLocalSystemSid;
}

ScopedImpersonation::ScopedImpersonation(Token token) : previous_(t_impersonation) {
  t_impersonation = std::move(token);
}

ScopedImpersonation::~ScopedImpersonation() { t_impersonation = previous_; }

}  // namespace ostrel::platform::tokens
