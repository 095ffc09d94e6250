#include "base/agent_logging.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "ostrel/platform/environment.hpp"
#include "ostrel/platform/file_system.hpp"
#include "temp_dir.hpp"

namespace ostrel::core {
namespace {

namespace stdfs = std::filesystem;
using testing::read_file;
using testing::ScopedHostRoot;
using testing::TempDir;
using testing::write_file;

std::uint64_t now_ms() { return unix_ms_saturating(std::chrono::system_clock::now()); }

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class AgentLoggingTest : public ::testing::Test {
 protected:
  stdfs::path log_path() const { return host_.program_data() / "Ostrel" / "agent.log"; }
  ScopedHostRoot host_;
};

TEST_F(AgentLoggingTest, WritesTimestampBlankMessageLineFeed) {
  const std::uint64_t before = now_ms();
  log_agent_event("Ostrel service started");
  log_agent_event("");
  log_agent_event("two\nlines");
  const std::uint64_t after = now_ms();

  const auto lines = split_lines(read_file(log_path()));  // folder and file created on demand
  ASSERT_EQ(lines.size(), 4u);
  const std::string expected_tails[] = {" Ostrel service started", " ", " two"};
  std::uint64_t previous = 0;
  for (int i = 0; i < 3; ++i) {
    const auto blank = lines[i].find(' ');
    ASSERT_NE(blank, std::string::npos);
    const std::string digits = lines[i].substr(0, blank);
    ASSERT_FALSE(digits.empty());
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << lines[i];
    const std::uint64_t ms = std::stoull(digits);
    EXPECT_GE(ms, before);
    EXPECT_LE(ms, after);
    EXPECT_GE(ms, previous);  // one process: non-decreasing
    previous = ms;
    EXPECT_EQ(lines[i].substr(blank), expected_tails[i]);
  }
  EXPECT_EQ(lines[3], "lines");  // continuation line without a timestamp
  EXPECT_EQ(read_file(log_path()).find('\r'), std::string::npos);
}

TEST_F(AgentLoggingTest, AppendsToWhatIsThere) {
  write_file(log_path(), "earlier content\n");
  log_agent_event("next");
  const auto text = read_file(log_path());
  EXPECT_EQ(text.rfind("earlier content\n", 0), 0u);
  EXPECT_EQ(text.substr(text.size() - 5), "next\n");
}

// Windows names ProgramData by its drive; the log lies in the folder that
// drive path names, and nowhere when the variable names no drive path.
TEST_F(AgentLoggingTest, TheLogLiesWhereTheProgramDataDrivePathPoints) {
  const stdfs::path elsewhere = host_.root() / "elsewhere";
  stdfs::create_directories(elsewhere);
  struct Case {
    const char* what;
    std::optional<std::string> value;
    std::optional<stdfs::path> folder;  // where the log lands; none: nowhere
  };
  const Case cases[] = {
      {"the drive path Windows gives", "C:\\ProgramData", host_.program_data()},
      {"the same with forward slashes", "C:/ProgramData", host_.program_data()},
      {"another folder of the drive", "C:\\elsewhere", host_.root() / "drive_c" / "elsewhere"},
      {"a host path", elsewhere.string(), std::nullopt},
      {"a letter without a drive", "Q:\\ProgramData", std::nullopt},
      {"a relative path", "ProgramData", std::nullopt},
      {"unset", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove_all(host_.program_data() / "Ostrel");
    stdfs::remove_all(host_.root() / "drive_c" / "elsewhere");
    stdfs::remove_all(elsewhere / "Ostrel");
    if (c.value) {
      platform::set_env("ProgramData", *c.value);
    } else {
      platform::unset_env("ProgramData");
    }
    EXPECT_EQ(program_data_from_environment(), c.folder);
    log_agent_event("one line");
    if (c.folder) {
      EXPECT_EQ(split_lines(read_file(*c.folder / "Ostrel" / "agent.log")).size(), 1u);
    }
    EXPECT_EQ(stdfs::exists(host_.program_data() / "Ostrel"), c.folder == host_.program_data());
    EXPECT_FALSE(stdfs::exists(elsewhere / "Ostrel"));
    EXPECT_FALSE(stdfs::exists("ProgramData"));
  }
}

TEST_F(AgentLoggingTest, LinkAtFolderOrFileDropsTheLine) {
  TempDir outside;
  const auto victim = outside.path() / "victim.txt";
  write_file(victim, "untouched");

  // A link in place of the folder.
  stdfs::create_directory_symlink(outside.path(), host_.program_data() / "Ostrel");
  log_agent_event("must not land outside");
  EXPECT_FALSE(stdfs::exists(outside.path() / "agent.log"));
  EXPECT_EQ(read_file(victim), "untouched");
  EXPECT_TRUE(stdfs::is_symlink(host_.program_data() / "Ostrel"));

  // A real folder with a link in place of the file, dangling or not.
  stdfs::remove(host_.program_data() / "Ostrel");
  stdfs::create_directory(host_.program_data() / "Ostrel");
  stdfs::create_symlink(victim, log_path());
  log_agent_event("must not land in the victim");
  EXPECT_EQ(read_file(victim), "untouched");
  EXPECT_TRUE(stdfs::is_symlink(log_path()));

  stdfs::remove(log_path());
  stdfs::create_symlink(outside.path() / "created-through-link", log_path());
  log_agent_event("must not create the link target");
  EXPECT_FALSE(stdfs::exists(outside.path() / "created-through-link"));
}

TEST_F(AgentLoggingTest, OtherReparsePointsAndFifosDropTheLine) {
  // A placeholder another provider may redirect, at the file or the folder.
  write_file(log_path(), "kept\n");
  ASSERT_TRUE(platform::set_reparse_tag(log_path(), platform::kReparseTagCloud).ok());
  log_agent_event("dropped at a placeholder file");
  EXPECT_EQ(read_file(log_path()), "kept\n");
  ASSERT_TRUE(platform::set_reparse_tag(log_path(), 0).ok());
  ASSERT_TRUE(platform::set_reparse_tag(log_path().parent_path(), platform::kReparseTagCloud).ok());
  log_agent_event("dropped in a placeholder folder");
  EXPECT_EQ(read_file(log_path()), "kept\n");
  ASSERT_TRUE(platform::set_reparse_tag(log_path().parent_path(), 0).ok());

  // A FIFO in place of the file: the writer must not wait for a reader.
  stdfs::remove(log_path());
  ASSERT_EQ(::mkfifo(log_path().c_str(), 0600), 0);
  const auto started = std::chrono::steady_clock::now();
  log_agent_event("dropped at a FIFO");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

TEST_F(AgentLoggingTest, LinesOfManyThreadsNeverMix) {
  constexpr int kThreads = 8;
  constexpr int kLines = 50;
  const std::string payload(3000, 'p');  // longer than a pipe-sized atomic write
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) log_agent_event("t" + std::to_string(t) + " " + payload);
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = split_lines(read_file(log_path()));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::multiset<std::string> writers;
  for (const auto& line : lines) {
    const auto blank = line.find(' ');
    ASSERT_NE(blank, std::string::npos);
    const auto rest = line.substr(blank + 1);
    const auto second = rest.find(' ');
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(rest.substr(second + 1), payload);
    writers.insert(rest.substr(0, second));
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(writers.count("t" + std::to_string(t)), static_cast<std::size_t>(kLines));
}

TEST(RepeatedLine, FirstOccurrenceAndNewTextAtOnceTheSameTextOncePerInterval) {
  using std::chrono::seconds;
  const auto t0 = std::chrono::steady_clock::time_point{} + seconds(1000);
  RepeatedLine line{seconds(60)};
  const struct {
    seconds at;
    const char* text;
    bool due;
  } kSteps[] = {
      {seconds(0), "a", true},   {seconds(1), "a", false},  {seconds(59), "a", false},
      {seconds(60), "a", true},  {seconds(61), "b", true},  {seconds(62), "a", true},
      {seconds(100), "a", false}, {seconds(122), "a", true},
  };
  for (const auto& s : kSteps) EXPECT_EQ(line.due(t0 + s.at, s.text), s.due) << s.at.count() << " " << s.text;
  line.reset();
  EXPECT_TRUE(line.due(t0 + seconds(123), "a")) << "after a reset";

  RepeatedLine untexted{seconds(5)};
  EXPECT_TRUE(untexted.due(t0));
  EXPECT_FALSE(untexted.due(t0 + std::chrono::milliseconds(4999)));
  EXPECT_TRUE(untexted.due(t0 + seconds(5)));
}

}  // namespace
}  // namespace ostrel::core
