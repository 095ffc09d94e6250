#include "support_runtime/windows_acl.hpp"

#include "ostrel/platform/security.hpp"

namespace ostrel::service::support_runtime::windows_acl {

Status<std::string> set_system_admin_acl(const std::filesystem::path& path) {
  // The descriptor must convert and carry an owner and an access list.
  auto descriptor = platform::parse_sddl(kSystemAdminSddl);
  if (!descriptor.ok() || !descriptor->owner_sid || !descriptor->has_dacl) return fail(std::string(kAclFailed));
  if (!platform::apply_sddl(path, kSystemAdminSddl).ok()) return fail(std::string(kAclFailed));
  return {};
}

}  // namespace ostrel::service::support_runtime::windows_acl
