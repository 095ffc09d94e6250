// The computer-use request reader on any bytes, in both of its forms: the
// parsed value of an operation's arguments and the text of a start line.
// Both forms agree; a request that reads writes and reads back to itself,
// and one that validates is within the written bound.
#include <cstdint>

#include "base/json_reader.hpp"
#include "computer_use/desktop_cua.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::core;
  using desktop_cua::DesktopCuaRequest;
  const std::string_view text = ostrel::fuzz::as_text(data, size);
  auto from_text = DesktopCuaRequest::read_text(text);
  json::ParseOptions options;
  options.duplicates = json::DuplicateKeys::kKeepAll;
  if (auto value = json::parse(text, options)) {
    auto from_value = DesktopCuaRequest::read(*value);
    OSTREL_FUZZ_CHECK(from_value.ok() == from_text.ok());
    OSTREL_FUZZ_CHECK(!from_value.ok() || *from_value == *from_text);
  }
  if (!from_text) {
    (void)from_text.error().message();
    return 0;
  }
  const bool valid = from_text->validate().ok();
  auto written = from_text->write();
  OSTREL_FUZZ_CHECK(written.ok());
  OSTREL_FUZZ_CHECK(!valid || written->size() <= desktop_cua::kRequestLimit);
  auto again = DesktopCuaRequest::read_text(*written);
  OSTREL_FUZZ_CHECK(again.ok() && *again == *from_text);
  OSTREL_FUZZ_CHECK(again->validate().ok() == valid);
  return 0;
}
