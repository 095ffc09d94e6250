#include "ostrel/platform/user_environment.hpp"

#include <algorithm>
#include <optional>

#include "fault_points.hpp"
#include "ostrel/platform/ascii.hpp"
#include "ostrel/platform/drives.hpp"
#include "ostrel/platform/host_root.hpp"
#include "ostrel/platform/registry.hpp"
#include "ostrel/platform/service_control.hpp"
#include "ostrel/platform/sessions.hpp"
#include "ostrel/platform/system_programs.hpp"
#include "ostrel/platform/utf16.hpp"

namespace ostrel::platform {
namespace {

std::string name_of(const std::string& entry) { return entry.substr(0, entry.find('=', 1)); }

void put(std::vector<std::string>& block, std::string_view name, std::string_view value) {
  const std::string key = ascii_lowercase(name);
  std::string entry = std::string(name) + "=" + std::string(value);
  for (std::string& existing : block) {
    if (ascii_lowercase(name_of(existing)) == key) {
      existing = std::move(entry);
      return;
    }
  }
  block.push_back(std::move(entry));
}

std::optional<std::string> lookup(const std::vector<std::string>& block, std::string_view name) {
  const std::string key = ascii_lowercase(name);
  for (const std::string& entry : block) {
    const std::string n = name_of(entry);
    if (ascii_lowercase(n) == key) return entry.substr(n.size() + 1);
  }
  return std::nullopt;
}

// %NAME% references as ExpandEnvironmentStrings resolves them: unknown
// names and a lone "%" stay as written.
std::string expand(std::string_view text, const std::vector<std::string>& block) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t open = text.find('%', i);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find('%', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    const std::string_view name = text.substr(open + 1, close - open - 1);
    if (auto value = name.empty() ? std::nullopt : lookup(block, name)) {
      out += *value;
      i = close + 1;
    } else {
      out.append(text.substr(open, close - open));
      i = close;
    }
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

void add_user_variables(std::vector<std::string>& block, const std::string& sid) {
  auto key = registry::open_key(registry::users(), utf16::from_utf8_lossy(sid + "\\Environment"), 0,
                                registry::kKeyQueryValue);
  if (!key) return;
  for (std::uint32_t index = 0;; ++index) {
    char16_t name[registry::kMaxValueNameLength + 1];
    registry::EnumValueReport report;
    if (!registry::enum_value(*key, index, name, std::nullopt, &report).ok()) break;
    const std::u16string value_name(name, report.name_length);
    if (report.type != registry::kRegSz && report.type != registry::kRegExpandSz) continue;
    auto value = registry::read_value(*key, value_name);
    if (!value) continue;
    std::string text = utf16::utf8_from_le_bytes_lossy(value->data);
    if (const std::size_t nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    if (value->type == registry::kRegExpandSz) text = expand(text, block);
    const std::string utf8_name = utf16::to_utf8_lossy(value_name);
    if (!utf8_name.empty() && utf8_name.find('=') == std::string::npos) put(block, utf8_name, text);
  }
}

}  // namespace

std::filesystem::path user_profile_folder(std::string_view user_name) {
  return drives::system_drive_folder() / "Users" / std::string(user_name);  // C:\Users\<user>
}

Result<std::vector<std::string>, std::uint32_t> create_environment_block(const tokens::TokenHandle& token) {
  if (auto code = faults::take("CreateEnvironmentBlock")) return fail(*code);
  const std::string& sid = token.token().user_sid;
  std::string user;
  std::string domain;
  std::filesystem::path profile;
  if (sid == tokens::kLocalSystemSid) {
    user = "SYSTEM";
    domain = "NT AUTHORITY";
    profile = system_directory() / "config" / "systemprofile";
  } else {
    const sessions::SessionTable table = sessions::read_session_table();
    const auto known = std::find_if(table.sessions.begin(), table.sessions.end(), [&](const sessions::Session& s) {
      return !s.user_sid.empty() && s.user_sid == sid && !s.user_name.empty();
    });
    if (known == table.sessions.end()) return fail(kErrorNoSuchUser);
    user = utf16::to_utf8_lossy(known->user_name);
    domain = utf16::to_utf8_lossy(known->domain_name);
    profile = user_profile_folder(user);
  }
  std::vector<std::string> block = service_control::system_environment();
  put(block, "USERNAME", user);
  put(block, "USERDOMAIN", domain);
  put(block, "USERPROFILE", profile.string());
  put(block, "APPDATA", (profile / "AppData" / "Roaming").string());
  put(block, "LOCALAPPDATA", (profile / "AppData" / "Local").string());
  put(block, "TEMP", (profile / "AppData" / "Local" / "Temp").string());
  put(block, "TMP", (profile / "AppData" / "Local" / "Temp").string());
  add_user_variables(block, sid);
  return block;
}

}  // namespace ostrel::platform
