// parse_readiness_marker on any bytes: only a JSON object is a marker, and
// what it yields are the members of the types the health checks compare.
#include "base/json_reader.hpp"
#include "fuzz_support.hpp"
#include "reboot_confirmation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::provision;
  namespace json = ostrel::core::json;
  const auto text = ostrel::fuzz::as_text(data, size);
  const auto marker = parse_readiness_marker(text);
  const auto parsed = json::parse(text);
  OSTREL_FUZZ_CHECK(marker.has_value() == (parsed.ok() && parsed->is_object()));
  if (!marker) return 0;
  if (marker->version) {
    const json::Value* v = parsed->find("version");
    OSTREL_FUZZ_CHECK(v != nullptr && v->is_string() && v->as_string() == *marker->version);
  }
  if (marker->boot_id) {
    const json::Value* v = parsed->find("boot_id");
    OSTREL_FUZZ_CHECK(v != nullptr && v->is_string());
  }
  if (marker->heartbeat_at_ms) {
    const json::Value* v = parsed->find("heartbeat_at_ms");
    OSTREL_FUZZ_CHECK(v != nullptr && v->is_number() && v->as_number().as_u64() == marker->heartbeat_at_ms);
  }
  return 0;
}
