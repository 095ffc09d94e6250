// A user's environment block on Win32 (userenv): CreateEnvironmentBlock on
// the token without the caller's environment, read into NAME=value entries,
// then DestroyEnvironmentBlock.
#include <windows.h>

#include <userenv.h>

#include <cwchar>

#include "ostrel/platform/user_environment.hpp"
#include "win32.hpp"

namespace ostrel::platform {

Result<std::vector<std::string>, std::uint32_t> create_environment_block(const tokens::TokenHandle& token) {
  if (token.native() == nullptr) return fail(static_cast<std::uint32_t>(ERROR_INVALID_HANDLE));
  void* block = nullptr;
  if (!::CreateEnvironmentBlock(&block, static_cast<HANDLE>(token.native()), FALSE)) {
    const DWORD code = ::GetLastError();
    return fail(code == ERROR_SUCCESS ? static_cast<std::uint32_t>(ERROR_GEN_FAILURE) : code);
  }
  struct Destroy {
    void* block;
    ~Destroy() { ::DestroyEnvironmentBlock(block); }
  } destroy{block};
  // NUL-terminated entries, then one more NUL.
  std::vector<std::string> entries;
  for (const wchar_t* at = static_cast<const wchar_t*>(block); *at != L'\0';) {
    const std::size_t length = std::wcslen(at);
    entries.push_back(win32::narrow(std::wstring_view(at, length)));
    at += length + 1;
  }
  return entries;
}

}  // namespace ostrel::platform
