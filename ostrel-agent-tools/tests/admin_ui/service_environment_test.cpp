// The service's Environment value as the administration program reads and
// edits it: through the registry stand-in, with its refusals, and with
// entries nobody changed written back unit for unit.
#include "admin_ui/service_environment.hpp"

#include <gtest/gtest.h>

#include "base/owned_environment.hpp"
#include "ostrel/platform/fault_injection.hpp"
#include "ostrel/platform/registry.hpp"
#include "ostrel/platform/utf16.hpp"
#include "temp_dir.hpp"

namespace ostrel::admin_ui {
namespace {

namespace reg = platform::registry;
constexpr std::string_view kKey = "SYSTEM\\CurrentControlSet\\Services\\OstrelAgent";

std::vector<std::uint8_t> units_bytes(std::u16string_view units) { return platform::utf16::le_bytes(units); }

std::vector<std::uint8_t> stored_bytes() {
  auto key = reg::open_key(reg::local_machine(), core::kServiceKeyPath, 0, reg::kKeyQueryValue);
  if (!key) return {};
  auto value = reg::read_value(*key, core::kEnvironmentValueName);
  return value ? value->data : std::vector<std::uint8_t>{};
}

class EnvironmentValue : public ::testing::Test {
 protected:
  void seed(std::uint32_t type, const std::vector<std::uint8_t>& bytes) {
    ASSERT_TRUE(reg::seed::value(reg::RootKey::kLocalMachine, kKey, "Environment", type, bytes).ok());
  }
  void TearDown() override { platform::faults::clear(); }

  testing::ScopedHostRoot host_;
};

TEST_F(EnvironmentValue, ReadRefusalsHaveTheirFixedTexts) {
  auto missing = read_environment();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), kOpenKeyFailed);

  const struct {
    const char* name;
    std::uint32_t type;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"a REG_SZ value", reg::kRegSz, reg::sz_bytes("OSTREL_DEVICE_ID=x")},
      {"one byte over 64 KiB", reg::kRegMultiSz, std::vector<std::uint8_t>(kMaxStoredEnvironmentBytes + 2, 'A')},
  };
  for (const auto& c : cases) {
    seed(c.type, c.bytes);
    auto read = read_environment();
    ASSERT_FALSE(read.ok()) << c.name;
    EXPECT_EQ(read.error(), kReadFailed) << c.name;
  }
  seed(reg::kRegMultiSz, std::vector<std::uint8_t>(kMaxStoredEnvironmentBytes, 'A'));
  EXPECT_TRUE(read_environment().ok()) << "exactly 64 KiB is read";
}

TEST_F(EnvironmentValue, EmptyPiecesAreDroppedAndAnEmptyListIsOneNul) {
  seed(reg::kRegMultiSz, units_bytes(std::u16string_view(u"A=1\0\0B=2\0\0", 10)));
  auto read = read_environment();
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(environment_texts(*read), (std::vector<std::string>{"A=1", "B=2"}));
  ASSERT_TRUE(write_environment(*read).ok());
  EXPECT_EQ(stored_bytes(), units_bytes(std::u16string_view(u"A=1\0B=2\0\0", 9)));

  ASSERT_TRUE(write_environment(EnvironmentList{}).ok());
  EXPECT_EQ(stored_bytes(), (std::vector<std::uint8_t>{0, 0}));
}

TEST_F(EnvironmentValue, EntriesNobodyChangedKeepTheirExactUnits) {
  // An unpaired surrogate in one entry: a decode to text and back would turn
  // it into U+FFFD.
  const std::u16string odd = u"OSTREL_CAPTURE_BACKEND=gd\xD800i";
  std::u16string stored = odd + u'\0' + u"OSTREL_DEVICE_ID=dev-1" + u'\0' + u'\0';
  seed(reg::kRegMultiSz, units_bytes(stored));
  auto list = read_environment();
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(env_value(*list, "OSTREL_CAPTURE_BACKEND"), "gd\xEF\xBF\xBDi") << "lookups see the decoded text";
  set_env(*list, "OSTREL_WEBRTC_MEDIA_DIAGNOSTICS", "1");
  ASSERT_TRUE(write_environment(*list).ok());
  const std::u16string expected =
      odd + u'\0' + u"OSTREL_DEVICE_ID=dev-1" + u'\0' + u"OSTREL_WEBRTC_MEDIA_DIAGNOSTICS=1" + u'\0' + u'\0';
  EXPECT_EQ(stored_bytes(), units_bytes(expected));
}

TEST_F(EnvironmentValue, AFailedStoreOrFlushIsTheWriteText) {
  seed(reg::kRegMultiSz, units_bytes(std::u16string_view(u"A=1\0\0", 5)));
  for (const char* call : {"RegSetValueExW", "RegFlushKey"}) {
    platform::faults::inject(call, 5);
    auto written = write_environment(environment_of({"B=2"}));
    ASSERT_FALSE(written.ok()) << call;
    EXPECT_EQ(written.error(), kWriteFailed) << call;
  }
}

TEST_F(EnvironmentValue, TheDataDirectoryIsTheDrivePathsHostFolder) {
  const std::string drive = testing::drive_path(host_.program_data() / "OstrelControl" / "Agent");
  seed(reg::kRegMultiSz, reg::multi_sz_bytes({"OSTREL_DATA_DIRECTORY=" + drive}));
  auto directory = local_tray_directory();
  ASSERT_TRUE(directory.ok()) << directory.error();
  EXPECT_EQ(*directory, host_.program_data() / "OstrelControl" / "Agent");

  for (const auto& entries : {std::vector<std::string>{"OSTREL_DATA_DIRECTORY="}, std::vector<std::string>{"X=1"}}) {
    seed(reg::kRegMultiSz, reg::multi_sz_bytes(entries));
    auto none = local_tray_directory();
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), kDataDirectoryUnavailable);
  }
}

TEST(EnvironmentEdits, LookupAndReplacementRules) {
  const struct {
    const char* name;
    std::vector<std::string> entries;
    std::string_view lookup;
    std::optional<std::string> value;
  } lookups[] = {
      {"first of two", {"OSTREL_X=1", "OSTREL_X=2"}, "OSTREL_X", "1"},
      {"a longer name does not match", {"OSTREL_XY=3"}, "OSTREL_X", std::nullopt},
      {"the bare name does not match", {"OSTREL_X", "OSTREL_X=2"}, "OSTREL_X", "2"},
      {"names are compared with their case", {"OSTREL_X=1"}, "ostrel_x", std::nullopt},
      {"an empty value", {"OSTREL_X="}, "OSTREL_X", ""},
      {"a value holding =", {"OSTREL_X=a=b"}, "OSTREL_X", "a=b"},
  };
  for (const auto& c : lookups) EXPECT_EQ(env_value(environment_of(c.entries), c.lookup), c.value) << c.name;

  EnvironmentList list = environment_of({"OSTREL_X=1", "OSTREL_X=2", "OSTREL_XY=3", "ostrel_x=4", "Ostrel_X"});
  set_env(list, "OSTREL_X", "9");
  // Every spelling the service would also take goes, so it never sees two.
  EXPECT_EQ(environment_texts(list), (std::vector<std::string>{"OSTREL_XY=3", "Ostrel_X", "OSTREL_X=9"}));

  list = environment_of({"OSTREL_X=1", "ostrel_x=4", "OSTREL_XY=3", "OSTREL_X=2"});
  remove_env(list, "OSTREL_X");
  EXPECT_EQ(environment_texts(list), (std::vector<std::string>{"ostrel_x=4", "OSTREL_XY=3"}));
}

TEST(EnvironmentEdits, EncodingRoundTrips) {
  const EnvironmentList list = environment_of({"A=1", "B=\xC3\xA9"});
  EXPECT_EQ(decode_environment(encode_environment(list)), list);
  EXPECT_EQ(encode_environment(EnvironmentList{}), (std::vector<std::uint8_t>{0, 0}));
  // An odd last byte is no unit; nothing after the last NUL is lost.
  std::vector<std::uint8_t> odd = units_bytes(u"A=1");
  odd.push_back('x');
  EXPECT_EQ(environment_texts(decode_environment(odd)), (std::vector<std::string>{"A=1"}));
}

}  // namespace
}  // namespace ostrel::admin_ui
