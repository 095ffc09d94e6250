// parse_identity_record on any bytes; an accepted record is validated, and
// it must serialize and read back to itself.
#include "fuzz_support.hpp"
#include "identity/identity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::core::identity;
  const auto text = ostrel::fuzz::as_text(data, size);
  (void)validate_agent_id(text);
  (void)is_canonical_uuid_v4(text);

  auto record = parse_identity_record(text);
  if (!record) {
    (void)record.error().message();
    return 0;
  }
  if (auto s = record->validate(); !s) (void)message(s.error());
  auto written = serialize_identity_record(*record);
  OSTREL_FUZZ_CHECK(written.ok());
  auto reread = parse_identity_record(*written);
  OSTREL_FUZZ_CHECK(reread.ok() && *reread == *record);
  return 0;
}
