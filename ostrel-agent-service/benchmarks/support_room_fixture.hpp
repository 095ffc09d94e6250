// A signed-in console user, this process as the capture helper, an Agent
// policy in force and an approved support room of a human controller (the
// media session "media-session-5b1c9e", operator connection 17, epoch 3):
// the world of the peer-input gate, made once per benchmark run.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "bench_signer.hpp"
#include "ostrel/platform/environment.hpp"
#include "ostrel/platform/sessions.hpp"
#include "ostrel/platform/system_info.hpp"
#include "ostrel/platform/tokens.hpp"
#include "policy/remote_agent_policy_runtime.hpp"
#include "support_runtime/room_queries.hpp"
#include "support_runtime/runtime_config.hpp"
#include "support_runtime/stored_room.hpp"
#include "support_runtime/user_binding.hpp"
#include "temp_dir.hpp"

namespace ostrel::benchmarks {

namespace fs = std::filesystem;
namespace sr = ostrel::service::support_runtime;
namespace rap = ostrel::core::remote_agent_policy;
namespace sessions = ostrel::platform::sessions;
namespace tokens = ostrel::platform::tokens;
namespace encoding = ostrel::core::encoding;

inline void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "benchmark fixture failed: %s\n", what);
  std::abort();
}

inline constexpr const char* kDevice = "8f14e45f-ceea-467f-a0e6-0c2a1b7c9d31";
inline constexpr const char* kKeyId = "admin-signing-2026";

inline ostrel::core::SignedEnvelope signed_envelope(const Signer& signer, const std::string& payload) {
  ostrel::core::SignedEnvelope e;
  e.version = 2;
  e.key_id = kKeyId;
  e.payload_b64 = encoding::base64url_encode(payload);
  e.signature_b64 = encoding::base64url_encode(signer.sign(std::string("ostrel/admin/v2", 15) + '\0' + payload));
  return e;
}

// A signed-in console user, this process as the capture helper, an Agent
// policy in force and an approved room of a human controller.
struct Fixture {
  ostrel::testing::ScopedHostRoot host;
  ostrel::testing::TempDir data;
  Signer signer;
  std::uint64_t now = ostrel::core::unix_ms_saturating(std::chrono::system_clock::now());

  Fixture() {
    sessions::Session console;
    console.id = 1;
    console.user_name = u"alice";
    console.user_sid = "S-1-5-21-3623811015-3361044348-30300820-1013";
    console.logon_id = {0x0004d2a1, 0};
    console.input_desktop = u"Default";
    check(sessions::update_session_table([&](sessions::SessionTable& t) {
            *t.find(1) = console;
            t.console = 1;
          }).ok(),
          "session table");
    tokens::ProcessIdentity helper;
    helper.token = tokens::local_system_token(1);
    check(tokens::record_process_identity(ostrel::platform::current_process_id(), helper).ok(), "identity");

    const std::string body =
        R"({"schema_version":1,"defaults_version":1,"revision":42,"effective":{"gateway":null,)"
        R"("tray":{"mode":"enabled"},"console":{"allow_login_input":false,"allow_secure_desktop_input":false},)"
        R"("remote_support":{"require_local_confirmation":true,"show_session_window_when_tray_active":false},)"
        R"("ai_sessions":{"max_session_ttl_seconds":3600}}})";
    const std::string payload = R"({"device_id":")" + std::string(kDevice) +
                                R"(","message_id":"policy-42","issued_at_ms":)" + std::to_string(now) +
                                R"(,"expires_at_ms":)" + std::to_string(now + 120'000) +
                                R"(,"kind":"agent_policy","body":)" + body + "}";
    auto record = rap::write_record(rap::Record{now, signed_envelope(signer, payload)});
    check(record.ok(), "policy record");
    std::ofstream(data.path() / rap::kCacheFileName, std::ios::binary) << *record;
    ostrel::platform::set_env("OSTREL_DATA_DIRECTORY", ostrel::testing::drive_path(data.path()));
    ostrel::platform::set_env("OSTREL_DEVICE_ID", kDevice);
    ostrel::platform::set_env("OSTREL_ADMIN_SIGNING_KEY_ID", kKeyId);
    ostrel::platform::set_env("OSTREL_ADMIN_SIGNING_PUBLIC_KEY", signer.public_key_b64);

    check(sr::init(data.path(), kDevice, kKeyId, signer.public_key_b64, sr::RuntimeHost::kCaptureHelper).ok(),
          "runtime");
    sr::PersistedControl room;
    room.grant.room_id = "room-7f3a";
    room.grant.epoch = 3;
    room.grant.grant_revision = 5;
    room.grant.controller_kind = sr::ControllerKind::kHuman;
    room.grant.controller_session_id = "media-session-5b1c9e";
    room.grant.controller_connection_id = "17";
    room.grant.expires_at_ms = now + 3'600'000;
    room.grant.policy_revision = 42;
    room.grant.require_local_confirmation = true;
    room.grant.participants = {{"op-1", "Helpdesk operator", "operator", true}, {"obs-2", "Observer", "viewer", false}};
    room.highest_epoch = 3;
    room.room_id = room.grant.room_id;
    room.envelope = signed_envelope(signer, R"({"kind":"support_control"})");
    room.accepted_at_ms = now;
    room.decision = sr::LocalDecision::kApproved;
    room.user_binding = sr::windows_ui::active_user_binding();
    room.view_grant = room.grant;
    room.view_user_binding = room.user_binding;
    check(room.user_binding.has_value(), "binding");
    check(sr::write_state((*sr::config())->state_path(), room).ok(), "room");
    check(sr::allow_peer_input("media-session-5b1c9e", "17", 3), "peer input allowed");
  }
};

inline Fixture& fixture() {
  static Fixture* f = new Fixture;  // kept for the whole run
  return *f;
}

}  // namespace ostrel::benchmarks
