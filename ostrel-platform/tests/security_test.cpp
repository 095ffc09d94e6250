#include "ostrel/platform/security.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "ostrel/platform/fault_injection.hpp"
#include "ostrel/platform/file_system.hpp"
#include "temp_dir.hpp"

namespace ostrel::platform {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;
using testing::write_file;

unsigned mode_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// The contract's refusals are in security_contract_test.cpp; these are the
// stand-in's own: an account with no counterpart on this host, and an empty
// owner (which Wine 8's converter takes as no owner).
TEST(SddlParse, RefusesWhatThisHostCannotRepresent) {
  for (const char* text : {"O:", "D:P(A;;FA;;;BG)"}) {
    auto sd = parse_sddl(text);
    ASSERT_FALSE(sd.ok()) << text;
    EXPECT_EQ(sd.error().kind, IoErrorKind::kInvalidInput) << text;
  }
}

class SecurityTest : public ::testing::Test {
 protected:
  stdfs::path at(const std::string& name) const { return dir_.path() / name; }
  TempDir dir_;
};

TEST_F(SecurityTest, ApplySetsOwnerAndModeAndRecordsTheText) {
  struct Case {
    std::string_view sddl;
    bool folder;
    unsigned mode;
  };
  const Case cases[] = {
      {kSddlSystemAdministratorsOnly, false, 0770},  // FA includes execute
      {kSddlPublicReadFile, false, 0774},
      {kSddlSystemAdministratorsFullControlFolder, true, 0770},
      {kSddlPublicReadFolder, true, 0775},
      // Users may add entries but not delete others': sticky.
      {kSddlUsersAppendOnlyFolder, true, 01777},
  };
  int i = 0;
  for (const auto& c : cases) {
    const auto path = at("entry" + std::to_string(i++));
    if (c.folder) {
      stdfs::create_directory(path);
    } else {
      write_file(path, "x");
    }
    ::chmod(path.c_str(), 0604);
    auto st = apply_sddl(path, c.sddl);
    ASSERT_TRUE(st.ok()) << c.sddl << ": " << st.error().message;
    EXPECT_EQ(mode_of(path), c.mode) << c.sddl;
    auto recorded = read_sddl(path);
    ASSERT_TRUE(recorded.ok()) << recorded.error().message;
    EXPECT_EQ(*recorded, c.sddl);
    auto matches = security_matches(path, c.sddl);
    ASSERT_TRUE(matches.ok());
    EXPECT_TRUE(*matches) << c.sddl;
    auto owner = owner_is_system_or_administrators(path);
    ASSERT_TRUE(owner.ok());
    EXPECT_TRUE(*owner);
    EXPECT_EQ(*read_owner_sid(path), kSidSystem);

    // A later change of the real access shows although the record stays.
    ::chmod(path.c_str(), 0666);
    EXPECT_FALSE(*security_matches(path, c.sddl)) << c.sddl;
    EXPECT_EQ(*read_sddl(path), c.sddl);
  }
}

TEST_F(SecurityTest, AdministratorsAsOwnerReadsBackAsAdministrators) {
  write_file(at("f"), "");
  ASSERT_TRUE(apply_sddl(at("f"), "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)").ok());
  EXPECT_EQ(*read_owner_sid(at("f")), kSidAdministrators);
  EXPECT_TRUE(*owner_is_system_or_administrators(at("f")));
}

TEST_F(SecurityTest, NothingRecordedAndLinksRefused) {
  write_file(at("plain"), "x");
  auto none = read_sddl(at("plain"));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind, IoErrorKind::kNotFound);

  stdfs::create_symlink(at("plain"), at("link"));
  const unsigned before = mode_of(at("plain"));
  auto st = apply_sddl(at("link"), kSddlSystemAdministratorsOnly);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, IoErrorKind::kReparsePoint);
  EXPECT_EQ(mode_of(at("plain")), before);
  EXPECT_FALSE(read_sddl(at("plain")).ok());
  auto owner = owner_is_system_or_administrators(at("link"));
  ASSERT_FALSE(owner.ok());
  EXPECT_EQ(owner.error().kind, IoErrorKind::kReparsePoint);

  auto missing = owner_is_system_or_administrators(at("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, IoErrorKind::kNotFound);
}

TEST_F(SecurityTest, LinksAboveThePathAreRefusedOnRequest) {
  stdfs::create_directories(at("real/inner"));
  write_file(at("real/inner/f"), "x");
  stdfs::create_directory_symlink(at("real"), at("via"));
  // Trusted folders above the path: the link is followed.
  EXPECT_TRUE(apply_sddl(at("via/inner/f"), kSddlSystemAdministratorsOnly).ok());
  for (const char* path : {"via/inner/f", "via/inner", "via"}) {
    auto st = apply_sddl(at(path), kSddlSystemAdministratorsOnly, PathLinks::kRefuseAny);
    ASSERT_FALSE(st.ok()) << path;
    EXPECT_EQ(st.error().kind, IoErrorKind::kReparsePoint) << path;
    EXPECT_EQ(read_sddl(at(path), PathLinks::kRefuseAny).error().kind, IoErrorKind::kReparsePoint) << path;
  }
  EXPECT_EQ(apply_sddl(at("real/inner/f/x"), kSddlSystemAdministratorsOnly, PathLinks::kRefuseAny).error().kind,
            IoErrorKind::kNotFound);
  ASSERT_TRUE(apply_sddl(at("real/inner/f"), kSddlSystemAdministratorsOnly, PathLinks::kRefuseAny).ok());
  EXPECT_EQ(read_sddl(at("real/inner/f"), PathLinks::kRefuseAny).value(), kSddlSystemAdministratorsOnly);
  EXPECT_TRUE(security_matches(at("real/inner/f"), kSddlSystemAdministratorsOnly).value());
}

TEST_F(SecurityTest, AnInjectedFailureChangesNothing) {
  write_file(at("f"), "");
  const unsigned before = mode_of(at("f"));
  faults::inject("SetNamedSecurityInfoW", 5);
  EXPECT_FALSE(apply_sddl(at("f"), kSddlSystemAdministratorsOnly).ok());
  EXPECT_EQ(mode_of(at("f")), before);
  EXPECT_FALSE(read_sddl(at("f")).ok());
  EXPECT_TRUE(apply_sddl(at("f"), kSddlSystemAdministratorsOnly).ok());
}

TEST_F(SecurityTest, ForeignOwnerFailsTheOwnerCheck) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  const auto path = at("foreign");
  write_file(path, "x");
  ASSERT_TRUE(apply_sddl(path, kSddlSystemAdministratorsOnly).ok());
  ASSERT_EQ(::chown(path.c_str(), 4242, 4242), 0);
  auto owner = owner_is_system_or_administrators(path);
  ASSERT_TRUE(owner.ok());
  EXPECT_FALSE(*owner);
  EXPECT_EQ(*read_owner_sid(path), "S-1-22-1-4242");
  EXPECT_FALSE(*security_matches(path, kSddlSystemAdministratorsOnly));
  // Applying the descriptor again takes the file back.
  ASSERT_TRUE(apply_sddl(path, kSddlSystemAdministratorsOnly).ok());
  EXPECT_TRUE(*owner_is_system_or_administrators(path));
}

TEST_F(SecurityTest, OwnerFollowsTheConfiguredPrincipals) {
  // The check is against the mapping, not a fixed uid: a file owned by the
  // process fails once SYSTEM is someone else.
  write_file(at("f"), "");
  const SecurityPrincipals saved = security_principals();
  SecurityPrincipals other = saved;
  other.system_uid = saved.system_uid + 1;
  set_security_principals(other);
  auto owner = owner_is_system_or_administrators(at("f"));
  set_security_principals(saved);
  ASSERT_TRUE(owner.ok());
  EXPECT_FALSE(*owner);
}

TEST_F(SecurityTest, NewEntriesInheritWhatTheirFolderPassesOn) {
  struct Case {
    std::string_view folder;
    const char* file;  // nullptr: nothing inherited
    unsigned file_mode;
    const char* subfolder;
    unsigned subfolder_mode;
  };
  const Case cases[] = {
      {kSddlSystemAdministratorsFullControlFolder, "D:(A;ID;FA;;;SY)(A;ID;FA;;;BA)", 0770,
       "D:(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)", 0770},
      // Users may append to files; the folder-only entry does not pass on,
      // the files-only one reaches subfolders as inherit-only.
      {kSddlUsersAppendOnlyFolder, "D:(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x100004;;;BU)", 0772,
       "D:(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OIIOID;0x100004;;;BU)", 0770},
      // NP: one level only, flags dropped.
      {"D:P(A;OICINP;FA;;;SY)(A;CINP;FR;;;BU)", "D:(A;ID;FA;;;SY)", 0700, "D:(A;ID;FA;;;SY)(A;ID;FR;;;BU)", 0705},
      // No inheritable entry: a new file keeps what it was created with.
      {kSddlSystemAdministratorsOnly, nullptr, 0, nullptr, 0},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const auto folder = at("folder" + std::to_string(i++));
    ASSERT_TRUE(create_protected_directories(folder, c.folder).ok());
    // Every way the file facility creates an entry.
    auto dir = open_directory(folder);
    ASSERT_TRUE(dir.ok());
    const stdfs::path files[] = {folder / "by-path", folder / "by-handle", folder / "always"};
    ASSERT_TRUE(create_new_file(files[0]).ok());
    ASSERT_TRUE(dir->open_file("by-handle", {FileAccess::kWrite, FileDisposition::kCreateNew}).ok());
    ASSERT_TRUE(create_or_truncate_file(files[2]).ok());
    const stdfs::path folders[] = {folder / "sub", folder / "by-handle-sub"};
    ASSERT_TRUE(platform::create_directories(folders[0] / "deeper").ok());
    ASSERT_TRUE(dir->create_or_open_subdirectory("by-handle-sub").ok());
    for (const auto& f : files) {
      auto recorded = read_sddl(f);
      if (c.file == nullptr) {
        EXPECT_FALSE(recorded.ok()) << f;
        continue;
      }
      EXPECT_EQ(recorded.value_or(""), c.file) << f;
      EXPECT_EQ(mode_of(f), c.file_mode) << f;
    }
    if (c.subfolder == nullptr) continue;
    for (const auto& f : folders) {
      EXPECT_EQ(read_sddl(f).value_or(""), c.subfolder) << f;
      EXPECT_EQ(mode_of(f), c.subfolder_mode) << f;
    }
  }

  // Opening what exists changes nothing; a moved file keeps its own.
  const auto folder = at("folder0");
  write_file(at("plain"), "x");
  ::chmod(at("plain").c_str(), 0644);
  ASSERT_TRUE(replace_file(at("plain"), folder / "moved").ok());
  EXPECT_FALSE(read_sddl(folder / "moved").ok());
  EXPECT_EQ(mode_of(folder / "moved"), 0644u);
  ASSERT_TRUE(open_file(folder / "moved", {FileAccess::kWrite, FileDisposition::kOpenAlways}).ok());
  EXPECT_FALSE(read_sddl(folder / "moved").ok());
}

TEST_F(SecurityTest, ProtectedDirectoriesAreNeverWiderAndLeaveWhatExists) {
  stdfs::create_directory(at("existing"));
  ::chmod(at("existing").c_str(), 0755);
  const auto deepest = at("existing") / "made" / "too";
  ASSERT_TRUE(create_protected_directories(deepest, kSddlSystemAdministratorsFullControlFolder).ok());
  EXPECT_EQ(mode_of(at("existing")), 0755u);
  EXPECT_FALSE(read_sddl(at("existing")).ok());
  for (const auto& made : {at("existing") / "made", deepest}) {
    EXPECT_EQ(mode_of(made), 0770u) << made;
    EXPECT_TRUE(*security_matches(made, kSddlSystemAdministratorsFullControlFolder)) << made;
    EXPECT_EQ(read_sddl(made).value_or(""), kSddlSystemAdministratorsFullControlFolder) << made;
  }
  // Again: nothing to make, nothing changed.
  ::chmod(deepest.c_str(), 0700);
  ASSERT_TRUE(create_protected_directories(deepest, kSddlSystemAdministratorsFullControlFolder).ok());
  EXPECT_EQ(mode_of(deepest), 0700u);

  // A file on the way, and a text that cannot be applied, fail.
  write_file(at("file"), "x");
  auto through_file = create_protected_directories(at("file") / "below", kSddlSystemAdministratorsFullControlFolder);
  ASSERT_FALSE(through_file.ok());
  EXPECT_EQ(through_file.error().kind, IoErrorKind::kNotFound);
  EXPECT_FALSE(create_protected_directories(at("never"), "D:P(A;;FA;;;BG)").ok());
  EXPECT_FALSE(stdfs::exists(at("never")));
}

}  // namespace
}  // namespace ostrel::platform
