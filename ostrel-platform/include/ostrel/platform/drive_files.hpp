// Files under drive-letter paths ("D:\Data\report.txt") in the shape of the
// Windows file API: CreateFileW with access rights, share modes,
// FILE_FLAG_OPEN_REPARSE_POINT and FILE_FLAG_BACKUP_SEMANTICS;
// GetFileAttributesW(Ex); GetFinalPathNameByHandleW; GetFileType;
// FindFirstFileExW and FindNextFileW over a directory; ReadFile, WriteFile, SetFilePointerEx, FlushFileBuffers;
// CreateDirectoryW, DeleteFileW; SetFileInformationByHandle with
// FileRenameInfo and FileDispositionInfo. Callers that must not be steered by
// links or swapped folders (the agent-operation file tools, the diagnostic
// bundle's file access) use this facility; names cross it as UTF-16 and
// errors are Win32 error codes. Any thread; a Handle belongs to one thread at
// a time.
//
// Stand-in model on this host (the Windows build maps straight to the calls):
// - Drive letters come from the drive table of drives.hpp. A path is
//   resolved one component at a time, each relative to the open folder
//   above it. Links (host symbolic links stand for symbolic links and
//   junctions, reparse tag IO_REPARSE_TAG_SYMLINK) are followed in every
//   component but the last; the last is followed unless
//   kFlagOpenReparsePoint is given.
// - Names match without regard to case (the simple upper-case mapping per
//   UTF-16 unit) and come back in the case they are stored in. Host names
//   hold UTF-16 as WTF-8, so a name with an unpaired surrogate can exist.
// - Share modes: every handle is entered, per volume and file id, in the
//   share table of the host root (one for every process that uses the host
//   layer; a handle's entry goes with it, also when its process is killed),
//   and an open whose access or share mode conflicts with a handle held by
//   any such process is refused (ERROR_SHARING_VIOLATION), with the Windows
//   rules for read, write and delete access. As on Windows, a handle that
//   has none of those rights (attributes only, say) takes no part in them:
//   it is never refused for a share mode and refuses no one, so only a
//   handle with such a right (FILE_LIST_DIRECTORY on a folder, say) that
//   withholds FILE_SHARE_DELETE keeps others from opening the object for
//   deletion or renaming. A process that does not use the
//   host layer is not bound by the table: it can still write, rename or
//   delete what a handle holds, as far as the host's own permissions let it.
// - The final name of a handle is "\\?\X:\..." when the object lies in the
//   folder of drive X, "\\?\UNC\ostrel-remote\X\..." when that drive is of
//   type remote, and "\\?\Volume{ostrel-host}\..." (no drive form) outside
//   every drive.
// - Renaming and deleting by handle act relative to the folder the handle
//   was opened in, after checking that the name there still designates the
//   open object (renameat2, unlinkat). A delete disposition removes the
//   entry at once (Windows removes it when the last handle closes). A folder
//   with an open file below it, the folder itself not held, can be renamed
//   here; Windows refuses that.
// - Attributes: FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_ARCHIVE for files,
//   FILE_ATTRIBUTE_REPARSE_POINT for links (with DIRECTORY when the link
//   leads to a folder), FILE_ATTRIBUTE_HIDDEN kept in the user extended
//   attribute "user.ostrel.hidden" of the object (a link cannot carry it).
//   Read-only is not modelled.
// - Network shares: "\\server\share\..." paths (and "\\?\UNC\server\share\...")
//   lie in the folder that the provider table of network_resources.hpp gives
//   the share; final names of objects there are "\\?\UNC\server\share\...".
// - A drive or share whose folder is a host link is a root that is a
//   reparse point: opened with kFlagOpenReparsePoint its attributes carry
//   FILE_ATTRIBUTE_REPARSE_POINT (the link is followed for everything else).
// - Handle-relative opens (nt_create_file) take one name: a name with a
//   backslash, which Windows would walk as a relative path, is refused with
//   STATUS_OBJECT_NAME_INVALID, and names always match without case (as
//   Windows does with OBJ_CASE_INSENSITIVE, the only form the agent uses).
// - A host FIFO or socket in a drive folder stands for a pipe and a device
//   node for a device: GetFileType reports FILE_TYPE_PIPE and FILE_TYPE_CHAR
//   for them, FILE_TYPE_DISK for files, folders and links.
// - A full disk: a test can make WriteFile fail (fault_injection.hpp,
//   "WriteFile", with kErrorDiskFull say); the write it fails writes
//   nothing, as a write that a full NTFS volume cannot hold. A host write
//   that runs out of room (ENOSPC) gives kErrorDiskFull too, but keeps what
//   the host wrote before it ran out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/platform/result.hpp"

namespace ostrel::platform::drive_files {

// Win32 error codes.
using Win32Error = std::uint32_t;
inline constexpr Win32Error kErrorFileNotFound = 2;
inline constexpr Win32Error kErrorPathNotFound = 3;
inline constexpr Win32Error kErrorAccessDenied = 5;
inline constexpr Win32Error kErrorInvalidHandle = 6;
inline constexpr Win32Error kErrorNotSameDevice = 17;
inline constexpr Win32Error kErrorBadLength = 24;
inline constexpr Win32Error kErrorSharingViolation = 32;
inline constexpr Win32Error kErrorFileExists = 80;
inline constexpr Win32Error kErrorInvalidParameter = 87;
inline constexpr Win32Error kErrorInvalidName = 123;
inline constexpr Win32Error kErrorDirNotEmpty = 145;
inline constexpr Win32Error kErrorAlreadyExists = 183;
inline constexpr Win32Error kErrorGenFailure = 31;
inline constexpr Win32Error kErrorDiskFull = 112;

// Access rights.
inline constexpr std::uint32_t kFileReadData = 0x0001;
inline constexpr std::uint32_t kFileWriteData = 0x0002;
inline constexpr std::uint32_t kFileAppendData = 0x0004;
inline constexpr std::uint32_t kFileExecute = 0x0020;
inline constexpr std::uint32_t kFileReadAttributes = 0x0080;
inline constexpr std::uint32_t kFileWriteAttributes = 0x0100;
inline constexpr std::uint32_t kDelete = 0x00010000;
inline constexpr std::uint32_t kFileGenericRead = 0x00120089;
inline constexpr std::uint32_t kFileGenericWrite = 0x00120116;

// Share modes.
inline constexpr std::uint32_t kShareRead = 0x1;
inline constexpr std::uint32_t kShareWrite = 0x2;
inline constexpr std::uint32_t kShareDelete = 0x4;

// Dispositions.
inline constexpr std::uint32_t kCreateNew = 1;
inline constexpr std::uint32_t kOpenExisting = 3;

// Flags and attributes.
inline constexpr std::uint32_t kFlagBackupSemantics = 0x02000000;
inline constexpr std::uint32_t kFlagOpenReparsePoint = 0x00200000;
inline constexpr std::uint32_t kAttributeDirectory = 0x00000010;
inline constexpr std::uint32_t kAttributeArchive = 0x00000020;
inline constexpr std::uint32_t kAttributeNormal = 0x00000080;
inline constexpr std::uint32_t kAttributeReparsePoint = 0x00000400;
inline constexpr std::uint32_t kReparseTagSymlink = 0xA000000C;

// An open file, folder or link. Move-only; closing (or dropping) releases
// its entry in the share table.
class Handle {
 public:
  Handle();
  ~Handle();
  Handle(Handle&&) noexcept;
  Handle& operator=(Handle&&) noexcept;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  bool valid() const { return object_ != nullptr; }
  void close();

  struct Object;

 private:
  friend struct HandleAccess;
  std::unique_ptr<Object> object_;
};

// CreateFileW. `disposition` is kOpenExisting or kCreateNew; `flags` holds
// kFlag* bits and, for kCreateNew, attributes (ignored here). A folder opens
// only with kFlagBackupSemantics (else kErrorAccessDenied). A missing last
// component gives kErrorFileNotFound, a missing folder on the way
// kErrorPathNotFound, an existing name for kCreateNew kErrorFileExists.
Result<Handle, Win32Error> create_file(std::u16string_view path, std::uint32_t access, std::uint32_t share,
                                       std::uint32_t disposition, std::uint32_t flags);

// What FindFirstFileExW and GetFileAttributesExW report of one entry.
struct FileData {
  std::u16string name;  // the entry's stored name (enumeration only)
  std::uint32_t attributes = 0;
  std::uint32_t reparse_tag = 0;    // kReparseTagSymlink for a link, else 0
  std::uint64_t size = 0;           // bytes; 0 for folders and links
  std::uint64_t last_write_time = 0;  // FILETIME: 100 ns units since 1601
  std::uint32_t link_count = 0;       // nNumberOfLinks (file_information only)
};

// GetFileAttributesW / GetFileAttributesExW: the entry itself, a final link
// not followed.
Result<std::uint32_t, Win32Error> get_file_attributes(std::u16string_view path);
Result<FileData, Win32Error> get_file_attributes_ex(std::u16string_view path);
// GetFileInformationByHandle: size, write time and attributes of the object.
Result<FileData, Win32Error> file_information(const Handle& handle);

// GetFileType.
inline constexpr std::uint32_t kFileTypeUnknown = 0;
inline constexpr std::uint32_t kFileTypeDisk = 1;
inline constexpr std::uint32_t kFileTypeChar = 2;
inline constexpr std::uint32_t kFileTypePipe = 3;
Result<std::uint32_t, Win32Error> get_file_type(const Handle& handle);

// GetFinalPathNameByHandleW with flags 0 (see the model above).
Result<std::u16string, Win32Error> final_path_name(const Handle& handle);

// An enumeration of one folder (FindFirstFileExW with FindExInfoBasic and
// FindExSearchNameMatch of `directory` + "\*", then FindNextFileW): entries
// are read from the system one at a time as next() asks for them, so a caller
// that stops early never pays for the rest of a large folder. Move-only;
// FindClose on destruction.
class Find {
 public:
  Find();
  ~Find();
  Find(Find&&) noexcept;
  Find& operator=(Find&&) noexcept;
  Find(const Find&) = delete;
  Find& operator=(const Find&) = delete;

  // The next entry but "." and "..", in the order the host lists them;
  // nothing at the end (ERROR_NO_MORE_FILES). An entry removed meanwhile is
  // passed over.
  Result<std::optional<FileData>, Win32Error> next();

  struct State;

 private:
  friend struct FindAccess;
  std::unique_ptr<State> state_;
};

// Starts the enumeration; kErrorPathNotFound for a missing folder.
Result<Find, Win32Error> find_first_file(std::u16string_view directory);

// CreateDirectoryW: only the last component; kErrorAlreadyExists when any
// entry has that name.
Status<Win32Error> create_directory(std::u16string_view path);
// DeleteFileW: a file or a link itself; kErrorAccessDenied for a folder,
// kErrorSharingViolation while a handle that does not share delete is open.
Status<Win32Error> delete_file(std::u16string_view path);

// ReadFile / WriteFile at the current position (the handle needs the data
// right), SetFilePointerEx from the start, FlushFileBuffers.
Result<std::size_t, Win32Error> read_file(const Handle& handle, std::span<std::uint8_t> buffer);
Result<std::size_t, Win32Error> write_file(const Handle& handle, std::span<const std::uint8_t> bytes);
Status<Win32Error> set_file_pointer(const Handle& handle, std::uint64_t offset);
Status<Win32Error> flush_file_buffers(const Handle& handle);
// SetEndOfFile: the file ends at the current position.
Status<Win32Error> set_end_of_file(const Handle& handle);

// SetFileInformationByHandle(FileRenameInfo): gives the open object (opened
// with kDelete) the full drive path `destination`. Without `replace` an
// existing entry there gives kErrorAlreadyExists; with it a file there is
// replaced (a folder, or an entry held open, gives kErrorAccessDenied).
// Another drive gives kErrorNotSameDevice; a folder into its own subtree
// kErrorInvalidParameter. The handle then names the object at its new place.
Status<Win32Error> rename_by_handle(const Handle& handle, std::u16string_view destination, bool replace);
// SetFileInformationByHandle(FileDispositionInfo, DeleteFile = TRUE) on an
// object opened with kDelete: kErrorDirNotEmpty for a folder with entries.
Status<Win32Error> delete_by_handle(const Handle& handle);

// Host names as UTF-16 and back (WTF-8 on this host): an unpaired surrogate
// survives the round trip; host bytes that are no WTF-8 read as U+FFFD.
std::string host_name(std::u16string_view name);
std::u16string windows_name(std::string_view host);

// ---------------------------------------------------------------- handle-relative access
// NtCreateFile, NtSetInformationFile, GetFileInformationByHandleEx,
// SetFileInformationByHandle(FileBasicInfo), DuplicateHandle,
// CompareStringOrdinal, GetFinalPathNameByHandleW and GetDiskFreeSpaceExW.

using NtStatus = std::uint32_t;
inline constexpr NtStatus kStatusSuccess = 0;
inline constexpr NtStatus kStatusUnsuccessful = 0xC0000001;
inline constexpr NtStatus kStatusInvalidHandle = 0xC0000008;
inline constexpr NtStatus kStatusInvalidParameter = 0xC000000D;
inline constexpr NtStatus kStatusAccessDenied = 0xC0000022;
inline constexpr NtStatus kStatusObjectNameInvalid = 0xC0000033;
inline constexpr NtStatus kStatusObjectNameNotFound = 0xC0000034;
inline constexpr NtStatus kStatusObjectNameCollision = 0xC0000035;
inline constexpr NtStatus kStatusObjectPathNotFound = 0xC000003A;
inline constexpr NtStatus kStatusSharingViolation = 0xC0000043;
inline constexpr NtStatus kStatusFileIsADirectory = 0xC00000BA;
inline constexpr NtStatus kStatusNotSameDevice = 0xC00000D4;
inline constexpr NtStatus kStatusDirectoryNotEmpty = 0xC0000101;
inline constexpr NtStatus kStatusNotADirectory = 0xC0000103;

inline constexpr Win32Error kErrorNoMoreFiles = 18;
inline constexpr Win32Error kErrorMoreData = 234;

// Access rights of folders and SYNCHRONIZE.
inline constexpr std::uint32_t kFileListDirectory = 0x0001;  // = kFileReadData
inline constexpr std::uint32_t kFileAddFile = 0x0002;        // = kFileWriteData
inline constexpr std::uint32_t kFileTraverse = 0x0020;       // = kFileExecute
inline constexpr std::uint32_t kSynchronize = 0x00100000;

inline constexpr std::uint32_t kAttributeHidden = 0x00000002;

// NtCreateFile dispositions and options; OBJECT_ATTRIBUTES.Attributes.
inline constexpr std::uint32_t kFileOpen = 1;
inline constexpr std::uint32_t kFileCreate = 2;
inline constexpr std::uint32_t kFileDirectoryFile = 0x00000001;
inline constexpr std::uint32_t kFileSynchronousIoNonalert = 0x00000020;
inline constexpr std::uint32_t kFileNonDirectoryFile = 0x00000040;
inline constexpr std::uint32_t kFileOpenReparsePoint = 0x00200000;
inline constexpr std::uint32_t kObjCaseInsensitive = 0x00000040;

struct ObjectAttributes {
  const Handle* root_directory = nullptr;  // the open folder the name is relative to
  std::u16string_view object_name;        // one name
  std::uint32_t attributes = kObjCaseInsensitive;
};

// NtCreateFile (no allocation size, no extended attributes). kFileOpen of a
// missing name gives kStatusObjectNameNotFound, kFileCreate of an existing
// one kStatusObjectNameCollision; kFileDirectoryFile on a file
// kStatusNotADirectory, kFileNonDirectoryFile on a folder
// kStatusFileIsADirectory. Without kFileOpenReparsePoint a link is followed
// (a dangling one is not found); with it the link itself opens, a link to a
// folder counting as a folder. kFileCreate makes a file (a folder with
// kFileDirectoryFile) with `file_attributes` (kAttributeHidden is kept).
// `out` is set only on success.
NtStatus nt_create_file(Handle& out, std::uint32_t desired_access, const ObjectAttributes& object,
                        std::uint32_t share_access, std::uint32_t create_disposition, std::uint32_t create_options,
                        std::uint32_t file_attributes);

// GetFileInformationByHandleEx classes.
struct FileBasicInfo {
  std::int64_t creation_time = 0;  // FILETIME units; 0 when unknown
  std::int64_t last_access_time = 0;
  std::int64_t last_write_time = 0;
  std::int64_t change_time = 0;
  std::uint32_t file_attributes = 0;
};
struct FileStandardInfo {
  std::int64_t allocation_size = 0;
  std::int64_t end_of_file = 0;
  std::uint32_t number_of_links = 0;
  bool delete_pending = false;  // here: the object has no name left
  bool directory = false;
};
struct FileAttributeTagInfo {
  std::uint32_t file_attributes = 0;
  std::uint32_t reparse_tag = 0;
};
Result<FileBasicInfo, Win32Error> get_basic_info(const Handle& handle);
Result<FileStandardInfo, Win32Error> get_standard_info(const Handle& handle);
Result<FileAttributeTagInfo, Win32Error> get_attribute_tag_info(const Handle& handle);
// SetFileInformationByHandle(FileBasicInfo), the handle opened with
// kFileWriteAttributes: a time of 0 (or -1) is left as it is (the creation
// and change times are not settable here); attributes of 0 change nothing,
// otherwise kAttributeHidden is set or cleared by the record.
Status<Win32Error> set_basic_info(const Handle& handle, const FileBasicInfo& info);

// GetFileInformationByHandleEx with FileIdBothDirectoryRestartInfo
// (`restart`) or FileIdBothDirectoryInfo on a folder opened with
// kFileListDirectory: FILE_ID_BOTH_DIR_INFO records (104 bytes before the
// name, each at an 8-byte boundary, NextEntryOffset 0 on the last) for as
// many next entries as `buffer` holds; "." and ".." come first except in a
// drive or share root. kErrorBadLength for a buffer smaller than a record
// with a one-unit name (kFileIdBothDirInfoMinimum bytes), kErrorMoreData
// when the next record does not fit, kErrorNoMoreFiles at the end.
inline constexpr std::size_t kFileIdBothDirInfoNameOffset = 104;
inline constexpr std::size_t kFileIdBothDirInfoMinimum = 112;
Status<Win32Error> query_directory(const Handle& handle, bool restart, std::span<std::uint8_t> buffer);

// NtSetInformationFile(FileRenameInformation): the open object (opened with
// kDelete) takes the name `file_name` in `root_directory`. An existing
// entry without `replace_if_exists` gives kStatusObjectNameCollision;
// another volume kStatusNotSameDevice.
NtStatus nt_set_rename_information(const Handle& file, bool replace_if_exists, const Handle& root_directory,
                                   std::u16string_view file_name);
// NtSetInformationFile(FileDispositionInformation, DeleteFile) on an object
// opened with kDelete (see the model for when the entry goes).
NtStatus nt_set_disposition_information(const Handle& file, bool delete_file);

// DuplicateHandle in the same process, same access, not inheritable.
Result<Handle, Win32Error> duplicate_handle(const Handle& handle);

// CompareStringOrdinal: kCstrLessThan, kCstrEqual or kCstrGreaterThan by
// UTF-16 units, with `ignore_case` after the simple upper-case mapping.
inline constexpr int kCstrLessThan = 1;
inline constexpr int kCstrEqual = 2;
inline constexpr int kCstrGreaterThan = 3;
int compare_string_ordinal(std::u16string_view a, std::u16string_view b, bool ignore_case);

// GetFinalPathNameByHandleW(FILE_NAME_NORMALIZED | VOLUME_NAME_DOS): the
// number of units written without the NUL when `buffer` holds the name and
// a NUL, else the size needed with the NUL; 0 on failure.
std::uint32_t get_final_path_name_by_handle(const Handle& handle, std::span<char16_t> buffer);

// GetDiskFreeSpaceExW on any path below a drive or share ("X:\...",
// "\\?\X:\...", "\\server\share\...", "\\?\UNC\server\share\..."): the
// volume of its folder.
struct FreeSpace {
  std::uint64_t free_bytes_available = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t total_free_bytes = 0;
};
Result<FreeSpace, Win32Error> get_disk_free_space_ex(std::u16string_view path);

namespace testing {
// Makes get_disk_free_space_ex of this process report `bytes` available
// (nothing: the volume's own figure again).
void set_free_bytes_available(std::optional<std::uint64_t> bytes);
// Runs `hook` once, right after the next final_path_name of this process has
// read its answer (to swap a folder for a link between canonicalisation and
// pinning). An empty function clears it.
void on_next_final_path(std::function<void()> hook);
// Number of entries this process holds in the share table (its handles and
// pinned chains).
std::size_t open_handle_count();
}  // namespace testing

}  // namespace ostrel::platform::drive_files
