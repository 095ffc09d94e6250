// Windows Installer (msi.dll): the product enumeration and product
// properties of the installed products (MsiEnumProductsExW,
// MsiGetProductInfoExW) with their buffer rules and error codes, and reading
// .msi packages (summary information, the Property table, the files and the
// cabinets they come in).
//
// Stand-in model: product registrations live in the registry stand-in, as
// Windows Installer keeps them, under
//   HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Installer\UserData\<SID>\Products\<product code>\InstallProperties
// with SID "S-1-5-18" for the machine context and the user's SID for a
// per-user product (a DWORD "Managed" 1 marks the user-managed context). The
// msiexec.exe stand-in writes them through standin::register_product, which
// also writes the product's Uninstall entry. Packages are read with libmsi
// and their embedded cabinets with libgcab.
//
// Databases are queried through handles as msi.dll hands them out
// (MsiOpenDatabaseW, MsiDatabaseOpenViewW, MsiViewExecute, MsiViewFetch,
// MsiRecordGetStringW, MsiRecordGetInteger, MsiViewClose, MsiCloseHandle),
// on libmsi here, which runs the same SQL subset on the same files.
//
// Every function may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/platform/io_error.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::platform::msi {

// MSIINSTALLCONTEXT.
inline constexpr std::uint32_t kContextNone = 0;
inline constexpr std::uint32_t kContextUserManaged = 1;
inline constexpr std::uint32_t kContextUserUnmanaged = 2;
inline constexpr std::uint32_t kContextMachine = 4;
inline constexpr std::uint32_t kContextAll = 7;

// Win32 error codes of the calls.
inline constexpr std::uint32_t kErrorSuccess = 0;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorOpenFailed = 110;
inline constexpr std::uint32_t kErrorMoreData = 234;
inline constexpr std::uint32_t kErrorNoMoreItems = 259;
inline constexpr std::uint32_t kErrorUnknownProduct = 1605;
inline constexpr std::uint32_t kErrorUnknownProperty = 1608;
inline constexpr std::uint32_t kErrorBadConfiguration = 1610;
inline constexpr std::uint32_t kErrorBadQuerySyntax = 1615;
inline constexpr std::uint32_t kErrorFunctionFailed = 1627;

// msiexec.exe exit codes.
inline constexpr std::uint32_t kErrorInstallFailure = 1603;
inline constexpr std::uint32_t kErrorInstallAlreadyRunning = 1618;
inline constexpr std::uint32_t kErrorSuccessRebootInitiated = 1641;
inline constexpr std::uint32_t kErrorSuccessRebootRequired = 3010;

// The SID that stands for every user in the enumeration.
inline constexpr std::u16string_view kEveryoneSid = u"S-1-1-0";
inline constexpr std::string_view kMachineSid = "S-1-5-18";

// MsiEnumProductsExW. `product_code` filters for one product (null: all);
// `user_sid` is null for the current user ("S-1-5-18" here: the service's
// LocalSystem), kEveryoneSid for all users, else one user's SID, and must be
// null when `context` is only the machine context. `product_code_out` holds
// 39 units (or is null); `sid_out` holds *sid_length units: on success the
// SID is written with its NUL and *sid_length becomes its length without it
// (0 and an empty text in the machine context); a buffer too small gives
// kErrorMoreData with *sid_length the length needed. The enumeration runs in
// machine, user-managed, user-unmanaged order, users by SID, products by code.
std::uint32_t enum_products_ex(const char16_t* product_code, const char16_t* user_sid, std::uint32_t context,
                               std::uint32_t index, char16_t* product_code_out, std::uint32_t* installed_context,
                               char16_t* sid_out, std::uint32_t* sid_length);

// MsiGetProductInfoExW of one product in one context (`user_sid` null for
// the machine context, a SID otherwise; kEveryoneSid is refused). `value`
// holds *value_length units: on success the text is written with its NUL and
// *value_length becomes its length without it; too small (or `value` null
// with a length) gives kErrorMoreData (only for a non-null `value`) with the
// length needed. Properties: "State" ("5"), "InstalledProductName",
// "VersionString", "Publisher", "InstallDate", "InstallLocation",
// "LocalPackage", "ProductVersion"... (what the registration holds; a known
// property without a value reads as an empty text); any other name gives
// kErrorUnknownProperty, a product not installed in the context
// kErrorUnknownProduct.
std::uint32_t get_product_info_ex(const char16_t* product_code, const char16_t* user_sid, std::uint32_t context,
                                  const char16_t* property, char16_t* value, std::uint32_t* value_length);

// MsiEnumProductsW: the products installed for the machine and for the
// current user ("S-1-5-18" here), in enumeration order. `product_code_out`
// holds 39 units; kErrorNoMoreItems past the last one.
std::uint32_t enum_products(std::uint32_t index, char16_t* product_code_out);

// MsiGetProductInfoW: a property of a product installed for the machine or
// the current user, with the buffer rules of get_product_info_ex.
// "ProductName" reads the installed product's name.
std::uint32_t get_product_info(const char16_t* product_code, const char16_t* property, char16_t* value,
                               std::uint32_t* value_length);

// The file that a Windows path of the products' registrations names
// (LocalPackage, InstallLocation): on Windows the path itself; here where
// the drive table puts it. Nothing for a path it cannot name.
std::optional<std::filesystem::path> installed_file_path(std::string_view windows_path);

// ---- Database queries -----------------------------------------------------------

// MSIHANDLE: 0 is no handle. Handles belong to the process and are closed
// with close_handle, on any thread.
using MsiHandle = std::uint32_t;

// What MsiRecordGetInteger answers for a null field or one that holds no
// integer.
inline constexpr std::int32_t kMsiNullInteger = static_cast<std::int32_t>(0x80000000u);

// MsiOpenDatabaseW with MSIDBOPEN_READONLY (the only mode the agent uses):
// kErrorOpenFailed when the file is no package or cannot be read,
// kErrorInvalidParameter for a null path or result.
std::uint32_t open_database_read_only(const char16_t* path, MsiHandle* database);
// MsiDatabaseOpenViewW: kErrorBadQuerySyntax for a query the database
// cannot prepare (a missing table or column included).
std::uint32_t database_open_view(MsiHandle database, const char16_t* query, MsiHandle* view);
// MsiViewExecute without parameters.
std::uint32_t view_execute(MsiHandle view);
// MsiViewFetch: kErrorNoMoreItems after the last row; kErrorFunctionFailed
// when the view was not executed.
std::uint32_t view_fetch(MsiHandle view, MsiHandle* record);
// MsiRecordGetStringW. *length is the buffer's size in UTF-16 units; a value
// that does not fit with its NUL gives kErrorMoreData with as much as fits
// (NUL-terminated) and *length the length needed; on success *length is the
// length without the NUL. A null field reads as an empty text, an integer
// field as its decimal text. A null `value` only measures.
std::uint32_t record_get_string(MsiHandle record, std::uint32_t field, char16_t* value, std::uint32_t* length);
// MsiRecordGetInteger: kMsiNullInteger for a null field, a text that is no
// integer, a field beyond the record, or a bad handle.
std::int32_t record_get_integer(MsiHandle record, std::uint32_t field);
// MsiRecordIsNull.
bool record_is_null(MsiHandle record, std::uint32_t field);
// MsiViewClose: the view may be executed again.
std::uint32_t view_close(MsiHandle view);
// MsiCloseHandle: kErrorInvalidHandle for an unknown handle; 0 is success.
std::uint32_t close_handle(MsiHandle handle);
// How many handles of this process are open (what MsiCloseAllHandles would
// close); for tests that every path closes its handles.
std::uint32_t open_handle_count();

// ---- Packages -----------------------------------------------------------------

struct MsiError {
  std::string message;
};

struct PackageSummary {
  std::string title;
  std::string subject;
  std::string author;
  std::string comments;
  std::string template_text;  // "x64;1033"
  std::string revision;       // the package code
};

// One file of the package: where it goes and where its bytes are.
struct PackageFile {
  std::string key;            // the File table key, also its name in the cabinet
  std::string name;           // the long file name
  std::string directory;      // Windows path of the target folder, without a trailing "\"
  std::uint64_t size = 0;
  std::uint32_t sequence = 0;
};

// Where the package's standard folders go (Windows paths, no trailing "\").
struct FolderRoots {
  std::string program_files = "C:\\Program Files";
  std::string program_files_x86 = "C:\\Program Files (x86)";
  std::string common_app_data = "C:\\ProgramData";
  std::string local_app_data;  // the user's, for a per-user installation
  std::string app_data;
};

// An open package, read only. Move-only; one thread at a time.
class Package {
 public:
  static Result<Package, MsiError> open(const std::filesystem::path& path);
  Package();
  ~Package();
  Package(Package&&) noexcept;
  Package& operator=(Package&&) noexcept;
  Package(const Package&) = delete;
  Package& operator=(const Package&) = delete;

  Result<PackageSummary, MsiError> summary() const;
  // A row of the Property table; nothing when the package has none.
  std::optional<std::string> property(std::string_view name) const;
  // Every file with its target folder. Fails for a folder tree that names an
  // unknown standard folder, loops, or a name that is no plain file name.
  Result<std::vector<PackageFile>, MsiError> files(const FolderRoots& roots) const;
  // Writes the bytes of `files` (keys of this package's cabinets) into
  // `staging`, each under its key; fails when a cabinet or a file is missing.
  Status<MsiError> extract(const std::vector<PackageFile>& files, const std::filesystem::path& staging) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// ---- Stand-in registrations (the msiexec.exe stand-in and tests) ----------------

namespace standin {

struct ProductRegistration {
  std::string product_code;  // "{...}" in upper case
  std::string upgrade_code;
  std::uint32_t context = kContextMachine;  // kContextMachine, kContextUserManaged or kContextUserUnmanaged
  std::string user_sid;                     // empty for the machine context
  std::string product_name;
  std::string version;
  std::string publisher;
  std::string install_date;  // "YYYYMMDD"
  std::string install_location;
  std::string local_package;
  std::vector<std::string> files;  // Windows paths of the installed files
};

// Writes the registration and the product's Uninstall entry (HKLM's for the
// machine context, the user's HKU hive otherwise) with DisplayName,
// DisplayVersion, Publisher, InstallDate, InstallLocation, UninstallString
// and WindowsInstaller 1; replaces an earlier one of the same product.
Status<IoError> register_product(const ProductRegistration& product);
// Removes both; false when the product was not registered in that context.
Result<bool, IoError> unregister_product(std::string_view product_code, std::uint32_t context,
                                         std::string_view user_sid);
// Every registration, in enumeration order.
std::vector<ProductRegistration> registered_products();

// The host path of a Windows path through the drive table (drives.hpp:
// "C:\X\y" is "<host root>/drive_c/X/y" by default); nothing for a drive
// the table does not have, a relative path, "/" in it or a component that is
// empty, "." or "..".
std::optional<std::filesystem::path> host_path(std::string_view windows_path);

// What the msiexec.exe stand-in does besides its work, from
// "<Windows directory>/msiexec.json" (absent: install, exit 0):
//   {"exit_code": N, "hang": true, "grandchild": true,
//    "user_sid": "S-1-5-21-...", "user_name": "ada", "managed": true}
// Each run appends its arguments as one JSON array line to
// "<Windows directory>/msiexec-calls.jsonl"; a grandchild writes its process
// id to "<Windows directory>/msiexec-grandchild.pid".
std::filesystem::path behaviour_file();
std::filesystem::path call_log();
std::filesystem::path grandchild_pid_file();

}  // namespace standin

}  // namespace ostrel::platform::msi
