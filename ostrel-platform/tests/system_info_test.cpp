#include "ostrel/platform/system_info.hpp"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <fstream>
#include <iterator>

namespace ostrel::platform {
namespace {

TEST(GuidBytes, TextBecomesTheMemoryLayout) {
  struct Case {
    const char* text;
    std::optional<GuidBytes> expected;
  };
  const GuidBytes known = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                           0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  const Case cases[] = {
      {"00112233-4455-6677-8899-aabbccddeeff", known},
      {"00112233-4455-6677-8899-AABBCCDDEEFF", known},
      {"00112233-4455-6677-8899-aabbccddeeff\n", known},
      {"00000000-0000-0000-0000-000000000000", GuidBytes{}},
      {"", std::nullopt},
      {"00112233-4455-6677-8899-aabbccddeef", std::nullopt},     // short
      {"00112233-4455-6677-8899-aabbccddeeff0", std::nullopt},   // long
      {"001122334-455-6677-8899-aabbccddeeff", std::nullopt},    // dash misplaced
      {"00112233-4455-6677-8899-aabbccddeegg", std::nullopt},    // not hex
      {"{0112233-4455-6677-8899-aabbccddeef}", std::nullopt},
      {"00112233-4455-6677-8899-aabbccddeeff\n\n", std::nullopt},
      {"00112233 4455 6677 8899 aabbccddeeff", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(guid_bytes_from_text(c.text), c.expected);
  }
}

TEST(SystemInfo, BootIdIsTheKernelsBootIdInGuidLayout) {
#if defined(_WIN32)
  GTEST_SKIP() << "the Linux kernel's boot_id; Windows answers through NtQuerySystemInformation, which Wine 8 does "
                  "not for the boot environment class";
#endif
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  if (!in) GTEST_SKIP() << "no boot_id on this host";
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto id = boot_id();
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id, guid_bytes_from_text(text));
  EXPECT_NE(*id, GuidBytes{});
}

TEST(SystemInfo, ProcessFacts) {
  auto exe = current_executable_path();
  ASSERT_TRUE(exe) << exe.error().message;
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->filename(), "ostrel-platform-tests" + std::string(executable_suffix()));
  EXPECT_NE(current_process_id(), 0u);
#if !defined(_WIN32)
  EXPECT_EQ(current_process_id(), static_cast<std::uint32_t>(::getpid()));
#endif
  EXPECT_NE(current_thread_id(), 0u);
  auto name = computer_name();
  ASSERT_TRUE(name);
  EXPECT_FALSE(name->empty());
}

}  // namespace
}  // namespace ostrel::platform
