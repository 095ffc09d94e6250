#include "input/input_control/input_event.hpp"

#include <gtest/gtest.h>

#include "base/json_reader.hpp"

namespace ostrel::core::input_control {
namespace {

using E = InputEvent;

Result<InputEvent, json::Error> read(std::string_view text) {
  json::ParseOptions o;
  o.duplicates = json::DuplicateKeys::kKeepAll;
  auto v = json::parse(text, o);
  EXPECT_TRUE(v.ok()) << text;
  if (!v) return fail(v.error());
  return read_input_event(*v);
}

InputEvent event(E::Key k) { return InputEvent{k}; }

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(InputEventReader, ReadableAndUnreadableEvents) {
  struct Case {
    const char* text;
    bool readable;
  };
  const Case cases[] = {
      {R"({"type":"key","virtual_key":65,"pressed":true})", true},
      {R"({"virtual_key":65,"pressed":false,"type":"key"})", true},  // type after the fields
      {R"({"type":"key","virtual_key":65,"pressed":true,"extra":[1,{}]})", true},
      {R"({"type":"key","virtual_key":0,"pressed":true})", true},      // read, then invalid
      {R"({"type":"key","virtual_key":65535,"pressed":true})", true},  // read, then invalid
      {R"({"type":"key","virtual_key":65536,"pressed":true})", false},
      {R"({"type":"key","virtual_key":-1,"pressed":true})", false},
      {R"({"type":"key","virtual_key":65.0,"pressed":true})", false},
      {R"({"type":"key","virtual_key":6.5e1,"pressed":true})", false},
      {R"({"type":"key","virtual_key":"65","pressed":true})", false},
      {R"({"type":"key","virtual_key":65,"pressed":1})", false},
      {R"({"type":"key","virtual_key":65,"pressed":null})", false},
      {R"({"type":"key","virtual_key":65})", false},
      {R"({"type":"key","virtual_key":65,"virtual_key":66,"pressed":true})", false},
      {R"({"type":"key","type":"key","virtual_key":65,"pressed":true})", false},
      {R"({"type":"Key","virtual_key":65,"pressed":true})", false},
      {R"({"type":"tap","virtual_key":65,"pressed":true})", false},
      {R"({"virtual_key":65,"pressed":true})", false},
      {R"({"type":null})", false},
      {R"(["key",65,true])", false},
      {R"("key")", false},
      {R"({"type":"lock_workstation","virtual_key":"anything","x":null})", true},
      {R"({"type":"key_chord","virtual_keys":[]})", true},
      {R"({"type":"key_chord","virtual_keys":[17,"x"]})", false},
      {R"({"type":"key_chord","virtual_keys":17})", false},
      {R"({"type":"text","text":"h\u00e9\ud83d\ude00"})", true},
      {R"({"type":"text","text":7})", false},
      {R"({"type":"mouse_move","x":0,"y":65535})", true},
      {R"({"type":"mouse_move","x":65536,"y":0})", false},
      {R"({"type":"mouse_button","button":"x2","pressed":true})", true},
      {R"({"type":"mouse_button","button":"Left","pressed":true})", false},
      {R"({"type":"mouse_button","button":"back","pressed":true})", false},
      {R"({"type":"mouse_scroll","delta_x":-32768,"delta_y":32767})", true},
      {R"({"type":"mouse_scroll","delta_x":-32769,"delta_y":0})", false},
      {R"({"type":"mouse_scroll","delta_x":32768,"delta_y":0})", false},
      {R"({"type":"mouse_button_at","button":"left","pressed":false,"x":1,"y":2})", true},
      {R"({"type":"mouse_button_at","button":"left","pressed":false,"x":1})", false},
      {R"({"type":"mouse_scroll_at","delta_x":0,"delta_y":-120,"x":1,"y":2})", true},
      {R"({"type":"mouse_scroll_at","delta_x":0,"delta_y":-120,"x":1,"y":2.5})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.text).ok(), c.readable) << c.text;

  auto lock = read(R"({"type":"lock_workstation","pressed":true})");
  ASSERT_TRUE(lock.ok());
  EXPECT_TRUE(std::holds_alternative<E::LockWorkstation>(lock->value));
  auto after = read(R"({"pressed":true,"virtual_key":65,"type":"key","note":"ignored"})");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, event(E::Key{65, true}));
}

TEST(InputEventReader, TheErrorNamesTheProblem) {
  EXPECT_EQ(read(R"({"virtual_key":65})").error().kind, json::ErrorKind::kMissingField);
  EXPECT_EQ(read(R"({"type":"key","type":"key"})").error().kind, json::ErrorKind::kDuplicateField);
  EXPECT_EQ(read(R"({"type":"nope"})").error().kind, json::ErrorKind::kInvalidValue);
  auto range = read(R"({"type":"key","virtual_key":70000,"pressed":true})");
  EXPECT_EQ(range.error().kind, json::ErrorKind::kOutOfRange);
  EXPECT_EQ(range.error().field, "virtual_key");
  EXPECT_EQ(read(R"({"type":"key","virtual_key":1.5,"pressed":true})").error().kind, json::ErrorKind::kNotInteger);
}

TEST(InputEventValidity, BoundsOfEveryAlternative) {
  struct Case {
    InputEvent event;
    bool valid;
    const char* what;
  };
  const std::string bmp128 = repeat("\xE2\x82\xAC", 128);
  const std::string astral64 = repeat("\xF0\x9F\x98\x80", 64);
  const Case cases[] = {
      {event(E::Key{1, true}), true, "key 1"},
      {event(E::Key{254, true}), true, "key 254"},
      {event(E::Key{0, true}), false, "key 0"},
      {event(E::Key{255, true}), false, "key 255"},
      {event(E::Key{256, true}), false, "key 256"},
      {InputEvent{E::KeyChord{{}}}, false, "chord of 0"},
      {InputEvent{E::KeyChord{{17}}}, false, "chord of 1"},
      {InputEvent{E::KeyChord{{17, 17}}}, true, "chord of 2, repeated"},
      {InputEvent{E::KeyChord{{1, 2, 3, 4, 5, 6, 7, 8}}}, true, "chord of 8"},
      {InputEvent{E::KeyChord{{1, 2, 3, 4, 5, 6, 7, 8, 9}}}, false, "chord of 9"},
      {InputEvent{E::KeyChord{{17, 0}}}, false, "chord with 0"},
      {InputEvent{E::KeyChord{{255, 17}}}, false, "chord with 255"},
      {InputEvent{E::Text{""}}, false, "empty text"},
      {InputEvent{E::Text{bmp128}}, true, "128 BMP characters"},
      {InputEvent{E::Text{bmp128 + "a"}}, false, "129 units"},
      {InputEvent{E::Text{astral64}}, true, "64 astral characters"},
      {InputEvent{E::Text{astral64 + "\xF0\x9F\x98\x80"}}, false, "65 astral characters"},
      {InputEvent{E::Text{"a\tb"}}, false, "tab"},
      {InputEvent{E::Text{"a\nb"}}, false, "line feed"},
      {InputEvent{E::Text{"a\x7F"}}, false, "DEL"},
      {InputEvent{E::Text{"a\xC2\x85"}}, false, "U+0085"},
      {InputEvent{E::Text{"a\xC2\x9F"}}, false, "U+009F"},
      {InputEvent{E::Text{"a\xC2\xA0"}}, true, "U+00A0"},
      {InputEvent{E::Text{"a\xE2\x80\xA8"}}, true, "U+2028"},
      {InputEvent{E::MouseScroll{-1200, 1200}}, true, "scroll at the bounds"},
      {InputEvent{E::MouseScroll{-1201, 0}}, false, "scroll -1201"},
      {InputEvent{E::MouseScroll{0, 1201}}, false, "scroll 1201"},
      {InputEvent{E::MouseScroll{0, 0}}, true, "scroll of nothing"},
      {InputEvent{E::MouseScrollAt{0, 1201, 0, 0}}, false, "positioned scroll 1201"},
      {InputEvent{E::MouseMove{0, 65535}}, true, "move"},
      {InputEvent{E::LockWorkstation{}}, true, "lock"},
      {InputEvent{E::MouseButtonAt{MouseButton::kX1, true, 65535, 0}}, true, "button at"},
  };
  for (const Case& c : cases) EXPECT_EQ(valid_input_event(c.event), c.valid) << c.what;
}

TEST(InputEventWriter, CompactInTableOrderAndReadsBackEqual) {
  const std::pair<InputEvent, const char*> cases[] = {
      {event(E::Key{65, false}), R"({"type":"key","virtual_key":65,"pressed":false})"},
      {InputEvent{E::KeyChord{{17, 16, 83}}}, R"({"type":"key_chord","virtual_keys":[17,16,83]})"},
      {InputEvent{E::LockWorkstation{}}, R"({"type":"lock_workstation"})"},
      {InputEvent{E::Text{"\"q\"\\\x01\xC3\xA9/"}}, "{\"type\":\"text\",\"text\":\"\\\"q\\\"\\\\\\u0001\xC3\xA9/\"}"},
      {InputEvent{E::MouseMove{1, 2}}, R"({"type":"mouse_move","x":1,"y":2})"},
      {InputEvent{E::MouseButton{MouseButton::kMiddle, true}}, R"({"type":"mouse_button","button":"middle","pressed":true})"},
      {InputEvent{E::MouseScroll{-120, 240}}, R"({"type":"mouse_scroll","delta_x":-120,"delta_y":240})"},
      {InputEvent{E::MouseButtonAt{MouseButton::kX2, false, 3, 4}},
       R"({"type":"mouse_button_at","button":"x2","pressed":false,"x":3,"y":4})"},
      {InputEvent{E::MouseScrollAt{1, -1, 5, 6}}, R"({"type":"mouse_scroll_at","delta_x":1,"delta_y":-1,"x":5,"y":6})"},
  };
  for (const auto& [e, text] : cases) {
    auto written = write_input_event(e);
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(*written, text);
    auto back = read(*written);
    ASSERT_TRUE(back.ok()) << *written;
    EXPECT_EQ(*back, e) << text;
  }
}

}  // namespace
}  // namespace ostrel::core::input_control
