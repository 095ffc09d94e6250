// The tray's two small files on any bytes: the public status as the tray's
// reader takes it (what reads writes back to itself) and the preference.
#include "fuzz_support.hpp"
#include "policy/tray.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace tray = ostrel::core::tray;
  const auto text = ostrel::fuzz::as_text(data, size);
  if (auto status = tray::parse_tray_public_status(text)) {
    OSTREL_FUZZ_CHECK(status->schema_version == 1);
    auto written = tray::write_tray_public_status(*status);
    OSTREL_FUZZ_CHECK(written.ok());
    auto reread = tray::parse_tray_public_status(*written);
    OSTREL_FUZZ_CHECK(reread && *reread == *status);
    (void)tray::public_status_fresh(*status, status->updated_at_ms);
  }
  if (auto preference = tray::parse_local_tray_preference(text)) {
    if (preference->schema_version == 1) {
      auto again = tray::parse_local_tray_preference(tray::local_tray_preference_text(preference->enabled));
      OSTREL_FUZZ_CHECK(again && again->enabled == preference->enabled);
    }
  }
  return 0;
}
