// The opened ICE answer's reader on any bytes, and the webrtcbin settings
// of what it accepts: every setting is a stun:// or turn(s):// URL, and
// TURN user information is percent-encoded (no raw "@" or ":" before the
// host).
#include <string>

#include "file_transfer/fresh_ice.hpp"
#include "fuzz_support.hpp"
#include "webrtc/ice_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::service::webrtc;
  auto config = parse_ice_config(ostrel::fuzz::as_text(data, size));
  if (!config) return 0;
  bool stun = false;
  for (const IceSetting& s : ice_settings(config->ice_servers)) {
    if (s.kind == IceSetting::Kind::kStunServer) {
      OSTREL_FUZZ_CHECK(!stun && s.url.starts_with("stun://"));
      stun = true;
      continue;
    }
    OSTREL_FUZZ_CHECK(s.url.starts_with("turn://") || s.url.starts_with("turns://"));
  }
  for (const IceServer& server : config->ice_servers) {
    if (!server.username || !server.credential) continue;
    for (const std::string* part : {&*server.username, &*server.credential}) {
      const std::string encoded = ostrel::service::file_transfer::encode_turn_userinfo(*part);
      OSTREL_FUZZ_CHECK(encoded.find_first_of("@:/ ") == std::string::npos);
    }
  }
  return 0;
}
