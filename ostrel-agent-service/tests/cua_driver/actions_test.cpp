// Choosing the one element a step addresses in a driver's element rows, and
// the tool call built from it.
#include "cua_driver/actions.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"

namespace ostrel::service::cua_driver {
namespace {

namespace json = core::json;
namespace cua = core::desktop_cua;

json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.ok()) << text;
  return value ? std::move(value).value() : json::Value();
}

std::string compact(const json::Value& value) { return json::write_compact(value).value_or(std::string("?")); }

// One window's rows as a driver reports them.
const json::Value& rows() {
  static const json::Value state = parse(R"({"structuredContent":{"elements":[
    {"role":"Button","label":"Greet","element_token":"t-greet"},
    {"role":"Edit","label":"Name:","value":"","element_token":"t-name"},
    {"role":"edit","label":"Other:","value":"x","element_token":"t-other"},
    {"role":"Text","label":"Same","value":"Same","element_token":"t-same"},
    {"role":"Edit","label":"PIN:","is_password":true,"element_token":"t-pin"},
    {"control_type":"Button","name":"Old","token":"t-old"},
    {"role":"Button","label":"Twice","element_token":"t-twice"},
    {"role":"Button","label":"Twice"},
    {"role":"Button","label":"Change PassWord","element_token":"t-pw"},
    {"role":"Button","label":"NoToken"},
    {"role":"Button","label":"NumberToken","element_token":5,"token":"t-n"},
    {"role":null,"control_type":"Button","label":"NullRole","element_token":"t-null"},
    "not a row"
  ]}})");
  return state;
}

TEST(ExactToken, MatchesTheRoleIgnoringCaseTheNameExactlyAndRefusesWhatMayHideASecret) {
  const SafeEditNames none;
  const SafeEditNames name{"Name:"};
  const SafeEditNames both{"Name:", "Other:", "PIN:"};
  struct Case {
    const char* what;
    const char* role;
    const char* name;
    const SafeEditNames& safe;
    std::string want;  // the token, or the code
  };
  const Case cases[] = {
      {"an exact match", "Button", "Greet", none, "t-greet"},
      {"the role in another case", "bUTTON", "Greet", none, "t-greet"},
      {"the name in another case", "Button", "greet", none, "target_not_found"},
      {"the fallback members", "Button", "Old", none, "t-old"},
      {"two rows, one without a token", "Button", "Twice", none, "target_ambiguous"},
      {"a value that repeats the label", "Text", "Same", none, "password_target_refused"},
      {"a password row, even when native says safe", "Edit", "PIN:", both, "password_target_refused"},
      {"a name that says password", "BUTTON", "Change PassWord", none, "password_target_refused"},
      {"an Edit the native check passed", "Edit", "Name:", name, "t-name"},
      {"an Edit the native check did not pass", "Edit", "Name:", none, "password_target_unverified"},
      // The role's letter case reaches the same rows, so it meets the same check.
      {"an edit selector on an Edit row", "edit", "Name:", none, "password_target_unverified"},
      {"an EDIT selector on an edit row", "EDIT", "Other:", name, "password_target_unverified"},
      {"an edit selector the native check passed", "eDiT", "Other:", both, "t-other"},
      {"no token", "Button", "NoToken", none, "target_not_found"},
      {"a token that is no string, the fallback left alone", "Button", "NumberToken", none, "target_not_found"},
      {"a role that is no string is empty text", "Button", "NullRole", none, "target_not_found"},
      {"nothing of that role", "Link", "Greet", none, "target_not_found"},
  };
  for (const Case& c : cases) {
    auto got = exact_token(rows(), c.role, c.name, c.safe);
    EXPECT_EQ(got ? *got : got.error(), c.want) << c.what;
  }

  const json::Value row = parse(R"({"role":"Button","label":"Greet","element_token":"t"})");
  struct Shape {
    const char* what;
    std::string state;
    std::string want;
  };
  const Shape shapes[] = {
      {"rows at the top level", R"({"elements":[)" + compact(row) + "]}", "t"},
      {"a null structuredContent", R"({"structuredContent":null,"elements":[)" + compact(row) + "]}", "t"},
      {"structuredContent wins", R"({"structuredContent":{},"elements":[)" + compact(row) + "]}", "target_not_found"},
      {"elements that are no array", R"({"elements":{"0":)" + compact(row) + "}}", "target_not_found"},
      {"an array answer", "[" + compact(row) + "]", "target_not_found"},
  };
  for (const Shape& s : shapes) {
    auto got = exact_token(parse(s.state), "Button", "Greet", none);
    EXPECT_EQ(got ? *got : got.error(), s.want) << s.what;
  }
}

TEST(BuildAction, EachStepBecomesOneToolCallWithItsArgumentsInNameOrder) {
  const SafeEditNames safe{"Name:"};
  using Step = cua::DesktopCuaStep;
  const cua::DesktopCuaSelector greet{"Button", "Greet"};
  const cua::DesktopCuaSelector name{"Edit", "Name:"};
  struct Case {
    const char* what;
    Step step;
    cua::DesktopCuaDeliveryMode mode;
    std::string tool;  // or the code
    std::string arguments;
  };
  const auto bg = cua::DesktopCuaDeliveryMode::kBackground;
  const auto fg = cua::DesktopCuaDeliveryMode::kForeground;
  const Case cases[] = {
      {"a click", Step{Step::Click{greet, cua::DesktopCuaExpectation{"Hello"}}}, bg, "click",
       R"({"delivery_mode":"background","element_token":"t-greet","pid":4242,"window_id":18446744073709551615})"},
      {"a value", Step{Step::SetValue{name, "Ada", std::nullopt}}, fg, "set_value",
       R"({"delivery_mode":"foreground","element_token":"t-name","pid":4242,"value":"Ada","window_id":18446744073709551615})"},
      {"a key on an element", Step{Step::PressKey{name, cua::DesktopCuaKey::kEnter, std::nullopt}}, bg, "press_key",
       R"({"delivery_mode":"background","element_token":"t-name","key":"return","pid":4242,"window_id":18446744073709551615})"},
      {"a key without a selector sends no token", Step{Step::PressKey{std::nullopt, cua::DesktopCuaKey::kArrowUp, std::nullopt}},
       fg, "press_key", R"({"delivery_mode":"foreground","key":"up","pid":4242,"window_id":18446744073709551615})"},
      {"a value needs the role spelled Edit", Step{Step::SetValue{{"edit", "Name:"}, "Ada", std::nullopt}}, bg,
       "target_role_unsupported", ""},
      {"a value on a Button", Step{Step::SetValue{greet, "Ada", std::nullopt}}, bg, "target_role_unsupported", ""},
      {"a click's selection fails", Step{Step::Click{{"Button", "Twice"}, std::nullopt}}, bg, "target_ambiguous", ""},
      {"a key's selection fails", Step{Step::PressKey{cua::DesktopCuaSelector{"Edit", "PIN:"}, cua::DesktopCuaKey::kTab,
                                                      std::nullopt}},
       bg, "password_target_refused", ""},
  };
  for (const Case& c : cases) {
    auto action = build_action(c.step, 4242, UINT64_MAX, rows(), c.mode, safe);
    if (!action) {
      EXPECT_EQ(action.error(), c.tool) << c.what;
      continue;
    }
    EXPECT_EQ(action->tool, c.tool) << c.what;
    EXPECT_EQ(action->action, c.tool) << c.what;
    EXPECT_TRUE(action->mutating) << c.what;
    EXPECT_EQ(compact(action->arguments), c.arguments) << c.what;
  }

  const std::pair<cua::DesktopCuaKey, const char*> keys[] = {
      {cua::DesktopCuaKey::kEnter, "return"}, {cua::DesktopCuaKey::kEnd, "end"},
      {cua::DesktopCuaKey::kTab, "tab"},      {cua::DesktopCuaKey::kEsc, "escape"},
      {cua::DesktopCuaKey::kArrowDown, "down"}, {cua::DesktopCuaKey::kArrowUp, "up"},
  };
  for (auto [key, sent] : keys) {
    auto action = build_action(Step{Step::PressKey{std::nullopt, key, std::nullopt}}, 1, 2, json::Value(), bg, {});
    ASSERT_TRUE(action) << sent;
    const json::Value* k = action->arguments.find("key");
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->as_string(), sent);
  }
}

TEST(TextContains, FindsTheTextInALabelThatDoesNotMerelyRepeatItsValue) {
  const json::Value state = parse(R"({"elements":[
    {"role":"Text","label":"Hello, Ada Lovelace"},
    {"role":"Edit","label":"Secret","value":"Secret"},
    {"role":"Text","name":"Fallback name"},
    {"role":"Text","label":null,"name":"Hidden behind null"},
    {"role":"Text","label":"Value differs","value":"other"},
    7
  ]})");
  struct Case {
    const char* text;
    bool found;
  };
  const Case cases[] = {
      {"Ada", true},         {"Hello, Ada Lovelace", true}, {"hello", false},
      {"Secret", false},     {"Fallback", true},            {"Hidden", false},
      {"Value differs", true}, {"other", false},
  };
  for (const Case& c : cases) EXPECT_EQ(text_contains(state, c.text), c.found) << c.text;
  EXPECT_FALSE(text_contains(parse(R"({"elements":[]})"), ""));
  EXPECT_FALSE(text_contains(parse("[]"), "Ada"));
  EXPECT_TRUE(text_contains(parse(R"({"structuredContent":{"elements":[{"label":"Hello, Ada"}]}})"), "Ada"));
}

TEST(EditRows, AnyLetterCaseOfEditCounts) {
  struct Case {
    const char* state;
    bool edit;
  };
  const Case cases[] = {
      {R"({"elements":[{"role":"Button"},{"role":"Edit"}]})", true},
      {R"({"elements":[{"role":"edit"}]})", true},
      {R"({"elements":[{"control_type":"EDIT"}]})", true},
      {R"({"elements":[{"role":"Edits"},{"role":"Button","control_type":"Edit"}]})", false},
      {R"({"elements":[]})", false},
      {R"({"elements":"Edit"})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(has_edit_row(parse(c.state)), c.edit) << c.state;
}

TEST(SafeText, DropsControlCharactersAndCountsCharactersNotBytes) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"a tab and a line feed", "Name:\tfirst\nlast", 64, "Name:firstlast"},
      {"DEL and a C1 control", "a\x7F" "b\xC2\x85" "c\xC2\xA0" "d", 64, "abc\xC2\xA0" "d"},
      {"cut after the removal", "\t\t" + std::string(70, 'x'), 64, std::string(64, 'x')},
      {"characters, not bytes", "\xC3\xA9\xC3\xA9\xF0\x9F\x98\x80z", 3, "\xC3\xA9\xC3\xA9\xF0\x9F\x98\x80"},
      {"only control characters", "\x01\x02\x1F", 64, ""},
      {"a limit of zero", "abc", 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(safe_text(c.text, c.limit), c.want) << c.what;
}

}  // namespace
}  // namespace ostrel::service::cua_driver
