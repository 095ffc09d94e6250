// The security facility's contract on both hosts, in a temporary folder:
// descriptor texts parsed and written back, owners and access applied to
// files and folders, folders made protected, links refused.
#include "ostrel/platform/security.hpp"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "ostrel/platform/fault_injection.hpp"
#include "ostrel/platform/file_system.hpp"
#include "temp_dir.hpp"
#include "under_wine.hpp"

namespace ostrel::platform {
namespace {

namespace stdfs = std::filesystem;
using ostrel::testing::TempDir;
using ostrel::testing::write_file;
using ostrel::platform::testing::under_wine;

constexpr const char* kWineFileAcls =
    "Wine 8 reads a file's security back as its mapping of the Unix mode and never enforces it";

TEST(SddlContract, ParsesTheAgentsDescriptors) {
  auto sd = parse_sddl(kSddlPublicReadFolder);
  ASSERT_TRUE(sd.ok()) << sd.error().message;
  EXPECT_EQ(sd->owner_sid, std::string(kSidSystem));
  EXPECT_FALSE(sd->group_sid.has_value());
  EXPECT_TRUE(sd->has_dacl);
  EXPECT_TRUE(sd->dacl_protected);
  ASSERT_EQ(sd->dacl.size(), 3u);
  EXPECT_EQ(sd->dacl[0].sid, kSidSystem);
  EXPECT_EQ(sd->dacl[0].rights, 0x1F01FFu);
  EXPECT_EQ(sd->dacl[0].flags, kAceObjectInherit | kAceContainerInherit);
  EXPECT_EQ(sd->dacl[1].sid, kSidAdministrators);
  EXPECT_EQ(sd->dacl[2].sid, kSidUsers);
  EXPECT_EQ(sd->dacl[2].rights, 0x120089u);

  for (std::string_view text : {kSddlSystemAdministratorsOnly, kSddlSystemAdministratorsFullControlFolder,
                                kSddlPublicReadFile, kSddlUsersAppendOnlyFolder,
                                std::string_view("D:P(A;;GA;;;SY)(A;;GA;;;BA)"),
                                std::string_view("O:BAG:SYD:(A;;0x1200a9;;;S-1-5-32-545)")}) {
    auto parsed = parse_sddl(text);
    EXPECT_TRUE(parsed.ok()) << text << ": " << parsed.error().message;
  }
  auto generic = parse_sddl("D:P(A;;GA;;;SY)");
  ASSERT_TRUE(generic.ok());
  EXPECT_EQ(generic->dacl[0].rights, 0x1F01FFu);  // generic all maps to file all access
  EXPECT_FALSE(generic->owner_sid.has_value());
  auto grouped = parse_sddl("O:BAG:SYD:(A;;0x1200a9;;;S-1-5-32-545)");
  ASSERT_TRUE(grouped.ok());
  EXPECT_EQ(grouped->owner_sid, std::string(kSidAdministrators));
  EXPECT_EQ(grouped->group_sid, std::string(kSidSystem));
  EXPECT_FALSE(grouped->dacl_protected);
  ASSERT_EQ(grouped->dacl.size(), 1u);
  EXPECT_EQ(grouped->dacl[0].rights, 0x1200A9u);
  EXPECT_EQ(grouped->dacl[0].sid, kSidUsers);
}

TEST(SddlContract, RefusesWhatItCannotRepresent) {
  for (const char* text : {"D:P(A;;0x;;;SY)", "O:XYD:P(A;;FA;;;SY)", "D:P(D;;FA;;;SY)", "D:P(A;;FA;;;SY",
                           "D:P(A;;ZZ;;;SY)", "D:P(A;XX;FA;;;SY)", "D:P(A;;FA;;;SY;extra)", "S:(AU;;FA;;;SY)",
                           "Q:SY"}) {
    auto sd = parse_sddl(text);
    ASSERT_FALSE(sd.ok()) << text;
    EXPECT_EQ(sd.error().kind, IoErrorKind::kInvalidInput) << text;
  }
}

TEST(SddlContract, FormattedTextReadsBackToTheSameDescriptor) {
  for (std::string_view text : {kSddlSystemAdministratorsOnly, kSddlSystemAdministratorsFullControlFolder,
                                kSddlPublicReadFolder, kSddlPublicReadFile, kSddlUsersAppendOnlyFolder,
                                std::string_view("O:BAG:SYD:(A;NPID;0x1200A9;;;S-1-5-32-545)(A;OIIO;GA;;;WD)"),
                                std::string_view("D:")}) {
    auto parsed = parse_sddl(text);
    ASSERT_TRUE(parsed.ok()) << text;
    const std::string formatted = format_sddl(*parsed);
    auto again = parse_sddl(formatted);
    ASSERT_TRUE(again.ok()) << formatted;
    EXPECT_EQ(format_sddl(*again), formatted) << text;
    EXPECT_EQ(again->owner_sid, parsed->owner_sid);
    ASSERT_EQ(again->dacl.size(), parsed->dacl.size()) << formatted;
    for (std::size_t i = 0; i < again->dacl.size(); ++i) {
      EXPECT_EQ(again->dacl[i].flags, parsed->dacl[i].flags) << formatted;
      EXPECT_EQ(again->dacl[i].rights, parsed->dacl[i].rights) << formatted;
      EXPECT_EQ(again->dacl[i].sid, parsed->dacl[i].sid) << formatted;
    }
  }
  EXPECT_EQ(format_sddl(*parse_sddl(kSddlSystemAdministratorsFullControlFolder)),
            kSddlSystemAdministratorsFullControlFolder);
}

class SecurityContract : public ::testing::Test {
 protected:
  void TearDown() override { faults::clear(); }
  stdfs::path at(const std::string& name) const { return dir_.path() / name; }
  // A link to `target` at `name`; why not where this host or account makes none.
  std::optional<std::string> link(const std::string& target, const std::string& name) const {
    std::error_code ec;
    if (stdfs::is_directory(at(target))) {
      stdfs::create_directory_symlink(at(target), at(name), ec);
    } else {
      stdfs::create_symlink(at(target), at(name), ec);
    }
    if (ec) {
      return (under_wine() ? "Wine 8 makes no symbolic links: " : "no symbolic link could be made: ") + ec.message();
    }
    if (!is_reparse_point(at(name))) return "the symbolic link made does not read back as one";
    return std::nullopt;
  }
  TempDir dir_;
};

TEST_F(SecurityContract, ApplyingSetsTheOwner) {
  struct Case {
    std::string_view sddl;
    bool folder;
    std::string_view owner;
  };
  const Case cases[] = {
      {kSddlSystemAdministratorsOnly, false, kSidSystem},
      {kSddlPublicReadFile, false, kSidSystem},
      {kSddlSystemAdministratorsFullControlFolder, true, kSidSystem},
      {kSddlPublicReadFolder, true, kSidSystem},
      {kSddlUsersAppendOnlyFolder, true, kSidSystem},
      {"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)", false, kSidAdministrators},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sddl);
    const auto path = at("entry" + std::to_string(i++));
    if (c.folder) {
      ASSERT_TRUE(platform::create_directory(path).ok());
    } else {
      write_file(path, "x");
    }
    auto applied = apply_sddl(path, c.sddl);
    ASSERT_TRUE(applied.ok()) << applied.error().text();
    auto owner = read_owner_sid(path);
    ASSERT_TRUE(owner.ok()) << owner.error().text();
    if (under_wine()) {
      EXPECT_EQ(owner->rfind("S-1-", 0), 0u) << *owner;  // some owner; kWineFileAcls
      continue;
    }
    EXPECT_EQ(*owner, c.owner);
    EXPECT_TRUE(owner_is_system_or_administrators(path).value_or(false));
  }
  if (under_wine()) GTEST_SKIP() << kWineFileAcls;
}

TEST_F(SecurityContract, AReadOnlyEntryRefusesWriting) {
#if !defined(_WIN32)
  if (::geteuid() == 0) GTEST_SKIP() << "root writes whatever the mode says";
#endif
  if (under_wine()) GTEST_SKIP() << kWineFileAcls;
  write_file(at("f"), "x");
  // Read for everyone, the stand-in's owner classes included.
  ASSERT_TRUE(apply_sddl(at("f"), "D:P(A;;FR;;;SY)(A;;FR;;;BA)(A;;FR;;;WD)").ok());
  EXPECT_EQ(read_file_bounded(at("f"), 10).value_or(""), "x");
  auto writing = open_file(at("f"), {FileAccess::kWrite, FileDisposition::kOpenExisting});
  ASSERT_FALSE(writing.ok());
  EXPECT_EQ(writing.error().kind, IoErrorKind::kPermissionDenied);
  // Given back, so that the folder can be removed.
  ASSERT_TRUE(apply_sddl(at("f"), "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;WD)").ok());
}

TEST_F(SecurityContract, MissingEntriesAndBadTexts) {
  for (const auto& failed : {apply_sddl(at("missing"), kSddlSystemAdministratorsOnly).error(),
                             read_owner_sid(at("missing")).error(),
                             owner_is_system_or_administrators(at("missing")).error()}) {
    EXPECT_EQ(failed.kind, IoErrorKind::kNotFound) << failed.text();
  }
  write_file(at("f"), "x");
  EXPECT_EQ(apply_sddl(at("f"), "D:P(A;;FA;;;SY").error().kind, IoErrorKind::kInvalidInput);
  // An audit list is never dropped unsaid.
  EXPECT_EQ(apply_sddl(at("f"), "D:P(A;;FA;;;SY)S:(AU;;FA;;;SY)").error().kind, IoErrorKind::kInvalidInput);
  EXPECT_EQ(create_protected_directories(at("audited"), "D:P(A;;FA;;;SY)S:(AU;;FA;;;SY)").error().kind,
            IoErrorKind::kInvalidInput);
  EXPECT_FALSE(query_entry(at("audited"))->exists());
}

TEST_F(SecurityContract, LinksAreRefused) {
  write_file(at("plain"), "x");
  if (auto why = link("plain", "link")) GTEST_SKIP() << *why;
  auto applied = apply_sddl(at("link"), kSddlSystemAdministratorsOnly);
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error().kind, IoErrorKind::kReparsePoint);
  auto owner = read_owner_sid(at("link"));
  ASSERT_FALSE(owner.ok());
  EXPECT_EQ(owner.error().kind, IoErrorKind::kReparsePoint);
}

TEST_F(SecurityContract, LinksAboveThePathAreRefusedOnRequest) {
  ASSERT_TRUE(platform::create_directories(at("real/inner")).ok());
  write_file(at("real/inner/f"), "x");
  if (auto why = link("real", "via")) GTEST_SKIP() << *why;
  // Trusted folders above the path: the link is followed.
  EXPECT_TRUE(apply_sddl(at("via/inner/f"), kSddlSystemAdministratorsOnly).ok());
  for (const char* path : {"via/inner/f", "via/inner", "via"}) {
    auto applied = apply_sddl(at(path), kSddlSystemAdministratorsOnly, PathLinks::kRefuseAny);
    ASSERT_FALSE(applied.ok()) << path;
    EXPECT_EQ(applied.error().kind, IoErrorKind::kReparsePoint) << path;
  }
  EXPECT_EQ(apply_sddl(at("real/inner/f/x"), kSddlSystemAdministratorsOnly, PathLinks::kRefuseAny).error().kind,
            IoErrorKind::kNotFound);
  EXPECT_TRUE(apply_sddl(at("real/inner/f"), kSddlSystemAdministratorsOnly, PathLinks::kRefuseAny).ok());
}

TEST_F(SecurityContract, AnInjectedFailureIsReported) {
  write_file(at("f"), "");
  faults::inject("SetNamedSecurityInfoW", 5);
  auto refused = apply_sddl(at("f"), kSddlSystemAdministratorsOnly);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, IoErrorKind::kPermissionDenied);
  EXPECT_TRUE(apply_sddl(at("f"), kSddlSystemAdministratorsOnly).ok());
}

TEST_F(SecurityContract, ProtectedDirectoriesAreMadeAndWhatExistsIsLeft) {
  ASSERT_TRUE(platform::create_directory(at("existing")).ok());
  const auto before = read_owner_sid(at("existing"));
  ASSERT_TRUE(before.ok()) << before.error().text();
  const auto deepest = at("existing") / "made" / "too";
  ASSERT_TRUE(create_protected_directories(deepest, kSddlSystemAdministratorsFullControlFolder).ok());
  EXPECT_EQ(query_entry(deepest)->kind, EntryKind::kDirectory);
  EXPECT_EQ(read_owner_sid(at("existing")).value_or(""), *before);
  if (!under_wine()) {  // kWineFileAcls
    for (const auto& made : {at("existing") / "made", deepest}) {
      EXPECT_EQ(read_owner_sid(made).value_or(""), kSidSystem) << made;
    }
  }
  // Again: nothing to make.
  ASSERT_TRUE(create_protected_directories(deepest, kSddlSystemAdministratorsFullControlFolder).ok());

  // A file on the way, and a text that does not parse, fail; nothing is made.
  write_file(at("file"), "x");
  auto through_file = create_protected_directories(at("file") / "below", kSddlSystemAdministratorsFullControlFolder);
  ASSERT_FALSE(through_file.ok());
  EXPECT_EQ(through_file.error().kind, IoErrorKind::kNotFound);
  EXPECT_EQ(create_protected_directories(at("never"), "D:P(A;;FA;;;SY").error().kind, IoErrorKind::kInvalidInput);
  EXPECT_FALSE(query_entry(at("never"))->exists());
}

}  // namespace
}  // namespace ostrel::platform
