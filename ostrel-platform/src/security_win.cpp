// The security facility on Win32: descriptor texts converted by
// ConvertStringSecurityDescriptorToSecurityDescriptorW, applied by
// SetNamedSecurityInfoW or at creation through SECURITY_ATTRIBUTES, owners
// read with GetSecurityInfo.
#include "ostrel/platform/security.hpp"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fault_points.hpp"
#include "ostrel/platform/file_system.hpp"
#include "security_text.hpp"
#include "win32.hpp"

namespace ostrel::platform {
namespace {

using win32::UniqueHandle;

struct LocalFreeDeleter {
  void operator()(void* memory) const { ::LocalFree(memory); }
};
using LocalDescriptor = std::unique_ptr<void, LocalFreeDeleter>;

constexpr BYTE kKnownAceFlags =
    OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | NO_PROPAGATE_INHERIT_ACE | INHERIT_ONLY_ACE | INHERITED_ACE;

IoError invalid(std::string text, DWORD code = ERROR_INVALID_PARAMETER) {
  return IoError::make(IoErrorKind::kInvalidInput, std::move(text), static_cast<int>(code));
}

IoError reparse_point() {
  return IoError::make(IoErrorKind::kReparsePoint, "the path is a symbolic link or reparse point",
                       static_cast<int>(ERROR_CANT_RESOLVE_FILENAME));
}

// The self-relative descriptor of a text; kInvalidInput for a text Windows
// does not accept.
Result<LocalDescriptor, IoError> convert(std::string_view sddl) {
  if (sddl.find('\0') != std::string_view::npos) return fail(invalid("security descriptor text holds a NUL"));
  const std::wstring text = win32::wide(sddl);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    const DWORD error = ::GetLastError();
    return fail(invalid("malformed security descriptor text: " + IoError::from_win32(error).message, error));
  }
  return LocalDescriptor(descriptor);
}

Result<std::string, IoError> sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return fail(win32::last_error());
  const LocalDescriptor owned(text);
  return win32::narrow(text);
}

// Owner, DACL and protection of a converted descriptor, as the calls take them.
struct Parts {
  PSID owner = nullptr;
  bool has_dacl = false;
  PACL dacl = nullptr;  // null with has_dacl: a null DACL
  bool dacl_protected = false;
  bool has_sacl = false;
};

Result<Parts, IoError> parts_of(PSECURITY_DESCRIPTOR descriptor) {
  Parts parts;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  BOOL defaulted = FALSE;
  BOOL present = FALSE;
  PACL sacl = nullptr;
  if (!::GetSecurityDescriptorControl(descriptor, &control, &revision) ||
      !::GetSecurityDescriptorOwner(descriptor, &parts.owner, &defaulted) ||
      !::GetSecurityDescriptorDacl(descriptor, &present, &parts.dacl, &defaulted)) {
    return fail(win32::last_error());
  }
  parts.has_dacl = present != FALSE;
  parts.dacl_protected = (control & SE_DACL_PROTECTED) != 0;
  if (!::GetSecurityDescriptorSacl(descriptor, &present, &sacl, &defaulted)) return fail(win32::last_error());
  parts.has_sacl = present != FALSE;
  return parts;
}

struct Converted {
  LocalDescriptor descriptor;
  Parts parts;
};

// A text converted and taken apart. An audit list is refused: only owner
// and DACL are ever applied, and one dropped unsaid would be reported done.
Result<Converted, IoError> convert_without_sacl(std::string_view sddl) {
  auto converted = convert(sddl);
  if (!converted) return fail(std::move(converted).error());
  auto parts = parts_of(converted->get());
  if (!parts) return fail(std::move(parts).error());
  if (parts->has_sacl) return fail(invalid("system access lists are not supported in security descriptors"));
  return Converted{std::move(converted).value(), *parts};
}

// The entry at `path` opened as itself; a link there is refused with
// kReparsePoint.
Result<UniqueHandle, IoError> open_itself(const std::filesystem::path& path, DWORD access, DWORD share) {
  UniqueHandle handle(::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle.valid()) return fail(win32::last_error());
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(handle.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
    return fail(win32::last_error());
  }
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && (tag.ReparseTag & kReparseTagNameSurrogateBit) != 0) {
    return fail(reparse_point());
  }
  return handle;
}

}  // namespace

Result<SecurityDescriptor, IoError> parse_sddl(std::string_view sddl) {
  auto converted = convert_without_sacl(sddl);
  if (!converted) return fail(std::move(converted).error());
  const Parts* parts = &converted->parts;
  if (parts->has_dacl && parts->dacl == nullptr) return fail(invalid("a null DACL is not supported"));

  SecurityDescriptor sd;
  if (parts->owner != nullptr) {
    auto owner = sid_text(parts->owner);
    if (!owner) return fail(std::move(owner).error());
    sd.owner_sid = std::move(owner).value();
  }
  PSID group = nullptr;
  BOOL defaulted = FALSE;
  if (!::GetSecurityDescriptorGroup(converted->descriptor.get(), &group, &defaulted)) return fail(win32::last_error());
  if (group != nullptr) {
    auto text = sid_text(group);
    if (!text) return fail(std::move(text).error());
    sd.group_sid = std::move(text).value();
  }
  sd.has_dacl = parts->has_dacl;
  sd.dacl_protected = parts->dacl_protected;
  if (!parts->has_dacl) return sd;
  for (DWORD i = 0; i < parts->dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!::GetAce(parts->dacl, i, &raw)) return fail(win32::last_error());
    const auto* header = static_cast<const ACE_HEADER*>(raw);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      return fail(invalid("only allow entries are supported in security descriptors"));
    }
    if ((header->AceFlags & ~kKnownAceFlags) != 0) return fail(invalid("unsupported access entry flag"));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    auto sid = sid_text(&allowed->SidStart);
    if (!sid) return fail(std::move(sid).error());
    sd.dacl.push_back(AccessAllowedEntry{header->AceFlags,
                                         security_text::map_generic_to_file_rights(allowed->Mask),
                                         std::move(sid).value()});
  }
  return sd;
}

Status<IoError> apply_sddl(const std::filesystem::path& path, std::string_view sddl, PathLinks links) {
  if (auto code = faults::take("SetNamedSecurityInfoW")) {
    return fail(IoError::make(IoErrorKind::kPermissionDenied, "SetNamedSecurityInfoW failed (injected)",
                              static_cast<int>(*code)));
  }
  auto converted = convert_without_sacl(sddl);
  if (!converted) return fail(std::move(converted).error());
  const Parts* parts = &converted->parts;

  // SetNamedSecurityInfoW follows links: the folders above (on request) and
  // the entry itself are held as themselves until it returns.
  PinnedChain folders;
  if (links == PathLinks::kRefuseAny && path.has_parent_path()) {
    auto pinned = pin_path_chain(path.parent_path());
    if (!pinned) return fail(std::move(pinned).error());
    folders = std::move(pinned).value();
  }
  // Shared for reading and writing but not deletion: while held, nobody
  // renames the entry or puts a link in its place.
  auto entry = open_itself(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE);
  if (!entry) return fail(std::move(entry).error());

  SECURITY_INFORMATION what = 0;
  if (parts->owner != nullptr) what |= OWNER_SECURITY_INFORMATION;
  if (parts->has_dacl) {
    what |= DACL_SECURITY_INFORMATION |
            (parts->dacl_protected ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
  }
  if (what == 0) return {};
  std::wstring name = path.wstring();
  const DWORD status =
      ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, what, parts->owner, nullptr, parts->dacl, nullptr);
  if (status != ERROR_SUCCESS) return fail(IoError::from_win32(status));
  return {};
}

Status<IoError> create_protected_directories(const std::filesystem::path& path, std::string_view sddl) {
  auto converted = convert_without_sacl(sddl);
  if (!converted) return fail(std::move(converted).error());
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), converted->descriptor.get(), FALSE};

  // The folders from the top down, each made only when missing.
  std::vector<std::filesystem::path> chain;
  for (std::filesystem::path at = path; !at.empty(); at = at.parent_path()) {
    chain.push_back(at);
    if (at == at.root_path() || at.parent_path() == at) break;
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (*it == it->root_path() || it->relative_path().empty()) continue;
    auto info = query_entry_following_links(*it);
    if (!info) return fail(std::move(info).error());
    if (info->exists()) {
      if (info->kind != EntryKind::kDirectory) return fail(IoError::from_win32(ERROR_PATH_NOT_FOUND));
      continue;
    }
    if (::CreateDirectoryW(it->c_str(), &attributes)) continue;
    const DWORD error = ::GetLastError();
    if (error != ERROR_ALREADY_EXISTS) return fail(IoError::from_win32(error));
    // Made by someone else meanwhile: left as it is, if it is a folder.
    auto again = query_entry_following_links(*it);
    if (!again) return fail(std::move(again).error());
    if (again->kind != EntryKind::kDirectory) return fail(IoError::from_win32(ERROR_PATH_NOT_FOUND));
  }
  return {};
}

Result<std::string, IoError> read_owner_sid(const std::filesystem::path& path) {
  // Through a handle of the entry itself: a link there is refused, not followed.
  auto handle = open_itself(path, READ_CONTROL | FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  if (!handle) return fail(std::move(handle).error());
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD status = ::GetSecurityInfo(handle->get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                         nullptr, nullptr, &descriptor);
  if (status != ERROR_SUCCESS) return fail(IoError::from_win32(status));
  const LocalDescriptor owned(descriptor);
  if (owner == nullptr) return fail(IoError::make(IoErrorKind::kNotFound, "the entry has no owner",
                                                  static_cast<int>(ERROR_INVALID_SECURITY_DESCR)));
  return sid_text(owner);
}

}  // namespace ostrel::platform
