// SignedEnvelope::from_text on any bytes; an accepted envelope must write
// and read back to itself, and its payload goes through the AdminPayload
// reader the way the verifier hands it on.
#include "fuzz_support.hpp"
#include "trust/secure_protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using ostrel::core::AdminPayload;
  using ostrel::core::SignedEnvelope;
  const auto text = ostrel::fuzz::as_text(data, size);

  (void)SignedEnvelope::optional_from_text(text);
  auto envelope = SignedEnvelope::from_text(text);
  if (!envelope) {
    (void)envelope.error().message();
    return 0;
  }
  auto compact = envelope->to_compact_text();
  OSTREL_FUZZ_CHECK(compact.ok());
  auto reread = SignedEnvelope::from_text(*compact);
  OSTREL_FUZZ_CHECK(reread.ok() && *reread == *envelope);
  auto pretty = envelope->to_pretty_text();
  OSTREL_FUZZ_CHECK(pretty.ok());
  auto from_pretty = SignedEnvelope::from_text(*pretty);
  OSTREL_FUZZ_CHECK(from_pretty.ok() && *from_pretty == *envelope);

  (void)AdminPayload::from_envelope(*envelope);
  return 0;
}
