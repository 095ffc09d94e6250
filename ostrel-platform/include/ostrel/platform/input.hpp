// Synthesised keyboard and pointer input (SendInput with INPUT records,
// GetLastError of the call). Any thread; one call's records reach the input
// stream together, as SendInput inserts them.
//
// Stand-in: records go to the process's input sink. By default that is an
// XTest sink on the X display of the calling process's session (sessions.hpp),
// which replays each record as built: virtual keys through a virtual-key to
// keysym table, KEYEVENTF_UNICODE units (surrogate pairs joined) through a
// spare keycode mapped to the character (empty keycodes, then those an
// earlier sink mapped, least recently used first; a client reads a key with
// the mapping in force when it reads it, so more new characters sent at once
// than there are spare keycodes can reach a slow client as others, where
// Windows types any number), absolute moves on the 0..65535 scale
// of the virtual desktop (the RandR monitors) back to pixels, buttons 1, 3, 2,
// 8 and 9, and wheel units in detents of 120 as buttons 4/5 and 6/7. A process
// whose session has no X display inserts nothing (last error
// kErrorAccessDenied), as a service in session 0 cannot reach the console.
// Tests put a RecordingInputSink in its place.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ostrel::platform::input {

inline constexpr std::uint32_t kErrorAccessDenied = 5;

inline constexpr std::uint32_t kInputMouse = 0;
inline constexpr std::uint32_t kInputKeyboard = 1;

inline constexpr std::uint32_t kKeyEventFExtendedKey = 0x0001;
inline constexpr std::uint32_t kKeyEventFKeyUp = 0x0002;
inline constexpr std::uint32_t kKeyEventFUnicode = 0x0004;
inline constexpr std::uint32_t kKeyEventFScanCode = 0x0008;

inline constexpr std::uint32_t kMouseEventFMove = 0x0001;
inline constexpr std::uint32_t kMouseEventFLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseEventFLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseEventFRightDown = 0x0008;
inline constexpr std::uint32_t kMouseEventFRightUp = 0x0010;
inline constexpr std::uint32_t kMouseEventFMiddleDown = 0x0020;
inline constexpr std::uint32_t kMouseEventFMiddleUp = 0x0040;
inline constexpr std::uint32_t kMouseEventFXDown = 0x0080;
inline constexpr std::uint32_t kMouseEventFXUp = 0x0100;
inline constexpr std::uint32_t kMouseEventFWheel = 0x0800;
inline constexpr std::uint32_t kMouseEventFHWheel = 0x1000;
inline constexpr std::uint32_t kMouseEventFVirtualDesk = 0x4000;
inline constexpr std::uint32_t kMouseEventFAbsolute = 0x8000;

inline constexpr std::uint32_t kXButton1 = 1;
inline constexpr std::uint32_t kXButton2 = 2;
inline constexpr std::int32_t kWheelDelta = 120;

struct MouseInput {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::uint32_t mouse_data = 0;  // wheel amounts are signed values in this field
  std::uint32_t flags = 0;
  std::uint32_t time = 0;
  std::uint64_t extra_info = 0;
  friend bool operator==(const MouseInput&, const MouseInput&) = default;
};

struct KeyboardInput {
  std::uint16_t virtual_key = 0;
  std::uint16_t scan_code = 0;
  std::uint32_t flags = 0;
  std::uint32_t time = 0;
  std::uint64_t extra_info = 0;
  friend bool operator==(const KeyboardInput&, const KeyboardInput&) = default;
};

// One INPUT record; only the member of its type counts.
struct InputRecord {
  std::uint32_t type = kInputKeyboard;
  MouseInput mouse;
  KeyboardInput keyboard;

  static InputRecord key(KeyboardInput k) {
    InputRecord r;
    r.type = kInputKeyboard;
    r.keyboard = k;
    return r;
  }
  static InputRecord pointer(MouseInput m) {
    InputRecord r;
    r.type = kInputMouse;
    r.mouse = m;
    return r;
  }
  friend bool operator==(const InputRecord&, const InputRecord&) = default;
};

// SendInput's answer: records inserted and the thread's last error after it.
struct SendInputResult {
  std::uint32_t inserted = 0;
  std::uint32_t last_error = 0;
};

// Where SendInput's records go. Implementations are called from any thread
// and serialise themselves.
class InputSink {
 public:
  virtual ~InputSink() = default;
  virtual SendInputResult send(std::span<const InputRecord> records) = 0;
};

// Keeps every call; inserts all records unless told otherwise.
class RecordingInputSink final : public InputSink {
 public:
  struct Call {
    std::vector<InputRecord> records;
    std::uint32_t inserted = 0;
  };

  SendInputResult send(std::span<const InputRecord> records) override;

  // Inserted counts for the next calls, one each (capped at the call's size);
  // after them every call inserts all its records.
  void script_inserted(std::vector<std::uint32_t> counts);
  // The last error reported by calls that insert fewer than given.
  void set_last_error(std::uint32_t error);

  std::vector<Call> calls() const;
  // Every record of every call, in order.
  std::vector<InputRecord> records() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::deque<std::uint32_t> script_;
  std::uint32_t last_error_ = 0;
};

// An XTest sink on `display` (":N"); it connects on first use and again
// after the connection is lost.
std::shared_ptr<InputSink> xtest_input_sink(std::string display);

// Replaces the sink of this process (nullptr: the default again).
void set_process_input_sink(std::shared_ptr<InputSink> sink);

// SendInput.
SendInputResult send_input(std::span<const InputRecord> records);

}  // namespace ostrel::platform::input
