#include "input/input_control/input_command.hpp"

#include <gtest/gtest.h>

#include "base/json_reader.hpp"

namespace ostrel::core::input_control {
namespace {

constexpr const char* kEvent = R"({"type":"key","virtual_key":65,"pressed":true})";

std::string command_text(const std::string& members) { return "{" + members + "}"; }

TEST(KeyCommandReader, MembersExactlyOnceAndStrictIntegers) {
  const std::string input = std::string(R"("input":)") + kEvent;
  struct Case {
    std::string text;
    bool readable;
    const char* what;
  };
  const Case cases[] = {
      {command_text(R"("id":"c","session_id":"s","device_id":"d","expires_at_ms":5,)" + input), true, "all five"},
      {command_text(input + R"(,"expires_at_ms":5,"device_id":"d","session_id":"s","id":"c")"), true, "any order"},
      {command_text(R"("id":"c","session_id":"s","device_id":"d","expires_at_ms":5,"comment":"x",)" + input), true,
       "extra member"},
      {command_text(R"("id":"c","session_id":"s","device_id":"d","expires_at_ms":5)"), false, "no input"},
      {command_text(R"("id":"c","session_id":"s","device_id":"d","expires_at_ms":5,"input":null)"), false,
       "input null"},
      {command_text(R"("id":"c","id":"c","session_id":"s","device_id":"d","expires_at_ms":5,)" + input), false,
       "id twice"},
      {command_text(R"("id":"c","session_id":"s","device_id":"d","expires_at_ms":0,)" + input), true, "expiry 0"},
      {command_text(R"("id":"c","session_id":"s","device_id":"d","expires_at_ms":18446744073709551615,)" + input),
       true, "expiry max"},
      {command_text(R"("id":"c","session_id":"s","device_id":"d","expires_at_ms":18446744073709551616,)" + input),
       false, "expiry 2^64"},
      {command_text(R"("id":"c","session_id":"s","device_id":"d","expires_at_ms":-1,)" + input), false, "expiry -1"},
      {command_text(R"("id":"c","session_id":"s","device_id":"d","expires_at_ms":1.5,)" + input), false,
       "expiry 1.5"},
      {command_text(R"("id":"c","session_id":"s","device_id":"d","expires_at_ms":1e3,)" + input), false,
       "expiry 1e3"},
      {command_text(R"("id":"c","session_id":"s","device_id":"d","expires_at_ms":"5",)" + input), false,
       "expiry string"},
      {command_text(R"("id":"a/b c","session_id":"s","device_id":"d","expires_at_ms":5,)" + input), true,
       "ids are not checked here"},
      {"[]", false, "not an object"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_key_command(c.text).ok(), c.readable) << c.what;
}

TEST(KeyCommandWriter, DeclarationOrderAndRoundTrip) {
  KeyCommand c{"cmd-1", "sess.1", "dev_1", 1700000000123, InputEvent{InputEvent::Key{65, true}}};
  auto text = write_key_command(c);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, std::string(R"({"id":"cmd-1","session_id":"sess.1","device_id":"dev_1","expires_at_ms":1700000000123,"input":)") +
                       kEvent + "}");
  auto back = parse_key_command(*text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, c);
}

TEST(CommandAck, WriterAlwaysHasReasonAndReaderIsCaseSensitive) {
  const CommandAck injected{"c", "s", CommandResult::kInjected, std::nullopt};
  EXPECT_EQ(write_command_ack(injected).value(), R"({"command_id":"c","session_id":"s","result":"injected","reason":null})");
  const CommandAck expired = rejected_command_ack("c", "s", CommandFailure::kExpired);
  EXPECT_EQ(write_command_ack(expired).value(),
            R"({"command_id":"c","session_id":"s","result":"rejected","reason":"expired"})");
  for (const CommandAck& a : {injected, expired}) EXPECT_EQ(parse_command_ack(write_command_ack(a).value()).value(), a);

  EXPECT_EQ(parse_command_ack(R"({"result":"injected","session_id":"s","command_id":"c"})").value(), injected);
  const CommandAck odd{"c", "s", CommandResult::kInjected, CommandFailure::kHelperUnavailable};
  EXPECT_EQ(parse_command_ack(R"({"command_id":"c","session_id":"s","result":"injected","reason":"helper_unavailable"})")
                .value(),
            odd)
      << "every combination is read as it is";
  const char* refused[] = {
      R"({"command_id":"c","session_id":"s","result":"rejected","reason":"Expired"})",
      R"({"command_id":"c","session_id":"s","result":"Injected"})",
      R"({"command_id":"c","session_id":"s"})",
      R"({"command_id":"c","session_id":"s","result":"injected","reason":null,"reason":null})",
      R"({"command_id":1,"session_id":"s","result":"injected"})",
  };
  for (const char* text : refused) EXPECT_FALSE(parse_command_ack(text).ok()) << text;
}

TEST(CommandNames, WireAndDisplay) {
  EXPECT_EQ(json_name(CommandFailure::kUnsupportedDesktop), "unsupported_desktop");
  EXPECT_EQ(json_name(CommandFailure::kSendInputFailed), "send_input_failed");
  EXPECT_EQ(display_name(CommandFailure::kHelperUnavailable), "HelperUnavailable");
  EXPECT_EQ(display_name(CommandResult::kRejected), "Rejected");
}

TEST(Identifiers, AlphabetLengthAndPathSegments) {
  const std::pair<std::string, bool> cases[] = {
      {"a", true},
      {std::string(128, 'a'), true},
      {"Ab9-._z", true},
      {"", false},
      {std::string(129, 'a'), false},
      {"a/b", false},
      {"a b", false},
      {"a:b", false},
      {"a+b", false},
      {"\xC3\xA9", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(valid_identifier(text), valid) << text;
  EXPECT_TRUE(valid_identifier("."));
  EXPECT_TRUE(valid_identifier(".."));
  EXPECT_FALSE(valid_path_identifier("."));
  EXPECT_FALSE(valid_path_identifier(".."));
  EXPECT_TRUE(valid_path_identifier("..."));
  EXPECT_TRUE(valid_path_identifier(".a"));
}

}  // namespace
}  // namespace ostrel::core::input_control
