#include "frame_relay/gstreamer_runtime.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "ostrel/platform/environment.hpp"
#include "scoped_environment.hpp"
#include "temp_dir.hpp"

namespace ostrel::service {
namespace {

using ostrel::testing::ScopedEnvironment;
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

TEST(GstreamerRuntime, PrependsEachFolderOnce) {
  struct Case {
    std::optional<std::string> old_path;
    std::string want;
  } cases[] = {
      {std::nullopt, "/opt/app:/opt/app/gstreamer/bin"},
      {"", "/opt/app:/opt/app/gstreamer/bin"},
      {"/usr/bin:/bin", "/opt/app:/opt/app/gstreamer/bin:/usr/bin:/bin"},
      {"/opt/app:/opt/app/gstreamer/bin:/usr/bin", "/opt/app:/opt/app/gstreamer/bin:/usr/bin"},
      {"/usr/bin:/opt/app/gstreamer/bin:/bin:/opt/app", "/opt/app:/opt/app/gstreamer/bin:/usr/bin:/bin"},
      {"/usr/bin::/bin", "/opt/app:/opt/app/gstreamer/bin:/usr/bin::/bin"},
  };
  for (const Case& c : cases) {
    auto once = prepend_path_entries(c.old_path, "/opt/app", "/opt/app/gstreamer/bin");
    ASSERT_TRUE(once) << c.old_path.value_or("<unset>");
    EXPECT_EQ(*once, c.want);
    EXPECT_EQ(prepend_path_entries(*once, "/opt/app", "/opt/app/gstreamer/bin"), c.want);
  }
  EXPECT_FALSE(prepend_path_entries("/bin", "/opt/a:b", "/opt/a:b/gstreamer/bin"));
}

class RuntimeTree : public ::testing::Test {
 protected:
  std::filesystem::path folder() const { return dir_.path() / "Ostrel Agent"; }
  std::filesystem::path executable() const { return folder() / "ostrel-agent-service-host"; }

  ostrel::testing::ScopedHostRoot root_;
  ostrel::testing::TempDir dir_;
  ScopedEnvironment env_{Env{{"PATH", "/usr/bin:/bin"},
                             {"GST_PLUGIN_PATH", std::nullopt},
                             {"GST_PLUGIN_PATH_1_0", std::nullopt},
                             {"GST_PLUGIN_SCANNER", std::nullopt},
                             {"GST_PLUGIN_SCANNER_1_0", std::nullopt}}};
};

TEST_F(RuntimeTree, PointsTheProcessAtTheTreeAndRepeatedCallsWriteTheSameValues) {
  std::filesystem::create_directories(folder() / "gstreamer" / "lib" / "gstreamer-1.0");
  configure_gstreamer_runtime_for(executable());
  const std::string bin = (folder() / "gstreamer" / "bin").string();
  const std::string plugins = (folder() / "gstreamer" / "lib" / "gstreamer-1.0").string();
  const std::string scanner = (folder() / "gstreamer" / "libexec" / "gstreamer-1.0" / "gst-plugin-scanner").string();
  EXPECT_EQ(platform::get_env("PATH"), folder().string() + ":" + bin + ":/usr/bin:/bin");
  EXPECT_EQ(platform::get_env("GST_PLUGIN_PATH"), plugins);
  EXPECT_EQ(platform::get_env("GST_PLUGIN_PATH_1_0"), plugins);
  EXPECT_EQ(platform::get_env("GST_PLUGIN_SCANNER"), scanner);
  EXPECT_EQ(platform::get_env("GST_PLUGIN_SCANNER_1_0"), scanner);
  for (int generation = 0; generation < 5; ++generation) configure_gstreamer_runtime_for(executable());
  EXPECT_EQ(platform::get_env("PATH"), folder().string() + ":" + bin + ":/usr/bin:/bin");
}

TEST_F(RuntimeTree, WithoutTheTreeLogsOnceAndChangesNothing) {
  std::filesystem::create_directories(folder() / "gstreamer" / "bin");  // bin alone is not the tree
  configure_gstreamer_runtime_for(executable());
  EXPECT_EQ(platform::get_env("PATH"), "/usr/bin:/bin");
  EXPECT_FALSE(platform::get_env("GST_PLUGIN_PATH"));
  EXPECT_FALSE(platform::get_env("GST_PLUGIN_SCANNER_1_0"));
  const std::string log = ostrel::testing::read_file(root_.program_data() / "Ostrel" / "agent.log");
  const std::string line =
      "GStreamer runtime tree is missing: " + (folder() / "gstreamer" / "lib" / "gstreamer-1.0").string() +
      "; using the system's GStreamer plug-ins\n";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line));
}

}  // namespace
}  // namespace ostrel::service
