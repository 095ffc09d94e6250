// The machine the identity contracts run on. Windows: as it is (under Wine
// the process runs as the Unix user, elevated with a full token, in the
// console session 1 on WinSta0\Default). Linux: a fresh host root staged
// the same way: that user signed in to the console session 1 and this
// process placed there with the user's full token.
#pragma once

#include <gtest/gtest.h>

#include "ostrel/platform/sessions.hpp"
#include "ostrel/platform/tokens.hpp"
#include "temp_dir.hpp"

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace ostrel::platform::testing {

class SignedInHost : public ::testing::Test {
 protected:
  void SetUp() override {
#if !defined(_WIN32)
    sessions::Session console;
    console.id = 1;
    console.user_name = u"contract";
    console.domain_name = u"WORKGROUP";
    console.user_sid = "S-1-5-21-0-0-0-1000";
    console.logon_id = {0x3e40, 0};
    console.user_elevation_type = tokens::ElevationType::kFull;
    console.input_desktop = u"Default";
    ASSERT_TRUE(sessions::update_session_table([&](sessions::SessionTable& t) {
                  if (sessions::Session* s = t.find(console.id)) {
                    *s = console;
                  } else {
                    t.sessions.push_back(console);
                  }
                  t.console = console.id;
                }).ok());
    tokens::ProcessIdentity self;
    self.token = sessions::signed_in_user_token(console);
    ASSERT_TRUE(tokens::record_process_identity(static_cast<std::uint32_t>(::getpid()), self).ok());
#endif
  }

  ostrel::testing::ScopedHostRoot host_;
};

}  // namespace ostrel::platform::testing
