// The agent status the window and its waits rely on: the configuration's
// identity with its refusals, the control connection's freshness rules, the
// version shown, the row health rule and the local facts (credentials,
// readiness marker) read from a data directory.
#include "admin_ui/agent_status.hpp"

#include <gtest/gtest.h>

#include "admin_ui/control_ids.hpp"
#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "temp_dir.hpp"
#include "update/agent_version.hpp"

namespace ostrel::admin_ui {
namespace {

// SHA-256 of 32 zero bytes.
constexpr std::string_view kZeroKeyFingerprint = "66687AADF862BD776C8FC18B8E9F8E20089714856EE233B3902A591D0D5F2925";

std::string key_of(std::size_t size) { return core::encoding::base64url_encode(std::string(size, '\0')); }

TEST(LoadState, RefusalsInOrderAndTheIdentity) {
  const std::vector<std::string> good = {"OSTREL_CONTROL_ENDPOINT=https://control.example:8443/api/v2/agents/heartbeat",
                                         "OSTREL_ADMIN_SIGNING_KEY_ID=ed25519-abc",
                                         "OSTREL_ADMIN_SIGNING_PUBLIC_KEY=" + key_of(32), "OSTREL_DEVICE_ID=dev-1"};
  auto state = state_from_environment(environment_of(good));
  ASSERT_TRUE(state.ok()) << state.error();
  EXPECT_EQ(state->origin, "https://control.example:8443");
  EXPECT_EQ(state->api_route, "/api/v2");
  EXPECT_EQ(state->device_id, "dev-1");
  EXPECT_EQ(state->admin_signing_key_id, "ed25519-abc");
  EXPECT_EQ(state->admin_key_fingerprint, kZeroKeyFingerprint);

  const auto without = [&](std::size_t index, std::optional<std::string> replacement = std::nullopt) {
    std::vector<std::string> entries = good;
    if (replacement) {
      entries[index] = *replacement;
    } else {
      entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(index));
    }
    return environment_of(entries);
  };
  const struct {
    const char* name;
    EnvironmentList list;
    std::string_view error;
  } refusals[] = {
      {"no endpoint", without(0), kNotProvisioned},
      {"the endpoint as a bare name", without(0, "OSTREL_CONTROL_ENDPOINT"), kNotProvisioned},
      {"an endpoint with a foreign route", without(0, "OSTREL_CONTROL_ENDPOINT=https://c.example/admin/agents/beat"),
       kUnsupportedUrl},
      {"a plain http endpoint", without(0, "OSTREL_CONTROL_ENDPOINT=http://c.example/agents/heartbeat"), kUnsupportedUrl},
      {"no key id", without(1), kAdminKeyMissing},
      {"no public key", without(2), kAdminKeyMissing},
      {"a key of 31 bytes", without(2, "OSTREL_ADMIN_SIGNING_PUBLIC_KEY=" + key_of(31)), kAdminKeyInvalid},
      {"a key of 33 bytes", without(2, "OSTREL_ADMIN_SIGNING_PUBLIC_KEY=" + key_of(33)), kAdminKeyInvalid},
      {"a padded key", without(2, "OSTREL_ADMIN_SIGNING_PUBLIC_KEY=" + key_of(32) + "="), kAdminKeyInvalid},
      {"no device id", without(3), kDeviceIdentityMissing},
  };
  for (const auto& c : refusals) {
    auto refused = state_from_environment(c.list);
    ASSERT_FALSE(refused.ok()) << c.name;
    EXPECT_EQ(refused.error(), c.error) << c.name;
  }
}

constexpr std::uint64_t kNow = 1'700'000'000'000;

TEST(ControlConnection, FreshnessBounds) {
  ConnectionFacts base;
  base.service_running = true;
  base.environment_readable = true;
  base.has_data_directory = true;
  base.now_ms = kNow;
  const auto with = [&](auto change) {
    ConnectionFacts facts = base;
    change(facts);
    return facts;
  };
  const struct {
    const char* name;
    ConnectionFacts facts;
    std::string text;
  } cases[] = {
      {"service not running", with([](ConnectionFacts& f) { f.service_running = false; f.heartbeat_at_ms = kNow; }),
       "service stopped"},
      {"no environment", with([](ConnectionFacts& f) { f.environment_readable = false; }), "unknown"},
      {"no data directory", with([](ConnectionFacts& f) { f.has_data_directory = false; }), "unknown"},
      {"no marker", base, "no successful heartbeat"},
      {"90 s old, default threshold", with([](ConnectionFacts& f) { f.heartbeat_at_ms = kNow - 90'000; }),
       "connected, last success 90s ago"},
      {"91 s old", with([](ConnectionFacts& f) { f.heartbeat_at_ms = kNow - 91'000; }), "stale, last success 91s ago"},
      {"remainder dropped", with([](ConnectionFacts& f) { f.heartbeat_at_ms = kNow - 90'999; }),
       "connected, last success 90s ago"},
      {"29 s ahead", with([](ConnectionFacts& f) { f.heartbeat_at_ms = kNow + 29'000; }),
       "connected, last success 0s ago"},
      {"30 s ahead", with([](ConnectionFacts& f) { f.heartbeat_at_ms = kNow + 30'000; }),
       "connected, last success 0s ago"},
      {"31 s ahead", with([](ConnectionFacts& f) { f.heartbeat_at_ms = kNow + 31'000; }), "invalid heartbeat time"},
      {"interval 2 gives 60 s", with([](ConnectionFacts& f) {
         f.heartbeat_at_ms = kNow - 61'000;
         f.interval_text = "2";
       }),
       "stale, last success 61s ago"},
      {"interval 400 gives 900 s", with([](ConnectionFacts& f) {
         f.heartbeat_at_ms = kNow - 900'000;
         f.interval_text = "400";
       }),
       "connected, last success 900s ago"},
      {"interval abc keeps 90 s", with([](ConnectionFacts& f) {
         f.heartbeat_at_ms = kNow - 91'000;
         f.interval_text = "abc";
       }),
       "stale, last success 91s ago"},
      {"config changed after the heartbeat", with([](ConnectionFacts& f) {
         f.heartbeat_at_ms = kNow - 1'000;
         f.config_modified_ms = kNow - 500;
       }),
       "stale after config change, last success 1s ago"},
      {"config changed before the heartbeat", with([](ConnectionFacts& f) {
         f.heartbeat_at_ms = kNow - 1'000;
         f.config_modified_ms = kNow - 2'000;
       }),
       "connected, last success 1s ago"},
      {"a clock before the epoch", with([](ConnectionFacts& f) {
         f.now_ms = 0;
         f.heartbeat_at_ms = 30'001;
       }),
       "invalid heartbeat time"},
      {"a heartbeat at the largest time", with([](ConnectionFacts& f) {
         f.now_ms = UINT64_MAX - 10;
         f.heartbeat_at_ms = UINT64_MAX;
       }),
       "connected, last success 0s ago"},
  };
  for (const auto& c : cases) EXPECT_EQ(connection_text(c.facts), c.text) << c.name;
}

TEST(ControlConnection, PureFreshnessAndConnectedPredicates) {
  EXPECT_TRUE(heartbeat_is_fresh(kNow, kNow - 60'000, 2, false, 0));
  EXPECT_FALSE(heartbeat_is_fresh(kNow, kNow - 61'000, 2, false, 0));
  EXPECT_TRUE(heartbeat_is_fresh(kNow, kNow - 900'000, 400, false, 0));
  EXPECT_FALSE(heartbeat_is_fresh(kNow, kNow + 30'001, 30, false, 0));
  EXPECT_FALSE(heartbeat_is_fresh(kNow, kNow - 1'000, 30, true, kNow - 999));
  EXPECT_TRUE(heartbeat_is_fresh(kNow, kNow - 1'000, 30, true, kNow - 1'000));
  EXPECT_EQ(heartbeat_threshold_seconds("+7"), 60u);
  EXPECT_EQ(heartbeat_threshold_seconds(" 7"), 90u);
  EXPECT_EQ(heartbeat_threshold_seconds(std::nullopt), 90u);

  EXPECT_TRUE(heartbeat_status_is_connected("connected, last success 0s ago"));
  EXPECT_FALSE(heartbeat_status_is_connected("connected"));
  EXPECT_FALSE(heartbeat_status_is_connected("Connected, last success 0s ago"));
  EXPECT_FALSE(heartbeat_status_is_connected("stale after config change, last success 1s ago"));
}

TEST(InstalledVersion, OnlyThreeNumberedPartsAreShown) {
  const std::string own(core::kAgentVersion);
  const struct {
    std::optional<std::string> marker;
    std::string shown;
  } cases[] = {{"1.4.20", "1.4.20"},
               {"0.0.0", "0.0.0"},
               {"1.2", own},
               {"1.2.3.4", own},
               {"1.2.x", own},
               {"1..3", own},
               {".1.2", own},
               {"1.2.", own},
               {"1.2.+3", own},
               {"11111111111.11111111111.11111111", "11111111111.11111111111.11111111"},
               {"11111111111.11111111111.111111111", own},
               {std::nullopt, own}};
  for (const auto& c : cases) EXPECT_EQ(displayed_version(c.marker), c.shown) << c.marker.value_or("(none)");
}

TEST(RowHealth, TheHealthyTextOfEachRow) {
  const struct {
    int id;
    std::string_view text;
    bool healthy;
  } cases[] = {
      {ids::kRowService, "Running", true},       {ids::kCardService, "running", true},
      {ids::kRowService, "Running ", false},     {ids::kRowService, "Stopped", false},
      {ids::kRowConsole, "available", true},     {ids::kCardConsole, "not available", false},
      {ids::kRowCredentials, "Enrolled", true},  {ids::kRowCredentials, "enrollment pending", false},
      {ids::kRowConnection, "connected,x", true}, {ids::kCardHeartbeat, "CONNECTED, last success 3s ago", true},
      {ids::kRowConnection, "connected,", true},  {ids::kRowConnection, "connected", false}, {ids::kRowConnection, "stale, last success 91s ago", false},
      {ids::kRowGateway, "reachable", true},     {ids::kRowGateway, "unreachable", false},
      {ids::kBanner, "running", false},          {ids::kVersionLine, "available", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_healthy_status(c.id, c.text), c.healthy) << c.id << " " << c.text;
}

TEST(ReadinessMarker, FieldsOfTheMarker) {
  const struct {
    std::string_view text;
    std::optional<std::uint64_t> heartbeat;
    std::optional<std::string> version;
  } cases[] = {
      {R"({"heartbeat_at_ms":1700000000000,"version":"1.2.3"})", 1'700'000'000'000, "1.2.3"},
      {R"({"heartbeat_at_ms":-1,"version":7})", std::nullopt, std::nullopt},
      {R"({"heartbeat_at_ms":1.5})", std::nullopt, std::nullopt},
      {R"({"heartbeat_at_ms":"12"})", std::nullopt, std::nullopt},
      {R"([1,2])", std::nullopt, std::nullopt},
      {"not json", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const ReadinessMarker marker = parse_readiness_marker(c.text);
    EXPECT_EQ(marker.heartbeat_at_ms, c.heartbeat) << c.text;
    EXPECT_EQ(marker.version, c.version) << c.text;
  }
}

class LocalFacts : public ::testing::Test {
 protected:
  std::filesystem::path data() const { return host_.program_data() / "OstrelControl" / "Agent"; }
  EnvironmentList environment() const {
    return environment_of({"OSTREL_DATA_DIRECTORY=" + testing::drive_path(data())});
  }
  testing::ScopedHostRoot host_;
};

TEST_F(LocalFacts, CredentialsByTheFilesThatExist) {
  std::filesystem::create_directories(data());
  EXPECT_EQ(credentials_text(fail(std::string("x"))), "unknown");
  EXPECT_EQ(credentials_text(environment_of({"X=1"})), "unknown");
  EXPECT_EQ(credentials_text(environment()), "missing");
  std::filesystem::create_directory(data() / "device-credential.json");
  EXPECT_EQ(credentials_text(environment()), "missing") << "a folder of that name is no credential";
  testing::write_file(data() / "enrollment-token.txt", "t");
  EXPECT_EQ(credentials_text(environment()), "enrollment pending");
  std::filesystem::remove(data() / "device-credential.json");
  testing::write_file(data() / "device-credential.json", "{}");
  EXPECT_EQ(credentials_text(environment()), "enrolled");
}

TEST_F(LocalFacts, TheMarkerIsReadOnlyAsABoundedRegularFile) {
  std::filesystem::create_directories(data() / "updates");
  EXPECT_EQ(heartbeat_marker_ms(data()), std::nullopt);
  testing::write_file(data() / "updates" / "ready.json", R"({"heartbeat_at_ms":42})");
  EXPECT_EQ(heartbeat_marker_ms(data()), 42u);
  testing::write_file(data() / "updates" / "ready.json",
                      R"({"heartbeat_at_ms":42,"pad":")" + std::string(kReadinessMarkerMaxBytes, 'x') + "\"}");
  EXPECT_EQ(heartbeat_marker_ms(data()), std::nullopt) << "over 32 KiB";
}

TEST(GatewayHealth, OnlyAGatewaysHealthDocument) {
  const struct {
    std::string_view body;
    bool healthy;
  } cases[] = {{R"({"status":"ok","role":"gateway"})", true},
               {R"({"status":"ok","role":"gateway","extra":1})", true},
               {R"({"status":"OK","role":"gateway"})", false},
               {R"({"status":"ok","role":"admin"})", false},
               {R"({"status":"ok"})", false},
               {R"(["ok","gateway"])", false}};
  for (const auto& c : cases) {
    auto value = core::json::parse(c.body);
    ASSERT_TRUE(value.ok()) << c.body;
    EXPECT_EQ(is_gateway_health(*value), c.healthy) << c.body;
  }
}

TEST(ConsoleAndServiceRows, Texts) {
  EXPECT_EQ(console_session_text(0xFFFFFFFF), "not available");
  EXPECT_EQ(console_session_text(1), "available");
  EXPECT_EQ(service_status_text(std::nullopt), "Unavailable");
  EXPECT_EQ(service_status_text(1), "Stopped");
  EXPECT_EQ(service_status_text(4), "Running");
  EXPECT_EQ(service_status_text(2), "Changing state");
  EXPECT_EQ(service_status_text(3), "Changing state");
}

}  // namespace
}  // namespace ostrel::admin_ui
