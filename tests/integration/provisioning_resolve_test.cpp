// Resolving provisioning files that the test control plane mints, in process
// and through the real provisioning tool: signed files against the key this
// build pins (the control plane signs with its private half), plain files
// with the live Admin identity bundle and each of its faults.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "base/https_get.hpp"
#include "base/json_reader.hpp"
#include "control_plane.hpp"
#include "ostrel/platform/environment.hpp"
#include "ostrel/platform/process.hpp"
#include "provisioning_config.hpp"
#include "temp_dir.hpp"
#include "trust/admin_identity.hpp"

namespace ostrel::provision {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

class ProvisioningAgainstControlPlane : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_cert_file_ = platform::get_env("SSL_CERT_FILE");
    auto started = ostrel::testing::ControlPlane::start();
    ASSERT_TRUE(started.ok()) << started.error();
    plane_ = std::move(started).value();
    platform::set_env("SSL_CERT_FILE", plane_->ca_file());
  }
  void TearDown() override {
    if (saved_cert_file_) {
      platform::set_env("SSL_CERT_FILE", *saved_cert_file_);
    } else {
      platform::unset_env("SSL_CERT_FILE");
    }
  }

  // A minted file's answer: {text, device_id, claim_nonce, ...}.
  Json mint(const Json& options) {
    auto body = plane_->control("POST", "/__control/provisioning-file", options.dump());
    EXPECT_TRUE(body.ok()) << (body.ok() ? "" : body.error());
    return body.ok() ? Json::parse(*body) : Json::object();
  }
  std::string outcome(const Json& options) {
    auto r = resolve_config(mint(options)["text"].get<std::string>());
    return r.ok() ? "accepted" : r.error();
  }
  void script_identity(const std::string& behaviour) {
    auto scripted = plane_->script("GET /installer/admin-identity", "[" + behaviour + "]");
    ASSERT_TRUE(scripted.ok()) << scripted.error();
  }
  std::vector<std::string> requested_device_ids() {
    std::vector<std::string> ids;
    auto seen = plane_->requests("GET /installer/admin-identity");
    EXPECT_TRUE(seen.ok());
    if (seen.ok()) {
      for (const auto& r : *seen) ids.push_back(r.query_string);
    }
    return ids;
  }

  std::unique_ptr<ostrel::testing::ControlPlane> plane_;
  std::optional<std::string> saved_cert_file_;
};

TEST_F(ProvisioningAgainstControlPlane, SignedFilesVerifyAgainstTheBuildPinnedKey) {
  if (plane_->provisioning_key_id().empty()) GTEST_SKIP() << "this build was given its pinned key: no private half";
  EXPECT_EQ(plane_->provisioning_key_id(), core::admin_signing_key_id(build_pinned_admin_signing_key()));
  struct Row {
    std::string name;
    Json options;
    std::string result;
  };
  const std::vector<Row> rows = {
      {"as minted", Json::object(), "accepted"},
      {"reordered and re-indented", {{"faults", {{"reorder", true}, {"indent", 3}}}}, "accepted"},
      {"a repeated member, the last one signed", {{"faults", {{"repeated_member", true}}}}, "accepted"},
      {"a value changed", {{"faults", {{"change_value", true}}}}, "provisioning config signature is invalid"},
      {"a member added", {{"faults", {{"add_member", true}}}}, "provisioning config signature is invalid"},
      {"a padded signature", {{"faults", {{"padded_signature", true}}}}, "provisioning config signature is invalid"},
      {"another key", {{"faults", {{"other_key_id", true}}}},
       "provisioning config signer does not match the MSI-pinned Admin key"},
      {"the signature twice", {{"faults", {{"repeated_wrapper", true}}}},
       "signed provisioning JSON is invalid or has unsupported fields"},
      {"a device id with a dot", {{"device_id", "device.1"}}, "provisioning settings failed validation"},
      {"an address with a path", {{"address", plane_->origin() + "/base"}}, "provisioning settings failed validation"},
      {"a descriptor for another device", {{"descriptor", {{"device_id", "someone-else"}}}},
       "Admin HPKE descriptor signature is invalid"},
      {"an expired descriptor", {{"descriptor", {{"expired", true}}}}, "Admin HPKE descriptor signature is invalid"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Json options = row.options;
    options["form"] = "signed";
    EXPECT_EQ(outcome(options), row.result);
  }
  // The signed path fetches nothing.
  EXPECT_TRUE(requested_device_ids().empty());

  auto resolved = resolve_config(mint({{"form", "signed"}, {"agent_id", " Lobby "}})["text"].get<std::string>());
  ASSERT_TRUE(resolved.ok()) << resolved.error();
  EXPECT_EQ(resolved->expected_admin_fingerprint, plane_->admin_signing_fingerprint());
  EXPECT_EQ(resolved->security.admin_hpke_key_id, plane_->admin_hpke_key_id());
  EXPECT_EQ(resolved->device.agent_id, std::optional<std::string>("Lobby"));
}

TEST_F(ProvisioningAgainstControlPlane, PlainFilesTakeTheLiveIdentityAndRefuseEachFault) {
  auto resolved = resolve_config(mint({{"version", 1}})["text"].get<std::string>());
  ASSERT_TRUE(resolved.ok()) << resolved.error();
  EXPECT_EQ(resolved->security.admin_signing_key_id, plane_->admin_signing_key_id());
  EXPECT_EQ(resolved->security.admin_hpke_public_key, plane_->admin_hpke_public_key());
  EXPECT_EQ(resolved->security.minimum_protocol_version, 2u);
  const Json v2 = mint({{"version", 2}});
  ASSERT_TRUE(resolve_config(v2["text"].get<std::string>()).ok());
  EXPECT_EQ(requested_device_ids(), (std::vector<std::string>{
                                        "device_id=device-1",
                                        "device_id=claim-" + v2["claim_nonce"].get<std::string>(),
                                    }));

  struct Row {
    std::string name;
    std::string behaviour;
    std::string result;
  };
  const std::vector<Row> rows = {
      {"the array form", R"({"mode":"identity","array_form":true})", "accepted"},
      {"a key nobody accepted", R"({"mode":"identity","signing":"stranger"})",
       "live Admin signing fingerprint does not match the accepted fingerprint"},
      {"a sixth member", R"({"mode":"identity","extra_member":true})", "Admin identity response was invalid"},
      {"no descriptor", R"({"mode":"identity","omit":"admin_hpke_descriptor"})", "Admin identity response was invalid"},
      {"a descriptor for another device", R"({"mode":"identity","descriptor_device":"elsewhere"})",
       "signed Admin HPKE descriptor is invalid for this device"},
      {"an expired descriptor", R"({"mode":"identity","descriptor":"expired"})",
       "signed Admin HPKE descriptor is invalid for this device"},
      {"a tampered descriptor", R"({"mode":"identity","descriptor":"tampered"})",
       "signed Admin HPKE descriptor is invalid for this device"},
      {"a descriptor of another kind", R"({"mode":"identity","descriptor":"other_kind"})",
       "signed Admin HPKE descriptor does not match its public key"},
      {"a 31-byte HPKE key", R"({"mode":"identity","hpke_key_bytes":31})",
       "Admin public identity fields are inconsistent"},
      {"a padded key id", R"({"mode":"identity","key_id":"padded"})", "Admin public identity fields are inconsistent"},
      {"404", R"({"status":404,"json":{"error":"no such device"}})", "could not fetch Admin identity over HTTPS"},
      {"500", R"({"status":500})", "could not fetch Admin identity over HTTPS"},
      {"a redirect", R"({"status":302,"headers":{"location":"/installer/admin-identity?device_id=device-1"}})",
       "could not fetch Admin identity over HTTPS"},
      {"a dropped connection", R"({"drop":true})", "could not fetch Admin identity over HTTPS"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    script_identity(row.behaviour);
    EXPECT_EQ(outcome({{"version", 1}}), row.result);
  }
  EXPECT_EQ(outcome({{"version", 1}, {"fingerprint", std::string(64, 'A')}}),
            "live Admin signing fingerprint does not match the accepted fingerprint");
}

TEST_F(ProvisioningAgainstControlPlane, TheFetchEncodesItsLabelAndEndsASlowAnswer) {
  // Every byte that is not unreserved travels percent-encoded, so the server
  // reads back exactly the label that was asked for.
  const std::string label = "claim a&b=c/\xC3\xA9";
  auto fetched =
      core::admin_identity::fetch_and_validate_admin_identity(plane_->origin() + "/", label,
                                                              plane_->admin_signing_fingerprint());
  ASSERT_TRUE(fetched.ok()) << fetched.error();
  EXPECT_EQ(requested_device_ids().back(), "device_id=claim%20a%26b%3Dc%2F%C3%A9");

  script_identity(R"({"delay_ms":4000})");
  const auto quick = [](std::string_view url) {
    return core::https_get(url, core::HttpsGetOptions{500ms, core::admin_identity::kMaxAdminIdentityBytes});
  };
  const auto started = std::chrono::steady_clock::now();
  auto slow = core::admin_identity::fetch_and_validate_admin_identity(
      plane_->origin(), "device-1", plane_->admin_signing_fingerprint(), quick, *core::system_clocks().wall);
  EXPECT_EQ(slow.error(), "could not fetch Admin identity over HTTPS");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST_F(ProvisioningAgainstControlPlane, TheSignerAndTheAgentComputeTheSameCanonicalBytes) {
  std::ifstream in(std::filesystem::path(OSTREL_SOURCE_DIR) / "tests/control-plane/test/canonical_vectors.json");
  std::vector<std::string> inputs;
  for (const auto& v : Json::parse(in)) inputs.push_back(v["input"].get<std::string>());
  inputs.push_back(R"({"__proto__":{"a":1},"constructor":[],"\u00e9":"\u2028","a":-1.25e-300})");
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input);
    auto theirs = plane_->control("POST", "/__control/canonical-payload", Json{{"text", input}}.dump());
    ASSERT_TRUE(theirs.ok()) << theirs.error();
    auto ours = canonical_payload(core::json::parse_document(input).value());
    ASSERT_TRUE(ours.ok());
    EXPECT_EQ(*ours, Json::parse(*theirs)["canonical"].get<std::string>());
  }
}

TEST_F(ProvisioningAgainstControlPlane, TheToolReportsWhatTheResolutionRefusesBeforeItInstalls) {
  ostrel::testing::TempDir dir;
  const auto file = dir.path() / "provisioning.json";
  ostrel::testing::write_file(file, mint({{"version", 1}, {"fingerprint", std::string(64, 'B')}})["text"]);
  platform::ProcessOptions options;
  options.executable = OSTREL_PROVISION_TOOL;
  options.arguments = {"install", "--config", file.string()};
  // Whatever it would write goes to a host root of its own.
  options.environment = std::vector<std::string>{"OSTREL_HOST_ROOT=" + (dir.path() / "host").string(),
                                                 "SSL_CERT_FILE=" + plane_->ca_file()};
  options.standard_error = platform::StdioSpec::pipe();
  auto started = platform::start_process(options);
  ASSERT_TRUE(started.ok());
  auto err = platform::BoundedPipeReader::start(std::move(started->stderr_pipe), 1 << 16);
  EXPECT_EQ(started->process.wait().code, 1u);
  EXPECT_EQ(err->join().bytes,
            "Ostrel provisioning failed: live Admin signing fingerprint does not match the accepted fingerprint\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "host")) << "nothing written";
}

}  // namespace
}  // namespace ostrel::provision
