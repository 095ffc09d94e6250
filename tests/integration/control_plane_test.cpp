// The test control plane itself, seen from C++: TLS trust through its own CA,
// the request log and scripted behaviours. Later end-to-end tests rely on it.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "control_plane.hpp"

namespace ostrel::testing {
namespace {

struct Answer {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

size_t collect(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// GET with libcurl; trusts `ca_file` alone when given, else the system store.
// `resolve` pins a host name ("localhost:PORT:127.0.0.1").
Answer get(const std::string& url, const std::string& ca_file, const std::string& resolve = "") {
  Answer answer;
  CURL* curl = curl_easy_init();
  curl_slist* pinned = resolve.empty() ? nullptr : curl_slist_append(nullptr, resolve.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_RESOLVE, pinned);
  if (!ca_file.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 15000L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  answer.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(pinned);
  return answer;
}

class ControlPlaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ControlPlane::start();
    ASSERT_TRUE(started.ok()) << started.error();
    plane_ = std::move(started).value();
  }

  std::string health_url() const { return plane_->origin() + "/health"; }

  std::unique_ptr<ControlPlane> plane_;
};

TEST_F(ControlPlaneTest, ReportsItsAddressAndAdminKeys) {
  EXPECT_GT(plane_->port(), 0);
  EXPECT_EQ(plane_->origin(), "https://127.0.0.1:" + std::to_string(plane_->port()));
  EXPECT_TRUE(std::filesystem::exists(plane_->ca_file()));
  EXPECT_EQ(plane_->admin_hpke_key_id().rfind("hpke-", 0), 0u);
  EXPECT_EQ(plane_->admin_hpke_key_id().size(), 21u);
  EXPECT_EQ(plane_->admin_hpke_public_key().size(), 43u);
  EXPECT_EQ(plane_->admin_signing_public_key().size(), 43u);
  EXPECT_FALSE(plane_->admin_signing_key_id().empty());
  EXPECT_EQ(plane_->admin_signing_fingerprint().size(), 64u);
}

TEST_F(ControlPlaneTest, HealthAnswersOverTlsTrustedThroughTheTestCaOnly) {
  Answer trusted = get(health_url(), plane_->ca_file());
  ASSERT_EQ(trusted.code, CURLE_OK) << curl_easy_strerror(trusted.code);
  EXPECT_EQ(trusted.status, 200);
  EXPECT_EQ(trusted.body, R"({"status":"ok","role":"gateway"})");

  Answer untrusted = get(health_url(), "");
  EXPECT_EQ(untrusted.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(untrusted.code);

  const std::string port = std::to_string(plane_->port());
  Answer by_name = get("https://localhost:" + port + "/health", plane_->ca_file(), "localhost:" + port + ":127.0.0.1");
  EXPECT_EQ(by_name.code, CURLE_OK) << curl_easy_strerror(by_name.code);
  EXPECT_EQ(by_name.status, 200);
}

TEST_F(ControlPlaneTest, RecordsTheRequest) {
  ASSERT_EQ(get(health_url() + "?probe=1", plane_->ca_file()).status, 200);
  auto recorded = plane_->requests("GET /health");
  ASSERT_TRUE(recorded.ok()) << recorded.error();
  ASSERT_EQ(recorded->size(), 1u);
  const RecordedRequest& r = recorded->front();
  EXPECT_EQ(r.route, "GET /health");
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/health");
  EXPECT_EQ(r.query_string, "probe=1");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(r.headers.at("host"), "127.0.0.1:" + std::to_string(plane_->port()));

  auto text = plane_->requests_json();
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_NE(text->find("\"/health\""), std::string::npos);
}

TEST_F(ControlPlaneTest, OneShotFailureThenDefaultAgain) {
  ASSERT_TRUE(plane_->script("GET /health", R"([{"status":503}])").ok());
  EXPECT_EQ(get(health_url(), plane_->ca_file()).status, 503);
  Answer again = get(health_url(), plane_->ca_file());
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, R"({"status":"ok","role":"gateway"})");
}

TEST_F(ControlPlaneTest, StickyBehaviourStaysUntilCleared) {
  ASSERT_TRUE(plane_->script("/health", R"([{"drop":true}])", R"({"status":401})").ok());
  Answer dropped = get(health_url(), plane_->ca_file());
  EXPECT_NE(dropped.code, CURLE_OK);
  EXPECT_EQ(get(health_url(), plane_->ca_file()).status, 401);
  EXPECT_EQ(get(health_url(), plane_->ca_file()).status, 401);
  ASSERT_TRUE(plane_->script("/health", "[]", "null").ok());
  EXPECT_EQ(get(health_url(), plane_->ca_file()).status, 200);

  auto recorded = plane_->requests("/health");
  ASSERT_TRUE(recorded.ok()) << recorded.error();
  ASSERT_EQ(recorded->size(), 4u);
  EXPECT_EQ((*recorded)[0].status, 0) << "a dropped request has no status";
}

TEST_F(ControlPlaneTest, ResetForgetsScriptsAndRequests) {
  ASSERT_TRUE(plane_->script("/health", "[]", R"({"status":500})").ok());
  EXPECT_EQ(get(health_url(), plane_->ca_file()).status, 500);
  ASSERT_TRUE(plane_->reset().ok());
  auto recorded = plane_->requests();
  ASSERT_TRUE(recorded.ok());
  EXPECT_TRUE(recorded->empty());
  EXPECT_EQ(get(health_url(), plane_->ca_file()).status, 200);
}

TEST_F(ControlPlaneTest, ControlErrorsAreReported) {
  auto unknown = plane_->script("/no-such-route", "[]");
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().find("404"), std::string::npos) << unknown.error();
  EXPECT_FALSE(plane_->script("/health", "not json").ok());
}

TEST_F(ControlPlaneTest, HandsOutAKeyDescriptor) {
  auto descriptor = plane_->key_descriptor_b64("dev-7");
  ASSERT_TRUE(descriptor.ok()) << descriptor.error();
  EXPECT_FALSE(descriptor->empty());
  EXPECT_EQ(descriptor->size() % 4, 0u);
}

TEST(ControlPlaneLifetime, DestructionStopsTheServer) {
  std::string origin;
  std::string ca;
  {
    auto started = ControlPlane::start();
    ASSERT_TRUE(started.ok()) << started.error();
    origin = (*started)->origin();
    ca = (*started)->ca_file();
    ASSERT_EQ(get(origin + "/health", ca).status, 200);
  }
  // The port may already serve another test's control plane, but never ours.
  EXPECT_NE(get(origin + "/health", "").code, CURLE_OK);
}

}  // namespace
}  // namespace ostrel::testing
