#include "computer_use/desktop_cua.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"

namespace ostrel::core::desktop_cua {
namespace {

const std::string kBridge = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kContext(64, 'a');

std::string compact(const json::Value& v) { return json::write_compact(v).value_or("(unwritable)"); }

// A request text: the bridge, then `rest` (members with a leading comma).
std::string request(const std::string& rest) { return R"({"bridge_id":")" + kBridge + "\"" + rest + "}"; }
std::string with_target(const std::string& steps) {
  return request(R"(,"target":{"pid":42,"window_id":7},"context_id":")" + kContext + R"(","steps":)" + steps);
}
std::string click(const std::string& role, const std::string& name) {
  return R"({"action":"click","selector":{"role":")" + role + R"(","name":")" + name + R"("}})";
}
std::string repeated(const std::string& item, int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i > 0 ? "," : "") + item;
  return out + "]";
}
std::string utf8_times(const char* character, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += character;
  return out;
}

enum class Outcome { kReadError, kInvalid, kValid };

TEST(DesktopCuaRequest, ReadingAndValidationTable) {
  struct Case {
    const char* name;
    std::string text;
    Outcome outcome;
  };
  const Case cases[] = {
      {"only the bridge", request(""), Outcome::kValid},
      {"null target and context are not given", request(R"(,"target":null,"context_id":null)"), Outcome::kValid},
      {"null steps", request(R"(,"steps":null)"), Outcome::kReadError},
      {"null delivery mode", request(R"(,"delivery_mode":null)"), Outcome::kReadError},
      {"null max_elements", request(R"(,"max_elements":null)"), Outcome::kReadError},
      {"null timeout", request(R"(,"timeout_ms":null)"), Outcome::kReadError},
      {"no bridge", R"({"steps":[]})", Outcome::kReadError},
      {"null bridge", R"({"bridge_id":null})", Outcome::kReadError},
      {"undeclared member differing in case", request(R"(,"Target":{"pid":1,"window_id":1})"), Outcome::kReadError},
      {"undeclared member in the target", request(R"(,"target":{"pid":1,"window_id":1,"title":"x"})"),
       Outcome::kReadError},
      {"undeclared member in a step", with_target(R"([{"action":"press_key","key":"TAB","delay":1}])"),
       Outcome::kReadError},
      {"undeclared member in a selector",
       with_target(R"([{"action":"click","selector":{"role":"Edit","name":"a","Name":"b"}}])"), Outcome::kReadError},
      {"undeclared member in an expectation",
       with_target(R"([{"action":"press_key","key":"TAB","expect":{"text":"a","exact":true}}])"),
       Outcome::kReadError},
      {"repeated member", request(R"(,"timeout_ms":100,"timeout_ms":200)"), Outcome::kReadError},
      {"repeated action", with_target(R"([{"action":"press_key","action":"press_key","key":"TAB"}])"),
       Outcome::kReadError},
      {"action named in another case", with_target(R"([{"action":"Click","selector":{"role":"Edit","name":"a"}}])"),
       Outcome::kReadError},
      {"step without action", with_target(R"([{"key":"TAB"}])"), Outcome::kReadError},
      {"action not a string", with_target(R"([{"action":1,"key":"TAB"}])"), Outcome::kReadError},
      {"action last", with_target(R"([{"key":"ESC","action":"press_key"}])"), Outcome::kValid},
      {"key in lower case", with_target(R"([{"action":"press_key","key":"enter"}])"), Outcome::kReadError},
      {"key in mixed case", with_target(R"([{"action":"press_key","key":"ArrowDown"}])"), Outcome::kReadError},
      {"key as an object", with_target(R"([{"action":"press_key","key":{"ENTER":null}}])"), Outcome::kReadError},
      {"delivery mode as an object", request(R"(,"delivery_mode":{"background":null})"), Outcome::kReadError},
      {"delivery mode foreground", request(R"(,"delivery_mode":"foreground")"), Outcome::kValid},
      {"delivery mode in upper case", request(R"(,"delivery_mode":"Background")"), Outcome::kReadError},
      {"record as an array", "[\"" + kBridge + "\"]", Outcome::kReadError},
      {"target as an array", request(R"(,"target":[1,1])"), Outcome::kReadError},
      {"max_elements beyond 16 bits", request(R"(,"max_elements":70000)"), Outcome::kReadError},
      {"negative max_elements", request(R"(,"max_elements":-1)"), Outcome::kReadError},
      {"fractional max_elements", request(R"(,"max_elements":1.0)"), Outcome::kReadError},
      {"max_elements as text", request(R"(,"max_elements":"5")"), Outcome::kReadError},
      {"timeout beyond 32 bits", request(R"(,"timeout_ms":4294967296)"), Outcome::kReadError},
      {"window id beyond 64 bits", request(R"(,"target":{"pid":1,"window_id":18446744073709551616})"),
       Outcome::kReadError},
      {"pid beyond 32 bits", request(R"(,"target":{"pid":4294967296,"window_id":1})"), Outcome::kReadError},
      {"name not a string", with_target(R"([{"action":"click","selector":{"role":"Edit","name":5}}])"),
       Outcome::kReadError},

      {"bridge in upper case", R"({"bridge_id":"0F8FAD5B-D9CB-469F-A165-70867728950E"})", Outcome::kInvalid},
      {"bridge of another version", R"({"bridge_id":"0f8fad5b-d9cb-169f-a165-70867728950e"})", Outcome::kInvalid},
      {"context in upper case", request(R"(,"context_id":")" + std::string(64, 'F') + "\""), Outcome::kValid},
      {"context of 63 digits", request(R"(,"context_id":")" + std::string(63, 'a') + "\""), Outcome::kInvalid},
      {"context of 65 digits", request(R"(,"context_id":")" + std::string(65, 'a') + "\""), Outcome::kInvalid},
      {"context with a non-hex digit", request(R"(,"context_id":"g)" + std::string(63, 'a') + "\""),
       Outcome::kInvalid},
      {"max_elements 0", request(R"(,"max_elements":0)"), Outcome::kInvalid},
      {"max_elements 1", request(R"(,"max_elements":1)"), Outcome::kValid},
      {"max_elements 128", request(R"(,"max_elements":128)"), Outcome::kValid},
      {"max_elements 129", request(R"(,"max_elements":129)"), Outcome::kInvalid},
      {"timeout 99", request(R"(,"timeout_ms":99)"), Outcome::kInvalid},
      {"timeout 100", request(R"(,"timeout_ms":100)"), Outcome::kValid},
      {"timeout 30000", request(R"(,"timeout_ms":30000)"), Outcome::kValid},
      {"timeout 30001", request(R"(,"timeout_ms":30001)"), Outcome::kInvalid},
      {"16 steps", with_target(repeated(click("Button", "OK"), 16)), Outcome::kValid},
      {"17 steps", with_target(repeated(click("Button", "OK"), 17)), Outcome::kInvalid},
      {"pid 0", request(R"(,"target":{"pid":0,"window_id":1})"), Outcome::kInvalid},
      {"window id 0", request(R"(,"target":{"pid":1,"window_id":0})"), Outcome::kInvalid},
      {"window id 2^53-1", request(R"(,"target":{"pid":1,"window_id":9007199254740991})"), Outcome::kValid},
      {"window id 2^53", request(R"(,"target":{"pid":1,"window_id":9007199254740992})"), Outcome::kInvalid},
      {"steps with a target but no context",
       request(R"(,"target":{"pid":1,"window_id":1},"steps":)" + repeated(click("Button", "OK"), 1)),
       Outcome::kInvalid},
      {"steps with a context but no target",
       request(R"(,"context_id":")" + kContext + R"(","steps":)" + repeated(click("Button", "OK"), 1)),
       Outcome::kInvalid},
      {"target and context without steps",
       request(R"(,"target":{"pid":1,"window_id":1},"context_id":")" + kContext + "\""), Outcome::kValid},
      {"set_value on a button",
       with_target(R"([{"action":"set_value","selector":{"role":"Button","name":"a"},"value":"x"}])"),
       Outcome::kInvalid},
      {"set_value of an empty value",
       with_target(R"([{"action":"set_value","selector":{"role":"Edit","name":"a"},"value":""}])"), Outcome::kValid},
      {"set_value of 128 bytes",
       with_target(R"([{"action":"set_value","selector":{"role":"Edit","name":"a"},"value":")" +
                   std::string(128, 'v') + "\"}]"),
       Outcome::kValid},
      {"set_value of 129 bytes",
       with_target(R"([{"action":"set_value","selector":{"role":"Edit","name":"a"},"value":")" +
                   std::string(129, 'v') + "\"}]"),
       Outcome::kInvalid},
      {"set_value without a value", with_target(R"([{"action":"set_value","selector":{"role":"Edit","name":"a"}}])"),
       Outcome::kReadError},
      {"click without a selector", with_target(R"([{"action":"click"}])"), Outcome::kReadError},
      {"click with a null selector", with_target(R"([{"action":"click","selector":null}])"), Outcome::kReadError},
      {"unknown role", with_target(repeated(click("Window", "a"), 1)), Outcome::kInvalid},
      {"role in another case", with_target(repeated(click("edit", "a"), 1)), Outcome::kInvalid},
      {"empty name", with_target(repeated(click("Edit", ""), 1)), Outcome::kInvalid},
      {"name of 128 bytes", with_target(repeated(click("Edit", std::string(128, 'n')), 1)), Outcome::kValid},
      {"name of 129 bytes", with_target(repeated(click("Edit", std::string(129, 'n')), 1)), Outcome::kInvalid},
      {"name of 42 three-byte characters and 2 bytes",
       with_target(repeated(click("Edit", utf8_times("\xE2\x82\xAC", 42) + "ab"), 1)), Outcome::kValid},
      {"name of 43 three-byte characters", with_target(repeated(click("Edit", utf8_times("\xE2\x82\xAC", 43)), 1)),
       Outcome::kInvalid},
      {"name with a tab", with_target(repeated(click("Edit", "a\\tb"), 1)), Outcome::kInvalid},
      {"name with a line feed", with_target(repeated(click("Edit", "a\\nb"), 1)), Outcome::kInvalid},
      {"name with U+007F", with_target(repeated(click("Edit", "a\x7F"), 1)), Outcome::kInvalid},
      {"name with U+0085", with_target(repeated(click("Edit", "a\xC2\x85"), 1)), Outcome::kInvalid},
      {"name with U+00A0", with_target(repeated(click("Edit", "a\xC2\xA0"), 1)), Outcome::kValid},
      {"value with U+0085",
       with_target(R"([{"action":"set_value","selector":{"role":"Edit","name":"a"},"value":"x\u0085"}])"),
       Outcome::kInvalid},
      {"expected text with a tab",
       with_target(R"([{"action":"press_key","key":"END","expect":{"text":"a\tb"}}])"), Outcome::kInvalid},
      {"empty expected text", with_target(R"([{"action":"press_key","key":"END","expect":{"text":""}}])"),
       Outcome::kInvalid},
      {"null expectation is not given", with_target(R"([{"action":"press_key","key":"END","expect":null}])"),
       Outcome::kValid},
      {"press_key without a selector", with_target(R"([{"action":"press_key","key":"ARROWUP"}])"), Outcome::kValid},
      {"press_key with any of the roles",
       with_target(R"([{"action":"press_key","key":"TAB","selector":{"role":"RadioButton","name":"r"}}])"),
       Outcome::kValid},
      {"press_key with a bad selector",
       with_target(R"([{"action":"press_key","key":"TAB","selector":{"role":"RadioButton","name":""}}])"),
       Outcome::kInvalid},
      {"press_key without a key", with_target(R"([{"action":"press_key"}])"), Outcome::kReadError},
  };
  for (const Case& c : cases) {
    auto read = DesktopCuaRequest::read_text(c.text);
    if (c.outcome == Outcome::kReadError) {
      EXPECT_FALSE(read.ok()) << c.name;
      continue;
    }
    ASSERT_TRUE(read.ok()) << c.name << ": " << read.error().message();
    auto valid = read->validate();
    EXPECT_EQ(valid.ok(), c.outcome == Outcome::kValid) << c.name;
    if (!valid.ok()) {
      EXPECT_EQ(valid.error(), "invalid_arguments") << c.name;
    }
    // The value form reads the same way.
    auto parsed = json::parse(c.text);
    ASSERT_TRUE(parsed.ok()) << c.name;
    auto from_value = DesktopCuaRequest::read(*parsed);
    ASSERT_TRUE(from_value.ok()) << c.name;
    EXPECT_EQ(*from_value, *read) << c.name;
  }
}

TEST(DesktopCuaRequest, DefaultsOfAnObservationOnlyRequest) {
  auto r = DesktopCuaRequest::read_text(request(""));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->bridge_id, kBridge);
  EXPECT_FALSE(r->target.has_value());
  EXPECT_FALSE(r->context_id.has_value());
  EXPECT_TRUE(r->steps.empty());
  EXPECT_EQ(r->delivery_mode, DesktopCuaDeliveryMode::kBackground);
  EXPECT_EQ(r->max_elements, 128);
  EXPECT_EQ(r->timeout_ms, 10000u);
  EXPECT_FALSE(r->control_epoch.has_value());
}

TEST(DesktopCuaRequest, WrittenInDeclarationOrderAndReadBackEqual) {
  const std::string text =
      R"({"context_id":")" + kContext + R"(","steps":[)"
      R"({"expect":{"text":"done"},"selector":{"name":"Name \"q\"","role":"Edit"},"value":"é\\","action":"set_value"},)"
      R"({"key":"ARROWDOWN","action":"press_key"},)"
      R"({"selector":{"name":"OK","role":"Button"},"action":"click","expect":null}],)"
      R"("timeout_ms":5000,"max_elements":3,"delivery_mode":"foreground",)"
      R"("target":{"window_id":9007199254740991,"pid":4294967295},"bridge_id":")" + kBridge + R"("})";
  auto r = DesktopCuaRequest::read_text(text);
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto written = r->write();
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(*written,
            R"({"bridge_id":")" + kBridge + R"(","target":{"pid":4294967295,"window_id":9007199254740991},)"
            R"("context_id":")" + kContext + R"(","steps":[)"
            R"({"action":"set_value","selector":{"role":"Edit","name":"Name \"q\""},"value":"é\\","expect":{"text":"done"}},)"
            R"({"action":"press_key","selector":null,"key":"ARROWDOWN","expect":null},)"
            R"({"action":"click","selector":{"role":"Button","name":"OK"},"expect":null}],)"
            R"("delivery_mode":"foreground","max_elements":3,"timeout_ms":5000})");
  auto again = DesktopCuaRequest::read_text(*written);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *r);

  // Absent target and context are written as null; the sorted form is the
  // worker's start line.
  auto bare = DesktopCuaRequest::read_text(request(""));
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->write().value_or(""),
            R"({"bridge_id":")" + kBridge +
                R"(","target":null,"context_id":null,"steps":[],"delivery_mode":"background","max_elements":128,"timeout_ms":10000})");
  EXPECT_EQ(json::write_canonical(bare->to_value()).value_or(""),
            R"({"bridge_id":")" + kBridge +
                R"(","context_id":null,"delivery_mode":"background","max_elements":128,"steps":[],"target":null,"timeout_ms":10000})");
}

// The bound applies to the compact written form, not to the text that was
// read: white space and escapes that the writer does not repeat are free.
TEST(DesktopCuaRequest, TheSizeBoundIsCountedOnTheWrittenForm) {
  // The largest request the other rules allow: 16 steps of 128-byte texts
  // that each write as 256 bytes.
  const std::string quotes = utf8_times("\\\"", 128);
  const std::string step = R"({"action":"set_value","selector":{"role":"Edit","name":")" + quotes +
                           R"("},"value":")" + quotes + R"(","expect":{"text":")" + quotes + R"("}})";
  std::string padded = with_target(repeated(step, 16));
  padded.insert(1, std::string(20000, ' '));
  ASSERT_GT(padded.size(), kRequestLimit);
  auto r = DesktopCuaRequest::read_text(padded);
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto written = r->write();
  ASSERT_TRUE(written.ok());
  EXPECT_LE(written->size(), kRequestLimit);
  EXPECT_TRUE(r->validate().ok());

  // A request that cannot be written is not valid.
  DesktopCuaRequest bad = *r;
  std::get<DesktopCuaStep::SetValue>(bad.steps[0].action).value = "\xFF";
  EXPECT_FALSE(bad.write().ok());
  EXPECT_FALSE(bad.validate().ok());
}

// ---- results ----

TEST(DesktopCuaResult, ConstructorsTable) {
  struct Case {
    DesktopCuaResult result;
    const char* status;
    bool fallback;
    bool effect;
    const char* error;
  };
  const Case cases[] = {
      {DesktopCuaResult::unavailable(), "unavailable", true, false, "desktop_cua_unavailable"},
      {DesktopCuaResult::fallback("driver_unavailable"), "unavailable", true, false, "driver_unavailable"},
      {DesktopCuaResult::failure("cancelled", true), "cancelled", false, true, "cancelled"},
      {DesktopCuaResult::failure("authorization_expired_or_revoked", false), "cancelled", false, false,
       "authorization_expired_or_revoked"},
      {DesktopCuaResult::failure("cancelled_by_user", false), "failed", false, false, "cancelled_by_user"},
      {DesktopCuaResult::failure("Cancelled", true), "failed", false, true, "Cancelled"},
      {DesktopCuaResult::failure("invalid_arguments", false), "failed", false, false, "invalid_arguments"},
  };
  for (const Case& c : cases) {
    const DesktopCuaResult& r = c.result;
    EXPECT_EQ(r.backend, "cua") << c.error;
    EXPECT_EQ(r.status, c.status) << c.error;
    EXPECT_EQ(r.fallback_required, c.fallback) << c.error;
    EXPECT_EQ(r.effect_may_have_committed, c.effect) << c.error;
    EXPECT_EQ(r.error, std::optional<std::string>(c.error));
    EXPECT_FALSE(r.context_id.has_value());
    EXPECT_EQ(r.observation, DesktopCuaObservation{});
    EXPECT_TRUE(r.steps.empty());
    EXPECT_EQ(r.applied_steps, 0);
  }
  EXPECT_EQ(DesktopCuaResult::unavailable(), DesktopCuaResult::fallback("desktop_cua_unavailable"));
  // The nine-member form that a "cua.run" operation sends.
  EXPECT_EQ(compact(DesktopCuaResult::unavailable().into_bounded_value()),
            R"({"applied_steps":0,"backend":"cua","context_id":null,"effect_may_have_committed":false,)"
            R"("error":"desktop_cua_unavailable","fallback_required":true,)"
            R"("observation":{"elements":[],"truncated":false,"windows":[]},"status":"unavailable","steps":[]})");
}

TEST(DesktopCuaResult, ReadingTable) {
  const std::string base = R"("backend":"cua","status":"completed","applied_steps":1,)"
                           R"("fallback_required":false,"effect_may_have_committed":true)";
  struct Case {
    const char* name;
    std::string text;
    bool reads;
  };
  const Case cases[] = {
      {"without observation and steps", "{" + base + "}", true},
      {"with everything",
       "{" + base +
           R"(,"context_id":"c","error":null,"observation":{"windows":[{"pid":1,"window_id":2,"title":"t"}],)"
           R"("elements":[{"role":"Edit","name":"n"}],"truncated":true},)"
           R"("steps":[{"status":"completed","action":"click","effect_may_have_committed":true}]})",
       true},
      {"without applied_steps",
       R"({"backend":"cua","status":"failed","fallback_required":false,"effect_may_have_committed":false})", false},
      {"without fallback_required",
       R"({"backend":"cua","status":"failed","applied_steps":0,"effect_may_have_committed":false})", false},
      {"without effect_may_have_committed",
       R"({"backend":"cua","status":"failed","applied_steps":0,"fallback_required":false})", false},
      {"null observation", "{" + base + R"(,"observation":null})", false},
      {"null steps", "{" + base + R"(,"steps":null})", false},
      {"null truncated", "{" + base + R"(,"observation":{"truncated":null}})", false},
      {"applied_steps 256", R"({"backend":"cua","status":"failed","applied_steps":256,"fallback_required":false,)"
                            R"("effect_may_have_committed":false})",
       false},
      {"a step result with an extra member",
       "{" + base + R"(,"steps":[{"status":"completed","action":"click","effect_may_have_committed":true,"x":1}]})",
       false},
      {"a step result without its action",
       "{" + base + R"(,"steps":[{"status":"completed","effect_may_have_committed":true}]})", false},
      {"a window with an extra member",
       "{" + base + R"(,"observation":{"windows":[{"pid":1,"window_id":2,"title":"t","class":"c"}]}})", false},
      {"an element without its name", "{" + base + R"(,"observation":{"elements":[{"role":"Edit"}]}})", false},
      {"an undeclared member", "{" + base + R"(,"truncated":false})", false},
      {"a repeated member", "{" + base + R"(,"status":"failed"})", false},
      {"the array form", R"(["cua","completed",null,{},[],0,false,false,null])", false},
  };
  for (const Case& c : cases) {
    auto r = DesktopCuaResult::read_text(c.text);
    EXPECT_EQ(r.ok(), c.reads) << c.name << (r.ok() ? "" : ": " + r.error().message());
  }
  auto bare = DesktopCuaResult::read_text("{" + base + "}");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->observation, DesktopCuaObservation{});
  EXPECT_TRUE(bare->steps.empty());
  EXPECT_FALSE(bare->context_id.has_value());
  EXPECT_FALSE(bare->error.has_value());

  // The replacement objects have no applied_steps and do not read back.
  const json::Value replaced = DesktopCuaResult::failure(std::string(70000, 'e'), false).into_bounded_value();
  EXPECT_NE(compact(replaced).find("result_exceeded_response_limit"), std::string::npos);
  EXPECT_FALSE(DesktopCuaResult::read(replaced).ok()) << compact(replaced);
}

// A result of `elements` elements and `windows` windows whose text, written
// whole, is `bytes` long (the error text makes up the difference).
DesktopCuaResult result_of_size(std::size_t windows, std::size_t elements, std::size_t bytes) {
  DesktopCuaResult r = DesktopCuaResult::failure("", true);
  r.status = "completed";
  for (std::size_t i = 0; i < windows; ++i) r.observation.windows.push_back({7, 1000 + i, std::string(200, 'w')});
  for (std::size_t i = 0; i < elements; ++i) r.observation.elements.push_back({"Edit", std::string(100, 'n')});
  const std::size_t now = compact(r.to_value()).size();
  EXPECT_LE(now, bytes);
  r.error = std::string(bytes - now, 'x');
  EXPECT_EQ(compact(r.to_value()).size(), bytes);
  return r;
}

TEST(DesktopCuaResult, BoundingTable) {
  struct Case {
    const char* name;
    DesktopCuaResult result;
    std::size_t elements;  // what stays
    std::size_t windows;
    bool truncated;
  };
  DesktopCuaResult already = result_of_size(1, 1, 1000);
  already.observation.truncated = true;  // one byte shorter, and it stays set
  const Case cases[] = {
      {"exactly the limit", result_of_size(3, 100, kResultLimit), 100, 3, false},
      {"one byte more", result_of_size(3, 100, kResultLimit + 1), 99, 3, true},
      {"far over: elements first", result_of_size(3, 100, kResultLimit + 5000), 60, 3, true},
      {"windows only after the last element", result_of_size(100, 3, kResultLimit + 300 * 3 + 250), 0, 96, true},
      {"small and already marked", already, 1, 1, true},
  };
  for (const Case& c : cases) {
    const DesktopCuaResult original = c.result;
    const json::Value bounded = DesktopCuaResult(c.result).into_bounded_value();
    const std::string text = compact(bounded);
    EXPECT_LE(text.size(), kResultLimit) << c.name;
    auto back = DesktopCuaResult::read(bounded);
    ASSERT_TRUE(back.ok()) << c.name;
    EXPECT_EQ(back->observation.elements.size(), c.elements) << c.name;
    EXPECT_EQ(back->observation.windows.size(), c.windows) << c.name;
    EXPECT_EQ(back->observation.truncated, c.truncated) << c.name;
    // Entries go from the end; everything else stays whole.
    DesktopCuaResult expected = original;
    expected.observation.elements.resize(c.elements);
    expected.observation.windows.resize(c.windows);
    expected.observation.truncated = c.truncated;
    EXPECT_EQ(*back, expected) << c.name;
    EXPECT_EQ(text, compact(bounded_value_by_rewriting(original))) << c.name;
  }
}

TEST(DesktopCuaResult, TooLongWithoutEntriesIsReplacedWhole) {
  const std::string exceeded = R"({"backend":"cua","effect_may_have_committed":true,)"
                               R"("error":"result_exceeded_response_limit","fallback_required":false,"status":"failed"})";
  DesktopCuaResult fallback = DesktopCuaResult::fallback(std::string(kResultLimit, 'e'));
  EXPECT_EQ(compact(std::move(fallback).into_bounded_value()), exceeded);
  // Long step results are never shortened either.
  DesktopCuaResult steps = DesktopCuaResult::failure("x", false);
  steps.observation.elements.push_back({"Edit", "a"});
  steps.steps.assign(2000, DesktopCuaStepResult{"completed", std::string(40, 'a'), false});
  EXPECT_EQ(compact(DesktopCuaResult(steps).into_bounded_value()), exceeded);
  EXPECT_EQ(compact(bounded_value_by_rewriting(steps)), exceeded);
}

// A text that cannot be written counts as too long: its entry goes, or the
// whole result when it is not an entry's.
TEST(DesktopCuaResult, UnwritableTextsCountAsTooLong) {
  DesktopCuaResult title = DesktopCuaResult::failure("x", false);
  title.observation.windows = {{1, 1, "a"}, {1, 2, "\xFF"}, {1, 3, "c"}};
  title.observation.elements = {{"Edit", "e"}};
  const DesktopCuaResult original = title;
  const json::Value bounded = std::move(title).into_bounded_value();
  auto back = DesktopCuaResult::read(bounded);
  ASSERT_TRUE(back.ok()) << compact(bounded);
  EXPECT_TRUE(back->observation.elements.empty());
  ASSERT_EQ(back->observation.windows.size(), 1u);
  EXPECT_TRUE(back->observation.truncated);
  EXPECT_EQ(compact(bounded), compact(bounded_value_by_rewriting(original)));

  DesktopCuaResult error = DesktopCuaResult::failure("\xC3", false);
  EXPECT_NE(compact(std::move(error).into_bounded_value()).find("result_exceeded_response_limit"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::core::desktop_cua
