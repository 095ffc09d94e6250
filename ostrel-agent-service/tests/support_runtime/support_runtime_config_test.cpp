#include "support_runtime/runtime_config.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "ostrel/platform/fault_injection.hpp"
#include "ostrel/platform/security.hpp"
#include "support_runtime/windows_acl.hpp"
#include "temp_dir.hpp"

namespace ostrel::service::support_runtime {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

class SupportRuntimeConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_runtime_for_testing(); }
  void TearDown() override {
    reset_runtime_for_testing();
    platform::faults::clear();
  }
  Status<std::string> init_with(const fs::path& dir, std::string uuid = kUuid, std::string key_id = "admin-1",
                                std::string key = kKey) {
    return init(dir, std::move(uuid), std::move(key_id), std::move(key), RuntimeHost::kCaptureHelper);
  }
  testing::ScopedHostRoot host_;
  TempDir dir_;
};

TEST(SupportRuntimeUuid, TheThirtySixCharacterForm) {
  EXPECT_TRUE(valid_device_uuid("0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_TRUE(valid_device_uuid("0F8FAD5B-D9CB-969F-A165-70867728950E")) << "either case, any version";
  for (const char* bad : {"0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b-d9cb-469f-a165-70867728950ee",
                          "0f8fad5bd-9cb-469f-a165-70867728950e", "0f8fad5b-d9cb-469f-a165-7086772895ge",
                          "0f8fad5b_d9cb_469f_a165_70867728950e", ""}) {
    EXPECT_FALSE(valid_device_uuid(bad)) << bad;
  }
}

TEST_F(SupportRuntimeConfigTest, TheIdentityIsCheckedFirst) {
  const struct {
    const char* name;
    fs::path dir;
    std::string uuid, key_id, key;
  } cases[] = {
      {"uuid", dir_.path(), "device-7", "admin-1", kKey},
      {"key id", dir_.path(), kUuid, "", kKey},
      {"key", dir_.path(), kUuid, "admin-1", ""},
      {"relative directory", "data", kUuid, "admin-1", kKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = init_with(c.dir, c.uuid, c.key_id, c.key);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), kIdentityInvalid);
    EXPECT_EQ(config().error(), kNotInitialized);
  }
}

TEST_F(SupportRuntimeConfigTest, SetOnceAndComparedByComponents) {
  ASSERT_TRUE(init_with(dir_.path()).ok());
  ASSERT_TRUE(config().ok());
  EXPECT_EQ((*config())->state_path(), dir_.path() / "support-control.json");

  // Equal settings succeed without looking at the directory again.
  fs::path trailing = dir_.path().string() + "//";
  EXPECT_TRUE(init_with(trailing).ok());
  auto other = init_with(dir_.path(), "1f8fad5b-d9cb-469f-a165-70867728950e");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), kReinitializationRefused);
  EXPECT_EQ((*config())->device_uuid, kUuid);
  auto bad = init_with(dir_.path(), kUuid, "");
  EXPECT_EQ(bad.error(), kIdentityInvalid) << "the identity test comes before the refusal";
  fs::remove_all(dir_.path());
  EXPECT_TRUE(init_with(dir_.path()).ok());

  RuntimeConfig a{"/a//b/", kUuid, "k", kKey};
  RuntimeConfig b{"/a/b", kUuid, "k", kKey};
  EXPECT_TRUE(same_config(a, b));
  b.state_directory = "/a/B";
  EXPECT_FALSE(same_config(a, b));
}

TEST_F(SupportRuntimeConfigTest, TheStateDirectoryMustBeAPlainDirectory) {
  const fs::path real = dir_.path() / "real";
  fs::create_directory(real);
  fs::create_directory_symlink(real, dir_.path() / "junction");
  testing::write_file(dir_.path() / "file", "x");
  const struct {
    fs::path path;
    std::string_view code;
  } cases[] = {
      {dir_.path() / "missing", kDataDirectoryUnavailable},
      {dir_.path() / "junction", kDataDirectoryReparseRefused},
      {dir_.path() / "file", kDataDirectoryReparseRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(prepare_state_directory(c.path).error(), c.code);
    EXPECT_EQ(init_with(c.path).error(), c.code);
    EXPECT_FALSE(config().ok());
  }
  EXPECT_TRUE(prepare_state_directory(real).ok());
}

TEST_F(SupportRuntimeConfigTest, StateFilesGetTheProtectedAccessList) {
  const fs::path file = dir_.path() / "f";
  testing::write_file(file, "x");
  ASSERT_TRUE(windows_acl::set_system_admin_acl(file).ok());
  EXPECT_EQ(*platform::read_sddl(file), "O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)");
  EXPECT_TRUE(*platform::security_matches(file, windows_acl::kSystemAdminSddl));

  fs::create_symlink(file, dir_.path() / "link");
  EXPECT_EQ(windows_acl::set_system_admin_acl(dir_.path() / "link").error(), windows_acl::kAclFailed);
  platform::faults::inject("SetNamedSecurityInfoW", 5);
  EXPECT_EQ(windows_acl::set_system_admin_acl(file).error(), windows_acl::kAclFailed);
}

TEST(SupportRuntimeClock, NowIsUnixMilliseconds) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::uint64_t now = now_ms();
  EXPECT_GE(now, static_cast<std::uint64_t>(before));
  EXPECT_LT(now, static_cast<std::uint64_t>(before) + 60'000);
}

}  // namespace
}  // namespace ostrel::service::support_runtime
