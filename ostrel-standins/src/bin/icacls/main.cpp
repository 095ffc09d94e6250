// icacls.exe of this host: the forms the provisioning tool uses, applied
// through the security facility to what the path leads to, as icacls.exe
// does: links (junctions) on the way are always followed, a link at the path
// itself unless /L is given.
//
//   icacls PATH /setowner *SID [/C] [/L] [/Q]
//   icacls PATH /reset [/C] [/L] [/Q]
//   icacls PATH [/inheritance:r] [/grant[:r] *SID:PERM ...] [/C] [/L] [/Q]
//
// PERM is any of the inheritance flags (OI) (CI) (IO) (NP) followed by one of
// F, M, RX, R, W. SIDs are written in their numeric form with a leading "*";
// SYSTEM, Administrators, Users, Everyone and Authenticated Users are known.
// The descriptor this host last recorded for the path is the starting point:
// its explicit entries stay unless /grant:r replaces those of the same SID;
// /inheritance:r drops the entries marked inherited, and everything it has
// no record of counts as inherited too, so it leaves only what was granted.
// /reset drops the explicit entries and the protection, keeping what was
// inherited. With /L a link at the path is the object to change; its own
// descriptor is not modelled here, so that run fails with 1921 (icacls.exe
// would change the link).
//
// Installed as icacls.exe below a host root's system directory it belongs to
// that host root; otherwise OSTREL_HOST_ROOT names it. Every run first
// appends its arguments to the call log of the host root; a failure flag
// there makes it fail before it changes anything; every change is appended to
// the change log with the host path of the object changed (see standin_facts
// in system_programs.hpp). Exit status 0 on success, else the Win32 error
// code: 2 missing path, 5 access denied, 87 invalid parameter, 1332 unknown
// account, 1921 a link that /L names.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/security.hpp"
#include "ostrel/platform/system_programs.hpp"
#include "ostrel/platform/unicode.hpp"

namespace pf = ostrel::platform;

namespace {

constexpr std::uint32_t kErrorFileNotFound = 2;
constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorInvalidParameter = 87;
constexpr std::uint32_t kErrorNoneMapped = 1332;
constexpr std::uint32_t kErrorCantResolveFilename = 1921;

constexpr std::uint32_t kFullControl = 0x1F01FF;
constexpr std::uint32_t kModify = 0x1301BF;
constexpr std::uint32_t kReadExecute = 0x1200A9;
constexpr std::uint32_t kRead = 0x120089;
constexpr std::uint32_t kWrite = 0x100116;

void record_call(const std::vector<std::string>& args) {
  nlohmann::json line = nlohmann::json::array();
  for (const std::string& a : args) line.push_back(pf::decode_utf8_lossy(a));
  const std::string text = line.dump() + "\n";
  (void)pf::create_directories(pf::standin_facts::icacls_call_log().parent_path());
  auto log = pf::open_for_append(pf::standin_facts::icacls_call_log());
  if (log) (void)log->write_all(text);
}

[[noreturn]] void finish_failed(const std::string& path, std::string_view text, std::uint32_t code) {
  std::fprintf(stdout, "%s: %.*s\nSuccessfully processed 0 files; Failed processing 1 files\n", path.c_str(),
               static_cast<int>(text.size()), text.data());
  pf::exit_process(code);
}

[[noreturn]] void invalid_parameter(std::string_view what) {
  std::fprintf(stderr, "Invalid parameter \"%.*s\"\n", static_cast<int>(what.size()), what.data());
  pf::exit_process(kErrorInvalidParameter);
}

std::optional<std::string> sid_from_argument(std::string_view text) {
  if (text.size() < 2 || text[0] != '*') return std::nullopt;
  const std::string_view sid = text.substr(1);
  for (std::string_view known : {pf::kSidSystem, pf::kSidAdministrators, pf::kSidUsers,
                                 std::string_view("S-1-1-0"), std::string_view("S-1-5-11")}) {
    if (sid == known) return std::string(sid);
  }
  return std::nullopt;
}

std::optional<pf::AccessAllowedEntry> parse_grant(std::string_view text, const std::string& path) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto sid = sid_from_argument(text.substr(0, colon));
  if (!sid) finish_failed(path, "No mapping between account names and security IDs was done.", kErrorNoneMapped);
  std::string_view perm = text.substr(colon + 1);
  pf::AccessAllowedEntry ace;
  ace.sid = *sid;
  while (perm.size() >= 4 && perm[0] == '(' && perm[3] == ')') {
    const std::string_view flag = perm.substr(1, 2);
    if (flag == "OI") ace.flags |= pf::kAceObjectInherit;
    else if (flag == "CI") ace.flags |= pf::kAceContainerInherit;
    else if (flag == "IO") ace.flags |= pf::kAceInheritOnly;
    else if (flag == "NP") ace.flags |= pf::kAceNoPropagate;
    else return std::nullopt;
    perm.remove_prefix(4);
  }
  if (perm == "F") ace.rights = kFullControl;
  else if (perm == "M") ace.rights = kModify;
  else if (perm == "RX") ace.rights = kReadExecute;
  else if (perm == "R") ace.rights = kRead;
  else if (perm == "W") ace.rights = kWrite;
  else return std::nullopt;
  return ace;
}

// What the path leads to: folders on the way followed, the last component
// too unless `open_link` (/L). Missing entries end the run.
std::string resolve_target(const std::string& path, bool open_link) {
  const std::filesystem::path full(path);
  char resolved[PATH_MAX];
  if (!open_link || full.filename().empty()) {
    if (::realpath(path.c_str(), resolved) == nullptr) {
      finish_failed(path, "The system cannot find the file specified.", kErrorFileNotFound);
    }
    return resolved;
  }
  const std::filesystem::path parent = full.has_parent_path() ? full.parent_path() : std::filesystem::path(".");
  if (::realpath(parent.c_str(), resolved) == nullptr) {
    finish_failed(path, "The system cannot find the file specified.", kErrorFileNotFound);
  }
  const std::filesystem::path target = std::filesystem::path(resolved) / full.filename();
  auto info = pf::query_entry(target);
  if (!info) finish_failed(path, info.error().text(), kErrorAccessDenied);
  if (!info->exists()) finish_failed(path, "The system cannot find the file specified.", kErrorFileNotFound);
  if (info->is_reparse_point()) {
    finish_failed(path, "The name of the file cannot be resolved by the system.", kErrorCantResolveFilename);
  }
  return target.string();
}

void record_change(const std::string& object, const std::string& sddl) {
  const nlohmann::json line = {{"path", pf::decode_utf8_lossy(object)}, {"sddl", sddl}};
  auto log = pf::open_for_append(pf::standin_facts::icacls_change_log());
  if (log) (void)log->write_all(line.dump() + "\n");
}

std::uint32_t failure_code_from_flag() {
  auto text = pf::read_file_bounded(pf::standin_facts::icacls_failure_flag(), 64);
  if (!text) return kErrorAccessDenied;
  std::uint32_t code = 0;
  bool digits = false;
  for (char c : *text) {
    if (c < '0' || c > '9') break;
    digits = true;
    code = code * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return digits && code != 0 ? code : kErrorAccessDenied;
}

}  // namespace

int main(int argc, char** argv) {
  pf::adopt_installed_host_root(pf::SystemProgram::kIcacls);
  std::vector<std::string> args(argv + 1, argv + argc);
  record_call(args);
  if (args.size() < 2) invalid_parameter(args.empty() ? "" : args[0]);
  const std::string& path = args[0];

  if (pf::query_entry(pf::standin_facts::icacls_failure_flag()).value_or(pf::EntryInfo{}).exists()) {
    finish_failed(path, "Access is denied.", failure_code_from_flag());
  }

  std::optional<std::string> new_owner;
  bool reset = false;
  bool protect = false;
  bool replace = false;
  bool granting = false;
  bool open_link = false;
  std::vector<pf::AccessAllowedEntry> grants;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "/C" || a == "/L" || a == "/Q" || a == "/c" || a == "/l" || a == "/q") {
      open_link = open_link || a == "/L" || a == "/l";
      granting = false;
    } else if (a == "/setowner") {
      if (i + 1 >= args.size() || new_owner || granting || protect) invalid_parameter(a);
      new_owner = sid_from_argument(args[++i]);
      if (!new_owner) finish_failed(path, "No mapping between account names and security IDs was done.",
                                    kErrorNoneMapped);
      if (*new_owner != pf::kSidSystem && *new_owner != pf::kSidAdministrators) {
        finish_failed(path, "This security ID may not be assigned as the owner of this object.", 1307);
      }
    } else if (a == "/reset") {
      if (new_owner || granting || protect || reset) invalid_parameter(a);
      reset = true;
    } else if (a == "/inheritance:r") {
      if (new_owner || reset) invalid_parameter(a);
      protect = true;
      granting = false;
    } else if (a == "/grant" || a == "/grant:r") {
      if (new_owner || reset) invalid_parameter(a);
      replace = replace || a == "/grant:r";
      granting = true;
    } else if (granting && !a.empty() && a[0] != '/') {
      auto ace = parse_grant(a, path);
      if (!ace) invalid_parameter(a);
      grants.push_back(*ace);
    } else {
      invalid_parameter(a);
    }
  }
  if (!new_owner && !reset && !protect && grants.empty()) invalid_parameter(args[1]);

  const std::string object = resolve_target(path, open_link);

  pf::SecurityDescriptor sd;
  if (auto recorded = pf::read_sddl(object, pf::PathLinks::kRefuseAny); recorded.ok()) {
    auto parsed = pf::parse_sddl(*recorded);
    if (parsed) sd = std::move(parsed).value();
  }
  if (new_owner) {
    sd.owner_sid = *new_owner;
  } else if (reset) {
    std::erase_if(sd.dacl, [](const pf::AccessAllowedEntry& kept) { return (kept.flags & pf::kAceInherited) == 0; });
    sd.dacl_protected = false;
  } else {
    if (!sd.has_dacl) sd.dacl_protected = false;
    sd.has_dacl = true;
    sd.dacl_protected = sd.dacl_protected || protect;
    if (protect) {
      std::erase_if(sd.dacl, [](const pf::AccessAllowedEntry& kept) { return (kept.flags & pf::kAceInherited) != 0; });
    }
    if (replace) {
      std::erase_if(sd.dacl, [&](const pf::AccessAllowedEntry& kept) {
        for (const auto& g : grants) {
          if (g.sid == kept.sid) return true;
        }
        return false;
      });
    }
    sd.dacl.insert(sd.dacl.end(), grants.begin(), grants.end());
  }

  const std::string text = pf::format_sddl(sd);
  if (auto applied = pf::apply_sddl(object, text, pf::PathLinks::kRefuseAny); !applied) {
    const auto& e = applied.error();
    std::uint32_t code = kErrorAccessDenied;
    if (e.kind == pf::IoErrorKind::kNotFound) code = kErrorFileNotFound;
    if (e.kind == pf::IoErrorKind::kReparsePoint) code = kErrorCantResolveFilename;
    if (e.kind == pf::IoErrorKind::kInvalidInput) code = kErrorInvalidParameter;
    finish_failed(path, e.text(), code);
  }
  record_change(object, text);
  std::fprintf(stdout, "processed file: %s\nSuccessfully processed 1 files; Failed processing 0 files\n",
               path.c_str());
  return 0;
}
