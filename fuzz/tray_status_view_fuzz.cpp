// The public tray status as the tray takes it: any bytes of status.json (the
// service writes it, every user reads it), cut at the reader's 4,096 bytes,
// through the strict record and the tray's decision of what to show.
#include "admin_ui/tray_icon.hpp"
#include "fuzz_support.hpp"
#include "policy/tray.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace tray = ostrel::core::tray;
  namespace icon = ostrel::admin_ui::tray;
  const auto text = ostrel::fuzz::as_text(data, size);
  ostrel::Result<tray::TrayPublicStatus, std::string> status =
      size > tray::kMaxStatusBytes ? ostrel::fail(std::string(tray::kOversized)) : tray::parse_tray_public_status(text);
  const std::uint64_t now = status ? status->updated_at_ms : 1'765'000'000'000;
  const icon::TrayView view = icon::view_of(status, now);
  OSTREL_FUZZ_CHECK(view.counts == status.ok());
  OSTREL_FUZZ_CHECK(!view.shown || view.counts);
  if (status) {
    OSTREL_FUZZ_CHECK(status->schema_version == 1);
    OSTREL_FUZZ_CHECK((view.state == icon::TrayState::kUpdating) == status->updating);
    // The same status read 15 s later still counts, 15.001 s later not.
    if (now <= UINT64_MAX - 15'001) {
      OSTREL_FUZZ_CHECK(icon::view_of(status, now + 15'000).counts);
      OSTREL_FUZZ_CHECK(!icon::view_of(status, now + 15'001).counts);
    }
  }
  OSTREL_FUZZ_CHECK(icon::tooltip(view.state).size() <= icon::kMaxTooltipUnits);
  return 0;
}
