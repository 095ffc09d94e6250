#include "console_session.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace ostrel::testing {

namespace sessions = platform::sessions;
namespace tokens = platform::tokens;

sessions::Session signed_in_session(std::uint32_t id, std::string x_display) {
  sessions::Session s;
  s.id = id;
  s.state = sessions::ConnectState::kActive;
  s.connect_state = sessions::ConnectState::kActive;
  s.user_name = u"alice";
  s.domain_name = u"WORKGROUP";
  s.user_sid = kConsoleUserSid;
  s.logon_id = {0x0004d2a1, 0};
  s.lock_flags = sessions::kSessionStateUnlock;
  s.input_desktop = u"Default";
  s.x_display = std::move(x_display);
  return s;
}

void use_console_session(const sessions::Session& session) {
  ASSERT_TRUE(sessions::update_session_table([&](sessions::SessionTable& t) {
                if (sessions::Session* s = t.find(session.id)) {
                  *s = session;
                } else {
                  t.sessions.push_back(session);
                }
                t.console = session.id;
              }).ok());
}

tokens::Token console_user_token(const sessions::Session& session) {
  tokens::Token t;
  t.user_sid = session.user_sid;
  t.logon_id = session.logon_id;
  t.session_id = session.id;
  t.elevated = false;
  t.elevation_type = tokens::ElevationType::kLimited;
  return t;
}

tokens::ProcessIdentity console_system_identity(std::uint32_t session_id) {
  tokens::ProcessIdentity id;
  id.token = tokens::local_system_token(session_id);
  id.window_station = u"WinSta0";
  id.desktop = u"Default";
  return id;
}

tokens::ProcessIdentity console_user_identity(const sessions::Session& session) {
  tokens::ProcessIdentity id;
  id.token = console_user_token(session);
  return id;
}

void place_this_process(const tokens::ProcessIdentity& identity) {
  ASSERT_TRUE(tokens::record_process_identity(static_cast<std::uint32_t>(::getpid()), identity).ok());
}

}  // namespace ostrel::testing
