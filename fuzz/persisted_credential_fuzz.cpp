// parse_persisted_credential on any bytes; an accepted record must write and
// read back to itself (the skipped members aside).
#include "fuzz_support.hpp"
#include "trust/credentials.hpp"
#include "trust/enrollment_token.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::core;
  auto record = parse_persisted_credential(ostrel::fuzz::as_text(data, size));
  if (!record) return 0;
  auto written = write_persisted_credential(*record);
  OSTREL_FUZZ_CHECK(written.ok());
  auto reread = parse_persisted_credential(*written);
  OSTREL_FUZZ_CHECK(reread.ok() && reread->version == record->version && reread->token == record->token);
  (void)valid_bearer_token(record->token);
  return 0;
}
