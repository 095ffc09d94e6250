// The standard handles of a process and the console of its parent
// (GetStdHandle, GetFileType, AttachConsole, WriteFile on a standard
// handle). A windowed program has no console of its own; these let it
// write to the one it was started from. Any thread.
//
// Stand-in model: the standard handles are file descriptors 1 and 2, a
// closed one is a null handle. A handle's file type is that of what the
// descriptor refers to: a regular file is a disk file, a terminal or other
// character device (/dev/null among them) a character file, a pipe or socket
// a pipe, anything else unknown. The parent's console is the controlling
// terminal: attaching fails without one, and attaching puts it in place of
// the standard handles that refer to nothing usable.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace ostrel::platform::console {

inline constexpr std::uint32_t kStdOutputHandle = static_cast<std::uint32_t>(-11);
inline constexpr std::uint32_t kStdErrorHandle = static_cast<std::uint32_t>(-12);
inline constexpr std::uint32_t kAttachParentProcess = static_cast<std::uint32_t>(-1);

// GetFileType's answers.
inline constexpr std::uint32_t kFileTypeUnknown = 0;
inline constexpr std::uint32_t kFileTypeDisk = 1;
inline constexpr std::uint32_t kFileTypeChar = 2;
inline constexpr std::uint32_t kFileTypePipe = 3;

// A standard handle, borrowed: never closed here.
using StdHandle = std::intptr_t;
inline constexpr StdHandle kNullStdHandle = 0;
inline constexpr StdHandle kInvalidStdHandle = -1;

// GetStdHandle: the handle, kNullStdHandle when the process has none, or
// kInvalidStdHandle for an unknown `which`.
StdHandle get_std_handle(std::uint32_t which);
// GetFileType: kFileTypeUnknown for a null or invalid handle too.
std::uint32_t get_file_type(StdHandle handle);
// AttachConsole: only kAttachParentProcess is known; false when there is no
// console to attach to.
bool attach_console(std::uint32_t process_id);
// WriteFile of the bytes in one call: the count written, nothing on failure.
std::optional<std::uint32_t> write_file(StdHandle handle, std::span<const std::uint8_t> bytes);

}  // namespace ostrel::platform::console
