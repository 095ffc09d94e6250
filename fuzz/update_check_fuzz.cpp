// The opened plaintext of an update check on any bytes: the answer record,
// and a manifest body read from it through the eight rules. A manifest that
// passes names exactly its content-addressed package.
#include "base/json_reader.hpp"
#include "fuzz_support.hpp"
#include "update/agent_update/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace au = ostrel::core::agent_update;
  namespace json = ostrel::core::json;
  const auto text = ostrel::fuzz::as_text(data, size);
  auto value = json::parse(text);
  if (!value) return 0;
  if (auto response = au::read_update_check_response(*value); response && response->manifest) {
    (void)response->manifest->to_compact_text();
  }
  // The same text as a manifest body (what "body" of a verified payload holds).
  auto manifest = au::read_update_manifest(*value);
  if (!manifest) return 0;
  for (std::uint64_t now : {std::uint64_t{0}, manifest->manifest_expires_at_ms, UINT64_MAX}) {
    if (auto valid = au::validate_manifest(*manifest, au::kUpdatePlatform, now); valid) {
      OSTREL_FUZZ_CHECK(au::valid_update_identifier(manifest->job_id));
      OSTREL_FUZZ_CHECK(manifest->artifact.size_bytes >= 1 && manifest->artifact.size_bytes <= au::kMaxArtifactBytes);
      const std::string stem = "/artifacts/sha256-" + manifest->artifact.sha256;
      OSTREL_FUZZ_CHECK(manifest->artifact.url == stem + ".zip" || manifest->artifact.url == stem + ".msi");
      OSTREL_FUZZ_CHECK(!au::is_msi_artifact(manifest->artifact) || manifest->artifact.signer_thumbprint);
    }
  }
  return 0;
}
