// read_pending_result on any bytes, for the job id the seeds use: an
// accepted result is one the command may act on, so its pins must have the
// forms the checks rely on.
#include "fuzz_support.hpp"
#include "reboot_confirmation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::provision;
  const auto text = ostrel::fuzz::as_text(data, size);
  auto pending = read_pending_result(text, "job-1");
  if (!pending) {
    OSTREL_FUZZ_CHECK(!pending.error().empty());
    return 0;
  }
  OSTREL_FUZZ_CHECK(pending->status == "installing" || pending->status == "reboot_pending");
  OSTREL_FUZZ_CHECK(pending->status == "installing" || pending->msiexec_spawn_attempted);
  OSTREL_FUZZ_CHECK(pending->artifact_sha256.size() == 64 && pending->recovery_msi_sha256.size() == 64);
  OSTREL_FUZZ_CHECK(pending->signer_thumbprint.size() == 40 && pending->recovery_msi_signer.size() == 40);
  OSTREL_FUZZ_CHECK(!pending->pre_install_boot_id.empty());
  // The copy's name can never leave the updates folder.
  OSTREL_FUZZ_CHECK(pending->recovery_msi_name.size() == 110);
  OSTREL_FUZZ_CHECK(pending->recovery_msi_name.find_first_of("/\\:") == std::string::npos);
  OSTREL_FUZZ_CHECK(pending->recovery_msi_name.find("..") == std::string::npos);
  return 0;
}
