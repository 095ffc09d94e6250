// What both hosts share of the security facility: the descriptor text
// written back from the parsed form, and the owner check over read_owner_sid.
#include "ostrel/platform/security.hpp"

#include <cstdio>
#include <string>

#include "security_text.hpp"

namespace ostrel::platform {
namespace security_text {

std::uint32_t map_generic_to_file_rights(std::uint32_t mask) {
  std::uint32_t out = mask & 0x0FFFFFFF;
  if ((mask & kGenericAll) != 0) out |= kFileAllAccess;
  if ((mask & kGenericRead) != 0) out |= kFileGenericRead;
  if ((mask & kGenericWrite) != 0) out |= kFileGenericWrite;
  if ((mask & kGenericExecute) != 0) out |= kFileGenericExecute;
  return out;
}

}  // namespace security_text

namespace {

std::string_view sddl_alias(const std::string& sid) {
  if (sid == kSidSystem) return "SY";
  if (sid == kSidAdministrators) return "BA";
  if (sid == kSidUsers) return "BU";
  if (sid == security_text::kSidEveryone) return "WD";
  if (sid == security_text::kSidAuthenticatedUsers) return "AU";
  return sid;
}

}  // namespace

std::string format_sddl(const SecurityDescriptor& sd) {
  std::string out;
  if (sd.owner_sid) out.append("O:").append(sddl_alias(*sd.owner_sid));
  if (sd.group_sid) out.append("G:").append(sddl_alias(*sd.group_sid));
  if (!sd.has_dacl) return out;
  out += "D:";
  if (sd.dacl_protected) out += "P";
  for (const AccessAllowedEntry& ace : sd.dacl) {
    out += "(A;";
    if ((ace.flags & kAceObjectInherit) != 0) out += "OI";
    if ((ace.flags & kAceContainerInherit) != 0) out += "CI";
    if ((ace.flags & kAceNoPropagate) != 0) out += "NP";
    if ((ace.flags & kAceInheritOnly) != 0) out += "IO";
    if ((ace.flags & kAceInherited) != 0) out += "ID";
    out += ";";
    if (ace.rights == security_text::kFileAllAccess) {
      out += "FA";
    } else if (ace.rights == security_text::kFileGenericRead) {
      out += "FR";
    } else {
      char mask[16];
      std::snprintf(mask, sizeof mask, "0x%X", ace.rights);
      out += mask;
    }
    out.append(";;;").append(sddl_alias(ace.sid)).append(")");
  }
  return out;
}

Result<bool, IoError> owner_is_system_or_administrators(const std::filesystem::path& path) {
  auto owner = read_owner_sid(path);
  if (!owner) return fail(std::move(owner).error());
  return *owner == kSidSystem || *owner == kSidAdministrators;
}

}  // namespace ostrel::platform
