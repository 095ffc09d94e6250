// The protection of every state file the support runtime creates: owner
// LocalSystem and a protected access list for LocalSystem and Administrators
// only. Stateless; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "ostrel/platform/result.hpp"

namespace ostrel::service::support_runtime::windows_acl {

inline constexpr std::string_view kSystemAdminSddl = "O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)";
inline constexpr std::string_view kAclFailed = "support_state_acl_failed";

// Owner, access list and protection of kSystemAdminSddl in one step, so
// inherited entries are dropped; a link at `path` is refused. kAclFailed on
// any failure.
[[nodiscard]] Status<std::string> set_system_admin_acl(const std::filesystem::path& path);

}  // namespace ostrel::service::support_runtime::windows_acl
