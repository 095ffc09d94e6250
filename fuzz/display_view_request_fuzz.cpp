// The display view request reader on any JSON text of a signed payload's
// size, and its round trip: a request that reads is written with all five
// keys and reads back the same.
#include <cstdint>

#include "base/json_reader.hpp"
#include "capture/display_view.hpp"
#include "fuzz_support.hpp"
#include "trust/admin_verifier.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = ostrel::core::json;
  using namespace ostrel::service;
  auto value = json::parse(ostrel::fuzz::as_text(data, size), json::ParseOptions{.max_bytes = ostrel::core::kMaxAdminPayloadBytes});
  if (!value.ok()) return 0;
  auto request = read_display_view_request(*value);
  if (!request.ok()) return 0;
  auto again = read_display_view_request(to_json(*request));
  OSTREL_FUZZ_CHECK(again.ok());
  OSTREL_FUZZ_CHECK(*again == *request);
  return 0;
}
