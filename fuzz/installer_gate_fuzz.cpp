// The launch gate reader and the identity rules on any bytes: the input is a
// gate, or a gate and an installer result separated by one NUL byte.
#include <string>

#include "fuzz_support.hpp"
#include "update/agent_update/journal.hpp"
#include "update/agent_update/manifest.hpp"
#include "update/installer_gate.hpp"
#include "update/installer_identity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace svc = ostrel::service;
  namespace au = ostrel::core::agent_update;
  const auto text = ostrel::fuzz::as_text(data, size);
  const std::size_t split = text.find('\0');
  auto gate = svc::parse_installer_state(text.substr(0, split));
  if (!gate) return 0;
  au::UpdateManifest manifest;
  manifest.job_id = "job-1";
  manifest.release_id = "rel-1";
  manifest.version = "0.3.0";
  manifest.platform = "windows-x86_64";
  manifest.channel = "stable";
  manifest.artifact.sha256 = std::string(64, 'a');
  manifest.artifact.signer_thumbprint = std::string(40, 'b');
  const bool matches = svc::installer_launch_gate_matches_manifest(*gate, manifest);
  const bool owned = svc::installer_launch_gate_owned_by(*gate, svc::installer_identity(manifest));
  if (owned) OSTREL_FUZZ_CHECK(svc::string_member(*gate, "artifact_sha256") != nullptr);
  if (matches) OSTREL_FUZZ_CHECK(gate->find("child_pid") == nullptr);
  (void)svc::installer_gate_allows_result_reporting(*gate);
  au::UpdateJournal journal;
  journal.job_id = "job-1";
  journal.release_id = "rel-1";
  journal.new_version = "0.3.0";
  journal.artifact_sha256 = std::string(64, 'A');
  (void)svc::installer_zip_journal_matches_child_exited_gate(journal, *gate, {});
  if (split == std::string_view::npos) return 0;
  auto result = svc::parse_installer_state(text.substr(split + 1));
  if (!result) return 0;
  if (svc::installer_launch_gate_matches_result(*gate, *result)) {
    // A result the gate accepts always names the gate's job.
    const std::string* job = svc::string_member(*gate, "job_id");
    OSTREL_FUZZ_CHECK(job != nullptr && svc::installer_result_names_job(*result, *job));
  }
  svc::InstallerResultFile file{svc::InstallerResultFile::State::kParsed, *result};
  (void)svc::installer_zip_journal_matches_child_exited_gate(journal, *gate, file);
  return 0;
}
