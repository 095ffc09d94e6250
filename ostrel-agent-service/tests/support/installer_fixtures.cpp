#include "support/installer_fixtures.hpp"

namespace ostrel::service::testing {

core::agent_update::UpdateManifest test_update_manifest() {
  core::agent_update::UpdateManifest m;
  m.job_id = "job-1";
  m.release_id = "rel-1";
  m.version = "0.3.0";
  m.platform = "windows-x86_64";
  m.channel = "stable";
  m.artifact.sha256 = kTestArtifactSha256;
  m.artifact.signer_thumbprint = kTestSignerThumbprint;
  return m;
}

}  // namespace ostrel::service::testing
