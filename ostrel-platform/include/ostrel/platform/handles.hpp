// Kernel object handles of a process (OpenProcess, DuplicateHandle,
// CloseHandle) for the objects the media path shares between processes:
// process handles and shared texture handles (d3d11.hpp). Any thread.
//
// A handle value names an object only inside one process; another process
// gets its own value for the same object through duplicate_handle. An
// object lives while any process holds a handle to it or uses it.
//
// Linux stand-in: a handle broker under "<host root>/kernel/handles". Every
// process has a table folder "<pid>.<start ticks>" (the start time tells a
// reused pid apart) whose entries are named by handle value in hexadecimal:
// a process handle is a small record, a texture handle is a hard link to the
// texture's segment file, so the segment's data lives exactly as long as a
// handle or a mapping of it. Duplicating into a process creates its entry,
// DUPLICATE_CLOSE_SOURCE removes the source's; a process that ended has no
// table (its folder is swept by the next process that opens a table of its
// own in the same host root). Handles are never inherited by children here.
// Access rights are checked for process handles only.
#pragma once

#include <cstdint>
#include <vector>

#include "ostrel/platform/result.hpp"

namespace ostrel::platform::handles {

using HandleValue = std::uint64_t;

inline constexpr HandleValue kNullHandle = 0;
inline constexpr HandleValue kInvalidHandleValue = ~HandleValue{0};  // INVALID_HANDLE_VALUE
// GetCurrentProcess(): the pseudo handle of the calling process (all ones,
// like INVALID_HANDLE_VALUE). Closing it does nothing.
inline constexpr HandleValue kCurrentProcess = ~HandleValue{0};

// Win32 errors the calls answer with.
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;

// Process access rights.
inline constexpr std::uint32_t kProcessDupHandle = 0x0040;
inline constexpr std::uint32_t kProcessQueryLimitedInformation = 0x1000;
inline constexpr std::uint32_t kSynchronize = 0x00100000;

// DuplicateHandle options.
inline constexpr std::uint32_t kDuplicateCloseSource = 0x1;
inline constexpr std::uint32_t kDuplicateSameAccess = 0x2;

// OpenProcess: a new handle of this process to process `pid`, or
// kErrorInvalidParameter when no such process runs.
Result<HandleValue, std::uint32_t> open_process(std::uint32_t desired_access, std::uint32_t pid);

// WaitForSingleObject on a process handle (one opened with kSynchronize):
// kWaitObject0 once the process has ended, kWaitTimeout while it still runs
// after `milliseconds` (0 only looks), kWaitFailed for a handle that names no
// process or lacks the right. A process that has ended but was not yet
// reaped by its parent counts as ended.
inline constexpr std::uint32_t kWaitObject0 = 0;
inline constexpr std::uint32_t kWaitTimeout = 0x102;
inline constexpr std::uint32_t kWaitFailed = 0xFFFFFFFF;
std::uint32_t wait_for_single_object(HandleValue handle, std::uint32_t milliseconds);

// CloseHandle: kErrorInvalidHandle when this process has no such handle.
Status<std::uint32_t> close_handle(HandleValue handle);

// DuplicateHandle: copies `source_handle`, valid in the process of
// `source_process`, into the process of `target_process` and gives its value
// there. Both process handles need kProcessDupHandle (the current-process
// pseudo handle has every right). `target_process` may be kNullHandle only
// with kDuplicateCloseSource, which closes the source handle in its process
// (also when the copy fails) and gives kNullHandle.
Result<HandleValue, std::uint32_t> duplicate_handle(HandleValue source_process, HandleValue source_handle,
                                                    HandleValue target_process, std::uint32_t desired_access,
                                                    bool inherit, std::uint32_t options);

// For tests: the handle values open in process `pid` (none when it has
// ended). The stand-in lists the handles of its broker only; Windows lists
// every handle of the process from the system's handle table.
std::vector<HandleValue> open_handle_values(std::uint32_t pid);

}  // namespace ostrel::platform::handles
