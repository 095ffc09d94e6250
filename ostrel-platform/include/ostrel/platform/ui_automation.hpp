// UI Automation through COM, as a client reads another program's controls:
// the COM apartment of the calling thread (CoInitializeEx, CoUninitialize),
// the CUIAutomation object (CoCreateInstance), IUIAutomation's
// ElementFromHandle and CreateTrueCondition, IUIAutomationElement's
// FindAll and Current* properties, IUIAutomationElementArray and the Value
// pattern (GetCurrentPatternAs(UIA_ValuePatternId), CurrentValue). Every
// call returns the HRESULT the COM method would; objects are values that
// share their state, and can be used from any thread of the process (UI
// Automation's objects are free-threaded), but every call needs the
// calling thread in a COM apartment or the process in the multithreaded
// one (CO_E_NOTINITIALIZED otherwise).
//
// The system's proxies for the window controls: a top-level window is a
// Window element named by its title; a "BUTTON" is a Button named by its
// text, a "STATIC" a Text (Image for SS_ICON), named by its text; an
// "EDIT" is an Edit named by the text of the "STATIC" just before it among
// its siblings (a label), with the Value pattern (the edit's text; refused
// with E_ACCESSDENIED for ES_PASSWORD) and IsPassword; a child window of
// another class is a Pane named by its text. Mnemonic ampersands are taken
// out of names (not for SS_NOPREFIX). Hidden controls and what lies below
// them are not in the tree.
//
// Linux stand-in: each top-level window of the window facility (window.hpp)
// publishes its controls in one X property of its own, rewritten whenever
// its thread has handled its messages and something changed, and this
// facility reads that property of any window on the caller's display (the
// X display of its session, sessions.hpp), so one read answers a whole
// window. An element answers its Current* properties from the tree as the
// call that made it read it (on Windows each one asks the window again);
// FindAll reads the tree anew. A window that is not the facility's (another
// X client's) is a Window element, named by its title, without children; a
// published tree that does not read (another X client wrote over it) fails
// ElementFromHandle and FindAll with UIA_E_ELEMENTNOTAVAILABLE. Texts are
// published cut to kMaxPublishedTextUnits; a window whose tree would pass
// kMaxPublishedTreeBytes publishes one that does not read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/platform/hresult.hpp"
#include "ostrel/platform/result.hpp"
#include "ostrel/platform/window.hpp"

namespace ostrel::platform::ui_automation {

// CoInitializeEx flags.
inline constexpr std::uint32_t kCoinitMultithreaded = 0x0;
inline constexpr std::uint32_t kCoinitApartmentThreaded = 0x2;
inline constexpr std::uint32_t kCoinitDisableOle1Dde = 0x4;
inline constexpr std::uint32_t kCoinitSpeedOverMemory = 0x8;
// CLSCTX.
inline constexpr std::uint32_t kClsctxInprocServer = 0x1;
inline constexpr std::uint32_t kClsctxLocalServer = 0x4;

// UIA_ControlTypeIds.
inline constexpr std::int32_t kButtonControlTypeId = 50000;
inline constexpr std::int32_t kEditControlTypeId = 50004;
inline constexpr std::int32_t kImageControlTypeId = 50006;
inline constexpr std::int32_t kTextControlTypeId = 50020;
inline constexpr std::int32_t kWindowControlTypeId = 50032;
inline constexpr std::int32_t kPaneControlTypeId = 50033;
// UIA_PatternIds.
inline constexpr std::int32_t kValuePatternId = 10002;
// TreeScope.
inline constexpr std::int32_t kTreeScopeElement = 0x1;
inline constexpr std::int32_t kTreeScopeChildren = 0x2;
inline constexpr std::int32_t kTreeScopeDescendants = 0x4;
inline constexpr std::int32_t kTreeScopeSubtree = 0x7;

// CoInitializeEx on the calling thread: S_OK, S_FALSE when the thread is
// already in that kind of apartment (counted: each success wants its
// CoUninitialize), RPC_E_CHANGED_MODE for the other kind, E_INVALIDARG for
// unknown flags.
HResult co_initialize_ex(std::uint32_t coinit);
// CoUninitialize: leaves the apartment at its last balancing call; nothing
// for a thread that is in none.
void co_uninitialize();

namespace detail {
struct Session;
struct Node;
}  // namespace detail

// IUIAutomationCondition: the true condition is the only one here.
class Condition {
 private:
  friend class Automation;
  friend class Element;
  Condition() = default;
};

// IUIAutomationValuePattern.
class ValuePattern {
 public:
  // CurrentValue.
  Result<std::u16string, HResult> current_value() const;

 private:
  friend class Element;
  std::shared_ptr<const detail::Node> node_;
};

class ElementArray;

// IUIAutomationElement.
class Element {
 public:
  Result<std::int32_t, HResult> current_process_id() const;
  Result<std::int32_t, HResult> current_control_type() const;
  Result<std::u16string, HResult> current_name() const;
  Result<bool, HResult> current_is_password() const;
  Result<window::Rect, HResult> current_bounding_rectangle() const;
  Result<bool, HResult> current_has_keyboard_focus() const;
  // CurrentNativeWindowHandle: the window the element stands for.
  Result<window::Hwnd, HResult> current_native_window_handle() const;
  // GetCurrentPatternAs(UIA_ValuePatternId, IID_IUIAutomationValuePattern):
  // nothing (S_OK with a null pattern) for an element without it.
  Result<std::optional<ValuePattern>, HResult> get_current_value_pattern() const;
  // FindAll: the elements of `scope` in tree order (the element first for
  // kTreeScopeElement, then its descendants depth first); E_INVALIDARG for
  // another scope.
  Result<ElementArray, HResult> find_all(std::int32_t scope, const Condition& condition) const;

 private:
  friend class Automation;
  friend class ElementArray;
  std::shared_ptr<detail::Session> session_;
  std::shared_ptr<const detail::Node> node_;
};

// IUIAutomationElementArray.
class ElementArray {
 public:
  Result<std::int32_t, HResult> length() const;
  // GetElement: E_INVALIDARG past the end.
  Result<Element, HResult> get_element(std::int32_t index) const;

 private:
  friend class Element;
  std::shared_ptr<detail::Session> session_;
  std::vector<std::shared_ptr<const detail::Node>> nodes_;
};

// IUIAutomation, as CoCreateInstance(CLSID_CUIAutomation) makes it.
class Automation {
 public:
  // CoCreateInstance: CO_E_NOTINITIALIZED outside an apartment,
  // REGDB_E_CLASSNOTREG for a context without CLSCTX_INPROC_SERVER (the
  // object is in-process only).
  static Result<Automation, HResult> create(std::uint32_t cls_context);
  // ElementFromHandle: E_INVALIDARG for no window, UIA_E_ELEMENTNOTAVAILABLE
  // for a window that is not on the caller's display (or a display that
  // cannot be reached).
  Result<Element, HResult> element_from_handle(window::Hwnd window) const;
  Result<Condition, HResult> create_true_condition() const;

 private:
  std::shared_ptr<detail::Session> session_;
};

// ------------------------------------------------------------------ stand-in

// The X property (8-bit, of its own type) that holds a top-level window's
// controls, and its bounds.
inline constexpr const char* kPublishedTreeProperty = "_OSTREL_CONTROL_TREE";
inline constexpr std::size_t kMaxPublishedTreeBytes = 4u << 20;
inline constexpr std::size_t kMaxPublishedTextUnits = 65536;
inline constexpr std::size_t kMaxPublishedClassUnits = 256;

// One window of the tree. The text is an edit's text, never a password
// edit's (empty).
struct PublishedControl {
  std::uint64_t hwnd = 0;
  std::uint64_t parent = 0;  // 0 for the top-level window
  std::u16string class_name;
  std::u16string text;
  std::uint32_t style = 0;
  std::uint32_t ex_style = 0;
  std::uint32_t id = 0;
  window::Rect rect;  // screen coordinates of the whole window
  bool focused = false;
  bool visible = false;
  bool enabled = false;
  friend bool operator==(const PublishedControl&, const PublishedControl&) = default;
};

// The top-level window first, then each control after its parent, siblings
// in z-order.
struct PublishedTree {
  std::uint32_t process_id = 0;
  std::vector<PublishedControl> controls;
  friend bool operator==(const PublishedTree&, const PublishedTree&) = default;
};

std::string serialise_published_tree(const PublishedTree& tree);
// Nothing for bytes that are not one whole tree in that order (its own
// output; anything else another X client wrote).
std::optional<PublishedTree> parse_published_tree(std::string_view bytes);

}  // namespace ostrel::platform::ui_automation
