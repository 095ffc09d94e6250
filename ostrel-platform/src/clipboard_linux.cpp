#include "ostrel/platform/clipboard.hpp"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <mutex>
#include <sstream>
#include <utility>

#include "ostrel/platform/file_lock.hpp"
#include "ostrel/platform/host_root.hpp"
#include "ostrel/platform/tokens.hpp"
#include "fault_points.hpp"
#include "proc_stat_linux.hpp"
#include "standin_text_file.hpp"

namespace ostrel::platform::clipboard {
namespace {

constexpr std::string_view kHeader = "ostrel-clipboard 1";
constexpr std::uint32_t kErrorCannotFindWindowClass = 1407;
// Data in hex, so twice the largest clipboard the session may hold.
constexpr std::uint64_t kMaxStateBytes = 64u << 20;

std::atomic<std::uint64_t> g_next_window{0};
std::atomic<std::size_t> g_live_windows{0};
std::atomic<std::size_t> g_live_allocations{0};

bool fails(std::string_view call) { return faults::take(call).has_value(); }

// The window that holds or owns the clipboard; a window id already names
// its process (the pid is in the high bits), the start time tells a live
// holder from one whose process has ended.
struct Holder {
  std::uint32_t pid = 0;
  std::uint64_t start_ticks = 0;
  std::uint64_t window = 0;
  bool alive() const { return window != 0 && posix::process_running(pid, start_ticks); }
};

struct State {
  Holder opened_by;
  Holder owner;
  std::map<std::uint32_t, std::vector<std::uint8_t>> formats;
};

std::filesystem::path folder() {
  auto id = tokens::current_process_identity();
  const std::uint32_t session = id ? id->token.session_id : 0xFFFFFFFFu;
  return host_root() / "clipboard" / ("session-" + std::to_string(session));
}

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }
std::uint64_t own_start() {
  static const std::uint64_t start = [] {
    auto s = posix::read_proc_stat(static_cast<std::uint32_t>(::getpid()));
    return s ? s->start_ticks : 0;
  }();
  return start;
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  if (bytes.empty()) return "-";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> unhex(std::string_view text) {
  std::vector<std::uint8_t> out;
  if (text == "-") return out;
  if (text.size() % 2 != 0) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    std::uint8_t b = 0;
    const auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, b, 16);
    if (ec != std::errc() || end != text.data() + i + 2) return std::nullopt;
    out.push_back(b);
  }
  return out;
}

std::string holder_text(const Holder& h) {
  return std::to_string(h.pid) + " " + std::to_string(h.start_ticks) + " " + std::to_string(h.window);
}

bool parse_holder(std::string_view text, Holder& h) {
  std::istringstream in{std::string(text)};
  return static_cast<bool>(in >> h.pid >> h.start_ticks >> h.window);
}

// Nothing when the state file cannot be read (a link or FIFO in its place,
// an oversized file): the clipboard is then unavailable, not empty.
std::optional<State> load() {
  State s;
  auto text = standin::read_text(folder() / "state", kMaxStateBytes);
  if (!text) return std::nullopt;
  if (!*text) return s;
  std::istringstream in(**text);
  std::string line;
  if (!std::getline(in, line) || line != kHeader) return s;
  while (std::getline(in, line)) {
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string_view key = std::string_view(line).substr(0, space);
    const std::string_view value = std::string_view(line).substr(space + 1);
    if (key == "open_by") {
      parse_holder(value, s.opened_by);
    } else if (key == "owner") {
      parse_holder(value, s.owner);
    } else if (key == "format") {
      const std::size_t blank = value.find(' ');
      std::uint32_t format = 0;
      if (blank == std::string_view::npos || !standin::parse_number(value.substr(0, blank), format)) continue;
      if (auto bytes = unhex(value.substr(blank + 1))) s.formats[format] = std::move(*bytes);
    }
  }
  if (!s.opened_by.alive()) s.opened_by = {};
  return s;
}

Status<IoError> store(const State& s) {
  std::string text(kHeader);
  text += "\n";
  if (s.opened_by.window != 0) text += "open_by " + holder_text(s.opened_by) + "\n";
  if (s.owner.window != 0) text += "owner " + holder_text(s.owner) + "\n";
  for (const auto& [format, bytes] : s.formats) text += "format " + std::to_string(format) + " " + hex(bytes) + "\n";
  return standin::write_text(folder() / "state", text);
}

// Runs `change` on the state under the clipboard's lock; false when the
// state cannot be locked or written, or `change` says so.
template <typename F>
bool transact(F change) {
  std::error_code ec;
  std::filesystem::create_directories(folder(), ec);
  auto lock = FileLock::acquire(folder() / ".lock");
  if (!lock) return false;
  auto s = load();
  if (!s || !change(*s)) return false;
  return store(*s).ok();
}

bool opened_here(const State& s) {
  return s.opened_by.window != 0 && s.opened_by.pid == own_pid() && s.opened_by.start_ticks == own_start();
}

}  // namespace

OwnerWindow::OwnerWindow(OwnerWindow&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

OwnerWindow& OwnerWindow::operator=(OwnerWindow&& other) noexcept {
  if (this != &other) {
    OwnerWindow gone(std::move(*this));
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

OwnerWindow::~OwnerWindow() {
  if (id_ != 0) --g_live_windows;
}

Result<OwnerWindow, std::uint32_t> create_owner_window(std::u16string_view class_name, std::u16string_view) {
  if (class_name != u"STATIC" || fails("CreateWindowExW")) return fail(kErrorCannotFindWindowClass);
  ++g_live_windows;
  return OwnerWindow((static_cast<std::uint64_t>(own_pid()) << 24) | ++g_next_window);
}

std::size_t live_owner_windows() { return g_live_windows.load(); }

GlobalMemory::GlobalMemory(std::size_t bytes) : bytes_(bytes, 0), owned_(true) { ++g_live_allocations; }

GlobalMemory::GlobalMemory(GlobalMemory&& other) noexcept
    : bytes_(std::move(other.bytes_)), owned_(std::exchange(other.owned_, false)) {}

GlobalMemory& GlobalMemory::operator=(GlobalMemory&& other) noexcept {
  if (this != &other) {
    if (owned_) --g_live_allocations;
    bytes_ = std::move(other.bytes_);
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

GlobalMemory::~GlobalMemory() {
  if (owned_) --g_live_allocations;
}

std::optional<GlobalMemory> GlobalMemory::allocate(std::size_t bytes) {
  if (fails("GlobalAlloc")) return std::nullopt;
  return GlobalMemory(bytes);
}

std::optional<std::span<std::uint8_t>> GlobalMemory::lock() {
  if (!owned_ || fails("GlobalLock")) return std::nullopt;
  return std::span<std::uint8_t>(bytes_);
}

std::size_t live_global_allocations() { return g_live_allocations.load(); }

std::optional<std::span<const std::uint8_t>> ClipboardData::lock() const {
  if (fails("GlobalLock")) return std::nullopt;
  return std::span<const std::uint8_t>(bytes_);
}

bool open_clipboard(const OwnerWindow& window) {
  if (!window.valid()) return false;
  return transact([&](State& s) {
    // The same window may open it again; every other window waits.
    if (s.opened_by.window != 0 && s.opened_by.window != window.id()) return false;
    s.opened_by = Holder{own_pid(), own_start(), window.id()};
    return true;
  });
}

bool close_clipboard() {
  return transact([](State& s) {
    if (!opened_here(s)) return false;
    s.opened_by = {};
    return true;
  });
}

bool empty_clipboard() {
  if (fails("EmptyClipboard")) return false;
  return transact([](State& s) {
    if (!opened_here(s)) return false;
    s.formats.clear();
    s.owner = s.opened_by;
    return true;
  });
}

std::optional<ClipboardData> get_clipboard_data(std::uint32_t format) {
  std::error_code ec;
  std::filesystem::create_directories(folder(), ec);
  auto lock = FileLock::acquire(folder() / ".lock");
  if (!lock) return std::nullopt;
  auto s = load();
  if (!s || !opened_here(*s)) return std::nullopt;
  auto it = s->formats.find(format);
  if (it == s->formats.end()) return std::nullopt;
  return ClipboardData(it->second);
}

bool set_clipboard_data(std::uint32_t format, GlobalMemory&& memory) {
  if (!memory.owned_ || fails("SetClipboardData")) return false;
  const bool set = transact([&](State& s) {
    if (!opened_here(s)) return false;
    s.formats[format] = memory.bytes_;
    return true;
  });
  if (set) {
    // The clipboard has the memory now.
    memory.owned_ = false;
    --g_live_allocations;
  }
  return set;
}

namespace seed {

std::map<std::uint32_t, std::vector<std::uint8_t>> formats() { return load().value_or(State{}).formats; }

Status<IoError> set_formats(const std::map<std::uint32_t, std::vector<std::uint8_t>>& formats) {
  std::error_code ec;
  std::filesystem::create_directories(folder(), ec);
  auto lock = FileLock::acquire(folder() / ".lock");
  if (!lock) return fail(std::move(lock).error());
  State s = load().value_or(State{});
  s.formats = formats;
  return store(s);
}

std::uint64_t opened_by() { return load().value_or(State{}).opened_by.window; }

}  // namespace seed

}  // namespace ostrel::platform::clipboard
