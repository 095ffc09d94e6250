// The console policy runtime of the real service: the capture helper that
// the service keeps in the console session fetches the Admin-signed console
// policy from its Gateway, caches it in console-policy.json and reports it,
// and delivers the desktop audit events of the operator's WebRTC session.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "console_session.hpp"
#include "control_plane.hpp"
#include "eventually.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "ostrel/platform/service_control.hpp"
#include "ostrel/platform/sessions.hpp"
#include "policy/remote_agent_policy_runtime.hpp"
#include "policy/remote_console_policy.hpp"
#include "provisioned_install.hpp"
#include "scoped_environment.hpp"
#include "temp_dir.hpp"
#include "trust/e2e_crypto.hpp"
#include "xvfb.hpp"

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;
namespace sc = platform::service_control;
namespace rcp = core::remote_console_policy;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kServiceName = "OstrelAgent";

class ServiceConsolePolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ControlPlane::start();
    ASSERT_TRUE(started) << started.error();
    plane_ = std::move(started).value();
    // Input on the login screen is allowed by the Agent policy, which input
    // admission follows; sessions start without the console user's approval.
    ASSERT_TRUE(plane_->control("POST", "/__test/agent-policy",
                                Json{{"revision", 3}, {"console", {{"allow_login_input", true}}}}.dump())
                    .ok());
    ASSERT_TRUE(set_console_policy(5, true, false));
    ProvisionOptions options;
    options.options_json = Json{{"environment", {{"SSL_CERT_FILE", plane_->ca_file()},
                                                 {"OSTREL_HEARTBEAT_INTERVAL_SECONDS", "5"}}},
                                {"frame_control_endpoint", plane_->origin() + "/api/v2"}}
                               .dump();
    auto install = provisioned_install(*plane_, options);
    ASSERT_TRUE(install) << install.error();
    install_ = std::move(install).value();
    auto key = core::AgentE2eKey::open(install_.data_directory);
    ASSERT_TRUE(key);
    ASSERT_TRUE(plane_->set_state(Json{{"agent_public_key", key->public_key_b64()}}.dump()));
    auto machine = provision_machine();
    ASSERT_TRUE(machine) << machine.error();
    ASSERT_TRUE(trust_control_plane(*plane_));

    auto xvfb = XvfbServer::start();
    ASSERT_TRUE(xvfb) << xvfb.error();
    xvfb_ = std::move(xvfb).value();
    use_console_session(signed_in_session(1, xvfb_->display()));
    auto painter = XPainter::open(xvfb_->display());
    ASSERT_TRUE(painter) << painter.error();
    (*painter)->quadrants(0, 0, xvfb_->width(), xvfb_->height());
    painter_ = std::move(painter).value();
  }

  void TearDown() override {
    if (created_) {
      (void)sc::stop_service(kServiceName, 60s);
      (void)sc::delete_service(kServiceName);
    }
  }

  bool set_console_policy(std::uint64_t revision, bool login, bool secure) {
    return plane_
        ->control("POST", "/__test/console-policy",
                  Json{{"revision", revision}, {"allow_login_input", login}, {"allow_secure_desktop_input", secure}}
                      .dump())
        .ok();
  }
  // The agent's status reports, oldest first.
  Json status_reports() {
    auto answer = plane_->control("GET", "/__test/console-policy");
    return answer ? Json::parse(*answer).value("status_reports", Json::array()) : Json::array();
  }
  std::optional<Json> report_of(std::uint64_t revision) {
    for (const Json& r : status_reports()) {
      if (r["report"]["desired_revision"] == revision) return r["report"];
    }
    return std::nullopt;
  }
  Json events() {
    auto answer = plane_->control("GET", "/__test/desktop-events?device_id=" + install_.device_id);
    return answer ? Json::parse(*answer).value("events", Json::array()) : Json::array();
  }
  std::optional<Json> event_where(const std::string& state) {
    for (const Json& e : events()) {
      if (e["event"]["state"] == state) return e["event"];
    }
    return std::nullopt;
  }
  // The revision of the console policy cached now, verified as the runtime
  // verifies its cache.
  std::optional<std::uint64_t> cached_revision() {
    auto record = core::remote_agent_policy::read_record(install_.data_directory / std::string(rcp::kCacheFileName),
                                                         rcp::kMaxCacheBytes);
    if (!record || !record->has_value()) return std::nullopt;
    auto verified = rcp::verify(**record, install_.device_id, plane_->admin_signing_key_id(),
                                plane_->admin_signing_public_key(), (*record)->accepted_at_ms);
    return verified ? std::optional<std::uint64_t>(verified->policy.revision) : std::nullopt;
  }

  std::string log() const {
    const auto path = platform::program_data_directory() / "Ostrel" / "agent.log";
    return fs::exists(path) ? read_file(path) : std::string();
  }
  bool logged(std::string_view text) const { return log().find(text) != std::string::npos; }
  Json eval(const std::string& js) {
    auto answer = plane_->control("POST", "/__test/browser/eval", Json{{"name", "op"}, {"js", js}}.dump());
    return answer ? Json::parse(*answer).value("value", Json()) : Json();
  }

  ScopedHostRoot host_;
  ScopedEnvironment env_{{{"OSTREL_HOST_ROOT", host_.root().string()}}};
  std::unique_ptr<ControlPlane> plane_;
  ProvisionedInstall install_;
  std::unique_ptr<XvfbServer> xvfb_;
  std::unique_ptr<XPainter> painter_;
  bool created_ = false;
};

TEST_F(ServiceConsolePolicy, DesktopEventsReachTheGatewayAndARefreshedPolicyIsCachedAndReported) {
  sc::ServiceConfig config;
  config.service_name = std::string(kServiceName);
  config.binary_path = (fs::path(OSTREL_BINARY_DIR) / "ostrel-agent-service" / "ostrel-agent-service-host").string();
  ASSERT_TRUE(sc::create_service(config));
  created_ = true;
  ASSERT_TRUE(sc::start_service(kServiceName));
  ASSERT_TRUE(eventually([&] { return logged("desktop capture helper started in console session 1"); }, 60s)) << log();

  // The helper's first refresh comes at once: the policy is cached and
  // reported (its effective values follow the Agent policy, which the
  // service may not have fetched yet).
  ASSERT_TRUE(eventually([&] { return report_of(5).has_value(); }, 60s)) << status_reports().dump() << log();
  EXPECT_EQ(cached_revision(), 5u);
  EXPECT_EQ((*report_of(5))["applied_revision"], 5);

  // An operator's session, admitted once the Agent policy is in force: the
  // desktop it streams is reported as an event.
  ASSERT_TRUE(eventually([&] { return fs::exists(install_.data_directory / core::remote_agent_policy::kCacheFileName); },
                         60s))
      << log();
  const auto opened = plane_->open_operator_page("op", "device_id=" + install_.device_id);
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(eventually([&] { return eval("window.session.frames.length > 5") == Json(true); }, 60s)) << log();
  ASSERT_TRUE(eventually([&] { return event_where("desktop").has_value(); }, 60s)) << events().dump() << log();
  const Json desktop = *event_where("desktop");
  EXPECT_EQ(desktop["session_id"], eval("window.session.sessionId"));
  EXPECT_EQ(desktop["input_available"], true);
  EXPECT_GE(desktop["generation"].get<std::uint64_t>(), 1u);
  EXPECT_GE(desktop["operator_connection_id"].get<std::uint64_t>(), 1u);

  // The workstation locks: the lock screen is reported, input there as the
  // Agent policy allows it.
  ASSERT_TRUE(platform::sessions::update_session_table([](platform::sessions::SessionTable& t) {
                t.find(1)->lock_flags = platform::sessions::kSessionStateLock;
                t.find(1)->input_desktop = u"Winlogon";
              }).ok());
  ASSERT_TRUE(eventually([&] { return event_where("locked").has_value(); }, 60s)) << events().dump() << log();
  EXPECT_EQ((*event_where("locked"))["input_available"], true);

  // A new revision is fetched at the next refresh, 30 s on: it replaces the
  // cache, and the report keeps the effective values of the Agent policy
  // where the console policy asks for others.
  ASSERT_TRUE(set_console_policy(6, false, true));
  ASSERT_TRUE(eventually([&] { return report_of(6).has_value(); }, 90s)) << status_reports().dump() << log();
  EXPECT_EQ(cached_revision(), 6u);
  const Json second = *report_of(6);
  EXPECT_EQ(second["allow_login_input"], false);
  EXPECT_EQ(second["allow_secure_desktop_input"], true);
  EXPECT_EQ(second["effective_login_input"], true);
  EXPECT_EQ(second["effective_secure_desktop_input"], false);
  EXPECT_EQ(second["secure_desktop_reason"], "admin_denied");
  // The operator page shows what the agent reported.
  EXPECT_TRUE(eventually([&] {
    return eval("window.consolePanel && window.consolePanel.last_status_report.report.applied_revision") == Json(6);
  }, 10s));
  EXPECT_FALSE(logged("console policy refresh failed")) << log();
  EXPECT_FALSE(logged("desktop audit")) << log();

  ASSERT_TRUE(sc::stop_service(kServiceName, 60s));
}

}  // namespace
}  // namespace ostrel::testing
