// The installer phase journal reader on any bytes.
#include <string>

#include "fuzz_support.hpp"
#include "update/installer_monitor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace svc = ostrel::service;
  const auto text = ostrel::fuzz::as_text(data, size);
  const std::string nonce(32, 'c');
  auto phase = svc::parse_installer_phase(text, "job-1", "0.3.0", nonce);
  if (phase) {
    OSTREL_FUZZ_CHECK(svc::known_installer_phase(*phase));
    OSTREL_FUZZ_CHECK(size <= svc::kPhaseJournalMaxBytes);
    OSTREL_FUZZ_CHECK(text.find(*phase) != std::string_view::npos);
  }
  return 0;
}
