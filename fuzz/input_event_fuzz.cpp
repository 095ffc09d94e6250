// The remote-input readers on any bytes: an input event, a signed command's
// body and an acknowledgement. What one accepts must write and read back to
// itself, and the validity test must run on every event read.
#include <cstdint>

#include "base/json_reader.hpp"
#include "fuzz_support.hpp"
#include "input/input_control/input_command.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::core;
  const std::string_view text = ostrel::fuzz::as_text(data, size);
  json::ParseOptions options;
  options.duplicates = json::DuplicateKeys::kKeepAll;
  auto value = json::parse(text, options);
  if (!value) return 0;

  if (auto event = input_control::read_input_event(*value)) {
    (void)input_control::valid_input_event(*event);
    auto written = input_control::write_input_event(*event);
    OSTREL_FUZZ_CHECK(written.ok());
    auto again = json::parse(*written, options);
    OSTREL_FUZZ_CHECK(again.ok());
    auto reread = input_control::read_input_event(*again);
    OSTREL_FUZZ_CHECK(reread.ok() && *reread == *event);
  } else {
    (void)event.error().message();
  }
  if (auto command = input_control::read_key_command(*value)) {
    auto written = input_control::write_key_command(*command);
    OSTREL_FUZZ_CHECK(written.ok());
    auto reread = input_control::parse_key_command(*written);
    OSTREL_FUZZ_CHECK(reread.ok() && *reread == *command);
    (void)input_control::valid_path_identifier(command->id);
  }
  if (auto ack = input_control::read_command_ack(*value)) {
    auto written = input_control::write_command_ack(*ack);
    OSTREL_FUZZ_CHECK(written.ok());
    auto reread = input_control::parse_command_ack(*written);
    OSTREL_FUZZ_CHECK(reread.ok() && *reread == *ack);
  }
  return 0;
}
