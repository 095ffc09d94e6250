#include "ostrel/platform/system_libraries.hpp"

#include <gtest/gtest.h>

#include "ostrel/platform/sessions.hpp"
#include "ostrel/platform/utf16.hpp"
#include "standin_only.hpp"
#include "temp_dir.hpp"

namespace ostrel::platform::system_libraries {
namespace {

using ostrel::testing::ScopedHostRoot;

// Both hosts: the system directory only, plain names, exact export names.
TEST(SystemLibraries, LoadsPlainNamesFromTheSystemDirectoryOnly) {
  ScopedHostRoot host;
  ASSERT_TRUE(install_system_library(u"sas.dll").ok());
  EXPECT_EQ(install_system_library(u"..\\sas.dll").error().kind, IoErrorKind::kInvalidInput);
  for (const char16_t* name : {u"..\\sas.dll", u"C:sas.dll", u"System32/sas.dll", u"", u"ostrel-no-such.dll"}) {
    auto loaded = Library::load_from_system_directory(name);
    ASSERT_FALSE(loaded.ok()) << utf16::to_utf8_lossy(name);
    EXPECT_EQ(loaded.error(), kErrorModNotFound) << utf16::to_utf8_lossy(name);
  }
  auto sas = Library::load_from_system_directory(u"SAS.DLL");
  ASSERT_TRUE(sas.ok()) << sas.error();
  EXPECT_EQ(sas->procedure("SendSas"), nullptr) << "export names compare exactly";
  EXPECT_EQ(sas->procedure(""), nullptr);
  EXPECT_NE(sas->procedure("SendSAS"), nullptr);
  // A moved library stays loaded.
  Library moved = std::move(*sas);
  EXPECT_NE(moved.procedure("SendSAS"), nullptr);
}

TEST(SystemLibraries, SasLoadsOnlyWhenInstalledAndSendSasSwitchesToWinlogon) {
  OSTREL_STANDIN_ONLY("the host root's system directory and session table are the stand-in's");
#if !defined(_WIN32)
  ScopedHostRoot host;
  EXPECT_EQ(Library::load_from_system_directory(u"sas.dll").error(), kErrorModNotFound);
  ASSERT_TRUE(install_system_library(u"sas.dll").ok());
  auto sas = Library::load_from_system_directory(u"SAS.DLL");
  ASSERT_TRUE(sas.ok());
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
#endif
}

}  // namespace
}  // namespace ostrel::platform::system_libraries
