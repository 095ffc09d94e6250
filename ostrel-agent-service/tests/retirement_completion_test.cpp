#include "retirement_completion.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/platform/registry.hpp"
#include "ostrel/platform/utf16.hpp"
#include "owned_environment.hpp"
#include "retirement.hpp"
#include "temp_dir.hpp"

namespace ostrel::service {
namespace {

namespace stdfs = std::filesystem;
namespace reg = ostrel::platform::registry;
using namespace std::literals;
using testing::ScopedHostRoot;
using testing::write_file;

constexpr std::string_view kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\OstrelAgent";

std::vector<std::uint8_t> bytes_of(std::u16string_view units) { return platform::utf16::le_bytes(units); }

TEST(WithoutOwnedEnvironmentEntries, GoldenBytes) {
  struct Case {
    const char* label;
    std::u16string_view in;
    std::vector<std::uint8_t> out;
  };
  const std::vector<Case> cases = {
      {"keeps Path only", u"Path=C:\\W\0ostrel_device_id=d\0OSTREL_CAPTURE_BACKEND=gdi\0\0"sv,
       {'P', 0, 'a', 0, 't', 0, 'h', 0, '=', 0, 'C', 0, ':', 0, '\\', 0, 'W', 0, 0, 0, 0, 0}},
      {"owned name without = goes, longer name stays", u"OSTREL_DEVICE_ID\0OSTREL_DEVICE_IDX\0\0"sv,
       bytes_of(u"OSTREL_DEVICE_IDX\0\0"sv)},
      {"foreign entry without = stays in place", u"A=1\0NOEQ\0B=2\0\0"sv, bytes_of(u"A=1\0NOEQ\0B=2\0\0"sv)},
      {"empty pieces dropped", u"\0\0A=1\0\0\0B=2\0\0"sv, bytes_of(u"A=1\0B=2\0\0"sv)},
      {"missing terminator repaired", u"A=1"sv, bytes_of(u"A=1\0\0"sv)},
      {"nothing kept is two NULs", u"OSTREL_AGENT_ID=a\0Ostrel_Data_Directory=C:\\d\0\0"sv, {0, 0, 0, 0}},
      {"empty input is two NULs", u""sv, {0, 0, 0, 0}},
      {"unpaired surrogate kept unchanged", u"X=\xD800\0\0"sv, bytes_of(u"X=\xD800\0\0"sv)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(without_owned_environment_entries(c.in), c.out) << c.label;
  }
}

class EnvironmentEdit : public ::testing::Test {
 protected:
  static void seed(std::uint32_t type, const std::vector<std::uint8_t>& bytes) {
    ASSERT_TRUE(reg::seed::value(reg::RootKey::kLocalMachine, kServiceKey, "Environment", type, bytes));
  }
  static Result<reg::Value, reg::RegError> stored() {
    auto key = reg::open_key(reg::local_machine(), core::kServiceKeyPath, 0, reg::kKeyQueryValue);
    if (!key) return fail(key.error());
    return reg::read_value(*key, u"Environment");
  }

  ScopedHostRoot host_;
};

TEST_F(EnvironmentEdit, RemovesOwnedEntriesAndKeepsTheRest) {
  seed(reg::kRegMultiSz, reg::multi_sz_bytes({"Path=C:\\Windows", "ostrel_device_id=dev-1",
                                              "OSTREL_CAPTURE_BACKEND=gdi", "TEMP=C:\\Temp"}));
  ASSERT_TRUE(clear_owned_environment_entries());
  auto value = stored();
  ASSERT_TRUE(value);
  EXPECT_EQ(value->type, reg::kRegMultiSz);
  EXPECT_EQ(value->data, reg::multi_sz_bytes({"Path=C:\\Windows", "TEMP=C:\\Temp"}));
  // Idempotent.
  ASSERT_TRUE(clear_owned_environment_entries());
  EXPECT_EQ(stored()->data, reg::multi_sz_bytes({"Path=C:\\Windows", "TEMP=C:\\Temp"}));
}

TEST_F(EnvironmentEdit, AllOwnedLeavesAnEmptyList) {
  std::vector<std::string> entries;
  for (std::string_view name : core::kOwnedEnvironmentNames) entries.push_back(std::string(name) + "=v");
  seed(reg::kRegMultiSz, reg::multi_sz_bytes(entries));
  ASSERT_TRUE(clear_owned_environment_entries());
  EXPECT_EQ(stored()->data, (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

TEST_F(EnvironmentEdit, MissingOrForeignTypedValueIsLeftAlone) {
  ASSERT_TRUE(reg::seed::key(reg::RootKey::kLocalMachine, kServiceKey));
  ASSERT_TRUE(clear_owned_environment_entries());
  auto value = stored();
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error(), reg::RegError::kFileNotFound);

  const std::vector<std::uint8_t> sz = reg::sz_bytes("OSTREL_DEVICE_ID=dev-1");
  seed(reg::kRegSz, sz);
  ASSERT_TRUE(clear_owned_environment_entries());
  EXPECT_EQ(stored()->type, reg::kRegSz);
  EXPECT_EQ(stored()->data, sz);
}

TEST_F(EnvironmentEdit, EmptyValueBecomesAnEmptyList) {
  seed(reg::kRegMultiSz, {});
  ASSERT_TRUE(clear_owned_environment_entries());
  EXPECT_EQ(stored()->data, (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

TEST_F(EnvironmentEdit, Failures) {
  {
    SCOPED_TRACE("no service key");
    auto s = clear_owned_environment_entries();
    ASSERT_FALSE(s);
    EXPECT_EQ(message(s.error()), "could not open the Ostrel service environment");
  }
  {
    SCOPED_TRACE("odd size");
    const std::vector<std::uint8_t> odd = {'A', 0, 0, 0, 0};
    seed(reg::kRegMultiSz, odd);
    auto s = clear_owned_environment_entries();
    ASSERT_FALSE(s);
    EXPECT_EQ(message(s.error()), "Ostrel service environment value is malformed");
    EXPECT_EQ(stored()->data, odd);
  }
  {
    SCOPED_TRACE("over 1 MiB");
    std::vector<std::uint8_t> big(core::kMaxEnvironmentValueBytes + 2, 0x41);
    big.insert(big.end(), {0, 0, 0, 0});
    seed(reg::kRegMultiSz, big);
    auto s = clear_owned_environment_entries();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), EnvironmentEditError::kMalformed);
  }
  {
    SCOPED_TRACE("writes denied");
    seed(reg::kRegMultiSz, reg::multi_sz_bytes({"OSTREL_AGENT_ID=a"}));
    ASSERT_TRUE(reg::seed::deny(reg::RootKey::kLocalMachine, kServiceKey, {.read = false, .write = true}));
    auto s = clear_owned_environment_entries();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), EnvironmentEditError::kOpenFailed);
  }
  EXPECT_EQ(message(EnvironmentEditError::kReadFailed), "could not read the Ostrel service environment");
  EXPECT_EQ(message(EnvironmentEditError::kWriteFailed),
            "could not clear owned Ostrel service environment entries");
}

// The edit and the completeness check agree on what an entry's name is, so a
// foreign entry without "=" no longer keeps the retirement from completing.
TEST_F(EnvironmentEdit, EditThenCheckCompletes) {
  namespace id = core::identity;
  const stdfs::path data = host_.root() / "data";
  stdfs::create_directory(data);
  for (std::string_view name : id::kOwnedFileNames) write_file(data / name, "owned");
  write_file(data / "agent.json.previous.1", "backup");
  write_file(data / "retirement-ack.json", "{}");
  ASSERT_TRUE(id::persist_retirement_tombstone(data));
  seed(reg::kRegMultiSz, bytes_of(u"Path=C:\\W\0JUSTANAME\0ostrel_device_id=d\0OSTREL_AGENT_ID\0\0"sv));

  ASSERT_EQ(id::retirement_cleanup_complete(data).value(), false);
  ASSERT_TRUE(id::remove_retired_identity_artifacts(data));
  ASSERT_EQ(id::retirement_cleanup_complete(data).value(), false);  // owned names still in the value
  ASSERT_TRUE(clear_owned_environment_entries());
  EXPECT_EQ(stored()->data, bytes_of(u"Path=C:\\W\0JUSTANAME\0\0"sv));
  EXPECT_EQ(id::retirement_cleanup_complete(data).value(), true);
}

TEST_F(EnvironmentEdit, EmptyValueEditThenCheckCompletes) {
  namespace id = core::identity;
  const stdfs::path data = host_.root() / "data";
  stdfs::create_directory(data);
  write_file(data / "retirement-ack.json", "{}");
  ASSERT_TRUE(id::persist_retirement_tombstone(data));
  seed(reg::kRegMultiSz, {});
  ASSERT_FALSE(id::retirement_cleanup_complete(data));  // cannot tell from a zero-byte value
  ASSERT_TRUE(clear_owned_environment_entries());
  EXPECT_EQ(id::retirement_cleanup_complete(data).value(), true);
}

}  // namespace
}  // namespace ostrel::service
