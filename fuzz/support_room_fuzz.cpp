// The stored room's reader on any text, as another process (or a damaged
// disk) leaves "support-control.json". A record that reads writes back to a
// text that reads as the same record; the invariant check never crashes.
#include <cstdint>

#include "fuzz_support.hpp"
#include "support_runtime/stored_room.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::service::support_runtime;
  auto room = parse_persisted_control(ostrel::fuzz::as_text(data, size));
  if (!room) return 0;
  (void)validate_persisted(*room);
  auto text = persisted_control_text(*room);
  OSTREL_FUZZ_CHECK(text.ok());
  auto again = parse_persisted_control(*text);
  OSTREL_FUZZ_CHECK(again.ok() && *again == *room);
  return 0;
}
