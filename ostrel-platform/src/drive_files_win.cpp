// Win32 code of the drive-letter files: each call is the Windows call of the
// same name; a handle is a kernel handle, closed with the object. Errors are
// the ones Windows sets, unchanged.
#include "ostrel/platform/drive_files.hpp"

#include <windows.h>

#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "drive_files_shared.hpp"
#include "win32.hpp"

namespace ostrel::platform::drive_files {

namespace {

// Live handles of this process, for testing::open_handle_count.
std::atomic<std::size_t> g_open_handles{0};

}  // namespace

struct Handle::Object {
  explicit Object(HANDLE h) : handle(h) { ++g_open_handles; }
  ~Object() { --g_open_handles; }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  win32::UniqueHandle handle;
};

struct Find::State {
  HANDLE find = INVALID_HANDLE_VALUE;
  std::optional<WIN32_FIND_DATAW> first;  // what FindFirstFileExW returned, not yet handed out
  bool done = false;
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (find != INVALID_HANDLE_VALUE) ::FindClose(find);
  }
};

struct HandleAccess {
  static HANDLE of(const Handle& h) { return h.object_ ? h.object_->handle.get() : nullptr; }
  static Handle make(HANDLE raw) {
    Handle h;
    h.object_ = std::make_unique<Handle::Object>(raw);
    return h;
  }
};

struct FindAccess {
  static Find make(std::unique_ptr<Find::State> s) {
    Find f;
    f.state_ = std::move(s);
    return f;
  }
};

namespace {

std::wstring wide(std::u16string_view s) {
  // Windows stops a path at its first NUL; so does the stand-in.
  if (const auto nul = s.find(u'\0'); nul != std::u16string_view::npos) s = s.substr(0, nul);
  return win32::wide(s);
}

Win32Error last() {
  const DWORD e = ::GetLastError();
  return e == ERROR_SUCCESS ? kErrorGenFailure : static_cast<Win32Error>(e);
}

std::uint64_t join(DWORD high, DWORD low) { return (static_cast<std::uint64_t>(high) << 32) | low; }
std::uint64_t file_time(const FILETIME& t) { return join(t.dwHighDateTime, t.dwLowDateTime); }

// The reparse tag of an open object, 0 when it is none.
Result<std::uint32_t, Win32Error> reparse_tag_of(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(h, ::FileAttributeTagInfo, &tag, sizeof tag)) return fail(last());
  return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? static_cast<std::uint32_t>(tag.ReparseTag) : 0u;
}

FileData data_of(const WIN32_FIND_DATAW& f) {
  FileData d;
  d.name = win32::units(f.cFileName);
  d.attributes = f.dwFileAttributes;
  d.reparse_tag = (f.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? f.dwReserved0 : 0;
  d.size = (f.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? 0 : join(f.nFileSizeHigh, f.nFileSizeLow);
  d.last_write_time = file_time(f.ftLastWriteTime);
  return d;
}

bool is_dot(const wchar_t* name) { return std::wcscmp(name, L".") == 0 || std::wcscmp(name, L"..") == 0; }

// The NT form of a full drive or share path, as FileRenameInfo takes it:
// "\??\X:\..." or "\??\UNC\server\share\...". A "\\?\" path is taken as
// written; any other is made full as the Win32 path calls make it.
Result<std::wstring, Win32Error> nt_path(std::u16string_view path) {
  std::wstring p = wide(path);
  if (p.rfind(L"\\\\?\\", 0) == 0) return L"\\??\\" + p.substr(4);
  if (p.rfind(L"\\\\.\\", 0) == 0) return fail(kErrorInvalidName);  // a device, no drive or share
  const bool drive = p.size() >= 3 && p[1] == L':' && (p[2] == L'\\' || p[2] == L'/');
  const bool unc = p.size() > 2 && (p[0] == L'\\' || p[0] == L'/') && (p[1] == L'\\' || p[1] == L'/');
  if (!drive && !unc) return fail(kErrorInvalidName);
  const DWORD needed = ::GetFullPathNameW(p.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return fail(last());
  std::wstring full(needed, L'\0');
  const DWORD got = ::GetFullPathNameW(p.c_str(), needed, full.data(), nullptr);
  if (got == 0 || got >= needed) return fail(got == 0 ? last() : kErrorGenFailure);
  full.resize(got);
  if (unc) return L"\\??\\UNC\\" + full.substr(2);
  return L"\\??\\" + full;
}

// A FILE_RENAME_INFO (the same layout as FILE_RENAME_INFORMATION) in
// storage aligned for it.
std::vector<std::uint64_t> rename_record(bool replace, HANDLE root, std::wstring_view name) {
  const std::size_t bytes = offsetof(FILE_RENAME_INFO, FileName) + (name.size() + 1) * sizeof(wchar_t);
  std::vector<std::uint64_t> storage((bytes + 7) / 8, 0);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(storage.data());
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  info->RootDirectory = root;
  info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, name.data(), name.size() * sizeof(wchar_t));
  return storage;
}

// The information classes of NtSetInformationFile used here.
constexpr auto kFileRenameInformation = static_cast<FILE_INFORMATION_CLASS>(10);
constexpr auto kFileDispositionInformation = static_cast<FILE_INFORMATION_CLASS>(13);

}  // namespace

// ---------------------------------------------------------------- handles

Handle::Handle() = default;
Handle::~Handle() = default;
Handle::Handle(Handle&&) noexcept = default;
Handle& Handle::operator=(Handle&&) noexcept = default;
void Handle::close() { object_.reset(); }

Result<Handle, Win32Error> create_file(std::u16string_view path, std::uint32_t access, std::uint32_t share,
                                       std::uint32_t disposition, std::uint32_t flags) {
  if (disposition != kOpenExisting && disposition != kCreateNew) return fail(kErrorInvalidParameter);
  const std::wstring p = wide(path);
  HANDLE h = ::CreateFileW(p.c_str(), access, share, nullptr, disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(last());
  return HandleAccess::make(h);
}

Result<std::uint32_t, Win32Error> get_file_attributes(std::u16string_view path) {
  const std::wstring p = wide(path);
  const DWORD a = ::GetFileAttributesW(p.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return fail(last());
  return static_cast<std::uint32_t>(a);
}

Result<FileData, Win32Error> get_file_attributes_ex(std::u16string_view path) {
  const std::wstring p = wide(path);
  WIN32_FILE_ATTRIBUTE_DATA a{};
  if (!::GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &a)) return fail(last());
  FileData d;
  d.attributes = a.dwFileAttributes;
  d.size = (a.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? 0 : join(a.nFileSizeHigh, a.nFileSizeLow);
  d.last_write_time = file_time(a.ftLastWriteTime);
  if ((a.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // The attribute data carries no tag: the entry itself, opened for its
    // attributes only, does.
    win32::UniqueHandle entry(::CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                            nullptr));
    if (!entry.valid()) return fail(last());
    auto tag = reparse_tag_of(entry.get());
    if (!tag) return fail(tag.error());
    d.reparse_tag = *tag;
  }
  return d;
}

Result<FileData, Win32Error> file_information(const Handle& handle) {
  HANDLE h = HandleAccess::of(handle);
  if (h == nullptr) return fail(kErrorInvalidHandle);
  BY_HANDLE_FILE_INFORMATION i{};
  if (!::GetFileInformationByHandle(h, &i)) return fail(last());
  FileData d;
  d.attributes = i.dwFileAttributes;
  d.size = (i.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? 0 : join(i.nFileSizeHigh, i.nFileSizeLow);
  d.last_write_time = file_time(i.ftLastWriteTime);
  d.link_count = i.nNumberOfLinks;
  if ((i.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    auto tag = reparse_tag_of(h);
    if (!tag) return fail(tag.error());
    d.reparse_tag = *tag;
  }
  return d;
}

Result<std::uint32_t, Win32Error> get_file_type(const Handle& handle) {
  HANDLE h = HandleAccess::of(handle);
  if (h == nullptr) return fail(kErrorInvalidHandle);
  ::SetLastError(ERROR_SUCCESS);
  const DWORD type = ::GetFileType(h);
  if (type == FILE_TYPE_UNKNOWN && ::GetLastError() != ERROR_SUCCESS) return fail(last());
  return static_cast<std::uint32_t>(type);
}

namespace {

// GetFinalPathNameByHandleW with `flags`, grown until the name fits.
Result<std::u16string, Win32Error> final_name(HANDLE h, DWORD flags) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (int round = 0; round < 4; ++round) {
    const DWORD n = ::GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()), flags);
    if (n == 0) return fail(last());
    if (n < buffer.size()) {
      buffer.resize(n);
      return win32::units(buffer);
    }
    buffer.assign(n, L'\0');  // n counts the NUL here
  }
  return fail(kErrorGenFailure);  // the name kept growing under us
}

}  // namespace

Result<std::u16string, Win32Error> final_path_name(const Handle& handle) {
  HANDLE h = HandleAccess::of(handle);
  if (h == nullptr) return fail(kErrorInvalidHandle);
  auto name = final_name(h, 0);
  if (!name) return name;
  shared::run_final_path_hook();
  return name;
}

// ---------------------------------------------------------------- enumeration

Find::Find() = default;
Find::~Find() = default;
Find::Find(Find&&) noexcept = default;
Find& Find::operator=(Find&&) noexcept = default;

Result<std::optional<FileData>, Win32Error> Find::next() {
  State* s = state_.get();
  if (s == nullptr) return fail(kErrorInvalidHandle);
  for (;;) {
    if (s->done) return std::optional<FileData>();
    WIN32_FIND_DATAW entry{};
    if (s->first) {
      entry = *std::exchange(s->first, std::nullopt);
    } else if (!::FindNextFileW(s->find, &entry)) {
      const Win32Error e = last();
      if (e != kErrorNoMoreFiles) return fail(e);
      s->done = true;
      continue;
    }
    if (is_dot(entry.cFileName)) continue;
    return std::optional<FileData>(data_of(entry));
  }
}

Result<Find, Win32Error> find_first_file(std::u16string_view directory) {
  std::wstring pattern = wide(directory);
  if (pattern.empty() || (pattern.back() != L'\\' && pattern.back() != L'/')) pattern += L'\\';
  pattern += L'*';
  auto state = std::make_unique<Find::State>();
  WIN32_FIND_DATAW entry{};
  state->find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
  if (state->find == INVALID_HANDLE_VALUE) {
    const Win32Error e = last();
    // "*" matches nothing only in a folder without "." and "..": an empty root.
    if (e != kErrorFileNotFound) return fail(e);
    state->done = true;
  } else {
    state->first = entry;
  }
  return FindAccess::make(std::move(state));
}

// ---------------------------------------------------------------- names and data

Status<Win32Error> create_directory(std::u16string_view path) {
  const std::wstring p = wide(path);
  if (!::CreateDirectoryW(p.c_str(), nullptr)) return fail(last());
  return {};
}

Status<Win32Error> delete_file(std::u16string_view path) {
  const std::wstring p = wide(path);
  if (!::DeleteFileW(p.c_str())) return fail(last());
  return {};
}

Result<std::size_t, Win32Error> read_file(const Handle& handle, std::span<std::uint8_t> buffer) {
  HANDLE h = HandleAccess::of(handle);
  if (h == nullptr) return fail(kErrorInvalidHandle);
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), std::numeric_limits<DWORD>::max()));
  DWORD got = 0;
  if (!::ReadFile(h, buffer.data(), want, &got, nullptr)) return fail(last());
  return static_cast<std::size_t>(got);
}

Result<std::size_t, Win32Error> write_file(const Handle& handle, std::span<const std::uint8_t> bytes) {
  HANDLE h = HandleAccess::of(handle);
  if (h == nullptr) return fail(kErrorInvalidHandle);
  std::size_t done = 0;
  do {
    const DWORD chunk =
        static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, std::numeric_limits<DWORD>::max()));
    DWORD wrote = 0;
    if (!::WriteFile(h, bytes.data() + done, chunk, &wrote, nullptr)) return fail(last());
    if (wrote == 0 && chunk != 0) return fail(kErrorDiskFull);  // a disk file takes all or fails
    done += wrote;
  } while (done < bytes.size());
  return done;
}

Status<Win32Error> set_file_pointer(const Handle& handle, std::uint64_t offset) {
  HANDLE h = HandleAccess::of(handle);
  if (h == nullptr) return fail(kErrorInvalidHandle);
  if (offset > static_cast<std::uint64_t>(LLONG_MAX)) return fail(kErrorInvalidParameter);
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (!::SetFilePointerEx(h, to, nullptr, FILE_BEGIN)) return fail(last());
  return {};
}

Status<Win32Error> flush_file_buffers(const Handle& handle) {
  HANDLE h = HandleAccess::of(handle);
  if (h == nullptr) return fail(kErrorInvalidHandle);
  if (!::FlushFileBuffers(h)) return fail(last());
  return {};
}

Status<Win32Error> set_end_of_file(const Handle& handle) {
  HANDLE h = HandleAccess::of(handle);
  if (h == nullptr) return fail(kErrorInvalidHandle);
  if (!::SetEndOfFile(h)) return fail(last());
  return {};
}

Status<Win32Error> rename_by_handle(const Handle& handle, std::u16string_view destination, bool replace) {
  HANDLE h = HandleAccess::of(handle);
  if (h == nullptr) return fail(kErrorInvalidHandle);
  auto target = nt_path(destination);
  if (!target) return fail(target.error());
  if (target->size() * sizeof(wchar_t) > std::numeric_limits<DWORD>::max() / 2) return fail(kErrorInvalidName);
  auto record = rename_record(replace, nullptr, *target);
  const DWORD bytes = static_cast<DWORD>(offsetof(FILE_RENAME_INFO, FileName) + target->size() * sizeof(wchar_t));
  if (!::SetFileInformationByHandle(h, ::FileRenameInfo, record.data(), bytes)) return fail(last());
  return {};
}

Status<Win32Error> delete_by_handle(const Handle& handle) {
  HANDLE h = HandleAccess::of(handle);
  if (h == nullptr) return fail(kErrorInvalidHandle);
  FILE_DISPOSITION_INFO info{};
  info.DeleteFile = TRUE;
  if (!::SetFileInformationByHandle(h, ::FileDispositionInfo, &info, sizeof info)) return fail(last());
  return {};
}

// ---------------------------------------------------------------- handle-relative access

NtStatus nt_create_file(Handle& out, std::uint32_t desired_access, const ObjectAttributes& object,
                        std::uint32_t share_access, std::uint32_t create_disposition, std::uint32_t create_options,
                        std::uint32_t file_attributes) {
  HANDLE root = object.root_directory ? HandleAccess::of(*object.root_directory) : nullptr;
  if (root == nullptr) return kStatusInvalidHandle;
  if (!shared::valid_single_name(object.object_name)) return kStatusObjectNameInvalid;
  if (create_disposition != kFileOpen && create_disposition != kFileCreate) return kStatusInvalidParameter;
  std::wstring name = win32::wide(object.object_name);
  UNICODE_STRING us{};
  us.Buffer = name.data();
  us.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));  // at most 32767 units: checked above
  us.MaximumLength = us.Length;
  OBJECT_ATTRIBUTES oa{};
  oa.Length = sizeof oa;
  oa.RootDirectory = root;
  oa.ObjectName = &us;
  oa.Attributes = object.attributes;
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  const NTSTATUS status = ::NtCreateFile(&h, desired_access, &oa, &io, nullptr, file_attributes, share_access,
                                         create_disposition, create_options, nullptr, 0);
  if (status < 0) return static_cast<NtStatus>(status);
  out = HandleAccess::make(h);
  return kStatusSuccess;
}

Result<FileBasicInfo, Win32Error> get_basic_info(const Handle& handle) {
  HANDLE h = HandleAccess::of(handle);
  if (h == nullptr) return fail(kErrorInvalidHandle);
  FILE_BASIC_INFO i{};
  if (!::GetFileInformationByHandleEx(h, ::FileBasicInfo, &i, sizeof i)) return fail(last());
  FileBasicInfo b;
  b.creation_time = i.CreationTime.QuadPart;
  b.last_access_time = i.LastAccessTime.QuadPart;
  b.last_write_time = i.LastWriteTime.QuadPart;
  b.change_time = i.ChangeTime.QuadPart;
  b.file_attributes = i.FileAttributes;
  return b;
}

Result<FileStandardInfo, Win32Error> get_standard_info(const Handle& handle) {
  HANDLE h = HandleAccess::of(handle);
  if (h == nullptr) return fail(kErrorInvalidHandle);
  FILE_STANDARD_INFO i{};
  if (!::GetFileInformationByHandleEx(h, ::FileStandardInfo, &i, sizeof i)) return fail(last());
  FileStandardInfo s;
  s.allocation_size = i.AllocationSize.QuadPart;
  s.end_of_file = i.EndOfFile.QuadPart;
  s.number_of_links = i.NumberOfLinks;
  s.delete_pending = i.DeletePending != FALSE;
  s.directory = i.Directory != FALSE;
  return s;
}

Result<FileAttributeTagInfo, Win32Error> get_attribute_tag_info(const Handle& handle) {
  HANDLE h = HandleAccess::of(handle);
  if (h == nullptr) return fail(kErrorInvalidHandle);
  FILE_ATTRIBUTE_TAG_INFO i{};
  if (!::GetFileInformationByHandleEx(h, ::FileAttributeTagInfo, &i, sizeof i)) return fail(last());
  return FileAttributeTagInfo{i.FileAttributes, i.ReparseTag};
}

Status<Win32Error> set_basic_info(const Handle& handle, const FileBasicInfo& info) {
  HANDLE h = HandleAccess::of(handle);
  if (h == nullptr) return fail(kErrorInvalidHandle);
  FILE_BASIC_INFO i{};
  i.CreationTime.QuadPart = info.creation_time;
  i.LastAccessTime.QuadPart = info.last_access_time;
  i.LastWriteTime.QuadPart = info.last_write_time;
  i.ChangeTime.QuadPart = info.change_time;
  i.FileAttributes = info.file_attributes;
  if (!::SetFileInformationByHandle(h, ::FileBasicInfo, &i, sizeof i)) return fail(last());
  return {};
}

Status<Win32Error> query_directory(const Handle& handle, bool restart, std::span<std::uint8_t> buffer) {
  HANDLE h = HandleAccess::of(handle);
  if (h == nullptr) return fail(kErrorInvalidHandle);
  const DWORD size = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), std::numeric_limits<DWORD>::max()));
  if (!::GetFileInformationByHandleEx(h, restart ? ::FileIdBothDirectoryRestartInfo : ::FileIdBothDirectoryInfo,
                                      buffer.data(), size)) {
    return fail(last());
  }
  return {};
}

NtStatus nt_set_rename_information(const Handle& file, bool replace_if_exists, const Handle& root_directory,
                                   std::u16string_view file_name) {
  HANDLE h = HandleAccess::of(file);
  HANDLE root = HandleAccess::of(root_directory);
  if (h == nullptr || root == nullptr) return kStatusInvalidHandle;
  if (!shared::valid_single_name(file_name)) return kStatusObjectNameInvalid;
  const std::wstring name = win32::wide(file_name);
  auto record = rename_record(replace_if_exists, root, name);
  const ULONG bytes = static_cast<ULONG>(offsetof(FILE_RENAME_INFO, FileName) + name.size() * sizeof(wchar_t));
  IO_STATUS_BLOCK io{};
  const NTSTATUS status = ::NtSetInformationFile(h, &io, record.data(), bytes, kFileRenameInformation);
  return static_cast<NtStatus>(status);
}

NtStatus nt_set_disposition_information(const Handle& file, bool delete_file) {
  HANDLE h = HandleAccess::of(file);
  if (h == nullptr) return kStatusInvalidHandle;
  struct {
    BOOLEAN delete_file;
  } info{static_cast<BOOLEAN>(delete_file ? TRUE : FALSE)};
  IO_STATUS_BLOCK io{};
  const NTSTATUS status = ::NtSetInformationFile(h, &io, &info, sizeof info, kFileDispositionInformation);
  return static_cast<NtStatus>(status);
}

Result<Handle, Win32Error> duplicate_handle(const Handle& handle) {
  HANDLE h = HandleAccess::of(handle);
  if (h == nullptr) return fail(kErrorInvalidHandle);
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return fail(last());
  }
  return HandleAccess::make(copy);
}

int compare_string_ordinal(std::u16string_view a, std::u16string_view b, bool ignore_case) {
  // CompareStringOrdinal counts in int: longer texts are compared a slice at
  // a time, the common length first.
  constexpr std::size_t kSlice = static_cast<std::size_t>(INT_MAX);
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t at = 0; at < common; at += kSlice) {
    const int n = static_cast<int>(std::min(kSlice, common - at));
    const int r = ::CompareStringOrdinal(reinterpret_cast<const wchar_t*>(a.data() + at), n,
                                         reinterpret_cast<const wchar_t*>(b.data() + at), n, ignore_case ? TRUE : FALSE);
    if (r != CSTR_EQUAL) return r == CSTR_LESS_THAN ? kCstrLessThan : kCstrGreaterThan;
  }
  if (a.size() == b.size()) return kCstrEqual;
  return a.size() < b.size() ? kCstrLessThan : kCstrGreaterThan;
}

std::uint32_t get_final_path_name_by_handle(const Handle& handle, std::span<char16_t> buffer) {
  HANDLE h = HandleAccess::of(handle);
  if (h == nullptr) {
    ::SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  const DWORD size = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), std::numeric_limits<DWORD>::max()));
  wchar_t* out = buffer.empty() ? nullptr : reinterpret_cast<wchar_t*>(buffer.data());
  return ::GetFinalPathNameByHandleW(h, out, size, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
}

Result<FreeSpace, Win32Error> get_disk_free_space_ex(std::u16string_view path) {
  const std::wstring p = wide(path);
  ULARGE_INTEGER available{}, total{}, total_free{};
  if (!::GetDiskFreeSpaceExW(p.c_str(), &available, &total, &total_free)) return fail(last());
  FreeSpace f;
  f.free_bytes_available = available.QuadPart;
  f.total_bytes = total.QuadPart;
  f.total_free_bytes = total_free.QuadPart;
  if (const auto bytes = shared::free_bytes_override()) f.free_bytes_available = *bytes;
  return f;
}

namespace testing {

std::size_t open_handle_count() { return g_open_handles.load(); }

}  // namespace testing

}  // namespace ostrel::platform::drive_files
