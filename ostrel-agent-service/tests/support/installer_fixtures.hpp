// The update the installer launch tests work with.
#pragma once

#include <string>

#include "update/agent_update/manifest.hpp"

namespace ostrel::service::testing {

inline const std::string kTestArtifactSha256 = std::string(64, 'a');
inline const std::string kTestSignerThumbprint = std::string(40, 'b');

// Job "job-1", release "rel-1", version "0.3.0" of "windows-x86_64" on
// "stable", with the artifact digest and signer above.
core::agent_update::UpdateManifest test_update_manifest();

}  // namespace ostrel::service::testing
