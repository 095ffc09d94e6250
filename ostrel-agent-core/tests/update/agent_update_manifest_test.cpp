#include "update/agent_update/manifest.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/json_reader.hpp"

namespace ostrel::core::agent_update {
namespace {

constexpr std::uint64_t kNow = 1'765'000'000'000;
const std::string kSha = std::string(64, 'a');

UpdateManifest zip_manifest() {
  UpdateManifest m;
  m.job_id = "job-1.a_b";
  m.release_id = "rel-1";
  m.version = "2.0.1";
  m.platform = "windows-x86_64";
  m.channel = "stable";
  m.artifact = {"/artifacts/sha256-" + kSha + ".zip", 1000, kSha, std::nullopt};
  m.manifest_expires_at_ms = kNow + 60'000;
  m.report_seq_ack = 0;
  return m;
}

UpdateManifest msi_manifest() {
  UpdateManifest m = zip_manifest();
  m.artifact.url = "/artifacts/sha256-" + kSha + ".msi";
  m.artifact.signer_thumbprint = std::string(40, 'F');
  return m;
}

TEST(ManifestRules, EachRuleInItsOrder) {
  struct Case {
    const char* name;
    std::function<UpdateManifest()> make;
    std::string_view error;  // empty: valid
  };
  const std::string upper = std::string(64, 'A');
  const Case cases[] = {
      {"zip", zip_manifest, ""},
      {"msi", msi_manifest, ""},
      {"job id of 128", [] { auto m = zip_manifest(); m.job_id = std::string(128, 'j'); return m; }, ""},
      {"job id of 129", [] { auto m = zip_manifest(); m.job_id = std::string(129, 'j'); return m; }, kManifestIdentityInvalid},
      {"job id with /", [] { auto m = zip_manifest(); m.job_id = "a/b"; return m; }, kManifestIdentityInvalid},
      {"empty release", [] { auto m = zip_manifest(); m.release_id = ""; return m; }, kManifestIdentityInvalid},
      {"version 2.0.1-rc1", [] { auto m = zip_manifest(); m.version = "2.0.1-rc1"; return m; }, kManifestIdentityInvalid},
      {"version empty", [] { auto m = zip_manifest(); m.version = ""; return m; }, kManifestIdentityInvalid},
      {"version 1..2", [] { auto m = zip_manifest(); m.version = "1..2"; return m; }, kManifestIdentityInvalid},
      {"version .1", [] { auto m = zip_manifest(); m.version = ".1"; return m; }, kManifestIdentityInvalid},
      {"version 1.", [] { auto m = zip_manifest(); m.version = "1."; return m; }, kManifestIdentityInvalid},
      {"version of 65", [] { auto m = zip_manifest(); m.version = std::string(65, '1'); return m; }, kManifestIdentityInvalid},
      {"other platform", [] { auto m = zip_manifest(); m.platform = "windows-arm64"; return m; }, kManifestPlatformMismatch},
      {"candidate", [] { auto m = zip_manifest(); m.channel = "candidate"; return m; }, ""},
      {"beta", [] { auto m = zip_manifest(); m.channel = "beta"; return m; }, kManifestPlatformMismatch},
      {"expires now", [] { auto m = zip_manifest(); m.manifest_expires_at_ms = kNow; return m; }, ""},
      {"expired", [] { auto m = zip_manifest(); m.manifest_expires_at_ms = kNow - 1; return m; }, kManifestExpired},
      {"size 0", [] { auto m = zip_manifest(); m.artifact.size_bytes = 0; return m; }, kArtifactSizeInvalid},
      {"size 2 GiB", [] { auto m = zip_manifest(); m.artifact.size_bytes = 2147483648; return m; }, ""},
      {"size 2 GiB + 1", [] { auto m = zip_manifest(); m.artifact.size_bytes = 2147483649; return m; }, kArtifactSizeInvalid},
      {"digest of 63", [] { auto m = zip_manifest(); m.artifact.sha256.pop_back(); return m; }, kArtifactDigestInvalid},
      {"digest not hex", [] { auto m = zip_manifest(); m.artifact.sha256[5] = 'g'; return m; }, kArtifactDigestInvalid},
      {"upper digest, upper URL", [&] { auto m = zip_manifest(); m.artifact.sha256 = upper;
         m.artifact.url = "/artifacts/sha256-" + upper + ".zip"; return m; }, ""},
      {"upper digest, lower URL", [&] { auto m = zip_manifest(); m.artifact.sha256 = upper; return m; }, kArtifactUrlInvalid},
      {"other path", [] { auto m = zip_manifest(); m.artifact.url = "/files/x.zip"; return m; }, kArtifactUrlInvalid},
      {"exe", [] { auto m = zip_manifest(); m.artifact.url = "/artifacts/sha256-" + kSha + ".exe"; return m; }, kArtifactUrlInvalid},
      {"msi without thumbprint", [] { auto m = msi_manifest(); m.artifact.signer_thumbprint.reset(); return m; }, kThumbprintInvalid},
      {"msi thumbprint of 39", [] { auto m = msi_manifest(); m.artifact.signer_thumbprint = std::string(39, 'a'); return m; }, kThumbprintInvalid},
      {"msi thumbprint of 41", [] { auto m = msi_manifest(); m.artifact.signer_thumbprint = std::string(41, 'a'); return m; }, kThumbprintInvalid},
      {"zip with a bad thumbprint", [] { auto m = zip_manifest(); m.artifact.signer_thumbprint = "x"; return m; }, ""},
      {"first rule wins", [] { auto m = msi_manifest(); m.job_id = ""; m.manifest_expires_at_ms = 0; return m; }, kManifestIdentityInvalid},
  };
  for (const Case& c : cases) {
    auto result = validate_manifest(c.make(), kUpdatePlatform, kNow);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error();
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
  }
}

TEST(ManifestRecords, BodyReadingAndTheCheckAnswer) {
  const std::string artifact = R"({"url":"/u","size_bytes":3,"sha256":"s","extra":1})";
  const std::string base = R"("job_id":"j","release_id":"r","version":"1","platform":"p","channel":"c",)"
                           R"("manifest_expires_at_ms":9,"report_seq_ack":4,"artifact":)" + artifact;
  auto parsed = json::parse("{" + base + "}");
  auto manifest = read_update_manifest(*parsed);
  ASSERT_TRUE(manifest);
  EXPECT_FALSE(manifest->force_downgrade) << "absent reads false";
  EXPECT_FALSE(manifest->artifact.signer_thumbprint);
  EXPECT_EQ(manifest->report_seq_ack, 4u);
  EXPECT_TRUE(read_update_manifest(*json::parse("{" + base + R"(,"force_downgrade":true})"))->force_downgrade);
  for (const std::string& bad : {
           "{" + base + R"(,"force_downgrade":"yes"})",
           std::string(R"({"job_id":"j"})"),
           "{" + base.substr(0, base.find("\"artifact\"") - 1) + "}",
           "{" + base + R"(,"report_seq_ack":-1})",
       }) {
    auto value = json::parse(bad, {.duplicates = json::DuplicateKeys::kLastWins});
    ASSERT_TRUE(value) << bad;
    EXPECT_FALSE(read_update_manifest(*value)) << bad;
  }

  EXPECT_FALSE(read_update_check_response(*json::parse(R"({"manifest":null})"))->manifest);
  EXPECT_FALSE(read_update_check_response(*json::parse(R"({})"))->report_seq_ack);
  EXPECT_EQ(*read_update_check_response(*json::parse(R"({"report_seq_ack":7,"x":1})"))->report_seq_ack, 7u);
  auto with = read_update_check_response(
      *json::parse(R"({"manifest":{"version":2,"key_id":"k","payload_b64":"e30","signature_b64":"AA"}})"));
  ASSERT_TRUE(with && with->manifest);
  EXPECT_EQ(with->manifest->key_id, "k");
  for (const char* bad : {R"({"manifest":"text"})", R"({"manifest":{}})", R"({"report_seq_ack":7.5})",
                          R"({"report_seq_ack":"7"})", R"([])"}) {
    EXPECT_FALSE(read_update_check_response(*json::parse(bad))) << bad;
  }
}

TEST(ManifestRecords, ArtifactsAreEqualFieldForField) {
  const UpdateArtifact a = zip_manifest().artifact;
  UpdateArtifact b = a;
  EXPECT_EQ(a, b);
  b.signer_thumbprint = "";
  EXPECT_NE(a, b) << "an absent thumbprint equals only an absent one";
  b = a;
  b.sha256 = std::string(64, 'A');
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace ostrel::core::agent_update
