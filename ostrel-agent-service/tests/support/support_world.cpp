#include "support/support_world.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "base/clock.hpp"
#include "console_session.hpp"
#include "ostrel/platform/file_system.hpp"
#include "policy/remote_agent_policy_runtime.hpp"
#include "support_runtime/runtime_config.hpp"
#include "support_runtime/user_binding.hpp"
#include "support_runtime/windows_ui.hpp"

namespace ostrel::testing {

namespace rap = core::remote_agent_policy;
namespace sr = service::support_runtime;
using Json = nlohmann::json;

namespace {

std::uint64_t now_ms() { return core::unix_ms_saturating(std::chrono::system_clock::now()); }

std::uint64_t after(std::int64_t delta_ms) {
  const std::int64_t t = static_cast<std::int64_t>(now_ms()) + delta_ms;
  return t < 0 ? 0 : static_cast<std::uint64_t>(t);
}

}  // namespace

Json participant(const std::string& id, const std::string& label, bool can_control, const std::string& kind) {
  return Json{{"id", id}, {"label", label}, {"kind", kind}, {"can_control", can_control}};
}

SupportWorld::SupportWorld(Options options) : data_dir_(data_.path() / "data") {
  std::filesystem::create_directories(data_dir_);
  console_ = signed_in_session(1);
  use_console_session(console_);
  place_this_process(console_system_identity(console_.id));
  environment_ = std::make_unique<ScopedEnvironment>(std::vector<std::pair<std::string, std::optional<std::string>>>{
      {"OSTREL_DATA_DIRECTORY", drive_path(data_dir_)},
      {"OSTREL_DEVICE_ID", std::string(kSupportDevice)},
      {"OSTREL_ADMIN_SIGNING_KEY_ID", std::string(kSupportSigningKeyId)},
      {"OSTREL_ADMIN_SIGNING_PUBLIC_KEY", signer_.public_key_b64()}});
  write_policy(kPolicyRevision, options.require_local_confirmation, options.show_session_window_when_tray_active);
  sr::reset_runtime_for_testing();
  if (options.initialise) {
    auto initialised = sr::init(data_dir_, kSupportDevice, kSupportSigningKeyId, signer_.public_key_b64(),
                                sr::RuntimeHost::kCaptureHelper);
    EXPECT_TRUE(initialised.ok()) << initialised.error();
  }
}

SupportWorld::~SupportWorld() {
  ReplyLineWindow::uninstall();
  sr::reset_runtime_for_testing();
}

std::filesystem::path SupportWorld::room_path() const { return data_dir_ / "support-control.json"; }

void SupportWorld::write_policy(std::uint64_t revision, bool require_local_confirmation, bool show_session_window,
                                rap::TrayMode tray) {
  rap::ResolvedAgentPolicy policy = sample_agent_policy(revision);
  policy.effective.gateway.reset();
  policy.effective.tray.mode = tray;
  policy.effective.remote_support = {require_local_confirmation, show_session_window};
  const std::uint64_t now = now_ms();
  static_assert(std::string_view(kSupportSigningKeyId) == std::string_view(kPolicySigningKeyId));
  rap::Record record{now, signed_policy(signer_, policy, now, "policy-" + std::to_string(next_message_++),
                                        kSupportDevice)};
  write_policy_cache(data_dir_, record);
}

void SupportWorld::remove_policy() { std::filesystem::remove(data_dir_ / rap::kCacheFileName); }

Json SupportWorld::grant_body(const GrantSpec& s) {
  auto id = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json body = {{"schema_version", 1},
               {"room_id", s.room_id},
               {"epoch", s.epoch},
               {"grant_revision", s.grant_revision},
               {"controller_kind", s.controller_kind},
               {"controller_session_id", id(s.controller_session_id)},
               {"controller_connection_id", id(s.controller_connection_id)},
               {"ai_bridge_id", id(s.ai_bridge_id)},
               {"expires_at_ms", s.expires_at_ms.value_or(after(s.expires_in_ms))},
               {"policy_revision", s.policy_revision},
               {"require_local_confirmation", s.require_local_confirmation},
               {"show_session_window_when_tray_active", s.show_session_window_when_tray_active},
               {"participants", s.participants}};
  if (s.edit_body) s.edit_body(body);
  return body;
}

core::SignedEnvelope SupportWorld::grant(const GrantSpec& spec) const {
  Json body = grant_body(spec);
  const std::uint64_t now = now_ms();
  const std::uint64_t grant_expiry = body.is_object() && body["expires_at_ms"].is_number_unsigned()
                                         ? body["expires_at_ms"].get<std::uint64_t>()
                                         : after(spec.expires_in_ms);
  Json payload = {{"device_id", kSupportDevice},
                  {"message_id", spec.message_id.empty() ? "grant-" + std::to_string(next_message_++) : spec.message_id},
                  {"issued_at_ms", now},
                  {"expires_at_ms", spec.payload_expires_in_ms
                                        ? grant_expiry + static_cast<std::uint64_t>(*spec.payload_expires_in_ms -
                                                                                    spec.expires_in_ms)
                                        : grant_expiry},
                  {"kind", spec.kind}};
  if (!spec.omit_body) payload["body"] = body;
  if (!spec.omit_session_id) payload["session_id"] = spec.session_id.value_or(spec.room_id);
  return signer_.envelope(payload.dump(), kSupportSigningKeyId);
}

void SupportWorld::sign_in_as(std::uint32_t logon_low) {
  console_.logon_id = {logon_low, 0};
  use_console_session(console_);
}

void SupportWorld::restore_console() {
  console_ = signed_in_session(1);
  use_console_session(console_);
}

void SupportWorld::sign_out() {
  console_.user_name.clear();
  console_.user_sid.clear();
  console_.input_desktop = u"Winlogon";
  use_console_session(console_);
}

std::optional<std::string> SupportWorld::binding() const { return sr::windows_ui::active_user_binding(); }

Result<platform::StartedProcess, platform::IoError> SupportWorld::start_peer(const std::vector<std::string>& arguments,
                                                                           platform::Job& job) const {
  platform::ProcessOptions o;
  o.executable = OSTREL_SUPPORT_TEST_PEER;
  o.arguments = arguments;
  o.environment = std::vector<std::string>{"OSTREL_HOST_ROOT=" + host_.root().string(),
                                           "ProgramData=" + drive_path(host_.program_data()),
                                           "OSTREL_DATA_DIRECTORY=" + drive_path(data_dir_),
                                           std::string("OSTREL_DEVICE_ID=") + kSupportDevice,
                                           std::string("OSTREL_ADMIN_SIGNING_KEY_ID=") + kSupportSigningKeyId,
                                           "OSTREL_ADMIN_SIGNING_PUBLIC_KEY=" + signer_.public_key_b64()};
  o.standard_output = platform::StdioSpec::pipe();
  o.standard_error = platform::StdioSpec::parent();
  return platform::start_process(o, &job);
}

SupportWorld::PeerRun SupportWorld::run_peer(const std::vector<std::string>& arguments) const {
  auto job = platform::Job::create();
  EXPECT_TRUE(job.ok());
  if (!job.ok()) return {99, {}};
  auto started = start_peer(arguments, *job);
  EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().message);
  if (!started.ok()) return {99, {}};
  PeerRun run;
  char buffer[512];
  for (;;) {
    auto n = started->stdout_pipe.read(buffer, sizeof buffer);
    if (!n.ok() || *n == 0) break;
    run.output.append(buffer, *n);
  }
  run.code = started->process.wait().code;
  return run;
}

namespace {
ReplyLineWindow* g_window = nullptr;
}

void ReplyLineWindow::install() {
  g_window = this;
  sr::windows_ui::set_window_launcher_for_testing(
      [](const sr::windows_ui::WindowLaunch& launch) -> Result<std::string, std::string> {
        ReplyLineWindow& w = *g_window;
        ++w.launches;
        w.last_request_line = std::string(launch.request_line);
        w.last_session = launch.session_id;
        w.last_binding = std::string(launch.expected_binding);
        if (w.while_shown) w.while_shown();
        if (w.raw_reply) return *w.raw_reply;
        Json request = Json::parse(std::string(launch.request_line));
        Json reply = {{"decision", w.decision},
                      {"grant_digest", w.echo_digest ? request["grant_digest"].get<std::string>() : std::string(64, 'f')},
                      {"nonce", w.echo_nonce ? request["nonce"].get<std::string>() : std::string(32, '0')}};
        return reply.dump() + "\n";  // nlohmann sorts the keys, as the window does
      });
}

void ReplyLineWindow::uninstall() {
  sr::windows_ui::set_window_launcher_for_testing({});
  g_window = nullptr;
}

}  // namespace ostrel::testing
