#include "ostrel/platform/system_libraries.hpp"

#include <gtest/gtest.h>

#include "ostrel/platform/sessions.hpp"
#include "temp_dir.hpp"

namespace ostrel::platform::system_libraries {
namespace {

using ostrel::testing::ScopedHostRoot;

TEST(SystemLibraries, SasLoadsOnlyWhenInstalledAndSendSasSwitchesToWinlogon) {
  ScopedHostRoot host;
  EXPECT_EQ(Library::load_from_system_directory(u"sas.dll").error(), kErrorModNotFound);
  ASSERT_TRUE(install_system_library(u"sas.dll").ok());
  EXPECT_EQ(Library::load_from_system_directory(u"..\\sas.dll").error(), kErrorModNotFound);
  EXPECT_EQ(Library::load_from_system_directory(u"other.dll").error(), kErrorModNotFound);
  auto sas = Library::load_from_system_directory(u"SAS.DLL");
  ASSERT_TRUE(sas.ok());
  EXPECT_EQ(sas->procedure("SendSas"), nullptr);
  Procedure p = sas->procedure("SendSAS");
  ASSERT_NE(p, nullptr);

  sessions::Session s;
  s.id = 1;
  s.user_name = u"alice";
  s.input_desktop = u"Default";
  ASSERT_TRUE(sessions::put_session(s).ok());
  reinterpret_cast<SendSasProcedure>(p)(0);
  ASSERT_EQ(send_sas_calls().size(), 1u);
  EXPECT_EQ(send_sas_calls()[0].substr(send_sas_calls()[0].find(' ')), " 0");
  const sessions::SessionTable table = sessions::read_session_table();
  EXPECT_EQ(table.find(1)->input_desktop, std::u16string(u"Winlogon"));
  ASSERT_TRUE(remove_system_library(u"sas.dll").ok());
  EXPECT_FALSE(Library::load_from_system_directory(u"sas.dll").ok());
}

}  // namespace
}  // namespace ostrel::platform::system_libraries
