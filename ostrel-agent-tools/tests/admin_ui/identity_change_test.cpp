// The Admin identity confirmation against the test control plane and the
// real service host: the typed URL's two refusals, the fingerprint rule,
// No changing nothing, Yes rewriting ostrel-agent.json and the eight names
// with the service coming back connected, a version-2 installation refusing
// another origin, and the restore byte for byte when no heartbeat comes.
#include "admin_ui/identity_change.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "admin_ui/agent_status.hpp"
#include "admin_ui/service_environment.hpp"
#include "eventually.hpp"
#include "ostrel/platform/registry.hpp"
#include "provisioned_service.hpp"
#include "trust/e2e_crypto.hpp"

namespace ostrel::admin_ui {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// The configuration as the installation leaves it: pretty, keys sorted.
const char* const kConfig = R"({
  "defaults": {
    "capture_backend": "auto",
    "heartbeat_interval_seconds": 5
  },
  "device": {
    "id": "kept"
  },
  "enrollment": {},
  "provisioning_version": 2,
  "security": {
    "admin_hpke_key_id": "old",
    "minimum_protocol_version": 2
  },
  "server": {
    "address": "https://old.example"
  }
})";

TEST(FingerprintRule, NormalisedTextAgainstTheOfferedKey) {
  const std::string offered(64, 'A');
  EXPECT_EQ(normalize_fingerprint("aa:bB-cc 0x9z"), "AABBCC09");
  EXPECT_TRUE(identity_confirmation_satisfied(false, offered, ""));
  EXPECT_TRUE(identity_confirmation_satisfied(false, offered, " : - "));
  EXPECT_FALSE(identity_confirmation_satisfied(false, offered, "AB"));
  EXPECT_FALSE(identity_confirmation_satisfied(true, offered, ""));
  std::string typed;
  for (int i = 0; i < 32; ++i) typed += (i ? ":" : "") + std::string("aa");
  EXPECT_TRUE(identity_confirmation_satisfied(true, offered, typed));
  EXPECT_TRUE(identity_confirmation_satisfied(false, offered, typed));
}

TEST(TypedGatewayUrl, TwoRefusalsAndTheOriginKept) {
  struct Row {
    const char* typed;
    const char* url;  // empty: refused with `refusal`
    std::string_view refusal;
  };
  const Row rows[] = {
      {" https://gw.example:8443/// ", "https://gw.example:8443", {}},
      {"https://[::1]:9443", "https://[::1]:9443", {}},
      {"https://GW.Example", "https://GW.Example", {}},
      {"", "", kUrlUnparsable},
      {"gw.example", "", kUrlUnparsable},
      {"https://", "", kUrlUnparsable},
      {"https://gw.example:99999", "", kUrlUnparsable},
      {"https://gw .example", "", kUrlUnparsable},
      {"https://[::1", "", kUrlUnparsable},
      {"http://gw.example", "", kUrlNotOrigin},
      {"mailto:admin@gw.example", "", kUrlNotOrigin},
      {"https://user@gw.example", "", kUrlNotOrigin},
      {"https://user:pw@gw.example", "", kUrlNotOrigin},
      {"https://gw.example?x=1", "", kUrlNotOrigin},
      {"https://gw.example#top", "", kUrlNotOrigin},
      {"https://gw.example/api", "", kUrlNotOrigin},
      {"https:gw.example", "", kUrlNotOrigin},
      {"https://gw.example\\", "", kUrlNotOrigin},
  };
  for (const Row& row : rows) {
    auto parsed = parse_gateway_url(row.typed);
    if (*row.url) {
      ASSERT_TRUE(parsed.ok()) << row.typed;
      EXPECT_EQ(*parsed, row.url);
    } else {
      ASSERT_FALSE(parsed.ok()) << row.typed;
      EXPECT_EQ(parsed.error(), row.refusal) << row.typed;
    }
  }
}

class IdentityChange : public testing::ProvisionedServiceTest {
 protected:
  void install(const Json& options = Json::object()) {
    provision({{"OSTREL_HEARTBEAT_INTERVAL_SECONDS", "5"}}, true, options);
    ASSERT_TRUE(testing::trust_control_plane(*plane_).ok());
    ASSERT_TRUE(core::AgentE2eKey::open(install_.data_directory));
    testing::write_file(install_.data_directory / "ostrel-agent.json", kConfig);
    auto state = load_state();
    ASSERT_TRUE(state.ok()) << state.error();
    store_ui_state(*state);
    const std::string port = std::to_string(plane_->port());
    ip_ = "https://127.0.0.1:" + port;
    name_ = "https://localhost:" + port;
    // The first TLS connection of a process also reads the trust store.
    ASSERT_TRUE(testing::eventually([&] { return gateway_is_reachable(ip_) && gateway_is_reachable(name_); }, 60s));
  }
  void start_connected() {
    start_service();
    ASSERT_TRUE(testing::eventually([] { return heartbeat_status_is_connected(control_connection_status()); }, 120s))
        << control_connection_status() << service_output();
  }

  // What the change may touch, as bytes.
  struct Snapshot {
    std::vector<std::uint8_t> environment;
    std::string config;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
  };
  Snapshot snapshot() {
    return {encode_environment(*read_environment()), testing::read_file(install_.data_directory / "ostrel-agent.json")};
  }

  Status<std::string> apply(std::string_view url, std::string_view typed, bool yes, int* asked = nullptr) {
    return apply_url(url, typed, [&](std::string_view text) {
      if (asked) ++*asked;
      question_ = std::string(text);
      return yes;
    }, core::system_clocks());
  }

  void offer_stranger_key() {
    ASSERT_TRUE(plane_->script("GET /installer/admin-identity", R"([])",
                               R"({"mode": "identity", "signing": "stranger"})").ok());
  }
  std::string offered_fingerprint() {
    auto error = apply(ip_, "", false);
    const std::string lead = "Fingerprint confirmation did not match. Offered Admin signing key SHA-256 fingerprint: ";
    return error.ok() || !error.error().starts_with(lead) ? std::string() : error.error().substr(lead.size());
  }

  std::string ip_;
  std::string name_;
  std::string question_;
};

TEST_F(IdentityChange, RefusalsAndNoChangeNothing) {
  install();
  const Snapshot before = snapshot();
  EXPECT_EQ(apply("http://x.example", "", true).error(), kUrlNotOrigin);
  EXPECT_EQ(apply(ip_ + "/path", "", true).error(), kUrlNotOrigin);
  int asked = 0;
  // The pinned key is offered again: nothing typed goes on to the question,
  // a wrong fingerprint does not.
  EXPECT_EQ(apply(ip_, "", false, &asked).error(), kTrustChangeCancelled);
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(question_.starts_with("Accept the Admin identity and connect the device to " + ip_ + "?\n\n"))
      << question_;
  EXPECT_EQ(question_.find("WARNING"), std::string::npos);
  EXPECT_TRUE(apply(ip_, "00", true, &asked).error().starts_with("Fingerprint confirmation did not match."));
  EXPECT_EQ(asked, 1);

  // The Admin identity request carries the device id percent-encoded.
  auto seen = plane_->requests("GET /installer/admin-identity");
  ASSERT_TRUE(seen.ok());
  ASSERT_FALSE(seen->empty());
  EXPECT_EQ(seen->back().query_string, "device_id=" + install_.device_id);

  // A version-2 installation is bound to its record: another origin of the
  // same Admin, or another Admin key, is refused before anything changes.
  EXPECT_EQ(apply(name_, "", true, &asked).error(), kBoundInstallation);
  offer_stranger_key();
  const std::string stranger = offered_fingerprint();
  ASSERT_EQ(stranger.size(), 64u);
  EXPECT_NE(stranger, plane_->admin_signing_fingerprint());
  std::string typed;
  for (std::size_t i = 0; i < stranger.size(); i += 2) typed += (i ? ":" : "") + stranger.substr(i, 2);
  for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(apply(ip_, typed, true, &asked).error(), kBoundInstallation);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(IdentityChange, YesRewritesTheConfigurationAndTheServiceReconnects) {
  install();
  start_connected();
  const std::uint32_t pid = service_pid();
  ASSERT_TRUE(apply(ip_ + "/", "", true).ok()) << service_output();
  EXPECT_NE(service_pid(), pid);
  EXPECT_TRUE(heartbeat_status_is_connected(control_connection_status()));

  Json expected = Json::parse(kConfig);
  expected["server"]["address"] = ip_;
  auto bundle = plane_->control("GET", "/installer/admin-identity?device_id=" + install_.device_id);
  ASSERT_TRUE(bundle.ok());
  const Json offered = Json::parse(*bundle);
  for (const char* key : {"admin_signing_key_id", "admin_signing_public_key", "admin_hpke_key_id",
                          "admin_hpke_public_key"}) {
    expected["security"][key] = offered[key];
  }
  const std::string config = testing::read_file(install_.data_directory / "ostrel-agent.json");
  const Json written = Json::parse(config);
  EXPECT_EQ(written.size(), expected.size());
  EXPECT_EQ(written["server"], expected["server"]);
  EXPECT_EQ(written["device"], expected["device"]) << "members it does not set are kept";
  EXPECT_EQ(written["security"]["minimum_protocol_version"], 2);
  EXPECT_TRUE(written["security"]["admin_hpke_descriptor"].is_object());
  EXPECT_EQ(config, written.dump(2)) << "pretty with two blanks, every object's keys in order";

  const EnvironmentList list = *read_environment();
  EXPECT_EQ(env_value(list, "OSTREL_CONTROL_ENDPOINT"), ip_ + "/api/v2/agents/heartbeat");
  EXPECT_EQ(env_value(list, "OSTREL_FRAME_CONTROL_ENDPOINT"), ip_ + "/api/v2");
  EXPECT_EQ(env_value(list, "OSTREL_DEVICE_ID"), install_.device_id);
  EXPECT_EQ(env_value(list, "OSTREL_ADMIN_SIGNING_KEY_ID"), offered["admin_signing_key_id"].get<std::string>());
  EXPECT_EQ(env_value(list, "OSTREL_ADMIN_HPKE_PUBLIC_KEY"), offered["admin_hpke_public_key"].get<std::string>());
  EXPECT_TRUE(env_value(list, "OSTREL_ADMIN_HPKE_DESCRIPTOR_B64").has_value());
}

TEST_F(IdentityChange, NoHeartbeatRestoresBothByteForByte) {
  // A version-1 installation may move: to the other name with a key the
  // control plane does not sign with, so the restarted service never
  // connects.
  install({{"api_route", ""}});
  start_connected();
  const Snapshot before = snapshot();
  offer_stranger_key();
  const std::string stranger = offered_fingerprint();
  ASSERT_EQ(stranger.size(), 64u);
  const std::uint32_t pid = service_pid();
  auto applied = apply(name_, stranger, true);
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error(), "The new Admin configuration did not start the service. Previous configuration was restored.");
  EXPECT_TRUE(question_.find("\n\nWARNING: This is a different signing key.") != std::string::npos) << question_;
  EXPECT_EQ(snapshot(), before);
  EXPECT_NE(service_pid(), pid);
  EXPECT_NE(service_pid(), 0u) << "restarted once more on the old configuration";
}

}  // namespace
}  // namespace ostrel::admin_ui
