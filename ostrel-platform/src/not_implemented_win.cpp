// The facilities that have no Win32 code yet, as link-time stand-ins of the
// Windows build: every call fails with ERROR_CALL_NOT_IMPLEMENTED (or the
// call's own "nothing" where its signature has no error), never success.
// Each goes when its *_win.cpp arrives; the README lists them.
#include <windows.h>

#include "ostrel/platform/authenticode.hpp"
#include "ostrel/platform/certificate_store.hpp"
#include "ostrel/platform/dpi.hpp"
#include "ostrel/platform/drive_files.hpp"
#include "ostrel/platform/drives.hpp"
#include "ostrel/platform/msi.hpp"
#include "ostrel/platform/process_snapshot.hpp"
#include "ostrel/platform/security.hpp"
#include "ostrel/platform/system_metrics.hpp"
#include "ostrel/platform/system_programs.hpp"
#include "win32.hpp"

namespace ostrel::platform {
namespace {

constexpr std::uint32_t kNotImplemented = ERROR_CALL_NOT_IMPLEMENTED;

IoError not_implemented() { return IoError::from_win32(kNotImplemented); }

}  // namespace

// ---- authenticode.hpp
std::uint32_t win_verify_trust(const std::filesystem::path&, std::uint32_t) { return kNotImplemented; }

// ---- certificate_store.hpp
Result<std::string, IoError> machine_root_certificates_pem() { return fail(not_implemented()); }
Result<RootStoreVersion, IoError> machine_root_store_version() { return fail(not_implemented()); }

// ---- security.hpp
Result<SecurityDescriptor, IoError> parse_sddl(std::string_view) { return fail(not_implemented()); }
Status<IoError> apply_sddl(const std::filesystem::path&, std::string_view, PathLinks) { return fail(not_implemented()); }
Status<IoError> create_protected_directories(const std::filesystem::path&, std::string_view) {
  return fail(not_implemented());
}
Result<std::string, IoError> read_owner_sid(const std::filesystem::path&) { return fail(not_implemented()); }

// ---- system_metrics.hpp
std::uint32_t physical_dns_host_name(std::span<char16_t>, std::uint32_t&) { return kNotImplemented; }
Result<OsVersionNumbers, IoError> os_version_numbers() { return fail(not_implemented()); }
std::uint32_t active_processor_count() {
  ::SetLastError(kNotImplemented);
  return 0;
}
Result<MemoryStatus, IoError> memory_status() { return fail(not_implemented()); }
Result<SystemTimes, IoError> system_times() { return fail(not_implemented()); }

// ---- system_programs.hpp
std::filesystem::path windows_directory() {
  ::SetLastError(kNotImplemented);
  return {};
}
std::filesystem::path system_program_path(SystemProgram) {
  ::SetLastError(kNotImplemented);
  return {};
}
// Not a stand-in: Windows always has Defender, whatever its cmdlets answer.
bool defender_status_offered() { return true; }

// ---- process_snapshot.hpp
namespace {

class NoProcessTable final : public ProcessTable {
 public:
  Result<std::vector<ProcessEntry>, ProcessError> snapshot() override { return fail(ProcessError{kNotImplemented}); }
  Result<std::unique_ptr<ProcessHandle>, ProcessError> open_limited(std::uint32_t) override {
    return fail(ProcessError{kNotImplemented});
  }
  Result<std::uint32_t, ProcessError> session_id(std::uint32_t) override { return fail(ProcessError{kNotImplemented}); }
  Result<std::unique_ptr<SynchronizedProcessHandle>, ProcessError> open_synchronize(std::uint32_t) override {
    return fail(ProcessError{kNotImplemented});
  }
};

}  // namespace

ProcessTable& system_process_table() {
  static NoProcessTable table;
  return table;
}

// ---- dpi.hpp
namespace dpi {
DpiAwarenessContext set_thread_dpi_awareness_context(DpiAwarenessContext) {
  ::SetLastError(kNotImplemented);
  return 0;
}
DpiAwarenessContext thread_dpi_awareness_context() {
  ::SetLastError(kNotImplemented);
  return 0;
}
void set_dpi_changes_refused(bool) {}
}  // namespace dpi

// ---- drives.hpp
namespace drives {
std::uint32_t logical_drives() {
  ::SetLastError(kNotImplemented);
  return 0;
}
DriveType drive_type(std::string_view) {
  ::SetLastError(kNotImplemented);
  return DriveType::kUnknown;
}
Result<DiskSpace, IoError> disk_free_space(std::string_view) { return fail(not_implemented()); }
}  // namespace drives

// ---- drive_files.hpp
namespace drive_files {

struct Handle::Object {};
Handle::Handle() = default;
Handle::~Handle() = default;
Handle::Handle(Handle&&) noexcept = default;
Handle& Handle::operator=(Handle&&) noexcept = default;
void Handle::close() { object_.reset(); }

struct Find::State {};
Find::Find() = default;
Find::~Find() = default;
Find::Find(Find&&) noexcept = default;
Find& Find::operator=(Find&&) noexcept = default;
Result<std::optional<FileData>, Win32Error> Find::next() { return fail(kNotImplemented); }

Result<Handle, Win32Error> create_file(std::u16string_view, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {
  return fail(kNotImplemented);
}
Result<std::uint32_t, Win32Error> get_file_attributes(std::u16string_view) { return fail(kNotImplemented); }
Result<FileData, Win32Error> get_file_attributes_ex(std::u16string_view) { return fail(kNotImplemented); }
Result<FileData, Win32Error> file_information(const Handle&) { return fail(kNotImplemented); }
Result<std::u16string, Win32Error> final_path_name(const Handle&) { return fail(kNotImplemented); }
Result<Find, Win32Error> find_first_file(std::u16string_view) { return fail(kNotImplemented); }
Status<Win32Error> create_directory(std::u16string_view) { return fail(kNotImplemented); }
Result<std::size_t, Win32Error> read_file(const Handle&, std::span<std::uint8_t>) { return fail(kNotImplemented); }
Result<std::size_t, Win32Error> write_file(const Handle&, std::span<const std::uint8_t>) { return fail(kNotImplemented); }
Status<Win32Error> set_file_pointer(const Handle&, std::uint64_t) { return fail(kNotImplemented); }
Status<Win32Error> flush_file_buffers(const Handle&) { return fail(kNotImplemented); }
Status<Win32Error> rename_by_handle(const Handle&, std::u16string_view, bool) { return fail(kNotImplemented); }
Status<Win32Error> delete_by_handle(const Handle&) { return fail(kNotImplemented); }

}  // namespace drive_files

// ---- msi.hpp
namespace msi {
std::uint32_t enum_products(std::uint32_t, char16_t*) { return kNotImplemented; }
std::uint32_t get_product_info(const char16_t*, const char16_t*, char16_t*, std::uint32_t*) { return kNotImplemented; }
std::optional<std::filesystem::path> installed_file_path(std::string_view) { return std::nullopt; }
std::uint32_t open_database_read_only(const char16_t*, MsiHandle*) { return kNotImplemented; }
std::uint32_t database_open_view(MsiHandle, const char16_t*, MsiHandle*) { return kNotImplemented; }
std::uint32_t view_execute(MsiHandle) { return kNotImplemented; }
std::uint32_t view_fetch(MsiHandle, MsiHandle*) { return kNotImplemented; }
std::uint32_t record_get_string(MsiHandle, std::uint32_t, char16_t*, std::uint32_t*) { return kNotImplemented; }
std::int32_t record_get_integer(MsiHandle, std::uint32_t) { return kMsiNullInteger; }
bool record_is_null(MsiHandle, std::uint32_t) { return true; }
std::uint32_t view_close(MsiHandle) { return kNotImplemented; }
std::uint32_t close_handle(MsiHandle) { return kNotImplemented; }
}  // namespace msi

}  // namespace ostrel::platform
