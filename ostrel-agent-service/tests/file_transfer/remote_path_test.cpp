#include "file_transfer/remote_path.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "file_transfer/transfer_codes.hpp"
#include "ostrel/platform/drives.hpp"
#include "ostrel/platform/network_resources.hpp"
#include "temp_dir.hpp"
#include "trust/digest.hpp"

namespace ostrel::service::file_transfer {
namespace {

namespace fs = std::filesystem;
namespace nr = platform::network_resources;

TEST(RemotePaths, Normalization) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"c:/Users//Public/", "C:\\Users\\Public"},
      {"C:\\", "C:\\"},
      {"C:", std::nullopt},
      {"C:Users", std::nullopt},
      {"//files01/Projects", "\\\\files01\\Projects\\"},
      {"\\\\files01\\Projects\\\\a\\", "\\\\files01\\Projects\\a"},
      {"\\\\files01", std::nullopt},
      {"\\\\files01\\", std::nullopt},
      {"\\\\?\\C:\\x", std::nullopt},
      {"\\\\.\\pipe\\x", std::nullopt},
      {"C:\\a\\..\\b", std::nullopt},
      {"C:\\a\\.\\b", std::nullopt},
      {"C:\\a\\b.", std::nullopt},
      {"C:\\a\\b ", std::nullopt},
      {"C:\\a\\nul.txt", std::nullopt},
      {"C:\\a\\COM9", std::nullopt},
      {"C:\\a\\x:y", std::nullopt},
      {"C:\\a\\b\tc", std::nullopt},
      {"C:\\a\\b\xc2\x85", std::nullopt},  // a C1 control
      {"C:\\a\\COM0", "C:\\a\\COM0"},
      {"C:\\a\\.hidden", "C:\\a\\.hidden"},
      {"C:\\a\\b..c", "C:\\a\\b..c"},
      {"C:\\a\\CONSOLE\\con1", "C:\\a\\CONSOLE\\con1"},
      {"\\dir", std::nullopt},
      {"relative\\x", std::nullopt},
      {"1:\\x", std::nullopt},
      {"\\\\srv\\..\\x", std::nullopt},
      {"", std::nullopt},
      {std::string("C:\\a\0b", 6), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_remote_path(c.in), c.out) << c.in;
}

TEST(RemotePaths, LongestPathIsExaminedAndOneByteMoreIsNot) {
  std::string path = "C:\\";
  while (path.size() + 11 <= 32767) path += "abcdefghij\\";
  path.resize(32767, 'x');
  ASSERT_EQ(path.size(), 32767u);
  EXPECT_TRUE(normalize_remote_path(path).has_value());
  EXPECT_FALSE(normalize_remote_path(path + "x").has_value());
}

TEST(RemotePaths, ComponentsAndParentSplit) {
  for (const char* bad : {"", ".", "..", "a.", "a ", "CON", "prn.txt", "Aux", "nul.tar.gz", "LPT1", "com7.log", "a|b"}) {
    EXPECT_FALSE(validate_path_component(bad)) << bad;
  }
  for (const char* good : {"COM0", "LPT0", "CONSOLE", "con1", ".x", "a b", "\xc3\xa9t\xc3\xa9"}) {
    EXPECT_TRUE(validate_path_component(good)) << good;
  }
  // The agent's partial-upload names, as the file system matches them
  // (ignoring case), and look-alikes that are not theirs.
  const std::string id = "0123456789abcdef0123456789ABCDEF";
  for (const std::string& partial : {".ostrel-" + id + ".part", ".ostrel-" + id + ".meta", ".OSTREL-" + id + ".PART",
                                     ".Ostrel-" + id + ".Meta"}) {
    EXPECT_FALSE(validate_path_component(partial)) << partial;
    EXPECT_EQ(normalize_remote_path("D:\\In\\" + partial), std::nullopt) << partial;
    EXPECT_EQ(normalize_remote_path("D:\\" + partial + "\\x"), std::nullopt) << partial;
  }
  for (const std::string& other : {".ostrel-" + id.substr(1) + ".part", ".ostrel-" + id + "0.part",
                                   ".ostrel-" + id.substr(1) + "g.part", ".ostrel-" + id + ".parts",
                                   ".ostrel-" + id + ".tmp", "x.ostrel-" + id + ".part"}) {
    EXPECT_TRUE(validate_path_component(other)) << other;
  }
  EXPECT_EQ(*split_remote_parent("C:\\a\\b.txt"), (std::pair<std::string, std::string>{"C:\\a\\", "b.txt"}));
  EXPECT_EQ(*split_remote_parent("C:\\b.txt"), (std::pair<std::string, std::string>{"C:\\", "b.txt"}));
  EXPECT_EQ(split_remote_parent("C:\\").error(), codes::kInvalidPath);
  EXPECT_EQ(split_remote_parent("\\\\srv\\share\\").error(), codes::kInvalidPath);
}

class TransferRootsTest : public ::testing::Test {
 protected:
  ostrel::testing::ScopedHostRoot host_;
  core::FakeClock clock_;
};

TEST_F(TransferRootsTest, DrivesThatAnswerThenSharesInEnumerationOrder) {
  for (const char* f : {"c", "e", "z"}) fs::create_directories(host_.root() / f);
  ASSERT_TRUE(platform::drives::set_drive_table({{'E', platform::drives::DriveType::kFixed, "e"},
                                                 {'C', platform::drives::DriveType::kFixed, "c"},
                                                 {'M', platform::drives::DriveType::kFixed, "missing"},
                                                 {'Z', platform::drives::DriveType::kRemote, "z"}})
                  .ok());
  nr::set_provider_table(
      {{nr::kDisplayTypeNetwork, nr::kResourceUsageContainer, "", "Microsoft Windows Network", ""},
       {nr::kDisplayTypeDomain, nr::kResourceUsageContainer, "Microsoft Windows Network", "WORKGROUP", ""},
       {nr::kDisplayTypeServer, nr::kResourceUsageContainer, "WORKGROUP", "\\\\files01", ""},
       {nr::kDisplayTypeShare, nr::kResourceUsageConnectable, "\\\\files01", "\\\\files01\\Projects\\\\", "p"},
       {nr::kDisplayTypeShare, nr::kResourceUsageConnectable, "\\\\files01", "\\\\files01\\bad|name", "b"},
       {nr::kDisplayTypeShare, nr::kResourceUsageConnectable, "\\\\files01", "\\\\files01\\Home", "h"}});
  const auto roots = accessible_roots(*clock_.clocks().monotonic);
  const std::string lowered = "\\\\files01\\projects\\";
  const std::string projects_id =
      "unc-" + core::sha256_hex({reinterpret_cast<const std::uint8_t*>(lowered.data()), lowered.size()}).substr(0, 12);
  const std::vector<RemoteRoot> expected{
      {"C", "C:\\", "C:"},
      {"E", "E:\\", "E:"},
      {"Z", "Z:\\", "Z:"},
      {projects_id, "\\\\files01\\Projects\\", "\\\\files01\\Projects\\\\"},
      {share_root_id("\\\\files01\\Home\\"), "\\\\files01\\Home\\", "\\\\files01\\Home"},
  };
  EXPECT_EQ(roots, expected);
}

TEST_F(TransferRootsTest, TheWalkStopsAt512SharesAndAtItsDeadline) {
  std::vector<nr::Resource> table{{nr::kDisplayTypeServer, nr::kResourceUsageContainer, "", "\\\\big", ""}};
  for (int i = 0; i < 600; ++i) {
    table.push_back({nr::kDisplayTypeShare, nr::kResourceUsageConnectable, "\\\\big", "\\\\big\\s" + std::to_string(i),
                     "s"});
  }
  nr::set_provider_table(table);
  const auto shares = enumerate_unc_roots(*clock_.clocks().monotonic);
  ASSERT_EQ(shares.size(), kMaxShareRoots);
  EXPECT_EQ(shares.back().path, "\\\\big\\s511\\");

  // Ten servers behind a network that takes 400 ms a call: 4 s unbounded,
  // the walk gives up once its 3 s are gone.
  std::vector<nr::Resource> slow;
  for (int s = 0; s < 10; ++s) {
    const std::string server = "\\\\srv" + std::to_string(s);
    slow.push_back({nr::kDisplayTypeServer, nr::kResourceUsageContainer, "", server, ""});
    slow.push_back({nr::kDisplayTypeShare, nr::kResourceUsageConnectable, server, server + "\\share", "s"});
  }
  nr::set_provider_table(slow, 400);
  const auto real = core::system_clocks();
  const auto started = std::chrono::steady_clock::now();
  const auto partial = enumerate_unc_roots(*real.monotonic);
  EXPECT_LT(partial.size(), 10u);
  EXPECT_GE(partial.size(), 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

TEST_F(TransferRootsTest, ContainersAreWalkedOnceAndNotBelowDepthFive) {
  std::vector<nr::Resource> table;
  // A chain of containers seven deep, each with a share; and a loop back to the top.
  std::string parent;
  for (int depth = 0; depth < 7; ++depth) {
    const std::string name = "\\\\level" + std::to_string(depth);
    table.push_back({nr::kDisplayTypeServer, nr::kResourceUsageContainer, parent, name, ""});
    table.push_back({nr::kDisplayTypeShare, nr::kResourceUsageConnectable, name, name + "\\s", "s"});
    parent = name;
  }
  table.push_back({nr::kDisplayTypeServer, nr::kResourceUsageContainer, "\\\\level1", "\\\\LEVEL0", ""});
  nr::set_provider_table(table);
  const auto shares = enumerate_unc_roots(*clock_.clocks().monotonic);
  std::vector<std::string> paths;
  for (const auto& s : shares) paths.push_back(s.path);
  // Depth 0 is the top level, so containers level0 to level4 are enumerated.
  EXPECT_EQ(paths, (std::vector<std::string>{"\\\\level0\\s\\", "\\\\level1\\s\\", "\\\\level2\\s\\", "\\\\level3\\s\\",
                                             "\\\\level4\\s\\"}));
}

TEST(NetRecords, NamesOutsideTheBufferOrUnterminatedAreNotRead) {
  alignas(8) std::uint8_t buffer[256] = {};
  nr::NetResourceW r[3] = {};
  auto* names = reinterpret_cast<char16_t*>(buffer + 3 * sizeof(nr::NetResourceW));
  const char16_t share[] = u"\\\\s\\a";
  std::memcpy(names, share, sizeof share);
  r[0].dwDisplayType = nr::kDisplayTypeShare;
  r[0].lpRemoteName = names;
  static char16_t outside[] = u"\\\\elsewhere\\x";
  r[1].lpRemoteName = outside;
  r[2].lpRemoteName = reinterpret_cast<char16_t*>(buffer + sizeof buffer - 2);  // last unit, not NUL
  std::memcpy(buffer, r, sizeof r);
  buffer[sizeof buffer - 2] = 'x';
  const auto records = read_net_records(buffer, 3);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].remote_name, "\\\\s\\a");
  EXPECT_FALSE(records[1].remote_name.has_value());
  EXPECT_FALSE(records[2].remote_name.has_value());
  EXPECT_EQ(read_net_records({buffer, 100}, 3).size(), 2u);  // only two records fit
}

}  // namespace
}  // namespace ostrel::service::file_transfer
