// The shell's program start as both hosts give it: "open" and, for an
// elevated caller, "runas" start the program without asking; the command
// line splitting of CommandLineToArgvW.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "ostrel/platform/shell.hpp"
#include "ostrel/platform/tokens.hpp"
#include "ostrel/platform/utf16.hpp"
#include "signed_in_host.hpp"
#include "under_wine.hpp"

namespace ostrel::platform::shell {
namespace {

using namespace std::chrono_literals;

TEST(CommandLineToArgv, SplitsAsTheCRuntimeDoes) {
  struct Case {
    std::u16string line;
    std::vector<std::u16string> words;
  };
  const Case cases[] = {
      {u"", {}},
      {u"prog", {u"prog"}},
      {u"\"C:\\Program Files\\a.exe\" x", {u"C:\\Program Files\\a.exe", u"x"}},
      {u"p  a\tb ", {u"p", u"a", u"b"}},
      {u"p \"two words\" three", {u"p", u"two words", u"three"}},
      {u"p a\\\\b \"c\\\\\"", {u"p", u"a\\\\b", u"c\\"}},
      {u"p \\\"quoted\\\"", {u"p", u"\"quoted\""}},
      {u"p \"a\"\"b\"", {u"p", u"a\"b"}},
      {u"p \"\"", {u"p", u""}},
      {u"C:\\dir\\prog.exe arg", {u"C:\\dir\\prog.exe", u"arg"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(command_line_to_argv(c.line), c.words) << utf16::to_utf8_lossy(c.line);
  }
}

using ShellContract = testing::SignedInHost;

std::u16string child() { return utf16::from_utf8_lossy(OSTREL_PROCESS_TEST_CHILD); }

TEST_F(ShellContract, AProgramStartsAndItsProcessIsHandedBack) {
  auto own = tokens::open_current_process_token();
  ASSERT_TRUE(own.ok());
  ASSERT_TRUE(own->token().elevated) << "the contract's machine runs its tests elevated";
  for (const char16_t* verb : {u"open", u"runas"}) {
    const std::u16string file = child();
    ShellExecuteInfo info;
    info.mask = kSeeMaskNoCloseProcess | kSeeMaskNoAsync | kSeeMaskFlagNoUi;
    info.verb = verb;
    info.file = file.c_str();
    info.parameters = u"exit 0";
    ASSERT_TRUE(shell_execute_ex(&info)) << utf16::to_utf8_lossy(verb) << " " << last_error();
    EXPECT_GT(info.inst_app, 32u);
    ASSERT_NE(info.process, nullptr);
    auto ended = info.process->wait(60s);
    ASSERT_TRUE(ended.ok());
    EXPECT_TRUE(*ended);
  }
}

TEST_F(ShellContract, AMissingProgramIsNotFound) {
  const std::u16string missing =
      utf16::from_utf8_lossy((std::filesystem::path(OSTREL_PROCESS_TEST_CHILD).parent_path() / "no-such.exe").string());
  ShellExecuteInfo info;
  info.mask = kSeeMaskNoCloseProcess | kSeeMaskNoAsync | kSeeMaskFlagNoUi;
  info.verb = u"open";
  info.file = missing.c_str();
  EXPECT_FALSE(shell_execute_ex(&info));
  EXPECT_EQ(last_error(), kErrorFileNotFound);
  EXPECT_EQ(info.inst_app, kSeErrFileNotFound);
  EXPECT_EQ(info.process, nullptr);

  ShellExecuteInfo no_file;
  EXPECT_FALSE(shell_execute_ex(&no_file));
  EXPECT_EQ(last_error(), kErrorInvalidParameter);
}

}  // namespace
}  // namespace ostrel::platform::shell
