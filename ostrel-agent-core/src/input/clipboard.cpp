#include "input/clipboard.hpp"

#include <optional>

#include "input/input_broker/desktop_state.hpp"
#include "ostrel/platform/clipboard.hpp"
#include "ostrel/platform/utf16.hpp"

namespace ostrel::core::clipboard {
namespace {

namespace pc = platform::clipboard;
using namespace std::chrono_literals;

constexpr std::string_view kTooLarge = "clipboard text exceeds 60 KiB";
constexpr std::string_view kNulCharacter = "clipboard text contains a null character";
constexpr std::string_view kNotUserDesktop = "clipboard is available only on the signed-in user's desktop";
constexpr std::string_view kNoOwnerWindow = "could not create clipboard owner window";
constexpr std::string_view kBusy = "Windows clipboard is busy";
constexpr std::string_view kNoText = "clipboard has no Unicode text";
constexpr std::string_view kMalformed = "clipboard text exceeds 60 KiB or is malformed";
constexpr std::string_view kCannotRead = "could not read Windows clipboard text";
constexpr std::string_view kInvalidUtf16 = "clipboard text is invalid UTF-16";
constexpr std::string_view kCannotAllocate = "could not allocate clipboard memory";
constexpr std::string_view kCannotLock = "could not lock clipboard memory";
constexpr std::string_view kCannotClear = "could not clear Windows clipboard";
constexpr std::string_view kCannotSet = "could not set Windows clipboard text";

constexpr int kOpenAttempts = 10;
constexpr auto kOpenPause = 20ms;
constexpr std::size_t kMaxDataBytes = 2 * (kMaxClipboardTextBytes + 1);

bool on_user_desktop() { return input_broker::live_desktop_state() == DesktopState::kUserDesktop; }

// The clipboard open with a window of its own; closes it and destroys the
// window when it goes.
class OpenClipboard {
 public:
  static Result<OpenClipboard, std::string> open(Sleeper& sleeper) {
    if (!on_user_desktop()) return fail(std::string(kNotUserDesktop));
    auto window = pc::create_owner_window(u"STATIC", u"Ostrel clipboard owner");
    if (!window) return fail(std::string(kNoOwnerWindow));
    bool opened = false;
    for (int attempt = 0; attempt < kOpenAttempts && !opened; ++attempt) {
      opened = pc::open_clipboard(*window);
      if (!opened) sleeper.sleep_for(kOpenPause);
    }
    if (!opened) return fail(std::string(kBusy));
    OpenClipboard clipboard(std::move(window).value());
    if (!on_user_desktop()) return fail(std::string(kNotUserDesktop));
    return clipboard;
  }

  OpenClipboard(OpenClipboard&& other) noexcept : window_(std::move(other.window_)) {}
  OpenClipboard& operator=(OpenClipboard&&) = delete;
  ~OpenClipboard() {
    if (window_.valid()) (void)pc::close_clipboard();
  }

 private:
  explicit OpenClipboard(pc::OwnerWindow window) : window_(std::move(window)) {}
  pc::OwnerWindow window_;
};

}  // namespace

Status<std::string> validate_clipboard_text(std::string_view text) {
  if (text.size() > kMaxClipboardTextBytes) return fail(std::string(kTooLarge));
  if (text.find('\0') != std::string_view::npos) return fail(std::string(kNulCharacter));
  return {};
}

Result<std::string, std::string> get_text(Sleeper& sleeper) {
  auto clipboard = OpenClipboard::open(sleeper);
  if (!clipboard) return fail(std::move(clipboard).error());
  auto data = pc::get_clipboard_data(pc::kCfUnicodeText);
  if (!data) return fail(std::string(kNoText));
  const std::size_t size = data->size();
  if (size % 2 != 0 || size < 2 || size > kMaxDataBytes) return fail(std::string(kMalformed));
  auto bytes = data->lock();
  if (!bytes) return fail(std::string(kCannotRead));
  std::u16string units;
  for (std::size_t i = 0; i + 1 < bytes->size(); i += 2) {
    const auto unit = static_cast<char16_t>((*bytes)[i] | ((*bytes)[i + 1] << 8));
    if (unit == 0) break;
    units.push_back(unit);
  }
  auto text = platform::utf16::to_utf8(units);
  data->unlock();
  if (!text) return fail(std::string(kInvalidUtf16));
  if (text->size() > kMaxClipboardTextBytes) return fail(std::string(kTooLarge));
  return std::move(text).value();
}

Status<std::string> set_text(std::string_view text, Sleeper& sleeper) {
  if (auto valid = validate_clipboard_text(text); !valid) return valid;
  auto clipboard = OpenClipboard::open(sleeper);
  if (!clipboard) return fail(std::move(clipboard).error());
  // Valid UTF-8 by the time it got here; any stray byte becomes U+FFFD.
  std::u16string units = platform::utf16::from_utf8_lossy(text);
  units.push_back(0);
  auto memory = pc::GlobalMemory::allocate(units.size() * 2);
  if (!memory) return fail(std::string(kCannotAllocate));
  auto bytes = memory->lock();
  if (!bytes) return fail(std::string(kCannotLock));
  for (std::size_t i = 0; i < units.size(); ++i) {
    (*bytes)[2 * i] = static_cast<std::uint8_t>(units[i]);
    (*bytes)[2 * i + 1] = static_cast<std::uint8_t>(units[i] >> 8);
  }
  memory->unlock();
  if (!pc::empty_clipboard()) return fail(std::string(kCannotClear));
  if (!pc::set_clipboard_data(pc::kCfUnicodeText, std::move(*memory))) return fail(std::string(kCannotSet));
  return {};
}

Result<std::string, std::string> get_text() { return get_text(*system_clocks().sleeper); }
Status<std::string> set_text(std::string_view text) { return set_text(text, *system_clocks().sleeper); }

}  // namespace ostrel::core::clipboard
