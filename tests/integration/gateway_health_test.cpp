// The Gateway health check against the test control plane's GET /health,
// scripted to answer like a Gateway, like something else, or not at all.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control_plane.hpp"
#include "ostrel/platform/environment.hpp"
#include "policy/gateway_policy.hpp"

namespace ostrel::core::gateway_policy {
namespace {

using namespace std::chrono_literals;

// Short enough to keep the slow-answer case quick, long enough for a TLS
// handshake on a loaded machine under the sanitizers.
constexpr auto kQuick = 3s;

// A loopback port nothing listens on: bound once to learn it, then released.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class GatewayHealth : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_cert_file_ = platform::get_env("SSL_CERT_FILE");
    auto started = testing::ControlPlane::start();
    ASSERT_TRUE(started.ok()) << started.error();
    plane_ = std::move(started).value();
    platform::set_env("SSL_CERT_FILE", plane_->ca_file());
  }
  void TearDown() override {
    if (saved_cert_file_) {
      platform::set_env("SSL_CERT_FILE", *saved_cert_file_);
    } else {
      platform::unset_env("SSL_CERT_FILE");
    }
  }
  struct Case {
    const char* name;
    const char* behaviour;  // one-shot for GET /health; empty: the default answer
    const char* origin_suffix;
    bool healthy;
  };

  // Runs each case against GET /health, then checks every check was one
  // plain GET of "/health".
  void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      if (*c.behaviour != '\0') {
        ASSERT_TRUE(plane_->script("GET /health", std::string("[") + c.behaviour + "]").ok());
      }
      const auto started = std::chrono::steady_clock::now();
      EXPECT_EQ(gateway_health(plane_->origin() + c.origin_suffix, kQuick), c.healthy);
      EXPECT_LT(std::chrono::steady_clock::now() - started, kQuick + 2s) << "the time-out ends a slow answer";
    }
    auto seen = plane_->requests("GET /health");
    ASSERT_TRUE(seen.ok()) << seen.error();
    ASSERT_EQ(seen->size(), cases.size());
    for (const testing::RecordedRequest& r : *seen) {
      EXPECT_EQ(r.method, "GET");
      EXPECT_EQ(r.path, "/health");
      EXPECT_EQ(r.query_string, "");
      EXPECT_EQ(r.body, "");
    }
  }

  std::optional<std::string> saved_cert_file_;
  std::unique_ptr<testing::ControlPlane> plane_;
};

TEST_F(GatewayHealth, AnOkGatewayObjectIsHealthy) {
  check({
      {"default answer", "", "", true},
      {"trailing slashes removed", "", "///", true},
      {"other members ignored", R"({"status":200,"json":{"role":"gateway","status":"ok","v":1}})", "", true},
  });
}

TEST_F(GatewayHealth, ErrorStatusOrOtherValuesAreUnhealthy) {
  check({
      {"503 with the right body", R"({"status":503,"json":{"status":"ok","role":"gateway"}})", "", false},
      {"404", R"({"status":404,"json":{"status":"ok","role":"gateway"}})", "", false},
      {"wrong role", R"({"status":200,"json":{"status":"ok","role":"control-plane"}})", "", false},
      {"role spelled Gateway", R"({"status":200,"json":{"status":"ok","role":"Gateway"}})", "", false},
      {"status spelled OK", R"({"status":200,"json":{"status":"OK","role":"gateway"}})", "", false},
      {"status null", R"({"status":200,"json":{"status":null,"role":"gateway"}})", "", false},
      {"role missing", R"({"status":200,"json":{"status":"ok"}})", "", false},
  });
}

TEST_F(GatewayHealth, UnusableBodiesAndBrokenTransfersAreUnhealthy) {
  check({
      {"not JSON", R"({"status":200,"body":"ok gateway"})", "", false},
      {"array body", R"({"status":200,"body":"[{\"status\":\"ok\",\"role\":\"gateway\"}]"})", "", false},
      {"empty body", R"({"status":200,"body":""})", "", false},
      {"dropped connection", R"({"drop":true})", "", false},
      {"answer slower than the time-out", R"({"delay_ms":6000})", "", false},
  });
}

TEST_F(GatewayHealth, UntrustedCertificateIsUnhealthy) {
  platform::unset_env("SSL_CERT_FILE");
  EXPECT_FALSE(gateway_health(plane_->origin(), kQuick));
}

TEST(GatewayHealthUnreachable, ClosedPortAndUnresolvableHostAreUnhealthy) {
  EXPECT_FALSE(gateway_health("https://127.0.0.1:" + std::to_string(closed_port()), kQuick));
  // ".invalid" never resolves, so no network is needed.
  EXPECT_FALSE(gateway_health("https://gateway.nonexistent.invalid", kQuick));
}

}  // namespace
}  // namespace ostrel::core::gateway_policy
