// The readiness marker "updates\ready.json" as the administration program
// reads it (at most 32 KiB): its heartbeat time and version, and the version
// line built from it, which is the marker's only when it is three numbers.
#include <cstdint>
#include <string>

#include "admin_ui/agent_status.hpp"
#include "fuzz_support.hpp"
#include "update/agent_version.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::admin_ui;
  if (size > kReadinessMarkerMaxBytes) return 0;
  const ReadinessMarker marker = parse_readiness_marker(ostrel::fuzz::as_text(data, size));
  const std::string shown = displayed_version(marker.version);
  OSTREL_FUZZ_CHECK(shown == ostrel::core::kAgentVersion || (marker.version && shown == *marker.version));
  OSTREL_FUZZ_CHECK(shown.size() <= 32 || shown == ostrel::core::kAgentVersion);
  if (marker.heartbeat_at_ms) {
    ConnectionFacts facts;
    facts.service_running = true;
    facts.environment_readable = true;
    facts.has_data_directory = true;
    facts.heartbeat_at_ms = marker.heartbeat_at_ms;
    facts.now_ms = 1'700'000'000'000;
    OSTREL_FUZZ_CHECK(!connection_text(facts).empty());
  }
  return 0;
}
