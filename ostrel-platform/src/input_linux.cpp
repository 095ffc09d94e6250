#include "ostrel/platform/input.hpp"

#include <algorithm>
#include <map>

#include "ostrel/platform/sessions.hpp"
#include "ostrel/platform/tokens.hpp"
#include "x11_linux.hpp"

// Last: Xlib defines macros (Status, Bool) that clash with names above.
#include <X11/Xlib.h>
#include <X11/XF86keysym.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace ostrel::platform::input {
namespace {

// Windows virtual-key codes to the keysym of the same key on a US layout.
KeySym keysym_for_virtual_key(std::uint16_t vk) {
  if (vk >= 0x41 && vk <= 0x5A) return XK_a + (vk - 0x41);
  if (vk >= 0x30 && vk <= 0x39) return XK_0 + (vk - 0x30);
  if (vk >= 0x60 && vk <= 0x69) return XK_KP_0 + (vk - 0x60);
  if (vk >= 0x70 && vk <= 0x87) return XK_F1 + (vk - 0x70);
  switch (vk) {
    case 0x03: return XK_Cancel;
    case 0x08: return XK_BackSpace;
    case 0x09: return XK_Tab;
    case 0x0C: return XK_Clear;
    case 0x0D: return XK_Return;
    case 0x10: return XK_Shift_L;
    case 0x11: return XK_Control_L;
    case 0x12: return XK_Alt_L;
    case 0x13: return XK_Pause;
    case 0x14: return XK_Caps_Lock;
    case 0x1B: return XK_Escape;
    case 0x20: return XK_space;
    case 0x21: return XK_Prior;
    case 0x22: return XK_Next;
    case 0x23: return XK_End;
    case 0x24: return XK_Home;
    case 0x25: return XK_Left;
    case 0x26: return XK_Up;
    case 0x27: return XK_Right;
    case 0x28: return XK_Down;
    case 0x29: return XK_Select;
    case 0x2A: return XK_Print;
    case 0x2B: return XK_Execute;
    case 0x2C: return XK_Print;
    case 0x2D: return XK_Insert;
    case 0x2E: return XK_Delete;
    case 0x2F: return XK_Help;
    case 0x5B: return XK_Super_L;
    case 0x5C: return XK_Super_R;
    case 0x5D: return XK_Menu;
    case 0x6A: return XK_KP_Multiply;
    case 0x6B: return XK_KP_Add;
    case 0x6C: return XK_KP_Separator;
    case 0x6D: return XK_KP_Subtract;
    case 0x6E: return XK_KP_Decimal;
    case 0x6F: return XK_KP_Divide;
    case 0x90: return XK_Num_Lock;
    case 0x91: return XK_Scroll_Lock;
    case 0xA0: return XK_Shift_L;
    case 0xA1: return XK_Shift_R;
    case 0xA2: return XK_Control_L;
    case 0xA3: return XK_Control_R;
    case 0xA4: return XK_Alt_L;
    case 0xA5: return XK_Alt_R;
    case 0xAD: return XF86XK_AudioMute;
    case 0xAE: return XF86XK_AudioLowerVolume;
    case 0xAF: return XF86XK_AudioRaiseVolume;
    case 0xB0: return XF86XK_AudioNext;
    case 0xB1: return XF86XK_AudioPrev;
    case 0xB3: return XF86XK_AudioPlay;
    case 0xBA: return XK_semicolon;
    case 0xBB: return XK_equal;
    case 0xBC: return XK_comma;
    case 0xBD: return XK_minus;
    case 0xBE: return XK_period;
    case 0xBF: return XK_slash;
    case 0xC0: return XK_grave;
    case 0xDB: return XK_bracketleft;
    case 0xDC: return XK_backslash;
    case 0xDD: return XK_bracketright;
    case 0xDE: return XK_apostrophe;
    case 0xE2: return XK_less;
    default: return NoSymbol;
  }
}

// Whether `sym` is one that keysym_for_code_point gives.
bool typed_keysym(KeySym sym) {
  return (sym >= 0x20 && sym <= 0x7E) || (sym >= 0xA0 && sym <= 0xFF) || (sym & 0xFF000000u) == 0x01000000u;
}

KeySym keysym_for_code_point(char32_t cp) {
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<KeySym>(cp);
  return static_cast<KeySym>(0x01000000u | cp);
}

class XTestSink final : public InputSink {
 public:
  explicit XTestSink(std::string display) : name_(std::move(display)) {}

  SendInputResult send(std::span<const InputRecord> records) override {
    std::lock_guard lock(mu_);
    if (!connected()) return {0, kErrorAccessDenied};
    // Only absolute moves need the layout, read afresh like the monitors.
    const bool absolute = std::any_of(records.begin(), records.end(), [](const InputRecord& r) {
      return r.type == kInputMouse && (r.mouse.flags & (kMouseEventFMove | kMouseEventFAbsolute)) ==
                                          (kMouseEventFMove | kMouseEventFAbsolute);
    });
    if (absolute) layout_ = x11::monitor_layout(display_.get());
    for (const InputRecord& r : records) {
      if (r.type == kInputKeyboard) {
        keyboard(r.keyboard);
      } else {
        pointer(r.mouse);
      }
    }
    // Queued for the server, as SendInput queues into the input stream; a
    // connection lost meanwhile shows at the next call.
    XFlush(display_.get());
    if (x11::connection_lost(display_.get())) {
      display_.reset();
      return {0, kErrorAccessDenied};
    }
    return {static_cast<std::uint32_t>(records.size()), 0};
  }

 private:
  bool connected() {
    if (display_ && x11::connection_lost(display_.get())) display_.reset();
    if (display_) return true;
    display_ = x11::open_display(name_);
    if (!display_) return false;
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display_.get(), &event_base, &error_base, &major, &minor)) {
      display_.reset();
      return false;
    }
    find_spare_keycodes();
    return true;
  }

  void find_spare_keycodes() {
    spare_.clear();
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(display_.get(), &min, &max);
    KeySym* syms = XGetKeyboardMapping(display_.get(), static_cast<KeyCode>(min), max - min + 1, &per);
    if (syms == nullptr) return;
    std::vector<Spare> typed_before;
    for (int k = min; k <= max; ++k) {
      const KeySym* key = syms + (k - min) * per;
      bool empty = true;
      for (int i = 0; i < per; ++i) empty = empty && key[i] == NoSymbol;
      if (empty) spare_.push_back({static_cast<KeyCode>(k), NoSymbol, 0});
      // A keycode with one character on both levels, as keycode_for maps
      // them for another connection (an earlier driver run): typing through
      // it again changes no mapping that a client might not have read yet,
      // and it is remapped only once the empty keycodes are used.
      if (per >= 2 && key[0] == key[1] && typed_keysym(key[0])) {
        typed_before.push_back({static_cast<KeyCode>(k), key[0], 0});
      }
    }
    XFree(syms);
    spare_.insert(spare_.end(), typed_before.begin(), typed_before.end());
    // None free: take the highest keycodes. Never one alone: two new
    // characters in one text would remap it before a client has read the
    // first one's keys.
    if (spare_.empty()) {
      for (int k = max; k > max - 8 && k >= min; --k) spare_.push_back({static_cast<KeyCode>(k), NoSymbol, 0});
    }
  }

  // A keycode that produces `sym`: the layout's own, else a spare keycode
  // mapped to it. Spare keycodes keep their mapping until they are reused
  // (least recently used first), so that clients that read the mapping late
  // still see the character.
  KeyCode keycode_for(KeySym sym, bool layout_first) {
    if (sym == NoSymbol) return 0;
    if (layout_first) {
      const KeyCode own = XKeysymToKeycode(display_.get(), sym);
      if (own != 0) return own;
    }
    ++use_counter_;
    for (Spare& s : spare_) {
      if (s.sym == sym) {
        s.last_use = use_counter_;
        return s.code;
      }
    }
    if (spare_.empty()) return 0;
    // Least recently used; among the unused, the first (empty keycodes
    // before those mapped by an earlier connection).
    Spare& victim = *std::min_element(spare_.begin(), spare_.end(),
                                      [](const Spare& a, const Spare& b) { return a.last_use < b.last_use; });
    KeySym pair[2] = {sym, sym};
    XChangeKeyboardMapping(display_.get(), victim.code, 2, pair, 1);
    XSync(display_.get(), False);
    victim.sym = sym;
    victim.last_use = use_counter_;
    return victim.code;
  }

  void key_event(KeyCode code, bool down) {
    if (code != 0) XTestFakeKeyEvent(display_.get(), code, down ? True : False, CurrentTime);
  }

  void keyboard(const KeyboardInput& k) {
    const bool up = (k.flags & kKeyEventFKeyUp) != 0;
    if ((k.flags & kKeyEventFUnicode) == 0) {
      key_event(keycode_for(keysym_for_virtual_key(k.virtual_key), true), !up);
      return;
    }
    const char16_t unit = k.scan_code;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // The character is typed with its low surrogate.
      if (!up) pending_high_ = unit;
      return;
    }
    if (up) {
      auto it = unicode_down_.find(unit);
      if (it != unicode_down_.end()) {
        key_event(it->second, false);
        unicode_down_.erase(it);
      }
      return;
    }
    char32_t cp = unit;
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      cp = pending_high_ != 0 ? 0x10000 + ((static_cast<char32_t>(pending_high_) - 0xD800) << 10) + (unit - 0xDC00)
                              : 0xFFFD;
    }
    pending_high_ = 0;
    const KeyCode code = keycode_for(keysym_for_code_point(cp), false);
    unicode_down_[unit] = code;
    key_event(code, true);
  }

  monitors::Rect virtual_desktop() const {
    monitors::Rect r{0, 0, 1, 1};
    for (std::size_t i = 0; i < layout_.size(); ++i) {
      const monitors::Rect& m = layout_[i].monitor;
      if (i == 0) r = m;
      r.left = std::min(r.left, m.left);
      r.top = std::min(r.top, m.top);
      r.right = std::max(r.right, m.right);
      r.bottom = std::max(r.bottom, m.bottom);
    }
    return r;
  }

  monitors::Rect primary_monitor() const {
    for (const auto& m : layout_) {
      if ((m.flags & monitors::kMonitorInfoPrimary) != 0) return m.monitor;
    }
    return virtual_desktop();
  }

  // The inverse of the 0..65535 normalisation: nearest pixel of the span.
  static std::int32_t to_pixel(std::int32_t normalised, std::int32_t origin, std::int32_t extent) {
    const std::int64_t n = std::clamp<std::int64_t>(normalised, 0, 65535);
    const std::int64_t span = std::max<std::int64_t>(extent - 1, 0);
    return static_cast<std::int32_t>(origin + (n * span + 32767) / 65535);
  }

  void click(unsigned button) {
    XTestFakeButtonEvent(display_.get(), button, True, CurrentTime);
    XTestFakeButtonEvent(display_.get(), button, False, CurrentTime);
  }

  void wheel(std::int32_t& residue, std::int32_t amount, unsigned forward, unsigned backward) {
    residue += amount;
    while (residue >= kWheelDelta) {
      click(forward);
      residue -= kWheelDelta;
    }
    while (residue <= -kWheelDelta) {
      click(backward);
      residue += kWheelDelta;
    }
  }

  void pointer(const MouseInput& m) {
    Display* d = display_.get();
    if ((m.flags & kMouseEventFMove) != 0) {
      if ((m.flags & kMouseEventFAbsolute) != 0) {
        const monitors::Rect area = (m.flags & kMouseEventFVirtualDesk) != 0 ? virtual_desktop() : primary_monitor();
        XTestFakeMotionEvent(d, -1, to_pixel(m.dx, area.left, area.right - area.left),
                             to_pixel(m.dy, area.top, area.bottom - area.top), CurrentTime);
      } else {
        XTestFakeRelativeMotionEvent(d, m.dx, m.dy, CurrentTime);
      }
    }
    const struct {
      std::uint32_t flag;
      unsigned button;
      bool down;
    } buttons[] = {
        {kMouseEventFLeftDown, 1, true},   {kMouseEventFLeftUp, 1, false},  {kMouseEventFRightDown, 3, true},
        {kMouseEventFRightUp, 3, false},   {kMouseEventFMiddleDown, 2, true}, {kMouseEventFMiddleUp, 2, false},
    };
    for (const auto& b : buttons) {
      if ((m.flags & b.flag) != 0) XTestFakeButtonEvent(d, b.button, b.down ? True : False, CurrentTime);
    }
    const unsigned x_button = m.mouse_data == kXButton1 ? 8 : m.mouse_data == kXButton2 ? 9 : 0;
    if (x_button != 0 && (m.flags & kMouseEventFXDown) != 0) XTestFakeButtonEvent(d, x_button, True, CurrentTime);
    if (x_button != 0 && (m.flags & kMouseEventFXUp) != 0) XTestFakeButtonEvent(d, x_button, False, CurrentTime);
    const auto amount = static_cast<std::int32_t>(m.mouse_data);
    if ((m.flags & kMouseEventFWheel) != 0) wheel(vertical_residue_, amount, 4, 5);
    if ((m.flags & kMouseEventFHWheel) != 0) wheel(horizontal_residue_, amount, 7, 6);
  }

  struct Spare {
    KeyCode code;
    KeySym sym;
    std::uint64_t last_use;
  };

  const std::string name_;
  std::mutex mu_;
  x11::DisplayPtr display_;
  std::vector<monitors::MonitorInfo> layout_;
  std::vector<Spare> spare_;
  std::map<char16_t, KeyCode> unicode_down_;
  std::uint64_t use_counter_ = 0;
  char16_t pending_high_ = 0;
  std::int32_t vertical_residue_ = 0;
  std::int32_t horizontal_residue_ = 0;
};

class NoDisplaySink final : public InputSink {
 public:
  SendInputResult send(std::span<const InputRecord>) override { return {0, kErrorAccessDenied}; }
};

// Never destroyed: threads may still inject while the process exits.
std::mutex& sinks_mutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::shared_ptr<InputSink>& override_slot() {
  static auto* sink = new std::shared_ptr<InputSink>;
  return *sink;
}
std::map<std::string, std::shared_ptr<InputSink>>& display_sinks() {
  static auto* sinks = new std::map<std::string, std::shared_ptr<InputSink>>;
  return *sinks;
}

std::shared_ptr<InputSink> current_sink() {
  {
    std::lock_guard lock(sinks_mutex());
    if (override_slot()) return override_slot();
  }
  auto identity = tokens::current_process_identity();
  const std::string display = identity ? sessions::session_x_display(identity->token.session_id) : std::string();
  std::lock_guard lock(sinks_mutex());
  if (display.empty()) return std::make_shared<NoDisplaySink>();
  auto& slot = display_sinks()[display];
  if (!slot) slot = xtest_input_sink(display);
  return slot;
}

}  // namespace

SendInputResult RecordingInputSink::send(std::span<const InputRecord> records) {
  std::lock_guard lock(mu_);
  Call call;
  call.records.assign(records.begin(), records.end());
  call.inserted = static_cast<std::uint32_t>(records.size());
  if (!script_.empty()) {
    call.inserted = std::min(call.inserted, script_.front());
    script_.pop_front();
  }
  calls_.push_back(call);
  return {call.inserted, call.inserted < records.size() ? last_error_ : 0};
}

void RecordingInputSink::script_inserted(std::vector<std::uint32_t> counts) {
  std::lock_guard lock(mu_);
  script_.assign(counts.begin(), counts.end());
}

void RecordingInputSink::set_last_error(std::uint32_t error) {
  std::lock_guard lock(mu_);
  last_error_ = error;
}

std::vector<RecordingInputSink::Call> RecordingInputSink::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<InputRecord> RecordingInputSink::records() const {
  std::lock_guard lock(mu_);
  std::vector<InputRecord> out;
  for (const Call& c : calls_) out.insert(out.end(), c.records.begin(), c.records.end());
  return out;
}

void RecordingInputSink::clear() {
  std::lock_guard lock(mu_);
  calls_.clear();
  script_.clear();
}

std::shared_ptr<InputSink> xtest_input_sink(std::string display) {
  return std::make_shared<XTestSink>(std::move(display));
}

void set_process_input_sink(std::shared_ptr<InputSink> sink) {
  std::lock_guard lock(sinks_mutex());
  override_slot() = std::move(sink);
}

SendInputResult send_input(std::span<const InputRecord> records) {
  if (records.empty()) return {0, 87};
  return current_sink()->send(records);
}

}  // namespace ostrel::platform::input
