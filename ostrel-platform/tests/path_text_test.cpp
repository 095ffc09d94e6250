#include "ostrel/platform/path_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "ostrel/platform/file_system.hpp"
#include "temp_dir.hpp"

namespace ostrel::platform {
namespace {

// A name made from UTF-8 text is the file the host lists under that text,
// and its path gives the same text back.
TEST(PathText, NonAsciiNamesRoundTripThroughTheFileSystem) {
  ostrel::testing::TempDir dir;
  const std::vector<std::string> names = {
      "plain.txt", "caf\xC3\xA9.json", "\xE8\xA8\xAD\xE5\xAE\x9A.json", "smile-\xF0\x9F\x98\x80.txt"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::filesystem::path path = utf8_path(path_utf8(dir.path()) + "/" + name);
    EXPECT_EQ(path_utf8(path.filename()), name);
    { std::ofstream(path) << "x"; }
    auto listed = list_directory(dir.path());
    ASSERT_TRUE(listed.ok());
    EXPECT_NE(std::find(listed->begin(), listed->end(), name), listed->end());
    auto read = read_whole_file(path);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, "x");
  }
}

TEST(PathText, IllFormedTextBecomesReplacementCharacters) {
  EXPECT_EQ(path_utf8(utf8_path("a\x80" "b")), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(path_utf8(utf8_path("\xF0\x9F\x98")), "\xEF\xBF\xBD");
#if defined(_WIN32)
  // A Windows name may hold an unpaired surrogate; its text never throws.
  EXPECT_EQ(path_utf8(std::filesystem::path(std::wstring{L'x', wchar_t(0xD800), L'y'})), "x\xEF\xBF\xBDy");
#endif
}

}  // namespace
}  // namespace ostrel::platform
