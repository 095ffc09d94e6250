// A stream's bounded text, read through a real pipe as a run reads it, and
// the approved-command path through the PowerShell stand-in.
#include "operations/remote_command/pipe_io.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "operations/remote_command/approved_command.hpp"
#include "ostrel/platform/system_programs.hpp"
#include "temp_dir.hpp"

namespace ostrel::core::remote_command {
namespace {

namespace platform = ostrel::platform;

// Writes `bytes` into a fresh pipe from another thread and reads it back.
BoundedText read_through_pipe(const std::string& bytes) {
  auto pipe = platform::create_pipe();
  EXPECT_TRUE(pipe.ok());
  auto writer = platform::PipeWriter::start(std::move(pipe->write), bytes);
  auto reader = platform::BoundedPipeReader::start(std::move(pipe->read), kKeptBytes);
  EXPECT_TRUE(writer.ok() && reader.ok());
  const BoundedText text = bounded_text(reader->join());
  EXPECT_TRUE(writer->join().ok());
  return text;
}

TEST(RemoteCommandReadBounded, KeepsTheFirst65536BytesAsText) {
  const std::string three = "\xE2\x82\xAC";    // €
  const std::string four = "\xF0\x9F\x98\x80";  // 😀
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t text_bytes;
    bool truncated;
  } cases[] = {
      {"empty", "", 0, false},
      {"exactly the limit", std::string(65536, 'a'), 65536, false},
      {"one byte more", std::string(65537, 'a'), 65536, true},
      {"a megabyte is drained", std::string(1 << 20, 'a'), 65536, true},
      // The incomplete character becomes one U+FFFD, which no longer fits.
      {"two bytes of a three-byte character at the end", std::string(65534, 'a') + three.substr(0, 2), 65534, true},
      {"three bytes of a four-byte character at the end", std::string(65533, 'a') + four.substr(0, 3), 65536, false},
      {"invalid bytes only", std::string(30000, '\xFF'), 65535, true},
      {"the cut falls inside a kept character", std::string(65535, 'a') + three, 65535, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BoundedText t = read_through_pipe(c.bytes);
    EXPECT_EQ(t.text.size(), c.text_bytes);
    EXPECT_EQ(t.truncated, c.truncated);
    EXPECT_EQ(t.text.find_first_not_of(std::string("a") + "\xEF\xBF\xBD"), std::string::npos);
  }
  const BoundedText invalid = read_through_pipe(std::string(30000, '\xFF'));
  EXPECT_EQ(invalid.text.size() / 3, 21845u);
  EXPECT_EQ(invalid.text.substr(0, 3), "\xEF\xBF\xBD");
  EXPECT_EQ(read_through_pipe("Gr\xC3\xBC\xC3\x9F" "e").text, "Gr\xC3\xBC\xC3\x9F" "e");
}

class ApprovedCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    auto installed = platform::install_system_program(platform::SystemProgram::kPowerShell, OSTREL_POWERSHELL_STANDIN);
    ASSERT_TRUE(installed.ok()) << installed.error().message;
  }
  testing::ScopedHostRoot host_;
  std::atomic<bool> stop_{false};
};

TEST_F(ApprovedCommand, RunsTheScriptFromStandardInputUnderAuthorization) {
  int calls = 0;
  const CommandResult result = execute_approved_command("printf 'a \"b\"\\nc'; exit 4", 30,
                                                        stop_, [&] {
                                                          ++calls;
                                                          return true;
                                                        });
  EXPECT_EQ(result.status, "failed");
  EXPECT_EQ(result.exit_code, 4);
  EXPECT_EQ(result.standard_output, "a \"b\"\nc");
  EXPECT_GE(calls, 2) << "asked before the start and after the end";
}

TEST_F(ApprovedCommand, RefusedBeforeTheStartRunsNothing) {
  const auto marker = host_.root() / "ran";
  const CommandResult result =
      execute_approved_command("touch '" + marker.string() + "'", 30, stop_, [] { return false; });
  EXPECT_EQ(result, windows_process::cancelled_result());
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(ApprovedCommand, WithoutPowerShellTheFixedFailure) {
  std::filesystem::remove(platform::system_program_path(platform::SystemProgram::kPowerShell));
  EXPECT_EQ(execute_approved_command("printf hi", 30, stop_, [] { return true; }), start_failure_result());
}

TEST(ApprovedGrant, SyntheticMembersAndSaturation) {
  const CommandGrant g = approved_grant("Get-Date", 45, 1'000);
  EXPECT_EQ(g.id, "approved-mcp");
  EXPECT_EQ(g.device_id, "approved-mcp");
  EXPECT_EQ(g.poll_request_id, "approved-mcp");
  EXPECT_EQ(g.command, "Get-Date");
  EXPECT_EQ(g.timeout_seconds, 45u);
  EXPECT_EQ(g.issued_at_ms, 1'000u);
  EXPECT_EQ(g.expires_at_ms, 1'000u + 45'000u + 30'000u);
  EXPECT_EQ(approved_grant("x", UINT64_MAX / 10, 5).expires_at_ms, UINT64_MAX);
  EXPECT_EQ(approved_grant("x", 1, UINT64_MAX - 100).expires_at_ms, UINT64_MAX);
}

}  // namespace
}  // namespace ostrel::core::remote_command
