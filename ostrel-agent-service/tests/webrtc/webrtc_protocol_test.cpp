#include "webrtc/data_channels/webrtc_protocol.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/json_writer.hpp"

namespace ostrel::service::webrtc_protocol {
namespace {

namespace json = core::json;
using core::input_control::InputEvent;
using Category = DecodeError::Category;

// What the dispatcher reads of one text before any session check: the decoded
// message and its numbers, or the summary of the failure.
struct Decoded {
  std::optional<DataChannelMessage> message;
  MessageNumbers numbers;
  std::string summary;
};

Decoded decode(std::string_view text) {
  Decoded out;
  auto parsed = parse_data_channel_json(text);
  if (!parsed) {
    out.summary = data_channel_json_error_summary(parsed.error());
    return out;
  }
  out.numbers = read_message_numbers(*parsed);
  auto message = decode_data_channel_message(*parsed);
  if (!message) {
    out.summary = data_channel_json_error_summary(message.error());
    return out;
  }
  out.message = std::move(message).value();
  return out;
}

std::string canonical(const json::Value& v) { return *json::write_canonical(v); }

TEST(WebrtcProtocol, EveryBodyDecodesWithItsMembers) {
  const struct {
    const char* text;
    DataChannelBody body;
  } cases[] = {
      {R"({"v":1,"session_id":"s","type":"hello","id":"h1"})", {bodies::Hello{"h1"}}},
      {R"({"v":1,"session_id":"s","type":"display_frame_presented","id":"f","view_generation":7,"request_id":"r.1"})",
       {bodies::DisplayFramePresented{"f", 7, "r.1"}}},
      {R"({"v":1,"session_id":"s","type":"input","id":"k","event":{"type":"key","virtual_key":65,"pressed":true}})",
       {bodies::Input{"k", InputEvent{InputEvent::Key{65, true}}}}},
      {R"({"type":"pointer","seq":18446744073709551615,"id":"p","event":{"type":"mouse_move","x":1,"y":2},"v":1,"session_id":"s"})",
       {bodies::Pointer{"p", 18446744073709551615ull, InputEvent{InputEvent::MouseMove{1, 2}}}}},
      {R"({"v":1,"session_id":"s","type":"clipboard_set","id":"c","text":"hi \u00e9"})",
       {bodies::ClipboardSet{"c", "hi \xC3\xA9"}}},
      {R"({"v":1,"session_id":"s","type":"clipboard_get","id":"g"})", {bodies::ClipboardGet{"g"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Decoded d = decode(c.text);
    ASSERT_TRUE(d.message) << d.summary;
    EXPECT_EQ(d.message->v, 1);
    EXPECT_EQ(d.message->session_id, "s");
    EXPECT_EQ(d.message->body, c.body);
    EXPECT_EQ(d.message->body.type(), kMessageTypes[c.body.value.index()]);
  }
}

TEST(WebrtcProtocol, DecodeFailuresAreSummarisedWithoutTheirContent) {
  const struct {
    const char* why;
    std::string text;
    const char* summary;
  } cases[] = {
      {"v above 255", R"({"v":256,"session_id":"s","type":"hello","id":"h"})", "data at line 0, column 0"},
      {"negative v", R"({"v":-1,"session_id":"s","type":"hello","id":"h"})", "data at line 0, column 0"},
      {"v as text", R"({"v":"1","session_id":"s","type":"hello","id":"h"})", "data at line 0, column 0"},
      {"no v", R"({"session_id":"s","type":"hello","id":"h"})", "data at line 0, column 0"},
      {"v twice", R"({"v":1,"v":1,"session_id":"s","type":"hello","id":"h"})", "data at line 0, column 0"},
      {"session_id twice", R"({"v":1,"session_id":"s","session_id":"s","type":"hello","id":"h"})",
       "data at line 0, column 0"},
      {"no session_id", R"({"v":1,"type":"hello","id":"h"})", "data at line 0, column 0"},
      {"no type", R"({"v":1,"session_id":"s","id":"h"})", "data at line 0, column 0"},
      {"unknown type", R"({"v":1,"session_id":"s","type":"Hello","id":"h"})", "data at line 0, column 0"},
      {"type twice", R"({"v":1,"session_id":"s","type":"hello","type":"hello","id":"h"})",
       "data at line 0, column 0"},
      {"no id", R"({"v":1,"session_id":"s","type":"hello"})", "data at line 0, column 0"},
      {"id twice", R"({"v":1,"session_id":"s","type":"hello","id":"a","id":"b"})", "data at line 0, column 0"},
      {"id not a string", R"({"v":1,"session_id":"s","type":"hello","id":5})", "data at line 0, column 0"},
      {"pointer without seq", R"({"v":1,"session_id":"s","type":"pointer","id":"p","event":{"type":"mouse_move","x":1,"y":2}})",
       "data at line 0, column 0"},
      {"seq fractional", R"({"v":1,"session_id":"s","type":"pointer","id":"p","seq":1.5,"event":{"type":"mouse_move","x":1,"y":2}})",
       "data at line 0, column 0"},
      {"event field twice", R"({"v":1,"session_id":"s","type":"input","id":"k","event":{"type":"key","virtual_key":65,"virtual_key":66,"pressed":true}})",
       "data at line 0, column 0"},
      {"event of no kind", R"({"v":1,"session_id":"s","type":"input","id":"k","event":{"type":"wiggle"}})",
       "data at line 0, column 0"},
      {"view_generation of a frame twice", R"({"v":1,"session_id":"s","type":"display_frame_presented","id":"f","view_generation":1,"view_generation":1,"request_id":"r"})",
       "data at line 0, column 0"},
      {"clipboard text null", R"({"v":1,"session_id":"s","type":"clipboard_set","id":"c","text":null})",
       "data at line 0, column 0"},
      {"top-level array", R"([1,2])", "data at line 0, column 0"},
      {"top-level string", R"("hello")", "data at line 0, column 0"},
      {"an opening brace only", "{", "eof at line 1, column 1"},
      {"nothing", "", "eof at line 1, column 0"},
      {"cut inside a string", R"({"v":1,"session_id":"s)", "eof at line 1, column 22"},
      {"cut on the second line", "{\"v\":1,\n\"id\":", "eof at line 2, column 5"},
      {"not JSON", "hello", "syntax at line 1, column 1"},
      {"bad literal on line 2", "{\"v\":\n tru}", "syntax at line 2, column 5"},
      {"trailing text", R"({"v":1,"session_id":"s","type":"hello","id":"h"} x)", "syntax at line 1, column 50"},
      {"trailing comma", R"({"v":1,})", "syntax at line 1, column 8"},
      {"invalid UTF-8", "{\"v\":\"\xC3\x28\"}", "syntax at line 1, column 8"},  // where the reader stopped
      {"too deep", std::string(129, '[') + std::string(129, ']'), "syntax at line 1, column 129"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const Decoded d = decode(c.text);
    EXPECT_FALSE(d.message);
    EXPECT_EQ(d.summary, c.summary);
  }
}

TEST(WebrtcProtocol, ExtraMembersAreIgnoredAndVersionTwoDecodes) {
  const Decoded extra = decode(R"({"v":1,"session_id":"s","type":"hello","id":"h","later":{"x":[1,2]},"later":3})");
  ASSERT_TRUE(extra.message) << extra.summary;
  EXPECT_EQ(extra.message->body, DataChannelBody{bodies::Hello{"h"}});
  const Decoded two = decode(R"({"v":2,"session_id":"s","type":"hello","id":"h"})");
  ASSERT_TRUE(two.message) << "refused later as a stale session, not here";
  EXPECT_EQ(two.message->v, 2);
}

TEST(WebrtcProtocol, OptionalNumbersCountOnlyAsUnsigned64BitIntegersGivenOnce) {
  const struct {
    const char* members;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {R"("desktop_generation":0)", 0},
      {R"("desktop_generation":18446744073709551615)", 18446744073709551615ull},
      {R"("desktop_generation":18446744073709551616)", std::nullopt},
      {R"("desktop_generation":-1)", std::nullopt},
      {R"("desktop_generation":1.5)", std::nullopt},
      {R"("desktop_generation":1.0)", std::nullopt},
      {R"("desktop_generation":1e2)", std::nullopt},
      {R"("desktop_generation":"7")", std::nullopt},
      {R"("desktop_generation":null)", std::nullopt},
      {R"("desktop_generation":7,"desktop_generation":7)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    const std::string text = std::string(R"({"v":1,"session_id":"s","type":"input","id":"k",)") + c.members +
                             R"(,"control_epoch":3,"view_generation":9,"event":{"type":"text","text":"a"}})";
    const Decoded d = decode(text);
    ASSERT_TRUE(d.message) << "never a decode failure: " << d.summary;
    EXPECT_EQ(d.numbers.desktop_generation, c.value);
    EXPECT_EQ(d.numbers.control_epoch, 3u);
    EXPECT_EQ(d.numbers.view_generation, 9u);
  }
  EXPECT_EQ(read_message_numbers(json::Value(json::Array{})), MessageNumbers{});
}

TEST(WebrtcProtocol, IdentifiersAreOneTo128SafeBytes) {
  EXPECT_TRUE(valid_data_identifier("a"));
  EXPECT_TRUE(valid_data_identifier("Az09-._"));
  EXPECT_TRUE(valid_data_identifier(std::string(128, 'x')));
  for (const std::string& bad : {std::string(), std::string(129, 'x'), std::string("a/b"), std::string("a b"),
                                std::string("a:b"), std::string("caf\xC3\xA9"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(valid_data_identifier(bad)) << bad;
  }
}

TEST(WebrtcProtocol, RepliesAreWrittenWithSortedMembers) {
  EXPECT_EQ(canonical(hello_ack("s", "h1", false)),
            R"({"capabilities":["input","clipboard","desktop_generation"],"id":"h1","session_id":"s","type":"hello_ack","v":1})");
  EXPECT_EQ(canonical(hello_ack("s", "h1", true)),
            R"({"capabilities":["input","clipboard","desktop_generation","display_view_v1","display_all_v1"],)"
            R"("id":"h1","session_id":"s","type":"hello_ack","v":1})");
  EXPECT_EQ(canonical(input_result("s", "k", {})), R"({"id":"k","ok":true,"session_id":"s","type":"input_result","v":1})");
  EXPECT_EQ(canonical(input_result("s", "k", fail(std::string("ControlNotOwned")))),
            R"({"error":"ControlNotOwned","id":"k","ok":false,"session_id":"s","type":"input_result","v":1})");
  EXPECT_EQ(canonical(clipboard_result("s", "c", std::optional<std::string>())),
            R"({"id":"c","ok":true,"session_id":"s","text":null,"type":"clipboard_result","v":1})");
  EXPECT_EQ(canonical(clipboard_result("s", "c", std::optional<std::string>("x\"y"))),
            R"({"id":"c","ok":true,"session_id":"s","text":"x\"y","type":"clipboard_result","v":1})");
  EXPECT_EQ(canonical(clipboard_result("s", "c", fail(std::string("Windows clipboard is busy")))),
            R"({"error":"Windows clipboard is busy","id":"c","ok":false,"session_id":"s","type":"clipboard_result","v":1})");
  EXPECT_EQ(canonical(display_frame_result("s", "f", "r", 7, {})),
            R"({"error":null,"id":"f","ok":true,"request_id":"r","session_id":"s","type":"display_frame_result","v":1,"view_generation":7})");
  EXPECT_EQ(canonical(display_frame_result("s", "f", "r", 7, fail(std::string("InvalidRequest")))),
            R"({"error":"InvalidRequest","id":"f","ok":false,"request_id":"r","session_id":"s","type":"display_frame_result","v":1,"view_generation":7})");
}

TEST(WebrtcProtocol, OnlyTheFourDesktopTypesAreControlled) {
  EXPECT_FALSE(DataChannelBody{bodies::Hello{}}.controlled());
  EXPECT_FALSE(DataChannelBody{bodies::DisplayFramePresented{}}.controlled());
  EXPECT_TRUE(DataChannelBody{bodies::Input{}}.controlled());
  EXPECT_TRUE(DataChannelBody{bodies::Pointer{}}.controlled());
  EXPECT_TRUE(DataChannelBody{bodies::ClipboardSet{}}.controlled());
  EXPECT_TRUE(DataChannelBody{bodies::ClipboardGet{}}.controlled());
}

}  // namespace
}  // namespace ostrel::service::webrtc_protocol
