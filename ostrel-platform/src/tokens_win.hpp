// Internal to the Win32 implementations: a TokenHandle over a token handle
// that a call has just returned.
#pragma once

#include <windows.h>

#include <cstdint>

#include "ostrel/platform/result.hpp"
#include "ostrel/platform/tokens.hpp"

namespace ostrel::platform::tokens::win32_tokens {

// Takes ownership of `handle` (closed also when this fails) and reads the
// token's information (it needs TOKEN_QUERY).
Result<TokenHandle, std::uint32_t> adopt(HANDLE handle);

}  // namespace ostrel::platform::tokens::win32_tokens
