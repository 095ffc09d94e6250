// The clipboard of the interactive window station (OpenClipboard,
// CloseClipboard, EmptyClipboard, GetClipboardData, SetClipboardData), its
// owner windows (CreateWindowExW of a hidden "STATIC" window, DestroyWindow)
// and movable global memory (GlobalAlloc, GlobalLock, GlobalUnlock,
// GlobalSize, GlobalFree). Any thread.
//
// Stand-in model: one clipboard per session (that of the calling process),
// "<host root>/clipboard/session-<id>", shared by every process of the host
// root: raw bytes per format (so odd sizes and text without a NUL can be
// laid there), the window that has it open ("busy" for everyone else; a
// holder whose process has ended holds nothing) and the owning window. Owner
// windows and allocations are counted per process, so tests see leaks. Tests
// make calls fail through fault_injection.hpp: "CreateWindowExW",
// "GlobalAlloc", "GlobalLock", "EmptyClipboard", "SetClipboardData".
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ostrel/platform/io_error.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::platform::clipboard {

inline constexpr std::uint32_t kCfUnicodeText = 13;
inline constexpr std::uint32_t kCfBitmap = 2;

// A hidden window (style WS_POPUP, no position, size, parent, menu or
// instance) that can open and own the clipboard; destroyed on destruction.
class OwnerWindow {
 public:
  OwnerWindow() = default;
  OwnerWindow(OwnerWindow&& other) noexcept;
  OwnerWindow& operator=(OwnerWindow&& other) noexcept;
  OwnerWindow(const OwnerWindow&) = delete;
  OwnerWindow& operator=(const OwnerWindow&) = delete;
  ~OwnerWindow();

  bool valid() const { return id_ != 0; }
  std::uint64_t id() const { return id_; }

 private:
  friend Result<OwnerWindow, std::uint32_t> create_owner_window(std::u16string_view, std::u16string_view);
  explicit OwnerWindow(std::uint64_t id) : id_(id) {}
  std::uint64_t id_ = 0;
};

// CreateWindowExW(0, class_name, title, WS_POPUP, 0, 0, 0, 0, ...): only the
// system class "STATIC" exists here; another class fails with
// ERROR_CANNOT_FIND_WND_CLASS (1407).
Result<OwnerWindow, std::uint32_t> create_owner_window(std::u16string_view class_name, std::u16string_view title);
// Owner windows of this process that exist now.
std::size_t live_owner_windows();

// Movable global memory; freed on destruction unless handed to the clipboard.
class GlobalMemory {
 public:
  // GlobalAlloc(GMEM_MOVEABLE, bytes): nothing when the allocation fails.
  static std::optional<GlobalMemory> allocate(std::size_t bytes);

  GlobalMemory(GlobalMemory&& other) noexcept;
  GlobalMemory& operator=(GlobalMemory&& other) noexcept;
  GlobalMemory(const GlobalMemory&) = delete;
  GlobalMemory& operator=(const GlobalMemory&) = delete;
  ~GlobalMemory();  // GlobalFree

  std::size_t size() const { return bytes_.size(); }
  // GlobalLock: the bytes, or nothing when locking fails.
  std::optional<std::span<std::uint8_t>> lock();
  void unlock() {}

 private:
  friend bool set_clipboard_data(std::uint32_t format, GlobalMemory&& memory);
  GlobalMemory(std::size_t bytes);
  std::vector<std::uint8_t> bytes_;
  bool owned_ = false;
};
// Allocations of this process not freed and not handed to the clipboard.
std::size_t live_global_allocations();

// The memory GetClipboardData returns: it stays the system's.
class ClipboardData {
 public:
  explicit ClipboardData(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::size_t size() const { return bytes_.size(); }  // GlobalSize
  // GlobalLock: nothing when locking fails.
  std::optional<std::span<const std::uint8_t>> lock() const;
  void unlock() const {}

 private:
  std::vector<std::uint8_t> bytes_;
};

// OpenClipboard: false while another window has it open.
bool open_clipboard(const OwnerWindow& window);
// CloseClipboard: false unless a window of this process has it open.
bool close_clipboard();
// EmptyClipboard: the formats go and the window that opened the clipboard
// becomes its owner; false unless a window of this process has it open.
bool empty_clipboard();
// GetClipboardData (the clipboard open by this process): nothing when the
// format is absent.
std::optional<ClipboardData> get_clipboard_data(std::uint32_t format);
// SetClipboardData: on success the memory belongs to the clipboard; on
// failure it stays with `memory`, which the caller still frees.
bool set_clipboard_data(std::uint32_t format, GlobalMemory&& memory);

// Tests.
namespace seed {
// The formats of the calling process's session.
std::map<std::uint32_t, std::vector<std::uint8_t>> formats();
[[nodiscard]] Status<IoError> set_formats(const std::map<std::uint32_t, std::vector<std::uint8_t>>& formats);
// The window id that has the clipboard open, 0 for none.
std::uint64_t opened_by();
}  // namespace seed

}  // namespace ostrel::platform::clipboard
