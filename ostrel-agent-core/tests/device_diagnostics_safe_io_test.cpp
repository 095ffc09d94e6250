#include "device_diagnostics/safe_io.hpp"

#include <gtest/gtest.h>

#include <string>

#include "ostrel/platform/drives.hpp"
#include "temp_dir.hpp"

namespace ostrel::core::device_diagnostics::safe_io {
namespace {

namespace drives = platform::drives;

TEST(SafeIoLocalPath, Rules) {
  ostrel::testing::ScopedHostRoot host;
  ASSERT_TRUE(drives::set_drive_table({{'C', drives::DriveType::kFixed, "drive_c"},
                                       {'E', drives::DriveType::kRemovable, "drive_e"},
                                       {'N', drives::DriveType::kRemote, "drive_n"}})
                  .ok());
  const std::string kNormal = "A normal local drive path is required";
  const std::string kAbsolute = "An absolute local drive path is required";
  const std::string kInternal = "An internal local drive is required";
  const std::string kTraversal = "Path traversal is not allowed";
  const std::string kEmpty = "Empty path component";
  const std::string kInvalid = "Invalid or ambiguous local path component";
  struct Case {
    std::string path;
    std::string refusal;  // empty: accepted
  };
  const Case cases[] = {
      {"C:\\ProgramData\\Ostrel\\agent.log", ""},
      {"c:/Users/Admin/bundle.zip", ""},
      {"C:\\bundle.ZIP", ""},
      {"C:\\", ""},
      {"\\\\server\\share\\bundle.zip", kNormal},
      {"\\\\?\\C:\\bundle.zip", kNormal},
      {"\\\\.\\PhysicalDrive0", kNormal},
      {"//server/share/x", kNormal},
      {"C:bundle.zip", kAbsolute},
      {"bundle.zip", kAbsolute},
      {"\\Windows\\x", kAbsolute},
      {"", kAbsolute},
      {"E:\\bundle.zip", kInternal},
      {"N:\\bundle.zip", kInternal},
      {"Q:\\bundle.zip", kInternal},
      {"C:\\a\\..\\b", kTraversal},
      {"C:\\a\\.\\b", kTraversal},
      {"C:\\..", kTraversal},
      {"C:\\a\\\\b", kEmpty},
      {"C:\\a\\", kEmpty},
      {"C:\\bundle.zip.", kInvalid},
      {"C:\\bundle.zip ", kInvalid},
      {"C:\\bundle.zip:stream", kInvalid},
      {"C:\\a\\C:\\b", kInvalid},
      {std::string("C:\\a\x01") + "b", kInvalid},
      {"C:\\" + std::string(31997, 'a'), ""},
      {"C:\\" + std::string(31998, 'a'), "Local path is too long"},
  };
  for (const Case& c : cases) {
    auto r = local_path(c.path);
    if (c.refusal.empty()) {
      ASSERT_TRUE(r.ok()) << c.path.substr(0, 60) << ": " << r.error().text;
      EXPECT_EQ(*r, c.path);
    } else {
      ASSERT_FALSE(r.ok()) << c.path.substr(0, 60);
      EXPECT_EQ(r.error().text, c.refusal) << c.path.substr(0, 60);
      EXPECT_EQ(r.error().kind, SafeIoError::Kind::kInvalidInput);
    }
  }
}

}  // namespace
}  // namespace ostrel::core::device_diagnostics::safe_io
