// The registry facility on Win32: each call is the Reg* call of its name.
#include "ostrel/platform/registry.hpp"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <winternl.h>

#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "fault_points.hpp"
#include "win32.hpp"

extern "C" LONG NTAPI NtDeleteKey(HANDLE key);

namespace ostrel::platform::registry {

struct KeyAccess {
  static Key make_open(HKEY handle, std::uint32_t access, bool is_link) {
    Key key;
    key.kind_ = Key::Kind::kOpen;
    key.id_ = reinterpret_cast<std::uintptr_t>(handle);
    key.access_ = access;
    key.is_link_ = is_link;
    return key;
  }
  // The handle the calls take; null for a closed Key.
  static HKEY handle(const Key& key) {
    switch (key.kind_) {
      case Key::Kind::kClosed: return nullptr;
      case Key::Kind::kOpen: return reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(key.id_));
      case Key::Kind::kRoot: break;
    }
    switch (key.root_) {
      case RootKey::kLocalMachine: return HKEY_LOCAL_MACHINE;
      case RootKey::kUsers: return HKEY_USERS;
      case RootKey::kCurrentUser: return HKEY_CURRENT_USER;
      case RootKey::kClassesRoot: return HKEY_CLASSES_ROOT;
    }
    return nullptr;
  }
};

namespace {

std::mutex& hook_mutex() {
  static std::mutex mu;
  return mu;
}
std::function<void(std::u16string_view)>& open_hook() {
  static std::function<void(std::u16string_view)> hook;
  return hook;
}

RegError error_of(LSTATUS status) { return static_cast<RegError>(static_cast<std::uint32_t>(status)); }

// A NUL-terminated copy of a counted name.
std::wstring terminated(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }

const wchar_t* optional_name(const std::wstring& name) { return name.c_str(); }

BYTE* data_of(const DataBuffer& data) { return data ? reinterpret_cast<BYTE*>(data->data()) : nullptr; }
DWORD size_of(const DataBuffer& data) { return data ? static_cast<DWORD>(data->size()) : 0; }

}  // namespace

Key Key::root(RootKey root) {
  Key key;
  key.kind_ = Kind::kRoot;
  key.root_ = root;
  return key;
}

Key::Key(Key&& other) noexcept { *this = std::move(other); }

Key::~Key() { close(); }

Key& Key::operator=(Key&& other) noexcept {
  if (this != &other) {
    close();
    kind_ = other.kind_;
    root_ = other.root_;
    hive_ = other.hive_;
    id_ = other.id_;
    access_ = other.access_;
    is_link_ = other.is_link_;
    other.kind_ = Kind::kClosed;
    other.id_ = 0;
  }
  return *this;
}

void Key::close() {
  if (kind_ == Kind::kOpen) ::RegCloseKey(KeyAccess::handle(*this));
  kind_ = Kind::kClosed;
  id_ = 0;
  access_ = 0;
  is_link_ = false;
}

Result<Key, RegError> open_key(const Key& parent, std::u16string_view subkey, std::uint32_t options,
                               std::uint32_t access) {
  {
    std::function<void(std::u16string_view)> hook;
    {
      std::lock_guard lock(hook_mutex());
      hook = open_hook();
    }
    if (hook) hook(subkey);
  }
  HKEY base = KeyAccess::handle(parent);
  if (base == nullptr) return fail(RegError::kInvalidHandle);
  HKEY opened = nullptr;
  const std::wstring name = terminated(subkey);
  const LSTATUS status = ::RegOpenKeyExW(base, name.c_str(), options, access, &opened);
  if (status != ERROR_SUCCESS) return fail(error_of(status));
  return KeyAccess::make_open(opened, access, (options & kRegOptionOpenLink) != 0);
}

Result<CreatedKey, RegError> create_key(const Key& parent, std::u16string_view subkey, std::uint32_t options,
                                        std::uint32_t access) {
  HKEY base = KeyAccess::handle(parent);
  if (base == nullptr) return fail(RegError::kInvalidHandle);
  HKEY created = nullptr;
  DWORD disposition = 0;
  const std::wstring name = terminated(subkey);
  const LSTATUS status =
      ::RegCreateKeyExW(base, name.c_str(), 0, nullptr, options, access, nullptr, &created, &disposition);
  if (status != ERROR_SUCCESS) return fail(error_of(status));
  return CreatedKey{KeyAccess::make_open(created, access, (options & kRegOptionCreateLink) != 0),
                    disposition == REG_CREATED_NEW_KEY};
}

Status<RegError> delete_key(const Key& parent, std::u16string_view subkey, std::uint32_t access) {
  HKEY base = KeyAccess::handle(parent);
  if (base == nullptr) return fail(RegError::kInvalidHandle);
  const std::wstring name = terminated(subkey);
  const LSTATUS status =
      ::RegDeleteKeyExW(base, name.c_str(), access & (kKeyWow6464Key | kKeyWow6432Key), 0);
  if (status != ERROR_SUCCESS) return fail(error_of(status));
  return {};
}

Status<RegError> delete_opened_key(const Key& key) {
  HKEY handle = KeyAccess::handle(key);
  if (handle == nullptr) return fail(RegError::kInvalidHandle);
  // The key the handle names, itself: a link key opened as a link included.
  const LONG status = ::NtDeleteKey(handle);
  if (status < 0) return fail(error_of(static_cast<LSTATUS>(::RtlNtStatusToDosError(status))));
  return {};
}

Status<RegError> set_value(const Key& key, std::u16string_view name, std::uint32_t type,
                           std::span<const std::uint8_t> data) {
  if (auto code = faults::take("RegSetValueExW")) return fail(static_cast<RegError>(*code));
  HKEY handle = KeyAccess::handle(key);
  if (handle == nullptr) return fail(RegError::kInvalidHandle);
  const std::wstring value_name = terminated(name);
  const LSTATUS status = ::RegSetValueExW(handle, optional_name(value_name), 0, type, data.data(),
                                          static_cast<DWORD>(data.size()));
  if (status != ERROR_SUCCESS) return fail(error_of(status));
  return {};
}

Status<RegError> delete_value(const Key& key, std::u16string_view name) {
  HKEY handle = KeyAccess::handle(key);
  if (handle == nullptr) return fail(RegError::kInvalidHandle);
  const std::wstring value_name = terminated(name);
  const LSTATUS status = ::RegDeleteValueW(handle, value_name.c_str());
  if (status != ERROR_SUCCESS) return fail(error_of(status));
  return {};
}

Status<RegError> query_value(const Key& key, std::u16string_view name, DataBuffer data, ValueReport* report) {
  HKEY handle = KeyAccess::handle(key);
  if (handle == nullptr) return fail(RegError::kInvalidHandle);
  const std::wstring value_name = terminated(name);
  DWORD type = 0;
  DWORD size = size_of(data);
  const LSTATUS status = ::RegQueryValueExW(handle, value_name.c_str(), nullptr, &type, data_of(data), &size);
  if (report != nullptr && (status == ERROR_SUCCESS || status == ERROR_MORE_DATA)) *report = ValueReport{type, size};
  if (status != ERROR_SUCCESS) return fail(error_of(status));
  return {};
}

Status<RegError> get_value(const Key& key, std::u16string_view subkey, std::u16string_view name,
                           std::uint32_t flags, DataBuffer data, ValueReport* report) {
  HKEY handle = KeyAccess::handle(key);
  if (handle == nullptr) return fail(RegError::kInvalidHandle);
  const std::wstring sub = terminated(subkey);
  const std::wstring value_name = terminated(name);
  DWORD type = 0;
  DWORD size = size_of(data);
  const LSTATUS status = ::RegGetValueW(handle, sub.empty() ? nullptr : sub.c_str(), value_name.c_str(), flags, &type,
                                        data_of(data), data ? &size : &size);
  if (report != nullptr && (status == ERROR_SUCCESS || status == ERROR_MORE_DATA)) *report = ValueReport{type, size};
  if (status != ERROR_SUCCESS) return fail(error_of(status));
  return {};
}

Result<Value, RegError> read_value(const Key& key, std::u16string_view name) {
  std::vector<std::uint8_t> data;
  // The value may grow between the size query and the read: ask again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    ValueReport report;
    auto sized = query_value(key, name, std::nullopt, &report);
    if (!sized) return fail(sized.error());
    data.resize(report.data_size);
    auto read = query_value(key, name, std::span<std::uint8_t>(data), &report);
    if (read.ok()) {
      data.resize(report.data_size);
      return Value{report.type, std::move(data)};
    }
    if (read.error() != RegError::kMoreData) return fail(read.error());
  }
  return fail(RegError::kMoreData);
}

Status<RegError> enum_value(const Key& key, std::uint32_t index, std::span<char16_t> name, DataBuffer data,
                            EnumValueReport* report) {
  HKEY handle = KeyAccess::handle(key);
  if (handle == nullptr) return fail(RegError::kInvalidHandle);
  DWORD name_length = static_cast<DWORD>(name.size());
  DWORD type = 0;
  DWORD size = size_of(data);
  const LSTATUS status = ::RegEnumValueW(handle, index, reinterpret_cast<wchar_t*>(name.data()), &name_length,
                                         nullptr, &type, data_of(data), &size);
  if (report != nullptr && (status == ERROR_SUCCESS || status == ERROR_MORE_DATA)) {
    *report = EnumValueReport{name_length, type, size};
  }
  if (status != ERROR_SUCCESS) return fail(error_of(status));
  return {};
}

Status<RegError> enum_key(const Key& key, std::uint32_t index, std::span<char16_t> name, std::uint32_t* name_length) {
  HKEY handle = KeyAccess::handle(key);
  if (handle == nullptr) return fail(RegError::kInvalidHandle);
  DWORD length = static_cast<DWORD>(name.size());
  const LSTATUS status = ::RegEnumKeyExW(handle, index, reinterpret_cast<wchar_t*>(name.data()), &length, nullptr,
                                         nullptr, nullptr, nullptr);
  if (name_length != nullptr && (status == ERROR_SUCCESS || status == ERROR_MORE_DATA)) *name_length = length;
  if (status != ERROR_SUCCESS) return fail(error_of(status));
  return {};
}

Result<KeyInfo, RegError> query_info_key(const Key& key) {
  HKEY handle = KeyAccess::handle(key);
  if (handle == nullptr) return fail(RegError::kInvalidHandle);
  DWORD subkeys = 0, max_subkey = 0, values = 0, max_value_name = 0, max_value_data = 0;
  FILETIME written{};
  const LSTATUS status = ::RegQueryInfoKeyW(handle, nullptr, nullptr, nullptr, &subkeys, &max_subkey, nullptr, &values,
                                            &max_value_name, &max_value_data, nullptr, &written);
  if (status != ERROR_SUCCESS) return fail(error_of(status));
  return KeyInfo{subkeys, max_subkey, values, max_value_name, max_value_data, win32::file_time(written)};
}

Status<RegError> flush_key(const Key& key) {
  if (auto code = faults::take("RegFlushKey")) return fail(static_cast<RegError>(*code));
  HKEY handle = KeyAccess::handle(key);
  if (handle == nullptr) return fail(RegError::kInvalidHandle);
  const LSTATUS status = ::RegFlushKey(handle);
  if (status != ERROR_SUCCESS) return fail(error_of(status));
  return {};
}

namespace seed {
namespace {

// "\REGISTRY\USER\<SID>" of the calling process's user, for HKEY_CURRENT_USER.
std::u16string current_user_path() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  win32::UniqueHandle owned(token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<std::uint8_t> buffer(size);
  if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) return {};
  std::u16string path = u"\\REGISTRY\\USER\\" + win32::units(text);
  ::LocalFree(text);
  return path;
}

}  // namespace

Status<RegError> link(RootKey root, std::string_view path, RootKey target_root, std::string_view target_path,
                      std::uint32_t view) {
  std::u16string target;
  switch (target_root) {
    case RootKey::kLocalMachine: target = u"\\REGISTRY\\MACHINE"; break;
    case RootKey::kUsers: target = u"\\REGISTRY\\USER"; break;
    case RootKey::kCurrentUser: target = current_user_path(); break;
    case RootKey::kClassesRoot: target = u"\\REGISTRY\\MACHINE\\SOFTWARE\\Classes"; break;
  }
  if (target.empty()) return fail(RegError::kAccessDenied);
  if (!target_path.empty()) target += u"\\" + utf16::from_utf8_lossy(target_path);
  auto created = create_key(Key::root(root), utf16::from_utf8_lossy(path), kRegOptionCreateLink,
                            kKeyAllAccess | kKeyCreateLink | view);
  if (!created) return fail(created.error());
  // The link's target is stored without a terminating NUL.
  return set_value(created->key, u"SymbolicLinkValue", kRegLink, utf16::le_bytes(target));
}

namespace {

// The rights a mark refuses, as the stand-in's marks refuse them. The key's
// owner keeps READ_CONTROL and WRITE_DAC whatever the DACL says, so the
// process that marked a key it owns can always lift the mark.
constexpr DWORD kDeniedRead = KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY | READ_CONTROL;
constexpr DWORD kDeniedWrite = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;

struct LocalFreeDeleter {
  void operator()(void* memory) const { ::LocalFree(memory); }
};

// A mark: a deny entry for Everyone, on the key only, of no other rights.
bool is_mark(const ACE_HEADER* header, PSID everyone) {
  if (header->AceType != ACCESS_DENIED_ACE_TYPE || (header->AceFlags & VALID_INHERIT_FLAGS) != 0) return false;
  const auto* ace = reinterpret_cast<const ACCESS_DENIED_ACE*>(header);
  return (ace->Mask & ~(kDeniedRead | kDeniedWrite)) == 0 &&
         ::EqualSid(const_cast<DWORD*>(&ace->SidStart), everyone) != FALSE;
}

}  // namespace

// The mark is a deny entry for Everyone at the head of the key's own DACL;
// the rest of the DACL and its protection stay as they are.
Status<RegError> deny(RootKey root, std::string_view path, Denial denial, std::uint32_t view) {
  HKEY opened = nullptr;
  const std::wstring name = win32::wide(path);
  LSTATUS status = ::RegOpenKeyExW(KeyAccess::handle(Key::root(root)), name.c_str(), REG_OPTION_OPEN_LINK,
                                   READ_CONTROL | WRITE_DAC | view, &opened);
  if (status != ERROR_SUCCESS) return fail(error_of(status));
  const std::unique_ptr<std::remove_pointer_t<HKEY>, decltype(&::RegCloseKey)> key(opened, &::RegCloseKey);

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  const DWORD read = ::GetSecurityInfo(opened, SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                       nullptr, &raw);
  if (read != ERROR_SUCCESS) return fail(error_of(static_cast<LSTATUS>(read)));
  const std::unique_ptr<void, LocalFreeDeleter> current(raw);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD descriptor_revision = 0;
  if (!::GetSecurityDescriptorControl(raw, &control, &descriptor_revision)) return fail(error_of(::GetLastError()));

  BYTE everyone_buffer[SECURITY_MAX_SID_SIZE];
  DWORD everyone_size = sizeof everyone_buffer;
  PSID everyone = everyone_buffer;
  if (!::CreateWellKnownSid(WinWorldSid, nullptr, everyone, &everyone_size)) return fail(error_of(::GetLastError()));

  const DWORD mask = (denial.read ? kDeniedRead : 0) | (denial.write ? kDeniedWrite : 0);
  std::vector<const ACE_HEADER*> kept;
  DWORD size = sizeof(ACL);
  const DWORD entry_size = sizeof(ACCESS_DENIED_ACE) - sizeof(DWORD) + ::GetLengthSid(everyone);
  if (mask != 0) size += entry_size;
  // A null DACL allows everything: kept so with an entry that says it.
  if (dacl == nullptr) size += entry_size;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) return fail(error_of(::GetLastError()));
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (is_mark(header, everyone)) continue;
    kept.push_back(header);
    size += header->AceSize;
  }
  size = (size + 3) & ~DWORD{3};
  // Object entries kept from the DACL need its newer revision.
  const DWORD revision = dacl != nullptr && dacl->AclRevision > ACL_REVISION ? dacl->AclRevision : ACL_REVISION;
  std::vector<std::uint8_t> acl_buffer(size);
  auto* acl = reinterpret_cast<PACL>(acl_buffer.data());
  if (!::InitializeAcl(acl, size, revision) || (mask != 0 && !::AddAccessDeniedAce(acl, revision, mask, everyone))) {
    return fail(error_of(::GetLastError()));
  }
  for (const ACE_HEADER* header : kept) {
    if (!::AddAce(acl, revision, MAXDWORD, const_cast<ACE_HEADER*>(header), header->AceSize)) {
      return fail(error_of(::GetLastError()));
    }
  }
  if (dacl == nullptr && !::AddAccessAllowedAce(acl, revision, KEY_ALL_ACCESS, everyone)) {
    return fail(error_of(::GetLastError()));
  }

  SECURITY_DESCRIPTOR updated;
  constexpr SECURITY_DESCRIPTOR_CONTROL kKept = SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED;
  if (!::InitializeSecurityDescriptor(&updated, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&updated, TRUE, acl, FALSE) ||
      !::SetSecurityDescriptorControl(&updated, kKept, control & kKept)) {
    return fail(error_of(::GetLastError()));
  }
  status = ::RegSetKeySecurity(opened, DACL_SECURITY_INFORMATION, &updated);
  if (status != ERROR_SUCCESS) return fail(error_of(status));
  return {};
}

}  // namespace seed

namespace test_hooks {

void before_open_key(std::function<void(std::u16string_view subkey)> hook) {
  std::lock_guard lock(hook_mutex());
  open_hook() = std::move(hook);
}

}  // namespace test_hooks

}  // namespace ostrel::platform::registry
