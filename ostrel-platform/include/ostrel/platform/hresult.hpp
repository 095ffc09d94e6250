// HRESULT values of the COM-style graphics interfaces (DXGI, Direct3D 11,
// keyed mutexes), COM itself and UI Automation, and their message texts (FormatMessageW with
// FORMAT_MESSAGE_FROM_SYSTEM). Pure; any thread.
//
// Linux stand-in: the system texts are a table of the codes the stand-ins
// answer with; any other code has no text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ostrel::platform {

using HResult = std::int32_t;

namespace hresult {

constexpr HResult code(std::uint32_t bits) { return static_cast<HResult>(bits); }

inline constexpr HResult kOk = 0;
inline constexpr HResult kFalse = 1;  // S_FALSE
inline constexpr HResult kWaitAbandoned = 0x80;  // WAIT_ABANDONED, as AcquireSync returns it
inline constexpr HResult kWaitTimeout = 0x102;   // WAIT_TIMEOUT, as AcquireSync returns it
inline constexpr HResult kUnexpected = code(0x8000FFFF);
inline constexpr HResult kNoInterface = code(0x80004002);
inline constexpr HResult kFail = code(0x80004005);
inline constexpr HResult kAccessDenied = code(0x80070005);
inline constexpr HResult kOutOfMemory = code(0x8007000E);
inline constexpr HResult kInvalidArg = code(0x80070057);
inline constexpr HResult kCoNotInitialized = code(0x800401F0);
inline constexpr HResult kRpcChangedMode = code(0x80010106);
inline constexpr HResult kClassNotRegistered = code(0x80040154);  // REGDB_E_CLASSNOTREG
inline constexpr HResult kUiaElementNotAvailable = code(0x80040201);
inline constexpr HResult kDxgiInvalidCall = code(0x887A0001);
inline constexpr HResult kDxgiNotFound = code(0x887A0002);
inline constexpr HResult kDxgiMoreData = code(0x887A0003);
inline constexpr HResult kDxgiUnsupported = code(0x887A0004);
inline constexpr HResult kDxgiDeviceRemoved = code(0x887A0005);
inline constexpr HResult kDxgiWasStillDrawing = code(0x887A000A);
inline constexpr HResult kDxgiAccessLost = code(0x887A0026);
inline constexpr HResult kDxgiWaitTimeout = code(0x887A0027);

// HRESULT_FROM_WIN32.
constexpr HResult from_win32(std::uint32_t error) {
  return error == 0 ? kOk : code((error & 0xFFFFu) | 0x80070000u);
}

}  // namespace hresult

constexpr bool succeeded(HResult hr) { return hr >= 0; }
constexpr bool failed(HResult hr) { return hr < 0; }

// The system's message text for the code, without a trailing line break;
// nothing when the system has none.
std::optional<std::string> hresult_system_message(HResult hr);

// The house rendering of a Windows error: the system text, a blank and the
// code as "(0x" and eight upper-case hexadecimal digits ")"; the code alone
// ("0x887A0004") when the system has no text.
std::string windows_error_text(HResult hr);

// "0x" and eight upper-case hexadecimal digits (two's complement).
std::string hresult_hex(HResult hr);

}  // namespace ostrel::platform
