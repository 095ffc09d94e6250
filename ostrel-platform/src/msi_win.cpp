// Windows Installer through msi.dll. The calls hand back Win32 error codes
// themselves, so each wrapper passes the answer on as it is; what is added
// here is the count of the handles this process opened through them, for
// the tests that every path closes its handles.
#include <windows.h>
// After windows.h:
#include <msi.h>
#include <msiquery.h>

#include <atomic>

#include "ostrel/platform/msi.hpp"
#include "win32.hpp"

namespace ostrel::platform::msi {
namespace {

std::atomic<std::uint32_t> g_open_handles{0};

const wchar_t* w(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }
wchar_t* w(char16_t* text) { return reinterpret_cast<wchar_t*>(text); }
DWORD* dw(std::uint32_t* value) {
  static_assert(sizeof(DWORD) == sizeof(std::uint32_t));
  return reinterpret_cast<DWORD*>(value);
}

// Counts a handle that a successful call wrote.
std::uint32_t opened(UINT answer, MSIHANDLE handle) {
  if (answer == ERROR_SUCCESS && handle != 0) g_open_handles.fetch_add(1, std::memory_order_relaxed);
  return answer;
}

}  // namespace

std::uint32_t enum_products_ex(const char16_t* product_code, const char16_t* user_sid, std::uint32_t context,
                               std::uint32_t index, char16_t* product_code_out, std::uint32_t* installed_context,
                               char16_t* sid_out, std::uint32_t* sid_length) {
  MSIINSTALLCONTEXT found = MSIINSTALLCONTEXT_NONE;
  const UINT answer =
      ::MsiEnumProductsExW(w(product_code), w(user_sid), context, index, w(product_code_out),
                           installed_context != nullptr ? &found : nullptr, w(sid_out), dw(sid_length));
  if (answer == ERROR_SUCCESS && installed_context != nullptr) *installed_context = static_cast<std::uint32_t>(found);
  return answer;
}

std::uint32_t get_product_info_ex(const char16_t* product_code, const char16_t* user_sid, std::uint32_t context,
                                  const char16_t* property, char16_t* value, std::uint32_t* value_length) {
  return ::MsiGetProductInfoExW(w(product_code), w(user_sid), static_cast<MSIINSTALLCONTEXT>(context), w(property),
                                w(value), dw(value_length));
}

std::uint32_t enum_products(std::uint32_t index, char16_t* product_code_out) {
  return ::MsiEnumProductsW(index, w(product_code_out));
}

std::uint32_t get_product_info(const char16_t* product_code, const char16_t* property, char16_t* value,
                               std::uint32_t* value_length) {
  return ::MsiGetProductInfoW(w(product_code), w(property), w(value), dw(value_length));
}

std::optional<std::filesystem::path> installed_file_path(std::string_view windows_path) {
  // The registrations' paths are absolute drive paths; anything else names
  // no installed file.
  if (windows_path.size() < 3 || windows_path[1] != ':' || (windows_path[2] != '\\' && windows_path[2] != '/')) {
    return std::nullopt;
  }
  return std::filesystem::path(win32::wide(windows_path));
}

std::uint32_t open_database_read_only(const char16_t* path, MsiHandle* database) {
  if (path == nullptr || database == nullptr) return kErrorInvalidParameter;
  *database = 0;
  MSIHANDLE handle = 0;
  const UINT answer = ::MsiOpenDatabaseW(w(path), MSIDBOPEN_READONLY, &handle);
  if (answer != ERROR_SUCCESS) return answer;
  *database = handle;
  return opened(answer, handle);
}

std::uint32_t database_open_view(MsiHandle database, const char16_t* query, MsiHandle* view) {
  if (query == nullptr || view == nullptr) return kErrorInvalidParameter;
  *view = 0;
  MSIHANDLE handle = 0;
  const UINT answer = ::MsiDatabaseOpenViewW(database, w(query), &handle);
  if (answer != ERROR_SUCCESS) return answer;
  *view = handle;
  return opened(answer, handle);
}

std::uint32_t view_execute(MsiHandle view) { return ::MsiViewExecute(view, 0); }

std::uint32_t view_fetch(MsiHandle view, MsiHandle* record) {
  if (record == nullptr) return kErrorInvalidParameter;
  *record = 0;
  MSIHANDLE handle = 0;
  const UINT answer = ::MsiViewFetch(view, &handle);
  if (answer != ERROR_SUCCESS) return answer;
  *record = handle;
  return opened(answer, handle);
}

std::uint32_t record_get_string(MsiHandle record, std::uint32_t field, char16_t* value, std::uint32_t* length) {
  if (length == nullptr) return kErrorInvalidParameter;
  return ::MsiRecordGetStringW(record, field, w(value), dw(length));
}

std::int32_t record_get_integer(MsiHandle record, std::uint32_t field) {
  return static_cast<std::int32_t>(::MsiRecordGetInteger(record, field));
}

bool record_is_null(MsiHandle record, std::uint32_t field) { return ::MsiRecordIsNull(record, field) != FALSE; }

std::uint32_t view_close(MsiHandle view) { return ::MsiViewClose(view); }

std::uint32_t close_handle(MsiHandle handle) {
  const UINT answer = ::MsiCloseHandle(handle);
  if (answer == ERROR_SUCCESS && handle != 0) g_open_handles.fetch_sub(1, std::memory_order_relaxed);
  return answer;
}

std::uint32_t open_handle_count() { return g_open_handles.load(std::memory_order_relaxed); }

}  // namespace ostrel::platform::msi
