// The computer-use worker's reading of the automation driver's answers on
// any bytes: one reply (at most 4,194,304 bytes) read as JSON, then as a
// "list_windows" answer, as a "get_window_state" answer, as the element
// rows a step is chosen from (a selector taken from its first row and fixed
// ones) and as the text an expectation looks for.
#include <cstdint>
#include <string>

#include "base/json_reader.hpp"
#include "cua_driver/actions.hpp"
#include "cua_driver/observation.hpp"
#include "fuzz_support.hpp"
#include "ostrel/platform/unicode.hpp"

namespace {

namespace json = ostrel::core::json;
namespace cua = ostrel::core::desktop_cua;
namespace cd = ostrel::service::cua_driver;

constexpr std::size_t kReplyLimit = 4'194'304;

bool bounded(const std::string& text, std::size_t characters) {
  const auto count = ostrel::platform::count_scalar_values(text);
  return count && *count <= characters && !ostrel::platform::has_control_character(text);
}

void build(const cua::DesktopCuaStep& step, const json::Value& state, const cd::SafeEditNames& safe) {
  auto action = cd::build_action(step, 7, 9, state, cua::DesktopCuaDeliveryMode::kBackground, safe);
  if (!action) return;
  OSTREL_FUZZ_CHECK(action->arguments.is_object() && action->mutating && action->tool == step.action_name());
  // An edit is only ever addressed by a name the native check passed.
  if (const auto* set = std::get_if<cua::DesktopCuaStep::SetValue>(&step.action)) {
    OSTREL_FUZZ_CHECK(safe.contains(set->selector.name));
  }
  if (const auto* click = std::get_if<cua::DesktopCuaStep::Click>(&step.action); click != nullptr &&
      cd::is_edit_role(click->selector.role)) {
    OSTREL_FUZZ_CHECK(safe.contains(click->selector.name));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = ostrel::fuzz::as_text(data, size);
  if (text.size() > kReplyLimit) return 0;
  auto parsed = json::parse(text, json::ParseOptions{.max_bytes = kReplyLimit});
  if (!parsed) return 0;
  const json::Value& answer = *parsed;

  const auto windows = cd::parse_windows_with(answer, [](std::uint32_t pid) { return pid % 2 == 0; });
  OSTREL_FUZZ_CHECK(windows.size() <= cd::kMaxObservedWindows);
  for (const auto& w : windows) OSTREL_FUZZ_CHECK(w.pid % 2 == 0 && bounded(w.title, cd::kWindowTitleCharacters));

  const cd::SafeEditNames safe{"Name:"};
  const auto observation = cd::parse_observation(answer, windows, safe);
  OSTREL_FUZZ_CHECK(observation.windows == windows && observation.elements.size() <= cd::kMaxObservedElements);
  for (const auto& e : observation.elements) {
    OSTREL_FUZZ_CHECK(bounded(e.role, cd::kElementRoleCharacters) && bounded(e.name, cd::kElementNameCharacters));
    if (cd::is_edit_role(e.role)) OSTREL_FUZZ_CHECK(e.name == "Name:");
  }

  using Step = cua::DesktopCuaStep;
  cua::DesktopCuaSelector first{"Button", "Greet"};
  if (const json::Array* rows = cd::element_rows(answer); rows != nullptr && !rows->empty()) {
    const json::Value* role = cd::chosen_member(rows->front(), "role", "control_type");
    const json::Value* label = cd::chosen_member(rows->front(), "label", "name");
    if (role != nullptr && role->is_string()) first.role = role->as_string();
    if (label != nullptr && label->is_string()) first.name = label->as_string();
  }
  build(Step{Step::Click{first, std::nullopt}}, answer, safe);
  build(Step{Step::SetValue{{"Edit", first.name}, "Ada", std::nullopt}}, answer, safe);
  build(Step{Step::SetValue{{"Edit", "Name:"}, "Ada", std::nullopt}}, answer, safe);
  build(Step{Step::PressKey{first, cua::DesktopCuaKey::kEnter, std::nullopt}}, answer, safe);
  build(Step{Step::PressKey{std::nullopt, cua::DesktopCuaKey::kTab, std::nullopt}}, answer, safe);
  (void)cd::has_edit_row(answer);
  (void)cd::text_contains(answer, "Hello");
  (void)cd::text_contains(answer, first.name);
  return 0;
}
