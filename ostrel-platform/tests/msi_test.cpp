// Windows Installer: packages built with wixl from the tree's sources, read
// with the package reader; the product enumeration and properties with their
// buffer rules over registrations; and the msiexec.exe stand-in installing,
// upgrading and removing them, with its scripted exit codes, hang and
// grandchild.
#include "ostrel/platform/msi.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "msi_packages.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/registry.hpp"
#include "ostrel/platform/system_programs.hpp"
#include "ostrel/platform/utf16.hpp"
#include "temp_dir.hpp"

namespace ostrel::platform::msi {
namespace {

namespace fs = std::filesystem;
namespace reg = registry;
using ostrel::testing::kMachineTool1Code;
using ostrel::testing::kMachineTool2Code;
using ostrel::testing::kUserNotesCode;
using namespace std::chrono_literals;

constexpr const char* kUserSid = "S-1-5-21-1004336348-1177238915-682003330-1001";

std::u16string u16(std::string_view s) { return utf16::from_utf8_lossy(s); }

class MsiTest : public ::testing::Test {
 protected:
  fs::path package(std::string_view name) {
    auto built = ostrel::testing::build_msi_package(name, packages_.path());
    EXPECT_TRUE(built) << (built ? "" : built.error());
    return built ? *built : fs::path();
  }

  ostrel::testing::ScopedHostRoot root_;
  ostrel::testing::TempDir packages_;
};

TEST_F(MsiTest, PackageSummaryPropertiesAndFiles) {
  auto opened = Package::open(package("machine-tool-1"));
  ASSERT_TRUE(opened) << opened.error().message;
  auto summary = opened->summary();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->subject, "Ostrel Test Tool");
  EXPECT_EQ(summary->author, "Ostrel Test Vendor");
  EXPECT_EQ(summary->comments, "machine test package");
  EXPECT_EQ(summary->template_text, "x64;1033");
  EXPECT_EQ(opened->property("ProductCode"), std::string(kMachineTool1Code));
  EXPECT_EQ(opened->property("ProductVersion"), "1.0.0");
  EXPECT_EQ(opened->property("ALLUSERS"), "1");
  EXPECT_EQ(opened->property("NoSuchProperty"), std::nullopt);

  auto files = opened->files({});
  ASSERT_TRUE(files) << files.error().message;
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].name, "tool.exe");
  EXPECT_EQ((*files)[0].directory, "C:\\Program Files\\Ostrel Test Tool");
  EXPECT_EQ((*files)[0].size, 9u);
  EXPECT_EQ((*files)[1].name, "readme.txt");

  ostrel::testing::TempDir staging;
  ASSERT_TRUE(opened->extract(*files, staging.path()));
  EXPECT_EQ(ostrel::testing::read_file(staging.path() / "ToolExe"), "tool one\n");
  EXPECT_EQ(ostrel::testing::read_file(staging.path() / "ReadMe"), "read me\n");

  // A per-user package needs the user's folders; garbage is no package.
  auto notes = Package::open(package("user-notes"));
  ASSERT_TRUE(notes);
  EXPECT_FALSE(notes->files({}));
  FolderRoots roots;
  roots.local_app_data = "C:\\Users\\ada\\AppData\\Local";
  EXPECT_EQ(notes->files(roots)->at(0).directory, "C:\\Users\\ada\\AppData\\Local\\Ostrel Test Notes");
  ostrel::testing::write_file(packages_.path() / "junk.msi", "not a package");
  EXPECT_FALSE(Package::open(packages_.path() / "junk.msi"));
}

standin::ProductRegistration registration(std::string code, std::uint32_t context, std::string sid = "") {
  standin::ProductRegistration p;
  p.product_code = std::move(code);
  p.context = context;
  p.user_sid = std::move(sid);
  p.product_name = "Product " + p.product_code.substr(1, 4);
  p.version = "1.2.3";
  p.publisher = "Vendor";
  p.install_date = "20261215";
  return p;
}

TEST_F(MsiTest, EnumerationBufferRulesAndErrorCodes) {
  std::array<char16_t, 39> code{};
  std::array<char16_t, 256> sid{};
  std::uint32_t context = 0;
  std::uint32_t sid_length = 256;
  EXPECT_EQ(enum_products_ex(nullptr, nullptr, kContextMachine, 0, code.data(), &context, sid.data(), &sid_length),
            kErrorNoMoreItems);

  ASSERT_TRUE(standin::register_product(registration("{AAAAAAAA-0000-4000-8000-000000000001}", kContextMachine)));
  ASSERT_TRUE(standin::register_product(
      registration("{bbbbbbbb-0000-4000-8000-000000000002}", kContextUserUnmanaged, kUserSid)));
  ASSERT_TRUE(standin::register_product(
      registration("{CCCCCCCC-0000-4000-8000-000000000003}", kContextUserManaged, kUserSid)));

  // Machine pass: no SID, an empty SID text with length 0.
  sid_length = 256;
  ASSERT_EQ(enum_products_ex(nullptr, nullptr, kContextMachine, 0, code.data(), &context, sid.data(), &sid_length),
            kErrorSuccess);
  EXPECT_EQ(std::u16string(code.data()), u"{AAAAAAAA-0000-4000-8000-000000000001}");
  EXPECT_EQ(context, kContextMachine);
  EXPECT_EQ(sid_length, 0u);
  EXPECT_EQ(enum_products_ex(nullptr, nullptr, kContextMachine, 1, code.data(), &context, sid.data(), &sid_length),
            kErrorNoMoreItems);
  EXPECT_EQ(enum_products_ex(nullptr, kEveryoneSid.data(), kContextMachine, 0, code.data(), &context, sid.data(),
                             &sid_length),
            kErrorInvalidParameter);

  // Both user contexts for every user: managed first, codes upper-cased.
  const std::u16string everyone(kEveryoneSid);
  sid_length = 256;
  ASSERT_EQ(enum_products_ex(nullptr, everyone.c_str(), kContextUserManaged | kContextUserUnmanaged, 0, code.data(),
                             &context, sid.data(), &sid_length),
            kErrorSuccess);
  EXPECT_EQ(context, kContextUserManaged);
  EXPECT_EQ(std::u16string(sid.data()), u16(kUserSid));
  EXPECT_EQ(sid_length, std::string_view(kUserSid).size());
  sid_length = 256;
  ASSERT_EQ(enum_products_ex(nullptr, everyone.c_str(), 3, 1, code.data(), &context, sid.data(), &sid_length),
            kErrorSuccess);
  EXPECT_EQ(std::u16string(code.data()), u"{BBBBBBBB-0000-4000-8000-000000000002}");
  EXPECT_EQ(context, kContextUserUnmanaged);
  // A SID buffer one unit short: more data, the length needed.
  sid_length = static_cast<std::uint32_t>(std::string_view(kUserSid).size());
  EXPECT_EQ(enum_products_ex(nullptr, everyone.c_str(), 3, 1, code.data(), &context, sid.data(), &sid_length),
            kErrorMoreData);
  EXPECT_EQ(sid_length, std::string_view(kUserSid).size());
  // The current user (LocalSystem here) has none of them.
  EXPECT_EQ(enum_products_ex(nullptr, nullptr, 3, 0, code.data(), &context, sid.data(), &sid_length),
            kErrorNoMoreItems);
  EXPECT_EQ(enum_products_ex(nullptr, nullptr, 0, 0, code.data(), &context, nullptr, nullptr), kErrorInvalidParameter);
  sid_length = 256;
  EXPECT_EQ(enum_products_ex(nullptr, everyone.c_str(), kContextAll, 2, code.data(), &context, sid.data(), &sid_length),
            kErrorSuccess);
  EXPECT_EQ(enum_products_ex(nullptr, everyone.c_str(), kContextAll, 3, code.data(), &context, sid.data(), &sid_length),
            kErrorNoMoreItems);
}

TEST_F(MsiTest, ProductInfoBufferRulesAndErrorCodes) {
  standin::ProductRegistration p = registration("{AAAAAAAA-0000-4000-8000-000000000001}", kContextMachine);
  p.publisher.clear();
  ASSERT_TRUE(standin::register_product(p));
  ASSERT_TRUE(standin::register_product(
      registration("{BBBBBBBB-0000-4000-8000-000000000002}", kContextUserUnmanaged, kUserSid)));
  const std::u16string machine = u"{aaaaaaaa-0000-4000-8000-000000000001}";  // case does not matter
  const std::u16string user = u"{BBBBBBBB-0000-4000-8000-000000000002}";
  const std::u16string user_sid = u16(kUserSid);

  auto get = [](const std::u16string& code, const char16_t* sid, std::uint32_t ctx, const char16_t* prop,
                std::uint32_t capacity, std::u16string* out) {
    std::vector<char16_t> buffer(capacity + 1, u'#');
    std::uint32_t length = capacity;
    const std::uint32_t r = get_product_info_ex(code.c_str(), sid, ctx, prop, buffer.data(), &length);
    if (r == kErrorSuccess) *out = std::u16string(buffer.data(), length);
    if (r == kErrorMoreData) *out = u"needed " + u16(std::to_string(length));
    return r;
  };
  std::u16string text;
  EXPECT_EQ(get(machine, nullptr, kContextMachine, u"State", 512, &text), kErrorSuccess);
  EXPECT_EQ(text, u"5");
  EXPECT_EQ(get(machine, nullptr, kContextMachine, u"InstalledProductName", 512, &text), kErrorSuccess);
  EXPECT_EQ(text, u"Product AAAA");
  EXPECT_EQ(get(machine, nullptr, kContextMachine, u"Publisher", 512, &text), kErrorSuccess);
  EXPECT_EQ(text, u"");
  // Twelve units and the NUL need 13.
  EXPECT_EQ(get(machine, nullptr, kContextMachine, u"InstalledProductName", 12, &text), kErrorMoreData);
  EXPECT_EQ(text, u"needed 12");
  EXPECT_EQ(get(machine, nullptr, kContextMachine, u"InstalledProductName", 13, &text), kErrorSuccess);
  std::uint32_t size = 0;
  EXPECT_EQ(get_product_info_ex(machine.c_str(), nullptr, kContextMachine, u"VersionString", nullptr, &size),
            kErrorSuccess);
  EXPECT_EQ(size, 5u);

  EXPECT_EQ(get(machine, nullptr, kContextMachine, u"NoSuchProperty", 512, &text), kErrorUnknownProperty);
  EXPECT_EQ(get(user, nullptr, kContextMachine, u"State", 512, &text), kErrorUnknownProduct);
  EXPECT_EQ(get(user, user_sid.c_str(), kContextUserUnmanaged, u"VersionString", 512, &text), kErrorSuccess);
  EXPECT_EQ(text, u"1.2.3");
  EXPECT_EQ(get(user, user_sid.c_str(), kContextUserManaged, u"State", 512, &text), kErrorUnknownProduct);
  EXPECT_EQ(get(user, std::u16string(kEveryoneSid).c_str(), kContextUserUnmanaged, u"State", 512, &text),
            kErrorInvalidParameter);
  EXPECT_EQ(get(machine, user_sid.c_str(), kContextMachine, u"State", 512, &text), kErrorInvalidParameter);
  EXPECT_EQ(get(u"not a code", nullptr, kContextMachine, u"State", 512, &text), kErrorInvalidParameter);

  // Removed, it is gone from both places.
  EXPECT_EQ(standin::unregister_product("{AAAAAAAA-0000-4000-8000-000000000001}", kContextMachine, "").value(), true);
  EXPECT_EQ(get(machine, nullptr, kContextMachine, u"State", 512, &text), kErrorUnknownProduct);
  EXPECT_EQ(standin::unregister_product("{AAAAAAAA-0000-4000-8000-000000000001}", kContextMachine, "").value(), false);
}

std::optional<std::string> reg_string(reg::RootKey root, const std::string& path, const char* name) {
  auto key = reg::open_key(reg::Key::root(root), u16(path), 0, reg::kKeyRead);
  if (!key) return std::nullopt;
  auto v = reg::read_value(*key, u16(name));
  if (!v) return std::nullopt;
  if (v->type == reg::kRegDword) return std::to_string(v->data[0]);
  std::u16string units = utf16::units_from_le_bytes(v->data);
  if (!units.empty() && units.back() == 0) units.pop_back();
  return utf16::to_utf8_lossy(units);
}

class MsiexecStandin : public MsiTest {
 protected:
  void SetUp() override { ASSERT_TRUE(ostrel::testing::install_msiexec_standin()); }

  void behave(const nlohmann::json& behaviour) {
    ostrel::testing::write_file(standin::behaviour_file(), behaviour.dump());
  }
  std::uint32_t msiexec(std::vector<std::string> args) {
    auto code = ostrel::testing::run_msiexec(args);
    EXPECT_TRUE(code) << (code ? "" : code.error());
    return code.value_or(0xFFFFFFFF);
  }
};

TEST_F(MsiexecStandin, InstallsUpgradesAndRemovesMachineAndUserProducts) {
  const fs::path tool1 = package("machine-tool-1");
  const fs::path tool2 = package("machine-tool-2");
  const fs::path notes = package("user-notes");
  behave({{"user_sid", kUserSid}, {"user_name", "ada"}});

  ASSERT_EQ(msiexec({"/i", tool1.string(), "/qn", "/norestart"}), 0u);
  const fs::path exe = root_.root() / "drive_c" / "Program Files" / "Ostrel Test Tool" / "tool.exe";
  EXPECT_EQ(ostrel::testing::read_file(exe), "tool one\n");
  const std::string uninstall1 =
      "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + std::string(kMachineTool1Code);
  EXPECT_EQ(reg_string(reg::RootKey::kLocalMachine, uninstall1, "DisplayName"), "Ostrel Test Tool");
  EXPECT_EQ(reg_string(reg::RootKey::kLocalMachine, uninstall1, "WindowsInstaller"), "1");

  ASSERT_EQ(msiexec({"/i", notes.string(), "/qn", "/norestart"}), 0u);
  EXPECT_TRUE(fs::exists(root_.root() / "drive_c" / "Users" / "ada" / "AppData" / "Local" / "Ostrel Test Notes" / "notes.exe"));
  EXPECT_EQ(reg_string(reg::RootKey::kUsers,
                       std::string(kUserSid) + "\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" +
                           std::string(kUserNotesCode),
                       "DisplayVersion"),
            "3.1.4");

  // Version 2 shares the UpgradeCode: version 1 goes.
  ASSERT_EQ(msiexec({"/i", tool2.string(), "/qn", "/norestart"}), 0u);
  EXPECT_EQ(ostrel::testing::read_file(exe), "tool two\n");
  auto products = standin::registered_products();
  ASSERT_EQ(products.size(), 2u);
  EXPECT_EQ(products[0].product_code, kMachineTool2Code);
  EXPECT_EQ(products[0].version, "2.0.0");
  EXPECT_EQ(products[0].publisher, "Ostrel Test Vendor");
  EXPECT_FALSE(products[0].local_package.empty());
  EXPECT_EQ(products[1].product_code, kUserNotesCode);
  EXPECT_EQ(products[1].context, kContextUserUnmanaged);
  EXPECT_EQ(products[1].user_sid, kUserSid);
  EXPECT_EQ(reg_string(reg::RootKey::kLocalMachine, uninstall1, "DisplayName"), std::nullopt);

  ASSERT_EQ(msiexec({"/x", std::string(kMachineTool2Code), "/qn"}), 0u);
  EXPECT_FALSE(fs::exists(exe));
  EXPECT_FALSE(fs::exists(exe.parent_path()));
  EXPECT_EQ(standin::registered_products().size(), 1u);
  EXPECT_EQ(msiexec({"/x", std::string(kMachineTool2Code), "/qn"}), kErrorUnknownProduct);
  EXPECT_EQ(msiexec({"/x", notes.string(), "/qn"}), 0u);
  EXPECT_TRUE(standin::registered_products().empty());

  EXPECT_EQ(msiexec({"/i"}), 1639u);
  EXPECT_EQ(msiexec({"/i", (packages_.path() / "missing.msi").string()}), 1619u);
  // Without a user SID a per-user package cannot be placed.
  behave(nlohmann::json::object());
  EXPECT_EQ(msiexec({"/i", notes.string(), "/qn"}), kErrorInstallFailure);
}

TEST_F(MsiexecStandin, ScriptedExitCodesReachTheParentWhole) {
  const fs::path tool1 = package("machine-tool-1");
  const std::pair<std::uint32_t, bool> cases[] = {
      {0, true}, {kErrorInstallFailure, false}, {kErrorInstallAlreadyRunning, false},
      {kErrorSuccessRebootInitiated, false}, {kErrorSuccessRebootRequired, true},
  };
  for (const auto& [code, installs] : cases) {
    behave({{"exit_code", code}});
    EXPECT_EQ(msiexec({"/i", tool1.string(), "/qn", "/norestart"}), code);
    EXPECT_EQ(standin::registered_products().size(), installs ? 1u : 0u) << code;
    if (installs) {
      ASSERT_EQ(msiexec({"/x", std::string(kMachineTool1Code)}), code);
    }
  }
  // Every run is recorded with its arguments.
  const std::string calls = ostrel::testing::read_file(standin::call_log());
  EXPECT_NE(calls.find(R"(["/i",")"), std::string::npos);
}

TEST_F(MsiexecStandin, HangAndGrandchildAreEndedWithTheirJob) {
  behave({{"hang", true}, {"grandchild", true}});
  auto job = Job::create();
  ASSERT_TRUE(job);
  ProcessOptions options;
  options.executable = system_program_path(SystemProgram::kMsiexec);
  options.arguments = {"/i", "whatever.msi", "/qn"};
  auto started = start_process(options, &*job);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->process.wait_for(300ms), WaitOutcome::kTimedOut);
  std::string pid_text;
  for (int i = 0; i < 500 && pid_text.empty(); ++i) {
    if (fs::exists(standin::grandchild_pid_file())) pid_text = ostrel::testing::read_file(standin::grandchild_pid_file());
    std::this_thread::sleep_for(10ms);
  }
  const pid_t grandchild = std::stoi(pid_text);
  EXPECT_EQ(::kill(grandchild, 0), 0);
  job->close();
  // The job's close returns once the shim has reaped the tree; the child's
  // own handle hears of its end a moment later.
  EXPECT_EQ(started->process.wait_for(5s), WaitOutcome::kExited);
  EXPECT_NE(::kill(grandchild, 0), 0);
}

}  // namespace
}  // namespace ostrel::platform::msi
