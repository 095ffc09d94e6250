#include "policy/tray.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "ostrel/platform/fault_injection.hpp"
#include "ostrel/platform/security.hpp"
#include "temp_dir.hpp"

namespace ostrel::core::tray {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedHostRoot;
using testing::TempDir;
using testing::write_file;

TrayPublicStatus sample_status() {
  TrayPublicStatus s;
  s.policy = TrayPolicyMode::kDisabled;
  s.local_enabled = true;
  s.updating = true;
  s.active_until_ms = 1'765'000'010'000;
  s.updated_at_ms = 1'765'000'000'000;
  return s;
}

class TrayStatusTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(control()); }
  fs::path program_data() const { return host_.program_data(); }
  fs::path control() const { return program_data() / "OstrelControl"; }
  fs::path folder() const { return control() / "TrayStatus"; }
  fs::path file() const { return folder() / "status.json"; }
  ScopedHostRoot host_;
};

TEST_F(TrayStatusTest, WritesTheStatusWithItsAccessControlAndReadsItBack) {
  ASSERT_TRUE(write_public_status(program_data(), sample_status()));
  EXPECT_EQ(read_file(file()),
            R"({"schema_version":1,"policy":"disabled","local_enabled":true,"updating":true,)"
            R"("active_until_ms":1765000010000,"updated_at_ms":1765000000000})");
  EXPECT_EQ(*platform::read_sddl(folder()), "O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;BU)");
  EXPECT_EQ(*platform::read_sddl(file()), "O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)");
  EXPECT_TRUE(*platform::security_matches(file(), kFileSddl));
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(folder())) entries += e.path() == file() ? 0 : 1;
  EXPECT_EQ(entries, 0u) << "no temporary stays";

  auto read = read_public_status(program_data());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, sample_status());

  // The folder's access control is set again on every write.
  fs::permissions(folder(), fs::perms::all);
  TrayPublicStatus no_lease = sample_status();
  no_lease.active_until_ms.reset();
  ASSERT_TRUE(write_public_status(program_data(), no_lease));
  EXPECT_TRUE(*platform::security_matches(folder(), kFolderSddl));
  EXPECT_NE(read_file(file()).find(R"("active_until_ms":null)"), std::string::npos);
  EXPECT_FALSE(read_public_status(program_data())->active_until_ms);
}

TEST_F(TrayStatusTest, RefusesEveryUntrustedPathBeforeWriting) {
  TempDir elsewhere;
  fs::create_directory_symlink(program_data(), elsewhere.path() / "pd");
  EXPECT_EQ(write_public_status(elsewhere.path() / "pd", sample_status()).error(), kNotProgramData)
      << "not even a link to it";
  EXPECT_EQ(write_public_status(program_data() / "OstrelControl", sample_status()).error(), kNotProgramData);
  EXPECT_EQ(write_public_status(program_data() / "OstrelControl" / "", sample_status()).error(), kNotProgramData);

  // A link in place of TrayStatus stops the write.
  fs::create_directory_symlink(elsewhere.path(), folder());
  EXPECT_EQ(write_public_status(program_data(), sample_status()).error(), kMissingOrReparse);
  EXPECT_FALSE(fs::exists(elsewhere.path() / "status.json"));
  fs::remove(folder());

  ASSERT_TRUE(write_public_status(program_data(), sample_status()));
  fs::remove(file());
  fs::create_symlink(elsewhere.path() / "target", file());
  EXPECT_EQ(write_public_status(program_data(), sample_status()).error(), kFileIsReparse);
  EXPECT_FALSE(fs::exists(elsewhere.path() / "target"));
  fs::remove(file());

  ASSERT_EQ(::chown(control().c_str(), 12345, 12345), 0);
  EXPECT_EQ(write_public_status(program_data(), sample_status()).error(), kOwnerUntrusted);
  ASSERT_EQ(::chown(control().c_str(), 0, 0), 0);

  fs::remove_all(control());
  EXPECT_EQ(write_public_status(program_data(), sample_status()).error(), kMissingOrReparse)
      << "OstrelControl is never created here";
  EXPECT_FALSE(fs::exists(control()));
}

TEST_F(TrayStatusTest, TheProgramDataPathMayEndWithASeparator) {
  for (const std::string& text : {program_data().string() + "/", program_data().string() + "//",
                                  program_data().parent_path().string() + "//" + program_data().filename().string()}) {
    SCOPED_TRACE(text);
    auto known = validate_program_data(text);
    ASSERT_TRUE(known.ok()) << known.error();
    EXPECT_EQ(known->native(), program_data().native()) << "the known folder's own path";
  }
}

TEST_F(TrayStatusTest, RemovingTheStatus) {
  EXPECT_EQ(remove_public_status(program_data()).error(), kMissingOrReparse);
  ASSERT_TRUE(write_public_status(program_data(), sample_status()));
  ASSERT_TRUE(remove_public_status(program_data()));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(fs::is_directory(folder()));
}

TEST_F(TrayStatusTest, TheReadersRules) {
  ASSERT_TRUE(write_public_status(program_data(), sample_status()));
  struct Case {
    std::string text;
    std::string_view error;  // empty: read
  };
  const Case cases[] = {
      {R"({"schema_version":1,"policy":"enabled","local_enabled":false,"updating":false,"updated_at_ms":3})", ""},
      {R"({"schema_version":2,"policy":"enabled","local_enabled":false,"updating":false,"updated_at_ms":3})",
       kStatusSchema},
      {R"({"schema_version":1,"policy":"on","local_enabled":false,"updating":false,"updated_at_ms":3})",
       kStatusMalformed},
      {R"({"schema_version":1,"policy":"enabled","local_enabled":false,"updating":false})", kStatusMalformed},
      {R"({"schema_version":1,"policy":"enabled","local_enabled":false,"updating":false,"updated_at_ms":3,"x":1})",
       kStatusMalformed},
      {std::string(4097, ' '), "file is oversized"},
  };
  for (const Case& c : cases) {
    write_file(file(), c.text);
    auto read = read_public_status(program_data());
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.text << ": " << read.error();
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error(), c.error) << c.text.substr(0, 80);
    }
  }
  ASSERT_EQ(::chown(file().c_str(), 12345, 12345), 0);
  EXPECT_EQ(read_public_status(program_data()).error(), kOwnerUntrusted);

  TrayPublicStatus s;
  s.updated_at_ms = 100'000;
  EXPECT_TRUE(public_status_fresh(s, 115'000));
  EXPECT_FALSE(public_status_fresh(s, 115'001));
  EXPECT_TRUE(public_status_fresh(s, 95'000));
  EXPECT_FALSE(public_status_fresh(s, 94'999));
}

TEST_F(TrayStatusTest, TheKnownFolderLookupFailure) {
  platform::faults::inject("SHGetKnownFolderPath", 0x80004005);
  EXPECT_EQ(program_data_directory().error(), "ProgramData known folder lookup failed (0x80004005)");
  EXPECT_EQ(*program_data_directory(), program_data());
}

TEST(TrayPreference, LocalEnabledReadsTheFileStrictly) {
  TempDir data;
  EXPECT_FALSE(*local_enabled(data.path())) << "no file: off";
  ASSERT_TRUE(save_local_enabled(data.path(), true));
  EXPECT_TRUE(*local_enabled(data.path()));
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"schema_version":2,"enabled":true})", std::string(kPreferenceSchema)},
      {R"({"schema_version":1,"enabled":true,"x":1})", std::string(kPreferenceMalformed)},
      {R"({"schema_version":1})", std::string(kPreferenceMalformed)},
      {R"({"enabled":true,"enabled":false,"schema_version":1})", std::string(kPreferenceMalformed)},
      {std::string(1025, ' '), "could not read tray preference: file is oversized"},
  };
  for (const Case& c : cases) {
    write_file(data.path() / kTrayPreferenceFileName, c.text);
    EXPECT_EQ(local_enabled(data.path()).error(), c.error) << c.text.substr(0, 60);
  }
  write_file(data.path() / kTrayPreferenceFileName, std::string(R"({"schema_version":1,"enabled":false})") +
                                                        std::string(1024 - 36, ' '));
  EXPECT_FALSE(*local_enabled(data.path())) << "1,024 bytes are read";
  fs::remove(data.path() / kTrayPreferenceFileName);
  fs::create_symlink(data.path() / "elsewhere", data.path() / kTrayPreferenceFileName);
  EXPECT_EQ(local_enabled(data.path()).error(), kFileIsReparse);
}

}  // namespace
}  // namespace ostrel::core::tray
