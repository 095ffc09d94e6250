// parse_hpke_envelope on any bytes; an accepted envelope must write and
// read back to itself, then goes through both open paths of a fixed agent
// key (Base64 decoding, key and length checks, HPKE open), as a message
// from the network does.
#include <array>
#include <cstdint>
#include <optional>

#include "fuzz_support.hpp"
#include "trust/e2e_crypto.hpp"

namespace {

using ostrel::core::AgentE2eKey;

const AgentE2eKey& agent_key() {
  static const AgentE2eKey key = [] {
    std::array<std::uint8_t, 32> raw{};
    for (std::size_t k = 0; k < raw.size(); ++k) raw[k] = static_cast<std::uint8_t>(k + 1);
    auto made = AgentE2eKey::from_private_key(raw);
    if (!made) ostrel::fuzz::invariant_failed("fixed agent key refused", __FILE__, __LINE__);
    return std::move(made).value();
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::core;
  auto envelope = parse_hpke_envelope(ostrel::fuzz::as_text(data, size));
  if (!envelope) {
    (void)envelope.error().message();
    return 0;
  }
  auto written = write_hpke_envelope(*envelope);
  OSTREL_FUZZ_CHECK(written.ok());
  auto reread = parse_hpke_envelope(*written);
  OSTREL_FUZZ_CHECK(reread.ok() && *reread == *envelope);

  const AgentE2eKey& key = agent_key();
  // The sender key is the agent's own public key: any well-formed one will do.
  const std::string admin_key = key.public_key_b64();
  if (auto opened = key.open_message(*envelope); !opened) (void)opened.error().message();
  (void)key.open_authenticated_from_admin(*envelope, admin_key, aad(envelope->device_id, envelope->kind));
  (void)open_http_response(key, admin_key, *envelope, "POST", "/api/v2/agents/dev-7/commands?x=1");
  return 0;
}
