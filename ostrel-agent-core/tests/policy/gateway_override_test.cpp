#include "policy/gateway_override.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "temp_dir.hpp"

namespace ostrel::core::gateway_override {
namespace {

namespace fs = std::filesystem;
using ostrel::testing::TempDir;

constexpr std::uint64_t kNow = 1'750'000'000'000;

std::string override_text(std::uint64_t expires_at_ms, const std::string& url = "https://gw.example.com") {
  return R"({"version":1,"public_url":")" + url + R"(","expires_at_ms":)" + std::to_string(expires_at_ms) + "}";
}

class GatewayOverrideTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir_.path() / "gateway-override.json"; }
  void write(const std::string& text) const { ostrel::testing::write_file(file(), text); }
  auto load(std::uint64_t now = kNow) const { return load_local_override(dir_.path(), now); }

  TempDir dir_{"gateway-override"};
};

TEST_F(GatewayOverrideTest, NoFileIsNoOverride) {
  auto r = load();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(r.value().has_value());
}

TEST_F(GatewayOverrideTest, ExpiryBounds) {
  enum class Expect { kNoneDeleted, kInForce, kExpiryInvalid };
  struct Case {
    const char* name;
    std::uint64_t expires_at_ms;
    std::uint64_t now;
    Expect expect;
  };
  const Case cases[] = {
      {"expires now", kNow, kNow, Expect::kNoneDeleted},
      {"expired long ago", 1, kNow, Expect::kNoneDeleted},
      {"expires at 0, now 0", 0, 0, Expect::kNoneDeleted},
      {"one ms ahead", kNow + 1, kNow, Expect::kInForce},
      {"exactly 30 days ahead", kNow + 2'592'000'000, kNow, Expect::kInForce},
      {"30 days and 1 ms ahead", kNow + 2'592'000'001, kNow, Expect::kExpiryInvalid},
      {"u64 max ahead", UINT64_MAX, kNow, Expect::kExpiryInvalid},
      {"u64 max at u64 max", UINT64_MAX, UINT64_MAX, Expect::kNoneDeleted},
  };
  for (const Case& c : cases) {
    write(override_text(c.expires_at_ms));
    auto r = load(c.now);
    switch (c.expect) {
      case Expect::kNoneDeleted:
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
        EXPECT_FALSE(r.value().has_value()) << c.name;
        EXPECT_FALSE(fs::exists(file())) << c.name;
        break;
      case Expect::kInForce:
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
        ASSERT_TRUE(r.value().has_value()) << c.name;
        EXPECT_EQ(*r.value(), (LocalGatewayOverride{1, "https://gw.example.com", c.expires_at_ms})) << c.name;
        EXPECT_TRUE(fs::exists(file())) << c.name;
        break;
      case Expect::kExpiryInvalid:
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().message(), "stored local Gateway override expiry is invalid") << c.name;
        EXPECT_TRUE(fs::exists(file())) << c.name;
        break;
    }
  }
}

TEST_F(GatewayOverrideTest, ArrayFormIsRead) {
  write(R"([1,"https://gw.example.com:8443/",)" + std::to_string(kNow + 1000) + "]");
  auto r = load();
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r.value().has_value());
  EXPECT_EQ(r.value()->public_url, "https://gw.example.com:8443/");
  EXPECT_EQ(r.value()->expires_at_ms, kNow + 1000);
}

TEST_F(GatewayOverrideTest, InvalidFilesAreReportedAndKept) {
  const std::string later = std::to_string(kNow + 1000);
  const std::string past = std::to_string(kNow - 1000);
  const std::string cases[] = {
      R"({"version":2,"public_url":"https://gw.example.com","expires_at_ms":)" + later + "}",
      R"({"version":0,"public_url":"https://gw.example.com","expires_at_ms":)" + later + "}",
      R"({"version":1,"public_url":"https://gw.example.com","expires_at_ms":)" + later + R"(,"note":"x"})",
      R"({"version":1,"public_url":"https://gw.example.com","public_url":"https://b.example.com","expires_at_ms":)" +
          later + "}",
      R"({"version":1,"public_url":"https://gw.example.com"})",
      R"({"version":1,"public_url":"http://gw.example.com","expires_at_ms":)" + later + "}",
      R"({"version":1,"public_url":"https://gw.example.com/path","expires_at_ms":)" + later + "}",
      R"({"version":1,"public_url":"https://user@gw.example.com","expires_at_ms":)" + later + "}",
      R"({"version":1,"public_url":7,"expires_at_ms":)" + later + "}",
      R"({"version":1,"public_url":"https://gw.example.com","expires_at_ms":")" + later + "\"}",
      R"({"version":1,"public_url":"https://gw.example.com","expires_at_ms":-1})",
      R"({"version":1,"public_url":"https://gw.example.com","expires_at_ms":1.5})",
      R"({"version":4294967296,"public_url":"https://gw.example.com","expires_at_ms":)" + later + "}",
      R"({"version":1,"public_url":"https://gw.example.com","expires_at_ms":)" + later + "} {}",
      R"({"Version":1,"public_url":"https://gw.example.com","expires_at_ms":)" + later + "}",
      R"([1,"https://gw.example.com",)" + later + ",0]",
      R"([1,"https://gw.example.com"])",
      "null",
      "",
      "not json",
      // Invalid and expired: refused as invalid, and not deleted either.
      R"({"version":2,"public_url":"https://gw.example.com","expires_at_ms":)" + past + "}",
      R"({"version":1,"public_url":"http://gw.example.com","expires_at_ms":)" + past + "}",
  };
  for (const std::string& text : cases) {
    write(text);
    auto r = load();
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message(), "stored local Gateway override is invalid") << text;
    ASSERT_TRUE(fs::exists(file())) << text;
    EXPECT_EQ(ostrel::testing::read_file(file()), text);
    // Every later load fails the same way.
    EXPECT_FALSE(load().ok()) << text;
  }
}

TEST_F(GatewayOverrideTest, UnreadableFileGivesTheOperatingSystemText) {
  fs::create_directory(file());  // a directory where the file belongs
  auto r = load();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, OverrideError::Kind::kReadFailed);
  EXPECT_TRUE(r.error().message().starts_with("could not read local Gateway override: ")) << r.error().message();
  EXPECT_GT(r.error().message().size(), std::string("could not read local Gateway override: ").size());
  EXPECT_TRUE(fs::exists(file()));
}

TEST_F(GatewayOverrideTest, ClearRemovesAndToleratesAMissingFile) {
  write(override_text(kNow + 1000));
  ASSERT_TRUE(clear_local_override(dir_.path()).ok());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(clear_local_override(dir_.path()).ok());  // a second deleter finds nothing
  EXPECT_TRUE(clear_local_override(dir_.path() / "missing").ok());
}

TEST_F(GatewayOverrideTest, ClearFailureGivesTheOperatingSystemText) {
  fs::create_directory(file());
  auto s = clear_local_override(dir_.path());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, OverrideError::Kind::kRemoveFailed);
  EXPECT_TRUE(s.error().message().starts_with("could not remove local Gateway override: ")) << s.error().message();
  EXPECT_GT(s.error().message().size(), std::string("could not remove local Gateway override: ").size());
}

TEST_F(GatewayOverrideTest, SetWritesThePrettyRecordThatLoadReadsBack) {
  ASSERT_TRUE(set_local_override(dir_.path(), "https://gw.example.com:8443", kNow + 60'000, kNow).ok());
  EXPECT_EQ(ostrel::testing::read_file(file()),
            "{\n  \"version\": 1,\n  \"public_url\": \"https://gw.example.com:8443\",\n  \"expires_at_ms\": " +
                std::to_string(kNow + 60'000) + "\n}");
  auto loaded = load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(**loaded, (LocalGatewayOverride{1, "https://gw.example.com:8443", kNow + 60'000}));
  // A later set replaces it whole; no temporary is left.
  ASSERT_TRUE(set_local_override(dir_.path(), "https://gw2.example.com", kNow + kMaxLifetimeMs, kNow).ok());
  EXPECT_EQ(load()->value().public_url, "https://gw2.example.com");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

TEST_F(GatewayOverrideTest, SetRefusesWhatLoadWouldNotKeep) {
  const struct {
    const char* name;
    const char* url;
    std::uint64_t expires_at_ms;
  } cases[] = {
      {"expired now", "https://gw.example.com", kNow},
      {"expired before", "https://gw.example.com", kNow - 1},
      {"one millisecond past 30 days", "https://gw.example.com", kNow + kMaxLifetimeMs + 1},
      {"plain http", "http://gw.example.com", kNow + 60'000},
      {"with a path", "https://gw.example.com/x", kNow + 60'000},
      {"empty", "", kNow + 60'000},
  };
  write(override_text(kNow + 1'000));
  const std::string before = ostrel::testing::read_file(file());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = set_local_override(dir_.path(), c.url, c.expires_at_ms, kNow);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "local Gateway override must be an HTTPS origin with an expiry within 30 days");
    EXPECT_EQ(ostrel::testing::read_file(file()), before);
  }
  const OverrideError encode_failed{OverrideError::Kind::kEncodeFailed, {}};
  EXPECT_EQ(encode_failed.message(), "could not encode local Gateway override");
}

TEST_F(GatewayOverrideTest, SetFailureGivesTheWritersText) {
  fs::create_directory(file());  // the move cannot replace a folder
  auto s = set_local_override(dir_.path(), "https://gw.example.com", kNow + 60'000, kNow);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, OverrideError::Kind::kWriteFailed);
  EXPECT_FALSE(s.error().message().empty());
  EXPECT_TRUE(fs::is_directory(file()));
}

TEST(GatewayOverrideRead, ReaderRefusesWhatTheFileRulesRefuse) {
  EXPECT_TRUE(parse_local_override(override_text(5)).ok());
  EXPECT_FALSE(parse_local_override(R"({"version":1,"public_url":"https://a.example","expires_at_ms":5,"x":1})").ok());
  EXPECT_FALSE(parse_local_override(R"({"version":1,"version":1,"public_url":"https://a.example","expires_at_ms":5})").ok());
  EXPECT_FALSE(parse_local_override(override_text(5) + "x").ok());
}

}  // namespace
}  // namespace ostrel::core::gateway_override
