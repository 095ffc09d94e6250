// The body of a signed screenshot order on any text: a body that reads keeps
// its fields' widths, and an order that passes the request id rule can only
// name a plain path segment of the result URL.
#include <algorithm>
#include <string>

#include "base/json_reader.hpp"
#include "frame_relay/screenshot_control.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::service::screenshot_control;
  const auto text = ostrel::fuzz::as_text(data, size);
  auto value = ostrel::core::json::parse(text);
  if (!value) return 0;
  auto request = read_screenshot_capture_request(*value);
  if (!request) {
    (void)request.error().message();
    return 0;
  }
  if (valid_request_id(request->request_id)) {
    const std::string& id = request->request_id;
    OSTREL_FUZZ_CHECK(!id.empty() && id.size() <= kMaxRequestIdBytes && id != "." && id != "..");
    OSTREL_FUZZ_CHECK(id.find_first_of("/?#% \\") == std::string::npos);
  }
  const auto sizes = candidate_sizes(*request);
  OSTREL_FUZZ_CHECK(std::is_sorted(sizes.rbegin(), sizes.rend()));
  for (std::uint32_t c : sizes) {
    OSTREL_FUZZ_CHECK(c <= kMaxSide);
    const auto profile = candidate_profile(c, *request);
    OSTREL_FUZZ_CHECK(profile.max_width <= c && profile.max_height <= kMaxProfileHeight);
  }
  return 0;
}
