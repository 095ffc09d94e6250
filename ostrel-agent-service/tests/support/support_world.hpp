// A console session with a support runtime to test against: a host root,
// a data directory, the console user signed in, this test process placed as
// the capture helper (LocalSystem in the console session), an Agent policy
// in force with the remote-support settings a test asks for, and the
// runtime initialised. Grants are minted the way the Admin signs them
// (payload JSON built here, not by the agent's writers). Test thread only;
// the runtime is reset when the world goes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/sessions.hpp"
#include "policy/remote_agent_policy.hpp"
#include "support/admin_signing.hpp"
#include "support/agent_policy_documents.hpp"
#include "support_runtime/support_services.hpp"
#include "temp_dir.hpp"
#include "trust/secure_protocol.hpp"

namespace ostrel::testing {

inline constexpr const char* kSupportDevice = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
inline constexpr const char* kSupportSigningKeyId = "admin-signing-1";
inline constexpr std::uint64_t kPolicyRevision = 3;

// One "support_control" envelope as the Admin issues it; the defaults make a
// valid human-controlled grant of room "room-1" for the world's policy.
struct GrantSpec {
  std::string room_id = "room-1";
  std::uint64_t epoch = 1;
  std::uint64_t grant_revision = 1;
  std::string controller_kind = "human";
  std::optional<std::string> controller_session_id = std::string("media-session-1");
  std::optional<std::string> controller_connection_id = std::string("7");
  std::optional<std::string> ai_bridge_id;
  std::int64_t expires_in_ms = 600'000;  // from now
  std::optional<std::uint64_t> expires_at_ms;  // instead, when set
  std::uint64_t policy_revision = kPolicyRevision;
  bool require_local_confirmation = false;
  bool show_session_window_when_tray_active = false;
  nlohmann::json participants = nlohmann::json::array();
  // The payload around it.
  std::optional<std::string> session_id;  // default: room_id
  bool omit_session_id = false;
  bool omit_body = false;
  std::string kind = "support_control";
  std::optional<std::int64_t> payload_expires_in_ms;  // default: the grant's
  std::string message_id;                              // default: fresh
  // The grant object as JSON, changed by the test before it is signed.
  std::function<void(nlohmann::json&)> edit_body;
};

nlohmann::json participant(const std::string& id, const std::string& label, bool can_control = false,
                           const std::string& kind = "viewer");

class SupportWorld {
 public:
  struct Options {
    bool require_local_confirmation = false;
    bool show_session_window_when_tray_active = false;
    bool initialise = true;
  };
  SupportWorld() : SupportWorld(Options{}) {}
  explicit SupportWorld(Options options);
  ~SupportWorld();
  SupportWorld(const SupportWorld&) = delete;
  SupportWorld& operator=(const SupportWorld&) = delete;

  const std::filesystem::path& data_dir() const { return data_dir_; }
  std::filesystem::path room_path() const;
  const std::filesystem::path& host_root() const { return host_.root(); }
  const std::filesystem::path& program_data() const { return host_.program_data(); }
  const AdminSigner& signer() const { return signer_; }

  // Replaces the Agent policy in force.
  void write_policy(std::uint64_t revision, bool require_local_confirmation, bool show_session_window,
                    core::remote_agent_policy::TrayMode tray = core::remote_agent_policy::TrayMode::kEnabled);
  void remove_policy();

  // The signed envelope of `spec`, and the body it carries.
  core::SignedEnvelope grant(const GrantSpec& spec = {}) const;
  static nlohmann::json grant_body(const GrantSpec& spec);

  // The console session as the world set it up, and changes to it.
  const platform::sessions::Session& console() const { return console_; }
  void sign_in_as(std::uint32_t logon_low);  // the same user, another logon
  void sign_out();
  void restore_console();  // the console user as the world began
  // The binding active_user_binding gives now.
  std::optional<std::string> binding() const;

  // The support test peer (a second process on this state directory) with
  // `arguments`: started in `job`, or run to its end.
  Result<platform::StartedProcess, platform::IoError> start_peer(const std::vector<std::string>& arguments,
                                                                 platform::Job& job) const;
  struct PeerRun {
    std::uint32_t code = 0;
    std::string output;
  };
  PeerRun run_peer(const std::vector<std::string>& arguments) const;

 private:
  ScopedHostRoot host_;
  TempDir data_;
  std::filesystem::path data_dir_;
  AdminSigner signer_;
  platform::sessions::Session console_;
  std::unique_ptr<ScopedEnvironment> environment_;
  mutable std::uint64_t next_message_ = 1;
};

// Services whose parts a test replaces; unset parts are the real ones.
class TestServices : public service::support_runtime::SupportServices {
 public:
  std::function<std::uint64_t()> now;
  // A fake monotonic clock that sleeps advance, when set.
  core::FakeClock* monotonic = nullptr;
  std::function<std::optional<std::string>()> user_binding;
  std::function<Result<service::support_runtime::BarrierHold, std::string>(std::chrono::milliseconds)> barrier;
  std::function<Result<bool, std::string>(const service::support_runtime::UiScope&, std::string_view,
                                          std::string_view)>
      answer;
  std::function<void(service::support_runtime::AcceptancePhase)> on_phase;
  int barrier_calls = 0;
  int questions = 0;

  std::uint64_t now_ms() override { return now ? now() : SupportServices::now_ms(); }
  std::chrono::steady_clock::time_point monotonic_now() override {
    return monotonic ? monotonic->monotonic_now() : SupportServices::monotonic_now();
  }
  void sleep_for(std::chrono::milliseconds d) override {
    if (monotonic) {
      monotonic->clocks().sleeper->sleep_for(d);
    } else {
      SupportServices::sleep_for(d);
    }
  }
  std::optional<std::string> active_user_binding() override {
    return user_binding ? user_binding() : SupportServices::active_user_binding();
  }
  Result<service::support_runtime::BarrierHold, std::string> acquire_cua_barrier(
      std::chrono::milliseconds timeout) override {
    ++barrier_calls;
    return barrier ? barrier(timeout) : SupportServices::acquire_cua_barrier(timeout);
  }
  Result<bool, std::string> ask(const service::support_runtime::UiScope& scope, std::string_view digest,
                                std::string_view binding) override {
    ++questions;
    return answer ? answer(scope, digest, binding) : SupportServices::ask(scope, digest, binding);
  }
  void phase_started(service::support_runtime::AcceptancePhase phase) override {
    if (on_phase) on_phase(phase);
  }
};

// A window launcher that answers every question with the reply line of the
// support window's protocol; `decision` is "approve", "deny", ... The last
// request line is kept for the test.
struct ReplyLineWindow {
  std::string decision = "approve";
  bool echo_nonce = true;
  bool echo_digest = true;
  std::optional<std::string> raw_reply;  // sent as is instead
  std::function<void()> while_shown;     // runs while the "window" is up
  int launches = 0;
  std::string last_request_line;
  std::uint32_t last_session = 0;
  std::string last_binding;

  void install();
  static void uninstall();
};

}  // namespace ostrel::testing
