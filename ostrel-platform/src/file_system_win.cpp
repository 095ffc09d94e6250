// The file facility on Win32: CreateFileW for paths, NtCreateFile relative
// to a directory handle for single names, SetFileInformationByHandle for
// renames and deletions of what a handle names.
#include "ostrel/platform/file_system.hpp"

#include <windows.h>

#include <winioctl.h>
#include <winternl.h>

#include <cstddef>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "win32.hpp"

namespace ostrel::platform {
namespace {

using win32::UniqueHandle;

// NtCreateFile's dispositions and options (ntifs.h).
constexpr ULONG kNtFileOpen = 1;
constexpr ULONG kNtFileCreate = 2;
constexpr ULONG kNtFileOpenIf = 3;
constexpr ULONG kNtFileOverwriteIf = 5;
constexpr ULONG kNtDirectoryFile = 0x00000001;
constexpr ULONG kNtSynchronousIoNonAlert = 0x00000020;
constexpr ULONG kNtNonDirectoryFile = 0x00000040;
constexpr ULONG kNtOpenForBackupIntent = 0x00004000;
constexpr ULONG kNtOpenReparsePoint = 0x00200000;
constexpr ULONG kObjCaseInsensitive = 0x00000040;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

IoError reparse_point() {
  return IoError::make(IoErrorKind::kReparsePoint, "the path is a symbolic link or junction",
                       static_cast<int>(ERROR_CANT_RESOLVE_FILENAME));
}
IoError is_directory() {
  return IoError::make(IoErrorKind::kIsDirectory, "the path is a directory", static_cast<int>(ERROR_ACCESS_DENIED));
}
IoError not_regular() {
  return IoError::make(IoErrorKind::kNotRegularFile, "the path is not a regular file",
                       static_cast<int>(ERROR_INVALID_FUNCTION));
}
IoError too_large(std::uint64_t max_bytes) {
  return IoError::make(IoErrorKind::kTooLarge, "the file is larger than " + std::to_string(max_bytes) + " bytes",
                       static_cast<int>(ERROR_FILE_TOO_LARGE));
}
IoError from_status(NTSTATUS status) { return IoError::from_win32(::RtlNtStatusToDosError(status)); }

bool valid_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("\\/") == std::string_view::npos;
}
IoError bad_name() {
  return IoError::make(IoErrorKind::kInvalidInput, "the name is not one path component",
                       static_cast<int>(ERROR_INVALID_NAME));
}

// Kind and tag of an open handle.
struct Identity {
  DWORD attributes = 0;
  DWORD reparse_tag = 0;
};
Result<Identity, IoError> identity_of(HANDLE handle) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) {
    return fail(win32::last_error());
  }
  return Identity{tag.FileAttributes, (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? tag.ReparseTag : 0};
}

bool name_surrogate(const Identity& id) {
  return (id.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && (id.reparse_tag & kReparseTagNameSurrogateBit) != 0;
}

Result<EntryInfo, IoError> info_of(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION by{};
  if (!::GetFileInformationByHandle(handle, &by)) return fail(win32::last_error());
  auto id = identity_of(handle);
  if (!id) return fail(std::move(id).error());
  EntryInfo info;
  if (name_surrogate(*id)) {
    info.kind = EntryKind::kReparsePoint;
  } else if (by.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    info.kind = EntryKind::kDirectory;
  } else if (::GetFileType(handle) == FILE_TYPE_DISK) {
    info.kind = EntryKind::kRegularFile;
  } else {
    info.kind = EntryKind::kOther;
  }
  info.size = (static_cast<std::uint64_t>(by.nFileSizeHigh) << 32) | by.nFileSizeLow;
  info.creation_time = win32::file_time(by.ftCreationTime);
  info.has_creation_time = info.creation_time != 0;
  info.last_write_time = win32::file_time(by.ftLastWriteTime);
  info.volume_id = by.dwVolumeSerialNumber;
  info.file_id = (static_cast<std::uint64_t>(by.nFileIndexHigh) << 32) | by.nFileIndexLow;
  info.link_count = by.nNumberOfLinks;
  info.reparse_tag = id->reparse_tag;
  return info;
}

// Opens a path as itself (the final link not followed) for metadata only.
UniqueHandle open_for_query(const std::filesystem::path& path, bool follow) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (!follow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  return UniqueHandle(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr));
}

bool missing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME ||
         error == ERROR_DIRECTORY || error == ERROR_BAD_NETPATH;
}

Result<EntryInfo, IoError> query(const std::filesystem::path& path, bool follow) {
  UniqueHandle handle = open_for_query(path, follow);
  if (!handle.valid()) {
    const DWORD error = ::GetLastError();
    if (missing(error)) return EntryInfo{};
    return fail(IoError::from_win32(error));
  }
  return info_of(handle.get());
}

DWORD desired_access(FileAccess access) {
  switch (access) {
    case FileAccess::kRead: return GENERIC_READ;
    case FileAccess::kWrite: return GENERIC_WRITE;
    case FileAccess::kReadWrite: return GENERIC_READ | GENERIC_WRITE;
    case FileAccess::kAppend: return FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  }
  return GENERIC_READ;
}

// What an opened handle must be to become a File: refuses and closes otherwise.
Status<IoError> check_regular(HANDLE handle) {
  auto id = identity_of(handle);
  if (!id) return fail(std::move(id).error());
  if (name_surrogate(*id)) return fail(reparse_point());
  if (id->attributes & FILE_ATTRIBUTE_DIRECTORY) return fail(is_directory());
  if (::GetFileType(handle) != FILE_TYPE_DISK) return fail(not_regular());
  return {};
}

Result<std::string, IoError> read_opened_bounded(File& file, std::uint64_t max_bytes) {
  auto size = file.size();
  if (!size) return fail(std::move(size).error());
  if (*size > max_bytes) return fail(too_large(max_bytes));
  // The file may grow between the size check and the read; the bound holds anyway.
  return file.read_to_end(max_bytes);
}

// NtCreateFile of one name below `directory`, never following a final link.
Result<UniqueHandle, IoError> open_relative(HANDLE directory, std::string_view name, ACCESS_MASK access,
                                            ULONG disposition, ULONG options, bool link_itself = false) {
  if (!valid_name(name)) return fail(bad_name());
  std::wstring wide = win32::wide(name);
  UNICODE_STRING object_name{};
  object_name.Buffer = wide.data();
  object_name.Length = static_cast<USHORT>(wide.size() * sizeof(wchar_t));
  object_name.MaximumLength = object_name.Length;
  OBJECT_ATTRIBUTES attributes{};
  attributes.Length = sizeof attributes;
  attributes.RootDirectory = directory;
  attributes.ObjectName = &object_name;
  attributes.Attributes = kObjCaseInsensitive;
  IO_STATUS_BLOCK io{};
  HANDLE handle = nullptr;
  const NTSTATUS status =
      ::NtCreateFile(&handle, access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &attributes, &io, nullptr,
                     FILE_ATTRIBUTE_NORMAL, kShareAll, disposition,
                     options | kNtSynchronousIoNonAlert | kNtOpenReparsePoint | kNtOpenForBackupIntent, nullptr, 0);
  if (status < 0) return fail(from_status(status));
  UniqueHandle owned(handle);
  auto id = identity_of(owned.get());
  if (!id) return fail(std::move(id).error());
  if (name_surrogate(*id) && !link_itself) return fail(reparse_point());
  return owned;
}

ULONG nt_disposition(FileDisposition disposition) {
  switch (disposition) {
    case FileDisposition::kOpenExisting: return kNtFileOpen;
    case FileDisposition::kCreateNew: return kNtFileCreate;
    case FileDisposition::kCreateAlways: return kNtFileOverwriteIf;
    case FileDisposition::kOpenAlways: return kNtFileOpenIf;
  }
  return kNtFileOpen;
}

DWORD win32_disposition(FileDisposition disposition) {
  switch (disposition) {
    case FileDisposition::kOpenExisting: return OPEN_EXISTING;
    case FileDisposition::kCreateNew: return CREATE_NEW;
    case FileDisposition::kCreateAlways: return CREATE_ALWAYS;
    case FileDisposition::kOpenAlways: return OPEN_ALWAYS;
  }
  return OPEN_EXISTING;
}

ACCESS_MASK nt_access(FileAccess access) {
  switch (access) {
    case FileAccess::kRead: return FILE_GENERIC_READ;
    case FileAccess::kWrite: return FILE_GENERIC_WRITE;
    case FileAccess::kReadWrite: return FILE_GENERIC_READ | FILE_GENERIC_WRITE;
    case FileAccess::kAppend: return FILE_APPEND_DATA;
  }
  return FILE_GENERIC_READ;
}

// FILE_RENAME_INFO with the target's name after it, as the call wants it.
Status<IoError> rename_handle(HANDLE handle, HANDLE root, const std::wstring& target, bool replace) {
  std::vector<std::uint8_t> buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  info->RootDirectory = root;
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, target.data(), target.size() * sizeof(wchar_t));
  if (!::SetFileInformationByHandle(handle, FileRenameInfo, info, static_cast<DWORD>(buffer.size()))) {
    const DWORD error = ::GetLastError();
    // The target exists: MoveFileExW's own answer for it.
    if (!replace && error == ERROR_ACCESS_DENIED) {
      return fail(IoError::from_win32(ERROR_ALREADY_EXISTS));
    }
    return fail(IoError::from_win32(error));
  }
  return {};
}

// GetFinalPathNameByHandleW: the path the handle's object has now.
Result<std::wstring, IoError> final_path(HANDLE handle) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED);
    if (n == 0) return fail(win32::last_error());
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(n + 1);
  }
}

Status<IoError> delete_handle(HANDLE handle) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  if (!::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition)) {
    return fail(win32::last_error());
  }
  return {};
}

Result<std::vector<std::string>, IoError> list_handle(HANDLE directory) {
  std::vector<std::string> names;
  std::vector<std::uint8_t> buffer(64 * 1024);
  FILE_INFO_BY_HANDLE_CLASS info_class = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!::GetFileInformationByHandleEx(directory, info_class, buffer.data(), static_cast<DWORD>(buffer.size()))) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_NO_MORE_FILES) return names;
      return fail(IoError::from_win32(error));
    }
    info_class = FileIdBothDirectoryInfo;
    for (std::size_t offset = 0;;) {
      const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer.data() + offset);
      const std::wstring_view name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") names.push_back(win32::narrow(name));
      if (entry->NextEntryOffset == 0) break;
      offset += entry->NextEntryOffset;
    }
  }
}

UniqueHandle open_directory_handle(const std::filesystem::path& path, bool follow, DWORD access = FILE_LIST_DIRECTORY) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (!follow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  return UniqueHandle(::CreateFileW(path.c_str(), access | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll, nullptr,
                                    OPEN_EXISTING, flags, nullptr));
}

// NTFS journals its metadata: a rename or creation is durable once the
// journal is, and a directory handle cannot be flushed from user mode on
// every file system, so a refused flush of a directory is no failure.
Status<IoError> flush_directory_handle(HANDLE directory) {
  if (!::FlushFileBuffers(directory)) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_ACCESS_DENIED && error != ERROR_INVALID_FUNCTION && error != ERROR_INVALID_HANDLE) {
      return fail(IoError::from_win32(error));
    }
  }
  return {};
}

}  // namespace

// ---- File ----

File::~File() {
  if (handle_ >= 0) ::CloseHandle(win32::int_to_handle(handle_));
}

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::CloseHandle(win32::int_to_handle(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

Result<std::size_t, IoError> File::read(std::span<std::uint8_t> buffer) {
  DWORD n = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  if (!::ReadFile(win32::int_to_handle(handle_), buffer.data(), want, &n, nullptr)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) return std::size_t{0};
    return fail(IoError::from_win32(error));
  }
  return static_cast<std::size_t>(n);
}

Result<std::string, IoError> File::read_to_end(std::uint64_t max_bytes) {
  std::string out;
  std::uint8_t chunk[8192];
  for (;;) {
    auto n = read(chunk);
    if (!n) return fail(std::move(n).error());
    if (*n == 0) return out;
    if (out.size() + *n > max_bytes) return fail(too_large(max_bytes));
    out.append(reinterpret_cast<const char*>(chunk), *n);
  }
}

Status<IoError> File::write_all(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    if (!::WriteFile(win32::int_to_handle(handle_), bytes.data() + done, want, &n, nullptr)) {
      return fail(win32::last_error());
    }
    if (n == 0) return fail(IoError::from_win32(ERROR_WRITE_FAULT));
    done += n;
  }
  return {};
}

Status<IoError> File::write_all(std::string_view bytes) {
  return write_all(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Status<IoError> File::seek(std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<LONGLONG>::max())) {
    return fail(IoError::from_win32(ERROR_INVALID_PARAMETER));
  }
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (!::SetFilePointerEx(win32::int_to_handle(handle_), to, nullptr, FILE_BEGIN)) return fail(win32::last_error());
  return {};
}

Result<std::uint64_t, IoError> File::size() const {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(win32::int_to_handle(handle_), &size)) return fail(win32::last_error());
  return static_cast<std::uint64_t>(size.QuadPart);
}

Result<EntryInfo, IoError> File::info() const { return info_of(win32::int_to_handle(handle_)); }

Status<IoError> File::flush_to_disk() {
  if (!::FlushFileBuffers(win32::int_to_handle(handle_))) {
    const DWORD error = ::GetLastError();
    // A handle opened for reading only has nothing of its own to flush.
    if (error != ERROR_ACCESS_DENIED) return fail(IoError::from_win32(error));
  }
  return {};
}

Status<IoError> File::close() {
  if (handle_ < 0) return {};
  const HANDLE handle = win32::int_to_handle(std::exchange(handle_, -1));
  if (!::CloseHandle(handle)) return fail(win32::last_error());
  return {};
}

Result<File, IoError> open_file(const std::filesystem::path& path, const OpenOptions& options) {
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  if (!options.follow_final_link) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  UniqueHandle handle(::CreateFileW(path.c_str(), desired_access(options.access), kShareAll, nullptr,
                                    win32_disposition(options.disposition), flags, nullptr));
  if (!handle.valid()) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_ACCESS_DENIED) {
      // CreateFileW answers a directory with access denied.
      auto what = query(path, options.follow_final_link);
      if (what.ok() && what->kind == EntryKind::kDirectory) return fail(is_directory());
      if (what.ok() && what->kind == EntryKind::kReparsePoint) return fail(reparse_point());
    }
    return fail(IoError::from_win32(error));
  }
  if (auto regular = check_regular(handle.get()); !regular) return fail(regular.error());
  if (options.access == FileAccess::kAppend) {
    LARGE_INTEGER zero{};
    ::SetFilePointerEx(handle.get(), zero, nullptr, FILE_END);
  }
  return File(win32::handle_to_int(handle.release()));
}

Result<File, IoError> open_for_read(const std::filesystem::path& path) {
  return open_file(path, {FileAccess::kRead, FileDisposition::kOpenExisting});
}
Result<File, IoError> create_new_file(const std::filesystem::path& path) {
  return open_file(path, {FileAccess::kWrite, FileDisposition::kCreateNew});
}
Result<File, IoError> create_or_truncate_file(const std::filesystem::path& path) {
  return open_file(path, {FileAccess::kWrite, FileDisposition::kCreateAlways});
}
Result<File, IoError> open_for_append(const std::filesystem::path& path) {
  return open_file(path, {FileAccess::kAppend, FileDisposition::kOpenAlways});
}

// ---- Directory ----

Directory::~Directory() {
  if (handle_ >= 0) ::CloseHandle(win32::int_to_handle(handle_));
}

Directory::Directory(Directory&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

Directory& Directory::operator=(Directory&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::CloseHandle(win32::int_to_handle(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

Result<File, IoError> Directory::open_file(std::string_view name, const OpenOptions& options) const {
  auto handle = open_relative(win32::int_to_handle(handle_), name, nt_access(options.access),
                              nt_disposition(options.disposition), kNtNonDirectoryFile);
  if (!handle) {
    if (handle.error().os_code == static_cast<int>(ERROR_ACCESS_DENIED)) {
      auto what = query_entry(name);
      if (what.ok() && what->kind == EntryKind::kDirectory) return fail(is_directory());
    }
    return fail(std::move(handle).error());
  }
  if (auto regular = check_regular(handle->get()); !regular) return fail(regular.error());
  if (options.access == FileAccess::kAppend) {
    LARGE_INTEGER zero{};
    ::SetFilePointerEx(handle->get(), zero, nullptr, FILE_END);
  }
  return File(win32::handle_to_int(handle->release()));
}

Result<Directory, IoError> Directory::open_subdirectory(std::string_view name) const {
  auto handle = open_relative(win32::int_to_handle(handle_), name, FILE_LIST_DIRECTORY | FILE_TRAVERSE, kNtFileOpen,
                              kNtDirectoryFile);
  if (!handle) return fail(std::move(handle).error());
  return Directory(win32::handle_to_int(handle->release()));
}

Result<Directory, IoError> Directory::create_or_open_subdirectory(std::string_view name) const {
  auto handle = open_relative(win32::int_to_handle(handle_), name, FILE_LIST_DIRECTORY | FILE_TRAVERSE,
                              kNtFileOpenIf, kNtDirectoryFile);
  if (!handle) return fail(std::move(handle).error());
  return Directory(win32::handle_to_int(handle->release()));
}

Result<EntryInfo, IoError> Directory::query_entry(std::string_view name) const {
  if (!valid_name(name)) return fail(bad_name());
  std::wstring wide = win32::wide(name);
  UNICODE_STRING object_name{};
  object_name.Buffer = wide.data();
  object_name.Length = static_cast<USHORT>(wide.size() * sizeof(wchar_t));
  object_name.MaximumLength = object_name.Length;
  OBJECT_ATTRIBUTES attributes{};
  attributes.Length = sizeof attributes;
  attributes.RootDirectory = win32::int_to_handle(handle_);
  attributes.ObjectName = &object_name;
  attributes.Attributes = kObjCaseInsensitive;
  IO_STATUS_BLOCK io{};
  HANDLE handle = nullptr;
  const NTSTATUS status = ::NtCreateFile(&handle, FILE_READ_ATTRIBUTES | SYNCHRONIZE, &attributes, &io, nullptr, 0,
                                         kShareAll, kNtFileOpen,
                                         kNtSynchronousIoNonAlert | kNtOpenReparsePoint | kNtOpenForBackupIntent,
                                         nullptr, 0);
  if (status < 0) {
    const DWORD error = ::RtlNtStatusToDosError(status);
    if (missing(error)) return EntryInfo{};
    return fail(IoError::from_win32(error));
  }
  UniqueHandle owned(handle);
  return info_of(owned.get());
}

Result<EntryInfo, IoError> Directory::info() const { return info_of(win32::int_to_handle(handle_)); }

Status<IoError> Directory::flush_to_disk() { return flush_directory_handle(win32::int_to_handle(handle_)); }

Result<std::vector<std::string>, IoError> Directory::list() const {
  return list_handle(win32::int_to_handle(handle_));
}

Status<IoError> Directory::remove_file(std::string_view name) const {
  auto handle = open_relative(win32::int_to_handle(handle_), name, DELETE, kNtFileOpen, 0, /*link_itself=*/true);
  if (!handle) return fail(std::move(handle).error());
  auto id = identity_of(handle->get());
  if (!id) return fail(std::move(id).error());
  if ((id->attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !name_surrogate(*id)) return fail(is_directory());
  return delete_handle(handle->get());
}

Status<IoError> Directory::replace_file(std::string_view from, std::string_view to, WriteThrough write_through) {
  if (!valid_name(to)) return fail(bad_name());
  auto handle = open_relative(win32::int_to_handle(handle_), from, DELETE | FILE_GENERIC_WRITE, kNtFileOpen,
                              kNtNonDirectoryFile);
  if (!handle) return fail(std::move(handle).error());
  if (write_through == WriteThrough::kYes) ::FlushFileBuffers(handle->get());
  auto renamed = rename_handle(handle->get(), win32::int_to_handle(handle_), win32::wide(to), true);
  if (!renamed && renamed.error().os_code == static_cast<int>(ERROR_INVALID_PARAMETER)) {
    // A file system (or Wine) that takes no directory handle for the
    // target: the directory's own path, as the handle names it now.
    auto folder = final_path(win32::int_to_handle(handle_));
    if (!folder) return fail(std::move(folder).error());
    renamed = rename_handle(handle->get(), nullptr, *folder + L"\\" + win32::wide(to), true);
  }
  if (!renamed) return renamed;
  if (write_through == WriteThrough::kNo) return {};
  return flush_to_disk();
}

Result<std::string, IoError> Directory::read_file_bounded(std::string_view name, std::uint64_t max_bytes) const {
  auto file = open_file(name, {FileAccess::kRead, FileDisposition::kOpenExisting});
  if (!file) return fail(std::move(file).error());
  return read_opened_bounded(*file, max_bytes);
}

Result<Directory, IoError> open_directory(const std::filesystem::path& path, bool follow_final_link) {
  UniqueHandle handle = open_directory_handle(path, follow_final_link, FILE_LIST_DIRECTORY | FILE_TRAVERSE);
  if (!handle.valid()) return fail(win32::last_error());
  auto id = identity_of(handle.get());
  if (!id) return fail(std::move(id).error());
  if (!follow_final_link && name_surrogate(*id)) return fail(reparse_point());
  if ((id->attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return fail(IoError::from_win32(ERROR_DIRECTORY));
  return Directory(win32::handle_to_int(handle.release()));
}

// ---- Paths ----

Status<IoError> create_directory(const std::filesystem::path& path) {
  if (!::CreateDirectoryW(path.wstring().c_str(), nullptr)) return fail(IoError::from_win32(::GetLastError()));
  return {};
}

Status<IoError> create_directories(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail(IoError::from_win32(static_cast<unsigned long>(ec.value())));
  if (!std::filesystem::is_directory(path, ec)) return fail(IoError::from_win32(ERROR_DIRECTORY));
  return {};
}

Result<Directory, IoError> create_directories_below(const std::filesystem::path& base,
                                                    const std::filesystem::path& below) {
  auto current = open_directory(base, /*follow_final_link=*/true);
  if (!current) return fail(std::move(current).error());
  Directory directory = std::move(current).value();
  for (const auto& part : below.relative_path()) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    auto next = directory.create_or_open_subdirectory(name);
    if (!next) return fail(std::move(next).error());
    directory = std::move(next).value();
  }
  return directory;
}

struct PinnedChain::Held {
  UniqueHandle handle;
};

PinnedChain::PinnedChain() = default;
PinnedChain::~PinnedChain() = default;
PinnedChain::PinnedChain(PinnedChain&&) noexcept = default;
PinnedChain& PinnedChain::operator=(PinnedChain&&) noexcept = default;

std::size_t PinnedChain::size() const { return held_.size(); }
void PinnedChain::close() { held_.clear(); }

Result<PinnedChain, IoError> pin_path_chain(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return fail(IoError::from_win32(static_cast<unsigned long>(ec.value())));
  PinnedChain chain;
  std::filesystem::path prefix;
  for (const auto& part : absolute) {
    prefix /= part;
    // A drive's root is "C:" then "\": pinned once, as "C:\".
    if (part == absolute.root_name()) continue;
    // Shared for reading and writing but not deletion: while held, no one
    // renames or removes the folder to put a link in its place.
    UniqueHandle handle(::CreateFileW(prefix.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                      nullptr));
    if (!handle.valid()) {
      const DWORD error = ::GetLastError();
      if (missing(error)) return fail(IoError::from_win32(ERROR_PATH_NOT_FOUND));
      return fail(IoError::from_win32(error));
    }
    auto id = identity_of(handle.get());
    if (!id) return fail(std::move(id).error());
    if (name_surrogate(*id)) return fail(reparse_point());
    if ((id->attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return fail(IoError::from_win32(ERROR_PATH_NOT_FOUND));
    chain.held_.push_back(PinnedChain::Held{std::move(handle)});
  }
  return chain;
}

Status<IoError> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  {
    UniqueHandle source(::CreateFileW(from.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (source.valid()) ::FlushFileBuffers(source.get());
  }
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(win32::last_error());
  }
  return {};
}

Status<IoError> publish_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return fail(win32::last_error());
  return {};
}

Status<IoError> remove_file(const std::filesystem::path& path) {
  auto info = query_entry(path);
  if (!info) return fail(std::move(info).error());
  if (!info->exists()) return fail(IoError::from_win32(ERROR_FILE_NOT_FOUND));
  if (info->kind == EntryKind::kDirectory) return fail(is_directory());
  // A link to a folder is a directory entry: RemoveDirectoryW removes the link itself.
  if (info->kind == EntryKind::kReparsePoint && info->exists()) {
    UniqueHandle handle(::CreateFileW(path.c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle.valid()) return fail(win32::last_error());
    return delete_handle(handle.get());
  }
  if (!::DeleteFileW(path.c_str())) return fail(win32::last_error());
  return {};
}

Status<IoError> remove_empty_directory(const std::filesystem::path& path) {
  UniqueHandle handle(::CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle.valid()) return fail(win32::last_error());
  auto id = identity_of(handle.get());
  if (!id) return fail(std::move(id).error());
  if (name_surrogate(*id)) return fail(reparse_point());
  if ((id->attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return fail(IoError::from_win32(ERROR_DIRECTORY));
  // Through the handle: a link swapped in after the check is not what is removed.
  return delete_handle(handle.get());
}

Status<IoError> remove_directory_tree(const std::filesystem::path& path) {
  auto info = query_entry(path);
  if (!info) return fail(std::move(info).error());
  if (!info->exists()) return fail(IoError::from_win32(ERROR_FILE_NOT_FOUND));
  if (info->kind != EntryKind::kDirectory) return remove_file(path);
  auto names = list_directory(path);
  if (!names) return fail(std::move(names).error());
  for (const std::string& name : *names) {
    const std::filesystem::path child = path / std::filesystem::path(win32::wide(name));
    auto child_info = query_entry(child);
    if (!child_info) return fail(std::move(child_info).error());
    if (!child_info->exists()) continue;
    auto removed = child_info->kind == EntryKind::kDirectory ? remove_directory_tree(child) : remove_file(child);
    if (!removed && removed.error().kind != IoErrorKind::kNotFound) return removed;
  }
  return remove_empty_directory(path);
}

Result<std::vector<std::string>, IoError> list_directory(const std::filesystem::path& path) {
  UniqueHandle handle = open_directory_handle(path, /*follow=*/true);
  if (!handle.valid()) return fail(win32::last_error());
  return list_handle(handle.get());
}

Result<std::string, IoError> read_file_bounded(const std::filesystem::path& path, std::uint64_t max_bytes) {
  auto opened = open_file(path, {FileAccess::kRead, FileDisposition::kOpenExisting});
  if (!opened) return fail(std::move(opened).error());
  return read_opened_bounded(*opened, max_bytes);
}

Result<std::string, IoError> read_whole_file(const std::filesystem::path& path) {
  auto file = open_file(path, {FileAccess::kRead, FileDisposition::kOpenExisting, /*follow_final_link=*/true});
  if (!file) return fail(std::move(file).error());
  return file->read_to_end(std::numeric_limits<std::uint64_t>::max());
}

Result<EntryInfo, IoError> query_entry(const std::filesystem::path& path) { return query(path, false); }

Result<EntryInfo, IoError> query_entry_following_links(const std::filesystem::path& path) {
  return query(path, true);
}

bool is_reparse_point(const std::filesystem::path& path) {
  auto info = query_entry(path);
  return info.ok() && info->is_reparse_point();
}

namespace {

// The GUID of the marks made here; a tag of another vendor than Microsoft
// must carry one.
constexpr GUID kReparseMarkGuid = {0x6f7374c1, 0x7265, 0x4c70, {0x8a, 0x2e, 0x51, 0x0b, 0x3d, 0x9c, 0x47, 0x11}};

// The header of a reparse point of `tag` with no data: all that
// FSCTL_DELETE_REPARSE_POINT takes, and all a mark holds.
std::vector<std::uint8_t> reparse_header(std::uint32_t tag, const GUID& guid) {
  REPARSE_GUID_DATA_BUFFER header{};
  header.ReparseTag = tag;
  header.ReparseGuid = guid;
  // A Microsoft tag has no GUID: its header ends before the GUID's place.
  const std::size_t size = IsReparseTagMicrosoft(tag) ? offsetof(REPARSE_GUID_DATA_BUFFER, ReparseGuid)
                                                      : REPARSE_GUID_DATA_BUFFER_HEADER_SIZE;
  std::vector<std::uint8_t> bytes(size);
  std::memcpy(bytes.data(), &header, size);
  return bytes;
}

Status<IoError> control(HANDLE handle, DWORD code, std::vector<std::uint8_t>& in, std::vector<std::uint8_t>* out) {
  DWORD returned = 0;
  if (!::DeviceIoControl(handle, code, in.empty() ? nullptr : in.data(), static_cast<DWORD>(in.size()),
                         out != nullptr ? out->data() : nullptr, out != nullptr ? static_cast<DWORD>(out->size()) : 0,
                         &returned, nullptr)) {
    return fail(win32::last_error());
  }
  if (out != nullptr) out->resize(returned);
  return {};
}

}  // namespace

Status<IoError> set_reparse_tag(const std::filesystem::path& path, std::uint32_t tag) {
  if ((tag & kReparseTagNameSurrogateBit) != 0) {
    return fail(IoError::make(IoErrorKind::kInvalidInput, "name-surrogate reparse tags are links, not marks",
                              static_cast<int>(ERROR_INVALID_PARAMETER)));
  }
  UniqueHandle handle(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle.valid()) return fail(win32::last_error());
  auto id = identity_of(handle.get());
  if (!id) return fail(std::move(id).error());
  if (name_surrogate(*id)) return fail(reparse_point());
  if (id->reparse_tag == tag) return {};
  // A point carries one tag: the one there goes first, with its own GUID.
  if (id->reparse_tag != 0) {
    std::vector<std::uint8_t> none;
    std::vector<std::uint8_t> current(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    if (auto got = control(handle.get(), FSCTL_GET_REPARSE_POINT, none, &current); !got) return got;
    GUID guid{};
    if (!IsReparseTagMicrosoft(id->reparse_tag)) {
      if (current.size() < REPARSE_GUID_DATA_BUFFER_HEADER_SIZE) {
        return fail(IoError::from_win32(ERROR_INVALID_REPARSE_DATA));
      }
      std::memcpy(&guid, current.data() + offsetof(REPARSE_GUID_DATA_BUFFER, ReparseGuid), sizeof guid);
    }
    std::vector<std::uint8_t> header = reparse_header(id->reparse_tag, guid);
    if (auto removed = control(handle.get(), FSCTL_DELETE_REPARSE_POINT, header, nullptr); !removed) return removed;
  }
  if (tag == 0) return {};
  std::vector<std::uint8_t> mark = reparse_header(tag, kReparseMarkGuid);
  return control(handle.get(), FSCTL_SET_REPARSE_POINT, mark, nullptr);
}

}  // namespace ostrel::platform
