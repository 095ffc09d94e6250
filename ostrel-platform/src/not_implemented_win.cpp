// The facilities that have no Win32 code yet, as link-time stand-ins of the
// Windows build: every call fails with ERROR_CALL_NOT_IMPLEMENTED (or the
// call's own "nothing" where its signature has no error), never success.
// Each goes when its *_win.cpp arrives; the README lists them.
#include <windows.h>

#include "ostrel/platform/drive_files.hpp"
#include "ostrel/platform/sessions.hpp"
#include "win32.hpp"

namespace ostrel::platform {
namespace {

constexpr std::uint32_t kNotImplemented = ERROR_CALL_NOT_IMPLEMENTED;

IoError not_implemented() { return IoError::from_win32(kNotImplemented); }

}  // namespace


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

// ---- sessions.hpp
namespace sessions {
std::uint32_t active_console_session_id() {
  ::SetLastError(kNotImplemented);
  return 0xFFFFFFFFu;  // WTSGetActiveConsoleSessionId's "no session attached"
}
Result<SessionInfoBuffer, std::uint32_t> query_session_information(std::uint32_t, InfoClass) {
  return fail(kNotImplemented);
}
}  // namespace sessions

}  // namespace ostrel::platform
