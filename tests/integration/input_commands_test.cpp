// Signed input commands end to end: the real service (LocalSystem in session
// 0, under the service manager of a temp host root) polls the test control
// plane, verifies each command and relays it over the input relay pipe to
// the real capture worker (LocalSystem in the console session whose desktop
// is an Xvfb display), which injects with the capture bounds it publishes.
// The worker's capture helper is either this test process or, with a
// frame-control endpoint, the service's own capture helper streaming to a
// viewer in Chromium. An X client of the test sees what arrives; the control
// plane records the acknowledgements.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "capture/capture_worker_launch.hpp"
#include "console_session.hpp"
#include "control_plane.hpp"
#include "eventually.hpp"
#include "trust/e2e_crypto.hpp"
#include "input/input_broker/relay.hpp"
#include "ostrel/platform/desktop.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "ostrel/platform/named_pipe.hpp"
#include "ostrel/platform/registry.hpp"
#include "ostrel/platform/service_control.hpp"
#include "ostrel/platform/system_libraries.hpp"
#include "provisioned_service.hpp"
#include "policy/remote_agent_policy_runtime.hpp"
#include "temp_dir.hpp"
#include "xvfb.hpp"

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;
namespace sc = platform::service_control;
namespace sessions = platform::sessions;
namespace ib = core::input_broker;
using Json = nlohmann::json;
using Kind = XEventRecorder::Event::Kind;
using namespace std::chrono_literals;


std::string event_log() {
  const auto path = platform::program_data_directory() / "Ostrel" / "agent.log";
  return fs::exists(path) ? read_file(path) : std::string();
}

std::size_t count_in_log(std::string_view text) {
  const std::string log = event_log();
  std::size_t n = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

class InputCommandRun : public ProvisionedServiceTest {
 protected:
  // With a frame-control endpoint the service keeps a capture helper in the
  // console session, and that helper runs the capture worker.
  virtual bool through_capture_helper() const { return false; }

  void SetUp() override {
    start_control_plane();
    if (!through_capture_helper()) {
      provision({{"OSTREL_HEARTBEAT_INTERVAL_SECONDS", "5"}}, /*machine=*/false);
    } else {
      // An Agent policy that admits support without local confirmation: the
      // viewer's offer is admitted once the service has fetched it.
      ASSERT_TRUE(plane_->control("POST", "/__test/agent-policy",
                                  Json{{"revision", 3}, {"remote_support", {{"require_local_confirmation", false}}}}.dump())
                      .ok());
      provision({{"OSTREL_HEARTBEAT_INTERVAL_SECONDS", "5"}}, /*machine=*/true,
                {{"frame_control_endpoint", plane_->origin() + "/api/v2"}});
      ASSERT_TRUE(trust_control_plane(*plane_));
    }
    auto key = core::AgentE2eKey::open(install_.data_directory);
    ASSERT_TRUE(key);
    if (through_capture_helper()) {
      // The installation tool left the device key; the Admin knows it
      // already, so the first Agent policy is sealed to it.
      ASSERT_TRUE(plane_->set_state(Json{{"agent_public_key", key->public_key_b64()}}.dump()));
    }

    XvfbServer::Options screen;
    screen.width = 1280;
    screen.height = 800;
    auto xvfb = XvfbServer::start(screen);
    ASSERT_TRUE(xvfb) << xvfb.error();
    xvfb_ = std::move(xvfb).value();
    use_console_session(signed_in_session(1, xvfb_->display()));
    auto recorder = XEventRecorder::open(xvfb_->display(), XEventRecorder::KeyRepeat::kOff);
    ASSERT_TRUE(recorder) << recorder.error();
    recorder_ = std::move(recorder).value();
  }

  void TearDown() override {
    stop_relay();
    ProvisionedServiceTest::TearDown();
  }

  // Commands can be sealed to the agent once it has enrolled.
  void start_enrolled() {
    start_service();
    ASSERT_TRUE(eventually([&] { return state().contains("agent_public_key"); })) << event_log();
  }

  // A capture worker on `desktop`, launched by this process as its helper.
  // Its relay serves once it captures: the capture bounds it injects with
  // are those of its capture source.
  void start_relay(const std::string& desktop = "Default") {
    stop_relay();
    place_this_process(console_system_identity(1));
    service::CaptureWorkerLaunchRequest request;
    request.desktop_name = desktop;
    request.generation = ++generation_;
    service::CaptureWorkerLaunchOptions options;
    options.executable = fs::path(OSTREL_BINARY_DIR) / "ostrel-agent-service" / "ostrel-agent-service-host";
    auto launched = service::launch_desktop_capture_process(
        request, [] { return service::WakeOffer::kTaken; }, options);
    ASSERT_TRUE(launched) << launched.error();
    worker_.emplace(std::move(launched).value());
    service::CaptureWorkerDemand demand;
    demand.generation = generation_;
    demand.epoch = 1;
    demand.capture_revision = 1;
    demand.fps = 5;
    demand.enabled = true;
    ASSERT_TRUE(service::write_capture_worker_demand(worker_->control, demand).ok());
    ASSERT_TRUE(eventually([&] { return worker_->latest->take().has_value(); })) << event_log();
  }
  void stop_relay() {
    if (!worker_) return;
    worker_->control.close();
    if (worker_->process.wait_for(10s) != platform::WaitOutcome::kExited) (void)worker_->process.terminate(9);
    worker_->process.wait();
    worker_.reset();
  }

  // A key, a chord, a text of 128 UTF-16 units and pointer events, the
  // first commands of the run, are injected in queue order at the capture
  // bounds of the 1280x800 desktop.
  void expect_commands_reach_the_desktop() {
    const std::string text = std::string(119, 'q') + "\xC3\xA9\xF0\x9F\x98\x80\xE2\x82\xAC\xF0\x9F\x8E\x89" + "xyz";
    queue_command("key-down", {{"type", "key"}, {"virtual_key", 65}, {"pressed", true}});
    queue_command("key-up", {{"type", "key"}, {"virtual_key", 65}, {"pressed", false}});
    queue_command("chord", {{"type", "key_chord"}, {"virtual_keys", {16, 66}}});
    queue_command("text", {{"type", "text"}, {"text", text}});
    queue_command("click", {{"type", "mouse_button_at"}, {"button", "left"}, {"pressed", true}, {"x", 32768}, {"y", 32768}});
    queue_command("release", {{"type", "mouse_button"}, {"button", "left"}, {"pressed", false}});
    queue_command("wheel", {{"type", "mouse_scroll_at"}, {"delta_x", 0}, {"delta_y", 240}, {"x", 0}, {"y", 0}});
    wait_acks(7);
    const Json acks = commands_state()["acks"];
    for (const Json& a : acks) {
      EXPECT_EQ(a["payload"], ack(a["command_id"], "injected", nullptr)) << a.dump();
      EXPECT_EQ(a["session_id"], "session-1");
    }
    EXPECT_EQ(acks[3]["command_id"], "text") << "one at a time, in queue order";
    ASSERT_TRUE(recorder_->wait_for([](const auto& events) {
      std::size_t wheel = 0;
      for (const auto& e : events) wheel += e.kind == Kind::kButtonPress && e.button == 4 ? 1 : 0;
      return wheel >= 2;
    })) << recorder_->typed_text();
    EXPECT_EQ(recorder_->typed_text(), "aB" + text);
    bool clicked = false;
    for (const auto& e : recorder_->events()) {
      if (e.kind == Kind::kButtonPress && e.button == 1) {
        clicked = true;
        EXPECT_EQ(e.x, 640);
        EXPECT_EQ(e.y, 400);
      }
    }
    EXPECT_TRUE(clicked);
    EXPECT_EQ(count_in_log("input command text result=Injected ack=true"), 1u) << event_log();
  }

  Json state() {
    auto text = plane_->control("GET", "/__control/state");
    return text ? Json::parse(*text, nullptr, false) : Json();
  }
  Json commands_state() {
    auto text = plane_->control("GET", "/__test/input-commands");
    EXPECT_TRUE(text) << text.error();
    return text ? Json::parse(*text) : Json();
  }
  void queue(Json entry) {
    entry["device_id"] = install_.device_id;
    auto queued = plane_->control("POST", "/__test/input-commands/queue", entry.dump());
    ASSERT_TRUE(queued) << queued.error();
  }
  void queue_command(const std::string& id, Json input, Json faults = Json::object()) {
    queue(Json{{"command", {{"id", id}, {"session_id", "session-1"}, {"input", std::move(input)}}},
               {"faults", std::move(faults)}});
  }
  // Waits for `count` acknowledgements in all; the last one.
  Json wait_acks(std::size_t count) {
    Json acks;
    EXPECT_TRUE(eventually([&] {
      acks = commands_state()["acks"];
      return acks.size() >= count;
    })) << event_log();
    return acks.size() >= count ? acks[count - 1] : Json();
  }
  static Json ack(const std::string& id, const char* result, Json reason) {
    return Json{{"command_id", id}, {"session_id", "session-1"}, {"result", result}, {"reason", std::move(reason)}};
  }

  std::unique_ptr<XvfbServer> xvfb_;
  std::unique_ptr<XEventRecorder> recorder_;
  std::uint64_t generation_ = 0;
  std::optional<service::LaunchedCaptureWorker> worker_;
};

TEST_F(InputCommandRun, CommandsReachTheConsoleDesktopOrAreRejectedWithTheirReason) {
  start_relay();
  start_enrolled();

  expect_commands_reach_the_desktop();

  // The lock screen, and no console policy that allows input there.
  sessions::Session locked = signed_in_session(1, xvfb_->display());
  locked.lock_flags = sessions::kSessionStateLock;
  locked.input_desktop = u"Winlogon";
  use_console_session(locked);
  start_relay("Winlogon");
  queue_command("locked", {{"type", "key"}, {"virtual_key", 65}, {"pressed", true}});
  EXPECT_EQ(wait_acks(8)["payload"], ack("locked", "rejected", "unsupported_desktop"));

  // Back to the desktop: the lock screen's worker ends by itself, and
  // without a relay server the service retries for about 900 ms.
  use_console_session(signed_in_session(1, xvfb_->display()));
  ASSERT_EQ(worker_->process.wait_for(10s), platform::WaitOutcome::kExited);
  EXPECT_EQ(worker_->process.exit_status()->code, 0u);
  stop_relay();
  const auto queued_at = std::chrono::steady_clock::now();
  queue_command("nobody", {{"type", "key"}, {"virtual_key", 65}, {"pressed", true}});
  EXPECT_EQ(wait_acks(9)["payload"], ack("nobody", "rejected", "helper_unavailable"));
  EXPECT_GE(std::chrono::steady_clock::now() - queued_at, 900ms);

  // The secure attention sequence, raised by the service itself where the
  // machine's policy lets services generate it.
  namespace reg = platform::registry;
  const std::string policy_key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
  ASSERT_TRUE(platform::system_libraries::install_system_library(u"sas.dll"));
  std::size_t acked = 9;
  for (const auto& [value, raised] :
       std::vector<std::pair<std::optional<std::uint32_t>, bool>>{{std::nullopt, false}, {0, false}, {2, false}, {1, true}, {3, true}}) {
    if (value) {
      ASSERT_TRUE(reg::seed::dword_value(reg::RootKey::kLocalMachine, policy_key, "SoftwareSASGeneration", *value));
    }
    const std::string id = "sas-" + (value ? std::to_string(*value) : std::string("none"));
    queue_command(id, {{"type", "key_chord"}, {"virtual_keys", {17, 18, 46}}});
    EXPECT_EQ(wait_acks(++acked)["payload"],
              raised ? ack(id, "injected", nullptr) : ack(id, "rejected", "unsupported_desktop"))
        << id;
  }
  const auto calls = platform::system_libraries::send_sas_calls();
  ASSERT_EQ(calls.size(), 2u);
  auto service = sc::query_service_status(kServiceName);
  ASSERT_TRUE(service);
  EXPECT_EQ(calls[0], std::to_string(service->process_id) + " 0") << "raised by the service, not as a user";
}

class InputCommandRunThroughCaptureHelper : public InputCommandRun {
 protected:
  bool through_capture_helper() const override { return true; }

  Json eval(const std::string& js) {
    auto answer = plane_->control("POST", "/__test/browser/eval", Json{{"name", "op"}, {"js", js}}.dump());
    return answer ? Json::parse(*answer).value("value", Json()) : Json();
  }
};

TEST_F(InputCommandRunThroughCaptureHelper, CommandsReachTheDesktopThroughTheWorkerTheServicesHelperRuns) {
  start_service();
  ASSERT_TRUE(eventually([&] { return count_in_log("desktop capture helper started in console session 1") > 0; }, 60s))
      << event_log();
  ASSERT_TRUE(eventually([&] { return fs::exists(install_.data_directory / core::remote_agent_policy::kCacheFileName); },
                         60s))
      << event_log();
  // A viewer makes the helper's worker capture, and so publish the bounds
  // it injects with.
  const auto opened = plane_->open_operator_page("op");
  ASSERT_TRUE(opened) << opened.error();
  eval("window.startSession(" + Json{{"query", {{"device_id", install_.device_id}, {"support", "1"}}}}.dump() + ")");
  ASSERT_TRUE(eventually([&] { return eval("window.session.frames.length > 0") == Json(true); }, 60s)) << event_log();
  expect_commands_reach_the_desktop();
}

TEST_F(InputCommandRun, RefusedCommandsAreNeverAcknowledged) {
  start_relay();
  start_enrolled();
  const Json key = {{"type", "key"}, {"virtual_key", 65}, {"pressed", true}};
  const std::vector<std::pair<const char*, Json>> faults = {
      {"wrong key id", {{"envelope_key_id", "hpke-not-the-agent"}}},
      {"wrong device", {{"envelope_device_id", "another-device"}}},
      {"kind session_grant", {{"envelope_kind", "session_grant"}}},
      {"no session id", {{"omit_session_id", true}}},
      {"other session id", {{"payload_session_id", "session-2"}}},
      {"other expiry", {{"payload_expires_delta_ms", 1}}},
  };
  // Each refusal is followed by a good command, so that the failure back-off
  // never grows past its first step.
  int good = 0;
  for (const auto& [what, fault] : faults) {
    queue_command(std::string("refused-") + what, key, fault);
    queue_command("good-" + std::to_string(++good), key);
  }
  queue(Json{{"command", {{"id", std::string(129, 'i')}, {"input", key}}}});
  queue_command("good-" + std::to_string(++good), key);
  queue(Json{{"command", {{"id", "bad-event"}, {"input", {{"type", "key"}, {"virtual_key", 0}, {"pressed", true}}}}}});
  queue_command("good-" + std::to_string(++good), key);
  queue(Json{{"command", {{"id", "other-device"}, {"device_id", "another-device"}, {"input", key}}}});
  queue_command("good-" + std::to_string(++good), key);
  queue(Json{{"command", {{"id", ".."}, {"input", key}}}});
  queue_command("good-" + std::to_string(++good), key);
  queue(Json{{"redeliver", true}});  // the last good command again
  queue_command("good-" + std::to_string(++good), key);

  wait_acks(static_cast<std::size_t>(good));
  EXPECT_TRUE(eventually([&] { return commands_state()["queued"][install_.device_id] == 0; }));
  std::this_thread::sleep_for(500ms);
  const Json acks = commands_state()["acks"];
  ASSERT_EQ(acks.size(), static_cast<std::size_t>(good)) << acks.dump();
  for (std::size_t i = 0; i < acks.size(); ++i) {
    EXPECT_EQ(acks[i]["command_id"], "good-" + std::to_string(i + 1)) << acks.dump();
  }
  EXPECT_EQ(count_in_log("input command poll failed: command is addressed to a different device"), 4u) << event_log();
  EXPECT_EQ(count_in_log("input command poll failed: command id or session id is invalid"), 6u) << event_log();
  EXPECT_EQ(count_in_log("input command poll failed: administrator command signature rejected: signed message was "
                         "already processed"),
            1u);
}

TEST_F(InputCommandRun, ASquatterWithTheConsoleUsersTokenGetsNoCommand) {
  start_enrolled();
  // This process takes the pipe name between two server cycles, as a program
  // of the console user could, and answers every request as injected.
  place_this_process(console_user_identity(signed_in_session(1, xvfb_->display())));
  platform::named_pipe::PipeServerOptions options;
  options.sddl = "D:P(A;;GA;;;WD)";
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> heard{0};
  std::atomic<int> connections{0};
  std::thread squatter([&] {
    while (!stop) {
      auto server = platform::named_pipe::PipeServer::create(ib::kInputRelayPipeName, options);
      if (!server) return;
      auto pipe = server->connect(&stop);
      if (!pipe) return;
      ++connections;
      char buffer[1100];
      auto n = pipe->read(buffer, sizeof buffer, std::chrono::steady_clock::now() + 2s);
      if (n) heard += *n;
      const std::string forged = ib::encode_input_ack({"typed", "session-1", core::input_control::CommandResult::kInjected,
                                                       std::nullopt})
                                     .value();
      (void)pipe->write(forged);
    }
  });
  queue_command("typed", {{"type", "text"}, {"text", "my password"}});
  const Json a = wait_acks(1);
  core::request_stop(stop);
  squatter.join();
  EXPECT_EQ(a["payload"], ack("typed", "rejected", "helper_unavailable"));
  EXPECT_GE(connections.load(), 1) << "the service did open the pipe";
  EXPECT_EQ(heard.load(), 0u) << "and wrote nothing into it";
}

}  // namespace
}  // namespace ostrel::testing
