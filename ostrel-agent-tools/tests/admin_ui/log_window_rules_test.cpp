// The live log window's rules: the header by state, the shown lines, and
// when the view follows the end or keeps its place.
#include <gtest/gtest.h>

#include <algorithm>

#include "admin_ui/log_window.hpp"

namespace ostrel::admin_ui {
namespace {

TEST(LogWindowRules, HeaderByPauseAndReadError) {
  EXPECT_EQ(log_header_text(false, false), "LOCAL LOG · LIVE");
  EXPECT_EQ(log_header_text(true, false), "LOCAL LOG · PAUSED");
  EXPECT_EQ(log_header_text(false, true), "LOCAL LOG · READ ERROR — RETRYING");
  EXPECT_EQ(log_header_text(true, true), "LOCAL LOG · PAUSED · READ ERROR");
  EXPECT_EQ(kLogHeaderAtCreation, "LOCAL LOG  ·  LIVE") << "two blanks until the first change";
}

TEST(LogWindowRules, TheLastTwoHundredLinesJoinedWithCrLf) {
  EXPECT_EQ(log_text_of({}), "");
  EXPECT_EQ(log_text_of({"a", "b"}), "a\r\nb");
  std::vector<std::string> lines;
  for (int i = 0; i < 500; ++i) lines.push_back("line " + std::to_string(i));
  const std::string text = log_text_of(lines);
  EXPECT_TRUE(text.starts_with("line 300\r\n")) << text.substr(0, 20);
  EXPECT_TRUE(text.ends_with("\r\nline 499"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 199);
}

TEST(LogWindowRules, FollowsAtTheLastLineOrOneAboveAndKeepsAScrolledUpView) {
  // 180 pixels: 10 lines in view; 200 lines in the text.
  EXPECT_TRUE(log_view_follows(false, 190, 200, 180));
  EXPECT_TRUE(log_view_follows(false, 189, 200, 180)) << "one line above the end still follows";
  EXPECT_FALSE(log_view_follows(false, 188, 200, 180));
  EXPECT_FALSE(log_view_follows(false, 0, 200, 180));
  EXPECT_TRUE(log_view_follows(true, 0, 200, 180));
  EXPECT_TRUE(log_view_follows(false, 0, 1, 0)) << "a client without height counts one line";
  // Kept in place: from line 50, 5 lines appended to a full text that
  // stays 200 lines long moved its lines up by 5; to a text that grew by
  // them, by none. Never above the top.
  EXPECT_EQ(log_scroll_lines(50, 5, 200, 200), 45);
  EXPECT_EQ(log_scroll_lines(50, 5, 100, 105), 50);
  EXPECT_EQ(log_scroll_lines(50, 5, 198, 200), 47);
  EXPECT_EQ(log_scroll_lines(2, 5, 200, 200), 0);
}

}  // namespace
}  // namespace ostrel::admin_ui
