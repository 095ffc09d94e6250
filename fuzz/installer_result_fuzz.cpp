// The installer result reader on any bytes, with the rules that read it:
// the child's receipt check and the recovery copy's name.
#include <string>

#include "fuzz_support.hpp"
#include "update/installer_gate.hpp"
#include "update/installer_identity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace svc = ostrel::service;
  const auto text = ostrel::fuzz::as_text(data, size);
  auto result = svc::parse_installer_state(text);
  if (!result) return 0;
  if (const std::string* job = svc::string_member(*result, "job_id")) {
    (void)svc::installer_result_names_job(*result, *job);
  }
  if (const std::string* name = svc::string_member(*result, "recovery_msi_name")) {
    if (svc::safe_recovery_msi_name(*name)) {
      // Never a path: one name in the updates folder.
      OSTREL_FUZZ_CHECK(name->size() == 110);
      OSTREL_FUZZ_CHECK(name->find('/') == std::string::npos && name->find('\\') == std::string::npos);
      OSTREL_FUZZ_CHECK(name->find("..") == std::string::npos);
    }
  }
  return 0;
}
