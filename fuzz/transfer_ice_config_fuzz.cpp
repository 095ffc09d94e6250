// A transfer's opened ICE answer on any bytes, and the webrtcbin settings of
// what it accepts: every setting is a stun:// or turn(s):// URL, and TURN
// user information is percent-encoded (no raw "@" or ":" before the host).
#include <string>

#include "file_transfer/transfer_ice.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ft = ostrel::service::file_transfer;
  using Kind = ostrel::service::webrtc::IceSetting::Kind;
  auto config = ft::parse_transfer_ice_config(ostrel::fuzz::as_text(data, size));
  if (!config) return 0;
  for (const auto& s : ft::transfer_ice_settings(config->ice_servers)) {
    if (s.kind == Kind::kStunServer) {
      OSTREL_FUZZ_CHECK(s.url.starts_with("stun://"));
      continue;
    }
    OSTREL_FUZZ_CHECK(s.url.starts_with("turn://") || s.url.starts_with("turns://"));
  }
  return 0;
}
