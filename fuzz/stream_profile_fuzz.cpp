// The stream-profile answer's reader on any bytes: an accepted record keeps
// the declared defaults' types, and its profile is valid exactly when
// validate() says so.
#include <string>

#include "frame_relay/stream_profile.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::service;
  const auto text = ostrel::fuzz::as_text(data, size);
  auto record = read_agent_stream_profile(text);
  if (!record) {
    (void)record.error().message();
    return 0;
  }
  const StreamProfile& p = record->profile;
  const auto checked = p.validate();
  OSTREL_FUZZ_CHECK(checked.ok() == p.valid());
  if (checked.ok()) {
    OSTREL_FUZZ_CHECK(*checked == p);
    OSTREL_FUZZ_CHECK(p.max_width >= 1 && p.max_width <= 1920 && p.max_height >= 1 && p.max_height <= 1080);
  } else {
    OSTREL_FUZZ_CHECK(checked.error().message() == "stream profile dimensions or FPS are outside supported limits");
  }
  (void)log_form(p.codec);
  return 0;
}
