// Linux stand-in for UI Automation: reads the control trees that the window
// facility publishes on the caller's X display; see ui_automation.hpp.

#include "ostrel/platform/ui_automation.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

#include "ostrel/platform/desktop.hpp"
#include "ostrel/platform/utf16.hpp"
#include "standin_text_file.hpp"
#include "x11_linux.hpp"

// Last: Xlib's macros (Status, Bool) clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace ostrel::platform::ui_automation {

// ------------------------------------------------------------------ the published tree

namespace {

constexpr std::string_view kTreeHeader = "ostrel-control-tree 1";
constexpr std::uint32_t kFocusedFlag = 1;
constexpr std::uint32_t kVisibleFlag = 2;
constexpr std::uint32_t kEnabledFlag = 4;
constexpr std::size_t kFieldCount = 12;

using standin::parse_number;

}  // namespace

std::string serialise_published_tree(const PublishedTree& tree) {
  std::string out(kTreeHeader);
  out += "\nprocess " + std::to_string(tree.process_id) + "\n";
  for (const PublishedControl& c : tree.controls) {
    const std::uint32_t flags =
        (c.focused ? kFocusedFlag : 0) | (c.visible ? kVisibleFlag : 0) | (c.enabled ? kEnabledFlag : 0);
    for (const std::string& field :
         {std::to_string(c.hwnd), std::to_string(c.parent), std::to_string(c.style), std::to_string(c.ex_style),
          std::to_string(c.id), std::to_string(c.rect.left), std::to_string(c.rect.top),
          std::to_string(c.rect.right), std::to_string(c.rect.bottom), std::to_string(flags)}) {
      out += field;
      out += '\t';
    }
    out += standin::escape_units(c.class_name);
    out += '\t';
    out += standin::escape_units(c.text);
    out += '\n';
  }
  return out;
}

std::optional<PublishedTree> parse_published_tree(std::string_view bytes) {
  if (bytes.size() > kMaxPublishedTreeBytes || bytes.empty() || bytes.back() != '\n') return std::nullopt;
  bytes.remove_suffix(1);
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const std::size_t end = bytes.find('\n', start);
    lines.push_back(bytes.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (lines.size() < 3 || lines[0] != kTreeHeader) return std::nullopt;
  constexpr std::string_view kProcess = "process ";
  PublishedTree tree;
  if (!lines[1].starts_with(kProcess) || !parse_number(lines[1].substr(kProcess.size()), tree.process_id)) {
    return std::nullopt;
  }
  std::set<std::uint64_t> seen;
  for (std::size_t i = 2; i < lines.size(); ++i) {
    std::string_view fields[kFieldCount];
    std::size_t count = 0;
    for (std::string_view rest = lines[i];; ++count) {
      if (count == kFieldCount) return std::nullopt;
      const std::size_t tab = rest.find('\t');
      fields[count] = rest.substr(0, tab);
      if (tab == std::string_view::npos) break;
      rest.remove_prefix(tab + 1);
    }
    if (count + 1 != kFieldCount) return std::nullopt;
    PublishedControl c;
    std::uint32_t flags = 0;
    if (!parse_number(fields[0], c.hwnd) || !parse_number(fields[1], c.parent) ||
        !parse_number(fields[2], c.style) || !parse_number(fields[3], c.ex_style) ||
        !parse_number(fields[4], c.id) || !parse_number(fields[5], c.rect.left) ||
        !parse_number(fields[6], c.rect.top) || !parse_number(fields[7], c.rect.right) ||
        !parse_number(fields[8], c.rect.bottom) || !parse_number(fields[9], flags)) {
      return std::nullopt;
    }
    auto class_name = standin::unescape_units(fields[10]);
    auto text = standin::unescape_units(fields[11]);
    if (!class_name || !text || class_name->size() > kMaxPublishedClassUnits ||
        text->size() > kMaxPublishedTextUnits) {
      return std::nullopt;
    }
    if (c.hwnd == 0 || !seen.insert(c.hwnd).second || (flags & ~(kFocusedFlag | kVisibleFlag | kEnabledFlag)) != 0 ||
        c.rect.right < c.rect.left || c.rect.bottom < c.rect.top) {
      return std::nullopt;
    }
    // The top-level window first; every control after its parent.
    if (i == 2 ? c.parent != 0 : (c.parent == 0 || seen.count(c.parent) == 0 || c.parent == c.hwnd)) {
      return std::nullopt;
    }
    c.class_name = std::move(*class_name);
    c.text = std::move(*text);
    c.focused = (flags & kFocusedFlag) != 0;
    c.visible = (flags & kVisibleFlag) != 0;
    c.enabled = (flags & kEnabledFlag) != 0;
    tree.controls.push_back(std::move(c));
  }
  return tree;
}

// ------------------------------------------------------------------ COM apartments

namespace {

// Threads in the multithreaded apartment: while there is one, a thread
// that never joined an apartment works in it implicitly.
std::atomic<int> g_mta_threads{0};

struct Apartment {
  enum class Kind { kNone, kSingle, kMulti } kind = Kind::kNone;
  int count = 0;
  ~Apartment() {
    if (kind == Kind::kMulti) g_mta_threads.fetch_sub(1);
  }
};
thread_local Apartment t_apartment;

HResult in_apartment() {
  if (t_apartment.kind != Apartment::Kind::kNone || g_mta_threads.load() > 0) return hresult::kOk;
  return hresult::kCoNotInitialized;
}

}  // namespace

HResult co_initialize_ex(std::uint32_t coinit) {
  constexpr std::uint32_t kKnown = kCoinitApartmentThreaded | kCoinitDisableOle1Dde | kCoinitSpeedOverMemory;
  if ((coinit & ~kKnown) != 0) return hresult::kInvalidArg;
  const auto kind = (coinit & kCoinitApartmentThreaded) != 0 ? Apartment::Kind::kSingle : Apartment::Kind::kMulti;
  Apartment& a = t_apartment;
  if (a.kind == Apartment::Kind::kNone) {
    a.kind = kind;
    a.count = 1;
    if (kind == Apartment::Kind::kMulti) g_mta_threads.fetch_add(1);
    return hresult::kOk;
  }
  if (a.kind != kind) return hresult::kRpcChangedMode;
  ++a.count;
  return hresult::kFalse;
}

void co_uninitialize() {
  Apartment& a = t_apartment;
  if (a.kind == Apartment::Kind::kNone || --a.count > 0) return;
  if (a.kind == Apartment::Kind::kMulti) g_mta_threads.fetch_sub(1);
  a.kind = Apartment::Kind::kNone;
}

// ------------------------------------------------------------------ elements

namespace detail {

// One element as a read of its window found it.
struct Node {
  std::uint64_t hwnd = 0;
  std::uint64_t top = 0;  // the window whose tree holds it; 0 outside the facility
  std::int32_t process_id = 0;
  std::int32_t control_type = kWindowControlTypeId;
  std::u16string name;
  bool password = false;
  bool has_value = false;
  std::u16string value;
  window::Rect rect;
  bool focused = false;
  std::vector<std::shared_ptr<const Node>> children;
};

// The caller's connection to its display, opened at the first read.
struct Session {
  std::mutex mu;
  bool opened = false;
  x11::DisplayPtr display;
  Atom tree = 0;
  Atom net_wm_name = 0;
  Atom utf8 = 0;
  Atom net_wm_pid = 0;

  Display* connect() {
    if (!opened) {
      opened = true;
      const std::string name = x11::process_session_display();
      if (!name.empty()) display = x11::open_display(name);
      if (display) {
        Display* d = display.get();
        tree = XInternAtom(d, kPublishedTreeProperty, False);
        net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
        utf8 = XInternAtom(d, "UTF8_STRING", False);
        net_wm_pid = XInternAtom(d, "_NET_WM_PID", False);
      }
    }
    if (!display || x11::connection_lost(display.get())) return nullptr;
    return display.get();
  }
};

}  // namespace detail

namespace {

using detail::Node;
using detail::Session;
using NodePtr = std::shared_ptr<const Node>;

bool same_class(std::u16string_view a, std::u16string_view b) {
  return desktop::names_equal_ignoring_ascii_case(a, b);
}

// A label's text without its mnemonic ampersands ("&&" is one "&").
std::u16string without_mnemonics(std::u16string_view text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'&') {
      if (i + 1 >= text.size()) break;
      ++i;
    }
    out.push_back(text[i]);
  }
  return out;
}

bool is_static(const PublishedControl& c) { return same_class(c.class_name, u"STATIC"); }
bool is_icon(const PublishedControl& c) { return (c.style & window::kSsTypeMask) == window::kSsIcon; }

std::u16string label_text(const PublishedControl& c) {
  return (c.style & window::kSsNoPrefix) != 0 ? c.text : without_mnemonics(c.text);
}

// The elements of one tree, as the system's proxies show its controls;
// hidden controls and their subtrees are left out (not the window itself).
std::map<std::uint64_t, std::shared_ptr<Node>> nodes_of(const PublishedTree& tree) {
  std::map<std::uint64_t, std::shared_ptr<Node>> nodes;
  std::map<std::uint64_t, const PublishedControl*> previous_sibling;  // by parent
  const std::uint64_t top = tree.controls.front().hwnd;
  for (const PublishedControl& c : tree.controls) {
    const PublishedControl* before = nullptr;
    if (c.parent != 0) {
      auto& last = previous_sibling[c.parent];
      before = last;
      last = &c;
    }
    std::shared_ptr<Node> parent;
    if (c.parent != 0) {
      auto it = nodes.find(c.parent);
      if (it == nodes.end() || !c.visible) continue;
      parent = it->second;
    }
    auto n = std::make_shared<Node>();
    n->hwnd = c.hwnd;
    n->top = top;
    n->process_id = static_cast<std::int32_t>(tree.process_id);
    n->rect = c.rect;
    n->focused = c.focused;
    if (c.parent == 0) {
      n->control_type = kWindowControlTypeId;
      n->name = c.text;
    } else if (same_class(c.class_name, u"BUTTON")) {
      n->control_type = kButtonControlTypeId;
      n->name = without_mnemonics(c.text);
    } else if (is_static(c)) {
      n->control_type = is_icon(c) ? kImageControlTypeId : kTextControlTypeId;
      if (!is_icon(c)) n->name = label_text(c);
    } else if (same_class(c.class_name, u"EDIT")) {
      n->control_type = kEditControlTypeId;
      if (before != nullptr && is_static(*before) && !is_icon(*before)) n->name = label_text(*before);
      n->password = (c.style & window::kEsPassword) != 0;
      n->has_value = true;
      if (!n->password) n->value = c.text;
    } else {
      n->control_type = kPaneControlTypeId;
      n->name = c.text;
    }
    if (parent) parent->children.push_back(n);
    nodes.emplace(c.hwnd, std::move(n));
  }
  return nodes;
}

// The property's bytes (empty with `present` false when the window has
// none); nothing when the window cannot be read.
std::optional<std::string> property_bytes(Display* d, ::Window w, Atom property, bool* present) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  *present = false;
  // One byte past the bound tells a tree that is too large.
  const long longs = static_cast<long>(kMaxPublishedTreeBytes / 4 + 1);
  if (XGetWindowProperty(d, w, property, 0, longs, False, AnyPropertyType, &type, &format, &count, &after, &data) !=
      Success) {
    return std::nullopt;
  }
  std::optional<std::string> out(std::in_place);
  if (type != None) {
    *present = true;
    if (data != nullptr && format == 8 && after == 0) out = std::string(reinterpret_cast<const char*>(data), count);
    else out = std::string("\xFF");  // not a tree: fails to read as one
  }
  if (data != nullptr) XFree(data);
  return out;
}

std::u16string window_title(Session& s, Display* d, ::Window w) {
  bool present = false;
  if (auto name = property_bytes(d, w, s.net_wm_name, &present); name && present) {
    return utf16::from_utf8_lossy(*name);
  }
  if (auto name = property_bytes(d, w, XA_WM_NAME, &present); name && present) {
    std::u16string out;
    for (unsigned char ch : *name) out.push_back(ch);  // STRING is Latin-1
    return out;
  }
  return {};
}

// A window of another X client: itself alone.
Result<NodePtr, HResult> plain_window(Session& s, Display* d, ::Window w) {
  auto rect = x11::screen_rect(d, w);
  if (!rect) return fail(hresult::kUiaElementNotAvailable);
  auto n = std::make_shared<Node>();
  n->hwnd = w;
  n->rect = *rect;
  n->name = window_title(s, d, w);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, s.net_wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr && format == 32 && count == 1) {
    n->process_id = static_cast<std::int32_t>(*reinterpret_cast<const long*>(data));
  }
  if (data != nullptr) XFree(data);
  return NodePtr(std::move(n));
}

// The tree published on `top`, as elements; nothing when it has none.
Result<std::optional<std::map<std::uint64_t, std::shared_ptr<Node>>>, HResult> read_tree(Session& s, Display* d,
                                                                                         ::Window top) {
  bool present = false;
  auto bytes = property_bytes(d, top, s.tree, &present);
  if (!bytes) return fail(hresult::kUiaElementNotAvailable);  // no such window
  if (!present) return std::optional<std::map<std::uint64_t, std::shared_ptr<Node>>>();
  auto tree = parse_published_tree(*bytes);
  if (!tree || tree->controls.front().hwnd != top) return fail(hresult::kUiaElementNotAvailable);
  return std::optional(nodes_of(*tree));
}

}  // namespace

Result<Automation, HResult> Automation::create(std::uint32_t cls_context) {
  if (const HResult hr = in_apartment(); failed(hr)) return fail(hr);
  if ((cls_context & kClsctxInprocServer) == 0) return fail(hresult::kClassNotRegistered);
  Automation a;
  a.session_ = std::make_shared<Session>();
  return a;
}

Result<Condition, HResult> Automation::create_true_condition() const {
  if (const HResult hr = in_apartment(); failed(hr)) return fail(hr);
  return Condition();
}

Result<Element, HResult> Automation::element_from_handle(window::Hwnd hwnd) const {
  if (const HResult hr = in_apartment(); failed(hr)) return fail(hr);
  if (hwnd == window::kNoWindow) return fail(hresult::kInvalidArg);
  std::lock_guard lock(session_->mu);
  Display* d = session_->connect();
  if (d == nullptr) return fail(hresult::kUiaElementNotAvailable);
  Element e;
  e.session_ = session_;
  // The window that holds the tree: the window itself for a top-level one,
  // else an ancestor (a control's top-level window, below the window
  // manager's frame if there is one).
  const ::Window root = DefaultRootWindow(d);
  ::Window current = static_cast<::Window>(hwnd);
  for (int depth = 0; depth < 64 && current != 0 && current != root; ++depth) {
    auto nodes = read_tree(*session_, d, current);
    if (!nodes) return fail(nodes.error());
    if (*nodes) {
      auto it = (*nodes)->find(hwnd);
      if (it == (*nodes)->end()) return fail(hresult::kUiaElementNotAvailable);
      e.node_ = it->second;
      return e;
    }
    auto parent = x11::parent_window(d, current);
    if (!parent) return fail(hresult::kUiaElementNotAvailable);
    current = *parent;
  }
  auto plain = plain_window(*session_, d, static_cast<::Window>(hwnd));
  if (!plain) return fail(plain.error());
  e.node_ = std::move(plain).value();
  return e;
}

Result<std::int32_t, HResult> Element::current_process_id() const {
  if (const HResult hr = in_apartment(); failed(hr)) return fail(hr);
  return node_->process_id;
}

Result<std::int32_t, HResult> Element::current_control_type() const {
  if (const HResult hr = in_apartment(); failed(hr)) return fail(hr);
  return node_->control_type;
}

Result<std::u16string, HResult> Element::current_name() const {
  if (const HResult hr = in_apartment(); failed(hr)) return fail(hr);
  return node_->name;
}

Result<bool, HResult> Element::current_is_password() const {
  if (const HResult hr = in_apartment(); failed(hr)) return fail(hr);
  return node_->password;
}

Result<window::Hwnd, HResult> Element::current_native_window_handle() const {
  if (const HResult hr = in_apartment(); failed(hr)) return fail(hr);
  return static_cast<window::Hwnd>(node_->hwnd);
}

Result<window::Rect, HResult> Element::current_bounding_rectangle() const {
  if (const HResult hr = in_apartment(); failed(hr)) return fail(hr);
  return node_->rect;
}

Result<bool, HResult> Element::current_has_keyboard_focus() const {
  if (const HResult hr = in_apartment(); failed(hr)) return fail(hr);
  return node_->focused;
}

Result<std::optional<ValuePattern>, HResult> Element::get_current_value_pattern() const {
  if (const HResult hr = in_apartment(); failed(hr)) return fail(hr);
  if (!node_->has_value) return std::optional<ValuePattern>();
  ValuePattern p;
  p.node_ = node_;
  return std::optional(std::move(p));
}

Result<std::u16string, HResult> ValuePattern::current_value() const {
  if (const HResult hr = in_apartment(); failed(hr)) return fail(hr);
  if (node_->password) return fail(hresult::kAccessDenied);
  return node_->value;
}

Result<ElementArray, HResult> Element::find_all(std::int32_t scope, const Condition&) const {
  if (const HResult hr = in_apartment(); failed(hr)) return fail(hr);
  if (scope <= 0 || (scope & ~kTreeScopeSubtree) != 0) return fail(hresult::kInvalidArg);
  NodePtr self = node_;
  if (node_->top != 0) {
    // The window as it is now.
    std::lock_guard lock(session_->mu);
    Display* d = session_->connect();
    if (d == nullptr) return fail(hresult::kUiaElementNotAvailable);
    auto nodes = read_tree(*session_, d, static_cast<::Window>(node_->top));
    if (!nodes) return fail(nodes.error());
    if (!*nodes) return fail(hresult::kUiaElementNotAvailable);
    auto it = (*nodes)->find(node_->hwnd);
    if (it == (*nodes)->end()) return fail(hresult::kUiaElementNotAvailable);
    self = it->second;
  }
  ElementArray out;
  out.session_ = session_;
  if ((scope & kTreeScopeElement) != 0) out.nodes_.push_back(self);
  if ((scope & (kTreeScopeChildren | kTreeScopeDescendants)) != 0) {
    const bool deep = (scope & kTreeScopeDescendants) != 0;
    // Depth first, in the children's order.
    std::vector<NodePtr> stack(self->children.rbegin(), self->children.rend());
    while (!stack.empty()) {
      NodePtr n = std::move(stack.back());
      stack.pop_back();
      if (deep) stack.insert(stack.end(), n->children.rbegin(), n->children.rend());
      out.nodes_.push_back(std::move(n));
    }
  }
  return out;
}

Result<std::int32_t, HResult> ElementArray::length() const {
  if (const HResult hr = in_apartment(); failed(hr)) return fail(hr);
  return static_cast<std::int32_t>(nodes_.size());
}

Result<Element, HResult> ElementArray::get_element(std::int32_t index) const {
  if (const HResult hr = in_apartment(); failed(hr)) return fail(hr);
  if (index < 0 || static_cast<std::size_t>(index) >= nodes_.size()) return fail(hresult::kInvalidArg);
  Element e;
  e.session_ = session_;
  e.node_ = nodes_[static_cast<std::size_t>(index)];
  return e;
}

}  // namespace ostrel::platform::ui_automation
