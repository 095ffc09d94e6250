#include "base/log_stream.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ostrel/platform/environment.hpp"
#include "temp_dir.hpp"

namespace ostrel::core {
namespace {

namespace stdfs = std::filesystem;
using platform::IoErrorKind;
using testing::ScopedHostRoot;
using testing::write_file;
using Lines = std::vector<std::string>;

const std::string kMarker = "[log line truncated: exceeded 16 KiB]";

// Line number n as a full-width line: its number, padding to `width`, then LF.
std::string numbered_line(int n, std::size_t width) {
  std::string line = std::to_string(n);
  line.resize(width, '.');
  return line + "\n";
}

class LogStreamTest : public ::testing::Test {
 protected:
  stdfs::path log_path() const { return host_.program_data() / "Ostrel" / "agent.log"; }
  void write_log(const std::string& bytes) { write_file(log_path(), bytes); }
  void append_log(const std::string& bytes) {
    std::ofstream out(log_path(), std::ios::binary | std::ios::app);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  LocalLogStream open() {
    auto stream = LocalLogStream::open_default();
    EXPECT_TRUE(stream.ok()) << (stream.ok() ? "" : stream.error().message);
    return std::move(stream).value();
  }
  Lines poll(LocalLogStream& stream) {
    auto lines = stream.poll();
    EXPECT_TRUE(lines.ok()) << (lines.ok() ? "" : lines.error().message);
    return lines.ok() ? *lines : Lines{};
  }

  ScopedHostRoot host_;
};

TEST_F(LogStreamTest, OpenFailures) {
  auto missing = LocalLogStream::open_default();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, IoErrorKind::kNotFound);  // the file itself

  // The writer's folder is the one the drive path names; a host path names
  // none, as on Windows.
  write_log("1 a\n");
  platform::set_env("ProgramData", host_.program_data().string());
  auto host_path = LocalLogStream::open_default();
  ASSERT_FALSE(host_path.ok());
  EXPECT_EQ(host_path.error().message, "ProgramData is unavailable");

  platform::unset_env("ProgramData");
  auto unset = LocalLogStream::open_default();
  ASSERT_FALSE(unset.ok());
  EXPECT_EQ(unset.error().kind, IoErrorKind::kNotFound);
  EXPECT_EQ(unset.error().message, "ProgramData is unavailable");
}

TEST_F(LogStreamTest, OpenFillsRetainedLinesAndKeepsTheUnfinishedOne) {
  write_log("");
  EXPECT_TRUE(open().snapshot().empty());

  write_log("1 a\n2 b\n3 unfinished");
  auto stream = open();
  EXPECT_EQ(stream.snapshot(), (Lines{"1 a", "2 b"}));
  EXPECT_TRUE(poll(stream).empty());
  append_log(" now\n4 d\n");
  EXPECT_EQ(poll(stream), (Lines{"3 unfinished now", "4 d"}));
  EXPECT_EQ(stream.snapshot(), (Lines{"1 a", "2 b", "3 unfinished now", "4 d"}));
}

TEST_F(LogStreamTest, LineCapBoundary) {
  struct Case {
    std::string line;  // without its line feed
    std::string expected;
  };
  const std::string cap(16'384, 'a');
  const Case cases[] = {
      {cap, cap},
      {cap + "a", kMarker},
      {std::string(16'383, 'a') + "\r", std::string(16'383, 'a')},  // the CR counts towards the cap
      {cap + "\r", kMarker},
      {std::string(100'000, 'b'), kMarker},
  };
  for (const auto& c : cases) {
    write_log("");
    auto stream = open();
    append_log(c.line + "\nnext\n");
    const Lines lines = poll(stream);
    ASSERT_EQ(lines.size(), 2u) << c.line.size();
    EXPECT_EQ(lines[0], c.expected) << c.line.size();
    EXPECT_EQ(lines[1], "next");
  }
}

TEST_F(LogStreamTest, OverlongLineSpanningPollsStillBecomesOneMarker) {
  write_log("");
  auto stream = open();
  append_log(std::string(10'000, 'x'));
  EXPECT_TRUE(poll(stream).empty());
  append_log(std::string(10'000, 'x'));
  EXPECT_TRUE(poll(stream).empty());
  append_log("tail\nok\n");
  EXPECT_EQ(poll(stream), (Lines{kMarker, "ok"}));
}

TEST_F(LogStreamTest, CarriageReturnsAndInvalidUtf8) {
  struct Case {
    std::string bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"crlf\r\n", "crlf"},
      {"many\r\r\r\n", "many"},
      {"mid\rdle\n", "mid\rdle"},
      {"\r\n", ""},
      {"bad\xff byte\n", "bad\xEF\xBF\xBD byte"},
      {"cut \xE2\x82\n", "cut \xEF\xBF\xBD"},                   // one replacement for a truncated sequence
      {"surrogate \xED\xA0\x80\n", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"ok \xE2\x82\xAC\n", "ok \xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    write_log("");
    auto stream = open();
    append_log(c.bytes);
    EXPECT_EQ(poll(stream), Lines{c.expected}) << c.bytes;
  }
}

// 500 lines of 16,384 bytes plus line feed fill the initial tail exactly.
TEST_F(LogStreamTest, InitialTailBoundary) {
  std::string body;
  for (int i = 0; i < 500; ++i) body += numbered_line(i, 16'384);
  ASSERT_EQ(body.size(), 8'192'500u);
  struct Case {
    const char* name;
    std::string prefix;
    std::size_t count;
    std::string first;
  };
  const Case cases[] = {
      {"exactly the tail", "", 500, numbered_line(0, 16'384)},
      {"one byte more", "x", 499, numbered_line(1, 16'384)},
      // The tail starts right at line 0 but cannot know it: line 0 is dropped too.
      {"tail at a line start", "x\n", 499, numbered_line(1, 16'384)},
  };
  for (const auto& c : cases) {
    write_log(c.prefix + body);
    auto stream = open();
    const Lines lines = stream.snapshot();
    ASSERT_EQ(lines.size(), c.count) << c.name;
    EXPECT_EQ(lines.front() + "\n", c.first) << c.name;
    EXPECT_EQ(lines.back() + "\n", numbered_line(499, 16'384)) << c.name;
    EXPECT_TRUE(poll(stream).empty()) << c.name;  // read position is the end
  }
}

TEST_F(LogStreamTest, InitialTailWithoutLineFeedYieldsNothing) {
  write_log(std::string(8'192'501, 'z'));
  auto stream = open();
  EXPECT_TRUE(stream.snapshot().empty());
  append_log("\nnext\n");
  // Everything of the tail was dropped, so the line feed ends an empty line.
  EXPECT_EQ(poll(stream), (Lines{"", "next"}));
}

TEST_F(LogStreamTest, PollBudgetSpreadsOverPolls) {
  write_log("");
  auto stream = open();
  // 256 lines of 4,096 bytes are exactly 1 MiB.
  std::string bytes;
  for (int i = 0; i < 300; ++i) bytes += numbered_line(i, 4'095);
  append_log(bytes);
  const Lines first = poll(stream);
  ASSERT_EQ(first.size(), 256u);
  EXPECT_EQ(first.front() + "\n", numbered_line(0, 4'095));
  EXPECT_EQ(first.back() + "\n", numbered_line(255, 4'095));
  const Lines second = poll(stream);
  ASSERT_EQ(second.size(), 44u);
  EXPECT_EQ(second.front() + "\n", numbered_line(256, 4'095));
  EXPECT_TRUE(poll(stream).empty());
}

TEST_F(LogStreamTest, OnlyTheLast500LinesOfOnePollAreKept) {
  write_log("old\n");
  auto stream = open();
  std::string bytes;
  for (int i = 0; i < 1'200; ++i) bytes += "line " + std::to_string(i) + "\n";
  append_log(bytes);
  const Lines lines = poll(stream);
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines.front(), "line 700");
  EXPECT_EQ(lines.back(), "line 1199");
  EXPECT_EQ(stream.snapshot(), lines);
}

TEST_F(LogStreamTest, ConsumeBoundsTheCallersList) {
  write_log("");
  auto stream = open();
  Lines list;
  std::string bytes;
  for (int i = 0; i < 1'234; ++i) bytes += std::to_string(i) + "\n";
  stream.consume(bytes, list);
  ASSERT_EQ(list.size(), 500u);
  EXPECT_EQ(list.front(), "734");
  stream.consume("x\n", list);
  ASSERT_EQ(list.size(), 500u);
  EXPECT_EQ(list.front(), "735");
  EXPECT_EQ(list.back(), "x");
}

TEST_F(LogStreamTest, TruncatedFileStartsOver) {
  write_log("a long first line\nanother line\n");
  auto stream = open();
  write_log("new\n");  // smaller than the read position
  EXPECT_EQ(poll(stream), Lines{"new"});
  EXPECT_EQ(stream.snapshot(), Lines{"new"});
}

TEST_F(LogStreamTest, ReplacedFileStartsOverAndTheGapIsQuiet) {
  write_log("a\nb\n");
  auto stream = open();
  stdfs::remove(log_path());
  EXPECT_TRUE(poll(stream).empty());  // missing file: no lines, no error
  EXPECT_TRUE(poll(stream).empty());
  EXPECT_EQ(stream.snapshot(), (Lines{"a", "b"}));
  // Larger than before, so only the new identity reveals the replacement.
  write_log("cccc\ndddd\n");
  EXPECT_EQ(poll(stream), (Lines{"cccc", "dddd"}));
  EXPECT_EQ(stream.snapshot(), (Lines{"cccc", "dddd"}));
}

}  // namespace
}  // namespace ostrel::core
