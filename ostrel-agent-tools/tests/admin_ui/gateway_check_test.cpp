// The Gateway check against the test control plane, whose two names
// "127.0.0.1" and "localhost" serve as two Gateways: the report's lines for
// a healthy candidate, another role on /health, a replayed answer and a
// lower revision, the typed candidate, and what the check leaves on disk.
#include "admin_ui/gateway_check.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "admin_ui/agent_status.hpp"
#include "ostrel/platform/file_system.hpp"
#include "policy/gateway_selection.hpp"
#include "provisioned_service.hpp"
#include "temp_dir.hpp"

namespace ostrel::admin_ui {
namespace {

namespace fs = std::filesystem;
namespace gp = core::gateway_policy;
using Json = nlohmann::json;

const std::string kToken = "agent-token.0123456789_abcdefghijklmnop";
constexpr const char* kPolicyRoute = "POST /api/v2/agents/:device_id/gateway-policy";

std::vector<std::string> lines_of(const std::string& report) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = report.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(report.substr(start, end - start));
  }
  lines.push_back(report.substr(start));
  return lines;
}

// The files of a data directory by name and bytes, for "nothing changed".
std::map<std::string, std::string> files_of(const fs::path& directory) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), directory).string()] = testing::read_file(entry.path());
  }
  return files;
}

class GatewayCheck : public testing::ProvisionedServiceTest {
 protected:
  void SetUp() override {
    provision({}, false);
    ASSERT_TRUE(testing::trust_control_plane(*plane_).ok());
    const std::string port = std::to_string(plane_->port());
    ip_ = "https://127.0.0.1:" + port;
    name_ = "https://localhost:" + port;
  }

  // The agent as enrollment leaves it: its key and an agent token the control
  // plane seals answers for.
  void enroll() {
    auto credentials = core::AgentCredentials::open(install_.data_directory);
    ASSERT_TRUE(credentials.ok()) << credentials.error().message();
    ASSERT_TRUE(credentials->store_agent_token(kToken).ok());
    agent_key_ = credentials->e2e_public_key();
    ASSERT_TRUE(plane_->set_state(Json{{"agent_public_key", agent_key_}}.dump()).ok());
  }

  void set_policy(std::uint64_t revision) {
    const Json gateways = Json::array({{{"id", "gw-ip"}, {"public_url", ip_}, {"priority", 10}, {"enabled", true}},
                                       {{"id", "gw-name"}, {"public_url", name_ + "/"}, {"priority", 20},
                                        {"enabled", true}},
                                       {{"id", "gw-off"}, {"public_url", "https://off.invalid"}, {"priority", 30},
                                        {"enabled", false}}});
    policy_ = {{"schema_version", 1}, {"revision", revision}, {"gateways", gateways}};
    ASSERT_TRUE(plane_->set_state(Json{{"gateway_policy", policy_}}.dump()).ok());
  }

  // The service's start-up selection, which stores the policy it accepts.
  void select_as_the_service() {
    auto context = gateway_check_context(install_.device_id);
    ASSERT_TRUE(context.ok()) << context.error();
    core::HttpHeartbeatTransport transport;
    auto verifier = core::AdminMessageVerifier::create(plane_->admin_signing_key_id(),
                                                       plane_->admin_signing_public_key(), install_.device_id);
    auto selected = gp::resolve_startup_gateway_with_health(
        *install_.environment_value("OSTREL_CONTROL_ENDPOINT"), install_.device_id, plane_->admin_signing_key_id(),
        plane_->admin_signing_public_key(), install_.data_directory, context->credentials, **verifier, transport,
        [](std::string_view origin) { return gp::gateway_health(origin); },
        [] { return Result<std::optional<gp::GatewayPolicy>, std::string>(std::nullopt); },
        *core::system_clocks().wall);
    ASSERT_TRUE(selected.ok()) << selected.error();
    ASSERT_TRUE(plane_->reset().ok());
    ASSERT_TRUE(plane_->set_state(Json{{"agent_public_key", agent_key_}, {"gateway_policy", policy_}}.dump()).ok());
  }

  Result<std::string, std::string> check(std::string_view typed, std::uint16_t priority = 100) {
    return check_signed_gateway_candidates(typed, install_.device_id, priority);
  }

  std::string ip_;
  std::string name_;
  std::string agent_key_;
  Json policy_;
};

TEST_F(GatewayCheck, ContextFailsWithoutCredentialsAndCreatesNoKey) {
  const fs::path key = install_.data_directory / "agent-hpke-key.json";
  fs::remove(key);
  auto context = gateway_check_context(install_.device_id);
  ASSERT_FALSE(context.ok());
  EXPECT_EQ(context.error(), "protected device credentials could not be opened");
  EXPECT_FALSE(fs::exists(key));

  EnvironmentList list = environment_of(install_.environment);
  remove_env(list, "OSTREL_ADMIN_HPKE_KEY_ID");
  EXPECT_EQ(gateway_check_context(list, install_.device_id, unix_time_ms()).error(),
            "pinned Admin HPKE key ID is missing");
  list = environment_of(install_.environment);
  set_env(list, "OSTREL_ADMIN_HPKE_DESCRIPTOR_B64", "not base64!");
  EXPECT_EQ(gateway_check_context(list, install_.device_id, unix_time_ms()).error(),
            "signed Admin HPKE descriptor encoding is invalid");
  list = environment_of(install_.environment);
  set_env(list, "OSTREL_ADMIN_HPKE_KEY_ID", "hpke-another");
  EXPECT_EQ(gateway_check_context(list, install_.device_id, unix_time_ms()).error(),
            "signed Admin HPKE descriptor does not match the configured key");
  // The descriptor is bound to this device: for another it does not verify.
  EXPECT_EQ(gateway_check_context(environment_of(install_.environment), "another-device", unix_time_ms()).error(),
            "signed Admin HPKE descriptor verification failed");
  // Long after its expiry.
  EXPECT_EQ(gateway_check_context(environment_of(install_.environment), install_.device_id, ~0ull >> 2).error(),
            "signed Admin HPKE descriptor verification failed");
}

TEST_F(GatewayCheck, TypedCandidateWithoutPolicyThenThePolicyCandidatesLineByLine) {
  enroll();
  set_policy(5);
  auto none = check("  ");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "No signed Gateway policy is cached. Enter a Gateway URL to check it.");
  for (const char* bad : {"http://127.0.0.1", "https://user@127.0.0.1", "https://127.0.0.1/path", "https://a?b"}) {
    EXPECT_EQ(check(bad).error(),
              "Manual candidate must be an HTTPS origin without credentials, path, query, or fragment.")
        << bad;
  }

  // No cached policy: known revision 0, so the typed Gateway passes.
  auto typed = check(" " + ip_ + "// ", 7);
  ASSERT_TRUE(typed.ok()) << typed.error();
  EXPECT_EQ(lines_of(*typed),
            (std::vector<std::string>{"No cached Admin policy; checking the manual Gateway only", "Local override: none",
                                      "manual-check · priority 7 · TLS/Gateway passed · Admin roundtrip passed · rev 5",
                                      "  pinned Admin signature and device-bound policy roundtrip succeeded",
                                      "Last authenticated heartbeat: service stopped"}));
  auto seen = plane_->requests(kPolicyRoute);
  ASSERT_TRUE(seen.ok());
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ(Json::parse(seen->at(0).opened)["payload"], (Json{{"known_revision", 0}}));
  EXPECT_FALSE(fs::exists(install_.data_directory / "gateway-policy.json")) << "a received policy is not stored";

  select_as_the_service();
  const auto before = files_of(install_.data_directory);
  // gw-ip answers /health as another role; gw-name's Admin answers an older
  // revision; gw-off is not contacted. Then gw-ip passes and gw-name's answer
  // is the same envelope again, which the check's verifier has seen.
  ASSERT_TRUE(plane_->script("GET /health", R"([{"json": {"status": "ok", "role": "admin"}}])").ok());
  ASSERT_TRUE(plane_->script(kPolicyRoute, R"([{"mode": "lower"}, {}, {"mode": "replay"}])").ok());
  auto report = check("");
  ASSERT_TRUE(report.ok()) << report.error();
  EXPECT_EQ(lines_of(*report),
            (std::vector<std::string>{
                "Admin-signed policy revision 5", "Local override: none",
                "Last startup selection: gw-ip · " + ip_ + " · Admin policy/bootstrap",
                "gw-ip · priority 10 · TLS/Gateway failed · Admin roundtrip not reached",
                "  normal TLS certificate validation or Gateway health failed",
                "gw-name · priority 20 · TLS/Gateway passed · Admin roundtrip failed",
                "  authenticated Admin returned a policy older than the local revision",
                "gw-off · priority 30 · disabled (not probed)", "Last authenticated heartbeat: service stopped"}));

  auto replayed = check(name_ + "/");  // listed already: not checked twice
  ASSERT_TRUE(replayed.ok()) << replayed.error();
  const auto lines = lines_of(*replayed);
  ASSERT_EQ(lines.size(), 9u) << *replayed;
  EXPECT_EQ(lines[3], "gw-ip · priority 10 · TLS/Gateway passed · Admin roundtrip passed · rev 5");
  EXPECT_EQ(lines[5], "gw-name · priority 20 · TLS/Gateway passed · Admin roundtrip failed");
  EXPECT_TRUE(lines[6].starts_with("  Gateway health passed; authenticated Admin roundtrip failed: Admin Gateway "
                                   "policy signature rejected: "))
      << lines[6];
  EXPECT_EQ(files_of(install_.data_directory), before) << "the check changes nothing on disk";
}

TEST_F(GatewayCheck, TheOverrideLineAndAnExpiredOverrideRemoved) {
  enroll();
  set_policy(2);
  const std::uint64_t now = unix_time_ms();
  ASSERT_TRUE(core::gateway_override::set_local_override(install_.data_directory, name_,
                                                         now + 23 * 3'600'000 + 1'800'000, now)
                  .ok());
  auto report = check(ip_);
  ASSERT_TRUE(report.ok()) << report.error();
  EXPECT_EQ(lines_of(*report)[1], "Local override: " + name_ + " · expires in about 23 hour(s)");

  // An expired file is removed by the read, as the service's reader does.
  testing::write_file(install_.data_directory / "gateway-override.json",
                      R"({"version": 1, "public_url": ")" + name_ + R"(", "expires_at_ms": 5})");
  report = check(ip_);
  ASSERT_TRUE(report.ok()) << report.error();
  EXPECT_EQ(lines_of(*report)[1], "Local override: none");
  EXPECT_FALSE(fs::exists(install_.data_directory / "gateway-override.json"));

  // A damaged one ends the whole check, and stays.
  testing::write_file(install_.data_directory / "gateway-override.json", R"({"version": 2})");
  EXPECT_EQ(check(ip_).error(), "stored local Gateway override is invalid");
  EXPECT_TRUE(fs::exists(install_.data_directory / "gateway-override.json"));
}

}  // namespace
}  // namespace ostrel::admin_ui
