#include "desktop_tools.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "ostrel/platform/input.hpp"
#include "ostrel/platform/monitors.hpp"
#include "ostrel/platform/ui_automation.hpp"
#include "ostrel/platform/utf16.hpp"
#include "ostrel/platform/window.hpp"

namespace ostrel::standins::cua_driver {
namespace {

namespace input = platform::input;
namespace monitors = platform::monitors;
namespace uia = platform::ui_automation;
namespace utf16 = platform::utf16;
namespace win = platform::window;
using json = nlohmann::json;

constexpr std::uint64_t kMostElements = 65535;
constexpr std::uint64_t kDefaultElements = 128;
// How long an action waits for the window to come to the front, to take
// the focus or to show the typed value.
constexpr std::chrono::milliseconds kSettleWait{3000};
constexpr std::chrono::milliseconds kSettleStep{10};

ToolAnswer error(std::string message) { return {json(), std::move(message)}; }

bool settles(const std::function<bool()>& done, std::chrono::milliseconds wait = kSettleWait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(kSettleStep);
  }
  return true;
}

std::optional<std::uint64_t> unsigned_member(const json& arguments, const char* name) {
  auto it = arguments.find(name);
  if (it == arguments.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

const char* role_of(std::int32_t control_type) {
  switch (control_type) {
    case uia::kButtonControlTypeId: return "Button";
    case uia::kEditControlTypeId: return "Edit";
    case uia::kImageControlTypeId: return "Image";
    case uia::kTextControlTypeId: return "Text";
    case uia::kWindowControlTypeId: return "Window";
    default: return "Pane";
  }
}

struct Row {
  win::Hwnd hwnd = win::kNoWindow;
  std::int32_t control_type = 0;
  std::string label;
  std::optional<std::string> value;
  bool password = false;
  bool focused = false;
  win::Rect rect;
};

// A window's elements as UI Automation reads them, with the revision of
// the tree's shape (which controls there are, in which order): texts may
// change under a token, the controls it names may not.
struct Tree {
  std::uint32_t pid = 0;
  std::vector<Row> rows;
  std::uint64_t revision = 0;
};

std::uint64_t mix(std::uint64_t hash, std::uint64_t value) {
  // FNV-1a over the value's eight bytes.
  for (int i = 0; i < 8; ++i) {
    hash ^= (value >> (8 * i)) & 0xFF;
    hash *= 0x100000001B3ull;
  }
  return hash;
}

std::optional<Tree> read_tree(std::uint64_t window_id, std::string& why) {
  auto automation = uia::Automation::create(uia::kClsctxInprocServer);
  if (!automation) {
    why = "UI Automation is not available";
    return std::nullopt;
  }
  auto root = automation->element_from_handle(static_cast<win::Hwnd>(window_id));
  if (!root) {
    why = "no such window";
    return std::nullopt;
  }
  auto all = root->find_all(uia::kTreeScopeSubtree, automation->create_true_condition().value());
  if (!all) {
    why = "the window's elements cannot be read";
    return std::nullopt;
  }
  Tree tree;
  tree.pid = static_cast<std::uint32_t>(root->current_process_id().value_or(0));
  tree.revision = 0xCBF29CE484222325ull;
  const std::int32_t count = all->length().value_or(0);
  for (std::int32_t i = 0; i < count; ++i) {
    auto element = all->get_element(i);
    if (!element) continue;
    Row row;
    row.hwnd = element->current_native_window_handle().value_or(win::kNoWindow);
    row.control_type = element->current_control_type().value_or(uia::kPaneControlTypeId);
    row.label = utf16::to_utf8_lossy(element->current_name().value_or(u""));
    row.password = element->current_is_password().value_or(false);
    row.focused = element->current_has_keyboard_focus().value_or(false);
    row.rect = element->current_bounding_rectangle().value_or(win::Rect{});
    if (auto pattern = element->get_current_value_pattern(); pattern && *pattern) {
      if (auto value = (*pattern)->current_value()) row.value = utf16::to_utf8_lossy(*value);
    }
    tree.revision = mix(mix(tree.revision, row.hwnd), static_cast<std::uint64_t>(row.control_type));
    tree.rows.push_back(std::move(row));
  }
  return tree;
}

std::string token_of(std::uint64_t window_id, win::Hwnd control, std::uint64_t revision) {
  return std::to_string(window_id) + ":" + std::to_string(control) + ":" + std::to_string(revision);
}

struct Token {
  std::uint64_t window = 0;
  std::uint64_t control = 0;
  std::uint64_t revision = 0;
};

std::optional<Token> parse_token(std::string_view text) {
  Token t;
  std::uint64_t* fields[] = {&t.window, &t.control, &t.revision};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t end = i < 2 ? text.find(':') : text.size();
    if (end == std::string_view::npos || end == 0) return std::nullopt;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + end, *fields[i]);
    if (ec != std::errc() || ptr != text.data() + end) return std::nullopt;
    text.remove_prefix(i < 2 ? end + 1 : end);
  }
  return t;
}

// The window and process an action is for, as its arguments name them.
struct Target {
  std::uint64_t window_id = 0;
  std::uint32_t pid = 0;
  bool foreground = false;
};

std::optional<Target> target_of(const json& arguments, std::string& why) {
  Target t;
  auto window_id = unsigned_member(arguments, "window_id");
  auto pid = unsigned_member(arguments, "pid");
  if (!window_id || !pid || *pid > 0xFFFFFFFFu) {
    why = "\"pid\" and \"window_id\" are required";
    return std::nullopt;
  }
  t.window_id = *window_id;
  t.pid = static_cast<std::uint32_t>(*pid);
  auto mode = arguments.find("delivery_mode");
  if (mode == arguments.end() || *mode == "background") {
    t.foreground = false;
  } else if (*mode == "foreground") {
    t.foreground = true;
  } else {
    why = "\"delivery_mode\" is \"background\" or \"foreground\"";
    return std::nullopt;
  }
  return t;
}

// The window in front for the action: "foreground" brings it there first;
// "background" never changes the front window, so input that only a front
// window takes is refused for any other.
bool in_front(const Target& t, std::string& why) {
  const auto window = static_cast<win::Hwnd>(t.window_id);
  if (t.foreground && win::get_foreground_window() != window) {
    if (!win::set_foreground_window(window) || !settles([&] { return win::get_foreground_window() == window; })) {
      why = "the window did not come to the front";
      return false;
    }
  }
  if (win::get_foreground_window() != window) {
    why = "the window is not in front; background input would bring it there";
    return false;
  }
  return true;
}

// The element that a token names, read anew; refused when the token is
// another window's, the tree changed shape since, or the window is
// another process's.
std::optional<Row> resolve(const Target& t, const json& arguments, std::string& why) {
  auto member = arguments.find("element_token");
  if (member == arguments.end() || !member->is_string()) {
    why = "\"element_token\" is required";
    return std::nullopt;
  }
  auto token = parse_token(member->get<std::string>());
  if (!token) {
    why = "the element token is not one of this driver's";
    return std::nullopt;
  }
  if (token->window != t.window_id) {
    why = "the element belongs to another window";
    return std::nullopt;
  }
  auto tree = read_tree(t.window_id, why);
  if (!tree) return std::nullopt;
  if (tree->pid != t.pid) {
    why = "the window belongs to another process";
    return std::nullopt;
  }
  if (tree->revision != token->revision) {
    why = "stale element token: the window's elements changed";
    return std::nullopt;
  }
  for (const Row& row : tree->rows) {
    if (row.hwnd == token->control) return row;
  }
  why = "stale element token: no such element";
  return std::nullopt;
}

win::Point centre(const win::Rect& r) { return {(r.left + r.right) / 2, (r.top + r.bottom) / 2}; }

// The point must show the element itself, not a window above it.
bool uncovered(const Row& row, win::Point point) {
  if (row.rect.right <= row.rect.left || row.rect.bottom <= row.rect.top) return false;
  const win::Hwnd hit = win::window_from_point(point);
  return hit == row.hwnd || (hit != win::kNoWindow && win::is_child(row.hwnd, hit));
}

std::int32_t normalised(std::int32_t pixel, std::int32_t origin, std::int32_t extent) {
  const std::int64_t span = std::max<std::int64_t>(extent - 1, 1);
  const std::int64_t n = ((static_cast<std::int64_t>(pixel) - origin) * 65535 + span / 2) / span;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(n, 0, 65535));
}

bool send(const std::vector<input::InputRecord>& records) {
  return input::send_input(records).inserted == records.size();
}

bool click_at(win::Point point) {
  const int left = monitors::get_system_metrics(monitors::kSmXVirtualScreen);
  const int top = monitors::get_system_metrics(monitors::kSmYVirtualScreen);
  const int width = monitors::get_system_metrics(monitors::kSmCxVirtualScreen);
  const int height = monitors::get_system_metrics(monitors::kSmCyVirtualScreen);
  if (width <= 0 || height <= 0) return false;
  input::MouseInput move;
  move.dx = normalised(point.x, left, width);
  move.dy = normalised(point.y, top, height);
  move.flags = input::kMouseEventFMove | input::kMouseEventFAbsolute | input::kMouseEventFVirtualDesk;
  input::MouseInput down;
  down.flags = input::kMouseEventFLeftDown;
  input::MouseInput up;
  up.flags = input::kMouseEventFLeftUp;
  return send({input::InputRecord::pointer(move), input::InputRecord::pointer(down), input::InputRecord::pointer(up)});
}

input::InputRecord key(std::uint16_t vk, bool up, bool extended = false) {
  input::KeyboardInput k;
  k.virtual_key = vk;
  k.flags = (up ? input::kKeyEventFKeyUp : 0) | (extended ? input::kKeyEventFExtendedKey : 0);
  return input::InputRecord::key(k);
}

bool type_text(const std::u16string& text) {
  std::vector<input::InputRecord> records;
  for (char16_t unit : text) {
    input::KeyboardInput k;
    k.scan_code = unit;
    k.flags = input::kKeyEventFUnicode;
    records.push_back(input::InputRecord::key(k));
    k.flags |= input::kKeyEventFKeyUp;
    records.push_back(input::InputRecord::key(k));
  }
  return records.empty() || send(records);
}

// Clicks the element's middle, once the point is seen to show it.
std::optional<ToolAnswer> click_element(const Target& t, const Row& row) {
  std::string why;
  if (!in_front(t, why)) return error(why);
  const win::Point point = centre(row.rect);
  if (!uncovered(row, point)) return error("the element is covered or off the screen");
  if (!click_at(point)) return error("the click could not be sent");
  return std::nullopt;
}

ToolAnswer acknowledged(const char* what) { return {json{{"ok", true}, {"action", what}}, {}}; }

// ------------------------------------------------------------------ tools

ToolAnswer list_windows(const json& arguments) {
  std::optional<std::uint64_t> pid;
  if (arguments.contains("pid")) {
    pid = unsigned_member(arguments, "pid");
    if (!pid) return error("\"pid\" is a process id");
  }
  json windows = json::array();
  for (const win::DesktopWindow& w : win::desktop_windows()) {
    if (pid && w.process_id != *pid) continue;
    windows.push_back({{"pid", w.process_id},
                       {"title", utf16::to_utf8_lossy(w.title)},
                       {"window_id", static_cast<std::uint64_t>(w.hwnd)}});
  }
  return {json{{"windows", std::move(windows)}}, {}};
}

ToolAnswer get_window_state(const json& arguments) {
  std::string why;
  auto window_id = unsigned_member(arguments, "window_id");
  auto pid = unsigned_member(arguments, "pid");
  if (!window_id || !pid) return error("\"pid\" and \"window_id\" are required");
  std::uint64_t most = kDefaultElements;
  if (arguments.contains("max_elements")) {
    auto given = unsigned_member(arguments, "max_elements");
    if (!given || *given == 0 || *given > kMostElements) return error("\"max_elements\" is 1 to 65535");
    most = *given;
  }
  auto tree = read_tree(*window_id, why);
  if (!tree) return error(why);
  if (tree->pid != *pid) return error("the window belongs to another process");
  json elements = json::array();
  for (const Row& row : tree->rows) {
    if (elements.size() == most) break;
    json e{{"element_token", token_of(*window_id, row.hwnd, tree->revision)},
           {"is_password", row.password},
           {"label", row.label},
           {"role", role_of(row.control_type)}};
    if (row.value) e["value"] = *row.value;
    elements.push_back(std::move(e));
  }
  return {json{{"elements", std::move(elements)},
               {"pid", tree->pid},
               {"revision", std::to_string(tree->revision)},
               {"truncated", tree->rows.size() > most},
               {"window_id", *window_id}},
          {}};
}

ToolAnswer click(const json& arguments) {
  std::string why;
  auto t = target_of(arguments, why);
  if (!t) return error(why);
  auto row = resolve(*t, arguments, why);
  if (!row) return error(why);
  if (auto failed = click_element(*t, *row)) return *failed;
  return acknowledged("click");
}

ToolAnswer set_value(const json& arguments) {
  std::string why;
  auto t = target_of(arguments, why);
  if (!t) return error(why);
  auto value = arguments.find("value");
  if (value == arguments.end() || !value->is_string()) return error("\"value\" is required");
  auto row = resolve(*t, arguments, why);
  if (!row) return error(why);
  if (row->control_type != uia::kEditControlTypeId) return error("the element is not an edit");
  if (auto failed = click_element(*t, *row)) return *failed;
  const auto focused = [&] {
    std::string ignored;
    auto tree = read_tree(t->window_id, ignored);
    if (!tree) return false;
    for (const Row& r : tree->rows) {
      if (r.hwnd == row->hwnd) return r.focused;
    }
    return false;
  };
  if (!settles(focused)) return error("the edit did not take the focus");
  const std::u16string text = utf16::from_utf8_lossy(value->get<std::string>());
  const std::string wanted = utf16::to_utf8_lossy(text);
  const auto shown = [&] {
    std::string ignored;
    auto tree = read_tree(t->window_id, ignored);
    if (!tree) return false;
    for (const Row& r : tree->rows) {
      if (r.hwnd == row->hwnd) return r.value == wanted;
    }
    return false;
  };
  // Select everything, then type over it. A password edit never shows its
  // text.
  if (!send({key(win::kVkControl, false), key('A', false), key('A', true), key(win::kVkControl, true)})) {
    return error("the keys could not be sent");
  }
  if (!type_text(text)) return error("the keys could not be sent");
  const bool done = row->password || settles(shown);
  if (!done) return error("the edit does not show the value");
  return acknowledged("set_value");
}

ToolAnswer press_key(const json& arguments) {
  struct Key {
    const char* name;
    std::uint16_t vk;
    bool extended;
  };
  static constexpr Key kKeys[] = {
      {"return", win::kVkReturn, false}, {"end", win::kVkEnd, true}, {"tab", win::kVkTab, false},
      {"escape", win::kVkEscape, false}, {"down", win::kVkDown, true}, {"up", win::kVkUp, true},
  };
  std::string why;
  auto t = target_of(arguments, why);
  if (!t) return error(why);
  auto name = arguments.find("key");
  const Key* chosen = nullptr;
  for (const Key& k : kKeys) {
    if (name != arguments.end() && *name == k.name) chosen = &k;
  }
  if (chosen == nullptr) return error("\"key\" is one of return, end, tab, escape, down, up");
  if (arguments.contains("element_token")) {
    auto row = resolve(*t, arguments, why);
    if (!row) return error(why);
    if (auto failed = click_element(*t, *row)) return *failed;
  } else {
    if (!in_front(*t, why)) return error(why);
    std::uint32_t pid = 0;
    win::get_window_thread_process_id(static_cast<win::Hwnd>(t->window_id), &pid);
    if (pid != t->pid) return error("the window belongs to another process");
  }
  if (!send({key(chosen->vk, false, chosen->extended), key(chosen->vk, true, chosen->extended)})) {
    return error("the key could not be sent");
  }
  return acknowledged("press_key");
}

}  // namespace

ToolAnswer call_tool(const std::string& name, const json& arguments) {
  if (!arguments.is_object()) return error("the arguments are an object");
  if (name == "list_windows") return list_windows(arguments);
  if (name == "get_window_state") return get_window_state(arguments);
  if (name == "click") return click(arguments);
  if (name == "set_value") return set_value(arguments);
  if (name == "press_key") return press_key(arguments);
  return error("unknown tool");
}

std::string print_tree(std::uint64_t window_id) {
  std::string why;
  auto tree = read_tree(window_id, why);
  if (!tree) return "error: " + why + "\n";
  std::string out = "window " + std::to_string(window_id) + " pid " + std::to_string(tree->pid) + " revision " +
                    std::to_string(tree->revision) + "\n";
  for (const Row& row : tree->rows) {
    out += std::string(role_of(row.control_type)) + " \"" + row.label + "\"";
    if (row.value) out += " value \"" + *row.value + "\"";
    if (row.password) out += " password";
    out += " at " + std::to_string(row.rect.left) + "," + std::to_string(row.rect.top) + " " +
           std::to_string(row.rect.right - row.rect.left) + "x" + std::to_string(row.rect.bottom - row.rect.top) +
           " token " + token_of(window_id, row.hwnd, tree->revision) + "\n";
  }
  return out;
}

}  // namespace ostrel::standins::cua_driver
